// The logic of the transfer-encoding codecs, free of file I/O. The file forms
// in CODES.h are thin loops that feed these cores with blocks read through the
// base file layer; tests and benchmarks feed them from memory.
//
// Every core takes its input in pieces: Feed(data, size, end, out) consumes
// bytes from the front of the piece and returns how many. A core that must see
// further ahead to decide (the rest of an escape, a line that may be a
// delimiter line) leaves at most kMaxLookAhead bytes unconsumed; the caller
// hands them in again at the front of the next piece, with more bytes behind
// them. `end` says that the piece holds the rest of the input: the core then
// consumes everything, except a decoder that stops at a delimiter line, which
// consumes exactly that line and leaves what follows it (Stopped() is then
// true). Splitting the input differently never changes the output, the log or
// where a decoder stops.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mimeburst {

namespace codes {

// Bytes of a line that a hyphen at a line start opens for the delimiter check;
// a delimiter line is consumed up to its LF but never beyond this many bytes.
constexpr size_t kLineWindow = 200;
// Most bytes a core leaves unconsumed when it is not told that the input ends.
constexpr size_t kMaxLookAhead = kLineWindow;

// Collects a core's output in a block that goes to `flush` when it is full and
// on Flush(). Nothing is lost: the owner calls Flush() once the core is done.
class ByteSink {
 public:
  using FlushFn = void (*)(void* context, const unsigned char* data, size_t size) noexcept;
  static constexpr size_t kBlockSize = 16384;  // output bytes held before a flush

  ByteSink(FlushFn flush, void* context) noexcept : flush_(flush), context_(context) {}
  ByteSink(const ByteSink&) = delete;
  ByteSink& operator=(const ByteSink&) = delete;

  void Put(unsigned char c) noexcept {
    if (size_ == kBlockSize) Flush();
    block_[size_++] = c;
  }
  void Put(const void* data, size_t size) noexcept;
  void Flush() noexcept;

 private:
  FlushFn flush_;
  void* context_;
  size_t size_ = 0;
  unsigned char block_[kBlockSize];
};

// Base64 encoding: lines of 72 characters, each ended by one LF.
class Base64Encoder {
 public:
  size_t Feed(const unsigned char* data, size_t size, bool end, ByteSink& out) noexcept;

 private:
  enum class State : unsigned char {
    Open,      // more input may come
    Finished,  // the end was seen and the last group and line end written
  };

  int lineCount_ = 0;  // characters on the current output line
  State state_ = State::Open;
};

// Base64 decoding, up to the end or to a delimiter line of the list (null: no
// list). Characters outside the alphabet are skipped as white space is; a short
// last group gives the bytes it completes. Logs "from64: premature EOF" and the
// lines it skips (source "CODES").
class Base64Decoder {
 public:
  Base64Decoder(const char* const* delimiters, int32_t* count) noexcept
      : delimiters_(delimiters), count_(count) {}
  size_t Feed(const unsigned char* data, size_t size, bool end, ByteSink& out) noexcept;
  bool Stopped() const noexcept;
  // Characters other than white space were skipped: outside the alphabet, or
  // after the padding.
  bool SkippedCharacters() const noexcept { return skipped_; }
  // The input ended inside a group (its bytes were written as far as they go).
  bool CutGroup() const noexcept { return cutGroup_; }

 private:
  // Every test of the state is a switch over all of them without `default:`,
  // so a state added here is a warning wherever it is not handled.
  enum class State : unsigned char {
    LineStart,        // at the start of a line: a hyphen opens the delimiter check
    InLine,           // inside a line
    PaddedLineStart,  // padding seen, the rest of the data is skipped; at a line start
    PaddedInLine,     // padding seen; inside a line
    Stopped,          // a delimiter line ended the data
    Finished,         // the end of the input was seen
  };

  bool AtLineStart() const noexcept;
  bool Padded() const noexcept;
  void SetLineStart(bool lineStart) noexcept;
  void EmitGroup(ByteSink& out) noexcept;

  const char* const* delimiters_;  // not owned
  int32_t* count_;                 // not owned
  State state_ = State::LineStart;
  int groupSize_ = 0;
  unsigned char group_[4] = {};
  bool skipped_ = false;
  bool cutGroup_ = false;
};

// Quoted-printable encoding with LF line ends.
class QpEncoder {
 public:
  size_t Feed(const unsigned char* data, size_t size, bool end, ByteSink& out) noexcept;

 private:
  // What the previous character was, as far as the rules ask.
  enum class Previous : unsigned char {
    Other,    // any other character; also the start of the input
    Blank,    // SP or HT: a line end after it needs a soft break first
    LineEnd,  // a line end or a soft break: the next character starts a line
  };
  enum class State : unsigned char {
    Open,      // more input may come
    Finished,  // the end was seen and the final soft break written
  };

  void Escape(unsigned char c, ByteSink& out) noexcept;
  void LineEnd(ByteSink& out) noexcept;
  bool AfterLineEnd() const noexcept;

  int lineCount_ = 0;  // characters on the current output line
  Previous prev_ = Previous::Other;
  State state_ = State::Open;
};

// Quoted-printable decoding, up to the end or to a delimiter line of the list.
// An "=" that is neither an escape nor a soft line break is written as it
// stands. Logs nothing.
class QpDecoder {
 public:
  QpDecoder(const char* const* delimiters, int32_t* count) noexcept
      : delimiters_(delimiters), count_(count) {}
  size_t Feed(const unsigned char* data, size_t size, bool end, ByteSink& out) noexcept;
  bool Stopped() const noexcept;

 private:
  // Every test of the state is a switch over all of them without `default:`.
  enum class State : unsigned char {
    LineStart,    // at the start of a line: a hyphen opens the delimiter check
    LineEndHeld,  // at the start of a line whose LF is held back: it belongs to a
                  // delimiter line if one follows, and is written otherwise
    InLine,       // inside a line
    Stopped,      // a delimiter line ended the data
    Finished,     // the end of the input was seen
  };

  bool AtLineStart() const noexcept;
  void ReleaseLineEnd(ByteSink& out) noexcept;

  const char* const* delimiters_;  // not owned
  int32_t* count_;                 // not owned
  State state_ = State::LineStart;
};

// Uuencode decoding: the data of the begin ... end block of a uuencoded file.
// Lines before a "begin MODE NAME" line (MODE octal digits) are skipped, and
// nothing is written without one. After it each line gives the bytes that its
// first character counts, from groups of four characters; a character missing
// at the end of the line (a blank that a transport took off) counts as zero,
// characters past the count are ignored, an empty line gives nothing. The line
// "end" ends the data; what follows it is skipped. Line ends are LF or CR LF;
// only the first kLineWindow bytes of a line are looked at. Consumes all of its
// input; logs nothing.
class UuDecoder {
 public:
  size_t Feed(const unsigned char* data, size_t size, bool end, ByteSink& out) noexcept;
  bool Stopped() const noexcept { return false; }
  // Whether the begin line was found.
  bool Began() const noexcept;
  // The NAME of the begin line without the blanks at its ends; "" without one.
  const char* FileName() const noexcept { return name_; }

 private:
  enum class State : unsigned char {
    Preamble,  // before the begin line
    Data,      // after it
    Done,      // after the end line
  };

  void EndOfLine(ByteSink& out) noexcept;

  State state_ = State::Preamble;
  bool inLine_ = false;    // bytes of a line came since the last line end
  size_t lineLength_ = 0;  // bytes of the line held
  unsigned char line_[kLineWindow];
  char name_[kLineWindow] = {};
};

// The transfer encodings whose text a BodyDecoder turns back into bytes; None
// passes the bytes through as they stand.
enum class Decoding : unsigned char { None, Base64, QuotedPrintable, Uuencode };

// Decodes one whole body that arrives in pieces of any size, for a caller that
// finds the end of the body itself (no delimiter lines are looked for). Unlike
// a core it takes every byte of every piece: what the core must see further
// ahead to decide is held until the next piece or Finish(). The output and
// the log are those of the core fed the whole body at once.
class BodyDecoder {
 public:
  BodyDecoder(Decoding decoding, ByteSink& out) noexcept : decoding_(decoding), out_(out) {}
  BodyDecoder(const BodyDecoder&) = delete;
  BodyDecoder& operator=(const BodyDecoder&) = delete;

  void Put(const unsigned char* data, size_t size) noexcept;
  // The body has ended: decodes what is held. A short last group is logged
  // here. The output still goes through the sink, which the owner flushes.
  void Finish() noexcept;
  // What the base64 core met (false for the other decodings).
  bool SkippedCharacters() const noexcept {
    return decoding_ == Decoding::Base64 && base64_.SkippedCharacters();
  }
  bool CutGroup() const noexcept { return decoding_ == Decoding::Base64 && base64_.CutGroup(); }

 private:
  size_t Feed(const unsigned char* data, size_t size, bool end) noexcept;

  Decoding decoding_;
  ByteSink& out_;
  Base64Decoder base64_{nullptr, nullptr};
  QpDecoder qp_{nullptr, nullptr};
  UuDecoder uu_;
  size_t held_ = 0;  // bytes of hold_ the core has not taken yet
  // The look-ahead a core left, and as many bytes of the next piece behind it.
  unsigned char hold_[2 * kMaxLookAhead];
};

// The value of a character of the base64 alphabet (0 to 63), and of a hex
// digit of either case (0 to 15); -1 for any other character.
int Base64Digit(unsigned char c) noexcept;
int HexDigit(unsigned char c) noexcept;

}  // namespace codes

}  // namespace mimeburst

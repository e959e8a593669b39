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
  int lineCount_ = 0;  // characters on the current output line
  bool finished_ = false;
};

// Base64 decoding, up to the end or to a delimiter line of the list (null: no
// list). Logs "from64: premature EOF" and the lines it skips (source "CODES").
class Base64Decoder {
 public:
  Base64Decoder(const char* const* delimiters, int32_t* count) noexcept
      : delimiters_(delimiters), count_(count) {}
  size_t Feed(const unsigned char* data, size_t size, bool end, ByteSink& out) noexcept;
  bool Stopped() const noexcept { return stopped_; }

 private:
  void EmitGroup(ByteSink& out) noexcept;

  const char* const* delimiters_;  // not owned
  int32_t* count_;                 // not owned
  bool lineStart_ = true;
  bool done_ = false;  // padding seen: the rest is skipped
  bool stopped_ = false;
  bool finished_ = false;
  int groupSize_ = 0;
  unsigned char group_[4] = {};
};

// Quoted-printable encoding with LF line ends.
class QpEncoder {
 public:
  size_t Feed(const unsigned char* data, size_t size, bool end, ByteSink& out) noexcept;

 private:
  void Escape(unsigned char c, ByteSink& out) noexcept;
  void LineEnd(ByteSink& out) noexcept;

  int lineCount_ = 0;  // characters on the current output line
  int prev_ = 'a';     // previous character; a letter stands for "neither blank nor LF"
  bool finished_ = false;
};

// Quoted-printable decoding, up to the end or to a delimiter line of the list.
// Logs nothing.
class QpDecoder {
 public:
  QpDecoder(const char* const* delimiters, int32_t* count) noexcept
      : delimiters_(delimiters), count_(count) {}
  size_t Feed(const unsigned char* data, size_t size, bool end, ByteSink& out) noexcept;
  bool Stopped() const noexcept { return stopped_; }

 private:
  const char* const* delimiters_;  // not owned
  int32_t* count_;                 // not owned
  bool lineStart_ = true;
  bool pendingLF_ = false;  // a line end held back: it belongs to a delimiter line that follows
  bool stopped_ = false;
  bool finished_ = false;
};

}  // namespace codes

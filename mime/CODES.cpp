// Base64 (RFC 2045 6.8) and quoted-printable (RFC 2045 6.7) between files of
// the base file layer. The cores work on blocks in memory; the exported
// routines read and write through the file layer in blocks and give back what
// they read beyond a delimiter line, so the input is left where a reader of one
// character at a time would leave it.
#include "mimeburst/mime/CODES.h"

#include <cstring>

#include "CODESCORE.h"
#include "mimeburst/base/base.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define MIME_CODES_X86 1
#endif

namespace mimeburst {

namespace codes {
namespace {

constexpr unsigned char kInvalid = 255;  // table value of a character that has none
constexpr int kBase64LineChars = 72;     // characters of a full base64 output line
constexpr int kQpLineLimit = 72;  // a quoted-printable line longer than this gets a soft break

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kHexDigits[] = "0123456789ABCDEF";

struct Table256 {
  unsigned char v[256];
};

constexpr Table256 MakeBase64Table() {
  Table256 t{};
  for (auto& x : t.v) x = kInvalid;
  for (int i = 0; i < 64; ++i)
    t.v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<unsigned char>(i);
  return t;
}

constexpr Table256 MakeHexTable() {
  Table256 t{};
  for (auto& x : t.v) x = kInvalid;
  for (int i = 0; i < 10; ++i) t.v['0' + i] = static_cast<unsigned char>(i);
  for (int i = 0; i < 6; ++i) {
    t.v['A' + i] = static_cast<unsigned char>(10 + i);
    t.v['a' + i] = static_cast<unsigned char>(10 + i);
  }
  return t;
}

// Characters that quoted-printable passes through untouched in a run: every
// character that has no rule of its own in the decoder.
constexpr Table256 MakeQpPlainTable() {
  Table256 t{};
  for (auto& x : t.v) x = 1;
  t.v[static_cast<unsigned char>('=')] = 0;
  t.v[static_cast<unsigned char>('\n')] = 0;
  return t;
}

constexpr Table256 kBase64Values = MakeBase64Table();

// Two characters of the alphabet at once, indexed by the first plus 256 times
// the second: their twelve bits, or kPairInvalid when either is outside.
constexpr uint16_t kPairInvalid = 0x8000;
struct PairTable {
  uint16_t v[65536];
};
constexpr PairTable MakePairTable() {
  PairTable t{};
  for (int i = 0; i < 65536; ++i) {
    const unsigned a = kBase64Values.v[i & 0xFF], b = kBase64Values.v[i >> 8];
    t.v[i] = a < 64 && b < 64 ? static_cast<uint16_t>((a << 6) | b) : kPairInvalid;
  }
  return t;
}
constexpr PairTable kBase64Pairs = MakePairTable();

inline unsigned PairAt(const unsigned char* p) { return kBase64Pairs.v[p[0] | (p[1] << 8)]; }
constexpr Table256 kHexValues = MakeHexTable();
constexpr Table256 kQpPlain = MakeQpPlainTable();

// Whether one of the eight characters at `p` is a "=" or an LF, the only
// characters that end a plain run of quoted-printable.
inline bool HasEqualsOrLF(const unsigned char* p) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighs = 0x8080808080808080ULL;
  uint64_t v;
  memcpy(&v, p, sizeof v);
  auto zero = [](uint64_t x) { return (x - kOnes) & ~x & kHighs; };
  return (zero(v ^ (kOnes * '=')) | zero(v ^ (kOnes * '\n'))) != 0;
}

#ifdef MIME_CODES_X86

// Sixteen characters of the alphabet at a time into twelve bytes, with the
// SSSE3 byte shuffles (checked once; every x86-64 made since 2011 has them):
// the high and low nibble of each character look up two masks whose AND is
// zero for the 64 characters of the alphabet alone, then one more look-up
// by the high nibble gives what turns the character into its six bits, and
// two multiply-adds pack four sixes into three bytes. Takes whole blocks up
// to the first one that holds any other character (a line end, padding, a
// hyphen) and returns the characters it took; `out` has room for
// 12 * (size / 16) + 4 bytes, since each block stores sixteen.
__attribute__((target("ssse3"))) size_t DecodeBase64Blocks(const unsigned char* in, size_t size,
                                                           unsigned char* out) {
  const __m128i lutLo = _mm_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                      0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m128i lutHi = _mm_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10,
                                      0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  const __m128i lutRoll = _mm_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m128i nibble = _mm_set1_epi8(0x2F);  // the low nibble (and a bit pshufb ignores)
  const __m128i slash = _mm_set1_epi8('/');
  const __m128i pack = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  size_t done = 0;
  while (size - done >= 16) {
    const __m128i chars = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done));
    const __m128i hiNibbles = _mm_and_si128(_mm_srli_epi32(chars, 4), nibble);
    const __m128i loNibbles = _mm_and_si128(chars, nibble);
    const __m128i hi = _mm_shuffle_epi8(lutHi, hiNibbles);
    const __m128i lo = _mm_shuffle_epi8(lutLo, loNibbles);
    if (_mm_movemask_epi8(_mm_cmpgt_epi8(_mm_and_si128(lo, hi), _mm_setzero_si128())) != 0) break;
    const __m128i roll =
        _mm_shuffle_epi8(lutRoll, _mm_add_epi8(_mm_cmpeq_epi8(chars, slash), hiNibbles));
    const __m128i sixes = _mm_add_epi8(chars, roll);
    const __m128i pairs = _mm_maddubs_epi16(sixes, _mm_set1_epi32(0x01400140));
    const __m128i triples = _mm_madd_epi16(pairs, _mm_set1_epi32(0x00011000));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(triples, pack));
    out += 12;
    done += 16;
  }
  return done;
}

bool HasSsse3() {
  static const bool has = __builtin_cpu_supports("ssse3");
  return has;
}

#endif

// The first "=" or LF from `at` on, looked for sixteen characters at a time
// (SSE2, which every x86-64 has) while sixteen are left; from where fewer are
// left, the caller goes on.
inline size_t SkipQpPlain(const unsigned char* data, size_t at, size_t size) {
#ifdef MIME_CODES_X86
  const __m128i equals = _mm_set1_epi8('=');
  const __m128i lf = _mm_set1_epi8('\n');
  while (size - at >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
    const auto mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, equals), _mm_cmpeq_epi8(v, lf))));
    if (mask != 0) return at + static_cast<size_t>(__builtin_ctz(mask));
    at += 16;
  }
#endif
  return at;
}

enum class LineCheck : unsigned char { NeedMore, Delimiter, Other };

// Looks at the line that starts with the hyphen at `data`: at most kLineWindow
// bytes, up to and with its LF. `line` receives it as a text.
LineCheck CheckLine(const unsigned char* data, size_t avail, bool end,
                    const char* const* delimiters, int32_t* count, char (&line)[kLineWindow + 1],
                    size_t* window) {
  const size_t limit = avail < kLineWindow ? avail : kLineWindow;
  size_t w;
  if (const void* lf = memchr(data, '\n', limit)) {
    w = static_cast<size_t>(static_cast<const unsigned char*>(lf) - data) + 1;
  } else if (avail >= kLineWindow) {
    w = kLineWindow;
  } else if (end) {
    w = avail;
  } else {
    return LineCheck::NeedMore;
  }
  memcpy(line, data, w);
  line[w] = '\0';
  *window = w;
  if (w >= 2 && line[1] == '-' && MatchBoundaryLine(line, delimiters, count))
    return LineCheck::Delimiter;
  return LineCheck::Other;
}

enum class Lookahead : unsigned char { NeedMore, Yes, No };

// An "=" at data[0] followed by blanks and a line end (LF or CR LF) is a soft
// line break whose blanks a transport added (RFC 2045 6.7 (3)); *length is
// then its size up to and with the LF. The blanks are looked at up to the
// look-ahead a core may keep.
Lookahead PaddedSoftBreak(const unsigned char* data, size_t avail, bool end, size_t* length) {
  constexpr size_t kReach = kMaxLookAhead - 1;
  size_t i = 1;
  while (i < avail && i < kReach && (data[i] == ' ' || data[i] == '\t')) ++i;
  if (i == avail) return end ? Lookahead::No : Lookahead::NeedMore;
  if (i == kReach) return Lookahead::No;
  if (data[i] == '\n') {
    *length = i + 1;
    return Lookahead::Yes;
  }
  if (data[i] != '\r') return Lookahead::No;
  if (i + 1 == avail) return end ? Lookahead::No : Lookahead::NeedMore;
  if (data[i + 1] != '\n') return Lookahead::No;
  *length = i + 2;
  return Lookahead::Yes;
}

}  // namespace

int Base64Digit(unsigned char c) noexcept {
  return kBase64Values.v[c] < 64 ? kBase64Values.v[c] : -1;
}

int HexDigit(unsigned char c) noexcept { return kHexValues.v[c] < 16 ? kHexValues.v[c] : -1; }

void ByteSink::Put(const void* data, size_t size) noexcept {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  while (size > 0) {
    if (size_ == kBlockSize) Flush();
    size_t n = kBlockSize - size_;
    if (n > size) n = size;
    memcpy(block_ + size_, p, n);
    size_ += n;
    p += n;
    size -= n;
  }
}

void ByteSink::Flush() noexcept {
  if (size_ > 0) flush_(context_, block_, size_);
  size_ = 0;
}

// ---------------------------------------------------------------------------
// Base64

size_t Base64Encoder::Feed(const unsigned char* data, size_t size, bool end,
                           ByteSink& out) noexcept {
  size_t p = 0;
  unsigned char line[kBase64LineChars + 1];
  while (size - p >= 3) {
    // Up to the end of the current output line at once.
    size_t made = 0;
    while (size - p >= 3 && lineCount_ < kBase64LineChars) {
      const unsigned b0 = data[p], b1 = data[p + 1], b2 = data[p + 2];
      line[made] = static_cast<unsigned char>(kAlphabet[b0 >> 2]);
      line[made + 1] = static_cast<unsigned char>(kAlphabet[((b0 & 3) << 4) | (b1 >> 4)]);
      line[made + 2] = static_cast<unsigned char>(kAlphabet[((b1 & 15) << 2) | (b2 >> 6)]);
      line[made + 3] = static_cast<unsigned char>(kAlphabet[b2 & 63]);
      made += 4;
      lineCount_ += 4;
      p += 3;
    }
    if (lineCount_ >= kBase64LineChars) {
      line[made++] = '\n';
      lineCount_ = 0;
    }
    out.Put(line, made);
  }
  unsigned char quad[4];
  if (!end) return p;
  switch (state_) {
    case State::Open:
      state_ = State::Finished;
      break;
    case State::Finished:
      return size;
  }
  if (size - p > 0) {
    const unsigned b0 = data[p];
    const unsigned b1 = size - p > 1 ? data[p + 1] : 0;
    quad[0] = static_cast<unsigned char>(kAlphabet[b0 >> 2]);
    quad[1] = static_cast<unsigned char>(kAlphabet[((b0 & 3) << 4) | (b1 >> 4)]);
    quad[2] = size - p > 1 ? static_cast<unsigned char>(kAlphabet[(b1 & 15) << 2]) : '=';
    quad[3] = '=';
    out.Put(quad, 4);
    lineCount_ += 4;
  }
  if (lineCount_ != 0) out.Put('\n');
  lineCount_ = 0;
  return size;
}

bool Base64Decoder::Stopped() const noexcept {
  switch (state_) {
    case State::Stopped:
      return true;
    case State::LineStart:
    case State::InLine:
    case State::PaddedLineStart:
    case State::PaddedInLine:
    case State::Finished:
      return false;
  }
  return false;
}

bool Base64Decoder::AtLineStart() const noexcept {
  switch (state_) {
    case State::LineStart:
    case State::PaddedLineStart:
      return true;
    case State::InLine:
    case State::PaddedInLine:
    case State::Stopped:
    case State::Finished:
      return false;
  }
  return false;
}

bool Base64Decoder::Padded() const noexcept {
  switch (state_) {
    case State::PaddedLineStart:
    case State::PaddedInLine:
      return true;
    case State::LineStart:
    case State::InLine:
    case State::Stopped:
    case State::Finished:
      return false;
  }
  return false;
}

// Moves to or from a line start; whether padding was seen stays.
void Base64Decoder::SetLineStart(bool lineStart) noexcept {
  switch (state_) {
    case State::LineStart:
    case State::InLine:
      state_ = lineStart ? State::LineStart : State::InLine;
      return;
    case State::PaddedLineStart:
    case State::PaddedInLine:
      state_ = lineStart ? State::PaddedLineStart : State::PaddedInLine;
      return;
    case State::Stopped:
    case State::Finished:
      return;
  }
}

// Called with four characters of the alphabet or pads, inside a line.
void Base64Decoder::EmitGroup(ByteSink& out) noexcept {
  groupSize_ = 0;
  if (group_[0] == '=' || group_[1] == '=') {
    state_ = State::PaddedInLine;
    return;
  }
  const unsigned v0 = kBase64Values.v[group_[0]], v1 = kBase64Values.v[group_[1]];
  const unsigned v2 = kBase64Values.v[group_[2]], v3 = kBase64Values.v[group_[3]];
  out.Put(static_cast<unsigned char>((v0 << 2) | (v1 >> 4)));
  if (group_[2] == '=') {
    state_ = State::PaddedInLine;
    return;
  }
  out.Put(static_cast<unsigned char>(((v1 & 15) << 4) | (v2 >> 2)));
  if (group_[3] == '=') {
    state_ = State::PaddedInLine;
    return;
  }
  out.Put(static_cast<unsigned char>(((v2 & 3) << 6) | v3));
}

size_t Base64Decoder::Feed(const unsigned char* data, size_t size, bool end,
                           ByteSink& out) noexcept {
  switch (state_) {
    case State::LineStart:
    case State::InLine:
    case State::PaddedLineStart:
    case State::PaddedInLine:
      break;
    case State::Stopped:
    case State::Finished:
      return 0;
  }
  char line[kLineWindow + 1];
  size_t p = 0;
  while (p < size) {
    if (groupSize_ == 0 && !Padded()) {
      // Whole groups of the alphabet, as good encoders write them, and the
      // line ends between them where the next line starts with a group (a
      // line that starts with a hyphen is left to the delimiter check).
      constexpr size_t kRunGroups = 256;
      constexpr size_t kRunBytes = 3 * kRunGroups;
      unsigned char bytes[kRunBytes + 16];
      size_t made = 0;
      while (made < kRunBytes && size - p >= 4) {
        if (made > 0 && kBase64Values.v[data[p]] >= 64) {
          size_t skip = data[p] == '\n' ? 1 : (data[p] == '\r' && data[p + 1] == '\n') ? 2 : 0;
          if (skip == 0 || size - p < skip + 4 || kBase64Values.v[data[p + skip]] >= 64) break;
          p += skip;
        }
#ifdef MIME_CODES_X86
        // The blocks of the line that hold nothing but the alphabet, as the
        // groups below would take them.
        if (size - p >= 16 && HasSsse3()) {
          const size_t room = (kRunBytes - made) / 12 * 16;
          const size_t took =
              DecodeBase64Blocks(data + p, size - p < room ? size - p : room, bytes + made);
          made += took / 16 * 12;
          p += took;
          if (made >= kRunBytes || size - p < 4) break;
          if (took > 0 && kBase64Values.v[data[p]] >= 64) continue;
        }
#endif
        const unsigned hi = PairAt(data + p), lo = PairAt(data + p + 2);
        if (((hi | lo) & kPairInvalid) != 0) break;
        const uint32_t triple = (hi << 12) | lo;
        bytes[made] = static_cast<unsigned char>(triple >> 16);
        bytes[made + 1] = static_cast<unsigned char>(triple >> 8);
        bytes[made + 2] = static_cast<unsigned char>(triple);
        made += 3;
        p += 4;
      }
      if (made > 0) {
        out.Put(bytes, made);
        state_ = State::InLine;
        continue;
      }
    }
    const unsigned char c = data[p];
    // A delimiter line ends the data at any line start, also inside an
    // unfinished group, so a short last group cannot swallow the boundary.
    if (c == '-' && AtLineStart() && delimiters_ && count_) {
      size_t window = 0;
      switch (CheckLine(data + p, size - p, end, delimiters_, count_, line, &window)) {
        case LineCheck::NeedMore:
          return p;
        case LineCheck::Delimiter:
          if (groupSize_ > 0) MIME_LOG("CODES", 5, "from64: incomplete group before boundary line");
          state_ = State::Stopped;
          return p + window;
        case LineCheck::Other: {
          size_t n = window;
          while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = '\0';
          MIME_LOG("CODES", 5, "from64: ignoring unrecognized boundary line=%.200s", line);
          p += window;
          continue;
        }
      }
    }
    ++p;
    const bool blank = c == ' ' || c == '\t' || c == '\r' || c == '\n';
    if (c != '=' && kBase64Values.v[c] >= 64) {
      // White space, and every other character outside the alphabet: a
      // transport's damage to one character costs no more than that one.
      if (!blank) skipped_ = true;
      SetLineStart(c == '\n');
      continue;
    }
    SetLineStart(false);
    if (Padded()) {
      // Everything after the padding is skipped.
      if (c != '=') skipped_ = true;
      continue;
    }
    group_[groupSize_++] = c;
    if (groupSize_ == 4) EmitGroup(out);
  }
  if (end) {
    if (groupSize_ > 0) {
      MIME_LOG("CODES", 5, "from64: premature EOF");
      cutGroup_ = true;
      // Encoders that leave out the padding are common: the characters there
      // still give the bytes they complete, two of them one byte, three two.
      for (int i = groupSize_; i < 4; ++i) group_[i] = '=';
      EmitGroup(out);
    }
    state_ = State::Finished;
  }
  return p;
}

// ---------------------------------------------------------------------------
// Quoted-printable

void QpEncoder::Escape(unsigned char c, ByteSink& out) noexcept {
  const unsigned char esc[3] = {'=', static_cast<unsigned char>(kHexDigits[c >> 4]),
                                static_cast<unsigned char>(kHexDigits[c & 15])};
  out.Put(esc, 3);
  lineCount_ += 3;
}

void QpEncoder::LineEnd(ByteSink& out) noexcept {
  switch (prev_) {
    case Previous::Blank:
      // A blank left at the end of a line would be taken off by transports.
      out.Put("=\n", 2);
      break;
    case Previous::Other:
    case Previous::LineEnd:
      break;
  }
  out.Put('\n');
  lineCount_ = 0;
  prev_ = Previous::LineEnd;
}

bool QpEncoder::AfterLineEnd() const noexcept {
  switch (prev_) {
    case Previous::LineEnd:
      return true;
    case Previous::Other:
    case Previous::Blank:
      return false;
  }
  return false;
}

size_t QpEncoder::Feed(const unsigned char* data, size_t size, bool end, ByteSink& out) noexcept {
  static constexpr char kFromRest[] = "rom ";
  size_t p = 0;
  while (p < size) {
    const unsigned char c = data[p];
    if (c == '\r') {
      if (p + 1 >= size && !end) return p;
      if (p + 1 < size && data[p + 1] == '\n') {
        LineEnd(out);
        p += 2;
        continue;
      }
      Escape(c, out);
      prev_ = Previous::Other;
      ++p;
    } else if ((c < 32 && c != '\n' && c != '\t') || c == '=' || c >= 127 ||
               (c == '.' && lineCount_ == 0)) {
      // A full stop alone on a line would end an SMTP transfer.
      Escape(c, out);
      prev_ = Previous::Other;
      ++p;
    } else if (c == '\n') {
      LineEnd(out);
      ++p;
      continue;
    } else if (c == 'F' && AfterLineEnd()) {
      // "From " at a line start would be quoted by mailbox writers.
      size_t matched = 0;
      while (matched < 4 && p + 1 + matched < size && data[p + 1 + matched] == kFromRest[matched])
        ++matched;
      if (matched < 4 && p + 1 + matched >= size && !end) return p;
      if (matched == 4) {
        out.Put("=46rom", 6);
        lineCount_ += 6;
        p += 4;
      } else {
        out.Put("From", 1 + matched);
        lineCount_ += static_cast<int>(1 + matched);
        p += 1 + matched;
      }
      prev_ = Previous::Other;
    } else {
      out.Put(c);
      ++lineCount_;
      prev_ = c == ' ' || c == '\t' ? Previous::Blank : Previous::Other;
      ++p;
    }
    if (lineCount_ > kQpLineLimit) {
      out.Put("=\n", 2);
      lineCount_ = 0;
      prev_ = Previous::LineEnd;
    }
  }
  if (!end) return p;
  switch (state_) {
    case State::Open:
      state_ = State::Finished;
      if (lineCount_ != 0) out.Put("=\n", 2);
      lineCount_ = 0;
      break;
    case State::Finished:
      break;
  }
  return p;
}

bool QpDecoder::Stopped() const noexcept {
  switch (state_) {
    case State::Stopped:
      return true;
    case State::LineStart:
    case State::LineEndHeld:
    case State::InLine:
    case State::Finished:
      return false;
  }
  return false;
}

bool QpDecoder::AtLineStart() const noexcept {
  switch (state_) {
    case State::LineStart:
    case State::LineEndHeld:
      return true;
    case State::InLine:
    case State::Stopped:
    case State::Finished:
      return false;
  }
  return false;
}

// Writes the line end held back, now that no delimiter line follows it.
void QpDecoder::ReleaseLineEnd(ByteSink& out) noexcept {
  switch (state_) {
    case State::LineEndHeld:
      out.Put('\n');
      state_ = State::LineStart;
      return;
    case State::LineStart:
    case State::InLine:
    case State::Stopped:
    case State::Finished:
      return;
  }
}

size_t QpDecoder::Feed(const unsigned char* data, size_t size, bool end, ByteSink& out) noexcept {
  switch (state_) {
    case State::LineStart:
    case State::LineEndHeld:
    case State::InLine:
      break;
    case State::Stopped:
    case State::Finished:
      return 0;
  }
  char line[kLineWindow + 1];
  size_t p = 0;
  while (p < size) {
    const unsigned char c = data[p];
    if (c == '-' && AtLineStart() && delimiters_ && count_) {
      size_t window = 0;
      switch (CheckLine(data + p, size - p, end, delimiters_, count_, line, &window)) {
        case LineCheck::NeedMore:
          return p;
        case LineCheck::Delimiter:
          // The line end before a delimiter line belongs to the delimiter:
          // one held back is dropped.
          state_ = State::Stopped;
          return p + window;
        case LineCheck::Other:
          break;  // an ordinary line, decoded as every other line
      }
    }
    if (c == '=') {
      if (p + 1 >= size && !end) return p;
      const bool has1 = p + 1 < size;
      const unsigned char c1 = has1 ? data[p + 1] : 0;
      const bool has2 = p + 2 < size;
      if (has1 && c1 != '\n' && !has2 && !end) return p;
      ReleaseLineEnd(out);
      if (!has1) {
        // "=" as the last character: a soft line break whose line end went
        // with the delimiter line after the part.
        state_ = State::LineStart;
        p += 1;
        continue;
      }
      if (c1 == '\n') {
        state_ = State::LineStart;
        p += 2;
        continue;
      }
      if (c1 == ' ' || c1 == '\t') {
        size_t length = 0;
        switch (PaddedSoftBreak(data + p, size - p, end, &length)) {
          case Lookahead::NeedMore:
            return p;
          case Lookahead::Yes:
            state_ = State::LineStart;
            p += length;
            continue;
          case Lookahead::No:
            break;
        }
      }
      const unsigned char c2 = has2 ? data[p + 2] : 0;
      if (c1 == '\r' && has2 && c2 == '\n') {
        state_ = State::LineStart;
        p += 3;
        continue;
      }
      const unsigned hi = kHexValues.v[c1];
      const unsigned lo = has2 ? kHexValues.v[c2] : kInvalid;
      state_ = State::InLine;
      if (hi < 16 && lo < 16) {
        out.Put(static_cast<unsigned char>((hi << 4) | lo));
        p += 3;
        continue;
      }
      // Neither an escape nor a soft line break: the "=" stands for itself,
      // as a bare "=" in HTML that was never encoded does, and decoding goes
      // on with the character after it.
      out.Put('=');
      p += 1;
      continue;
    }
    ReleaseLineEnd(out);
    if (c == '\n') {
      state_ = State::LineEndHeld;
      ++p;
      continue;
    }
    state_ = State::InLine;
    // A line end goes with the run when the next line cannot be a delimiter
    // line (it does not start with a hyphen, or there are no delimiters): held
    // back, it would be written before that line's first character anyway.
    const bool delimiters = delimiters_ != nullptr && count_ != nullptr;
    size_t run = p + 1;
    for (;;) {
      run = SkipQpPlain(data, run, size);
      while (size - run >= 8 && !HasEqualsOrLF(data + run)) run += 8;
      while (run < size && kQpPlain.v[data[run]]) ++run;
      if (run + 1 >= size || data[run] != '\n' || (delimiters && data[run + 1] == '-')) break;
      ++run;
    }
    out.Put(data + p, run - p);
    p = run;
  }
  if (end) {
    ReleaseLineEnd(out);
    state_ = State::Finished;
  }
  return p;
}

// ---------------------------------------------------------------------------
// Uuencode

namespace {

// A character's six bits: its code less 32, so that both the blank and "`"
// stand for zero.
inline unsigned UuValue(unsigned char c) { return (c - 32u) & 63u; }

inline bool IsBlank(unsigned char c) { return c == ' ' || c == '\t'; }

// "begin MODE NAME" or "begin MODE": one blank after "begin" and after the
// mode, which is octal digits. The name, without blanks at its ends, goes to
// `name` (kLineWindow bytes).
bool ReadBeginLine(const unsigned char* line, size_t n, char* name) {
  static constexpr char kBegin[] = "begin ";
  constexpr size_t kBeginLength = sizeof kBegin - 1;
  if (n <= kBeginLength || memcmp(line, kBegin, kBeginLength) != 0) return false;
  size_t i = kBeginLength;
  while (i < n && line[i] >= '0' && line[i] <= '7') ++i;
  if (i == kBeginLength || (i < n && line[i] != ' ')) return false;
  size_t from = i < n ? i + 1 : n;
  while (from < n && IsBlank(line[from])) ++from;
  size_t to = n;
  while (to > from && IsBlank(line[to - 1])) --to;
  const void* nul = memchr(line + from, '\0', to - from);
  if (nul != nullptr) to = static_cast<size_t>(static_cast<const unsigned char*>(nul) - line);
  memcpy(name, line + from, to - from);
  name[to - from] = '\0';
  return true;
}

}  // namespace

bool UuDecoder::Began() const noexcept {
  switch (state_) {
    case State::Data:
    case State::Done:
      return true;
    case State::Preamble:
      return false;
  }
  return false;
}

void UuDecoder::EndOfLine(ByteSink& out) noexcept {
  size_t n = lineLength_;
  lineLength_ = 0;
  inLine_ = false;
  if (n > 0 && line_[n - 1] == '\r') --n;
  switch (state_) {
    case State::Preamble:
      if (ReadBeginLine(line_, n, name_)) state_ = State::Data;
      return;
    case State::Data:
      break;
    case State::Done:
      return;
  }
  size_t from = 0, to = n;
  while (from < to && IsBlank(line_[from])) ++from;
  while (to > from && IsBlank(line_[to - 1])) --to;
  if (to - from == 3 && memcmp(line_ + from, "end", 3) == 0) {
    state_ = State::Done;
    return;
  }
  if (n == 0) return;
  const unsigned count = UuValue(line_[0]);
  unsigned char bytes[66];
  unsigned made = 0;
  for (size_t k = 1; made < count; k += 4) {
    unsigned v[4];
    for (size_t i = 0; i < 4; ++i) v[i] = k + i < n ? UuValue(line_[k + i]) : 0;
    bytes[made] = static_cast<unsigned char>((v[0] << 2) | (v[1] >> 4));
    bytes[made + 1] = static_cast<unsigned char>(((v[1] & 15) << 4) | (v[2] >> 2));
    bytes[made + 2] = static_cast<unsigned char>(((v[2] & 3) << 6) | v[3]);
    made += 3;
  }
  out.Put(bytes, count);
}

size_t UuDecoder::Feed(const unsigned char* data, size_t size, bool end, ByteSink& out) noexcept {
  size_t p = 0;
  while (p < size) {
    const void* lf = memchr(data + p, '\n', size - p);
    const size_t stop =
        lf != nullptr ? static_cast<size_t>(static_cast<const unsigned char*>(lf) - data) : size;
    size_t take = stop - p;
    if (take > kLineWindow - lineLength_) take = kLineWindow - lineLength_;
    memcpy(line_ + lineLength_, data + p, take);
    lineLength_ += take;
    if (stop > p) inLine_ = true;
    if (lf == nullptr) break;
    EndOfLine(out);
    p = stop + 1;
  }
  if (end && inLine_) EndOfLine(out);
  return size;
}

// ---------------------------------------------------------------------------
// A whole body in pieces

size_t BodyDecoder::Feed(const unsigned char* data, size_t size, bool end) noexcept {
  switch (decoding_) {
    case Decoding::Base64:
      return base64_.Feed(data, size, end, out_);
    case Decoding::QuotedPrintable:
      return qp_.Feed(data, size, end, out_);
    case Decoding::Uuencode:
      return uu_.Feed(data, size, end, out_);
    case Decoding::None:
      out_.Put(data, size);
      return size;
  }
  return size;
}

void BodyDecoder::Put(const unsigned char* data, size_t size) noexcept {
  while (size > 0) {
    if (held_ == 0) {
      // The piece as it stands; only what the core leaves is copied.
      const size_t used = Feed(data, size, false);
      memcpy(hold_, data + used, size - used);
      held_ = size - used;
      return;
    }
    // What is held, with enough of the piece behind it for the core to decide.
    const size_t add = size < kMaxLookAhead ? size : kMaxLookAhead;
    memcpy(hold_ + held_, data, add);
    const size_t used = Feed(hold_, held_ + add, false);
    if (used >= held_) {
      // The held bytes are taken: the rest comes from the piece itself.
      data += used - held_;
      size -= used - held_;
      held_ = 0;
      continue;
    }
    held_ += add - used;
    memmove(hold_, hold_ + used, held_);
    data += add;
    size -= add;
  }
}

void BodyDecoder::Finish() noexcept {
  Feed(hold_, held_, true);
  held_ = 0;
}

}  // namespace codes

// ---------------------------------------------------------------------------
// The file forms.

namespace {

constexpr size_t kReadBlock = 65536;  // input bytes asked for per read

struct FileOutput {
  int32_t handle;
  const char* routine;  // for the log
  bool failed = false;
};

void WriteBlock(void* context, const unsigned char* data, size_t size) noexcept {
  auto* o = static_cast<FileOutput*>(context);
  if (o->failed) return;
  const int32_t rc = FileWrite(o->handle, data, static_cast<int32_t>(size));
  if (rc != 0) {
    // After one lost block the rest would only leave a file with a hole.
    o->failed = true;
    MIME_LOG("CODES", 5, "%s: can't write output; rc=%d", o->routine, rc);
  }
}

// Reads `in` in blocks and feeds them to `core` until it has all of the input
// or stops at a delimiter line; what was read beyond that line is given back.
template <class Core>
void Pump(int32_t in, int32_t out, Core& core, const char* routine) noexcept {
  unsigned char buffer[kReadBlock + codes::kMaxLookAhead];
  FileOutput output{out, routine};
  codes::ByteSink sink(&WriteBlock, &output);
  size_t have = 0;
  bool end = false;
  for (;;) {
    if (!end) {
      const int32_t got =
          FileRead(in, buffer + have, static_cast<int32_t>(sizeof buffer - have), 0);
      if (got <= 0)
        end = true;
      else
        have += static_cast<size_t>(got);
    }
    const size_t used = core.Feed(buffer, have, end, sink);
    if (core.Stopped()) {
      const size_t ahead = have - used;
      if (ahead > 0) {
        const int32_t rc = FilePosition(in, -static_cast<int32_t>(ahead), 1);
        if (rc != 0)
          MIME_LOG("CODES", 5, "%s: can't give back %d bytes read ahead; rc=%d", routine,
                   static_cast<int>(ahead), rc);
      }
      break;
    }
    if (end) break;
    memmove(buffer, buffer + used, have - used);
    have -= used;
  }
  sink.Flush();
}

// The encoders never stop early.
template <class Core>
struct RunToEnd : Core {
  bool Stopped() const noexcept { return false; }
};

}  // namespace

void to64(int32_t in, int32_t out, int32_t mode) noexcept {
  (void)mode;
  RunToEnd<codes::Base64Encoder> core;
  Pump(in, out, core, "to64");
}

void from64(int32_t in, int32_t out, const char* const* delimiters, int32_t* count,
            int32_t mode) noexcept {
  (void)mode;
  codes::Base64Decoder core(delimiters, count);
  Pump(in, out, core, "from64");
}

void toqp(int32_t in, int32_t out) noexcept {
  RunToEnd<codes::QpEncoder> core;
  Pump(in, out, core, "toqp");
}

void fromqp(int32_t in, int32_t out, const char* const* delimiters, int32_t* count) noexcept {
  codes::QpDecoder core(delimiters, count);
  Pump(in, out, core, "fromqp");
}

int32_t fromuu(int32_t in, int32_t out, char* name, int32_t nameSize) noexcept {
  codes::UuDecoder core;
  Pump(in, out, core, "fromuu");
  if (name != nullptr && nameSize > 0) {
    const size_t room = static_cast<size_t>(nameSize) - 1;
    const size_t n = strnlen(core.FileName(), room);
    memcpy(name, core.FileName(), n);
    name[n] = '\0';
  }
  return core.Began() ? 1 : 0;
}

namespace {

// The rest of a close delimiter line after its entry: "--", blanks that a
// transport may have added, and the line end (LF, CR LF, or none at the very
// end of the data).
bool IsCloseTail(const char* t) {
  if (t[0] != '-' || t[1] != '-') return false;
  t += 2;
  while (*t == ' ' || *t == '\t') ++t;
  if (*t == '\r') ++t;
  if (*t == '\n') ++t;
  return *t == '\0';
}

}  // namespace

int MatchBoundaryLine(const char* line, const char* const* delimiters, int32_t* count) noexcept {
  if (!line || !delimiters || !count) return 0;
  for (int32_t i = 0; i < *count; ++i) {
    const char* entry = delimiters[i];
    if (!entry) continue;
    const size_t len = strlen(entry);
    if (strncmp(line, entry, len) != 0) continue;
    if (IsCloseTail(line + len)) *count = i;
    return 1;
  }
  return 0;
}

}  // namespace mimeburst

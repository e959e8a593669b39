// The header scanner. A hand-written matcher over the ScanBuffer of a parse.
//
// Buffer layout (yy_ch_buf of yy_buf_size + 2 bytes):
//   [0]                 the character before the text being scanned (LF at a start)
//   [1 .. n_chars-1]    characters read and not yet consumed (plus consumed ones)
//   [n_chars], [+1]     two NUL end marks
// A NUL before slot n_chars is a NUL of the data; the matcher never looks for
// NUL to find the end, it compares positions.
//
// While a token is being matched, ctx->yytext is its first character and the
// matcher addresses characters by their index from there (Scanner::At), so a
// refill that moves or grows the buffer in the middle of a match is invisible
// to the rules.
#include "LEXYY.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mimeburst/base/base.h"
#include "mimeburst/mime/PARSECTX.h"

namespace mimeburst {

namespace {

constexpr int32_t kDefaultMaxTokenSize = 1 << 20;        // characters of one token, with look-ahead
constexpr int32_t kLargestMaxTokenSize = INT32_MAX / 4;  // keeps size arithmetic in range
// Slot 0, and room for one more character to be read after the largest token.
constexpr int32_t kGrowthSlack = 3;
constexpr int kEnd = 256;  // At() past the last character of the input

std::atomic<int32_t> g_maxTokenSize{kDefaultMaxTokenSize};

enum : uint8_t {
  kFieldName = 1,  // printable ASCII but the colon (RFC 5322 ftext)
  kBoundary = 2,   // A-Z a-z 0-9 # ' ( ) + , - . / : = ? _
  kPlain = 4,      // a single-character ANYCHAR unless a field name starts here
  kBlank = 8,      // SP HT
  kLineEnd = 16,   // LF CR
  kNul = 32,
};

struct ClassTable {
  uint8_t c[kEnd + 1];
  constexpr ClassTable() : c() {
    for (int i = 1; i < 32; ++i) c[i] = kPlain;  // control characters
    for (int i = 33; i < 256; ++i) c[i] = kPlain;
    c[0] = kNul;
    c[static_cast<unsigned char>('\t')] = kBlank;
    c[static_cast<unsigned char>(' ')] = kBlank;
    c[static_cast<unsigned char>('\n')] = kLineEnd;
    c[static_cast<unsigned char>('\r')] = kLineEnd;
    // A field name is any run of these up to its colon: real mail has names
    // with digits and underscores (X-MS-Office365-Filtering-Correlation-Id).
    for (int i = 33; i < 127; ++i) c[i] |= kFieldName;
    c[static_cast<unsigned char>(':')] &= static_cast<uint8_t>(~kFieldName);
    for (int i = 'A'; i <= 'Z'; ++i) c[i] |= kBoundary;
    for (int i = 'a'; i <= 'z'; ++i) c[i] |= kBoundary;
    for (int i = '0'; i <= '9'; ++i) c[i] |= kBoundary;
    for (const char* p = "#'()+,-./:=?_"; *p; ++p) c[static_cast<unsigned char>(*p)] |= kBoundary;
    // c[kEnd] stays 0: the end of the input belongs to no class.
  }
};
constexpr ClassTable kClass;

inline uint8_t ClassOf(int ch) { return kClass.c[ch]; }

struct FieldName {
  const char* name;
  int32_t length;
  int code;
};

// In ascending order of the names compared without regard to case.
constexpr FieldName kFieldNames[] = {
    {"Apparently-To:", 14, APPARENTLY_TO},
    {"Bcc:", 4, BCC},
    {"Cc:", 3, CC},
    {"Content-Description:", 20, CONTENT_DESCRIPTION},
    {"Content-ID:", 11, CONTENT_ID},
    {"Content-Transfer-Encoding:", 26, CONTENT_ENCODING},
    {"Content-Type:", 13, CONTENT_TYPE},
    {"Date:", 5, DATE},
    {"From:", 5, FROM},
    {"Importance:", 11, IMPORTANCE},
    {"MIME-Version:", 13, MIME_VERSION},
    {"Reply-To:", 9, REPLY_TO},
    {"Sender:", 7, SENDER},
    {"Sensitivity:", 12, SENSITIVITY},
    {"Subject:", 8, SUBJECT},
    {"To:", 3, TO},
    {"X-Importance:", 13, XIMPORTANCE},
    {"X-Mailer:", 9, XMAILER},
    {"X-Sensitivity:", 14, XSENSITIVITY},
};
constexpr int kFieldNameCount = sizeof(kFieldNames) / sizeof(kFieldNames[0]);
static_assert(kFieldNameCount == 19);

inline int Lower(int ch) { return (ch >= 'A' && ch <= 'Z') ? ch + ('a' - 'A') : ch; }

// <0, 0, >0 as the entry sorts before, equal to, after the text. The text ends
// in its only colon, so a difference shows up before either side runs out.
int CompareFieldName(const FieldName& entry, const char* text, int32_t length) {
  for (int32_t i = 0; i < entry.length; ++i) {
    if (i >= length) return 1;
    int a = Lower(static_cast<unsigned char>(entry.name[i]));
    int b = Lower(static_cast<unsigned char>(text[i]));
    if (a != b) return a - b;
  }
  return entry.length == length ? 0 : -1;
}

int LookUpFieldName(const char* text, int32_t length) {
  int low = 0;
  int high = kFieldNameCount - 1;
  while (low <= high) {
    int middle = low + (high - low) / 2;
    int cmp = CompareFieldName(kFieldNames[middle], text, length);
    if (cmp == 0) return kFieldNames[middle].code;
    if (cmp < 0) {
      low = middle + 1;
    } else {
      high = middle - 1;
    }
  }
  return UNKNOWN_FIELD_NAME;
}

void LogScanner(const char* message) { MIME_LOG("LEXYY", 5, "LexYY  %s", message); }

inline char* BufferStart(ParseContext* ctx) { return ctx->yy_current_buffer->yy_ch_buf; }

// The largest capacity the buffer may grow to.
int32_t GrowthCap() {
  int32_t cap = g_maxTokenSize.load(std::memory_order_relaxed) + kGrowthSlack;
  return cap < kScanBufferSize ? kScanBufferSize : cap;
}

// How far past a token's start the matcher may look: what the buffer can hold
// at its largest, less room for the character before the token and the marks.
int32_t LookAheadLimit() { return GrowthCap() - 8; }

// Enlarges the current buffer to at least `needed` characters (doubling, up to
// the cap). Every pointer into the buffer is carried over. False when the cap
// or the memory does not allow it; nothing changes then.
bool GrowBuffer(ParseContext* ctx, int32_t needed) {
  ScanBuffer* b = ctx->yy_current_buffer;
  int32_t cap = GrowthCap();
  if (needed > cap || b->yy_buf_size >= cap) return false;
  int32_t size = b->yy_buf_size > cap / 2 ? cap : b->yy_buf_size * 2;
  if (size < needed) size = needed;
  char* old = b->yy_ch_buf;
  auto offset = [old](const char* p) { return p != nullptr ? p - old : -1; };
  ptrdiff_t text = offset(ctx->yytext);
  ptrdiff_t scan = offset(ctx->yy_c_buf_p);
  ptrdiff_t pos = offset(b->yy_buf_pos);
  char* grown = static_cast<char*>(realloc(old, static_cast<size_t>(size) + 2));
  if (grown == nullptr) return false;
  auto at = [grown](ptrdiff_t off) { return off >= 0 ? grown + off : nullptr; };
  ctx->yytext = at(text);
  ctx->yy_c_buf_p = at(scan);
  b->yy_buf_pos = at(pos);
  b->yy_ch_buf = grown;
  b->yy_buf_size = size;
  return true;
}

void SetEndMarks(ParseContext* ctx, int32_t count) {
  ScanBuffer* b = ctx->yy_current_buffer;
  ctx->yy_n_chars = count;
  b->yy_n_chars = count;
  b->yy_ch_buf[count] = '\0';
  b->yy_ch_buf[count + 1] = '\0';
}

// Makes the token in progress (from ctx->yytext to the end of the buffer) the
// front of the buffer and reads one block behind it. Afterwards either more
// characters stand behind the token, or the end of the input has been seen.
void Refill(ParseContext* ctx) {
  ScanBuffer* b = ctx->yy_current_buffer;
  char* buf = b->yy_ch_buf;
  char* end = buf + ctx->yy_n_chars;
  if (ctx->yytext < buf + 1 || ctx->yytext > end) {
    // The scan position has left the characters held: nothing in the buffer
    // can be trusted, so the input ends with an empty buffer.
    MIME_LOG("LEXYY", 5, "scanner internal error: end of buffer missed");
    b->yy_eof_status = 2;
    buf[0] = '\n';
    ctx->yytext = ctx->yy_c_buf_p = buf + 1;
    SetEndMarks(ctx, 1);
    return;
  }
  int32_t moved = static_cast<int32_t>(end - ctx->yytext) + 1;
  // A long token that already stands at the front is not moved again at each
  // read, so it costs its length once.
  if (ctx->yytext != buf + 1) memmove(buf, ctx->yytext - 1, static_cast<size_t>(moved));
  ctx->yytext = buf + 1;
  ctx->yy_c_buf_p = buf + 1;
  SetEndMarks(ctx, moved);

  int32_t room = b->yy_buf_size - moved - 1;
  if (room <= 0) {
    if (!GrowBuffer(ctx, moved + 2)) {
      // Real mail has runs of blanks and hyphen lines far longer than the first
      // buffer; only past the configured bound is the rest of the note given up.
      LogScanner("scanner error: input buffer overflow");
      MarkIncomplete(ctx, ParseFailure::ScanBufferFull);
      b->yy_eof_status = moved == 1 ? 2 : 1;
      return;
    }
    buf = b->yy_ch_buf;
    room = b->yy_buf_size - moved - 1;
  }
  int32_t want = room < kScanReadSize ? room : kScanReadSize;

  long got = 0;
  bool failed = true;
  if (ctx->source != nullptr) {
    got = ctx->source->MIMESourceRead(buf + moved, want);
    failed = got < 0 || got > want;
  }
  if (failed) {
    // A note that cannot be read further ends here; the parse winds down as at
    // the end of the file instead of taking the server down with it.
    LogScanner("MailStoreRead in scanner failed");
    MarkIncomplete(ctx, ParseFailure::NoteRead);
    got = 0;
  }
  SetEndMarks(ctx, moved + static_cast<int32_t>(got));
  if (got == 0) b->yy_eof_status = moved == 1 ? 2 : 1;
}

// One call of the matcher. The token in progress starts at ctx->yytext.
class Scanner {
 public:
  explicit Scanner(ParseContext* ctx) : ctx_(ctx) {}

  // The character `i` places after the token start, or kEnd past the input.
  int At(int32_t i) {
    if (i < Available()) return static_cast<unsigned char>(ctx_->yytext[i]);
    return AtSlow(i);
  }

  int Scan();

 private:
  // Characters held from the token start on.
  int32_t Available() const {
    return static_cast<int32_t>(BufferStart(ctx_) + ctx_->yy_n_chars - ctx_->yytext);
  }

  int AtSlow(int32_t i) {
    for (;;) {
      if (i < Available()) return static_cast<unsigned char>(ctx_->yytext[i]);
      if (ctx_->yy_current_buffer->yy_eof_status != 0) return kEnd;
      Refill(ctx_);
    }
  }

  int Finish(int code, int32_t length) {
    if (length > Available()) length = Available();  // only after an internal error
    char* text = ctx_->yytext;
    ctx_->yyleng = length;
    ctx_->yy_c_buf_p = text + length;
    ctx_->yy_hold_char = text[length];
    text[length] = '\0';
    return code;
  }

  void Drop(int32_t length) { ctx_->yytext += length; }

  // Rules 2 to 6 for a token that starts with a line end: `lf` is the index of
  // its LF (0, or 1 after a CR). Returns 0 when the line end was dropped.
  int LineEnd(int32_t lf);
  // Rules 2 and 3 for the line that starts at `at`: the index of the last
  // character of its delimiter text, -1 when it is no delimiter line.
  int32_t DelimiterEnd(int32_t at);

  ParseContext* ctx_;
};

int32_t Scanner::DelimiterEnd(int32_t at) {
  if (At(at) != '-' || At(at + 1) != '-') return -1;
  int32_t last = -1;
  const int32_t limit = LookAheadLimit();
  for (int32_t k = at + 2;; ++k) {
    if (k >= limit) {
      // Longer than any boundary we keep: plain text, read on rather than
      // giving up the rest of the note for want of buffer. A delimiter line
      // padded with blanks up to the bound is still one: its text ends
      // before the blanks, as it would have short of the bound.
      return last == k - 1 ? -1 : last;
    }
    int ch = At(k);
    if (ClassOf(ch) & kBoundary) {
      last = k;
    } else if (ch != ' ') {
      return last;
    }
  }
}

int Scanner::LineEnd(int32_t lf) {
  int32_t next = lf + 1;

  // Rules 2 and 3: a delimiter line. Its text runs to the last boundary
  // character of the run; trailing spaces are left for the next call.
  if (int32_t last = DelimiterEnd(next); last >= 0) {
    int32_t run = next + 2;
    int32_t length = last + 1;
    bool close = length - run >= 3 && At(length - 1) == '-' && At(length - 2) == '-' &&
                 (ClassOf(At(length - 3)) & kBoundary);
    return Finish(close ? DELIMITER_END : DELIMITER_BEGIN, length);
  }

  // Rule 6: a blank line, unless the input ends with it, or what follows is a
  // delimiter line (then the second line end belongs to the delimiter). One
  // character before the end of the input is no delimiter line: it is the
  // first character of a body, which must not become header text. A line of
  // two hyphens that is no delimiter line (a signature's "-- ") is text after
  // the blank line, which ends a header as any other blank line does.
  int32_t after = -1;
  if (At(next) == '\n') {
    after = next + 1;
  } else if (At(next) == '\r' && At(next + 1) == '\n') {
    after = next + 2;
  }
  if (after >= 0) {
    int a = At(after);
    int b = At(after + 1);
    if (a != kEnd && !(a == '-' && b == '-' && DelimiterEnd(after) >= 0)) {
      if (ctx_->foldCRLF == 1 && after != 2) {
        Drop(after - 2);
        ctx_->yytext[0] = '\n';
        ctx_->yytext[1] = '\n';
        return Finish(EOH, 2);
      }
      return Finish(EOH, after);
    }
  }

  if (lf == 1) {  // rule 4
    if (ctx_->foldCRLF == 1) {
      Drop(1);  // the LF is scanned again, as rule 5
      return 0;
    }
    return Finish(ANYCHAR, 2);
  }
  if (ctx_->skipNewlines == 1) {  // rule 5
    Drop(1);
    return 0;
  }
  return Finish(ANYCHAR, 1);
}

int Scanner::Scan() {
  for (;;) {
    int ch = At(0);
    if (ch == kEnd) {
      ctx_->yy_current_buffer->yy_eof_status = 2;
      return Finish(0, 0);
    }
    uint8_t cls = ClassOf(ch);
    if (cls & kPlain) {
      // Rule 1 at a line start, else rules 8 and 10.
      if ((cls & kFieldName) && ctx_->yytext[-1] == '\n') {
        // A name is looked for only within the bound: past it the line is
        // text (a run of name characters, say a long line of base64).
        const int32_t limit = LookAheadLimit();
        int32_t k = 1;
        while (k < limit && (ClassOf(At(k)) & kFieldName)) ++k;
        if (k < limit && At(k) == ':') return Finish(LookUpFieldName(ctx_->yytext, k + 1), k + 1);
      }
      return Finish(ANYCHAR, 1);
    }
    if (cls & kLineEnd) {
      int code;
      if (ch == '\n') {
        code = LineEnd(0);
      } else if (At(1) == '\n') {
        code = LineEnd(1);
      } else {
        return Finish(ANYCHAR, 1);  // rule 8: a CR on its own
      }
      if (code != 0) return code;
      continue;
    }
    if (cls & kBlank) {  // rule 7
      // A run longer than the bound comes in pieces, each one ANYCHAR.
      const int32_t limit = LookAheadLimit();
      int32_t k = 1;
      while (k < limit && (ClassOf(At(k)) & kBlank)) ++k;
      if (ctx_->skipBlanks == 1) {
        Drop(k);
        continue;
      }
      return Finish(ANYCHAR, k);
    }
    // Rule 9: a NUL of the data, dropped from header text; a body keeps it.
    if (ctx_->keepNuls == 1) return Finish(ANYCHAR, 1);
    Drop(1);
  }
}

bool FirstCall(ParseContext* ctx) {
  if (ctx->yy_start == 0) ctx->yy_start = 1;
  if (ctx->yy_current_buffer == nullptr) {
    ctx->yy_current_buffer = yy_create_buffer(ctx, ctx->yyin, kScanBufferSize);
    if (ctx->yy_current_buffer == nullptr) return false;
  } else {
    yy_init_buffer(ctx->yy_current_buffer, ctx->yyin);
  }
  yy_load_buffer_state(ctx);
  ctx->yy_init = 0;
  return true;
}

// Stores `ch` in front of the scan position; the token then runs from
// `tokenStart` to it.
void PushBack(ParseContext* ctx, int ch, char* tokenStart) {
  ScanBuffer* b = ctx->yy_current_buffer;
  *ctx->yy_c_buf_p = ctx->yy_hold_char;
  if (ctx->yy_c_buf_p < b->yy_ch_buf + 2) {
    // Move everything to the far end of the array to make room in front.
    if (ctx->yy_n_chars >= b->yy_buf_size) {
      ptrdiff_t tokenOffset = tokenStart - b->yy_ch_buf;
      if (!GrowBuffer(ctx, b->yy_buf_size + 1)) {
        // The character is lost, so nothing more is read: what the buffer
        // holds is still scanned, then the input ends. Logged once.
        if (b->yy_eof_status != 2) LogScanner("scanner error: push-back overflow");
        MarkIncomplete(ctx, ParseFailure::PushBackLost);
        b->yy_eof_status = 2;
        ctx->yy_hold_char = *ctx->yy_c_buf_p;
        *ctx->yy_c_buf_p = '\0';
        return;
      }
      tokenStart = b->yy_ch_buf + tokenOffset;
    }
    char* buf = b->yy_ch_buf;
    int32_t distance = b->yy_buf_size - ctx->yy_n_chars;
    memmove(buf + distance, buf, static_cast<size_t>(ctx->yy_n_chars) + 2);
    // Whatever came before is gone; read it as a line start.
    memset(buf, '\n', static_cast<size_t>(distance));
    ctx->yy_c_buf_p += distance;
    ctx->yytext += distance;
    tokenStart += distance;
    if (b->yy_buf_pos != nullptr) b->yy_buf_pos += distance;
    ctx->yy_n_chars = b->yy_buf_size;
    b->yy_n_chars = b->yy_buf_size;
  }
  --ctx->yy_c_buf_p;
  *ctx->yy_c_buf_p = static_cast<char>(ch);
  if (tokenStart > ctx->yy_c_buf_p) tokenStart = ctx->yy_c_buf_p;  // more pushed than read
  ctx->yytext = tokenStart;
  ctx->yyleng = static_cast<int32_t>(ctx->yy_c_buf_p - tokenStart);
  ctx->yy_hold_char = *ctx->yy_c_buf_p;
  *ctx->yy_c_buf_p = '\0';
}

}  // namespace

void yy_set_max_token_size(int32_t bytes) noexcept {
  if (bytes < 1) bytes = kDefaultMaxTokenSize;
  if (bytes > kLargestMaxTokenSize) bytes = kLargestMaxTokenSize;
  g_maxTokenSize.store(bytes, std::memory_order_relaxed);
}

int32_t yy_query_max_token_size() noexcept {
  return g_maxTokenSize.load(std::memory_order_relaxed);
}

ScanBuffer* yy_create_buffer(ParseContext* ctx, int32_t file, int32_t size) noexcept {
  (void)ctx;
  if (size < 1) size = kScanBufferSize;
  auto* b = static_cast<ScanBuffer*>(malloc(sizeof(ScanBuffer)));
  char* chars = b != nullptr ? static_cast<char*>(malloc(static_cast<size_t>(size) + 2)) : nullptr;
  if (chars == nullptr) {
    free(b);
    LogScanner("out of dynamic memory in yy_create_buffer()");
    return nullptr;
  }
  b->yy_ch_buf = chars;
  b->yy_buf_size = size;
  yy_init_buffer(b, file);
  return b;
}

void yy_delete_buffer(ParseContext* ctx, ScanBuffer* b) noexcept {
  if (b == nullptr) return;
  if (ctx != nullptr && ctx->yy_current_buffer == b) ctx->yy_current_buffer = nullptr;
  free(b->yy_ch_buf);
  free(b);
}

void yy_init_buffer(ScanBuffer* b, int32_t file) noexcept {
  if (b == nullptr) return;
  b->yy_input_file = file;
  b->yy_ch_buf[0] = '\n';
  b->yy_ch_buf[1] = '\0';
  b->yy_ch_buf[2] = '\0';
  b->yy_n_chars = 1;
  b->yy_buf_pos = b->yy_ch_buf + 1;
  b->yy_eof_status = 0;
}

void yy_switch_to_buffer(ParseContext* ctx, ScanBuffer* b) noexcept {
  if (ctx == nullptr || ctx->yy_current_buffer == b) return;
  if (ScanBuffer* cur = ctx->yy_current_buffer; cur != nullptr && ctx->yy_c_buf_p != nullptr) {
    *ctx->yy_c_buf_p = ctx->yy_hold_char;
    cur->yy_buf_pos = ctx->yy_c_buf_p;
    cur->yy_n_chars = ctx->yy_n_chars;
  }
  ctx->yy_current_buffer = b;
  yy_load_buffer_state(ctx);
}

void yy_load_buffer_state(ParseContext* ctx) noexcept {
  if (ctx == nullptr || ctx->yy_current_buffer == nullptr) return;
  ScanBuffer* b = ctx->yy_current_buffer;
  ctx->yy_n_chars = b->yy_n_chars;
  ctx->yytext = ctx->yy_c_buf_p = b->yy_buf_pos;
  ctx->yyin = b->yy_input_file;
  ctx->yy_hold_char = *ctx->yy_c_buf_p;
}

void yyrestart(ParseContext* ctx, int32_t file) noexcept {
  if (ctx == nullptr) return;
  if (file == 0) file = ctx->yyin;
  if (ctx->yy_current_buffer == nullptr) {
    ctx->yy_current_buffer = yy_create_buffer(ctx, file, kScanBufferSize);
    if (ctx->yy_current_buffer == nullptr) return;
  }
  yy_init_buffer(ctx->yy_current_buffer, file);
  yy_load_buffer_state(ctx);
  ctx->yyleng = 0;
}

void unput(ParseContext* ctx, int ch) noexcept {
  if (ctx == nullptr || ctx->yy_current_buffer == nullptr || ctx->yy_c_buf_p == nullptr) return;
  PushBack(ctx, ch, ctx->yytext);
}

int yyless(ParseContext* ctx, int n) noexcept {
  if (ctx == nullptr || ctx->yy_current_buffer == nullptr || ctx->yytext == nullptr) return n;
  int keep = n < 0 ? 0 : (n > ctx->yyleng ? ctx->yyleng : n);
  // Every character goes back into its own place, so only the scan position moves.
  *ctx->yy_c_buf_p = ctx->yy_hold_char;
  ctx->yy_c_buf_p = ctx->yytext + keep;
  ctx->yyleng = keep;
  ctx->yy_hold_char = *ctx->yy_c_buf_p;
  *ctx->yy_c_buf_p = '\0';
  return n;
}

int yylex(ParseContext* ctx) noexcept {
  if (ctx == nullptr) return 0;
  if (ctx->yy_init != 0) {
    if (!FirstCall(ctx)) return 0;
  } else if (ctx->yy_current_buffer == nullptr) {
    return 0;
  } else {
    *ctx->yy_c_buf_p = ctx->yy_hold_char;
  }

  // The body of a note passes through here one character at a time.
  char* p = ctx->yy_c_buf_p;
  if (p < ctx->yy_current_buffer->yy_ch_buf + ctx->yy_n_chars) {
    uint8_t cls = ClassOf(static_cast<unsigned char>(*p));
    if ((cls & kPlain) && (!(cls & kFieldName) || p[-1] != '\n')) {
      ctx->yytext = p;
      ctx->yyleng = 1;
      ctx->yy_c_buf_p = p + 1;
      ctx->yy_hold_char = p[1];
      p[1] = '\0';
      return ANYCHAR;
    }
  }
  ctx->yytext = p;
  return Scanner(ctx).Scan();
}

namespace {

// Whether one of the eight characters at `p` is an LF, a CR or a NUL.
inline uint64_t LineEndOrNulBits(const unsigned char* p) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighs = 0x8080808080808080ULL;
  uint64_t v;
  memcpy(&v, p, sizeof v);
  auto zero = [](uint64_t x) { return (x - kOnes) & ~x & kHighs; };
  return zero(v) | zero(v ^ (kOnes * '\n')) | zero(v ^ (kOnes * '\r'));
}

inline bool HasLineEndOrNul(const unsigned char* p) { return LineEndOrNulBits(p) != 0; }

// The first LF, CR or NUL from `q` on, looked for sixteen characters at a
// time while sixteen are left (SSE2, which every x86-64 has, or eight bytes
// as one word elsewhere); from where fewer are left, the caller goes on one
// by one.
inline const unsigned char* SkipPlain(const unsigned char* q, const unsigned char* end) {
#if defined(__SSE2__)
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i nul = _mm_setzero_si128();
  while (end - q >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, lf), _mm_cmpeq_epi8(v, cr)),
                                     _mm_cmpeq_epi8(v, nul));
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    if (mask != 0) return q + __builtin_ctz(mask);
    q += 16;
  }
#endif
  while (end - q >= 8 && !HasLineEndOrNul(q)) q += 8;
  return q;
}

}  // namespace

int yylex_text(ParseContext* ctx) noexcept {
  if (ctx == nullptr || ctx->yy_init != 0 || ctx->yy_current_buffer == nullptr ||
      ctx->yy_c_buf_p == nullptr || ctx->skipBlanks == 1)
    return yylex(ctx);
  char* p = ctx->yy_c_buf_p;
  *p = ctx->yy_hold_char;
  const auto* s = reinterpret_cast<const unsigned char*>(p);
  const auto* end =
      reinterpret_cast<const unsigned char*>(ctx->yy_current_buffer->yy_ch_buf + ctx->yy_n_chars);
  const bool lines = ctx->skipNewlines != 1 && ctx->foldCRLF != 1;
  const uint8_t text = ctx->keepNuls == 1 ? (kPlain | kBlank | kNul) : (kPlain | kBlank);
  // A delimiter token always starts at an LF, or at the CR of a CR LF, with two
  // hyphens after the LF; every other token of a body is copied as it stands,
  // a NUL too unless the scanner drops it. What cannot be decided from the
  // characters held is left to yylex, which reads on.
  const unsigned char* q = s;
  while (q < end) {
    // Straight to the next LF, CR or NUL: the only characters that are
    // neither plain nor blanks.
    q = SkipPlain(q, end);
    if (q == end) break;
    const uint8_t cls = ClassOf(*q);
    if (cls & text) {
      ++q;
      continue;
    }
    if (!lines || !(cls & kLineEnd)) break;
    if (*q == '\n') {
      if (end - q < 3 || (q[1] == '-' && q[2] == '-')) break;
    } else {
      if (end - q < 2) break;
      if (q[1] == '\n' && (end - q < 4 || (q[2] == '-' && q[3] == '-'))) break;
    }
    ++q;
  }
  if (q == s) return yylex(ctx);
  ctx->yytext = p;
  ctx->yyleng = static_cast<int32_t>(q - s);
  ctx->yy_c_buf_p = p + ctx->yyleng;
  ctx->yy_hold_char = *ctx->yy_c_buf_p;
  *ctx->yy_c_buf_p = '\0';
  return ANYCHAR;
}

namespace {

constexpr const char* kTokenNames[] = {
    "ANYCHAR 257",
    "APPARENTLY_TO 258",
    "BCC 259",
    "CC 260",
    "CONTENT_DESCRIPTION 261",
    "CONTENT_ENCODING 262",
    "CONTENT_ID 263",
    "CONTENT_TYPE 264",
    "DATE 265",
    "DELIMITER_BEGIN 266",
    "DELIMITER_END 267",
    "EOH 268",
    "FROM 269",
    "IMPORTANCE 270",
    "MIME_VERSION 271",
    "REPLY_TO 272",
    "SENDER 273",
    "SENSITIVITY 274",
    "SUBJECT 275",
    "TEXTCHAR 276",
    "TO 277",
    "UNKNOWN_FIELD_NAME 278",
    "XIMPORTANCE 279",
    "XMAILER 280",
    "XSENSITIVITY 281",
};
static_assert(sizeof(kTokenNames) / sizeof(kTokenNames[0]) == XSENSITIVITY - ANYCHAR + 1);

constexpr size_t kTokenNameSize = 32;  // "token -2147483648" and the char forms fit
thread_local char t_tokenName[kTokenNameSize];

}  // namespace

const char* yy_token_name(int code) noexcept {
  switch (code) {
    case 0:
      return "[end of file]";
    case 256:
      return "[error]";
    case '\b':
      return "'\\b'";
    case '\t':
      return "'\\t'";
    case '\n':
      return "'\\n'";
    case '\f':
      return "'\\f'";
    case '\r':
      return "'\\r'";
    default:
      break;
  }
  if (code >= ANYCHAR && code <= XSENSITIVITY) return kTokenNames[code - ANYCHAR];
  if (code > 32 && code < 127) {
    snprintf(t_tokenName, kTokenNameSize, "'%c'", code);
  } else if (code >= 0 && code < 256) {
    // As "char %04.3o": printf ignores the 0 flag when a precision is given.
    snprintf(t_tokenName, kTokenNameSize, "char %4.3o", static_cast<unsigned>(code));
  } else {
    snprintf(t_tokenName, kTokenNameSize, "token %d", code);
  }
  return t_tokenName;
}

}  // namespace mimeburst

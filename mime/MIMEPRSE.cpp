// The parse driver: parse context, header parsing, body dispatch, multipart and
// single-part bodies, and the re-reading of one stored note part.
#include "mimeburst/mime/MIMEPRSE.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "CODESCORE.h"
#include "DECODED.h"
#include "ENCODINGS.h"
#include "LEXYY.h"
#include "PARSEIO.h"
#include "PARTNAMES.h"
#include "SHAPE.h"
#include "WORDS.h"
#include "mimeburst/base/base.h"
#include "mimeutil.h"

namespace mimeburst {

using mimeutil::CopyText;
using mimeutil::EqualsNoCase;
using mimeutil::FindParameter;
using mimeutil::OrNull;
using mimeutil::SetParameter;
using mimeutil::StartsWithNoCase;

namespace {

constexpr const char* kSrc = "MIMEPRSE";
constexpr size_t kReaderStartSize = 512;   // first capacity of the header readers
constexpr int32_t kWriteBufferSize = 512;  // bytes of a part held before a write
constexpr int32_t kNoteLineSize = 512;     // most bytes of one note-file line read
constexpr int kMaxPartCount = 32767;       // the largest count a short can report
constexpr size_t kLogTextMax = 200;        // bytes of untrusted text in our own traces

// The two body routines, named in the log lines of the helpers they share.
constexpr const char* kSinglePartBody = "MIMEParseSinglePartBody";
constexpr const char* kMultiPartBody = "MIMEParseMultiPartBody";

const char* OrNULL(const char* s) { return s != nullptr ? s : "(NULL)"; }

// "dir\name" (the file layer takes '\' as '/'), or a copy of the name when there
// is no directory. A new text or null.
char* JoinPath(const char* dir, const char* name) {
  if (dir == nullptr || *dir == '\0') return CopyText(name);
  size_t n = std::strlen(dir) + std::strlen(name) + 2;
  char* p = static_cast<char*>(std::malloc(n));
  if (p != nullptr) std::snprintf(p, n, "%s\\%s", dir, name);
  return p;
}

// A bounded copy of untrusted text for our own log lines, control characters
// shown as '?', so that a name from a message cannot forge or flood the log.
struct LogSafe {
  char text[kLogTextMax + 1];
  explicit LogSafe(const char* s) {
    size_t i = 0;
    if (s != nullptr)
      for (; s[i] != '\0' && i < kLogTextMax; ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        text[i] = (c < 32 || c == 127) ? '?' : s[i];
      }
    text[i] = '\0';
  }
};

// Growable text of the header readers: starts at 512 bytes and doubles, so that
// the final NUL and one added line feed always fit. A failed growth keeps what
// was gathered and drops the rest; so does a text that reaches its bound (see
// Append), which is then cut().
class ReaderText {
 public:
  explicit ReaderText(size_t bound = SIZE_MAX) noexcept : bound_(bound) {
    p_ = static_cast<char*>(std::malloc(kReaderStartSize));
    if (p_ != nullptr) {
      cap_ = kReaderStartSize;
      p_[0] = '\0';
    } else {
      full_ = true;
    }
  }
  ~ReaderText() { std::free(p_); }
  ReaderText(const ReaderText&) = delete;
  ReaderText& operator=(const ReaderText&) = delete;

  // false when the text could not grow; *wanted is the capacity asked for. Only
  // the first failure is reported, later appends are dropped quietly.
  bool Append(const char* s, size_t n, size_t* wanted, bool* firstFailure) noexcept {
    *firstFailure = false;
    if (full_) return false;
    if (done_) {
      cut_ = cut_ || n > 0;
      return true;
    }
    const size_t room = len_ < bound_ ? bound_ - len_ : 0;
    if (n > room) {
      // Past the bound the text goes on while it is blanks, up to and with
      // the next other character: what is held is then the start of the whole
      // text, and stripping the blanks at its end strips none of the whole's.
      size_t take = room;
      while (take < n && (s[take] == ' ' || s[take] == '\t')) ++take;
      if (take < n) {
        ++take;
        done_ = true;
        cut_ = take < n;
      }
      n = take;
    }
    size_t need = len_ + n + 2;
    if (need > cap_) {
      size_t cap = cap_;
      while (cap < need) {
        if (cap > (static_cast<size_t>(-1) >> 2)) {
          cap = need;
          break;
        }
        cap *= 2;
      }
      char* q = static_cast<char*>(std::realloc(p_, cap));
      if (q == nullptr) {
        *wanted = cap;
        *firstFailure = true;
        full_ = true;
        return false;
      }
      p_ = q;
      cap_ = cap;
    }
    std::memcpy(p_ + len_, s, n);
    len_ += n;
    p_[len_] = '\0';
    return true;
  }
  size_t length() const noexcept { return len_; }
  // Text past the bound was dropped.
  bool cut() const noexcept { return cut_; }
  void Clear() noexcept {
    len_ = 0;
    done_ = cut_ = false;
    if (p_ != nullptr) {
      p_[0] = '\0';
      full_ = false;
    }
  }
  const char* data() const noexcept { return p_; }
  // Appends a line feed when the text does not end with one (room is kept for it).
  void EndWithLineFeed() noexcept {
    if (p_ == nullptr) return;
    if (len_ == 0 || p_[len_ - 1] != '\n') {
      p_[len_++] = '\n';
      p_[len_] = '\0';
    }
  }
  // The text as a new string, never null unless no memory at all can be had.
  char* Release() noexcept {
    char* r = p_;
    p_ = nullptr;
    if (r == nullptr) r = CopyText("");
    return r;
  }

 private:
  char* p_ = nullptr;
  size_t len_ = 0;
  size_t cap_ = 0;
  size_t bound_;
  bool full_ = false;
  bool done_ = false;  // past the bound: the rest is read past
  bool cut_ = false;
};

// The most bytes of the note's header text and of its unknown fields that the
// parse holds: the records keep header texts up to the store's header limit,
// and one byte more tells their cut where a character ends. Past that the
// header is read, not held. Without a limit, no bound.
size_t HeldHeaderBytes(const ParseContext* ctx) {
  const long limit = ctx->headerLimit;
  return limit > 0 ? static_cast<size_t>(limit) + 1 : SIZE_MAX;
}

// The readers behind MIMEGetFullHeader and MIMEParseFieldValue, holding at
// most `bound` bytes of the text (*cut when more was read past).
char* GatherFullHeader(ParseContext* ctx, size_t bound, bool* cut) noexcept;
char* GatherFieldValue(ParseContext* ctx, size_t bound, bool* cut) noexcept;

// The text of a delimiter token after its two opening hyphens, or null.
const char* AfterHyphens(const char* text) {
  if (text == nullptr) return nullptr;
  const char* h = std::strchr(text, '-');
  if (h == nullptr || h[1] != '-') return nullptr;
  return h + 2;
}

// A delimiter line of the body: the boundary is a prefix of the text after the
// hyphens; the empty boundary takes every delimiter line, no boundary none.
bool IsBodyDelimiter(int token, const char* text, const char* boundary) {
  if (token != DELIMITER_BEGIN && token != DELIMITER_END) return false;
  if (boundary == nullptr) return false;
  const char* after = AfterHyphens(text);
  if (after == nullptr) return false;
  return std::strncmp(after, boundary, std::strlen(boundary)) == 0;
}

bool IsFinalDelimiter(int token, const char* text, const char* boundary) {
  if (token != DELIMITER_END || !IsBodyDelimiter(token, text, boundary)) return false;
  return std::strcmp(AfterHyphens(text) + std::strlen(boundary), "--") == 0;
}

// Every reader starts with NULs dropped: header text never holds one. Only the
// readers of body bytes keep them (KeepNuls after this).
void SetSwitches(ParseContext* ctx, int32_t blanks, int32_t newlines, int32_t fold) {
  ctx->skipBlanks = blanks;
  ctx->skipNewlines = newlines;
  ctx->foldCRLF = fold;
  ctx->keepNuls = 0;
}

// The text read from here on is body bytes, the sender's data: a NUL among
// them is kept as it stands.
void KeepNuls(ParseContext* ctx) { ctx->keepNuls = 1; }

// Gives the characters back in front of the unread input, last one first, so
// that the next token starts with s[0].
void PushBack(ParseContext* ctx, const char* s, size_t n) {
  while (n > 0) unput(ctx, static_cast<unsigned char>(s[--n]));
}

// The look after the blank line that ends a header. It must decide as a look
// with skipBlanks and skipNewlines on would, yet consume nothing: otherwise an
// unburst body would lose its leading empty lines and the indentation of its
// first line. With the switches off the scanner matches the same texts and only
// returns the blank runs and lone line feeds that it would otherwise drop; those
// are kept here and given back with the token that decides.
struct HeaderLook {
  int token = 0;
  ReaderText skipped;   // the blank runs and line feeds in front of `token`
  bool lost = false;    // the skipped text could not be kept whole
  bool atLine = false;  // the header ended at a delimiter-like line, `token`
};

void LookPastBlankLine(ParseContext* ctx, HeaderLook* look) {
  int32_t blanks = ctx->skipBlanks, newlines = ctx->skipNewlines;
  ctx->skipBlanks = 0;
  ctx->skipNewlines = 0;
  // A NUL the look read past would be lost to the body: it is a token that
  // decides (no header field starts with it) and is given back with it.
  KeepNuls(ctx);
  for (;;) {
    int tok = yylex(ctx);
    bool droppable = false;
    if (tok == ANYCHAR && ctx->yyleng > 0) {
      if (blanks == 1 && (ctx->yytext[0] == ' ' || ctx->yytext[0] == '\t')) {
        droppable = true;
        for (int32_t i = 0; i < ctx->yyleng; ++i)
          if (ctx->yytext[i] != ' ' && ctx->yytext[i] != '\t') droppable = false;
      } else if (newlines == 1 && ctx->yyleng == 1 && ctx->yytext[0] == '\n') {
        droppable = true;
      }
    }
    if (!droppable) {
      look->token = tok;
      break;
    }
    size_t wanted = 0;
    bool first = false;
    if (!look->skipped.Append(ctx->yytext, static_cast<size_t>(ctx->yyleng), &wanted, &first) &&
        first) {
      look->lost = true;
      MIME_LOG(kSrc, 5, "MIMEParseHeader: can't keep the text after the header, %zu bytes", wanted);
    }
  }
  yyless(ctx, 0);
  ctx->skipBlanks = blanks;
  ctx->skipNewlines = newlines;
  ctx->keepNuls = 0;
}

// ---------------------------------------------------------------------------
// Field routes of the note header and of part headers.

using PlainHandler = long (MIME::*)(Environment*, const char*) noexcept;
using HeaderHandler = long (MIME::*)(Environment*, NPHEADER*, const char*) noexcept;

enum class Route : unsigned char {
  Plain,         // handler on the note through pMIME
  Address,       // like Plain; in the note header only while the note had no From
  ApparentlyTo,  // an address field, and only while the note has no content ID
  OnHeader,      // content field of the header being read
  ContentType,
};

struct FieldRoute {
  int token;
  int32_t blanks;  // skipBlanks while the value is read
  Route route;
  PlainHandler plain;
  HeaderHandler onHeader;
};

const FieldRoute kRoutes[] = {
    {APPARENTLY_TO, 0, Route::ApparentlyTo, &MIME::MIMEProcessTo, nullptr},
    {BCC, 0, Route::Address, &MIME::MIMEProcessBcc, nullptr},
    {CC, 0, Route::Address, &MIME::MIMEProcessCc, nullptr},
    {CONTENT_DESCRIPTION, 0, Route::OnHeader, nullptr, &MIME::MIMEProcessContentDescription},
    {CONTENT_ENCODING, 1, Route::OnHeader, nullptr, &MIME::MIMEProcessContentEncoding},
    {CONTENT_ID, 1, Route::OnHeader, nullptr, &MIME::MIMEProcessContentID},
    {CONTENT_TYPE, 0, Route::ContentType, nullptr, nullptr},
    {DATE, 0, Route::Plain, &MIME::MIMEProcessDate, nullptr},
    {FROM, 0, Route::Address, &MIME::MIMEProcessFrom, nullptr},
    {IMPORTANCE, 0, Route::Plain, &MIME::MIMEProcessImportance, nullptr},
    {MIME_VERSION, 0, Route::Plain, &MIME::MIMEProcessVersion, nullptr},
    {REPLY_TO, 0, Route::Address, &MIME::MIMEProcessReplyTo, nullptr},
    {SENSITIVITY, 0, Route::Plain, &MIME::MIMEProcessSensitivity, nullptr},
    {SUBJECT, 0, Route::Plain, &MIME::MIMEProcessSubject, nullptr},
    {TO, 0, Route::Address, &MIME::MIMEProcessTo, nullptr},
    {XIMPORTANCE, 0, Route::Plain, &MIME::MIMEProcessXImportance, nullptr},
    {XSENSITIVITY, 0, Route::Plain, &MIME::MIMEProcessXSensitivity, nullptr},
};

const FieldRoute* FindRoute(int token) {
  for (const FieldRoute& r : kRoutes)
    if (r.token == token) return &r;
  return nullptr;
}

// Reads the value of the field just scanned by its route and hands it on.
// `header` receives the content fields; `addressesAllowed` says whether address
// fields reach their handler. Returns the value as read (caller frees) so the
// caller can look at it, or null.
char* HandleField(MIME* pMIME, Environment* ev, ParseContext* ctx, NOTE* note, NPHEADER* header,
                  const FieldRoute& r, bool addressesAllowed) {
  ctx->skipBlanks = r.blanks;
  char* value = MIMEParseFieldValue(ctx);
  const char* v = value != nullptr ? value : "";
  if (pMIME == nullptr) return value;
  switch (r.route) {
    case Route::Plain:
      (pMIME->*r.plain)(ev, v);
      break;
    case Route::Address:
      if (addressesAllowed) (pMIME->*r.plain)(ev, v);
      break;
    case Route::ApparentlyTo:
      if (addressesAllowed && note != nullptr &&
          note->NPHEADERQueryField(ev, kFieldContentId) == nullptr)
        (pMIME->*r.plain)(ev, v);
      break;
    case Route::OnHeader:
      (pMIME->*r.onHeader)(ev, header, v);
      break;
    case Route::ContentType:
      pMIME->MIMEProcessContentType(ev, header, v, nullptr, nullptr);
      break;
  }
  return value;
}

// The note header's handling of an unknown field or X-Mailer: the whole field,
// name and value with its line feeds, goes to MIMEProcessUnknownField. The
// note's unknown fields are held up to HeldHeaderBytes(ctx): a field is cut
// there, and the fields after it are read past (the note then keeps its
// note file whole).
void HandleUnknownField(MIME* pMIME, Environment* ev, ParseContext* ctx, NOTE* note, bool logName) {
  char* name = CopyText(ctx->yytext);
  if (logName) MIME_LOG(kSrc, 3, "MIMEParseHeader: unknown field name=%s", OrNull(name));
  ctx->skipBlanks = 0;
  ctx->skipNewlines = 0;
  const char* n = name != nullptr ? name : "";
  size_t nl = std::strlen(n);
  const size_t bound = HeldHeaderBytes(ctx);
  const size_t held =
      note != nullptr ? static_cast<size_t>(note->NPHEADERQueryFieldLength(ev, kFieldUnknown)) : 0;
  const size_t room = held < bound ? bound - held : 0;
  bool cut = nl > room;
  if (cut) name[nl = room] = '\0';
  bool valueCut = false;
  char* value = GatherFieldValue(ctx, room - nl, &valueCut);
  if ((cut || valueCut) && note != nullptr) note->NOTESetWholeNoteFile(ev, 1);
  if (room == 0) {
    std::free(value);
    std::free(name);
    return;
  }
  const char* v = value != nullptr ? value : "";
  size_t vl = std::strlen(v);
  char* field = static_cast<char*>(std::malloc(nl + vl + 1));
  if (field != nullptr) {
    std::memcpy(field, n, nl);
    std::memcpy(field + nl, v, vl + 1);
    if (pMIME != nullptr) pMIME->MIMEProcessUnknownField(ev, field);
  } else {
    MIME_LOG(kSrc, 5, "MIMEParseHeader: can't allocate unknown field text of %zu bytes",
             nl + vl + 1);
  }
  std::free(field);
  std::free(value);
  std::free(name);
}

// Whether the delimiter line just scanned in a header follows a blank line
// (the header ended as it should, its body empty) rather than a field's line:
// the scanner drops the line feed of a blank line there, and keeps the
// character in front of every token. Asked before the token is given back.
bool AfterBlankLine(const ParseContext* ctx) { return ctx->yytext[-1] == '\n'; }

// The longest boundary taken: its delimiter line ("--", the boundary, "--")
// fits a line of RFC 5322's 998 characters. RFC 2046 allows 70, but real
// mailers write longer ones.
constexpr size_t kMaxBoundaryLength = 994;

// A longer boundary is taken as none: its delimiter lines could be longer than
// the scanner's bound on one token, and that bound must not decide whether the
// parts of a body are found.
bool IsOverlong(const char* boundary) {
  return boundary != nullptr && std::strlen(boundary) > kMaxBoundaryLength;
}

// A header's boundary: its boundary parameter, else the RFC 2231 form
// (`boundary*=us-ascii''value`) read directly, when its value needs no
// decoding (no %XX escapes): the only form some mailers write. The text is the
// store's own.
const char* BoundaryOf(MIME* pMIME, Environment* ev, NPHEADER* header) {
  const char* b = pMIME->MIMEQueryBoundary(ev, header);
  if (b != nullptr || header == nullptr) return b;
  AVPSTR* item = FindParameter(ev, header, "boundary*");
  const char* v = item != nullptr ? item->AVPSTRQueryValue(ev) : nullptr;
  if (v == nullptr) return nullptr;
  if (const char* charsetEnd = std::strchr(v, '\'')) {
    const char* languageEnd = std::strchr(charsetEnd + 1, '\'');
    if (languageEnd == nullptr) return nullptr;
    v = languageEnd + 1;
  }
  if (*v == '\0' || std::strchr(v, '%') != nullptr) return nullptr;
  return v;
}

// Boundary choice for a body part: the part's own, the note's, the empty
// boundary for subtype mixed, else none. The text is the store's own. `who`
// names the routine in the log lines.
const char* ChooseBoundary(MIME* pMIME, Environment* ev, NOTE* note, NPHEADER* part,
                           const char* who) {
  const char* b = part != nullptr ? BoundaryOf(pMIME, ev, part) : nullptr;
  if (IsOverlong(b)) {
    MIME_LOG(kSrc, 4, "%s: note part boundary of %zu characters refused", who, std::strlen(b));
    part->NPHEADERAddDefects(ev, kDefectBoundaryRefused);
  } else if (b != nullptr) {
    MIME_LOG(kSrc, 3, "%s: note part has boundary=%s", who, b);
    return b;
  }
  b = BoundaryOf(pMIME, ev, note);
  if (IsOverlong(b)) {
    MIME_LOG(kSrc, 4, "%s: note boundary of %zu characters refused, assuming no boundary", who,
             std::strlen(b));
    note->NPHEADERAddDefects(ev, kDefectBoundaryRefused);
    return nullptr;
  }
  if (b != nullptr) {
    MIME_LOG(kSrc, 3, "%s: note has boundary=%s", who, b);
    return b;
  }
  if (EqualsNoCase(note->NPHEADERQueryField(ev, kFieldSubtype), "mixed")) {
    MIME_LOG(kSrc, 4, "%s: note with subtype mixed has no boundary, assuming empty boundary", who);
    return "";
  }
  MIME_LOG(kSrc, 3, "%s: note has no boundary, assuming no boundary", who);
  return nullptr;
}

// ---------------------------------------------------------------------------
// Open boundaries of a body and the delimiter lines that end a part's text.

constexpr int kMaxOpenBoundaries = 32;  // the note's own and those of 31 containers
constexpr size_t kSectionSize = 400;    // a section of 32 numbers and their dots

// The boundaries of a body that are open: the note's own first, then one for
// each container (a nested multipart part) entered and not yet closed. The
// part object of a container is kept until its boundary closes: the boundary
// is its text. With each, the last section number taken by a part header at
// that depth, and whether the container is a digest.
class OpenBoundaries {
 public:
  OpenBoundaries() noexcept = default;
  ~OpenBoundaries() {
    while (count_ > 0) Pop();
  }
  OpenBoundaries(const OpenBoundaries&) = delete;
  OpenBoundaries& operator=(const OpenBoundaries&) = delete;

  int count() const noexcept { return count_; }
  bool full() const noexcept { return count_ >= kMaxOpenBoundaries; }
  // Room for one whole delimiter line, read when its token stopped short.
  char* line() noexcept { return line_; }
  static constexpr int32_t kLineSize = 1024;  // a line of the longest boundary taken
  // Null stands for no boundary (no delimiter line ends the text), "" for the
  // empty boundary (every delimiter line does).
  const char* text(int level) const noexcept { return text_[level]; }
  bool digest(int level) const noexcept { return digest_[level]; }

  // Opens `boundary`, a text of `owner` (taken, freed when the boundary
  // closes; null when the text outlives this object). When no room is left,
  // nothing is opened and the owner is freed.
  // `holder` is the header whose body the boundary divides (the note, or a
  // container), which takes the defects of that body; it lives at least as
  // long as the boundary is open. May be null.
  void Push(const char* boundary, KRTObject* owner, bool digest,
            NPHEADER* holder = nullptr) noexcept {
    if (full()) {
      krtFree(owner);
      return;
    }
    text_[count_] = boundary;
    holder_[count_] = holder;
    owner_[count_] = owner;
    digest_[count_] = digest;
    number_[count_] = 0;
    ++count_;
  }
  void Pop() noexcept {
    if (count_ == 0) return;
    --count_;
    krtFree(owner_[count_]);
    owner_[count_] = nullptr;
    text_[count_] = nullptr;
    holder_[count_] = nullptr;
  }
  // The body of boundary `level` ended without its close delimiter.
  void Unclosed(Environment* ev, int level) noexcept {
    if (level >= 0 && level < count_ && holder_[level] != nullptr)
      holder_[level]->NPHEADERAddDefects(ev, kDefectNoCloseDelimiter);
  }

  // The next section number at the innermost depth, written as the whole
  // section ("2.1") into `out`.
  void NextSection(char (&out)[kSectionSize]) noexcept {
    out[0] = '\0';
    if (count_ == 0) return;
    if (number_[count_ - 1] < INT32_MAX) ++number_[count_ - 1];
    size_t n = 0;
    for (int i = 0; i < count_ && n < sizeof out; ++i) {
      int w = std::snprintf(out + n, sizeof out - n, i == 0 ? "%d" : ".%d", number_[i]);
      if (w < 0) break;
      n += static_cast<size_t>(w);
    }
  }

 private:
  const char* text_[kMaxOpenBoundaries] = {};
  KRTObject* owner_[kMaxOpenBoundaries] = {};
  NPHEADER* holder_[kMaxOpenBoundaries] = {};
  char line_[kLineSize] = {};
  bool digest_[kMaxOpenBoundaries] = {};
  int number_[kMaxOpenBoundaries] = {};
  int count_ = 0;
};

// Which delimiter line ended a text: the depth of its boundary, -1 for the end
// of the input, and whether it was that boundary's close delimiter. `text` is
// the delimiter's text for the log, valid until the next scanner call.
struct StopLine {
  int level = -1;
  bool final = false;
  const char* text = nullptr;
};

// Whether `own` (a boundary of the part itself) takes a delimiter line that
// both it and the open boundary `openHit` (-1: none) begin: it does, standing
// in for the innermost, unless that open boundary is the longer one, which the
// line then names (a part's boundary "a" under the note's "ab" does not take
// "--ab--", the note's close delimiter).
bool OwnTakes(const OpenBoundaries& open, const char* own, int openHit) {
  return openHit < 0 || std::strlen(open.text(openHit)) <= std::strlen(own);
}

// The first open boundary whose delimiter test the token passes, innermost
// first; `own` (a boundary of the part itself, or null) stands in for the
// innermost (see OwnTakes).
StopLine MatchToken(const OpenBoundaries& open, const char* own, int tok, const char* text) {
  StopLine hit;
  if (tok != DELIMITER_BEGIN && tok != DELIMITER_END) return hit;
  int innermost = open.count() - 1;
  int openHit = -1;
  for (int i = innermost; i >= 0 && openHit < 0; --i)
    if (IsBodyDelimiter(tok, text, open.text(i))) openHit = i;
  if (own != nullptr && IsBodyDelimiter(tok, text, own) && OwnTakes(open, own, openHit)) {
    hit.level = innermost;
    hit.final = IsFinalDelimiter(tok, text, own);
    hit.text = text;
  } else if (openHit >= 0) {
    hit.level = openHit;
    hit.final = IsFinalDelimiter(tok, text, open.text(openHit));
    hit.text = text;
  }
  return hit;
}

// Whether the delimiter token stops short of an open boundary: the text after
// its hyphens is a proper prefix of one. The scanner ends a delimiter token at
// the first character outside RFC 2046's set, yet real mailers use others in
// their boundaries ("!", "@"); then the rest of the line decides.
bool StopsShort(const OpenBoundaries& open, const char* own, const char* text) {
  const char* after = AfterHyphens(text);
  if (after == nullptr) return false;
  size_t n = std::strlen(after);
  auto shortOf = [after, n](const char* b) {
    return b != nullptr && std::strlen(b) > n && std::strncmp(after, b, n) == 0;
  };
  if (shortOf(own)) return true;
  for (int i = open.count() - 1; i >= 0; --i)
    if (shortOf(open.text(i))) return true;
  return false;
}

// Reads the rest of the line of the delimiter token just scanned into the
// line buffer, the token's text first, up to the line end, which is left
// unread, or as far as the buffer holds. Returns the length read, -1 (nothing
// read) when the token itself does not fit.
int32_t ReadWholeLine(ParseContext* ctx, OpenBoundaries* open) {
  char* line = open->line();
  int32_t n = ctx->yyleng;
  if (n >= OpenBoundaries::kLineSize) return -1;
  std::memcpy(line, ctx->yytext, static_cast<size_t>(n));
  for (;;) {
    int tok = yylex(ctx);
    const char c = ctx->yyleng > 0 ? ctx->yytext[0] : '\0';
    if (tok != ANYCHAR || c == '\n' || c == '\r' || n + ctx->yyleng >= OpenBoundaries::kLineSize) {
      yyless(ctx, 0);
      break;
    }
    std::memcpy(line + n, ctx->yytext, static_cast<size_t>(ctx->yyleng));
    n += ctx->yyleng;
  }
  line[n] = '\0';
  return n;
}

// The delimiter test on a whole line: the text after its hyphens begins with
// the boundary; a close delimiter has "--" after it, then blanks at most.
StopLine MatchLine(const OpenBoundaries& open, const char* own, const char* line) {
  StopLine hit;
  const char* after = AfterHyphens(line);
  if (after == nullptr) return hit;
  auto begins = [after](const char* b) {
    size_t n = b != nullptr ? std::strlen(b) : 0;
    return n > 0 && std::strncmp(after, b, n) == 0;
  };
  auto take = [&](const char* b, int level) {
    const char* rest = after + std::strlen(b);
    hit.level = level;
    hit.final = rest[0] == '-' && rest[1] == '-' && rest[2 + std::strspn(rest + 2, " \t")] == '\0';
    hit.text = line;
  };
  int openHit = -1;
  for (int i = open.count() - 1; i >= 0 && openHit < 0; --i)
    if (begins(open.text(i))) openHit = i;
  if (begins(own) && OwnTakes(open, own, openHit)) {
    take(own, open.count() - 1);
  } else if (openHit >= 0) {
    take(open.text(openHit), openHit);
  }
  return hit;
}

// The length of the line end that opens a delimiter token's text.
int32_t LineEndLength(const char* text) { return text[0] == '\r' ? 2 : 1; }

// One token of a part's text: a delimiter line of an open boundary (the
// stop), or text to keep (`*keep`, `*keepLength`). `atLine`: the token is the
// first after a header that ended at a delimiter-like line; when that line is
// text, the line end in front of it is the header's, not the text's.
StopLine MatchStop(ParseContext* ctx, OpenBoundaries* open, const char* own, int tok, bool atLine,
                   const char** keep, int32_t* keepLength) {
  StopLine hit = MatchToken(*open, own, tok, ctx->yytext);
  if (hit.level >= 0) return hit;
  *keep = ctx->yytext;
  *keepLength = ctx->yyleng;
  if (tok != DELIMITER_BEGIN && tok != DELIMITER_END) return hit;
  if (StopsShort(*open, own, ctx->yytext)) {
    int32_t n = ReadWholeLine(ctx, open);
    if (n >= 0) {
      *keepLength = n;
      *keep = open->line();
      hit = MatchLine(*open, own, open->line());
      if (hit.level >= 0) return hit;
    }
  }
  if (atLine && *keepLength > 0) {
    int32_t le = LineEndLength(*keep);
    *keep += le;
    *keepLength -= le;
  }
  return hit;
}

// Reads and drops tokens up to the end of the input or a delimiter line of an
// open boundary (`own` first, then innermost first).
StopLine SkipToStop(ParseContext* ctx, OpenBoundaries* open, const char* own) {
  SetSwitches(ctx, 0, 0, 0);
  for (;;) {
    int tok = yylex_text(ctx);
    if (tok == 0) return StopLine{};
    const char* keep = nullptr;
    int32_t length = 0;
    StopLine hit = MatchStop(ctx, open, own, tok, false, &keep, &length);
    if (hit.level >= 0) return hit;
  }
}

// The open boundaries of a single-part body: the one of its boundary choice,
// whose text outlives the body's reading.
struct OneBoundary {
  OpenBoundaries open;
  explicit OneBoundary(const char* boundary) noexcept { open.Push(boundary, nullptr, false); }
};

// The value of the header's first filename parameter ("" when it has none), or
// null when there is no such parameter.
const char* FirstFileName(Environment* ev, NPHEADER* header) {
  for (VQOBJ* it = header->NPHEADERQueryFirstItem(ev, kListParameters); it != nullptr;
       it = header->NPHEADERQueryNextItem(ev, kListParameters, it)) {
    auto* avp = dynamic_cast<AVPSTR*>(it);
    if (avp != nullptr && EqualsNoCase(avp->AVPQueryName(ev), "filename")) {
      const char* value = avp->AVPSTRQueryValue(ev);
      return value != nullptr ? value : "";
    }
  }
  return nullptr;
}

// Gives `to` every Content-Type parameter of `from`, by name. `who` names the
// routine in the log line of an item that cannot be made.
void CopyParameters(Environment* ev, NPHEADER* from, NPHEADER* to, const char* who) {
  for (VQOBJ* it = from->NPHEADERQueryFirstItem(ev, kListParameters); it != nullptr;
       it = from->NPHEADERQueryNextItem(ev, kListParameters, it)) {
    auto* avp = dynamic_cast<AVPSTR*>(it);
    if (avp == nullptr) continue;
    if (!SetParameter(ev, to, avp->AVPQueryName(ev), avp->AVPSTRQueryValue(ev)))
      MIME_LOG(kSrc, 5, "%s: can't create parameter list item!", who);
  }
}

// Saves (bursts) the note, unless the parse was incomplete: then the note file
// stays as it came and the part files made for it go, so that no later save
// can burst the note from them.
void SaveUnlessIncomplete(Environment* ev, ParseContext* ctx, NOTE* note, const char* who,
                          long count) {
  // Memory that ran short during the parse was had from the reserve: what
  // the parse holds is whole, but the save could not be sure of its own.
  if (ctx->incomplete == 0 && MemoryRanShort()) {
    MIME_LOG(kSrc, 5, "%s: memory ran short during the parse", who);
    MarkIncomplete(ctx, ParseFailure::Memory);
  }
  if (ctx->incomplete != 0) {
    MIME_LOG(kSrc, 5, "%s: note not read or written completely; not saving it", who);
    MIME_LOG(kSrc, 5, "%s: first cause: %s", who, ParseFailureText(ctx->failure));
    // The note file still holds those parts, so a later parse makes them again.
    note->NOTEDropUnsavedPartFiles(ev, UnsavedPartFiles::kNotBesideNote, [](const char* file) {
      MIME_LOG(kSrc, 3, "MIMEParse: removed unsaved body part file %s", file);
    });
    return;
  }
  // The records of this save carry the part count the parse then returns, so
  // that no second save is needed to record it.
  note->NOTESetPartCount(ev, count);
  // A failed save keeps the part files: the caller may save again, and a note
  // freed unsaved removes them itself.
  long rc = note->VQOBJSave(ev);
  // EEXIST: the store holds the message already (MailStoreNewNote's check).
  if (rc != 0 && rc != EEXIST) MIME_LOG(kSrc, 5, "%s: saving the note failed, rc=%ld", who, rc);
}

// The part file's side of a copy: each write reported and marked as the
// copy's own writes always were, the last one as the final write.
struct PartFileOutput {
  ParseContext* ctx;
  int32_t fh;
  const char* who;
  bool last = false;         // the next write is the copy's final one
  bool lastWritten = false;  // the final write was made
  bool failed = false;       // a write failed
  long written = 0;          // bytes written
};

void WritePartBlock(PartFileOutput* o, const void* data, int32_t size) {
  long rc = FileWrite(o->fh, data, size);
  if (rc == 0) o->written += size;
  if (rc != 0) {
    o->failed = true;
    MarkIncomplete(o->ctx, ParseFailure::PartWrite);
    if (o->last)
      MIME_LOG(kSrc, 4, "%s: final body part buffer fwrite failed, rc=%ld", o->who, rc);
    else
      MIME_LOG(kSrc, 4, "%s: body part buffer fwrite failed, rc=%ld", o->who, rc);
  }
  if (o->last) o->lastWritten = true;
}

void FlushDecodedBlock(void* context, const unsigned char* data, size_t size) noexcept {
  WritePartBlock(static_cast<PartFileOutput*>(context), data, static_cast<int32_t>(size));
}

// Where the text of a part goes while it is copied: to the part file as it
// stands, through the 512-byte write buffer, or, for a part whose transfer
// encoding the parse decodes, through the decoder, so that the file is
// written once, with the decoded bytes. The text as it came is not lost
// meanwhile: the note file holds it until the save has the part file in its
// place, and a parse that could not write a part file whole is not saved.
class PartCopy {
 public:
  PartCopy(ParseContext* ctx, int32_t fh, const char* who, codes::Decoding decoding) noexcept
      : out_{ctx, fh, who},
        decoding_(decoding),
        sink_(&FlushDecodedBlock, &out_),
        decoder_(decoding, sink_) {}
  PartCopy(const PartCopy&) = delete;
  PartCopy& operator=(const PartCopy&) = delete;

  void Put(const char* t, int32_t length) noexcept {
    if (length <= 0) return;
    taken_ = true;
    if (decoding_ != codes::Decoding::None) {
      decoder_.Put(reinterpret_cast<const unsigned char*>(t), static_cast<size_t>(length));
      return;
    }
    for (int32_t left = length; left > 0;) {
      int32_t n = kWriteBufferSize - fill_ < left ? kWriteBufferSize - fill_ : left;
      // A whole buffer's worth goes from the scanner's text as it stands.
      const char* block = buffer_;
      if (fill_ == 0 && n == kWriteBufferSize) {
        block = t;
      } else {
        std::memcpy(buffer_ + fill_, t, static_cast<size_t>(n));
      }
      fill_ += n;
      t += n;
      left -= n;
      if (fill_ == kWriteBufferSize) {
        WritePartBlock(&out_, block, kWriteBufferSize);
        fill_ = 0;
      }
    }
  }
  // True when the part had text: its file is kept and handed on.
  bool Taken() const noexcept { return taken_; }
  // The bytes of the file, when every write was made.
  bool Written(long* size) const noexcept {
    *size = out_.written;
    return !out_.failed;
  }
  // What the decoding met and repaired (MessageDefect bits), once finished.
  uint32_t Defects() const noexcept {
    uint32_t d = 0;
    if (decoder_.SkippedCharacters()) d |= kDefectBase64Skipped;
    if (decoder_.CutGroup()) d |= kDefectBase64CutGroup;
    return d;
  }
  // Writes what is left in one final write, made also when nothing is left,
  // so that a part file that could not be opened is met there too.
  void Finish() noexcept {
    if (decoding_ != codes::Decoding::None) decoder_.Finish();
    out_.last = true;
    if (decoding_ != codes::Decoding::None) sink_.Flush();
    if (!out_.lastWritten) WritePartBlock(&out_, buffer_, fill_);
  }

 private:
  PartFileOutput out_;
  codes::Decoding decoding_;
  codes::ByteSink sink_;
  codes::BodyDecoder decoder_;
  char buffer_[kWriteBufferSize];
  int32_t fill_ = 0;
  bool taken_ = false;
};

// The decoding applied while the part's text is copied: that of its
// transfer encoding, by the rules MIMEProcessBodyPart logs it by. Uuencoded
// text is copied as it stands and decoded from its file there: whether it has
// a begin line, and so anything to decode, is known only at its end.
codes::Decoding CopyDecoding(Environment* ev, NPHEADER* part) {
  const TransferEncoding* e = FindTransferEncoding(part->NPHEADERQueryField(ev, kFieldEncoding));
  if (e == nullptr || e->decoding == codes::Decoding::Uuencode) return codes::Decoding::None;
  return e->decoding;
}

// Copies the body of a part from the scanner into the file `name`, decoded
// by `decoding`, up to the end of the input or a delimiter line of an open
// boundary (`own` first, then innermost first; consumed and not written). An
// empty file is removed. Sets *hasData when the part is to be handed on, and
// *decoded when its file was written with the decoded bytes; *measure counts
// the text as it came, and *defects gets what the decoding repaired. Returns
// the delimiter line that stopped the copy.
StopLine CopyPartFile(ParseContext* ctx, const char* name, OpenBoundaries* open, const char* own,
                      bool atLine, bool single, codes::Decoding decoding, bool* hasData,
                      bool* decoded, BodyMeasure* measure, uint32_t* defects) {
  const char* who = single ? kSinglePartBody : kMultiPartBody;
  mimeutil::NotePartFileSize(nullptr, 0);  // no size is known until this file is whole
  int32_t fh = FileOpen(name, "wb");
  if (fh == -1) {
    int32_t err = FileError(fh);
    MIME_LOG(kSrc, 4, "%s: %s %s, err=%d", who,
             single ? "unburst note; can't open single part file" : "can't open body part file",
             name, err);
  }
  PartCopy copy(ctx, fh, who, decoding);
  SetSwitches(ctx, 0, 0, 0);
  KeepNuls(ctx);
  StopLine hit;
  for (;;) {
    // Plain text comes from the scanner in stretches, not one character a call.
    int tok = yylex_text(ctx);
    if (tok == 0) break;
    const char* t = nullptr;
    int32_t length = 0;
    hit = MatchStop(ctx, open, own, tok, atLine, &t, &length);
    atLine = false;
    if (hit.level >= 0) break;
    measure->Add(t, length);
    copy.Put(t, length);
  }
  ctx->skipNewlines = 1;
  ctx->keepNuls = 0;
  if (copy.Taken()) {
    copy.Finish();
    *defects = copy.Defects();
    if (fh != -1) {
      int32_t crc = FileClose(fh);
      // The last bytes may not have reached it.
      if (crc != 0) MarkIncomplete(ctx, ParseFailure::PartClose);
      if (crc != 0) MIME_LOG(kSrc, 5, "%s: can't close body part file %s, rc=%d", who, name, crc);
      long size = 0;
      if (crc == 0 && copy.Written(&size)) mimeutil::NotePartFileSize(name, size);
      *decoded = decoding != codes::Decoding::None;
    }
    *hasData = true;
  } else {
    if (fh != -1) {
      FileClose(fh);
      FileDelete(name);
    }
    MIME_LOG(kSrc, 4, "%s: empty body part; removed & will not process body part file %s", who,
             name);
  }
  return hit;
}

// A new note part object with the defaults of a part, or null.
SNPDATA* NewPart(Environment* ev, SSESSION* serverSession) {
  KRTClass* cls = SNPDATANewClass(0, 0);
  if (cls == nullptr) return nullptr;
  KRTObject* obj = cls->krtNewInstance(ev);
  SNPDATA* part = dynamic_cast<SNPDATA*>(obj);
  if (part == nullptr) {
    krtFree(obj);
    return nullptr;
  }
  part->NPDATASetData(ev, 7, "<none>");
  part->NPDATASetFormat(ev, 1);
  part->VQOBJSetSession(ev, serverSession);
  return part;
}

// Why a filename parameter cannot be taken as a burst part file, or null when
// it can: the name comes from the message, and only a part file of this very
// note, beside its note file, may be read as a burst part.
// The source says which stored file holds the part (*path, a new text).
const char* BurstRefusal(ParseContext* ctx, Environment* ev, NOTE* note, const char* name,
                         char** path) {
  *path = nullptr;
  if (!IsPlainFileName(name)) return "is not a plain file name";
  const char* why = "names no part file of this note";
  *path = ctx->source->MIMESourceStoredPart(ev, note, name, &why);
  return *path != nullptr ? nullptr : (why != nullptr ? why : "names no part file of this note");
}

// The name of an unburst part's file: a temporary name whose extension tells
// the part's content type. A new text or null.
char* PartFileName(ParseContext* ctx, Environment* ev, NPHEADER* part) {
  char* name = MIMEMakePartFileName(ctx);
  if (name == nullptr) return nullptr;
  if (std::strchr(name, '.') == nullptr) {
    MIME_LOG(kSrc, 4,
             "MIMEParseMultiPartBody: can't find extension in encoded body part filename=%s", name);
    size_t n = std::strlen(name);
    if (n >= 4) name[n - 4] = '.';
  }
  const char* type = part->NPHEADERQueryField(ev, kFieldType);
  const char* subtype = part->NPHEADERQueryField(ev, kFieldSubtype);
  char* ext = IndexTypeSubType2Ext(type, subtype);
  char* dot = std::strrchr(name, '.');
  if (ext != nullptr && dot != nullptr) {
    size_t keep = static_cast<size_t>(dot - name) + 1;
    size_t el = std::strlen(ext);
    char* renamed = static_cast<char*>(std::malloc(keep + el + 1));
    if (renamed != nullptr) {
      std::memcpy(renamed, name, keep);
      std::memcpy(renamed + keep, ext, el + 1);
      std::free(name);
      name = renamed;
    }
  }
  std::free(ext);
  MIME_LOG(kSrc, 3, "MIMEParseMultiPartBody: final pszEncodedBodyPartFile=%s", name);
  MIME_LOG(kSrc, 3, "MIMEParseMultiPartBody: part major type=%s", OrNull(type));
  MIME_LOG(kSrc, 3, "MIMEParseMultiPartBody: part sub type=%s", OrNull(subtype));
  return name;
}

// Reads a part's header into `part` (or, without a part object, reads past it).
// Gathers the first Content-Disposition value of a part header for the part
// (NPDATASetDisposition) when the header is done.
class DispositionText {
 public:
  DispositionText(Environment* ev, NPDATA* part) : ev_(ev), part_(part) {}
  ~DispositionText() {
    if (part_ == nullptr || !seen_ || dropped_) return;
    std::string_view v = value_;
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    MIME_TRY { part_->NPDATASetDisposition(ev_, std::string(v).c_str()); }
    MIME_CATCH_BAD_ALLOC {
      MIME_LOG(kSrc, 5, "MIMEParseMultiPartBody: can't keep the Content-Disposition value");
    }
  }
  // Longer values are not kept: no real file name comes near.
  static constexpr size_t kMaxDisposition = 65536;
  bool Gathering() const { return gathering_; }
  void Name(const char* name) {
    if (part_ == nullptr || seen_ || !EqualsNoCase(name, "Content-Disposition:")) return;
    seen_ = gathering_ = true;
  }
  // True when the token was text of the value (nothing else to do with it).
  bool Take(int tok, const char* text, int32_t length) {
    if (!gathering_) return false;
    if (tok != ANYCHAR) {
      gathering_ = false;
      return false;
    }
    if (!dropped_ && value_.size() + static_cast<size_t>(length) <= kMaxDisposition) {
      MIME_TRY {
        for (int32_t i = 0; i < length; ++i)
          if (text[i] != '\r' && text[i] != '\n') value_.push_back(text[i]);
      }
      MIME_CATCH_BAD_ALLOC {
        dropped_ = true;  // not kept at all rather than cut
      }
    } else {
      dropped_ = true;
    }
    return true;
  }

 private:
  Environment* ev_;
  NPDATA* part_;
  bool seen_ = false;
  bool gathering_ = false;
  bool dropped_ = false;
  std::string value_;
};

// Gathers the values of the fields of a part header that describe the part
// beyond its content fields (NPDATA::ShapeField), blanks kept and line ends
// of folding dropped, for the part (NPDATASetShapeField) when the header is
// done. The fields stay unknown fields of the header.
class ShapeText {
 public:
  ShapeText(Environment* ev, NPDATA* part) : ev_(ev), part_(part) {}
  ~ShapeText() {
    if (part_ == nullptr) return;
    for (int f = 0; f < NPDATA::kShapeFieldCount; ++f) {
      if (!seen_[f] || dropped_[f]) continue;
      std::string_view v = values_[f];
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
      MIME_TRY { part_->NPDATASetShapeField(ev_, f, std::string(v).c_str()); }
      MIME_CATCH_BAD_ALLOC {
        MIME_LOG(kSrc, 5, "MIMEParseMultiPartBody: can't keep a field that describes the part");
      }
    }
  }
  ShapeText(const ShapeText&) = delete;
  ShapeText& operator=(const ShapeText&) = delete;
  bool Gathering() const { return current_ >= 0; }
  void Name(const char* name) {
    const int f = part_ != nullptr ? MIMEShapeFieldOf(name) : -1;
    if (f < 0 || seen_[f]) return;
    seen_[f] = true;
    current_ = f;
  }
  // True when the token was text of the value being gathered.
  bool Take(int tok, const char* text, int32_t length) {
    if (current_ < 0) return false;
    if (tok != ANYCHAR) {
      current_ = -1;
      return false;
    }
    std::string& value = values_[current_];
    if (!dropped_[current_] &&
        value.size() + static_cast<size_t>(length) <= DispositionText::kMaxDisposition) {
      MIME_TRY {
        for (int32_t i = 0; i < length; ++i)
          if (text[i] != '\r' && text[i] != '\n') value.push_back(text[i]);
      }
      MIME_CATCH_BAD_ALLOC { dropped_[current_] = true; }
    } else {
      dropped_[current_] = true;
    }
    return true;
  }

 private:
  Environment* ev_;
  NPDATA* part_;
  int current_ = -1;
  bool seen_[NPDATA::kShapeFieldCount] = {};
  bool dropped_[NPDATA::kShapeFieldCount] = {};
  std::string values_[NPDATA::kShapeFieldCount];
};

// Gathers the value of the store's own field of a part header (the source
// names it: MIMESourceFactsField), which a burst note's part headers carry: it
// says what the rest of the header cannot give back of the part
// (MIMESourceRestorePart). A source without stored parts names none.
// Its text has no blanks or line ends of its own; the tokens are kept as
// they come and the store reads past the folding.
class StoreFieldText {
 public:
  StoreFieldText(std::string* out, const char* field) : out_(out), field_(field) {
    if (out_ != nullptr) out_->clear();
  }
  bool Gathering() const { return gathering_; }
  // True when the name is the store's field (it is not logged as unknown).
  bool Name(const char* name) {
    if (field_ == nullptr || !EqualsNoCase(name, field_)) return false;
    if (out_ != nullptr && !seen_) seen_ = gathering_ = true;
    return true;
  }
  bool Take(int tok, const char* text, int32_t length) {
    if (!gathering_) return false;
    if (tok != ANYCHAR) {
      gathering_ = false;
      return false;
    }
    MIME_TRY { out_->append(text, static_cast<size_t>(length)); }
    MIME_CATCH_BAD_ALLOC { out_->clear(); }
    return true;
  }

 private:
  std::string* out_;
  const char* field_;  // null: no field of a store
  bool seen_ = false;
  bool gathering_ = false;
};

// Returns true when the header ended at the end of the input; *atLine says
// whether it ended at a delimiter-like line, which is then the next token, and
// *multipart whether a Content-Type field of it named a multipart type (a later
// field may name another; the boundary parameter stays). *facts (when not
// null) receives the value of the store's own field, empty when the header has
// none.
bool ReadPartHeader(MIME* pMIME, Environment* ev, ParseContext* ctx, NOTE* note, NPHEADER* part,
                    bool* atLine, bool* multipart, std::string* facts = nullptr) {
  *atLine = false;
  *multipart = false;
  // The value of a Content-Disposition field is gathered from the text tokens
  // that follow its name (with its blanks, which are otherwise dropped), for
  // the part's records; the field is still read as an unknown one.
  DispositionText disposition(ev, dynamic_cast<NPDATA*>(part));
  ShapeText shape(ev, dynamic_cast<NPDATA*>(part));
  StoreFieldText store(part != nullptr ? facts : nullptr, ctx->source->MIMESourceFactsField());
  for (;;) {
    SetSwitches(ctx, disposition.Gathering() || shape.Gathering() ? 0 : 1, 1, 0);
    int tok = yylex(ctx);
    const bool shapeText = shape.Take(tok, ctx->yytext, ctx->yyleng);
    if (disposition.Take(tok, ctx->yytext, ctx->yyleng) || shapeText) continue;
    if (store.Take(tok, ctx->yytext, ctx->yyleng)) continue;
    if (const FieldRoute* r = FindRoute(tok)) {
      if (tok == REPLY_TO) continue;  // dropped in a part header
      char* value = nullptr;
      if (part == nullptr || (r->route != Route::OnHeader && r->route != Route::ContentType)) {
        // No part to record it in, or a field of the note's own (From,
        // Subject, Date, ...): a part header describes its part, and what it
        // says besides is no fact of the note.
        ctx->skipBlanks = r->blanks;
        value = MIMEParseFieldValue(ctx);
      } else {
        value = HandleField(pMIME, ev, ctx, note, part, *r, true);
      }
      if (tok == CONTENT_TYPE && value != nullptr &&
          (StartsWithNoCase(value, "multipart") || StartsWithNoCase(value, "message")))
        MIME_LOG(kSrc, 3, "MIMEParseMultiPartBody: embedded body part found, type=%s.", value);
      if (tok == CONTENT_TYPE && value != nullptr &&
          StartsWithNoCase(value + std::strspn(value, " \t"), "multipart"))
        *multipart = true;
      std::free(value);
      continue;
    }
    switch (tok) {
      case UNKNOWN_FIELD_NAME:
        if (store.Name(ctx->yytext)) break;
        MIME_LOG(kSrc, 4, "MIMEParseMultiPartBody: unknown field name=%s", OrNull(ctx->yytext));
        disposition.Name(ctx->yytext);
        shape.Name(ctx->yytext);
        break;
      case DELIMITER_BEGIN:
        if (part != nullptr && !AfterBlankLine(ctx))
          part->NPHEADERAddDefects(ev, kDefectHeaderNotEnded);
        yyless(ctx, 0);
        unput(ctx, '\n');
        unput(ctx, '\n');
        *atLine = true;
        break;
      case DELIMITER_END:
        if (part != nullptr && !AfterBlankLine(ctx))
          part->NPHEADERAddDefects(ev, kDefectHeaderNotEnded);
        yyless(ctx, 0);
        *atLine = true;
        return false;
      case EOH:
        return false;
      case 0:
        yyrestart(ctx, ctx->yyin);
        MIME_LOG(kSrc, 4,
                 "MIMEParseMultiPartBody: unexpected EOF in body header; probably a partially "
                 "formed note");
        if (part != nullptr) part->NPHEADERAddDefects(ev, kDefectHeaderNotEnded);
        return true;
      default:
        break;
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Parse context and driver.

namespace {

const MIMEParseOptions kDefaultOptions;

}  // namespace

ParseContext* MIMEBeginParseSource(MIMESource* source, int32_t ownsSource,
                                   const MIMEParseOptions* options) noexcept {
  MemoryReserveArm();
  if (source == nullptr) return nullptr;
  const char* name = source->MIMESourceName();
  auto* ctx = static_cast<ParseContext*>(std::calloc(1, sizeof(ParseContext)));
  if (ctx == nullptr) {
    MIME_LOG(kSrc, 5, "MIMEBeginParse: can't allocate the parse context for note file %s",
             OrNull(name));
    source->MIMESourceClose();
    if (ownsSource != 0) delete source;
    return nullptr;
  }
  ctx->source = source;
  ctx->ownsSource = ownsSource;
  ctx->options = options != nullptr ? options : &kDefaultOptions;
  ctx->partLimit =
      ctx->options->partLimit > 0 ? ctx->options->partLimit : source->MIMESourcePartLimit();
  ctx->headerLimit =
      ctx->options->headerLimit > 0 ? ctx->options->headerLimit : source->MIMESourceHeaderLimit();
  ctx->yyin = 1;
  ctx->yy_init = 1;
  ctx->yy_start = 0;
  SetSwitches(ctx, 0, 0, 0);
  ScanBuffer* b = yy_create_buffer(ctx, ctx->yyin, kScanBufferSize);
  if (b == nullptr) {
    MIMEEndParse(ctx);
    return nullptr;
  }
  yy_switch_to_buffer(ctx, b);
  yy_load_buffer_state(ctx);
  ctx->yyleng = 0;
  return ctx;
}

int32_t MIMEEndParse(ParseContext* ctx) noexcept {
  if (ctx == nullptr) return 0;
  long rc = ctx->source != nullptr ? ctx->source->MIMESourceClose() : 0;
  if (ctx->yy_current_buffer != nullptr) yy_delete_buffer(ctx, ctx->yy_current_buffer);
  if (ctx->ownsSource != 0) delete ctx->source;
  if (ctx->wholeBody != nullptr) FileDelete(ctx->wholeBody);  // no body routine took it
  std::free(ctx->wholeBody);
  std::free(ctx);
  if (rc != 0) {
    char text[24];
    std::snprintf(text, sizeof text, "%ld", rc);
    MIME_LOG(kSrc, 5, "MIMEEndParse: fclose error, rc=%d, error=%s (%d)", static_cast<int>(rc),
             text, static_cast<int>(rc));
  }
  return 0;
}

int32_t MIMEParseWith(MIME* pMIME, ParseContext* ctx, int32_t fAnnounce) noexcept {
  const char* name = ctx->source != nullptr ? ctx->source->MIMESourceName() : nullptr;
  long count;
  Environment* ev = krtGetGlobalEnvironment();
  NOTE* note = pMIME != nullptr ? pMIME->MIMEQueryNote(ev) : nullptr;
  if (note != nullptr) {
    note->NOTESetIncomplete(ev, 0);
    note->NOTESetParsed(ev, 1);
    note->NOTEClearContainers(ev);
    note->NPHEADERSetDefects(ev, 0);
  }
  if (MIMEParseHeader(pMIME, ctx, 0) == 1) {
    count = MIMEParseBody(pMIME, ctx, fAnnounce, 0);
    // A short stops at 32767; the body's parse gave the note the real count.
    if (count == kMaxPartCount && note != nullptr && note->NOTEQueryPartCount(ev) > count)
      count = note->NOTEQueryPartCount(ev);
  } else {
    MIME_LOG(kSrc, 4, "MIMEParse: %s contains an *invalid* note", OrNull(name));
    count = -1;
  }
  // The note remembers a parse that could not read or write it completely, so
  // that a caller's own save cannot replace the stored note with a part of it.
  if (note != nullptr && ctx->incomplete != 0) note->NOTESetIncomplete(ev, 1);
  MIMEEndParse(ctx);
  MIME_LOG(kSrc, 3, "MIMEParse: finished parsing a %d part note",
           static_cast<int>(count < kMaxPartCount ? count : kMaxPartCount));
  return static_cast<int32_t>(count < INT32_MAX ? count : INT32_MAX);
}

// ---------------------------------------------------------------------------
// Header parsing.

char* MIMEGetFullHeader(ParseContext* ctx) noexcept {
  bool cut = false;
  return GatherFullHeader(ctx, SIZE_MAX, &cut);
}

char* MIMEParseFieldValue(ParseContext* ctx) noexcept {
  bool cut = false;
  return GatherFieldValue(ctx, SIZE_MAX, &cut);
}

namespace {

char* GatherFullHeader(ParseContext* ctx, size_t bound, bool* cut) noexcept {
  ReaderText text(bound);
  SetSwitches(ctx, 0, 0, 1);
  ctx->yyleng = 0;
  int tok;
  for (;;) {
    tok = yylex(ctx);
    if (tok == EOH || tok == DELIMITER_BEGIN || tok == DELIMITER_END || tok == 0) break;
    size_t wanted = 0;
    bool first = false;
    if (!text.Append(ctx->yytext, static_cast<size_t>(ctx->yyleng), &wanted, &first) && first)
      MIME_LOG(kSrc, 5, "MIMEGetFullHeader: can't realloc header buffer to %zu", wanted);
  }
  if (tok == 0) {
    MIME_LOG(kSrc, 4, "MIMEGetFullHeader: EOF");
    yyless(ctx, 0);
  } else if (tok != EOH) {
    MIME_LOG(kSrc, 4,
             "MIMEGetFullHeader: hdr token after skipping header != EOH; hdr token=%s, YYTEXT=%s, "
             "YYLENG=%d",
             yy_token_name(tok), OrNULL(ctx->yytext), static_cast<int>(ctx->yyleng));
    yyless(ctx, 0);
  }
  // A text cut at its bound stays the first bytes of the header as they are.
  *cut = text.cut();
  if (!*cut) text.EndWithLineFeed();
  return text.Release();
}

char* GatherFieldValue(ParseContext* ctx, size_t bound, bool* cut) noexcept {
  ReaderText text(bound);
  ctx->foldCRLF = 1;
  int tok;
  while ((tok = yylex(ctx)) == ANYCHAR) {
    size_t wanted = 0;
    bool first = false;
    if (!text.Append(ctx->yytext, static_cast<size_t>(ctx->yyleng), &wanted, &first) && first)
      MIME_LOG(kSrc, 5, "MIMEParseFieldValue: can't realloc line buffer to %zu", wanted);
  }
  if (tok == 0) {
    yyrestart(ctx, ctx->yyin);
    MIME_LOG(kSrc, 4, "MIMEParseFieldValue: unexpected EOF");
  }
  yyless(ctx, 0);
  *cut = text.cut();
  return text.Release();
}

// The blank line that ends a header was just read: looks past it. Returns
// false when the header goes on, split by that blank line (a MIME-Version field
// follows and none was seen yet). What the look read past is given back unless
// the input ended there.
bool HeaderEndsHere(ParseContext* ctx, HeaderLook* look, bool versionSeen) {
  LookPastBlankLine(ctx, look);
  bool ends = true;
  if (!versionSeen && look->token == MIME_VERSION) {
    MIME_LOG(kSrc, 4, "MIMEParseHeader: ignoring split header");
    ends = false;
  }
  if (look->token != 0) {
    PushBack(ctx, look->skipped.data(), look->skipped.length());
    look->skipped.Clear();
    look->lost = false;
  }
  return ends;
}

// Hands the note header's fields to pMIME up to the blank line that ends the
// header or the end of the input. Returns the token after the header, 0 when
// the input ended.
int ReadNoteFields(MIME* pMIME, Environment* ev, ParseContext* ctx, NOTE* note,
                   bool addressesAllowed, HeaderLook* look) {
  bool versionSeen = false;
  for (;;) {
    SetSwitches(ctx, 1, 1, 0);
    int tok = yylex(ctx);
    if (const FieldRoute* r = FindRoute(tok)) {
      std::free(HandleField(pMIME, ev, ctx, note, note, *r, addressesAllowed));
      if (tok == MIME_VERSION) versionSeen = true;
      continue;
    }
    switch (tok) {
      case UNKNOWN_FIELD_NAME:
        HandleUnknownField(pMIME, ev, ctx, note, true);
        break;
      case XMAILER:
        HandleUnknownField(pMIME, ev, ctx, note, false);
        break;
      case DELIMITER_BEGIN:
      case DELIMITER_END:
        if (!AfterBlankLine(ctx)) note->NPHEADERAddDefects(ev, kDefectHeaderNotEnded);
        yyless(ctx, 0);
        unput(ctx, '\n');
        unput(ctx, '\n');
        look->atLine = true;
        break;
      case EOH:
        if (HeaderEndsHere(ctx, look, versionSeen)) return look->token;
        look->atLine = false;
        break;
      case 0:
        yyrestart(ctx, ctx->yyin);
        MIME_LOG(kSrc, 4,
                 "MIMEParseHeader: unexpected EOF in note header; probably a partially formed "
                 "note");
        note->NPHEADERAddDefects(ev, kDefectHeaderNotEnded);
        return 0;
      default:
        break;  // SENDER, ANYCHAR: dropped
    }
  }
}

// Keeps the whole header text in the note, goes back to the start of the note
// file and reads the header's fields into the note. Address fields count only
// while the note has no From address yet.
// Returns true when the header ended at a delimiter-like line, which is then
// the first token of the body.
bool ReadHeaderFields(MIME* pMIME, Environment* ev, ParseContext* ctx, NOTE* note,
                      const char* text) {
  bool addressesAllowed = note->NPHEADERQueryItemCount(ev, kListFrom) == 0;
  if (note->NPHEADERQueryField(ev, kFieldFullHeader) == nullptr)
    note->NPHEADERSetField(ev, kFieldFullHeader, text);
  long rc = ctx->source->MIMESourceRewind();
  MIME_LOG(kSrc, 3, "MIMEParseHeader: MailStorePosition wRC=%d", static_cast<int>(rc));
  yyrestart(ctx, ctx->yyin);

  HeaderLook look;
  int last = ReadNoteFields(pMIME, ev, ctx, note, addressesAllowed, &look);
  SetSwitches(ctx, 1, 1, 0);
  if (last == 0) {
    yyrestart(ctx, ctx->yyin);
    MIME_LOG(kSrc, 4,
             "MIMEParseHeader: unexpected EOF after note header; probably a partially formed "
             "note");
    // A body of nothing but blank lines is still the body: give it back.
    PushBack(ctx, look.skipped.data(), look.skipped.length());
  }
  return last != 0 && look.atLine && (last == DELIMITER_BEGIN || last == DELIMITER_END);
}

// A burst single-part note keeps the boundary of its stored parts.
bool HasBoundaryParameter(Environment* ev, NPHEADER* header) {
  return FindParameter(ev, header, "boundary") != nullptr;
}

// Keeps the text read past in front of the first delimiter line of a body:
// when no delimiter line follows, that text is the whole body, and the body is
// one part. The first 4 KiB are held here, the rest goes to a file, so no body
// is held whole in memory.
class BodyKeeper {
 public:
  explicit BodyKeeper(ParseContext* ctx) noexcept : ctx_(ctx) {}
  ~BodyKeeper() {
    if (fh_ != -1) FileClose(fh_);
    if (name_ != nullptr) FileDelete(name_);
    std::free(name_);
  }
  BodyKeeper(const BodyKeeper&) = delete;
  BodyKeeper& operator=(const BodyKeeper&) = delete;

  void Add(const char* t, int32_t n) noexcept {
    while (n > 0 && !failed_) {
      if (fill_ == kKeptInMemory && !Spill()) return;
      int32_t room = kKeptInMemory - fill_;
      int32_t take = n < room ? n : room;
      std::memcpy(held_ + fill_, t, static_cast<size_t>(take));
      fill_ += take;
      t += take;
      n -= take;
    }
  }
  // The file that holds the whole text (the caller owns the name and the
  // file), or null when there was none. A text that could not be kept whole
  // marks the parse incomplete.
  char* Keep() noexcept {
    if (name_ == nullptr && fill_ == 0) return nullptr;
    if (fill_ > 0) Spill();
    if (fh_ != -1 && FileClose(fh_) != 0) failed_ = true;
    fh_ = -1;
    if (failed_) {
      MIME_LOG(kSrc, 5, "MIMEParseHeader: can't keep the body in a file");
      MarkIncomplete(ctx_, ParseFailure::PartWrite);
      return nullptr;
    }
    char* name = name_;
    name_ = nullptr;
    return name;
  }

 private:
  static constexpr int32_t kKeptInMemory = 4096;

  bool Spill() noexcept {
    if (name_ == nullptr) {
      // The whole body may become its one part: it is made where parts go.
      name_ = MIMEMakePartFileName(ctx_);
      fh_ = name_ != nullptr ? FileOpen(name_, "wb") : -1;
      if (fh_ == -1) failed_ = true;
    }
    if (!failed_ && FileWrite(fh_, held_, fill_) != 0) failed_ = true;
    fill_ = 0;
    return !failed_;
  }

  ParseContext* ctx_;
  char held_[kKeptInMemory];
  int32_t fill_ = 0;
  int32_t fh_ = -1;
  char* name_ = nullptr;
  bool failed_ = false;
};

// Reads past the text in front of the first delimiter line of the body, and
// keeps it: when the input ends first, it is the body's one part. `atLine`:
// the header ended at a delimiter-like line, the first token.
void SkipToFirstDelimiter(ParseContext* ctx, const char* boundary, bool multipart, bool atLine) {
  BodyKeeper kept(ctx);
  OneBoundary stops(boundary);
  SetSwitches(ctx, 0, 0, 0);
  KeepNuls(ctx);  // the text may be the whole body
  int tok;
  StopLine hit;
  while ((tok = yylex(ctx)) != 0) {
    const char* keep = nullptr;
    int32_t length = 0;
    hit = MatchStop(ctx, &stops.open, nullptr, tok, atLine, &keep, &length);
    atLine = false;
    if (hit.level >= 0) break;
    kept.Add(keep, length);
  }
  ctx->keepNuls = 0;
  if (tok != 0) {
    if (multipart)
      MIME_LOG(kSrc, 3,
               "MIMEParseHeader: Preamble: ending boundary search with token=%s, YYTEXT=%s",
               yy_token_name(tok), OrNULL(hit.text));
    if (!hit.final) return;
    // The close delimiter comes first: no delimiter line opens a part. The
    // text in front of it is the body's one part, and the epilogue is no part.
    SkipToStop(ctx, &stops.open, nullptr);
    std::free(ctx->wholeBody);
    ctx->wholeBody = kept.Keep();
    if (ctx->wholeBody != nullptr)
      MIME_LOG(kSrc, 4,
               "MIMEParseHeader: close delimiter before any part; reading the text in front of "
               "it as the body's one part");
    return;
  }
  if (multipart) {
    yyrestart(ctx, ctx->yyin);
    MIME_LOG(kSrc, 4,
             "MIMEParseHeader: unexpected EOF in MIME preamble; probably a bad boundary string");
  }
  std::free(ctx->wholeBody);
  ctx->wholeBody = kept.Keep();
  if (ctx->wholeBody != nullptr)
    MIME_LOG(kSrc, 4,
             "MIMEParseHeader: no delimiter line of the boundary in the body; reading the whole "
             "body as one part");
}

// The body of a single-part note starts at the delimiter-like line that ended
// its header: when that line is text, the line end in front of it is the
// header's, and it is read past.
void DropLineEndBeforeText(ParseContext* ctx, const char* boundary) {
  SetSwitches(ctx, 0, 0, 0);
  int tok = yylex(ctx);
  bool text = (tok == DELIMITER_BEGIN || tok == DELIMITER_END) &&
              !IsBodyDelimiter(tok, ctx->yytext, boundary);
  yyless(ctx, text ? LineEndLength(ctx->yytext) : 0);
}

// Reads past the preamble of a multipart note, or past the text before the
// first part of a burst single-part note, up to the first delimiter. A note
// without a type is given text/plain.
void SkipPreamble(MIME* pMIME, Environment* ev, ParseContext* ctx, NOTE* note, bool atLine) {
  const char* boundary = ChooseBoundary(pMIME, ev, note, nullptr, "MIMEParseHeader");
  char* type = pMIME->MIMEQueryContentType(ev, note);
  if (type == nullptr) {
    MIME_LOG(kSrc, 4, "MIMEParseHeader: no content type, assuming %s", "text");
    note->NPHEADERSetField(ev, kFieldType, "text");
    note->NPHEADERSetField(ev, kFieldSubtype, "plain");
    if (atLine) DropLineEndBeforeText(ctx, boundary);
  } else if (StartsWithNoCase(type, "multipart")) {
    MIME_LOG(kSrc, 3, "MIMEParseHeader: multipart note");
    SkipToFirstDelimiter(ctx, boundary, true, atLine);
  } else if (HasBoundaryParameter(ev, note)) {
    MIME_LOG(kSrc, 3, "MIMEParseHeader: single part, burst note");
    SkipToFirstDelimiter(ctx, boundary, false, atLine);
  } else {
    MIME_LOG(kSrc, 3, "MIMEParseHeader: single part, unburst note");
    if (atLine) DropLineEndBeforeText(ctx, boundary);
  }
  std::free(type);
}

// A valid note header names its sender.
bool HasFrom(MIME* pMIME, Environment* ev) {
  char* from = pMIME->MIMEQueryFrom(ev);
  bool valid = from == nullptr || std::strcmp(from, "<nobody>") != 0;
  if (!valid) MIME_LOG(kSrc, 4, "MIMEParseHeader: exit, *invalid* header; no From: field");
  std::free(from);
  return valid;
}

}  // namespace

int32_t MIMEParseHeader(MIME* pMIME, ParseContext* ctx, int32_t fSkip) noexcept {
  Environment* ev = krtGetGlobalEnvironment();
  bool cut = false;
  char* text = GatherFullHeader(ctx, HeldHeaderBytes(ctx), &cut);
  NOTE* note = pMIME != nullptr ? pMIME->MIMEQueryNote(ev) : nullptr;
  if (cut && note != nullptr) {
    // The records hold no more of it, and the note file keeps it whole: the
    // save must not write the note file from what is held.
    MIME_LOG(kSrc, 3, "MIMEParseHeader: header longer than %zu bytes; only those are held",
             HeldHeaderBytes(ctx));
    note->NOTESetWholeNoteFile(ev, 1);
  }
  bool atLine = false;
  if (fSkip == 0 && note != nullptr) atLine = ReadHeaderFields(pMIME, ev, ctx, note, text);
  std::free(text);
  int32_t result = 1;
  if (note != nullptr) {
    SkipPreamble(pMIME, ev, ctx, note, atLine);
    // The subject and display names decoded, beside the texts as written.
    if (MIMERecordDecodedTexts(ev, note, ctx->headerLimit) != 0) {
      MIME_LOG(kSrc, 5, "MIMEParseHeader: memory ran short while the header texts were decoded");
      MarkIncomplete(ctx, ParseFailure::Memory);
    }
    result = HasFrom(pMIME, ev) ? 1 : 0;
  }
  return result;
}

// ---------------------------------------------------------------------------
// Body dispatch.

namespace {

enum class BodyKind : unsigned char { Multipart, BurstSingle, UnburstSingle };

// How the note's body is read, from its content type. A note without a type is
// given text/plain.
BodyKind KindOfBody(Environment* ev, NOTE* note) {
  const char* type = note->NPHEADERQueryField(ev, kFieldType);
  if (type != nullptr && StartsWithNoCase(type, "multipart")) {
    MIME_LOG(kSrc, 3, "MIMEParseBody: multipart note");
    return BodyKind::Multipart;
  }
  if (type == nullptr) {
    MIME_LOG(kSrc, 4, "MIMEParseBody: no content type, assuming %s", "text");
    note->NPHEADERSetField(ev, kFieldType, "text");
    note->NPHEADERSetField(ev, kFieldSubtype, "plain");
    return BodyKind::UnburstSingle;
  }
  if (HasBoundaryParameter(ev, note)) {
    MIME_LOG(kSrc, 3, "MIMEParseBody: single part, burst note");
    return BodyKind::BurstSingle;
  }
  MIME_LOG(kSrc, 3, "MIMEParseBody: single part, unburst note");
  return BodyKind::UnburstSingle;
}

// A note of one part takes that part's type, subtype and charset (US-ASCII
// when the part names none).
void TakeTypeOfOnlyPart(Environment* ev, NOTE* note) {
  VQOBJ* index = note->VQOBJQueryFirstChild(ev);
  VQOBJ* data = index != nullptr ? index->VQOBJQueryFirstChild(ev) : nullptr;
  auto* part = dynamic_cast<NPHEADER*>(data);
  if (index == nullptr) {
    MIME_LOG(kSrc, 5, "MIMEParseBody: can't find 1st note part index; pNote=%p",
             static_cast<void*>(note));
    return;
  }
  if (part == nullptr) {
    MIME_LOG(kSrc, 5, "MIMEParseBody: can't find 1st note part data; pNote=%p",
             static_cast<void*>(note));
    return;
  }
  // The records keep what the note's own header says.
  if (note->NOTEKeepHeaderType(ev) != 0)
    MIME_LOG(kSrc, 5, "MIMEParseBody: can't keep the note's own content type");
  // Copies first: the part's texts are the store's and setting the note's
  // fields must not be able to touch them.
  char* ptype = CopyText(part->NPHEADERQueryField(ev, kFieldType));
  char* psub = CopyText(part->NPHEADERQueryField(ev, kFieldSubtype));
  note->NPHEADERSetField(ev, kFieldType, part->NPHEADERQueryField(ev, kFieldType));
  note->NPHEADERSetField(ev, kFieldSubtype, part->NPHEADERQueryField(ev, kFieldSubtype));
  AVPSTR* item = FindParameter(ev, part, "charset");
  const char* cs = item != nullptr ? item->AVPSTRQueryValue(ev) : nullptr;
  char* charset = CopyText(cs != nullptr ? cs : "US-ASCII");
  if (!SetParameter(ev, note, "charset", charset))
    MIME_LOG(kSrc, 5, "MIMEParseBody: can't create parameter list item!");
  MIME_LOG(kSrc, 3,
           "MIMEParseBody: forced single part note type/subtype to %s/%s and charset to %s",
           OrNull(ptype), OrNull(psub), OrNull(charset));
  std::free(charset);
  std::free(ptype);
  std::free(psub);
}

}  // namespace

short MIMEParseBody(MIME* pMIME, ParseContext* ctx, int32_t fAnnounce, uint32_t ulLevel) noexcept {
  Environment* ev = krtGetGlobalEnvironment();
  NOTE* note = pMIME != nullptr ? pMIME->MIMEQueryNote(ev) : nullptr;
  if (note == nullptr) {
    MIME_LOG(kSrc, 4, "MIMEParseBody: no note to parse the body into; pMIME=%p",
             static_cast<void*>(pMIME));
    return 0;
  }
  M_MIME* cls = MIMENewClass(0, 0);
  MIME* body = cls != nullptr ? cls->MIMECreate(ev, note) : nullptr;
  if (body == nullptr) {
    MIME_LOG(kSrc, 5, "MIMEParseBody: can't create the body parse object; pNote=%p",
             static_cast<void*>(note));
    return 0;
  }

  short count = 0;
  BodyKind kind = KindOfBody(ev, note);
  switch (kind) {
    case BodyKind::Multipart:
      count = MIMEParseMultiPartBody(body, ctx, fAnnounce, static_cast<int32_t>(ulLevel));
      break;
    case BodyKind::BurstSingle:
      MIME_LOG(kSrc, 3, "MIMEParseBody: parsing burst single part body as multipart...");
      count = MIMEParseMultiPartBody(body, ctx, fAnnounce, static_cast<int32_t>(ulLevel));
      break;
    case BodyKind::UnburstSingle:
      count = MIMEParseSinglePartBody(body, ctx, fAnnounce);
      break;
  }
  krtFree(body);

  if (count == 1) TakeTypeOfOnlyPart(ev, note);
  MIME_LOG(kSrc, 3, "MIMEParseBody: finished parsing a %d part %s note", static_cast<int>(count),
           kind == BodyKind::Multipart ? "multipart" : "single part");
  return count;
}

// ---------------------------------------------------------------------------
// Multipart bodies.

namespace {

// What the multipart routine reads every part against.
struct BodyScan {
  MIME* pMIME;
  Environment* ev;
  ParseContext* ctx;
  NOTE* note;
  const char* noteFile;     // null when the note has no handle
  SSESSION* serverSession;  // the note's own session; may be null
  OpenBoundaries* open;     // the boundaries whose delimiter lines end a text
};

// One body part while it is read.
struct BodyPart {
  bool beyondLimit = false;   // past the part limit: counted, neither kept nor written
  bool noObject = false;      // memory ran short: read past without an object
  SNPDATA* part = nullptr;    // null when no object could be made
  char* file = nullptr;       // owned: the file that holds the part's data
  const char* own = nullptr;  // the part's own boundary, the store's text
  bool burst = false;         // the data is a part file of this note already
  bool hasData = false;       // the part is to be handed on
  bool readPast = false;      // beyond the limit, a part with text: counted only
  bool container = false;     // its parts follow: no part of its own
  bool atLine = false;        // its header ended at a delimiter-like line
  StopLine stop;              // the delimiter line that ended the part's text
  char section[kSectionSize] = {};
  // A Content-Type field of its header named a multipart type.
  bool saidMultipart = false;
  std::string facts;  // the value of the store's own field of its header
};

// Hands a finished part on with its section, IMAP style ("1", "2", "2.1":
// every part header of a body takes the next number at its depth, containers
// and removed empty parts included). False when the note did not take it (its
// index could not be made): the part is then still the caller's.
bool HandOn(ParseContext* ctx, MIME* pMIME, Environment* ev, NPDATA* part, const char* file,
            int32_t fAnnounce, const char* section) {
  NOTE* note = pMIME->MIMEQueryNote(ev);
  const long before = note != nullptr ? note->VQOBJQueryChildCount(ev) : 0;
  part->NPDATASetSection(ev, section);
  // A charset that cannot be converted is a defect of the part.
  if (AVPSTR* cs = FindParameter(ev, part, "charset"))
    if (const char* v = cs->AVPSTRQueryValue(ev); v != nullptr && *v != '\0')
      if (!mimewords::CharsetKnown(v)) part->NPHEADERAddDefects(ev, kDefectUnknownCharset);
  pMIME->MIMEProcessBodyPart(ev, part, file, fAnnounce);
  const bool taken = note == nullptr || note->VQOBJQueryChildCount(ev) > before;
  if (taken) MIMEGivePartToCaller(ctx, ev, part);
  return taken;
}

// A part that the note did not take: the note cannot be recorded whole, so
// the parse is incomplete, and the part goes with its file (unless the file
// is a stored part of the note).
void DropUntakenPart(ParseContext* ctx, SNPDATA* part, const char* file, bool ownFile,
                     const char* who) {
  MIME_LOG(kSrc, 5, "%s: the note could not take body part file %s; the note is not saved", who,
           OrNULL(file));
  MarkIncomplete(ctx, ParseFailure::PartObject);
  if (ownFile && file != nullptr) FileDelete(file);
  krtFree(part);
}

// The boundary of the note's own body, without the log lines of the boundary
// choice (each part logs its own).
const char* NoteBoundary(MIME* pMIME, Environment* ev, NOTE* note) {
  const char* b = BoundaryOf(pMIME, ev, note);
  if (IsOverlong(b)) return nullptr;
  if (b != nullptr) return b;
  return EqualsNoCase(note->NPHEADERQueryField(ev, kFieldSubtype), "mixed") ? "" : nullptr;
}

// A new part with the defaults of a part header, or null (logged). In a
// digest a part without a Content-Type field is an attached message (RFC 2046
// 5.1.5), elsewhere text/plain.
SNPDATA* NewBodyPart(const BodyScan& s) {
  SNPDATA* part = NewPart(s.ev, s.serverSession);
  if (part != nullptr) {
    const bool digest = s.open->digest(s.open->count() - 1);
    part->NPHEADERSetField(s.ev, kFieldType, digest ? "message" : "text");
    part->NPHEADERSetField(s.ev, kFieldSubtype, digest ? "rfc822" : "plain");
    part->NPHEADERSetField(s.ev, kFieldEncoding, "7bit");
    return part;
  }
  // Without an object the part's header and text are read past, so that the
  // parts after it are still found.
  MIME_LOG(kSrc, 5, "MIMEParseMultiPartBody: can't create note part object; skipping body part");
  MarkIncomplete(s.ctx, ParseFailure::PartObject);
  return nullptr;
}

// Whether the part's filename parameter makes it a burst part.
bool IsBurstPart(const BodyScan& s, const char* filename, char** path) {
  *path = nullptr;
  if (filename == nullptr) return false;
  if (const char* why = BurstRefusal(s.ctx, s.ev, s.note, filename, path)) {
    MIME_LOG(kSrc, 4, "MIMEParseMultiPartBody: filename=%s %s; reading the part from the note",
             LogSafe(filename).text, why);
    return false;
  }
  MIME_LOG(kSrc, 3, "MIMEParseMultiPartBody: parsing burst body; filename=%s", filename);
  return true;
}

// A part whose parts are read as parts of the body: type multipart with a
// boundary of its own, while there is room for one more open boundary. A part
// read from a burst note is never one: it is a stored part.
bool IsContainer(const BodyScan& s, const BodyPart& p) {
  if (p.burst || p.own == nullptr || *p.own == '\0' || s.open->full()) return false;
  return EqualsNoCase(p.part->NPHEADERQueryField(s.ev, kFieldType), "multipart");
}

// A container is no part of its own: its boundary is opened and its preamble
// read past. The part object goes with the boundary.
void EnterContainer(const BodyScan& s, BodyPart* p) {
  MIME_LOG(kSrc, 3, "MIMEParseMultiPartBody: nested body, boundary=%s, depth=%d",
           LogSafe(p->own).text, s.open->count() + 1);
  bool digest = EqualsNoCase(p->part->NPHEADERQueryField(s.ev, kFieldSubtype), "digest");
  // The note keeps the container (its boundary text with it) for the tree of
  // the message, up to as many as the part limit lets it hold of parts.
  KRTObject* owner = p->part;
  const long limit = s.ctx->partLimit;
  if ((limit <= 0 || s.note->NOTEQueryContainerCount(s.ev) < limit) &&
      p->part->NPDATASetSection(s.ev, p->section) == 0 &&
      s.note->NOTEAdoptContainer(s.ev, p->part) == 0)
    owner = nullptr;
  s.open->Push(p->own, owner, digest, p->part);
  p->part = nullptr;
  p->container = true;
  p->stop = SkipToStop(s.ctx, s.open, nullptr);
}

// The note keeps a part whose body was empty among its containers, the nodes
// of its tree that have no file, up to the part limit. Returns the part when
// it stays the caller's.
SNPDATA* KeepEmptyPart(const BodyScan& s, SNPDATA* part, const char* section) {
  const long limit = s.ctx->partLimit;
  if (limit > 0 && s.note->NOTEQueryContainerCount(s.ev) >= limit) return part;
  if (part->NPDATASetSection(s.ev, section) != 0) return part;
  part->NPDATASetEncodedShape(s.ev, 0, 0, 0);
  return s.note->NOTEAdoptContainer(s.ev, part) == 0 ? nullptr : part;
}

// A burst part's data is its part file beside the note file; its text in the
// note is read past.
void ReadBurstPart(const BodyScan& s, BodyPart* p, const char* filename, char* path) {
  p->file = path;
  MIME_LOG(kSrc, 3, "MIMEParseMultiPartBody: multipart burst note; using full body part file=%s",
           OrNull(p->file));
  if (p->file != nullptr) {
    p->part->NPDATASetData(s.ev, static_cast<long>(std::strlen(p->file) + 1), p->file);
    p->hasData = true;
  }
  // The part as the message gave it: the store says what its header cannot
  // (the name of its file is the store's, no parameter of the message).
  if (s.ctx->source->MIMESourceRestorePart(s.ev, p->part, filename,
                                           p->facts.empty() ? nullptr : p->facts.c_str()) < 0)
    MIME_LOG(kSrc, 4, "MIMEParseMultiPartBody: the store's record of burst part %s is unreadable",
             OrNull(p->file));
  if (const char* section = p->part->NPDATAQuerySection(s.ev))
    std::snprintf(p->section, sizeof p->section, "%s", section);
  // The part's parameters are new texts now.
  p->own = BoundaryOf(s.pMIME, s.ev, p->part);
  if (IsOverlong(p->own)) p->own = nullptr;
  p->stop = SkipToStop(s.ctx, s.open, p->own);
}

// An unburst part's text is copied into a new part file.
void ReadUnburstPart(const BodyScan& s, BodyPart* p) {
  p->file = PartFileName(s.ctx, s.ev, p->part);
  if (p->file == nullptr) {
    MIME_LOG(kSrc, 5, "MIMEParseMultiPartBody: can't make a body part file name; part dropped");
    MarkIncomplete(s.ctx, ParseFailure::PartFileName);
    p->stop = SkipToStop(s.ctx, s.open, p->own);
    return;
  }
  p->part->NPDATASetData(s.ev, static_cast<long>(std::strlen(p->file) + 1), p->file);
  p->part->NPDATASetFormat(s.ev, 1);
  bool decoded = false;
  BodyMeasure measure;
  uint32_t defects = 0;
  p->stop = CopyPartFile(s.ctx, p->file, s.open, p->own, p->atLine, false,
                         CopyDecoding(s.ev, p->part), &p->hasData, &decoded, &measure, &defects);
  p->part->NPHEADERAddDefects(s.ev, defects);
  if (decoded) p->part->NPDATASetDecoded(s.ev, 1);
  measure.Record(s.ev, p->part);
}

// Whether a leaf's own boundary ends its text: that of a multipart part (one
// past the bound on open boundaries, read by the boundary choice, or one whose
// header named a multipart type before another type), and that of a burst part
// (the store ends one with a delimiter of it). Any other part's boundary
// parameter names no boundary of the body: a delimiter line of it is text of
// the part, and acts for no open boundary.
bool OwnBoundaryCounts(const BodyScan& s, const BodyPart& p) {
  return p.burst || p.saidMultipart ||
         EqualsNoCase(p.part->NPHEADERQueryField(s.ev, kFieldType), "multipart");
}

// A part beyond the part limit: its text is read past as a copy would read
// it, with no file and no decoding, only to know whether it has any (a part
// without text is no part, as in a copy) and where it ends.
void ReadPastPartText(const BodyScan& s, BodyPart* p) {
  SetSwitches(s.ctx, 0, 0, 0);
  bool atLine = p->atLine;
  for (;;) {
    int tok = yylex_text(s.ctx);
    if (tok == 0) {
      p->stop = StopLine{};
      break;
    }
    const char* t = nullptr;
    int32_t length = 0;
    p->stop = MatchStop(s.ctx, s.open, p->own, tok, atLine, &t, &length);
    atLine = false;
    if (p->stop.level >= 0) break;
    if (length > 0) p->readPast = true;
  }
  s.ctx->skipNewlines = 1;
}

// Reads the text of the part whose header was just read, up to the delimiter
// that ends it; a container's text is its preamble.
void ReadPartText(const BodyScan& s, BodyPart* p) {
  if (p->part == nullptr) {
    ChooseBoundary(s.pMIME, s.ev, s.note, nullptr, kMultiPartBody);
    p->stop = SkipToStop(s.ctx, s.open, nullptr);
    return;
  }
  const char* filename = FirstFileName(s.ev, p->part);
  char* stored = nullptr;  // owned until the part takes it
  p->burst = IsBurstPart(s, filename, &stored);
  p->own = BoundaryOf(s.pMIME, s.ev, p->part);
  if (IsOverlong(p->own)) p->own = nullptr;
  if (IsContainer(s, *p)) {
    EnterContainer(s, p);
    return;
  }
  const bool ownCounts = OwnBoundaryCounts(s, *p);
  if (!ownCounts) p->own = nullptr;
  if (!p->burst && p->beyondLimit) {
    ReadPastPartText(s, p);
    return;
  }
  if (!p->burst)
    MIME_LOG(kSrc, 3, "MIMEParseMultiPartBody: parsing unburst body part; will burst!");
  ChooseBoundary(s.pMIME, s.ev, s.note, ownCounts ? p->part : nullptr, kMultiPartBody);
  if (p->burst)
    ReadBurstPart(s, p, filename, stored);
  else
    ReadUnburstPart(s, p);
}

// Reads one body part, header and text, numbered at its depth.
void ReadBodyPart(const BodyScan& s, BodyPart* p) {
  s.open->NextSection(p->section);
  p->part = p->noObject ? nullptr : NewBodyPart(s);
  if (ReadPartHeader(s.pMIME, s.ev, s.ctx, s.note, p->part, &p->atLine, &p->saidMultipart,
                     &p->facts)) {
    yyrestart(s.ctx, s.ctx->yyin);
    MIME_LOG(kSrc, 4,
             "MIMEParseMultiPartBody: unexpected EOF after body header; probably a partially "
             "formed note");
  }
  ReadPartText(s, p);
}

// The body in which no delimiter line was found: one unburst part with the
// defaults of a part header, holding the whole body. Returns the part count.
int HandOnWholeBody(const BodyScan& s, int32_t fAnnounce) {
  char* file = s.ctx->wholeBody;
  s.ctx->wholeBody = nullptr;
  s.note->NPHEADERAddDefects(s.ev, kDefectNoDelimiter);
  SNPDATA* part = NewBodyPart(s);
  int count = 0;
  if (part != nullptr) {
    part->NPHEADERSetField(s.ev, kFieldType, "text");  // also in a digest
    part->NPHEADERSetField(s.ev, kFieldSubtype, "plain");
    part->NPDATASetData(s.ev, static_cast<long>(std::strlen(file) + 1), file);
    part->NPDATASetFormat(s.ev, 1);
    // The file holds the body as it came.
    if (BodyMeasure measure; MIMEMeasureFile(file, &measure)) measure.Record(s.ev, part);
    if (HandOn(s.ctx, s.pMIME, s.ev, part, file, fAnnounce, "1")) {
      count = 1;
      MIME_LOG(kSrc, 3, "MIMEParseMultiPartBody: part count now=%d", count);
    } else {
      DropUntakenPart(s.ctx, part, file, true, kMultiPartBody);
    }
  } else {
    FileDelete(file);
  }
  std::free(file);
  return count;
}

// Acts on the delimiter line that ended a part's text or a skip: a delimiter
// of an outer boundary first closes every boundary inside it, whose close
// delimiters were missing; a close delimiter closes its boundary, and the text
// after it (the epilogue) is skipped up to the next delimiter line of a
// boundary still open. Returns true when the body is done: the note's own
// boundary closed, or the input ended.
bool AfterStop(const BodyScan& s, StopLine hit) {
  OpenBoundaries* open = s.open;
  for (;;) {
    if (hit.level < 0) {
      MIME_LOG(kSrc, 3, "MIMEParseMultiPartBody: EOF");
      // Every body still open ended with the input.
      for (int level = 0; level < open->count(); ++level) open->Unclosed(s.ev, level);
      return true;
    }
    while (open->count() - 1 > hit.level) {
      MIME_LOG(kSrc, 4, "MIMEParseMultiPartBody: nested body without close delimiter, boundary=%s",
               LogSafe(open->text(open->count() - 1)).text);
      open->Unclosed(s.ev, open->count() - 1);
      open->Pop();
    }
    if (!hit.final) return false;
    if (hit.level == 0) {
      MIME_LOG(kSrc, 3, "MIMEParseMultiPartBody: final delimiter found=%s", OrNULL(hit.text));
      return true;
    }
    MIME_LOG(kSrc, 3, "MIMEParseMultiPartBody: end of nested body, boundary=%s",
             LogSafe(open->text(hit.level)).text);
    open->Pop();
    hit = SkipToStop(s.ctx, open, nullptr);
  }
}

}  // namespace

short MIMEParseMultiPartBody(MIME* pMIME, ParseContext* ctx, int32_t fAnnounce,
                             int32_t ulLevel) noexcept {
  Environment* ev = krtGetGlobalEnvironment();
  NOTE* note = pMIME != nullptr ? pMIME->MIMEQueryNote(ev) : nullptr;
  if (note == nullptr) {
    MIME_LOG(kSrc, 4, "MIMEParseMultiPartBody: no note to parse the body into");
    return 0;
  }
  HANDLE* noteHandle = note->VQOBJQueryHandle(ev);
  SSESSION* serverSession = note->VQOBJQuerySession(ev);
  // The note's boundary is the note's own text, which no part header changes.
  OpenBoundaries open;
  open.Push(NoteBoundary(pMIME, ev, note), nullptr,
            EqualsNoCase(note->NPHEADERQueryField(ev, kFieldType), "multipart") &&
                EqualsNoCase(note->NPHEADERQueryField(ev, kFieldSubtype), "digest"),
            note);
  const BodyScan scan = {
      pMIME,
      ev,
      ctx,
      note,
      noteHandle != nullptr ? noteHandle->HANDLEQueryFileName(ev) : nullptr,
      serverSession,
      &open,
  };

  // Past the store's part limit the parts are counted and read past: the save
  // bursts no more than the limit, and the note file keeps them all.
  const long limit = ctx->partLimit;
  // Once a part could not be made or taken (memory ran short), the note is
  // not saved, and the parts after it are read past without objects.
  bool shortOfMemory = false;
  long count = 0;
  bool burst = false;
  bool storedPartDecoded = false;
  bool done = false;
  if (ctx->wholeBody != nullptr) {
    count = HandOnWholeBody(scan, fAnnounce);
    done = true;
  }
  while (!done) {
    if (!shortOfMemory && MemoryRanShort()) {
      MIME_LOG(kSrc, 5,
               "MIMEParseMultiPartBody: memory ran short at part %ld; the rest of the body is read "
               "past and the note is not saved",
               count + 1);
      MarkIncomplete(ctx, ParseFailure::Memory);
      shortOfMemory = true;
    }
    BodyPart p;
    p.beyondLimit = limit > 0 && count >= limit;
    p.noObject = shortOfMemory;
    ReadBodyPart(scan, &p);
    if (!p.container) burst = p.burst;
    if (p.part == nullptr && !p.container) shortOfMemory = true;
    const bool wasDecoded = p.hasData && p.part->NPDATAQueryDecoded(ev) != 0;
    if (p.hasData && !HandOn(ctx, pMIME, ev, p.part, p.file, fAnnounce, p.section)) {
      DropUntakenPart(ctx, p.part, p.file, !p.burst, kMultiPartBody);
      p.part = nullptr;
      shortOfMemory = true;
      ++count;
    } else if (p.hasData) {
      // A stored part that was still encoded (its decoding had failed) was
      // just decoded in place: the burst header must now say so, or the next
      // parse would decode the decoded bytes again.
      if (p.burst && !wasDecoded && p.part->NPDATAQueryDecoded(ev) != 0) storedPartDecoded = true;
      ++count;
      MIME_LOG(kSrc, 3, "MIMEParseMultiPartBody: part count now=%ld", count);
    } else {
      if (p.readPast) ++count;
      // A part header without a body is no part, but a node of the tree.
      if (p.part != nullptr && !p.readPast && !p.beyondLimit && !p.container)
        p.part = KeepEmptyPart(scan, p.part, p.section);
      krtFree(p.part);
    }
    std::free(p.file);
    done = AfterStop(scan, p.stop);
  }

  if (count > limit && limit > 0)
    MIME_LOG(kSrc, 3,
             "MIMEParseMultiPartBody: %ld parts, more than the limit of %ld; the parts beyond it "
             "were counted and not kept",
             count, limit);
  // The note keeps the real count; the result of a short can only say
  // that there are at least 32767.
  if (ulLevel == 0) note->NOTESetPartCount(ev, count);
  if ((!burst || storedPartDecoded) && ulLevel == 0) {
    MIME_LOG(kSrc, 3, "MIMEParseMultiPartBody: performing burst by saving...");
    SaveUnlessIncomplete(ev, ctx, note, kMultiPartBody, count);
  }
  return static_cast<short>(count < kMaxPartCount ? count : kMaxPartCount);
}

// ---------------------------------------------------------------------------
// Single-part bodies.

short MIMEParseSinglePartBody(MIME* pMIME, ParseContext* ctx, int32_t fAnnounce) noexcept {
  Environment* ev = krtGetGlobalEnvironment();
  NOTE* note = pMIME != nullptr ? pMIME->MIMEQueryNote(ev) : nullptr;
  if (note == nullptr) {
    MIME_LOG(kSrc, 4, "MIMEParseSinglePartBody: no note to parse the body into");
    return 0;
  }
  short count = 0;
  SSESSION* serverSession = note->VQOBJQuerySession(ev);
  SNPDATA* part = NewPart(ev, serverSession);
  if (part == nullptr) {
    MIME_LOG(kSrc, 5, "MIMEParseSinglePartBody: can't create note part object; body not stored");
    MarkIncomplete(ctx, ParseFailure::PartObject);
  } else {
    part->NPHEADERSetField(ev, kFieldType, note->NPHEADERQueryField(ev, kFieldType));
    part->NPHEADERSetField(ev, kFieldSubtype, note->NPHEADERQueryField(ev, kFieldSubtype));
    part->NPHEADERSetField(ev, kFieldEncoding, note->NPHEADERQueryField(ev, kFieldEncoding));
    CopyParameters(ev, note, part, "MIMEParseSinglePartBody");
    part->NPDATASetSection(ev, "1");
    // The note's own Content-Disposition is among its unknown fields.
    if (std::string d; MIMEFindDisposition(note->NPHEADERQueryField(ev, kFieldUnknown), d))
      part->NPDATASetDisposition(ev, d.c_str());
    if (MIMERecordNoteShape(ev, note, part) != 0)
      MIME_LOG(kSrc, 5, "MIMEParseSinglePartBody: can't keep the fields that describe the part");

    // A body of one part that is no multipart has no delimiter lines: a
    // boundary its header names (boundary*=, or none for a subtype "mixed")
    // ends nothing, and the body runs to the end of the input.
    MIME_LOG(kSrc, 3, "MIMEParseSinglePartBody: single part, no boundary; reading to the end");
    OneBoundary stops(nullptr);
    char* file = MIMEMakePartFileName(ctx);
    bool hasData = false;
    if (file != nullptr) {
      part->NPDATASetData(ev, static_cast<long>(std::strlen(file) + 1), file);
      MIME_LOG(kSrc, 3, "MIMEParseSinglePartBody: unburst note, single part file=%s", file);
      bool decoded = false;
      BodyMeasure measure;
      uint32_t defects = 0;
      CopyPartFile(ctx, file, &stops.open, nullptr, false, true, CopyDecoding(ev, part), &hasData,
                   &decoded, &measure, &defects);
      part->NPHEADERAddDefects(ev, defects);
      if (decoded) part->NPDATASetDecoded(ev, 1);
      measure.Record(ev, part);
    } else {
      MIME_LOG(kSrc, 5,
               "MIMEParseSinglePartBody: can't make a body part file name; body not stored");
      MarkIncomplete(ctx, ParseFailure::PartFileName);
      SkipToStop(ctx, &stops.open, nullptr);
      ctx->skipNewlines = 1;
    }
    if (hasData && !HandOn(ctx, pMIME, ev, part, file, fAnnounce, "1")) {
      DropUntakenPart(ctx, part, file, true, kSinglePartBody);
    } else if (hasData) {
      count = 1;
      MIME_LOG(kSrc, 3, "MIMEParseSinglePartBody: part count at exit=%d", static_cast<int>(count));
    } else {
      krtFree(part);
    }
    std::free(file);
  }
  MIME_LOG(kSrc, 3, "MIMEParseSinglePartBody: performing burst by saving...");
  SaveUnlessIncomplete(ev, ctx, note, kSinglePartBody, count);
  return count;
}

// ---------------------------------------------------------------------------
// Note part parsing.

namespace {

NPDATA* NewWorkingRecord(Environment* ev) {
  KRTClass* cls = NPDATANewClass(0, 0);
  if (cls == nullptr) return nullptr;
  KRTObject* obj = cls->krtNewInstance(ev);
  auto* rec = dynamic_cast<NPDATA*>(obj);
  if (rec == nullptr) krtFree(obj);
  return rec;
}

const char* HandleFileName(Environment* ev, HANDLE* h) {
  if (h == nullptr) return nullptr;
  OBJSTATE* st = h->HANDLEQueryState(ev, 2);
  return st != nullptr ? st->OBJSTATEQueryFileName(ev) : nullptr;
}

// Reads one line of at most 512 bytes into `line` (NUL-terminated, so it holds
// 513). Returns its length, 0 at the end of the file.
long ReadNoteLine(int32_t fh, char* line) {
  std::memset(line, 0, kNoteLineSize + 1);
  long n = FileRead(fh, line, kNoteLineSize, 1);
  if (n < 0) n = 0;
  if (n > kNoteLineSize) n = kNoteLineSize;
  line[n] = '\0';
  return n;
}

// What MIMEParseNotePart works with; all of it is freed when the routine
// returns.
struct NotePartOwner {
  explicit NotePartOwner(Environment* ev) noexcept : work(NewWorkingRecord(ev)) {}
  ~NotePartOwner() {
    std::free(noteDir);
    krtFree(work);
    krtFree(parser);
  }
  NotePartOwner(const NotePartOwner&) = delete;
  NotePartOwner& operator=(const NotePartOwner&) = delete;

  NPDATA* work;  // the part header being read; a new one for every part header
  MIME* parser = nullptr;
  char* noteDir = nullptr;
};

using PartFieldReader = void (*)(MIME*, Environment*, NPHEADER*, const char*);

// The fields of a part header that a stored part takes back, by line prefix.
struct PartField {
  const char* prefix;
  PartFieldReader read;
  bool namesFile;  // its filename parameter says which part the header is for
};

const PartField kPartFields[] = {
    {"Content-Type:",
     [](MIME* m, Environment* ev, NPHEADER* h, const char* v) {
       m->MIMEProcessContentType(ev, h, v, nullptr, nullptr);
     },
     true},
    {"Content-ID:",
     [](MIME* m, Environment* ev, NPHEADER* h, const char* v) {
       m->MIMEProcessContentID(ev, h, v);
     },
     false},
    {"Content-Description:",
     [](MIME* m, Environment* ev, NPHEADER* h, const char* v) {
       m->MIMEProcessContentDescription(ev, h, v);
     },
     false},
    {"Content-Transfer-Encoding:",
     [](MIME* m, Environment* ev, NPHEADER* h, const char* v) {
       m->MIMEProcessContentEncoding(ev, h, v);
     },
     false},
};

bool IsEmptyLine(const char* line, long n) {
  return (n == 1 && line[0] == '\n') || (n == 2 && line[0] == '\r' && line[1] == '\n');
}

// Hands one line of a part header to its reader. *noted becomes the file that
// a Content-Type line names ("<none>" without a filename parameter).
void ReadPartFieldLine(NotePartOwner* own, Environment* ev, char* line, long n, char** noted) {
  if (line[n - 1] == '\n') {
    line[--n] = '\0';
    if (n > 0 && line[n - 1] == '\r') line[--n] = '\0';
  }
  const char* colon = std::strchr(line, ':');
  const char* value = colon != nullptr ? colon + 1 : line;
  for (const PartField& f : kPartFields) {
    if (!StartsWithNoCase(line, f.prefix)) continue;
    f.read(own->parser, ev, own->work, value);
    if (f.namesFile) {
      const char* fname = FirstFileName(ev, own->work);
      std::free(*noted);
      *noted = CopyText(fname != nullptr ? fname : "<none>");
    }
    return;
  }
}

enum class PartHeaderEnd : unsigned char { EndOfFile, OtherPart, ThisPart };

// Reads the lines of one part header into own->work up to the empty line that
// ends it. A header that names the file of another part starts own->work anew.
PartHeaderEnd ReadPartHeaderLines(NotePartOwner* own, Environment* ev, int32_t fh,
                                  const char* partFile) {
  char line[kNoteLineSize + 1];
  char* noted = nullptr;
  PartHeaderEnd end = PartHeaderEnd::OtherPart;
  for (;;) {
    long n = ReadNoteLine(fh, line);
    if (n == 0) {
      end = PartHeaderEnd::EndOfFile;
      break;
    }
    if (!IsEmptyLine(line, n)) {
      ReadPartFieldLine(own, ev, line, n, &noted);
      continue;
    }
    if (noted == nullptr) break;
    char* path = JoinPath(own->noteDir, noted);
    if (path != nullptr && partFile != nullptr && FileQueryEqualNames(path, partFile) == 1) {
      end = PartHeaderEnd::ThisPart;
    } else {
      krtFree(own->work);
      own->work = NewWorkingRecord(ev);
      if (own->work == nullptr)
        MIME_LOG(kSrc, 5, "MIMEParseNotePart: can't create the working objects");
    }
    std::free(path);
    break;
  }
  std::free(noted);
  return end;
}

// Reads the note file's part headers (each after a line that starts with two
// hyphens) until one names `partFile`. True when it was found; own->work then
// holds its fields.
bool FindPartHeader(NotePartOwner* own, Environment* ev, int32_t fh, const char* partFile) {
  char line[kNoteLineSize + 1];
  while (own->work != nullptr) {
    long n = ReadNoteLine(fh, line);
    if (n == 0) return false;
    if (n < 2 || line[0] != '-' || line[1] != '-') continue;
    switch (ReadPartHeaderLines(own, ev, fh, partFile)) {
      case PartHeaderEnd::EndOfFile:
        return false;
      case PartHeaderEnd::ThisPart:
        return true;
      case PartHeaderEnd::OtherPart:
        break;
    }
  }
  return false;
}

// Gives the stored part the fields and parameters of its part header.
void TakeBackPartHeader(Environment* ev, NPDATA* from, NPDATA* notePart) {
  for (long f = kFieldType; f <= kFieldEncoding; ++f)
    notePart->NPHEADERSetField(ev, f, from->NPHEADERQueryField(ev, f));
  CopyParameters(ev, from, notePart, "MIMEParseNotePart");
}

}  // namespace

int MIMEParseNotePart(HANDLE* noteHandle, NPDATA* notePart) noexcept {
  Environment* ev = krtGetGlobalEnvironment();
  NotePartOwner own(ev);
  if (own.work == nullptr) {
    MIME_LOG(kSrc, 5, "MIMEParseNotePart: can't create the working objects");
    return 1;
  }
  if (notePart == nullptr) {
    MIME_LOG(kSrc, 5, "MIMEParseNotePart: no note part object to parse into");
    return 1;
  }
  HANDLE* partHandle = notePart->VQOBJQueryHandle(ev);
  if (partHandle == nullptr) {
    MIME_LOG(kSrc, 5, "MIMEParseNotePart: no note part handle");
    return 1;
  }
  const char* noteFile = HandleFileName(ev, noteHandle);
  own.noteDir = noteFile != nullptr ? FileGetPathName(noteFile) : CopyText("");
  const char* partFile = HandleFileName(ev, partHandle);
  MIME_LOG(kSrc, 3, "MIMEParseNotePart: note phys name=%s, full note part phys name=%s",
           OrNull(noteFile), OrNull(partFile));

  if (M_MIME* mcls = MIMENewClass(0, 0)) own.parser = dynamic_cast<MIME*>(mcls->krtNewInstance(ev));
  int32_t fh = (noteFile != nullptr && own.parser != nullptr) ? FileOpen(noteFile, "r") : -1;
  if (own.parser == nullptr) {
    MIME_LOG(kSrc, 5, "MIMEParseNotePart: can't create the parser object");
    return 1;
  }
  if (fh == -1) {
    MIME_LOG(kSrc, 5, "MIMEParseNotePart: can't open note file %s, err=%d", OrNull(noteFile),
             static_cast<int>(fh));
    return 1;
  }
  bool found = FindPartHeader(&own, ev, fh, partFile);
  FileClose(fh);
  if (!found) return 1;
  TakeBackPartHeader(ev, own.work, notePart);
  return 0;
}

}  // namespace mimeburst

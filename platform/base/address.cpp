// RFC 5322 address lists, read as real mail writes them.
//
// The text is cut into tokens (atoms, quoted strings, comments, domain
// literals, specials), cut into addresses at the commas that stand outside
// angle brackets and groups, and each address is read as a mailbox:
//   local@domain                      addr-spec
//   local@domain (Display Name)       the comment stands in for a display name
//   Display Name <local@domain>       name-addr; the name may be quoted, hold
//   "Last, First" <local@domain>      dots, '@' or encoded words, which are
//   =?utf-8?q?Ren=C3=A9?= <r@x.org>   left as they are
//   <@relay.org:local@domain>         obsolete route, dropped
//   Team: a@x.org, b@y.org;           group: its members are the addresses
//   a@x.org; b@y.org                  ';' outside a group parts addresses too
// What does not read as a mailbox with a local part and a domain ("root",
// "<>", "Undisclosed recipients:;", an unclosed quote) is kept as one address
// holding the text as written, so nothing a sender wrote is dropped.
#include <cstdlib>
#include <cstring>

#include "internal.h"
#include "mimeburst/base/base.h"

namespace mimeburst {

namespace {

enum class Tok : unsigned char { Atom, Quoted, Comment, DomainLiteral, Special };

struct Token {
  Tok kind;
  char special;       // for Special: one of < > @ , ; :
  bool spaceBefore;   // blanks or a comment between this token and the one before
  bool unclosed;      // a quote, comment or literal that runs to the end of the text
  std::size_t begin;  // offsets into the text, the delimiters included
  std::size_t end;
};

bool IsBlank(char c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool IsSpecial(char c) noexcept {
  return c == '<' || c == '>' || c == '@' || c == ',' || c == ';' || c == ':' || c == '(' ||
         c == ')' || c == '"' || c == '[' || c == ']';
}

// Scans a delimited run (quote, comment, literal) starting at text[i]; returns
// the offset after it and sets `unclosed` when the text ends first.
std::size_t ScanDelimited(const char* text, std::size_t i, char open, char close, bool nests,
                          bool* unclosed) noexcept {
  int depth = 0;
  std::size_t p = i;
  while (text[p]) {
    char c = text[p];
    if (c == '\\' && text[p + 1]) {
      p += 2;
      continue;
    }
    if (c == open && (nests || p == i)) {
      ++depth;
    } else if (c == close) {
      if (--depth == 0) return p + 1;
    }
    ++p;
  }
  *unclosed = true;
  return p;
}

// An RFC 2047 encoded word "=?charset?enc?text?=" at text[i]: the offset after
// it, or 0. Read whole so that specials that sloppy encoders leave in the
// encoded text do not split it.
std::size_t ScanEncodedWord(const char* text, std::size_t i) noexcept {
  if (text[i] != '=' || text[i + 1] != '?') return 0;
  std::size_t p = i + 2;
  int marks = 0;
  while (text[p] && !IsBlank(text[p])) {
    if (text[p] == '?') {
      ++marks;
      if (marks >= 3 && text[p + 1] == '=') return p + 2;
    }
    ++p;
  }
  return 0;
}

// Cuts the text into tokens; `toks` has room for one per byte.
std::size_t Tokenize(const char* text, Token* toks) noexcept {
  std::size_t n = 0;
  std::size_t i = 0;
  bool space = false;
  while (text[i]) {
    char c = text[i];
    if (IsBlank(c)) {
      space = true;
      ++i;
      continue;
    }
    Token t{};
    t.begin = i;
    t.spaceBefore = space;
    if (c == '"') {
      t.kind = Tok::Quoted;
      i = ScanDelimited(text, i, '"', '"', false, &t.unclosed);
    } else if (c == '(') {
      t.kind = Tok::Comment;
      i = ScanDelimited(text, i, '(', ')', true, &t.unclosed);
    } else if (c == '[') {
      t.kind = Tok::DomainLiteral;
      i = ScanDelimited(text, i, '[', ']', false, &t.unclosed);
    } else if (c == '<' || c == '>' || c == '@' || c == ',' || c == ';' || c == ':') {
      t.kind = Tok::Special;
      t.special = c;
      ++i;
    } else if (std::size_t after = ScanEncodedWord(text, i)) {
      t.kind = Tok::Atom;
      i = after;
    } else {
      // Atoms take dots (obsolete phrases, dotted local parts and domains) and
      // any stray byte, 8-bit names included; a lone ')' or ']' is one too.
      t.kind = Tok::Atom;
      if (c == ')' || c == ']') {
        ++i;
      } else {
        while (text[i] && !IsBlank(text[i]) && !IsSpecial(text[i])) ++i;
      }
    }
    t.end = i;
    toks[n++] = t;
    space = t.kind == Tok::Comment;
  }
  return n;
}

// A growing malloc'ed text.
struct Text {
  char* data = nullptr;
  std::size_t len = 0;
  std::size_t cap = 0;
  bool failed = false;
  ~Text() { std::free(data); }
  void Add(const char* s, std::size_t n) noexcept {
    if (failed) return;
    if (len + n + 1 > cap) {
      std::size_t want = (len + n + 1) * 2;
      char* grown = static_cast<char*>(std::realloc(data, want));
      if (grown == nullptr) {
        failed = true;
        return;
      }
      data = grown;
      cap = want;
    }
    std::memcpy(data + len, s, n);
    len += n;
    data[len] = '\0';
  }
  void AddChar(char c) noexcept { Add(&c, 1); }
  const char* Get() const noexcept { return failed || data == nullptr ? "" : data; }
  bool Empty() const noexcept { return len == 0 || failed; }
};

// The content of a quoted string or comment: delimiters and backslashes gone,
// folded line ends unfolded.
void AddUnquoted(Text& out, const char* text, const Token& t) noexcept {
  std::size_t b = t.begin + 1;
  std::size_t e = t.unclosed ? t.end : t.end - 1;
  for (std::size_t p = b; p < e; ++p) {
    char c = text[p];
    if (c == '\r' || c == '\n') continue;
    if (c == '\\' && p + 1 < e) c = text[++p];
    out.AddChar(c);
  }
}

class Parser {
 public:
  Parser(AddressSink sink, void* context, const char* text, const Token* toks) noexcept
      : sink_(sink), context_(context), text_(text), toks_(toks) {}

  int32_t added() const noexcept { return added_; }

  // One address of the list: tokens [b, e) between top-level commas.
  void Address(std::size_t b, std::size_t e) noexcept {
    std::size_t colon = e;
    bool angle = false;
    for (std::size_t i = b; i < e; ++i) {
      if (IsSpecial(i, '<'))
        angle = true;
      else if (IsSpecial(i, '>'))
        angle = false;
      else if (IsSpecial(i, ':') && !angle) {
        colon = i;
        break;
      }
    }
    if (colon == e) {
      if (!Mailbox(b, e)) Raw(b, e);
      return;
    }
    Group(b, colon, e);
  }

  // Keeps tokens [b, e) as one address of the text as written.
  void Raw(std::size_t b, std::size_t e) noexcept {
    if (b >= e) return;
    RawText(text_ + toks_[b].begin, toks_[e - 1].end - toks_[b].begin);
  }

  void RawText(const char* s, std::size_t n) noexcept {
    while (n > 0 && IsBlank(*s)) ++s, --n;
    while (n > 0 && IsBlank(s[n - 1])) --n;
    char* raw = base_internal::CopyText(s, n);
    if (raw == nullptr) return;
    Add(nullptr, nullptr, nullptr, raw);
    std::free(raw);
  }

 private:
  bool IsSpecial(std::size_t i, char c) const noexcept {
    return toks_[i].kind == Tok::Special && toks_[i].special == c;
  }

  // Hands one address to the sink; only those it takes are counted, so that a
  // group whose members were all refused is still kept as written.
  void Add(const char* display, const char* local, const char* domain, const char* raw) noexcept {
    const AddressParts parts{display, local, domain, raw};
    if (sink_(context_, parts)) ++added_;
  }

  // "name: member, member;" with the colon at `colon`.
  void Group(std::size_t b, std::size_t colon, std::size_t e) noexcept {
    int32_t before = added_;
    std::size_t close = e;
    bool angle = false;
    std::size_t start = colon + 1;
    for (std::size_t i = colon + 1; i < e; ++i) {
      if (IsSpecial(i, '<'))
        angle = true;
      else if (IsSpecial(i, '>'))
        angle = false;
      else if (!angle && (IsSpecial(i, ',') || IsSpecial(i, ';'))) {
        Member(start, i);
        start = i + 1;
        if (IsSpecial(i, ';')) {
          close = i;
          break;
        }
      }
    }
    if (close == e) Member(start, e);
    if (added_ == before) {
      // An empty group ("undisclosed-recipients:;") is kept as written.
      Raw(b, e);
      return;
    }
    // Anything after the group's end other than comments is kept too.
    std::size_t rest = close + 1;
    while (rest < e && toks_[rest].kind == Tok::Comment) ++rest;
    if (rest < e) Raw(rest, e);
  }

  void Member(std::size_t b, std::size_t e) noexcept {
    while (b < e && toks_[b].kind == Tok::Comment) ++b;
    if (b >= e) return;
    if (!Mailbox(b, e)) Raw(b, e);
  }

  // Reads tokens [b, e) as one mailbox and adds it. False when they are not one.
  bool Mailbox(std::size_t b, std::size_t e) noexcept {
    for (std::size_t i = b; i < e; ++i)
      if (toks_[i].unclosed) return false;
    std::size_t open = e;
    for (std::size_t i = b; i < e; ++i)
      if (IsSpecial(i, '<')) {
        open = i;
        break;
      }
    Text display, local, domain;
    if (open == e) {
      // A bare addr-spec; a comment after it names its owner.
      if (!AddrSpec(b, e, local, domain)) return false;
      for (std::size_t i = b; i < e; ++i)
        if (toks_[i].kind == Tok::Comment) {
          AddUnquoted(display, text_, toks_[i]);
          break;
        }
    } else {
      std::size_t close = e;
      for (std::size_t i = open + 1; i < e; ++i)
        if (IsSpecial(i, '>')) {
          close = i;
          break;
        }
      if (close == e) return false;
      for (std::size_t i = close + 1; i < e; ++i)
        if (toks_[i].kind != Tok::Comment) return false;
      if (!Phrase(b, open, display)) return false;
      std::size_t spec = open + 1;
      while (spec < close && toks_[spec].kind == Tok::Comment) ++spec;
      if (spec < close && IsSpecial(spec, '@')) {
        // Obsolete source route "@a,@b:" before the address.
        while (spec < close && !IsSpecial(spec, ':')) ++spec;
        if (spec == close) return false;
        ++spec;
      }
      if (!AddrSpec(spec, close, local, domain)) return false;
      if (display.Empty())
        for (std::size_t i = close + 1; i < e; ++i)
          if (toks_[i].kind == Tok::Comment) {
            AddUnquoted(display, text_, toks_[i]);
            break;
          }
    }
    if (local.failed || domain.failed || display.failed) return false;
    char* name = Trimmed(display);
    Add(name && *name ? name : nullptr, local.Get(), domain.Get(), nullptr);
    std::free(name);
    return true;
  }

  static char* Trimmed(const Text& t) noexcept {
    const char* s = t.Get();
    std::size_t n = std::strlen(s);
    while (n > 0 && IsBlank(*s)) ++s, --n;
    while (n > 0 && IsBlank(s[n - 1])) --n;
    return base_internal::CopyText(s, n);
  }

  // The display name before '<': words joined by one blank where the sender
  // put blanks, quoted words unquoted, comments left out.
  bool Phrase(std::size_t b, std::size_t e, Text& out) noexcept {
    bool first = true;
    for (std::size_t i = b; i < e; ++i) {
      const Token& t = toks_[i];
      if (t.kind == Tok::Comment) continue;
      if (t.kind == Tok::Special && t.special != '@') return false;
      if (!first && t.spaceBefore) out.AddChar(' ');
      first = false;
      if (t.kind == Tok::Quoted)
        AddUnquoted(out, text_, t);
      else
        out.Add(text_ + t.begin, t.end - t.begin);
    }
    return true;
  }

  // local-part "@" domain over tokens [b, e), comments skipped. The local part
  // keeps its quotes as written; both parts must be there.
  bool AddrSpec(std::size_t b, std::size_t e, Text& local, Text& domain) noexcept {
    std::size_t at = e;
    for (std::size_t i = b; i < e; ++i)
      if (IsSpecial(i, '@')) at = i;
    if (at == e) return false;
    for (std::size_t i = b; i < at; ++i) {
      const Token& t = toks_[i];
      if (t.kind == Tok::Comment) continue;
      if (t.kind != Tok::Atom && t.kind != Tok::Quoted) return false;
      local.Add(text_ + t.begin, t.end - t.begin);
    }
    for (std::size_t i = at + 1; i < e; ++i) {
      const Token& t = toks_[i];
      if (t.kind == Tok::Comment) continue;
      if (t.kind != Tok::Atom && t.kind != Tok::DomainLiteral) return false;
      domain.Add(text_ + t.begin, t.end - t.begin);
    }
    return !local.Empty() && !domain.Empty();
  }

  AddressSink sink_;
  void* context_;      // the sink's, not owned
  const char* text_;   // not owned
  const Token* toks_;  // not owned
  int32_t added_ = 0;
};

}  // namespace

int32_t AddressParseList(const char* text, AddressSink sink, void* context) noexcept {
  if (sink == nullptr) return 0;
  if (text == nullptr) text = "";
  std::size_t len = std::strlen(text);
  Token* toks = static_cast<Token*>(std::malloc((len + 1) * sizeof(Token)));
  if (toks == nullptr) return 0;
  std::size_t n = Tokenize(text, toks);
  Parser parser(sink, context, text, toks);
  std::size_t start = 0;
  bool angle = false, group = false, groupSeen = false;
  for (std::size_t i = 0; i <= n; ++i) {
    bool split = i == n;
    if (!split && toks[i].kind == Tok::Special) {
      switch (toks[i].special) {
        case '<':
          angle = true;
          break;
        case '>':
          angle = false;
          break;
        case ':':
          if (!angle && !groupSeen) group = groupSeen = true;
          break;
        case ';':
          // Outside a group, some mailers separate addresses with ';'.
          if (group)
            group = false;
          else
            split = !angle;
          break;
        case ',':
          split = !angle && !group;
          break;
        default:
          break;
      }
    }
    if (!split) continue;
    if (start < i) parser.Address(start, i);
    start = i + 1;
    angle = group = groupSeen = false;
  }
  if (parser.added() == 0) parser.RawText(text, len);
  std::free(toks);
  return parser.added();
}

}  // namespace mimeburst

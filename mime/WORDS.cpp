// RFC 2047 encoded words and RFC 2231 parameter values to UTF-8 (see WORDS.h).
//
// A text is first cut into pieces (plain text, blanks, encoded words with their
// decoded bytes), then runs of adjacent words are converted and written. Every
// iconv descriptor belongs to one call and is closed before it returns.
#include "WORDS.h"

#include <errno.h>
#include <iconv.h>

#include <cstddef>
#include <cstdint>
#include <new>

#include "CODESCORE.h"

namespace mimeburst {

namespace mimewords {
namespace {

// Longest charset name taken (with its language): real names are far shorter.
constexpr size_t kMaxCharset = 64;
// Highest continuation number taken: the pieces are collected in a table.
constexpr unsigned kMaxSegment = 999;
// The output of a converted run may be this many times the raw run.
constexpr size_t kGrowth = 3;
// Distinct charsets tried in one call: a text crafted with thousands of names
// would otherwise cost one iconv_open and one search of the list each.
constexpr size_t kMaxCharsets = 32;

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

int HexValue(char c) { return codes::HexDigit(static_cast<unsigned char>(c)); }

// Characters of a charset name: letters, digits and the few marks real names
// use. A '/' is not among them, so no iconv option ("//TRANSLIT") can be named.
bool IsCharsetChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case ':':
    case '+':
    case '(':
    case ')':
    case '*':
      return true;
    default:
      return false;
  }
}

// ---------------------------------------------------------------------------
// Charsets

enum class Fast { None, Ascii, Utf8 };

Fast FastPathOf(std::string_view cs) {
  if (EqualNoCase(cs, "utf-8") || EqualNoCase(cs, "utf8")) return Fast::Utf8;
  if (EqualNoCase(cs, "us-ascii") || EqualNoCase(cs, "ascii") || EqualNoCase(cs, "ansi_x3.4-1968"))
    return Fast::Ascii;
  return Fast::None;
}

// Labels that mailers use and glibc does not know, with the charset that the
// WHATWG encoding standard reads them as.
std::string_view AliasOf(std::string_view cs) {
  struct Alias {
    std::string_view label, name;
  };
  static constexpr Alias kAliases[] = {
      {"ks_c_5601-1987", "CP949"},
      {"ks_c_5601-1989", "CP949"},
      {"ksc5601", "CP949"},
      {"ksc_5601", "CP949"},
      {"iso-8859-8-i", "ISO-8859-8"},
      {"iso-8859-8-e", "ISO-8859-8"},
      {"iso-8859-6-i", "ISO-8859-6"},
      {"iso-8859-6-e", "ISO-8859-6"},
      {"gb2312", "GBK"},
  };
  for (const Alias& a : kAliases)
    if (EqualNoCase(cs, a.label)) return a.name;
  return cs;
}

void AppendReplacement(std::string& out) { out.append("\xEF\xBF\xBD"); }

// Appends `in` (said to be UTF-8) to `out`, each invalid byte or cut-off
// sequence as U+FFFD.
void AppendUtf8(std::string_view in, std::string& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const size_t n = in.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;  // no overlong forms
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    }
    size_t good = len ? 1 : 0;
    if (len && i + 1 < n && p[i + 1] >= lo && p[i + 1] <= hi) {
      good = 2;
      while (good < len && i + good < n && p[i + good] >= 0x80 && p[i + good] <= 0xBF) ++good;
    }
    if (len && good == len) {
      out.append(in.data() + i, len);
      i += len;
    } else {
      AppendReplacement(out);
      i += good ? good : 1;
    }
  }
}

void AppendAscii(std::string_view in, std::string& out) {
  for (char c : in) {
    if (static_cast<unsigned char>(c) < 0x80)
      out.push_back(c);
    else
      AppendReplacement(out);
  }
}

// Replaces, in out[from..], each decoded control character by one space: C0
// but TAB, DEL, and the line breaks U+0085, U+2028 and U+2029. The text is
// valid UTF-8 here, so multibyte forms are whole.
void NeutraliseControls(std::string& out, size_t from) {
  size_t w = from;
  for (size_t r = from; r < out.size();) {
    const unsigned char c = static_cast<unsigned char>(out[r]);
    if ((c < 0x20 && c != '\t') || c == 0x7F) {
      out[w++] = ' ';
      ++r;
    } else if (c == 0xC2 && r + 1 < out.size() && static_cast<unsigned char>(out[r + 1]) == 0x85) {
      out[w++] = ' ';
      r += 2;
    } else if (c == 0xE2 && r + 2 < out.size() && static_cast<unsigned char>(out[r + 1]) == 0x80 &&
               (static_cast<unsigned char>(out[r + 2]) == 0xA8 ||
                static_cast<unsigned char>(out[r + 2]) == 0xA9)) {
      out[w++] = ' ';
      r += 3;
    } else {
      out[w++] = out[r++];
    }
  }
  out.resize(w);
}

// The iconv descriptors of one call, one per charset met, all closed at the end.
class Converters {
 public:
  Converters() = default;
  Converters(const Converters&) = delete;
  Converters& operator=(const Converters&) = delete;
  ~Converters() {
    for (Entry& e : entries_)
      if (e.cd != kNone) iconv_close(e.cd);
  }

  // True when `charset` can be converted (fast path or iconv).
  bool Known(std::string_view charset) {
    if (FastPathOf(charset) != Fast::None) return true;
    return Open(charset) != kNone;
  }

  // Appends `bytes` in `charset` to `out` as UTF-8, controls neutralised.
  // False when the charset is unknown or the result would pass `limit` bytes;
  // `out` is then as it was.
  bool Convert(std::string_view charset, std::string_view bytes, size_t limit, std::string& out) {
    const size_t start = out.size();
    switch (FastPathOf(charset)) {
      case Fast::Utf8:
        AppendUtf8(bytes, out);
        break;
      case Fast::Ascii:
        AppendAscii(bytes, out);
        break;
      case Fast::None:
        if (!ConvertIconv(Open(charset), bytes, limit, out)) {
          out.resize(start);
          return false;
        }
        break;
    }
    NeutraliseControls(out, start);
    if (out.size() - start > limit) {
      out.resize(start);
      return false;
    }
    return true;
  }

 private:
  static inline const iconv_t kNone = reinterpret_cast<iconv_t>(-1);
  struct Entry {
    std::string name;
    iconv_t cd;
  };

  iconv_t Open(std::string_view charset) {
    for (const Entry& e : entries_)
      if (EqualNoCase(e.name, charset)) return e.cd;
    if (entries_.size() >= kMaxCharsets) return kNone;
    const std::string target(AliasOf(charset));
    iconv_t cd = iconv_open("UTF-8", target.c_str());
    entries_.push_back(Entry{std::string(charset), cd});
    return cd;
  }

  // UTF-8 from iconv, at most `limit` bytes appended; bytes it cannot read
  // become U+FFFD and it goes on after them.
  static bool ConvertIconv(iconv_t cd, std::string_view bytes, size_t limit, std::string& out) {
    if (cd == kNone) return false;
    const size_t start = out.size();
    iconv(cd, nullptr, nullptr, nullptr, nullptr);  // initial shift state
    char* in = const_cast<char*>(bytes.data());
    size_t inLeft = bytes.size();
    char buf[1024];
    for (;;) {
      char* o = buf;
      size_t oLeft = sizeof buf;
      const bool flush = inLeft == 0;
      // At the end, the closing shift sequence of a stateful charset.
      const size_t rc =
          flush ? iconv(cd, nullptr, nullptr, &o, &oLeft) : iconv(cd, &in, &inLeft, &o, &oLeft);
      const int err = rc == static_cast<size_t>(-1) ? errno : 0;
      out.append(buf, static_cast<size_t>(o - buf));
      if (out.size() - start > limit) return false;
      if (err == E2BIG) continue;
      if (flush) return err == 0;
      if (err == 0) continue;
      if (err != EILSEQ && err != EINVAL) return false;
      // An invalid byte, or a sequence cut off by the end: one U+FFFD, and on
      // after one byte.
      AppendReplacement(out);
      ++in;
      --inLeft;
    }
  }

  std::vector<Entry> entries_;
};

// ---------------------------------------------------------------------------
// Encoded words

int Base64Value(char c) { return codes::Base64Digit(static_cast<unsigned char>(c)); }

// B text: the base64 alphabet, padding only at the end. Missing padding is
// accepted (mailers drop it); a lone last character (6 bits) is not.
bool DecodeB(std::string_view text, std::string& out) {
  uint32_t acc = 0;
  int bits = 0;
  size_t i = 0;
  for (; i < text.size() && text[i] != '='; ++i) {
    const int v = Base64Value(text[i]);
    if (v < 0) return false;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  const size_t chars = i;
  for (; i < text.size(); ++i)
    if (text[i] != '=') return false;
  const size_t pads = text.size() - chars;
  if (chars % 4 == 1) return false;
  if (pads > 0 && (chars + pads) % 4 != 0) return false;
  return true;
}

// Q text: `_` is a space, `=XX` a byte (hex digits in either case); any other
// character but `?` stands for itself. The caller has kept blanks and controls
// out.
bool DecodeQ(std::string_view text, std::string& out) {
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '_') {
      out.push_back(' ');
    } else if (c == '=') {
      if (i + 2 >= text.size()) return false;
      const int h = HexValue(text[i + 1]), l = HexValue(text[i + 2]);
      if (h < 0 || l < 0) return false;
      out.push_back(static_cast<char>(h * 16 + l));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return true;
}

struct Piece {
  enum Kind { Text, Blank, Word } kind;
  std::string bytes;         // text as written out; decoded bytes of a word
  std::string_view raw;      // a word as it stands
  std::string_view charset;  // a word's charset without its language
};

// Parses an encoded word at text[at] (which starts with "=?"). On success the
// word's end, charset and decoded bytes; else 0. Inside a quoted string a `"`
// ends the word's text.
size_t ParseWord(std::string_view text, size_t at, bool inQuotes, std::string_view& charset,
                 std::string& bytes) {
  size_t i = at + 2;
  const size_t csStart = i;
  while (i < text.size() && IsCharsetChar(text[i]) && i - csStart <= kMaxCharset) ++i;
  if (i == csStart || i - csStart > kMaxCharset || i >= text.size() || text[i] != '?') return 0;
  charset = text.substr(csStart, i - csStart);
  if (const size_t star = charset.find('*'); star != std::string_view::npos)
    charset = charset.substr(0, star);
  if (charset.empty()) return 0;
  ++i;
  if (i + 1 >= text.size() || text[i + 1] != '?') return 0;
  const char enc = Lower(text[i]);
  if (enc != 'b' && enc != 'q') return 0;
  i += 2;
  const size_t textStart = i;
  while (i < text.size() && text[i] != '?') {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c <= 0x20 || c == 0x7F || (inQuotes && c == '"')) return 0;
    ++i;
  }
  if (i + 1 >= text.size() || text[i + 1] != '=') return 0;
  const std::string_view encoded = text.substr(textStart, i - textStart);
  bytes.clear();
  if (!(enc == 'b' ? DecodeB(encoded, bytes) : DecodeQ(encoded, bytes))) return 0;
  return i + 2;
}

void AddText(std::vector<Piece>& pieces, std::string_view t) {
  if (!pieces.empty() && pieces.back().kind == Piece::Text)
    pieces.back().bytes.append(t);
  else
    pieces.push_back(Piece{Piece::Text, std::string(t), {}, {}});
}

std::vector<Piece> Cut(std::string_view raw, bool phrase) {
  std::vector<Piece> pieces;
  bool inQuotes = false;
  bool noClosingQuote = false;  // no `"` after this point closes a quoted string
  size_t closeAt = 0;           // the closing `"` of the quoted string we are in
  std::string bytes;
  size_t i = 0;
  while (i < raw.size()) {
    const char c = raw[i];
    if (c == '=' && i + 1 < raw.size() && raw[i + 1] == '?') {
      std::string_view charset;
      if (const size_t end = ParseWord(raw, i, inQuotes, charset, bytes)) {
        pieces.push_back(Piece{Piece::Word, bytes, raw.substr(i, end - i), charset});
        i = end;
        continue;
      }
      AddText(pieces, raw.substr(i, 2));
      i += 2;
      continue;
    }
    if (IsBlank(c)) {
      size_t j = i;
      while (j < raw.size() && IsBlank(raw[j])) ++j;
      pieces.push_back(Piece{Piece::Blank, std::string(raw.substr(i, j - i)), {}, {}});
      i = j;
      continue;
    }
    if (phrase && c == '"') {
      if (inQuotes && i == closeAt) {
        inQuotes = false;
        ++i;
        continue;
      }
      if (!inQuotes && !noClosingQuote) {
        size_t j = i + 1;
        while (j < raw.size() && raw[j] != '"') j += raw[j] == '\\' ? 2u : 1u;
        if (j < raw.size()) {
          inQuotes = true;
          closeAt = j;
          ++i;
          continue;
        }
        noClosingQuote = true;
      }
    }
    if (phrase && inQuotes && c == '\\' && i + 1 < closeAt) {
      AddText(pieces, raw.substr(i + 1, 1));
      i += 2;
      continue;
    }
    AddText(pieces, raw.substr(i, 1));
    ++i;
  }
  return pieces;
}

void Decode(std::string_view raw, bool phrase, std::string& out, bool* unknownCharset) {
  out.clear();
  std::vector<Piece> pieces = Cut(raw, phrase);
  Converters conv;
  for (Piece& p : pieces)
    if (p.kind == Piece::Word && !conv.Known(p.charset)) {
      p.kind = Piece::Text;
      p.bytes.assign(p.raw);
      if (unknownCharset != nullptr) *unknownCharset = true;
    }
  std::string run;
  for (size_t i = 0; i < pieces.size();) {
    if (pieces[i].kind != Piece::Word) {
      out.append(pieces[i].bytes);
      ++i;
      continue;
    }
    // A run: words of one charset with only blanks between them.
    const std::string_view charset = pieces[i].charset;
    run = pieces[i].bytes;
    size_t rawSize = pieces[i].raw.size();
    size_t last = i, blanks = 0;
    for (size_t j = i + 1; j < pieces.size(); ++j) {
      if (pieces[j].kind == Piece::Blank) {
        blanks += pieces[j].bytes.size();
        continue;
      }
      if (pieces[j].kind != Piece::Word || !EqualNoCase(pieces[j].charset, charset)) break;
      run.append(pieces[j].bytes);
      rawSize += blanks + pieces[j].raw.size();
      blanks = 0;
      last = j;
    }
    if (!conv.Convert(charset, run, rawSize * kGrowth, out)) {
      for (size_t k = i; k <= last; ++k)
        out.append(pieces[k].kind == Piece::Word ? pieces[k].raw
                                                 : std::string_view(pieces[k].bytes));
    }
    i = last + 1;
    // Blanks up to a next decoded word (of another charset) are dropped.
    size_t j = i;
    while (j < pieces.size() && pieces[j].kind == Piece::Blank) ++j;
    if (j < pieces.size() && pieces[j].kind == Piece::Word) i = j;
  }
}

// ---------------------------------------------------------------------------
// Parameters

// A value without its quotes when it is a quoted string, escapes resolved.
std::string Unquote(std::string_view v) {
  if (v.size() < 2 || v.front() != '"' || v.back() != '"') return std::string(v);
  std::string s;
  v = v.substr(1, v.size() - 2);
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 1 < v.size()) ++i;
    s.push_back(v[i]);
  }
  return s;
}

void PercentDecode(std::string_view v, std::string& out) {
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '%' && i + 2 < v.size()) {
      const int h = HexValue(v[i + 1]), l = HexValue(v[i + 2]);
      if (h >= 0 && l >= 0) {
        out.push_back(static_cast<char>(h * 16 + l));
        i += 2;
        continue;
      }
    }
    out.push_back(v[i]);
  }
}

// Of a starred value, `charset'language'rest`: the charset and the rest. A
// value without the two quotes is all rest, with no charset.
void SplitExtended(std::string_view v, std::string_view& charset, std::string_view& rest) {
  const size_t q1 = v.find('\'');
  const size_t q2 = q1 == std::string_view::npos ? q1 : v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) {
    charset = {};
    rest = v;
    return;
  }
  charset = v.substr(0, q1);
  rest = v.substr(q2 + 1);
}

// Converts the percent-decoded bytes of a starred value; an empty charset is
// UTF-8. False when the charset is unknown.
bool ConvertExtended(std::string_view charset, std::string_view bytes, std::string& out) {
  Converters conv;
  out.clear();
  const std::string_view cs = charset.empty() ? std::string_view("utf-8") : charset;
  bool ok = true;
  for (char c : cs) ok = ok && IsCharsetChar(c);
  return ok && cs.size() <= kMaxCharset && conv.Convert(cs, bytes, bytes.size() * kGrowth, out);
}

// `name*N` or `name*N*`: the number and whether it is starred.
bool SegmentOf(std::string_view param, std::string_view name, unsigned& number, bool& starred) {
  if (param.size() < name.size() + 2 || !EqualNoCase(param.substr(0, name.size()), name) ||
      param[name.size()] != '*')
    return false;
  std::string_view rest = param.substr(name.size() + 1);
  starred = !rest.empty() && rest.back() == '*';
  if (starred) rest.remove_suffix(1);
  if (rest.empty() || rest.size() > 3) return false;
  number = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return false;
    number = number * 10 + static_cast<unsigned>(c - '0');
  }
  return number <= kMaxSegment;
}

bool ValueOf(std::span<const Parameter> params, std::string_view name, std::string& out) {
  out.clear();
  // 1. Continuations, in the order of their numbers; the first of a number wins.
  struct Segment {
    const Parameter* param = nullptr;
    bool starred = false;
  };
  std::vector<Segment> segments;
  for (const Parameter& p : params) {
    unsigned n;
    bool starred;
    if (!SegmentOf(p.name, name, n, starred)) continue;
    if (segments.size() <= n) segments.resize(n + 1);
    if (!segments[n].param) segments[n] = Segment{&p, starred};
  }
  if (!segments.empty() && segments[0].param) {
    std::string charset;  // a copy: each piece's text lives for its turn only
    bool anyStarred = false;
    std::string bytes, joined;
    for (const Segment& s : segments) {
      if (!s.param) break;
      const std::string v = Unquote(s.param->value);
      joined.append(v);
      if (s.starred) {
        std::string_view rest = v;
        if (&s == &segments[0]) {
          std::string_view cs;
          SplitExtended(v, cs, rest);
          charset.assign(cs);
        }
        PercentDecode(rest, bytes);
        anyStarred = true;
      } else {
        bytes.append(v);
      }
    }
    if (!anyStarred) {
      Decode(bytes, false, out, nullptr);
      return true;
    }
    if (!ConvertExtended(charset, bytes, out)) out = joined;
    return true;
  }
  // 2. `name*`.
  for (const Parameter& p : params) {
    if (p.name.size() != name.size() + 1 || p.name.back() != '*' ||
        !EqualNoCase(p.name.substr(0, name.size()), name))
      continue;
    const std::string v = Unquote(p.value);
    std::string_view charset, rest;
    SplitExtended(v, charset, rest);
    std::string bytes;
    PercentDecode(rest, bytes);
    if (!ConvertExtended(charset, bytes, out)) out = v;
    return true;
  }
  // 3. Plain `name`.
  for (const Parameter& p : params) {
    if (!EqualNoCase(p.name, name)) continue;
    Decode(Unquote(p.value), false, out, nullptr);
    return true;
  }
  return false;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// End of the piece that starts at v[at]: the next ';' outside a quoted string.
// A `"` opens a quoted string only when a closing `"` follows.
size_t PieceEnd(std::string_view v, size_t at, bool& noClosingQuote) {
  size_t i = at;
  while (i < v.size() && v[i] != ';') {
    if (v[i] == '"' && !noClosingQuote) {
      size_t j = i + 1;
      while (j < v.size() && v[j] != '"') j += v[j] == '\\' ? 2u : 1u;
      if (j < v.size()) {
        i = j + 1;
        continue;
      }
      noClosingQuote = true;
    }
    ++i;
  }
  return i;
}

}  // namespace

// Memory that runs out inside std::string or std::vector is the one failure;
// it is caught here, where exceptions are built at all.
#if defined(__cpp_exceptions)
#define WORDS_TRY try {
#define WORDS_CATCH(out)          \
  }                               \
  catch (const std::bad_alloc&) { \
    out.clear();                  \
    return false;                 \
  }
#else
#define WORDS_TRY {
#define WORDS_CATCH(out) }
#endif

bool DecodeText(std::string_view raw, std::string& out) noexcept {
  return DecodeText(raw, out, nullptr);
}

bool DecodeText(std::string_view raw, std::string& out, bool* unknownCharset) noexcept {
  WORDS_TRY
  Decode(raw, false, out, unknownCharset);
  return true;
  WORDS_CATCH(out)
}

bool DecodePhrase(std::string_view raw, std::string& out) noexcept {
  WORDS_TRY
  Decode(raw, true, out, nullptr);
  return true;
  WORDS_CATCH(out)
}

bool CharsetKnown(std::string_view charset) noexcept {
  if (charset.empty() || charset.size() > kMaxCharset) return false;
  std::string none;
  WORDS_TRY
  Converters conv;
  return conv.Known(charset);
  WORDS_CATCH(none)
}

bool SplitParameters(std::string_view value, std::string_view& type,
                     std::vector<Parameter>& params) noexcept {
  WORDS_TRY
  params.clear();
  bool noClosingQuote = false;
  size_t end = PieceEnd(value, 0, noClosingQuote);
  type = Trim(value.substr(0, end));
  while (end < value.size()) {
    const size_t start = end + 1;
    end = PieceEnd(value, start, noClosingQuote);
    const std::string_view piece = value.substr(start, end - start);
    const size_t eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = Trim(piece.substr(0, eq));
    if (name.empty()) continue;
    params.push_back(Parameter{name, Trim(piece.substr(eq + 1))});
  }
  return true;
  WORDS_CATCH(params)
}

bool ParameterValue(std::span<const Parameter> params, std::string_view name,
                    std::string& out) noexcept {
  WORDS_TRY
  return ValueOf(params, name, out);
  WORDS_CATCH(out)
}

bool AttachmentFileName(std::span<const Parameter> disposition,
                        std::span<const Parameter> contentType, std::string& out) noexcept {
  WORDS_TRY
  if (ValueOf(disposition, "filename", out) && !out.empty()) return true;
  if (ValueOf(contentType, "name", out) && !out.empty()) return true;
  out.clear();
  return false;
  WORDS_CATCH(out)
}

}  // namespace mimewords

}  // namespace mimeburst

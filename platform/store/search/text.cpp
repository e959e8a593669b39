// Text parts as UTF-8: the charset conversion with iconv and the rendering of
// HTML as plain text with libxml2's HTML parser.
#include "mimeburst/store/text.h"

#include <iconv.h>
#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "storeutil.h"
#include "xml_load.h"

namespace mimeburst {

namespace {

// Names that mail uses for charsets that iconv knows under another name.
struct Alias {
  const char* name;
  const char* iconv;
};
constexpr Alias kAliases[] = {
    {"ks_c_5601-1987", "CP949"},
    {"ks_c_5601", "CP949"},
    {"unicode-1-1-utf-7", "UTF-7"},
    {"x-mac-cyrillic", "MAC-CYRILLIC"},
    {"x-sjis", "SHIFT_JIS"},
    {"shift-jis", "SHIFT_JIS"},
    {"iso-8859-8-i", "ISO-8859-8"},
    {"iso-8859-8-e", "ISO-8859-8"},
    {"iso-8859-6-i", "ISO-8859-6"},
    {"iso-8859-6-e", "ISO-8859-6"},
    // GB 2312 text often holds characters of its supersets.
    {"gb2312", "GB18030"},
    {"gbk", "GB18030"},
    {"x-gbk", "GB18030"},
    {"windows-874", "CP874"},
};

enum class Kind { kAsciiOrNone, kUtf8, kIconv };

// The charset name as the part gives it: blanks and quotes off, lower case.
std::string Clean(const char* charset) {
  std::string s = charset != nullptr ? charset : "";
  const char* blanks = " \t\r\n\"'";
  const std::size_t a = s.find_first_not_of(blanks);
  if (a == std::string::npos) return std::string();
  const std::size_t b = s.find_last_not_of(blanks);
  s = s.substr(a, b - a + 1);
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

Kind KindOf(const std::string& name, std::string* iconvName) {
  if (name.empty() || name == "us-ascii" || name == "ascii" || name == "iso-8859-1" ||
      name == "iso_8859-1" || name == "latin1" || name == "l1" || name == "windows-1252" ||
      name == "cp1252")
    return Kind::kAsciiOrNone;
  if (name == "utf-8" || name == "utf8") return Kind::kUtf8;
  *iconvName = name;
  for (const Alias& a : kAliases)
    if (name == a.name) *iconvName = a.iconv;
  return Kind::kIconv;
}

// The length of the valid UTF-8 sequence at s[i], 0 when there is none.
std::size_t Utf8At(const unsigned char* s, std::size_t n, std::size_t i) {
  const unsigned char c = s[i];
  if (c < 0x80) return 1;
  std::size_t len = 0;
  unsigned min = 0;
  unsigned cp = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
    min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
    min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
    min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > n) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((s[i + k] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (s[i + k] & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

bool ValidUtf8(const char* bytes, std::size_t n) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes);
  for (std::size_t i = 0; i < n;) {
    const std::size_t len = Utf8At(s, n, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

void AppendCodePoint(std::string* out, unsigned cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

constexpr unsigned kReplacement = 0xFFFD;

// windows-1252 bytes 0x80 to 0x9F; the five it leaves undefined as the C1
// controls of the same values.
constexpr unsigned short kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

void FromCp1252(const char* bytes, std::size_t n, std::string* out) {
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80)
      out->push_back(static_cast<char>(c));
    else if (c < 0xA0)
      AppendCodePoint(out, kCp1252High[c - 0x80]);
    else
      AppendCodePoint(out, c);
  }
}

// UTF-8 with every byte that starts no valid sequence as U+FFFD.
void RepairUtf8(const char* bytes, std::size_t n, std::string* out) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes);
  for (std::size_t i = 0; i < n;) {
    const std::size_t len = Utf8At(s, n, i);
    if (len == 0) {
      AppendCodePoint(out, kReplacement);
      ++i;
    } else {
      out->append(bytes + i, len);
      i += len;
    }
  }
}

// The conversion by iconv: false when iconv does not know the charset. A byte
// that the charset does not allow becomes U+FFFD and sets *broken.
// The conversions into UTF-8 that this thread opened, kept open: opening one
// loads iconv's module of that charset and closing the last unloads it, which
// for every text part of every note cost more than the conversion, and made
// the threads load and unload the same modules against each other. A charset
// that iconv does not know is kept as such too. At most kIconvKept, the
// oldest closed first; all of them closed when the thread ends.
constexpr std::size_t kIconvKept = 16;
const iconv_t kNoConversion = reinterpret_cast<iconv_t>(-1);

class IconvCache {
 public:
  IconvCache() = default;
  IconvCache(const IconvCache&) = delete;
  IconvCache& operator=(const IconvCache&) = delete;
  ~IconvCache() {
    for (auto& [name, cd] : open_)
      if (cd != kNoConversion) iconv_close(cd);
  }
  // The conversion from `charset` into UTF-8 at its initial state, or
  // kNoConversion where iconv has none.
  iconv_t Get(const std::string& charset) {
    for (auto& [name, cd] : open_)
      if (name == charset) {
        if (cd != kNoConversion) (void)iconv(cd, nullptr, nullptr, nullptr, nullptr);
        return cd;
      }
    iconv_t cd = iconv_open("UTF-8", charset.c_str());
    STORE_TRY {
      if (open_.size() >= kIconvKept) {
        if (open_.front().second != kNoConversion) iconv_close(open_.front().second);
        open_.erase(open_.begin());
      }
      open_.emplace_back(charset, cd);
    }
    STORE_CATCH_BAD_ALLOC {
      // Not kept: used this once.
      if (cd != kNoConversion) iconv_close(cd);
      return kNoConversion;
    }
    return cd;
  }

 private:
  std::vector<std::pair<std::string, iconv_t>> open_;
};

IconvCache& ThreadIconv() {
  static thread_local IconvCache cache;
  return cache;
}

bool Iconv(const std::string& charset, const char* bytes, std::size_t n, std::string* out,
           bool* broken) {
  iconv_t cd = ThreadIconv().Get(charset);
  if (cd == kNoConversion) return false;
  char buffer[8192];
  // iconv's interface takes a non-const input pointer; it never writes there.
  char* in = const_cast<char*>(bytes);
  std::size_t left = n;
  while (left > 0) {
    char* o = buffer;
    std::size_t room = sizeof buffer;
    const std::size_t rc = iconv(cd, &in, &left, &o, &room);
    out->append(buffer, static_cast<std::size_t>(o - buffer));
    if (rc != static_cast<std::size_t>(-1)) continue;
    if (errno == E2BIG) continue;
    // EILSEQ: a byte the charset does not allow; EINVAL: a sequence cut off
    // at the end.
    *broken = true;
    AppendCodePoint(out, kReplacement);
    if (errno == EINVAL) break;
    ++in;
    --left;
  }
  // The shift state back to its start (iso-2022-jp).
  char* o = buffer;
  std::size_t room = sizeof buffer;
  (void)iconv(cd, nullptr, nullptr, &o, &room);
  out->append(buffer, static_cast<std::size_t>(o - buffer));
  return true;
}

// ---------------------------------------------------------------------------
// HTML as plain text.

// libxml2 writes its messages to standard error unless told otherwise; the
// library writes only through its log sink, and a broken page is no failure.
void Silent(void*, const char*, ...) {}
void SilentStructured(void*, xmlErrorPtr) {}

bool NamedIn(const xmlChar* name, std::initializer_list<const char*> names) {
  const char* n = reinterpret_cast<const char*>(name);
  for (const char* s : names)
    if (strcasecmp(n, s) == 0) return true;
  return false;
}

bool Skipped(const xmlNode* node) {
  return NamedIn(node->name, {"script", "style", "head", "noscript", "template", "svg"});
}

bool Block(const xmlNode* node) {
  return NamedIn(node->name, {"p",       "div",        "tr",      "li",     "h1",     "h2",
                              "h3",      "h4",         "h5",      "h6",     "ul",     "ol",
                              "table",   "blockquote", "pre",     "hr",     "dt",     "dd",
                              "dl",      "section",    "article", "header", "footer", "address",
                              "caption", "form",       "title",   "center", "body"});
}

// The text of the page: runs of blanks as one, a line end after each block,
// at most one empty line in a row, the text of <pre> as it stands.
class TextWriter {
 public:
  explicit TextWriter(std::string* out) : out_(out) {}
  void Text(const char* s, bool pre) {
    for (; *s != '\0'; ++s) {
      const char c = *s;
      if (!pre && (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f')) {
        space_ = true;
        continue;
      }
      if (pre && c == '\n') {
        LineEnd();
        continue;
      }
      if (c == '\r') continue;
      if (space_ && !out_->empty() && out_->back() != '\n') out_->push_back(' ');
      space_ = false;
      out_->push_back(c);
      lineEnds_ = 0;
    }
  }
  // Where a block starts or ends: a line end unless a line has just ended.
  void Break() {
    space_ = false;
    if (out_->empty() || lineEnds_ >= 1) return;
    out_->push_back('\n');
    ++lineEnds_;
  }
  // A line break of its own (<br>, a line end in <pre>): two in a row make an
  // empty line, and no more than one empty line is kept.
  void LineEnd() {
    space_ = false;
    if (out_->empty() || lineEnds_ >= 2) return;
    out_->push_back('\n');
    ++lineEnds_;
  }
  void Finish() {
    while (!out_->empty() && (out_->back() == '\n' || out_->back() == ' ')) out_->pop_back();
    if (!out_->empty()) out_->push_back('\n');
  }

 private:
  std::string* out_;
  bool space_ = false;
  int lineEnds_ = 0;
};

// Walks the tree without recursion: a page may nest as deep as it likes.
void Render(xmlNode* root, std::string* out) {
  TextWriter w(out);
  int pre = 0;
  xmlNode* node = root;
  while (node != nullptr) {
    bool enter = false;
    if (node->type == XML_ELEMENT_NODE) {
      if (!Skipped(node)) {
        if (Block(node)) w.Break();
        if (NamedIn(node->name, {"pre"})) ++pre;
        if (NamedIn(node->name, {"td", "th"})) w.Text(" ", false);
        if (NamedIn(node->name, {"br"})) w.LineEnd();
        enter = node->children != nullptr;
        if (!enter) {
          if (NamedIn(node->name, {"pre"})) --pre;
          if (Block(node)) w.Break();
        }
      }
    } else if (node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) {
      if (node->content != nullptr) w.Text(reinterpret_cast<const char*>(node->content), pre > 0);
    }
    if (enter) {
      node = node->children;
      continue;
    }
    // Up to the next sibling, closing the elements left on the way.
    while (node != nullptr && node->next == nullptr) {
      node = node->parent;
      if (node == nullptr || node == root->parent || node->type == XML_DOCUMENT_NODE ||
          node->type == XML_HTML_DOCUMENT_NODE) {
        node = nullptr;
        break;
      }
      if (node->type == XML_ELEMENT_NODE) {
        if (NamedIn(node->name, {"pre"})) --pre;
        if (Block(node)) w.Break();
      }
    }
    if (node != nullptr) node = node->next;
  }
  w.Finish();
}

// False when the parser could not be had (no memory). Where libxml2 cannot
// be loaded (said once), the HTML is kept as it is.
bool HtmlToText(const std::string& html, std::string* out) {
  if (!text::LoadLibxml()) {
    *out = html;
    return true;
  }
  xmlSetGenericErrorFunc(nullptr, Silent);
  xmlSetStructuredErrorFunc(nullptr, SilentStructured);
  const int size =
      html.size() > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(html.size());
  htmlDocPtr doc = htmlReadMemory(html.data(), size, nullptr, "UTF-8",
                                  HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING |
                                      HTML_PARSE_NONET | HTML_PARSE_IGNORE_ENC | XML_PARSE_HUGE);
  if (doc == nullptr) return !html.empty() ? false : true;
  xmlNode* root = xmlDocGetRootElement(doc);
  if (root != nullptr) Render(root, out);
  xmlFreeDoc(doc);
  return true;
}

// The conversion into *text; *state says how it went.
void Convert(const char* bytes, std::size_t n, const char* charset, int flags, std::string* text,
             int* state) {
  const bool lossy = (flags & kTextLossy) != 0;
  std::string iconvName;
  const Kind kind = KindOf(Clean(charset), &iconvName);
  *state = kTextConverted;
  if (kind == Kind::kAsciiOrNone) {
    if (ValidUtf8(bytes, n))
      text->assign(bytes, n);
    else
      FromCp1252(bytes, n, text);
    return;
  }
  if (kind == Kind::kUtf8) {
    if (ValidUtf8(bytes, n)) {
      text->assign(bytes, n);
      return;
    }
    *state = kTextBrokenBytes;
    if (lossy)
      RepairUtf8(bytes, n, text);
    else
      text->assign(bytes, n);
    return;
  }
  bool broken = false;
  if (!Iconv(iconvName, bytes, n, text, &broken)) {
    // Perhaps an "x-" name of a charset iconv knows without it.
    text->clear();
    if (iconvName.rfind("x-", 0) != 0 || !Iconv(iconvName.substr(2), bytes, n, text, &broken)) {
      text->clear();
      *state = kTextUnknownCharset;
      if (!lossy)
        text->assign(bytes, n);
      else if (ValidUtf8(bytes, n))
        text->assign(bytes, n);
      else
        FromCp1252(bytes, n, text);
      return;
    }
  }
  if (broken) {
    *state = kTextBrokenBytes;
    if (!lossy) text->assign(bytes, n);
  }
}

}  // namespace

long MailStoreTextToUtf8(const char* bytes, std::size_t length, const char* charset, int flags,
                         MailStoreText* out) noexcept {
  if (out == nullptr) return EINVAL;
  *out = MailStoreText();
  if (bytes == nullptr) length = 0;
  STORE_TRY {
    std::string text;
    int state = kTextConverted;
    Convert(bytes != nullptr ? bytes : "", length, charset, flags, &text, &state);
    const bool render =
        (flags & kTextHtml) != 0 && (state == kTextConverted || (flags & kTextLossy) != 0);
    if (render) {
      std::string plain;
      if (!HtmlToText(text, &plain)) return ENOMEM;
      text.swap(plain);
    }
    if (state == kTextConverted || (flags & kTextLossy) != 0) {
      std::size_t kept = 0;
      for (char c : text)
        if (c != '\0') text[kept++] = c;
      text.resize(kept);
    }
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy == nullptr) return ENOMEM;
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    out->text = copy;
    out->length = text.size();
    out->state = state;
    return 0;
  }
  STORE_CATCH_BAD_ALLOC { return ENOMEM; }
}

void MailStoreFreeText(MailStoreText* text) noexcept {
  if (text == nullptr) return;
  std::free(text->text);
  *text = MailStoreText();
}

bool MailStoreKnowsCharset(const char* charset) noexcept {
  STORE_TRY {
    std::string iconvName;
    if (KindOf(Clean(charset), &iconvName) != Kind::kIconv) return true;
    for (const std::string& name :
         {iconvName, iconvName.rfind("x-", 0) == 0 ? iconvName.substr(2) : std::string()}) {
      if (name.empty()) continue;
      if (ThreadIconv().Get(name) != kNoConversion) return true;
    }
    return false;
  }
  STORE_CATCH_BAD_ALLOC { return false; }
}

}  // namespace mimeburst

// The texts of the search index: header texts as UTF-8, the spelled words of
// the PostgreSQL index, and the message ids of a header.
#include "search_index.h"

#include <locale.h>
#include <strings.h>
#include <wctype.h>

#include <mutex>
#include <vector>

#include "mimeburst/store/text.h"

namespace mimeburst {

namespace persist {

namespace {

// The length of the UTF-8 sequence at s[i] and its code point; 0 when the
// bytes there are no valid sequence.
std::size_t Decode(std::string_view s, std::size_t i, unsigned* cp) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  unsigned v = c & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b & 0x3F);
  }
  *cp = v;
  return len;
}

// The C.UTF-8 character classes, whatever the process's locale is; null
// where the system has no such locale (every character beyond ASCII is then
// taken for a letter).
locale_t Utf8Locale() {
  static locale_t locale = nullptr;
  static std::once_flag once;
  std::call_once(
      once, [] { locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr)); });
  return locale;
}

std::string Trim(std::string_view s) {
  const char* blanks = " \t\r\n";
  const std::size_t a = s.find_first_not_of(blanks);
  if (a == std::string_view::npos) return std::string();
  const std::size_t b = s.find_last_not_of(blanks);
  return std::string(s.substr(a, b - a + 1));
}

// The ids "<...>" of a field's value, in order.
std::vector<std::string> IdsOf(std::string_view value) {
  // The ids between angle brackets, in order, outside comments; the blanks
  // of an id folded across lines are not part of it.
  std::vector<std::string> out;
  int depth = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '(') {
      ++depth;
    } else if (c == ')' && depth > 0) {
      --depth;
    } else if (c == '<' && depth == 0) {
      const std::size_t close = value.find('>', i + 1);
      if (close == std::string_view::npos) break;
      std::string id;
      for (std::size_t k = i + 1; k < close; ++k)
        if (value[k] != ' ' && value[k] != '\t' && value[k] != '\r' && value[k] != '\n')
          id += value[k];
      if (!id.empty()) out.push_back(std::move(id));
      i = close;
    }
  }
  return out;
}

}  // namespace

std::string IndexText(const char* text) {
  if (text == nullptr) return std::string();
  MailStoreText t;
  if (MailStoreTextToUtf8(text, std::char_traits<char>::length(text), nullptr, kTextLossy, &t) != 0)
    return std::string();
  std::string out(t.text, t.length);
  MailStoreFreeText(&t);
  return out;
}

void CutUtf8(std::string* text, std::size_t limit) {
  if (text->size() <= limit) return;
  std::size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>((*text)[n]) & 0xC0) == 0x80) --n;
  text->resize(n);
}

std::string SpelledWords(std::string_view text, std::size_t limit) {
  static const char kLetters[] = "abcdefghijklmnop";
  locale_t locale = Utf8Locale();
  std::string out;
  out.reserve(text.size() < limit ? text.size() : limit);
  std::size_t wordStart = 0;  // where the word being written starts in out
  bool inWord = false;
  for (std::size_t i = 0; i < text.size();) {
    unsigned cp = 0;
    std::size_t len = Decode(text, i, &cp);
    if (len == 0) {
      cp = 0xFFFD;
      len = 1;
    }
    i += len;
    bool word = false;
    if (cp < 0x80) {
      word = (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
    } else if (locale != nullptr) {
      word = iswalnum_l(static_cast<wint_t>(cp), locale) != 0;
    } else {
      word = cp != 0xFFFD;
    }
    if (!word) {
      inWord = false;
      continue;
    }
    if (!inWord) {
      if (out.size() >= limit) break;
      if (!out.empty()) out.push_back(' ');
      wordStart = out.size();
      inWord = true;
    }
    if (cp < 0x80) {
      out.push_back(cp <= 'Z' && cp >= 'A' ? static_cast<char>(cp - 'A' + 'a')
                                           : static_cast<char>(cp));
    } else {
      if (locale != nullptr)
        cp = static_cast<unsigned>(towlower_l(static_cast<wint_t>(cp), locale));
      out.push_back('z');
      for (int shift = 20; shift >= 0; shift -= 4) out.push_back(kLetters[(cp >> shift) & 0xF]);
    }
  }
  if (out.size() > limit) {
    // The word that went past the limit goes whole.
    out.resize(wordStart);
    while (!out.empty() && out.back() == ' ') out.pop_back();
  }
  return out;
}

std::string BareMessageId(std::string_view id) {
  std::string s = Trim(id);
  if (s.size() >= 2 && s.front() == '<' && s.back() == '>') s = Trim(s.substr(1, s.size() - 2));
  return s;
}

MessageIds ReadMessageIds(std::string_view h) {
  MessageIds ids;
  bool haveId = false, haveReply = false, haveRefs = false;
  std::size_t p = 0;
  while (p < h.size()) {
    // One field: its line and the lines that continue it.
    std::size_t end = p;
    do {
      end = h.find('\n', end);
      if (end == std::string_view::npos) {
        end = h.size();
        break;
      }
      ++end;
    } while (end < h.size() && (h[end] == ' ' || h[end] == '\t'));
    std::string_view field = h.substr(p, end - p);
    p = end;
    const std::size_t colon = field.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string name = Trim(field.substr(0, colon));
    const std::string_view value = field.substr(colon + 1);
    if (!haveId && strcasecmp(name.c_str(), "Message-ID") == 0) {
      haveId = true;
      std::vector<std::string> found = IdsOf(value);
      // An id without its brackets, as some programs write it.
      std::string bare = Trim(value);
      if (!found.empty())
        ids.messageId = found.front();
      else if (!bare.empty() && bare.find_first_of(" \t\r\n") == std::string::npos)
        ids.messageId = bare;
    } else if (!haveReply && strcasecmp(name.c_str(), "In-Reply-To") == 0) {
      haveReply = true;
      std::vector<std::string> found = IdsOf(value);
      if (!found.empty()) ids.inReplyTo = found.front();
    } else if (!haveRefs && strcasecmp(name.c_str(), "References") == 0) {
      haveRefs = true;
      for (const std::string& id : IdsOf(value)) {
        if (!ids.references.empty()) ids.references += ' ';
        ids.references += id;
      }
    }
  }
  return ids;
}

}  // namespace persist

}  // namespace mimeburst

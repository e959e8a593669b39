// String utilities. Both return new texts and leave their argument as it was.
#include <cstring>

#include "internal.h"
#include "mimeburst/base/base.h"

namespace mimeburst {

char* QrlStrStripSpaces(const char* text) noexcept {
  if (text == nullptr) return nullptr;
  const char* begin = text;
  while (*begin == ' ' || *begin == '\t') ++begin;
  // For a text of blanks only, begin already stands on the NUL, so end equals begin and the result
  // is empty.
  const char* end = begin + std::strlen(begin);
  while (end > begin && (end[-1] == ' ' || end[-1] == '\t')) --end;
  return base_internal::CopyText(begin, static_cast<std::size_t>(end - begin));
}

char* QrlStrStripQuotes(const char* text) noexcept {
  if (text == nullptr) return nullptr;
  std::size_t len = std::strlen(text);
  // A single quote character would match at both ends; the length test keeps len - 2 from wrapping
  // around.
  if (len >= 2 && text[0] == '"' && text[len - 1] == '"')
    return base_internal::CopyText(text + 1, len - 2);
  return base_internal::CopyText(text, len);
}

// Collects the code point while checking each byte: E2 82 AC starts with 2, grows to 0x82, then to
// 0x20AC, and gives 3.
std::size_t QrlStrUtf8Length(const char* text, std::size_t length) noexcept {
  if (length == 0) return 0;
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  const unsigned char c = s[0];
  if (c < 0x80) return 1;
  size_t need;
  unsigned code;
  // C0 and C1 could only start overlong forms, so two-byte sequences need no range check below.
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
    code = c & 0x1Fu;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    code = c & 0x0Fu;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    code = c & 0x07u;
  } else {
    return 0;
  }
  // Must come before the loop, which reads up to s[need].
  if (length <= need) return 0;
  for (size_t k = 1; k <= need; ++k) {
    if ((s[k] & 0xC0) != 0x80) return 0;
    code = (code << 6) | (s[k] & 0x3Fu);
  }
  // E0 80 80 yields 0 and is refused as overlong; F4 90 80 80 yields 0x110000, past the last code
  // point.
  if ((need == 2 && code < 0x800) || (need == 3 && code < 0x10000) || code > 0x10FFFF ||
      (code >= 0xD800 && code <= 0xDFFF))
    return 0;
  return need + 1;
}

// Each step stays within the bytes left, so i ends exactly at length; an empty text counts as
// UTF-8.
bool QrlStrIsUtf8(const char* text, std::size_t length) noexcept {
  for (size_t i = 0; i < length;) {
    size_t n = QrlStrUtf8Length(text + i, length - i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace mimeburst

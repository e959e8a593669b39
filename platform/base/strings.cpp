// String utilities. Both return new texts and leave their argument as it was.
#include <cstring>

#include "internal.h"
#include "mimeburst/base/base.h"

char* QrlStrStripSpaces(const char* text) noexcept {
  if (text == nullptr) return nullptr;
  const char* begin = text;
  while (*begin == ' ' || *begin == '\t') ++begin;
  const char* end = begin + std::strlen(begin);
  while (end > begin && (end[-1] == ' ' || end[-1] == '\t')) --end;
  return base_internal::CopyText(begin, static_cast<std::size_t>(end - begin));
}

char* QrlStrStripQuotes(const char* text) noexcept {
  if (text == nullptr) return nullptr;
  std::size_t len = std::strlen(text);
  if (len >= 2 && text[0] == '"' && text[len - 1] == '"')
    return base_internal::CopyText(text + 1, len - 2);
  return base_internal::CopyText(text, len);
}

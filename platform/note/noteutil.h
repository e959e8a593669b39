// Small helpers of the note objects' own sources (not part of their interface).
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>

namespace mimeburst {
namespace noteutil {

// New copy of a text (null for null, and null when memory cannot be had).
inline char* Dup(const char* s) noexcept {
  if (s == nullptr) return nullptr;
  std::size_t n = std::strlen(s) + 1;
  char* d = static_cast<char*>(std::malloc(n));
  if (d != nullptr) std::memcpy(d, s, n);
  return d;
}

// Replaces *slot by a copy of s (null clears). False, with *slot as it was,
// when the copy cannot be made.
inline bool Replace(char** slot, const char* s) noexcept {
  char* copy = nullptr;
  if (s != nullptr) {
    copy = Dup(s);
    if (copy == nullptr) return false;
  }
  std::free(*slot);
  *slot = copy;
  return true;
}

// A path with '\' taken as '/', as the base file layer reads it.
inline std::string Normalize(const char* path) {
  std::string p = path != nullptr ? path : "";
  for (char& c : p)
    if (c == '\\') c = '/';
  return p;
}

}  // namespace noteutil
}  // namespace mimeburst

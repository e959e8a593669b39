// Helpers shared by the sources of the base services (not part of their interface).
#pragma once

#include <cstddef>
#include <cstdint>

namespace mimeburst {

namespace base_internal {

// A malloc'ed copy of `path` with every '\' turned into '/'; null when out of
// memory or when `path` is null.
char* NormalizeSeparators(const char* path) noexcept;

// A malloc'ed copy of `text` of `length` bytes with a NUL after it, or null.
char* CopyText(const char* text, std::size_t length) noexcept;

// Fills `out` with `count` random bytes from the kernel. False when none can be had.
bool RandomBytes(void* out, std::size_t count) noexcept;

}  // namespace base_internal

}  // namespace mimeburst

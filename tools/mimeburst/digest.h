// SHA-256 of a message's bytes, the key by which an import finds a message
// the store already holds. A cryptographic digest, so that two different
// messages never pass for one (a chosen collision would need a break of
// SHA-256 itself). Computed with the processor's SHA instructions where it
// has them (sha256.h), by code of our own: libcrypto's start (its
// configuration and providers) cost a one-message run more than the rest of
// its parse.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace mimeburst {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(const void* bytes, size_t length);
  // The digest as 64 lower-case hex digits; the object is then spent.
  std::string HexDigest();
  uint64_t length() const { return length_; }  // bytes taken so far

 private:
  uint32_t state_[8];
  unsigned char buffer_[64];
  size_t buffered_ = 0;
  uint64_t length_ = 0;
};

// The digest of a whole file in hex, read in blocks, and its size; "" with
// *error set when it cannot be read.
std::string FileSha256(const std::string& path, long long* size, std::string* error);

}  // namespace mimeburst

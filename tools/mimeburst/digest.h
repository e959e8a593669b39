// SHA-256 of a message's bytes, the key by which an import finds a message
// the store already holds. A cryptographic digest, so that two different
// messages never pass for one (a chosen collision would need a break of
// SHA-256 itself). Computed by nettle, which uses the processor's SHA
// instructions where it has them and starts at no cost (libcrypto's start,
// its configuration and providers, cost a one-message run more than the rest
// of its parse).
#pragma once

#include <nettle/sha2.h>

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
  sha256_ctx context_;
  uint64_t length_ = 0;
};

// The digest of a whole file in hex, read in blocks, and its size; "" with
// *error set when it cannot be read.
std::string FileSha256(const std::string& path, long long* size, std::string* error);

}  // namespace mimeburst

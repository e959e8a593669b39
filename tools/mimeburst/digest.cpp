/*
 * Computes SHA-256 digests with nettle, for bytes handed over piece by piece or for a whole file.
 * FileSha256 feeds each block it reads to one Sha256 object, takes the file's size from the
 * object's running length, and asks for the hex digest last, as that ends the object's use.
 */
#include "digest.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace mimeburst {

namespace {

constexpr size_t kReadBlock = 64 * 1024;

}  // namespace

Sha256::Sha256() { sha256_init(&context_); }

Sha256::~Sha256() = default;

void Sha256::Update(const void* bytes, size_t length) {
  length_ += length;
  sha256_update(&context_, length, static_cast<const uint8_t*>(bytes));
}

std::string Sha256::HexDigest() {
  uint8_t digest[SHA256_DIGEST_SIZE];
  // nettle also resets the context here, while length_ keeps its count.
  sha256_digest(&context_, sizeof digest, digest);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : digest) {
    // High half first: 0x3c gives '3', then 'c'.
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::string FileSha256(const std::string& path, long long* size, std::string* error) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot read '" + path + "': " + strerror(errno);
    return std::string();
  }
  Sha256 sha;
  std::vector<char> buf(kReadBlock);
  for (;;) {
    ssize_t n = read(fd, buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) {
      // A signal came before any byte was read, so the same read is simply repeated.
      if (errno == EINTR) continue;
      *error = "cannot read '" + path + "': " + strerror(errno);
      close(fd);
      return std::string();
    }
    sha.Update(buf.data(), static_cast<size_t>(n));
  }
  close(fd);
  *size = static_cast<long long>(sha.length());
  std::string hex = sha.HexDigest();
  if (hex.empty()) *error = "cannot compute the digest of '" + path + "': out of memory";
  return hex;
}

}  // namespace mimeburst

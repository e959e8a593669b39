#include "digest.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "sha256.h"

namespace mimeburst {

namespace {

constexpr size_t kReadBlock = 64 * 1024;

}  // namespace

Sha256::Sha256() { std::copy(sha256::kInitial, sha256::kInitial + 8, state_); }

Sha256::~Sha256() = default;

void Sha256::Update(const void* bytes, size_t length) {
  const auto* p = static_cast<const unsigned char*>(bytes);
  length_ += length;
  if (buffered_ > 0) {
    const size_t take = std::min(length, sizeof buffer_ - buffered_);
    memcpy(buffer_ + buffered_, p, take);
    buffered_ += take;
    p += take;
    length -= take;
    if (buffered_ < sizeof buffer_) return;
    sha256::Blocks(state_, buffer_, 1);
    buffered_ = 0;
  }
  const size_t whole = length / 64;
  if (whole > 0) sha256::Blocks(state_, p, whole);
  memcpy(buffer_, p + whole * 64, length - whole * 64);
  buffered_ = length - whole * 64;
}

std::string Sha256::HexDigest() {
  // The padding: a one bit, zeros up to 56 bytes of a block, the bit length.
  const uint64_t bits = length_ * 8;
  unsigned char tail[128] = {0x80};
  const size_t pad = buffered_ < 56 ? 56 - buffered_ : 120 - buffered_;
  for (int i = 0; i < 8; ++i)
    tail[pad + static_cast<size_t>(i)] = static_cast<unsigned char>(bits >> (56 - 8 * i));
  Update(tail, pad + 8);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint32_t word : state_)
    for (int shift = 28; shift >= 0; shift -= 4) out += kHex[(word >> shift) & 0xF];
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

#include "digest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace mimeburst {

namespace {

constexpr size_t kReadBlock = 64 * 1024;

EVP_MD_CTX* Context(void* p) { return static_cast<EVP_MD_CTX*>(p); }

}  // namespace

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  ok_ = context_ != nullptr && EVP_DigestInit_ex(Context(context_), EVP_sha256(), nullptr) == 1;
}

Sha256::~Sha256() { EVP_MD_CTX_free(Context(context_)); }

void Sha256::Update(const void* bytes, size_t length) {
  length_ += length;
  if (ok_ && length > 0) ok_ = EVP_DigestUpdate(Context(context_), bytes, length) == 1;
}

std::string Sha256::HexDigest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (!ok_ || EVP_DigestFinal_ex(Context(context_), digest, &size) != 1 || size != 32) {
    ok_ = false;
    return std::string();
  }
  ok_ = false;  // spent
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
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

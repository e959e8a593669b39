#include "mbox.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace mimeburst {

namespace {

constexpr size_t kBlockSize = 64 * 1024;  // bytes moved per read

}  // namespace

Spool::~Spool() {
  if (fd_ >= 0) close(fd_);
  if (!path_.empty()) unlink(path_.c_str());
}

std::string Spool::Create(const std::string& dir) {
  std::string name = dir + "/.spool.XXXXXX";
  std::vector<char> buf(name.begin(), name.end());
  buf.push_back('\0');
  // mkstemp makes the file 0600: the bytes are a message like any other.
  int fd = mkstemp(buf.data());
  if (fd < 0)
    return std::string("cannot make a temporary file in '") + dir + "': " + strerror(errno);
  fd_ = fd;
  path_ = buf.data();
  return std::string();
}

std::string Spool::Write(const char* bytes, size_t length) {
  while (length > 0) {
    ssize_t w = write(fd_, bytes, length);
    if (w < 0) {
      if (errno == EINTR) continue;
      return std::string("cannot write '") + path_ + "': " + strerror(errno);
    }
    bytes += w;
    length -= static_cast<size_t>(w);
  }
  return std::string();
}

std::string Spool::Finish() {
  int fd = fd_;
  fd_ = -1;
  if (close(fd) != 0) return std::string("cannot write '") + path_ + "': " + strerror(errno);
  return std::string();
}

std::string SpoolStandardInput(const std::string& dir, Spool* spool) {
  std::string why = spool->Create(dir);
  if (!why.empty()) return why;
  std::vector<char> buf(kBlockSize);
  for (;;) {
    ssize_t n = read(STDIN_FILENO, buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::string("cannot read standard input: ") + strerror(errno);
    }
    why = spool->Write(buf.data(), static_cast<size_t>(n));
    if (!why.empty()) return why;
  }
  return spool->Finish();
}

std::string PrepareSource(const Input& in, const std::string& dir, Spool* spool,
                          std::string* source) {
  if (in.path == kStandardInput) {
    std::string why = SpoolStandardInput(dir, spool);
    if (!why.empty()) return why;
    *source = spool->path();
    return std::string();
  }
  // The store's import says only that it failed; find out why first.
  int fd = open(in.path.c_str(), O_RDONLY);
  if (fd < 0) return "cannot read '" + in.path + "': " + strerror(errno);
  close(fd);
  *source = in.path;
  return std::string();
}

}  // namespace mimeburst

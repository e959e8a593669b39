#include "mbox.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace mimeburst {

namespace {

constexpr size_t kBlockSize = 64 * 1024;  // bytes moved per read
constexpr size_t kFirstLineBytes = 1024;  // enough of a first line to tell what it is
constexpr char kFromLine[] = "From ";
constexpr size_t kFromLength = sizeof kFromLine - 1;

// Reads a file in blocks, from a start offset up to a length (or the end).
// `exact`: the file must still hold those bytes.
class BlockReader {
 public:
  BlockReader(const std::string& path, long long offset, long long length, bool exact)
      : left_(length), exact_(exact) {
    fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
      error_ = strerror(errno);
      return;
    }
    if (offset > 0 && lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0)
      error_ = strerror(errno);
  }
  ~BlockReader() {
    if (fd_ >= 0) close(fd_);
  }
  BlockReader(const BlockReader&) = delete;
  BlockReader& operator=(const BlockReader&) = delete;

  // Bytes read into buf (0 at the end or on an error, then error() says why:
  // the reason alone, for the caller to name what it read).
  size_t Read(char* buf, size_t max) {
    if (!error_.empty() || left_ == 0) return 0;
    if (left_ > 0 && static_cast<long long>(max) > left_) max = static_cast<size_t>(left_);
    for (;;) {
      ssize_t n = read(fd_, buf, max);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error_ = strerror(errno);
        return 0;
      }
      if (left_ > 0) left_ -= n;
      if (n == 0 && left_ > 0 && exact_) error_ = "the file is shorter than when it was read first";
      return static_cast<size_t>(n);
    }
  }
  const std::string& error() const { return error_; }

 private:
  long long left_;  // -1: up to the end
  bool exact_;
  int fd_ = -1;
  std::string error_;
};

bool IsFieldNameChar(unsigned char c) { return c > 0x20 && c < 0x7F && c != ':'; }

// How the file's lines end, told by its first line: '\r' for a bare CR (as
// old Macintosh programs wrote mail), else '\n' (LF, or CR LF).
char LineEndOf(const std::string& path) {
  BlockReader reader(path, 0, static_cast<long long>(kBlockSize) + 1, false);
  std::vector<char> buf(kBlockSize + 1);
  size_t n = 0;
  while (n < buf.size()) {
    size_t got = reader.Read(buf.data() + n, buf.size() - n);
    if (got == 0) break;
    n += got;
  }
  for (size_t i = 0; i < n; ++i) {
    if (buf[i] == '\n') return '\n';
    if (buf[i] == '\r') return i + 1 < n && buf[i + 1] == '\n' ? '\n' : '\r';
  }
  return '\n';
}

// The messages of a failed copy into a spool: `name` is what was copied
// ("'box', message 3", "standard input"), `dir` the store.
std::string ReadFailure(const std::string& name, const std::string& reason) {
  return "cannot read " + name + ": " + reason;
}
std::string SpoolFailure(const std::string& name, const std::string& dir,
                         const std::string& reason) {
  return "cannot copy " + name + " to a temporary file in the store " + dir + ": " + reason;
}

constexpr const char* kEmptyMessage =
    "the message is empty (its From line is followed by no message); nothing is imported";

}  // namespace

LineKind FirstLineKind(const std::string& path) {
  BlockReader reader(path, 0, static_cast<long long>(kFirstLineBytes), false);
  char buf[kFirstLineBytes];
  size_t n = 0;
  while (n < sizeof buf) {
    size_t got = reader.Read(buf + n, sizeof buf - n);
    if (got == 0) break;
    n += got;
  }
  if (!reader.error().empty()) return LineKind::kUnreadable;
  if (n >= kFromLength && memcmp(buf, kFromLine, kFromLength) == 0) return LineKind::kMboxFrom;
  size_t i = 0;
  while (i < n && IsFieldNameChar(static_cast<unsigned char>(buf[i]))) ++i;
  // "Name:" (a blank before the colon is taken too, as the parser takes it).
  size_t name = i;
  while (i < n && (buf[i] == ' ' || buf[i] == '\t')) ++i;
  if (name > 0 && i < n && buf[i] == ':') return LineKind::kHeaderField;
  return LineKind::kOther;
}

void ScanMbox(const std::string& path, std::vector<Input>& out) {
  // A file whose lines end in a bare CR is split at those: read at LF, all of
  // it would be its first line, a From line with no message after it.
  const char eol = LineEndOf(path);
  BlockReader reader(path, 0, -1, false);
  std::vector<char> buf(kBlockSize);
  long long pos = 0;        // offset of the byte being looked at
  long long lineStart = 0;  // offset of the current line
  long long prevLineStart = -1;
  bool prevBlank = false;  // the line before the current one was empty
  size_t lineLength = 0;   // bytes of the current line so far (no LF)
  char head[kFromLength];  // its first bytes
  bool lineCr = false;     // its last byte so far is CR
  long long messageStart = -1;
  long index = 0;
  std::vector<Input> found;
  auto message = [&](long long start, long long end) {
    Input in{path, std::string(), ++index, start, end - start};
    in.crLines = eol == '\r';
    // An empty note would stand for a message that is not there.
    if (in.length == 0) in.error = kEmptyMessage;
    found.push_back(in);
  };

  auto endLine = [&](long long next) {
    bool from = lineLength >= kFromLength && memcmp(head, kFromLine, kFromLength) == 0 &&
                (lineStart == 0 || prevBlank);
    if (from) {
      if (messageStart >= 0) message(messageStart, prevBlank ? prevLineStart : lineStart);
      messageStart = next;
    }
    prevBlank = lineLength == 0 || (lineLength == 1 && lineCr);
    prevLineStart = lineStart;
    lineStart = next;
    lineLength = 0;
    lineCr = false;
  };
  for (;;) {
    size_t n = reader.Read(buf.data(), buf.size());
    if (n == 0) break;
    for (size_t i = 0; i < n; ++i, ++pos) {
      char c = buf[i];
      if (c == eol) {
        endLine(pos + 1);
        continue;
      }
      if (lineLength < kFromLength) head[lineLength] = c;
      ++lineLength;
      lineCr = c == '\r';
    }
  }
  if (!reader.error().empty()) {
    out.push_back({path, reader.error()});
    return;
  }
  if (lineLength > 0) endLine(pos);
  if (messageStart >= 0) {
    // The empty line that closes the last message is the separator's too.
    message(messageStart, prevBlank && prevLineStart >= messageStart ? prevLineStart : pos);
  }
  out.insert(out.end(), found.begin(), found.end());
}

std::string SpoolMboxMessage(const Input& in, const std::string& dir, Spool* spool) {
  const std::string name = InputName(in);
  std::string why = spool->Create(dir);
  if (!why.empty()) return SpoolFailure(name, dir, why);
  BlockReader reader(in.path, in.offset, in.length, true);
  const char eol = in.crLines ? '\r' : '\n';
  std::vector<char> buf(kBlockSize);
  std::string outBuf;
  outBuf.reserve(kBlockSize + kFromLength);
  // At the start of a line, its leading '>' and the "From " after them are
  // held back until it is known whether the line is a quoted From line.
  bool lineStart = true;
  std::string held;
  size_t quotes = 0;
  auto release = [&](bool quoted) {
    outBuf.append(quoted ? held.substr(1) : held);
    held.clear();
    quotes = 0;
    lineStart = false;
  };
  for (;;) {
    size_t n = reader.Read(buf.data(), buf.size());
    if (n == 0) break;
    for (size_t i = 0; i < n; ++i) {
      char c = buf[i];
      if (lineStart) {
        held.push_back(c);
        if (c == '>' && held.size() == quotes + 1) {
          ++quotes;
          continue;
        }
        size_t k = held.size() - quotes - 1;  // index into "From "
        if (quotes > 0 && k < kFromLength && c == kFromLine[k]) {
          if (k + 1 == kFromLength) release(true);
          continue;
        }
        release(false);
        if (c == eol) lineStart = true;
        continue;
      }
      outBuf.push_back(c);
      if (c == eol) lineStart = true;
    }
    if (outBuf.size() >= kBlockSize) {
      why = spool->Write(outBuf.data(), outBuf.size());
      if (!why.empty()) return SpoolFailure(name, dir, why);
      outBuf.clear();
    }
  }
  if (!reader.error().empty()) return ReadFailure(name, reader.error());
  release(false);
  why = spool->Write(outBuf.data(), outBuf.size());
  if (why.empty()) why = spool->Finish();
  return why.empty() ? why : SpoolFailure(name, dir, why);
}

std::string SpoolWithoutFromLine(const Input& in, const std::string& dir, Spool* spool) {
  const std::string name = InputName(in);
  std::string why = spool->Create(dir);
  if (!why.empty()) return SpoolFailure(name, dir, why);
  BlockReader reader(in.path, 0, -1, false);
  std::vector<char> buf(kBlockSize);
  bool inFromLine = true;
  bool afterCr = false;  // the From line's CR was the last byte
  size_t written = 0;
  for (;;) {
    size_t n = reader.Read(buf.data(), buf.size());
    if (n == 0) break;
    size_t i = 0;
    // The From line ends at its LF, at its CR LF, or at a bare CR.
    while (inFromLine && i < n) {
      char c = buf[i];
      if (afterCr) {
        inFromLine = false;
        if (c == '\n') ++i;
        break;
      }
      ++i;
      if (c == '\n') inFromLine = false;
      afterCr = c == '\r';
    }
    if (i < n) {
      why = spool->Write(buf.data() + i, n - i);
      if (!why.empty()) return SpoolFailure(name, dir, why);
      written += n - i;
    }
  }
  if (!reader.error().empty()) return ReadFailure(name, reader.error());
  if (written == 0)
    return ReadFailure(name, "it holds a From line and no message; nothing is imported");
  why = spool->Finish();
  return why.empty() ? why : SpoolFailure(name, dir, why);
}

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
  if (fd < 0) return strerror(errno);
  fd_ = fd;
  path_ = buf.data();
  return std::string();
}

std::string Spool::Write(const char* bytes, size_t length) {
  while (length > 0) {
    ssize_t w = write(fd_, bytes, length);
    if (w < 0) {
      if (errno == EINTR) continue;
      return strerror(errno);
    }
    bytes += w;
    length -= static_cast<size_t>(w);
  }
  return std::string();
}

std::string Spool::Finish() {
  int fd = fd_;
  fd_ = -1;
  if (close(fd) != 0) return strerror(errno);
  return std::string();
}

std::string SpoolStandardInput(const std::string& dir, Spool* spool) {
  const std::string name = "standard input";
  std::string why = spool->Create(dir);
  if (!why.empty()) return SpoolFailure(name, dir, why);
  std::vector<char> buf(kBlockSize);
  size_t total = 0;
  for (;;) {
    ssize_t n = read(STDIN_FILENO, buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return ReadFailure(name, strerror(errno));
    }
    why = spool->Write(buf.data(), static_cast<size_t>(n));
    if (!why.empty()) return SpoolFailure(name, dir, why);
    total += static_cast<size_t>(n);
  }
  // Nothing came (a producer that failed, /dev/null): no message to import.
  if (total == 0) return ReadFailure(name, "it is empty; nothing is imported");
  why = spool->Finish();
  return why.empty() ? why : SpoolFailure(name, dir, why);
}

std::string CopyToStandardOutput(const std::string& path) {
  BlockReader reader(path, 0, -1, false);
  std::vector<char> buf(kBlockSize);
  for (;;) {
    size_t n = reader.Read(buf.data(), buf.size());
    if (n == 0) break;
    if (fwrite(buf.data(), 1, n, stdout) != n) return "cannot write standard output";
  }
  if (fflush(stdout) != 0) return "cannot write standard output";
  return reader.error().empty() ? std::string() : ReadFailure("'" + path + "'", reader.error());
}

std::string PrepareSource(const Input& in, const std::string& dir, Spool* spool,
                          std::string* source) {
  if (in.mboxIndex > 0) {
    std::string why = SpoolMboxMessage(in, dir, spool);
    if (!why.empty()) return why;
    *source = spool->path();
    return std::string();
  }
  if (in.dropFromLine) {
    std::string why = SpoolWithoutFromLine(in, dir, spool);
    if (!why.empty()) return why;
    *source = spool->path();
    return std::string();
  }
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

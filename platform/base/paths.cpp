// Path functions: '\' is taken as '/' everywhere, since the library forms part
// paths as "%s\%s".
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "internal.h"
#include "mimeburst/base/base.h"

namespace mimeburst {

namespace base_internal {

char* CopyText(const char* text, std::size_t length) noexcept {
  char* out = static_cast<char*>(std::malloc(length + 1));
  if (out == nullptr) return nullptr;
  // A null text is accepted together with length 0: memcpy must not be handed a null pointer, even
  // for no bytes.
  if (length) std::memcpy(out, text, length);
  out[length] = '\0';
  return out;
}

char* NormalizeSeparators(const char* path) noexcept {
  if (path == nullptr) return nullptr;
  char* out = CopyText(path, std::strlen(path));
  if (out == nullptr) return nullptr;
  for (char* p = out; *p; ++p)
    if (*p == '\\') *p = '/';
  return out;
}

// Two sources fill one buffer: getrandom first, then /dev/urandom for whatever is still missing.
// The count in done carries over, so bytes already obtained are kept. On false the buffer may be
// partly filled and must not be used.
bool RandomBytes(void* out, std::size_t count) noexcept {
  unsigned char* p = static_cast<unsigned char*>(out);
  std::size_t done = 0;
  while (done < count) {
    ssize_t n = ::getrandom(p + done, count - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Any error but an interruption, such as a kernel without this call, leaves the rest to the
      // device below.
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (done == count) return true;
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  while (done < count) {
    ssize_t n = ::read(fd, p + done, count - done);
    if (n < 0 && errno == EINTR) continue;
    // An end of file stops the loop as well, since a read of 0 bytes would otherwise repeat
    // forever.
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return done == count;
}

}  // namespace base_internal

namespace {

bool IsSeparator(char c) noexcept { return c == '/' || c == '\\'; }

// '/'-separated text with runs of separators and "./" steps folded, for
// comparing names of files that do not exist.
char* CanonicalText(const char* path) noexcept {
  std::size_t len = std::strlen(path);
  // Folding only ever drops characters, so the length of the input is room enough.
  char* out = static_cast<char*>(std::malloc(len + 1));
  if (out == nullptr) return nullptr;
  std::size_t o = 0;
  const char* p = path;
  while (*p) {
    if (IsSeparator(*p)) {
      if (o == 0 || out[o - 1] != '/') out[o++] = '/';
      ++p;
      continue;
    }
    // A dot counts as a step only where a component starts and when it stands alone: "a/./b"
    // becomes "a/b", while "a.b" and ".." stay as written.
    if (p[0] == '.' && (p[1] == '\0' || IsSeparator(p[1])) && (o == 0 || out[o - 1] == '/')) {
      ++p;
      while (IsSeparator(*p)) ++p;
      continue;
    }
    out[o++] = *p++;
  }
  // "a/" and "a" thus compare equal; the root "/" keeps its only character.
  if (o > 1 && out[o - 1] == '/') --o;
  out[o] = '\0';
  return out;
}

}  // namespace

// The whole run of separators before the file name is dropped, so "a//b" gives "a". Null gives the
// empty text, and a null result means that memory ran out.
char* FileGetPathName(const char* path) noexcept {
  if (path == nullptr) return base_internal::CopyText("", 0);
  const char* last = nullptr;
  for (const char* p = path; *p; ++p)
    if (IsSeparator(*p)) last = p;
  if (last == nullptr) return base_internal::CopyText("", 0);
  const char* end = last;
  while (end > path && IsSeparator(end[-1])) --end;
  // A file in the root directory: the root is its directory.
  if (end == path) return base_internal::CopyText("/", 1);
  char* out = base_internal::CopyText(path, static_cast<std::size_t>(end - path));
  if (out)
    for (char* p = out; *p; ++p)
      if (*p == '\\') *p = '/';
  return out;
}

// A path that ends in a separator gives a pointer to its final NUL, that is, an empty name.
const char* FileQueryBaseName(const char* path) noexcept {
  if (path == nullptr) return nullptr;
  const char* base = path;
  for (const char* p = path; *p; ++p)
    if (IsSeparator(*p)) base = p + 1;
  return base;
}

// Compares in steps of rising cost: the normalised texts, then the file system, then the folded
// texts. When only one of the two exists they are different files, and a failed allocation also
// counts as different.
int32_t FileQueryEqualNames(const char* a, const char* b) noexcept {
  if (a == nullptr || b == nullptr) return 0;
  char* na = base_internal::NormalizeSeparators(a);
  char* nb = base_internal::NormalizeSeparators(b);
  int32_t same = 0;
  if (na && nb && std::strcmp(na, nb) == 0) {
    same = 1;  // one text names one file, whether it exists or not
  } else if (na && nb) {
    struct stat sa, sb;
    bool hasA = ::stat(na, &sa) == 0;
    bool hasB = ::stat(nb, &sb) == 0;
    if (hasA && hasB) {
      // stat follows symbolic links, so a link and its target are the same file here.
      same = sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    } else if (!hasA && !hasB) {
      char* ca = CanonicalText(na);
      char* cb = CanonicalText(nb);
      same = ca && cb && std::strcmp(ca, cb) == 0;
      std::free(ca);
      std::free(cb);
    }
  }
  std::free(na);
  std::free(nb);
  return same;
}

}  // namespace mimeburst

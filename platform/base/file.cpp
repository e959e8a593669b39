// Buffered files outside the store, on small integer handles.
//
// The codecs read and write one byte a call, so the per-call path is kept to a
// table load and a buffer copy: handles index a fixed table of atomic pointers
// (opens and closes take a mutex, reads and writes do not), and each file has
// one 64 KiB buffer that serves reads or writes, whichever came last.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "internal.h"
#include "mimeburst/base/base.h"

namespace mimeburst {

namespace {

constexpr std::size_t kFileBufferSize = 64 * 1024;  // bytes buffered per open file
constexpr int32_t kMaxFiles = 4096;                 // files open at once in a process

enum class BufferUse : unsigned char { Idle, Reading, Writing };

struct OpenFile {
  int fd = -1;
  bool canRead = false;
  bool canWrite = false;
  BufferUse use = BufferUse::Idle;
  unsigned char* buffer = nullptr;  // owned; kFileBufferSize bytes
  std::size_t readPos = 0;          // next byte to hand out (Reading)
  std::size_t readLen = 0;          // bytes in the buffer (Reading)
  std::size_t writeLen = 0;         // bytes waiting to be written (Writing)
  int32_t error = 0;                // errno of the last failed operation
};

std::atomic<OpenFile*> g_files[kMaxFiles];
std::mutex g_filesMutex;  // guards slot allocation and release
int32_t g_nextSlot = 0;   // under g_filesMutex; rotates so a closed handle is not reused at once
std::atomic<int32_t> g_openCount{0};

thread_local int32_t t_lastOpenError = 0;
// The last failed write of this thread (FileQueryWriteError).
thread_local int32_t t_lastWriteError = 0;

OpenFile* Lookup(int32_t handle) noexcept {
  if (handle < 0 || handle >= kMaxFiles) return nullptr;
  return g_files[handle].load(std::memory_order_acquire);
}

int WriteAll(int fd, const unsigned char* data, std::size_t count) noexcept {
  while (count > 0) {
    ssize_t n = ::write(fd, data, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      t_lastWriteError = errno;
      return errno;
    }
    if (n == 0) return t_lastWriteError = EIO;
    data += n;
    count -= static_cast<std::size_t>(n);
  }
  return 0;
}

// Writes out what a write left in the buffer. The bytes are dropped on failure:
// the failure is reported to the caller, who cannot write them again anyway.
int Flush(OpenFile* f) noexcept {
  if (f->use != BufferUse::Writing || f->writeLen == 0) return 0;
  int rc = WriteAll(f->fd, f->buffer, f->writeLen);
  f->writeLen = 0;
  if (rc != 0) f->error = rc;
  return rc;
}

// Gives the read-ahead back to the kernel's file position, so that the file's
// position is the one the caller sees.
int DropReadAhead(OpenFile* f) noexcept {
  if (f->use != BufferUse::Reading) return 0;
  std::size_t unread = f->readLen - f->readPos;
  if (unread > 0 && ::lseek(f->fd, -static_cast<off_t>(unread), SEEK_CUR) < 0) {
    f->error = errno;
    return errno;
  }
  f->readPos = f->readLen = 0;
  f->use = BufferUse::Idle;
  return 0;
}

// Makes the buffer a read buffer with at least one byte in it. False at the
// end of the file or on failure (the error is kept).
bool Fill(OpenFile* f) noexcept {
  if (f->use == BufferUse::Writing) {
    if (Flush(f) != 0) return false;
  }
  f->use = BufferUse::Reading;
  if (f->readPos < f->readLen) return true;
  f->readPos = f->readLen = 0;
  for (;;) {
    ssize_t n = ::read(f->fd, f->buffer, kFileBufferSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      f->error = errno;
      return false;
    }
    if (n == 0) return false;
    f->readLen = static_cast<std::size_t>(n);
    return true;
  }
}

void Release(OpenFile* f) noexcept {
  std::free(f->buffer);
  delete f;
}

}  // namespace

int32_t FileOpen(const char* path, const char* mode) noexcept {
  if (path == nullptr || mode == nullptr || *path == '\0') {
    t_lastOpenError = path && *path == '\0' ? ENOENT : EINVAL;
    return -1;
  }
  if (PlatformFaultHit(&PlatformFaults::failFileOpenNth)) {
    t_lastOpenError = ENOSPC;
    return -1;
  }
  int flags = 0;
  bool plus = std::strchr(mode, '+') != nullptr;
  switch (mode[0]) {
    case 'r':
      flags = plus ? O_RDWR : O_RDONLY;
      break;
    case 'w':
      flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
      break;
    case 'a':
      flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
      break;
    default:
      t_lastOpenError = EINVAL;
      return -1;
  }
  if (std::strchr(mode, 'x') && mode[0] != 'r') flags |= O_EXCL;
  char* norm = base_internal::NormalizeSeparators(path);
  if (norm == nullptr) {
    t_lastOpenError = ENOMEM;
    return -1;
  }
  int fd;
  do {
    // The files the library makes hold mail (body parts on their way into a
    // store): private to their owner whatever the umask would allow.
    fd = ::open(norm, flags | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  int openErr = errno;
  std::free(norm);
  if (fd < 0) {
    t_lastOpenError = openErr;
    return -1;
  }
  // Only a read-only open succeeds on a directory; the others fail with EISDIR.
  struct stat st;
  if ((flags & O_ACCMODE) == O_RDONLY && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    t_lastOpenError = EISDIR;
    return -1;
  }
  OpenFile* f = new (std::nothrow) OpenFile;
  unsigned char* buf = static_cast<unsigned char*>(std::malloc(kFileBufferSize));
  if (f == nullptr || buf == nullptr) {
    delete f;
    std::free(buf);
    ::close(fd);
    t_lastOpenError = ENOMEM;
    return -1;
  }
  f->fd = fd;
  f->buffer = buf;
  f->canRead = (flags & O_ACCMODE) != O_WRONLY;
  f->canWrite = (flags & O_ACCMODE) != O_RDONLY;

  int32_t handle = -1;
  {
    std::lock_guard<std::mutex> g(g_filesMutex);
    for (int32_t i = 0; i < kMaxFiles; ++i) {
      int32_t slot = (g_nextSlot + i) % kMaxFiles;
      if (g_files[slot].load(std::memory_order_relaxed) == nullptr) {
        g_files[slot].store(f, std::memory_order_release);
        handle = slot;
        g_nextSlot = (slot + 1) % kMaxFiles;
        break;
      }
    }
  }
  if (handle < 0) {
    ::close(fd);
    Release(f);
    t_lastOpenError = EMFILE;
    return -1;
  }
  g_openCount.fetch_add(1, std::memory_order_relaxed);
  t_lastOpenError = 0;
  return handle;
}

int32_t FileError(int32_t handle) noexcept {
  if (handle == -1) return t_lastOpenError;
  OpenFile* f = Lookup(handle);
  return f ? f->error : EBADF;
}

int32_t FileRead(int32_t handle, void* buffer, int32_t max, int32_t lineMode) noexcept {
  OpenFile* f = Lookup(handle);
  if (f == nullptr || buffer == nullptr || max <= 0) return 0;
  if (!f->canRead) {
    f->error = EBADF;
    return 0;
  }
  unsigned char* out = static_cast<unsigned char*>(buffer);
  std::size_t want = static_cast<std::size_t>(max);
  std::size_t done = 0;
  // The usual call: one byte, already buffered.
  if (f->use == BufferUse::Reading && want == 1 && f->readPos < f->readLen) {
    out[0] = f->buffer[f->readPos++];
    return 1;
  }
  while (done < want) {
    if (!lineMode && want - done >= kFileBufferSize && f->use != BufferUse::Writing &&
        f->readPos == f->readLen) {
      // A block as large as the buffer goes straight to the caller: staging it
      // would only copy it once more.
      f->use = BufferUse::Reading;
      f->readPos = f->readLen = 0;
      ssize_t n = ::read(f->fd, out + done, want - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        f->error = errno;
        break;
      }
      if (n == 0) break;
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (!Fill(f)) break;
    std::size_t avail = f->readLen - f->readPos;
    std::size_t take = want - done < avail ? want - done : avail;
    const unsigned char* from = f->buffer + f->readPos;
    if (lineMode) {
      const void* lf = std::memchr(from, '\n', take);
      if (lf) take = static_cast<std::size_t>(static_cast<const unsigned char*>(lf) - from) + 1;
      std::memcpy(out + done, from, take);
      f->readPos += take;
      done += take;
      if (lf) break;
    } else {
      std::memcpy(out + done, from, take);
      f->readPos += take;
      done += take;
    }
  }
  return static_cast<int32_t>(done);
}

int32_t FileWrite(int32_t handle, const void* buffer, int32_t count) noexcept {
  OpenFile* f = Lookup(handle);
  if (f == nullptr) return EBADF;
  if (count < 0 || (buffer == nullptr && count > 0)) {
    f->error = EINVAL;
    return EINVAL;
  }
  if (!f->canWrite) {
    f->error = EBADF;
    return EBADF;
  }
  if (PlatformFaultHit(&PlatformFaults::failFileWriteNth)) {
    f->error = ENOSPC;
    t_lastWriteError = ENOSPC;
    return ENOSPC;
  }
  if (count == 0) return 0;
  const unsigned char* in = static_cast<const unsigned char*>(buffer);
  std::size_t n = static_cast<std::size_t>(count);
  if (f->use != BufferUse::Writing) {
    int rc = DropReadAhead(f);
    if (rc != 0) return rc;
    f->use = BufferUse::Writing;
    f->writeLen = 0;
  }
  if (n <= kFileBufferSize - f->writeLen) {
    std::memcpy(f->buffer + f->writeLen, in, n);
    f->writeLen += n;
    return f->writeLen == kFileBufferSize ? Flush(f) : 0;
  }
  int rc = Flush(f);
  if (rc != 0) return rc;
  if (n >= kFileBufferSize) {
    rc = WriteAll(f->fd, in, n);
    if (rc != 0) f->error = rc;
    return rc;
  }
  std::memcpy(f->buffer, in, n);
  f->writeLen = n;
  return 0;
}

int32_t FilePosition(int32_t handle, int32_t offset, int32_t origin) noexcept {
  OpenFile* f = Lookup(handle);
  if (f == nullptr) return EBADF;
  if (origin < 0 || origin > 2) {
    f->error = EINVAL;
    return EINVAL;
  }
  if (f->use == BufferUse::Reading && origin == 1) {
    // Giving back what was just read stays inside the buffer.
    long long target = static_cast<long long>(f->readPos) + offset;
    if (target >= 0 && target <= static_cast<long long>(f->readLen)) {
      f->readPos = static_cast<std::size_t>(target);
      return 0;
    }
  }
  off_t delta = offset;
  if (f->use == BufferUse::Writing) {
    int rc = Flush(f);
    if (rc != 0) return rc;
  } else if (f->use == BufferUse::Reading && origin == 1) {
    delta -= static_cast<off_t>(f->readLen - f->readPos);
  }
  int whence = origin == 0 ? SEEK_SET : origin == 1 ? SEEK_CUR : SEEK_END;
  if (::lseek(f->fd, delta, whence) < 0) {
    f->error = errno;
    return errno;
  }
  f->readPos = f->readLen = 0;
  f->writeLen = 0;
  f->use = BufferUse::Idle;
  return 0;
}

int32_t FileClose(int32_t handle) noexcept {
  if (handle < 0 || handle >= kMaxFiles) return EBADF;
  OpenFile* f;
  {
    std::lock_guard<std::mutex> g(g_filesMutex);
    f = g_files[handle].exchange(nullptr, std::memory_order_acq_rel);
  }
  if (f == nullptr) return EBADF;
  g_openCount.fetch_sub(1, std::memory_order_relaxed);
  int rc = Flush(f);
  if (::close(f->fd) != 0 && rc == 0) rc = errno == EINTR ? 0 : errno;
  if (PlatformFaultHit(&PlatformFaults::failFileCloseNth) && rc == 0) rc = EIO;
  Release(f);
  return rc;
}

int32_t FileDelete(const char* path) noexcept {
  if (path == nullptr) {
    errno = EINVAL;
    return EINVAL;
  }
  char* norm = base_internal::NormalizeSeparators(path);
  if (norm == nullptr) {
    errno = ENOMEM;
    return ENOMEM;
  }
  int rc = ::unlink(norm) == 0 ? 0 : errno;
  std::free(norm);
  if (rc != 0) errno = rc;
  return rc;
}

int32_t FileQueryOpenCount() noexcept { return g_openCount.load(std::memory_order_relaxed); }

int32_t FileQueryWriteError() noexcept { return t_lastWriteError; }

void FileClearWriteError() noexcept { t_lastWriteError = 0; }

}  // namespace mimeburst

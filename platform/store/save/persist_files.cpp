// Files made durable: see persist_files.h.
#include "persist_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "mimeburst/store/catalog.h"
#include "mimeburst/store/store.h"
#include "storeutil.h"

namespace mimeburst {

namespace persist {

namespace {

constexpr std::size_t kCopyBufferSize = 64 * 1024;  // bytes moved per read while copying

}  // namespace

bool Exists(const std::string& path) noexcept {
  struct stat st;
  // lstat does not follow a symbolic link, so a dangling link still counts as a name that is
  // taken. An lstat that fails for some other reason, such as a directory that may not be
  // searched, also gives false.
  return lstat(path.c_str(), &st) == 0;
}

bool PrivateFile(const std::string& path) noexcept {
  struct stat st;
  // The mask 077 covers the group and other bits: 0600 and 0400 pass, while 0640 leaves 040 and
  // fails. stat follows links, so the answer is about the target.
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) == 0;
}

int SyncFile(const std::string& path) noexcept {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  // errno is taken before close, which may overwrite it.
  int rc = fsync(fd) == 0 ? 0 : errno;
  close(fd);
  return rc;
}

int WriteAll(int fd, const char* data, std::size_t size) noexcept {
  while (size > 0) {
    ssize_t w = write(fd, data, size);
    if (w < 0) {
      // An interrupted write has moved no bytes, so the same range is tried again.
      if (errno == EINTR) continue;
      return errno;
    }
    data += w;
    size -= static_cast<std::size_t>(w);
  }
  return 0;
}

int CopyFd(int in, int out, bool* readFailed) noexcept {
  // malloc gives null instead of throwing, so in this noexcept function a lack of memory becomes
  // an ENOMEM return.
  char* buffer = static_cast<char*>(std::malloc(kCopyBufferSize));
  if (buffer == nullptr) return ENOMEM;
  int rc = 0;
  while (rc == 0) {
    ssize_t n = read(in, buffer, kCopyBufferSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      rc = errno;
      // The flag is set here and nowhere cleared, so the caller must start it at false. A failure
      // in WriteAll leaves it alone, which tells a bad source from a bad destination.
      if (readFailed != nullptr) *readFailed = true;
    } else if (n == 0) {
      break;
    } else {
      rc = WriteAll(out, buffer, static_cast<std::size_t>(n));
    }
  }
  std::free(buffer);
  return rc;
}

int FinishNewFile(int fd, int rc, const std::string& path, NewFileSync sync) noexcept {
  if (rc == 0 && sync == NewFileSync::kNow && fsync(fd) != 0) rc = errno;
  // The descriptor is closed whatever rc says, and a close error counts only when nothing failed
  // earlier. This must come before the unlink decision, since a failed close also removes the
  // file.
  if (close(fd) != 0 && rc == 0) rc = errno;
  if (rc != 0) unlink(path.c_str());
  return rc;
}

int CopyFile(const std::string& source, const std::string& dest, NewFileSync sync) noexcept {
  int in = open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errno;
  // With O_EXCL an existing dest gives EEXIST and returns before FinishNewFile, whose unlink would
  // otherwise delete a file this call did not make.
  int out = open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kPrivateFileMode);
  if (out < 0) {
    int e = errno;
    close(in);
    return e;
  }
  // An injected fault skips the copy and takes the same cleanup path as a full disk.
  int rc = PlatformFaultHit(&PlatformFaults::failFileWriteNth) ? ENOSPC : CopyFd(in, out);
  rc = FinishNewFile(out, rc, dest, sync);
  close(in);
  return rc;
}

int WriteNewFile(const std::string& path, const std::string& bytes, mode_t mode, bool exclusive,
                 NewFileSync sync) noexcept {
  // Without `exclusive` an existing file is emptied at once and keeps its own mode, as `mode`
  // applies only to a file created here.
  int out =
      open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC), mode);
  if (out < 0) return errno;
  int rc = PlatformFaultHit(&PlatformFaults::failFileWriteNth)
               ? ENOSPC
               : WriteAll(out, bytes.data(), bytes.size());
  return FinishNewFile(out, rc, path, sync);
}

namespace {

// MailStoreSetBatchSync: 0 chooses by the store.
std::atomic<int> gBatchSync{-1};  // -1: not read from the environment yet

int BatchSyncSetting() noexcept {
  int way = gBatchSync.load(std::memory_order_relaxed);
  if (way >= 0) return way;
  const char* env = std::getenv("MAILSTORE_SYNC");
  way = 0;
  if (env != nullptr && std::strcmp(env, "files") == 0) way = kMailStoreSyncFiles;
  if (env != nullptr && std::strcmp(env, "filesystem") == 0) way = kMailStoreSyncFileSystem;
  gBatchSync.store(way, std::memory_order_relaxed);
  return way;
}

}  // namespace

BatchSync BatchSyncOf(const std::string& root) noexcept {
  const int way = BatchSyncSetting();
  if (way == kMailStoreSyncFiles) return BatchSync::kFiles;
  if (way == kMailStoreSyncFileSystem) return BatchSync::kFileSystem;
  // A root on another device than its parent is a mount point: the file
  // system is the store's, and a sync of it writes back the store's files
  // alone. Elsewhere it would wait for whatever else is being written there.
  // Looked at once per process and store, not for every save.
  static std::mutex lock;
  // Never freed, so the map outlives the destruction of statics at exit.
  static std::map<std::string, BatchSync>* known = new std::map<std::string, BatchSync>;
  {
    // The lock is released before the stat calls, so a slow disk does not hold up lookups of other
    // roots. Two threads may then both examine one root; emplace keeps the first entry.
    std::lock_guard<std::mutex> g(lock);
    auto it = known->find(root);
    if (it != known->end()) return it->second;
  }
  struct stat mine, parent;
  // For a root /srv/mail this compares the devices of /srv/mail and /srv. The parent of "/" is
  // itself, so "/" gets kFiles.
  if (stat(root.c_str(), &mine) != 0 || stat((root + "/..").c_str(), &parent) != 0)
    return BatchSync::kFiles;  // asked again next time
  const BatchSync found = mine.st_dev != parent.st_dev ? BatchSync::kFileSystem : BatchSync::kFiles;
  std::lock_guard<std::mutex> g(lock);
  STORE_TRY { known->emplace(root, found); }
  STORE_CATCH_BAD_ALLOC {}
  return found;
}

void SetBatchSync(int way) noexcept {
  // An unknown value is stored as 0, not -1, so the store decides and the environment is not read
  // again.
  gBatchSync.store(way == kMailStoreSyncFiles || way == kMailStoreSyncFileSystem ? way : 0,
                   std::memory_order_relaxed);
}

int SyncFileSystem(const std::string& dir) noexcept {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int rc = syncfs(fd) == 0 ? 0 : errno;
  close(fd);
  return rc;
}

int CopyToTemp(int in, const std::string& prefix, std::string* path, bool* readFailed) {
  std::string tmpl = prefix + "XXXXXX";
  // mkostemp replaces the six X characters in place, so from here tmpl holds the real name.
  int out = mkostemp(tmpl.data(), O_CLOEXEC);
  if (out < 0) return errno;
  int rc = FinishNewFile(out, CopyFd(in, out, readFailed), tmpl);
  if (rc == 0) path->swap(tmpl);
  return rc;
}

bool ReadUpTo(const std::string& path, std::size_t limit, std::string* out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out->clear();
  char buffer[16384];
  bool ok = true;
  while (out->size() < limit) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    out->append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  return ok;
}

bool SameBytes(const std::string& path, const std::string* bytes, const std::string& other) {
  struct stat a, b;
  if (stat(path.c_str(), &a) != 0) return false;
  if (bytes != nullptr) {
    if (static_cast<std::size_t>(a.st_size) != bytes->size()) return false;
  } else if (stat(other.c_str(), &b) != 0 || a.st_size != b.st_size) {
    return false;
  }
  std::string mine, theirs;
  // One byte more than the size makes growth since the stat visible: at 16384 bytes the first read
  // fills the buffer, and only a limit of 16385 leads to a second read that finds added bytes.
  if (!ReadUpTo(path, static_cast<std::size_t>(a.st_size) + 1, &mine)) return false;
  if (bytes != nullptr) return mine == *bytes;
  return ReadUpTo(other, static_cast<std::size_t>(a.st_size) + 1, &theirs) && mine == theirs;
}

}  // namespace persist

void MailStoreSetBatchSync(int way) noexcept { persist::SetBatchSync(way); }

}  // namespace mimeburst

// Temporary names.
//
// Callers put their own extension on a name and then create the file, so the
// name's safety cannot come from creating it here. Instead every name lies in
// a directory of the process's own (mode 0700, so no other user can enter it or
// plant a file there), and the stem "mimeXXXXXXXX" is unique by construction:
// it is a per-process counter passed through a keyed permutation of 40 bits, so
// two stems never repeat within the directory and none can be guessed from
// the ones before it. Another process has another directory. The directory
// is made afresh (mkdir, never one that was there), so no name in it needs to
// be looked for before it is handed out, and it is looked at again at most
// once a second (kRecheckNanos), not for every name: a parse asks for several
// names per part.
#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "internal.h"
#include "mimeburst/base/base.h"

namespace mimeburst {

namespace {

constexpr int kStemBits = 40;  // 8 characters of 5 bits
constexpr uint64_t kStemMask = (uint64_t{1} << kStemBits) - 1;
constexpr int kFeistelRounds = 4;
constexpr int kDirAttempts = 16;   // random directory names tried
constexpr int kNameAttempts = 64;  // stems skipped when a file already has one
constexpr char kStemAlphabet[] = "0123456789abcdefghijklmnopqrstuv";  // 32 symbols, no dot
constexpr int64_t kRecheckNanos = 1000000000;  // the directory is looked at again after this

// This process's id, asked of the kernel once and again only in a child made
// by fork(): a name is handed out several times per part, and glibc asks the
// kernel at every getpid().
std::atomic<pid_t> g_pid{0};

void ForgetPid() noexcept { g_pid.store(0, std::memory_order_relaxed); }

pid_t ProcessId() noexcept {
  pid_t pid = g_pid.load(std::memory_order_relaxed);
  if (pid != 0) return pid;
  static const bool kForgottenInChild = ::pthread_atfork(nullptr, nullptr, &ForgetPid) == 0;
  pid = ::getpid();
  if (kForgottenInChild) g_pid.store(pid, std::memory_order_relaxed);
  return pid;
}

// A coarse monotonic clock (read without a system call), in nanoseconds.
int64_t CoarseNanos() noexcept {
  struct timespec ts;
  if (::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts) != 0) return 0;
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The directory under which each process makes its own: MIME_TMPDIR, else
// the parent a store asked for (FileSetTempParent, "" for none), else TMPDIR,
// else /tmp; *length leaves out separators at its end. *make tells whether
// the directory is made when missing: only one asked for by name is, as
// TMPDIR and /tmp belong to the system.
const char* TempBase(const char* parent, std::size_t* length, bool* make) noexcept {
  const char* base = std::getenv("MIME_TMPDIR");
  *make = base != nullptr && *base != '\0';
  if (!*make && parent != nullptr && *parent != '\0') {
    base = parent;
    *make = true;
  }
  if (base == nullptr || *base == '\0') base = std::getenv("TMPDIR");
  if (base == nullptr || *base == '\0') base = "/tmp";
  std::size_t baseLen = std::strlen(base);
  while (baseLen > 1 && (base[baseLen - 1] == '/' || base[baseLen - 1] == '\\')) --baseLen;
  *length = baseLen;
  return base;
}

uint64_t Mix(uint64_t x) noexcept {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

class TempNames {
 public:
  ~TempNames() {
    // Only the process that made the directory removes it, and only when empty:
    // a forked child exiting must not take its parent's directory, and files
    // someone left there are theirs to keep.
    if (dir_[0] != '\0' && owner_ == ProcessId()) ::rmdir(dir_);
  }

  const char* Directory() noexcept {
    std::lock_guard<std::mutex> g(mutex_);
    return EnsureDirectory() ? dir_ : nullptr;
  }

  // The directory under which this process's own goes (see TempBase).
  std::string Parent() noexcept {
    std::lock_guard<std::mutex> g(mutex_);
    std::size_t baseLen = 0;
    bool make = false;
    const char* base = TempBase(parent_, &baseLen, &make);
    return std::string(base, baseLen);
  }

  void SetParent(const char* parent) noexcept {
    std::lock_guard<std::mutex> g(mutex_);
    std::size_t n = parent != nullptr ? std::strlen(parent) : 0;
    if (n >= sizeof parent_) n = 0;
    if (n == std::strlen(parent_) && std::memcmp(parent_, parent, n) == 0) return;
    std::memcpy(parent_, parent != nullptr ? parent : "", n);
    parent_[n] = '\0';
    // The next name comes from a directory under the new parent; the old one
    // goes if nothing was left in it.
    if (dir_[0] != '\0' && owner_ == ProcessId()) ::rmdir(dir_);
    dir_[0] = '\0';
  }

  char* NewName() noexcept {
    std::lock_guard<std::mutex> g(mutex_);
    if (!EnsureDirectory()) return nullptr;
    std::size_t dirLen = std::strlen(dir_);
    std::size_t size = dirLen + sizeof("/mimeXXXXXXXX.tmp");
    char* name = static_cast<char*>(std::malloc(size));
    if (name == nullptr) return nullptr;
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
      if (counter_ > kStemMask) {
        // Every stem of this directory is spent: start a fresh directory.
        dir_[0] = '\0';
        if (!EnsureDirectory() || std::strlen(dir_) != dirLen) break;
      }
      uint64_t stem = Permute(counter_++);
      char text[9];
      for (int i = 7; i >= 0; --i) {
        text[i] = kStemAlphabet[stem & 31];
        stem >>= 5;
      }
      text[8] = '\0';
      std::snprintf(name, size, "%s/mime%s.tmp", dir_, text);
      return name;
    }
    std::free(name);
    return nullptr;
  }

 private:
  uint64_t Permute(uint64_t n) noexcept {
    uint64_t left = (n >> 20) & 0xfffff;
    uint64_t right = n & 0xfffff;
    for (int r = 0; r < kFeistelRounds; ++r) {
      uint64_t next = left ^ (Mix(right ^ keys_[r]) & 0xfffff);
      left = right;
      right = next;
    }
    return (left << 20) | right;
  }

  // True when dir_ names our own directory, made now if need be. Looked at
  // again once a second: a directory removed under us is replaced by a new
  // one; one left by the parent of a forked process at once.
  bool EnsureDirectory() noexcept {
    if (dir_[0] != '\0' && owner_ == ProcessId()) {
      const int64_t now = CoarseNanos();
      if (now != 0 && now - checked_ < kRecheckNanos) return true;
      struct stat st;
      if (::lstat(dir_, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
          (st.st_mode & 077) == 0) {
        checked_ = now;
        return true;
      }
    }
    dir_[0] = '\0';
    std::size_t baseLen = 0;
    bool make = false;
    const char* base = TempBase(parent_, &baseLen, &make);
    if (baseLen + 64 > sizeof dir_) {
      errno = ENAMETOOLONG;
      return false;
    }
    if (make && !MakeBase(base, baseLen)) return false;
    for (int attempt = 0; attempt < kDirAttempts; ++attempt) {
      uint64_t random[1 + kFeistelRounds];
      if (!base_internal::RandomBytes(random, sizeof random)) return false;
      char path[sizeof dir_];
      std::snprintf(path, sizeof path, "%.*s/mime-%ld-%08llx", static_cast<int>(baseLen), base,
                    static_cast<long>(::getpid()),
                    static_cast<unsigned long long>(random[0] & 0xffffffffULL));
      for (char* p = path; *p; ++p)
        if (*p == '\\') *p = '/';
      if (::mkdir(path, 0700) != 0) {
        if (errno == EEXIST) continue;
        return false;
      }
      // mkdir applies the umask, which may leave the owner without rights.
      if (::chmod(path, 0700) != 0) {
        ::rmdir(path);
        return false;
      }
      std::memcpy(dir_, path, std::strlen(path) + 1);
      for (int r = 0; r < kFeistelRounds; ++r) keys_[r] = random[1 + r];
      counter_ = 0;
      owner_ = ProcessId();
      checked_ = CoarseNanos();
      return true;
    }
    return false;
  }

  // Makes the base directory and its missing parents, each 0700 (mkdir's
  // mode is never widened by the umask). False with errno set.
  static bool MakeBase(const char* base, std::size_t len) noexcept {
    char path[PATH_MAX];
    std::memcpy(path, base, len);
    path[len] = '\0';
    for (char* p = path; *p; ++p)
      if (*p == '\\') *p = '/';
    struct stat st;
    if (::stat(path, &st) == 0) {
      if (S_ISDIR(st.st_mode)) return true;
      errno = ENOTDIR;
      return false;
    }
    for (std::size_t i = 1; i <= len; ++i) {
      if (i < len && path[i] != '/') continue;
      char saved = path[i];
      path[i] = '\0';
      if (::mkdir(path, 0700) != 0 && errno != EEXIST) {
        int err = errno;
        // Some file systems refuse a mkdir of an existing directory with
        // another error (read-only, no write permission in the parent).
        if (::stat(path, &st) != 0 || !S_ISDIR(st.st_mode)) {
          errno = err;
          return false;
        }
      }
      path[i] = saved;
    }
    if (::stat(path, &st) != 0) return false;
    if (!S_ISDIR(st.st_mode)) {
      errno = ENOTDIR;
      return false;
    }
    return true;
  }

  std::mutex mutex_;
  char parent_[PATH_MAX] = {};  // FileSetTempParent's directory, "" when none
  char dir_[PATH_MAX] = {};     // the process's directory, "" until made
  pid_t owner_ = 0;             // the process that made dir_
  uint64_t keys_[kFeistelRounds] = {};
  uint64_t counter_ = 0;  // stems handed out from dir_
  int64_t checked_ = 0;   // when dir_ was last seen to be ours (CoarseNanos)
};

TempNames g_tempNames;

}  // namespace

char* FileMakeTempName(int32_t reserved, const char* reserved2) noexcept {
  (void)reserved;
  (void)reserved2;
  if (PlatformFaultHit(&PlatformFaults::failTempDir)) return nullptr;
  return g_tempNames.NewName();
}

const char* FileQueryTempDir() noexcept { return g_tempNames.Directory(); }

namespace {

// Whether a directory is the process's temporary directory, as decided once
// for each text that names one: a save and the freeing of a note ask it for
// every note, of the same few directories (the temporary one, the note
// directories of the store), and each decision by the file system takes two
// stats. Kept for the temporary directory of that text; the directories are
// the process's own and the store's, which do not change places under it.
struct TempDirDecisions {
  static constexpr std::size_t kMost = 512;  // texts kept, then all forgotten
  std::mutex lock;
  std::string temp;  // the temporary directory they were decided against
  std::map<std::string, bool> ours;
};

TempDirDecisions& Decisions() {
  static TempDirDecisions* decisions = new TempDirDecisions;
  return *decisions;
}

}  // namespace

int32_t FileQueryIsTempDir(const char* dir) noexcept {
  const char* temp = FileQueryTempDir();
  if (dir == nullptr || temp == nullptr) return 0;
  if (std::strcmp(dir, temp) == 0) return 1;
  TempDirDecisions& d = Decisions();
  std::lock_guard<std::mutex> g(d.lock);
  if (d.temp != temp) {
    d.ours.clear();
    d.temp = temp;
  }
  auto it = d.ours.find(dir);
  if (it != d.ours.end()) return it->second ? 1 : 0;
  const bool ours = FileQueryEqualNames(dir, temp) == 1;
  if (d.ours.size() >= TempDirDecisions::kMost) d.ours.clear();
  d.ours.emplace(dir, ours);
  return ours ? 1 : 0;
}

namespace {

// The process id in a name "mime-<pid>-<8 hex digits>", else 0.
long PidOfTempDirName(const char* name) noexcept {
  if (std::strncmp(name, "mime-", 5) != 0) return 0;
  const char* p = name + 5;
  long pid = 0;
  const char* digits = p;
  while (*p >= '0' && *p <= '9' && p - digits < 10) pid = pid * 10 + (*p++ - '0');
  if (p == digits || *p != '-') return 0;
  const char* hex = ++p;
  while ((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f')) ++p;
  return (p - hex == 8 && *p == '\0' && pid <= INT_MAX) ? pid : 0;
}

// Removes what a process left in its directory (files only: it makes no
// subdirectory, and links are removed, never followed), then the directory.
bool RemoveTempDir(const std::string& dir) noexcept {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    (void)::unlink((dir + "/" + e->d_name).c_str());
  }
  ::closedir(d);
  return ::rmdir(dir.c_str()) == 0;
}

}  // namespace

long FileRemoveDeadTempDirs() noexcept {
  return FileRemoveDeadTempDirsIn(g_tempNames.Parent().c_str());
}

long FileRemoveDeadTempDirsIn(const char* parentText) noexcept {
  if (parentText == nullptr || *parentText == '\0') return 0;
  const std::string parent = parentText;
  DIR* d = ::opendir(parent.c_str());
  if (d == nullptr) return 0;
  long removed = 0;
  while (dirent* e = ::readdir(d)) {
    long pid = PidOfTempDirName(e->d_name);
    if (pid <= 0 || pid == static_cast<long>(::getpid())) continue;
    // A process that is still there (or one of another user: EPERM) keeps
    // its directory; so does a directory that is not one of ours.
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    std::string dir = parent + "/" + e->d_name;
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 077) != 0)
      continue;
    if (RemoveTempDir(dir)) ++removed;
  }
  ::closedir(d);
  return removed;
}

void FileSetTempParent(const char* dir) noexcept { g_tempNames.SetParent(dir); }

}  // namespace mimeburst

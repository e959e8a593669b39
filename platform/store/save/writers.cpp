// The writers of a store in this process: the writers' lock of each store
// (see writers.h) and the notes imported here that are not saved yet.
#include "writers.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "persist_db.h"

namespace mimeburst {
namespace persist {

namespace {

constexpr const char* kNotesDir = "/notes";
constexpr const char* kNodesDir = "/nodes";  // the nodes' lock files of a shared store

// The writers' lock of each store this process writes to, and the notes it
// imported that are not saved yet.
struct Writers {
  int fd = -1;     // the notes directory, flock()ed while holds > 0
  long holds = 0;  // imports claiming a name, notes not saved yet, recoveries
  std::multiset<long> inFlight;
};

struct WriterTable {
  std::mutex lock;
  std::map<std::string, Writers> stores;
  std::map<const void*, std::pair<std::string, long>> notes;  // note object: store, id
};

WriterTable& Table() {
  static WriterTable* table = new WriterTable;
  return *table;
}

int Flock(int fd, int operation) {
  int rc;
  do {
    rc = flock(fd, operation);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// The file whose lock is the writers' lock: the notes directory, or where
// several nodes share the store, a lock file of this node's own: the nodes
// recover apart, each the work of its own processes.
int OpenLockFile(const std::string& root) {
  if (IndexConnInfo(root).empty())
    return open((root + kNotesDir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY);
  const std::string dir = root + kNodesDir;
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return -1;
  const std::string path = dir + "/" + NodeName() + ".lock";
  return open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
}

// With the table locked: one more hold on the store's lock; the first opens
// the directory and takes the lock shared (waiting while another process
// recovers the store) unless `shared` is false. -1 when the directory cannot
// be opened.
int Hold(const std::string& root, Writers& w, bool shared) {
  if (w.holds == 0) {
    w.fd = OpenLockFile(root);
    if (w.fd < 0) return -1;
    if (shared) (void)Flock(w.fd, LOCK_SH);
  }
  ++w.holds;
  return w.fd;
}

// With the table locked: one hold less; the last closes the directory, which
// lets the lock go.
void Unhold(Writers& w) {
  if (w.holds <= 0) return;
  if (--w.holds == 0 && w.fd >= 0) {
    close(w.fd);
    w.fd = -1;
  }
}

}  // namespace

RecoveryLock::RecoveryLock(const std::string& root) : root_(root) {
  WriterTable& t = Table();
  int fd;
  {
    std::lock_guard<std::mutex> g(t.lock);
    Writers& w = t.stores[root];
    const bool first = w.holds == 0;
    fd = Hold(root, w, false);
    if (fd < 0) {
      error_ = errno;
      return;
    }
    inFlight_ = std::set<long>(w.inFlight.begin(), w.inFlight.end());
    // Imports of this process that hold the lock already share it through
    // the same descriptor; only a first hold tries for it alone.
    if (!first) {
      held_ = true;
      return;
    }
    // Imports of this process that start meanwhile count on this hold and
    // never take the lock again (which would make it shared).
    exclusive_ = Flock(fd, LOCK_EX | LOCK_NB) == 0;
    held_ = true;
  }
  if (!exclusive_) (void)Flock(fd, LOCK_SH);
}

RecoveryLock::~RecoveryLock() {
  if (!held_) return;
  WriterTable& t = Table();
  std::lock_guard<std::mutex> g(t.lock);
  Writers& w = t.stores[root_];
  // Converting to shared can let the lock go for a moment; what comes then
  // is another recovery, which finds nothing of ours in between.
  if (exclusive_ && w.holds > 1) (void)Flock(w.fd, LOCK_SH);
  Unhold(w);
}

void AcquireWriter(const std::string& root) noexcept {
  WriterTable& t = Table();
  std::lock_guard<std::mutex> g(t.lock);
  (void)Hold(root, t.stores[root], true);
}

void ReleaseWriter(const std::string& root) noexcept {
  WriterTable& t = Table();
  std::lock_guard<std::mutex> g(t.lock);
  auto it = t.stores.find(root);
  if (it != t.stores.end()) Unhold(it->second);
}

void TrackNote(const void* note, const std::string& root, long id) noexcept {
  WriterTable& t = Table();
  std::lock_guard<std::mutex> g(t.lock);
  t.stores[root].inFlight.insert(id);
  t.notes[note] = {root, id};
}

void UntrackNote(const void* note) noexcept {
  WriterTable& t = Table();
  std::lock_guard<std::mutex> g(t.lock);
  auto n = t.notes.find(note);
  if (n == t.notes.end()) return;
  auto it = t.stores.find(n->second.first);
  if (it != t.stores.end()) {
    auto id = it->second.inFlight.find(n->second.second);
    if (id != it->second.inFlight.end()) it->second.inFlight.erase(id);
    Unhold(it->second);
  }
  t.notes.erase(n);
}

}  // namespace persist
}  // namespace mimeburst

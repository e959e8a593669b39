// The group commit of first saves: the notes that many threads save at the
// same time are made durable at once and their records go in one
// transaction. No thread of its own does it: a saving thread queues its job
// and waits, and the first one that finds no writer at work becomes the
// writer for all that wait (up to kGroupNotes), on its own connection; then
// the next takes what queued in the meantime.
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

#include "persist_db.h"
#include "persist_save.h"
#include "storeutil.h"

namespace mimeburst {

namespace persist {

namespace {

// The jobs that wait for a writer, per store root. The queue is a list
// through the jobs themselves: queuing never allocates.
struct GroupQueue {
  std::mutex lock;
  std::condition_variable done;
  GroupJob* head = nullptr;
  GroupJob* tail = nullptr;
  bool writing = false;  // a thread writes a group now
  pid_t owner = 0;       // the process it serves
};

// The queue of a store (kept for the life of the process); null when there
// is no memory for it. A child process gets queues of its own: the writer of
// a queue it inherited is a thread that the child does not have.
GroupQueue* QueueOf(const std::string& root) {
  static std::mutex* lock = new std::mutex;
  static auto* queues = new std::map<std::string, GroupQueue*>;
  std::lock_guard<std::mutex> g(*lock);
  STORE_TRY {
    GroupQueue*& q = (*queues)[root];
    if (q == nullptr || q->owner != getpid()) {
      q = new (std::nothrow) GroupQueue;
      if (q != nullptr) q->owner = getpid();
    }
    return q;
  }
  STORE_CATCH_BAD_ALLOC { return nullptr; }
}

constexpr const char* kRecordsWhat = "writing the records";
constexpr const char* kCommitWhat = "committing the records";

long ErrorOf(long rc) { return rc != 0 ? rc : EIO; }

// Syncs the directories that the jobs name, each once: the names the
// savers made before they queued are then durable, whatever their number.
// The first error, or 0.
int SyncDirs(GroupJob* jobs) {
  int first = 0;
  for (GroupJob* j = jobs; j != nullptr; j = j->next) {
    if (j->syncDir == nullptr || j->result != 0) continue;
    bool seen = false;
    for (GroupJob* k = jobs; k != j && !seen; k = k->next)
      seen = k->syncDir != nullptr && k->result == 0 && *k->syncDir == *j->syncDir;
    if (seen) continue;
    const int rc = storeutil::SyncDirChecked(*j->syncDir);
    if (rc != 0 && first == 0) first = rc;
  }
  return first;
}

// The file system of the jobs synced once, where the store's way says so and
// every job is on it (one store: one queue). False when the other way is to
// be taken: a job that syncs its files, or a sync that failed (the sync of
// each file then says which job's file it was).
bool SyncFileSystemOf(GroupJob* jobs) {
  const std::string* dir = nullptr;
  for (GroupJob* j = jobs; j != nullptr; j = j->next) {
    if (j->result != 0) continue;
    if (j->batchSync != BatchSync::kFileSystem) return false;
    if (dir == nullptr) dir = j->syncDir;
  }
  return dir == nullptr || SyncFileSystem(*dir) == 0;
}

constexpr const char* kFilesWhat = "making the note's files durable";
constexpr const char* kSwitchWhat = "replacing the note file";
constexpr const char* kNamesWhat = "making the note file's name durable";

void FailLive(GroupJob* jobs, long rc, const char* what) {
  for (GroupJob* j = jobs; j != nullptr; j = j->next)
    if (j->result == 0) {
      j->result = rc;
      j->what = what;
    }
}

// The files of every job durable, with the names that the directories give
// them: a job whose file cannot be synced fails alone.
void MakeFilesDurable(GroupJob* jobs) {
  bool any = false;
  for (GroupJob* j = jobs; j != nullptr && !any; j = j->next)
    any = (j->newFiles != nullptr && !j->newFiles->empty()) || j->switchNote != nullptr;
  if (!any || SyncFileSystemOf(jobs)) return;
  for (GroupJob* j = jobs; j != nullptr; j = j->next) {
    if (j->newFiles == nullptr || j->result != 0) continue;
    for (const std::string& f : *j->newFiles) {
      const int rc = SyncFile(f);
      if (rc == 0) continue;
      j->result = rc;
      j->what = kFilesWhat;
      break;
    }
  }
  const int rc = SyncDirs(jobs);
  if (rc != 0) FailLive(jobs, rc, kFilesWhat);
}

// Every job's note file switched, and the new names durable.
void SwitchNotes(GroupJob* jobs) {
  bool any = false;
  for (GroupJob* j = jobs; j != nullptr; j = j->next) {
    if (j->switchNote == nullptr || j->result != 0) continue;
    j->result = j->switchNote(j->switchContext);
    if (j->result != 0) j->what = kSwitchWhat;
    any = any || j->result == 0;
  }
  if (!any) return;
  const int rc = SyncFileSystemOf(jobs) ? 0 : SyncDirs(jobs);
  if (rc != 0) FailLive(jobs, rc, kNamesWhat);
}

// Runs the jobs in one transaction, each under a savepoint of its own so
// that a job that fails takes back only its own rows. The commit is not
// synced: see SaveFirst.
void WriteGroup(IndexConnection* db, GroupJob* jobs) {
  for (GroupJob* j = jobs; j != nullptr; j = j->next) j->result = 0;
  MakeFilesDurable(jobs);
  SwitchNotes(jobs);
  bool live = false;
  for (GroupJob* j = jobs; j != nullptr && !live; j = j->next) live = j->result == 0;
  if (!live) return;
  CommitWithoutSync unsynced(db);
  long src = BeginWrite(db);
  if (src != 0) {
    FailLive(jobs, ErrorOf(src), "locking the index database");
    return;
  }
  bool any = false;
  for (GroupJob* j = jobs; j != nullptr; j = j->next) {
    if (j->result != 0) continue;  // its files failed: no records
    src = Savepoint(db);
    if (src != 0) {
      j->result = ErrorOf(src);
      j->what = kRecordsWhat;
      continue;
    }
    j->what = kRecordsWhat;
    j->result = j->run(j->context, db, &j->what);
    if (j->result == 0) {
      any = true;
      ReleaseSavepoint(db);
      continue;
    }
    RollbackToSavepoint(db);
    if (!InTransaction(db)) {
      // The failure took the whole transaction with it (a full disk, an I/O
      // error): the jobs before lost their rows too, and those after fail
      // the same way.
      const long lost = j->result;
      for (GroupJob* k = jobs; k != nullptr; k = k->next)
        if (k != j && (k->what == kRecordsWhat || k->result == 0)) {
          k->result = lost;
          k->what = kCommitWhat;
        }
      return;
    }
  }
  if (!any) {
    Rollback(db);
    return;
  }
  // The full-text index takes the rows that wait for it once there are
  // enough of them (a group of notes costs it about what one does).
  src = CatchUpSearch(db, kSearchCatchUp);
  if (src == 0) src = Commit(db);
  if (src == 0) return;
  Rollback(db);
  for (GroupJob* j = jobs; j != nullptr; j = j->next)
    if (j->result == 0) {
      j->result = ErrorOf(src);
      j->what = kCommitWhat;
    }
}

}  // namespace

long CommitInGroup(const std::string& root, IndexConnection* db, GroupJob* job) {
  job->next = nullptr;
  job->finished = false;
  GroupQueue* q = QueueOf(root);
  if (q == nullptr) {
    // No memory for a queue: the job is a group of its own.
    WriteGroup(db, job);
    return job->result;
  }
  std::unique_lock<std::mutex> g(q->lock);
  if (q->tail != nullptr) {
    q->tail->next = job;
  } else {
    q->head = job;
  }
  q->tail = job;
  while (!job->finished) {
    if (q->writing) {
      q->done.wait(g);
      continue;
    }
    q->writing = true;
    // At most kGroupNotes, so that a note's wait is bounded whatever the
    // number of savers; the rest go with the next group.
    GroupJob* group = q->head;
    GroupJob* last = group;
    for (int n = 1; n < kGroupNotes && last->next != nullptr; ++n) last = last->next;
    q->head = last->next;
    if (q->head == nullptr) q->tail = nullptr;
    last->next = nullptr;
    g.unlock();
    WriteGroup(GroupConnection(db), group);
    g.lock();
    for (GroupJob* j = group; j != nullptr;) {
      GroupJob* next = j->next;  // read before the job's owner may return
      j->finished = true;
      j = next;
    }
    q->writing = false;
    q->done.notify_all();
  }
  return job->result;
}

}  // namespace persist

}  // namespace mimeburst

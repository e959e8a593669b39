// The journal of the saves: what a save that did not finish left is brought
// back to one whole state, by the next save of the note, a reader of it or
// the recovering open of the store (see persist.cpp for the steps of a save).
#include "journal.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "notedirs.h"
#include "persist_db.h"
#include "persist_files.h"
#include "persist_save.h"
#include "storeutil.h"

namespace mimeburst {

namespace persist {

namespace {

// Saves in progress in this process, by token: a journal row of this process
// whose token is not here belongs to a save that failed and could not clean up.
struct LiveSaves {
  std::mutex lock;
  std::set<int64_t> tokens;
  std::atomic<int64_t> next{1};
};
LiveSaves& Live() {
  static LiveSaves* live = new LiveSaves;
  return *live;
}

}  // namespace

LiveToken::LiveToken() : token_(Live().next.fetch_add(1)) {
  std::lock_guard<std::mutex> g(Live().lock);
  Live().tokens.insert(token_);
}

LiveToken::~LiveToken() {
  std::lock_guard<std::mutex> g(Live().lock);
  Live().tokens.erase(token_);
}

namespace {

bool OwnerAlive(int64_t pid, int64_t token) {
  if (pid == static_cast<int64_t>(getpid())) {
    std::lock_guard<std::mutex> g(Live().lock);
    return Live().tokens.count(token) != 0;
  }
  if (pid <= 0 || pid > INT_MAX) return false;
  return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// True when the row is of a save on another node of a store whose index is
// shared: whether its process runs can only be told there, and that node's
// recovering open settles it.
bool OwnersElsewhere(IndexConnection* db, const persist::JournalRow& row) {
  if (row.ownerNode.empty() || row.ownerPid == 0 || row.ownerNode == persist::NodeName())
    return false;
  return persist::IsShared(db);
}

// Brings a note whose last save did not finish back to a whole state. Runs
// with the write lock held. `notesDir`: the directory of the note's files.
// The journal row tells which way: not committed, the kept note file comes
// back and the new files go; committed, the files of the previous state go.
// Returns 0 or an errno-like error; EBUSY when the row belongs to a save that
// is still running.
long Recover(IndexConnection* db, const std::string& notesDir, long id) {
  persist::JournalRow row;
  int found = persist::JournalRead(db, id, &row);
  if (found < 0) return EIO;
  if (found == 0) return 0;
  if (OwnersElsewhere(db, row) || OwnerAlive(row.ownerPid, row.ownerToken)) return EBUSY;
  std::vector<std::string> current;
  long rc = persist::QueryPartFiles(db, id, &current);
  if (rc != 0) return rc;
  std::string note = notesDir + "/" + IdText(id) + kNoteExtension;
  std::string prev = note + kPrevSuffix;
  if (row.state == persist::kJournalOpen) {
    // When both names hold the same file (the crash came before the switch),
    // rename does nothing and the unlink below drops the second name.
    if (Exists(prev)) (void)rename(prev.c_str(), note.c_str());
    (void)unlink(prev.c_str());
    const NameSet kept = SetOf(current);
    for (const std::string& f : row.newFiles)
      if (!Contains(kept, f)) (void)unlink((notesDir + "/" + f).c_str());
    if (!row.tempFile.empty()) (void)unlink((notesDir + "/" + row.tempFile).c_str());
  } else {
    (void)unlink(prev.c_str());
    const NameSet kept = SetOf(current);
    for (const std::string& f : row.oldFiles)
      if (!Contains(kept, f)) (void)unlink((notesDir + "/" + f).c_str());
  }
  storeutil::SyncDir(notesDir);
  MIME_LOG(persist::kSource, 4, "VQOBJSave: completed an unfinished save of note %ld (%s)", id,
           row.state == persist::kJournalOpen ? "rolled back" : "committed");
  return persist::JournalDelete(db, id);
}

}  // namespace

long SettleJournal(IndexConnection* db, const std::string& notesDir, long id) noexcept {
  persist::JournalRow row;
  const int found = persist::JournalRead(db, id, &row);
  if (found <= 0) return found < 0 ? EIO : 0;
  return Recover(db, notedirs::NoteDirOf(notesDir, id), id);
}

long SettleJournalIn(IndexConnection* db, const std::string& noteDir, long id) noexcept {
  return Recover(db, noteDir, id);
}

// Finishes a save of the note that a crash interrupted, so that a reader sees
// one whole state.
void SettleJournalForRead(IndexConnection* db, const std::string& notesDir, long id) noexcept {
  persist::JournalRow row;
  if (persist::JournalRead(db, id, &row) != 1) return;
  if (OwnersElsewhere(db, row) || OwnerAlive(row.ownerPid, row.ownerToken)) return;
  if (persist::BeginWrite(db) != 0) return;
  if (Recover(db, notedirs::NoteDirOf(notesDir, id), id) != 0 || persist::Commit(db) != 0)
    persist::Rollback(db);
}

}  // namespace persist

}  // namespace mimeburst

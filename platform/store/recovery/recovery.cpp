// Opening a store for writing: the writers' lock, settling what processes
// that are gone left half done, and indexing the note files that have no
// records (the index is derived from the note files and their part files).
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "journal.h"
#include "mimeburst/store/catalog.h"
#include "mimeburst/store/content.h"
#include "mimeburst/store/store.h"
#include "notedirs.h"
#include "persist_db.h"
#include "storeutil.h"
#include "writers.h"

namespace mimeburst {

namespace {

using persist::IndexConnection;
using persist::RecoveryLock;
using persist::Stmt;

constexpr const char* kNotesDir = "/notes";
constexpr const char* kNoteExtension = ".msg";
constexpr const char* kNewNoteSuffix = ".new";    // a burst note being written
constexpr const char* kPrevNoteSuffix = ".prev";  // a note file kept while it is switched
constexpr const char* kCatalogFiles[] = {"/store.db", "/store.db-wal", "/store.db-shm"};
constexpr const char* kDamagedSuffix = ".damaged";
// A note file that the open cannot read again is set aside here, beside a
// reason file "<id>.msg.reason", rather than read again at every open.
constexpr const char* kQuarantineDir = "/quarantine";
constexpr const char* kReasonSuffix = ".reason";
// "<id>.msg.tries" beside a note file without records: how many reads of it
// did not end well, and why the last one failed (none: its process ended in
// it). Made by the first such read, removed by one that indexes the note.
constexpr const char* kTriesSuffix = ".tries";
// The note file that the open reads again now ("notes/.reading", of this
// node where several share the store): what a process that ended while
// reading leaves.
constexpr const char* kReadingName = "/.reading";
constexpr long kReadAttempts = 2;  // reads that fail or end the process before it is set aside

using storeutil::SyncDir;

bool EndsWith(const std::string& s, const char* tail) {
  std::size_t n = std::strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

std::set<long> Ids(IndexConnection* db, const char* sql) {
  std::set<long> out;
  Stmt s(db, sql);
  while (s.Step() == persist::StepResult::kRow) out.insert(static_cast<long>(s.ColumnInt(0)));
  return out;
}

bool Recorded(IndexConnection* db, long id) {
  Stmt s(db, "SELECT 1 FROM notes WHERE id=?1");
  s.BindInt(1, id);
  return s.Step() == persist::StepResult::kRow;
}

// Completes or rolls back every save whose process is gone.
long SettleJournals(IndexConnection* db, const std::string& notesDir) {
  long settled = 0;
  for (long id : Ids(db, "SELECT note_id FROM pending ORDER BY note_id")) {
    if (persist::BeginWrite(db) != 0) {
      persist::Rollback(db);
      continue;
    }
    persist::JournalRow row;
    bool found = persist::JournalRead(db, id, &row) == 1;
    if (found && persist::SettleJournal(db, notesDir, id) == 0 && persist::Commit(db) == 0) {
      ++settled;
    } else {
      persist::Rollback(db);  // a save still running keeps its row
    }
  }
  return settled;
}

// Drops every record (the journal is settled and no other process writes).
// *had: the notes that had records.
long DropRecords(IndexConnection* db, long* dropped, std::set<long>* had) {
  long rc = persist::BeginWrite(db);
  if (rc == 0) {
    *had = Ids(db, "SELECT id FROM notes");
    *dropped = static_cast<long>(had->size());
  }
  const char* deletes[] = {"DELETE FROM fields",     "DELETE FROM params",
                           "DELETE FROM addresses",  "DELETE FROM parts",
                           "DELETE FROM containers", "DELETE FROM search_text",
                           "DELETE FROM notes"};
  for (const char* sql : deletes)
    if (rc == 0) rc = persist::ExecSql(db, sql);
  if (rc == 0) rc = persist::Commit(db);
  if (rc != 0) persist::Rollback(db);
  return rc;
}

// Keeps an index that SQLite cannot read beside the store, for whoever wants
// to look at it, so that a new one can be made.
int MoveAside(const std::string& root) {
  for (const char* name : kCatalogFiles) {
    std::string from = root + name;
    std::string to = from + kDamagedSuffix;
    if (rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT) return errno;
  }
  SyncDir(root);
  return 0;
}

// The files of the notes directory and of its note directories that the
// open looks at, each named relative to the notes directory
// ("42/00000042.msg", or "00000042.msg" in the notes directory itself).
struct NotesListing {
  std::vector<std::pair<long, std::string>> noteFiles;  // id, name
  std::vector<std::pair<long, std::string>> newNotes;   // "<id>.msg.new"
  std::vector<std::string> partialCopies;               // ".tmp-*" (a copy's, a move's)
  // "<id>.<n>.<ext>" (n > 0) and "<id>.msg.prev", by id: what a save makes
  // beside a note file. The kept original "<id>.0.eml" is not among them.
  std::map<long, std::vector<std::string>> madeBySave;
  std::vector<std::pair<long, std::string>> tries;  // "<id>.msg.tries"
};

// The id of a part file's base name "<id>.<n>.<ext>" with n > 0, else 0.
long PartFileId(const std::string& name) {
  std::size_t dot = name.find('.');
  if (dot == 0 || dot == std::string::npos || dot > 18) return 0;
  std::size_t n = dot + 1;
  std::size_t end = n;
  while (end < name.size() && name[end] >= '0' && name[end] <= '9') ++end;
  if (end == n || end >= name.size() || name[end] != '.') return 0;
  if (name.find_first_not_of('0', n) >= end) return 0;  // part 0: the kept original
  for (std::size_t i = 0; i < dot; ++i)
    if (name[i] < '0' || name[i] > '9') return 0;
  return std::strtol(name.c_str(), nullptr, 10);
}

// The base name of a name relative to the notes directory.
std::string BaseName(const std::string& name) {
  const std::size_t slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

// A name of the listing: `base` in the note directory `sub` ("" for the
// notes directory itself). A file of a note that lies in another note's
// directory is no file of the store: it is not listed.
void ListName(const std::string& sub, const char* base, const std::string& copyPrefix,
              NotesListing* out) {
  const std::string name = base;
  auto belongs = [&sub](long id) { return sub.empty() || notedirs::DirName(id) == sub; };
  auto relative = [&sub, &name] { return sub.empty() ? name : sub + "/" + name; };
  if (name.compare(0, copyPrefix.size(), copyPrefix) == 0) {
    out->partialCopies.push_back(relative());
  } else if (EndsWith(name, kNewNoteSuffix)) {
    std::string note = name.substr(0, name.size() - std::strlen(kNewNoteSuffix));
    long id = persist::NoteFileId(note.c_str());
    if (id != 0 && belongs(id)) out->newNotes.emplace_back(id, relative());
  } else if (long id = persist::NoteFileId(name.c_str())) {
    if (belongs(id)) out->noteFiles.emplace_back(id, relative());
  } else if (EndsWith(name, kPrevNoteSuffix)) {
    std::string note = name.substr(0, name.size() - std::strlen(kPrevNoteSuffix));
    long prevId = persist::NoteFileId(note.c_str());
    if (prevId != 0 && belongs(prevId)) out->madeBySave[prevId].push_back(relative());
  } else if (EndsWith(name, kTriesSuffix)) {
    std::string note = name.substr(0, name.size() - std::strlen(kTriesSuffix));
    long triedId = persist::NoteFileId(note.c_str());
    if (triedId != 0 && belongs(triedId)) out->tries.emplace_back(triedId, relative());
  } else if (long partId = PartFileId(name)) {
    if (belongs(partId)) out->madeBySave[partId].push_back(relative());
  }
}

NotesListing ListNotes(const std::string& notesDir) {
  NotesListing out;
  const std::string copyPrefix = persist::PartialCopyPrefix(false);  // of any node
  notedirs::ForEachName(notesDir, [&](const std::string& sub, const char* name) {
    ListName(sub, name, copyPrefix, &out);
    return false;
  });
  std::sort(out.noteFiles.begin(), out.noteFiles.end());
  return out;
}

// Removes the files among `made` ("<id>.<n>.<ext>", relative to the notes
// directory) that the records of the note do not name, but those in `kept`
// (base names). True when one went.
bool RemoveUnrecorded(IndexConnection* db, const std::string& notesDir, long id,
                      const std::vector<std::string>& made, const std::set<std::string>& kept) {
  std::vector<std::string> recorded;
  if (persist::QueryPartFiles(db, id, &recorded) != 0) return false;
  std::set<std::string> keep(recorded.begin(), recorded.end());
  keep.insert(kept.begin(), kept.end());
  bool removed = false;
  for (const std::string& f : made) {
    if (EndsWith(f, kPrevNoteSuffix) || keep.count(BaseName(f)) != 0) continue;
    if (unlink((notesDir + "/" + f).c_str()) == 0) removed = true;
  }
  return removed;
}

// Logs each part file that the note file at `path` names and that is not a
// regular file beside it (missing, or a symbolic link, which the parse does
// not follow), and counts it. Returns their names.
std::set<std::string> CheckPartFiles(const std::string& path, const char* who,
                                     MailStoreRecovery* r) {
  std::set<std::string> bad;
  const std::string base = BaseName(path);
  const std::string stem = base.substr(0, base.find('.'));
  const std::string dir = storeutil::DirOf(path);
  for (const auto& [part, type] : persist::NamedPartFiles(path, stem)) {
    struct stat st;
    const std::string file = dir + "/" + part;
    const char* what = nullptr;
    if (lstat(file.c_str(), &st) != 0)
      what = errno == ENOENT ? "is missing" : "cannot be looked at";
    else if (S_ISLNK(st.st_mode))
      what = "is a symbolic link, not a file of the store";
    else if (!S_ISREG(st.st_mode))
      what = "is not a regular file";
    if (what == nullptr) continue;
    MIME_LOG(persist::kSource, 5,
             "%s: the part file %s (%s) that the note file %s names %s; that part's bytes are "
             "not in the records",
             who, file.c_str(), type.c_str(), path.c_str(), what);
    ++r->partFilesMissing;
    bad.insert(part);
  }
  return bad;
}

// Reads of a note file that began and did not end well, and the reason of
// the last one that failed (empty: its process ended while reading).
struct Tries {
  long count = 0;
  std::string reason;
};

Tries ReadTries(const std::string& file) {
  Tries t;
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return t;
  char text[1024];
  ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return t;
  text[n] = '\0';
  char* end = nullptr;
  t.count = std::strtol(text, &end, 10);
  if (t.count < 0) t.count = 0;
  if (end != nullptr && *end == '\n') {
    t.reason = end + 1;
    while (!t.reason.empty() && t.reason.back() == '\n') t.reason.pop_back();
  }
  return t;
}

// Not synced: a power loss that takes it costs one read more.
void WriteTries(const std::string& file, const Tries& t) {
  int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) return;
  const std::string text = std::to_string(t.count) + "\n" + t.reason + "\n";
  (void)!write(fd, text.data(), text.size());
  close(fd);
}

// The id of the note file being read again, in one small file for the whole
// open, written in place before and after each read and not synced (a power
// loss that takes it costs one read more). A process that ends while reading
// leaves the id there; the next open counts that read against the note.
class ReadingMarker {
 public:
  ReadingMarker(const std::string& notesDir, bool shared)
      : path_(notesDir + kReadingName + (shared ? "-" + persist::NodeName() : std::string())) {}
  ~ReadingMarker() {
    if (fd_ >= 0) close(fd_);
    (void)unlink(path_.c_str());
  }
  ReadingMarker(const ReadingMarker&) = delete;
  ReadingMarker& operator=(const ReadingMarker&) = delete;

  // The note that a process which ended was reading, 0 for none.
  long Left() const { return storeutil::ReadNumberFile(path_); }
  // Says that note `id` is being read (0: none).
  void Set(long id) {
    if (fd_ < 0) fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd_ < 0) return;
    char text[32];
    const int n = std::snprintf(text, sizeof text, "%020ld\n", id);
    if (n > 0) (void)!pwrite(fd_, text, static_cast<std::size_t>(n), 0);
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// Failures of a read that say nothing of the note: the store could not take
// its records for now. They do not count towards setting it aside.
bool StoreFailure(long rc) {
  return rc == ENOSPC || rc == EDQUOT || rc == EBUSY || rc == EAGAIN || rc == EROFS ||
         rc == ENOTCONN || rc == EINTR;
}

// Moves the note file `name` into ROOT/quarantine/ beside a file that says
// why. Its id is never given again (the highest-id floor), its part files
// stay where its note file names them. True when done.
bool SetAside(const std::string& root, const std::string& notesDir, long id,
              const std::string& name, const std::string& why, const char* who) {
  const std::string dir = root + kQuarantineDir;
  const std::string from = notesDir + "/" + name;
  const std::string to = dir + "/" + BaseName(name);
  int err = storeutil::RaiseIdFloor(root, id);
  if (err == 0 && mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) err = errno;
  if (err == 0) {
    // The reason says first where the note file was: reindex brings it back
    // there, beside its part files.
    const std::string reason = "notes/" + name + ": " + why +
                               "\nmimeburst reindex moves it back to notes/ and reads it again.\n";
    const std::string reasonFile = to + kReasonSuffix;
    int fd = open(reasonFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) {
      err = errno;
    } else {
      if (write(fd, reason.data(), reason.size()) != static_cast<ssize_t>(reason.size()) ||
          fsync(fd) != 0)
        err = errno != 0 ? errno : EIO;
      close(fd);
    }
    if (err == 0 && rename(from.c_str(), to.c_str()) != 0) err = errno;
    if (err != 0) (void)unlink(reasonFile.c_str());
  }
  if (err != 0) {
    MIME_LOG(persist::kSource, 5,
             "%s: the note file %s could not be read again (%s) and cannot be set aside in %s: "
             "%s",
             who, from.c_str(), why.c_str(), dir.c_str(), std::strerror(err));
    return false;
  }
  SyncDir(dir);
  (void)unlink((from + kTriesSuffix).c_str());
  MIME_LOG(persist::kSource, 5,
           "%s: the note file %s could not be read again (%s); set aside as %s, not read at the "
           "next opens: mimeburst reindex tries it again",
           who, from.c_str(), why.c_str(), to.c_str());
  return true;
}

// Where in notes/ the note file `base` set aside was, as the first line of
// its reason file says ("notes/42/00000042.msg: ..."): "42/00000042.msg",
// or "00000042.msg" for a store made before the note directories; its note
// directory when the reason file says neither.
std::string SetAsideFrom(const std::string& reasonFile, const std::string& base) {
  const std::string own = notedirs::DirName(persist::NoteFileId(base.c_str())) + "/" + base;
  int fd = open(reasonFile.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return own;
  char text[64];
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return own;
  const std::string line(text, static_cast<std::size_t>(n));
  if (line.rfind("notes/" + base + ": ", 0) == 0) return base;
  return own;
}

// Reindex: brings every note file set aside back into notes/, to be read
// once more: a read that fails or ends its process sets it aside again.
long BringBackSetAside(const std::string& root, const std::string& notesDir) {
  const std::string dir = root + kQuarantineDir;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return 0;
  std::vector<std::string> names;
  while (dirent* e = readdir(d))
    if (persist::NoteFileId(e->d_name) > 0) names.emplace_back(e->d_name);
  closedir(d);
  long back = 0;
  for (const std::string& name : names) {
    const std::string from = dir + "/" + name;
    const std::string to = notesDir + "/" + SetAsideFrom(from + kReasonSuffix, name);
    const std::string toDir = storeutil::DirOf(to);
    struct stat st;
    if (lstat(to.c_str(), &st) == 0) continue;  // a note file of that name is there: left alone
    if (toDir != notesDir && notedirs::MakeNoteDir(toDir) != 0) continue;
    if (rename(from.c_str(), to.c_str()) != 0) continue;
    (void)unlink((from + kReasonSuffix).c_str());
    WriteTries(to + kTriesSuffix, Tries{kReadAttempts - 1, std::string()});
    ++back;
    SyncDir(toDir);
    MIME_LOG(persist::kSource, 4,
             "MailStoreReindex: the note file %s set aside earlier is read again", to.c_str());
  }
  if (back > 0) (void)rmdir(dir.c_str());  // when nothing else is left in it
  return back;
}

// The part files of notes that have no note file, no records and no save
// under way: what a first save of a new note (MailStoreNewNote) made before a
// crash, when its note file was still the empty name it had claimed (which
// goes as any such name). A note file set aside keeps its part files.
void RemoveOrphanedParts(const std::string& root, const std::string& notesDir,
                         const NotesListing& files, const std::set<long>& recorded,
                         const std::set<long>& pending, const RecoveryLock& lock,
                         std::set<std::string>* removedIn) {
  for (const auto& [id, names] : files.madeBySave) {
    if (recorded.count(id) != 0 || pending.count(id) != 0 || lock.ImportedHere(id)) continue;
    // Looked at now: the open may have just removed an empty note file. A
    // note file in either place keeps the files of its id.
    char note[48], aside[48];
    std::snprintf(note, sizeof note, "/%08ld%s", id, kNoteExtension);
    std::snprintf(aside, sizeof aside, "%s/%08ld%s", kQuarantineDir, id, kNoteExtension);
    struct stat st;
    if (lstat((notesDir + note).c_str(), &st) == 0 ||
        lstat((notedirs::NewNoteDir(notesDir, id) + note).c_str(), &st) == 0 ||
        lstat((root + aside).c_str(), &st) == 0)
      continue;
    for (const std::string& name : names) {
      const std::string path = notesDir + "/" + name;
      if (unlink(path.c_str()) == 0) removedIn->insert(storeutil::DirOf(path));
    }
  }
}

// The notes that other nodes imported and that have no records yet.
std::set<long> ForeignImports(IndexConnection* db) {
  std::set<long> out;
  Stmt s(db,
         "SELECT i.note_id FROM imports i LEFT JOIN notes n ON n.id = i.note_id"
         " WHERE n.id IS NULL AND i.node <> ?1");
  const std::string node = persist::NodeName();
  s.BindText(1, node);
  while (s.Step() == persist::StepResult::kRow) out.insert(static_cast<long>(s.ColumnInt(0)));
  return out;
}

// With no other writer: removes what never became part of a note and indexes
// (or, when empty, removes) the note files without records.
// `foreign`: the notes that other nodes imported and have not recorded yet
// are left alone, and `ownCopies` is the prefix of this node's partial
// copies ("": every one), where several nodes share the store: their work in
// progress is left alone. The other nodes' imports are read after the
// directory: a note file listed was made after its import's row, which the
// read then finds (read before, a name claimed in between would be taken for
// a leftover and removed under the other node's save).
// `reindex`: every record was dropped first, and `dropped` names the notes
// that had them; an empty note file
// among them is a message (an empty one), not a name an import claimed.
// Returns the highest id among the note files it found.
// The check that CheckNoteFiles makes, a step a method.
class NoteFileCheck {
 public:
  NoteFileCheck(Environment* ev, SSESSION* session, IndexConnection* db,
                const std::string& notesDir, const RecoveryLock& lock, MailStoreRebuildFn rebuild,
                void* context, MailStoreRecovery* r, bool reindex, const std::set<long>& dropped)
      : ev_(ev),
        session_(session),
        db_(db),
        notesDir_(notesDir),
        root_(storeutil::DirOf(notesDir)),
        lock_(lock),
        rebuild_(rebuild),
        context_(context),
        r_(r),
        dropped_(dropped),
        who_(reindex ? "MailStoreReindex" : "MailStoreOpenForWriting") {}
  NoteFileCheck(const NoteFileCheck&) = delete;
  NoteFileCheck& operator=(const NoteFileCheck&) = delete;

  long Run(bool foreign, const std::string& ownCopies) {
    // In this order: a note that another process records meanwhile is then
    // in one of the sets at least.
    files_ = ListNotes(notesDir_);
    pending_ = Ids(db_, "SELECT note_id FROM pending");
    if (foreign) {
      const std::set<long> others = ForeignImports(db_);
      pending_.insert(others.begin(), others.end());
    }
    recorded_ = Ids(db_, "SELECT id FROM notes");
    for (const auto& [id, name] : files_.noteFiles) present_.emplace(id, name);
    // The notes whose reads did not all end well, by their count file's name.
    tried_.insert(files_.tries.begin(), files_.tries.end());
    ReadingMarker reading(notesDir_, persist::IsShared(db_));
    reading_ = &reading;
    CountReadThatDied();
    DropTriesOfSettledNotes();
    RemoveLeftovers(ownCopies);
    for (const auto& [id, name] : files_.noteFiles) {
      if (recorded_.count(id) != 0 || pending_.count(id) != 0 || lock_.ImportedHere(id)) continue;
      CheckUnrecorded(id, name);
    }
    reading_ = nullptr;
    RemoveOrphanedParts(root_, notesDir_, files_, recorded_, pending_, lock_, &removedIn_);
    for (const std::string& dir : removedIn_) SyncDir(dir);
    return files_.noteFiles.empty() ? 0 : files_.noteFiles.back().first;  // sorted by id
  }

 private:
  // Removes a file named relative to notes/, noting its directory for the
  // sync at the end.
  bool Remove(const std::string& name) {
    const std::string path = notesDir_ + "/" + name;
    if (unlink(path.c_str()) != 0) return false;
    removedIn_.insert(storeutil::DirOf(path));
    return true;
  }

  // An open that ended while reading a note file: that read counts.
  void CountReadThatDied() {
    const long died = reading_->Left();
    if (died <= 0 || present_.count(died) == 0) return;
    auto it = tried_.emplace(died, present_[died] + kTriesSuffix).first;
    const Tries t = ReadTries(notesDir_ + "/" + it->second);
    WriteTries(notesDir_ + "/" + it->second, Tries{t.count + 1, std::string()});
  }

  // The count of reads of a note that is recorded now, or gone, is over.
  void DropTriesOfSettledNotes() {
    for (auto it = tried_.begin(); it != tried_.end();) {
      const long id = it->first;
      if ((recorded_.count(id) != 0 || present_.count(id) == 0) && pending_.count(id) == 0 &&
          !lock_.ImportedHere(id)) {
        (void)Remove(it->second);
        it = tried_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Partial copies (this node's only, where `ownCopies` is set), burst notes
  // being written by saves that are gone, and the note files kept by first
  // saves that then finished (the switch is done and the note recorded).
  void RemoveLeftovers(const std::string& ownCopies) {
    for (const std::string& name : files_.partialCopies) {
      const std::string base = BaseName(name);
      if (!ownCopies.empty() && base.compare(0, ownCopies.size(), ownCopies) != 0) continue;
      if (Remove(name)) ++r_->partialCopiesRemoved;
    }
    for (const auto& [id, name] : files_.newNotes) {
      if (pending_.count(id) != 0) continue;
      if (Remove(name)) ++r_->partialCopiesRemoved;
    }
    for (const auto& [id, names] : files_.madeBySave) {
      if (recorded_.count(id) == 0 || pending_.count(id) != 0) continue;
      for (const std::string& name : names)
        if (EndsWith(name, kPrevNoteSuffix)) (void)Remove(name);
    }
  }

  // A note file without records: removed when it is a claimed name only,
  // set aside when its reads keep failing, else read again.
  void CheckUnrecorded(long id, const std::string& name) {
    // A first save that did not commit leaves the note file it kept during
    // the switch, and part files that no record names.
    const auto made = files_.madeBySave.find(id);
    if (made != files_.madeBySave.end()) {
      for (const std::string& f : made->second)
        if (EndsWith(f, kPrevNoteSuffix)) (void)Remove(f);
    }
    const std::string path = notesDir_ + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    if (st.st_size == 0 && dropped_.count(id) == 0) {
      // A name claimed by an import that never wrote the message into it.
      if (Remove(name)) ++r_->notesRemoved;
      return;
    }
    // A note file whose reads failed, or ended their process (a parse that
    // ran out of memory under a cap aborts), is set aside rather than read
    // again: every later open would meet it first and the store would take
    // no more mail.
    const Tries tries =
        rebuild_ != nullptr && tried_.count(id) != 0 ? ReadTries(path + kTriesSuffix) : Tries();
    if (tries.count >= kReadAttempts) {
      const std::string why = !tries.reason.empty() ? tries.reason
                                                    : "the process ended while reading it, " +
                                                          std::to_string(tries.count) + " times";
      if (SetAside(root_, notesDir_, id, name, why, who_)) {
        ++r_->notesQuarantined;
        removedIn_.insert(storeutil::DirOf(path));
      } else {
        ++r_->notesLeft;
      }
      return;
    }
    ReadAgain(id, name, path, tries, made != files_.madeBySave.end() ? &made->second : nullptr);
  }

  // Reads a note file again for its records; counts a failed read against
  // it. `made`: the files a save made beside it, if any.
  void ReadAgain(long id, const std::string& name, const std::string& path, const Tries& tries,
                 const std::vector<std::string>* made) {
    if (rebuild_ != nullptr) reading_->Set(id);
    // Named part files that are not there are said before the parse, which
    // reads such a part from the note file and finds nothing of it; one that
    // is a link is kept for whoever looks into it.
    const std::set<std::string> badParts = CheckPartFiles(path, who_, r_);
    long rc = rebuild_ != nullptr ? rebuild_(ev_, session_, id, path.c_str(), context_) : ENOSYS;
    if (rebuild_ != nullptr) reading_->Set(0);
    const std::string triesFile = path + kTriesSuffix;
    if (rc == 0 && Recorded(db_, id)) {
      if (tries.count > 0) (void)unlink(triesFile.c_str());
      ++r_->notesIndexed;
      // A burst note reads its parts from the files beside it; those it
      // does not name (no record holds them now) are a save's that never
      // committed.
      if (made != nullptr && RemoveUnrecorded(db_, notesDir_, id, *made, badParts))
        removedIn_.insert(storeutil::DirOf(path));
      return;
    }
    if (rebuild_ != nullptr) {
      const long failed = rc != 0 ? rc : static_cast<long>(EIO);
      // A failure of the store is not the note's: as many tries left as before.
      if (!StoreFailure(failed)) {
        const Tries now{tries.count + 1,
                        std::string("reading it again failed ") + std::to_string(tries.count + 1) +
                            " times, last: " + std::strerror(static_cast<int>(failed))};
        if (now.count >= kReadAttempts && SetAside(root_, notesDir_, id, name, now.reason, who_)) {
          ++r_->notesQuarantined;
          removedIn_.insert(storeutil::DirOf(path));
          return;
        }
        WriteTries(triesFile, now);
      }
    }
    ++r_->notesLeft;
    MIME_LOG(persist::kSource, 5,
             "MailStoreOpenForWriting: the note file %s has no records and could not be read "
             "again; rc=%ld",
             path.c_str(), rc != 0 ? rc : static_cast<long>(EIO));
  }

  Environment* ev_;
  SSESSION* session_;
  IndexConnection* db_;
  const std::string notesDir_;
  const std::string root_;
  const RecoveryLock& lock_;
  MailStoreRebuildFn rebuild_;
  void* context_;
  MailStoreRecovery* r_;
  const std::set<long>& dropped_;
  const char* who_;
  NotesListing files_;
  std::set<long> pending_;
  std::set<long> recorded_;
  std::set<std::string> removedIn_;      // directories to sync at the end
  std::map<long, std::string> present_;  // id: its note file
  std::map<long, std::string> tried_;    // id: its count file
  ReadingMarker* reading_ = nullptr;     // while Run runs
};

long CheckNoteFiles(Environment* ev, SSESSION* session, IndexConnection* db,
                    const std::string& notesDir, const RecoveryLock& lock,
                    MailStoreRebuildFn rebuild, void* context, MailStoreRecovery* r, bool foreign,
                    const std::string& ownCopies, bool reindex, const std::set<long>& dropped) {
  NoteFileCheck check(ev, session, db, notesDir, lock, rebuild, context, r, reindex, dropped);
  return check.Run(foreign, ownCopies);
}

long Recover(Environment* ev, SSESSION* session, MailStoreRebuildFn rebuild, void* context,
             MailStoreRecovery* report, bool reindex) {
  MailStoreRecovery r;
  const char* rootText = session != nullptr ? session->SSESSIONQueryRoot(ev) : nullptr;
  if (rootText == nullptr) return EINVAL;
  const std::string root = rootText;
  const std::string notesDir = root + kNotesDir;
  if (mkdir(notesDir.c_str(), 0700) != 0 && errno != EEXIST) return errno;

  RecoveryLock lock(root);
  if (lock.error() != 0) return lock.error();
  r.exclusive = lock.exclusive();
  if (reindex && !r.exclusive) {
    MIME_LOG(persist::kSource, 5,
             "MailStoreReindex: another process writes to the store %s; try again when it is done",
             root.c_str());
    if (report != nullptr) *report = r;
    return EBUSY;
  }
  // A fresh index over note files is made only where they are indexed next.
  const bool rebuilding = r.exclusive && rebuild != nullptr;
  int err = 0;
  IndexConnection* db = persist::OpenCatalog(root, true, &err, rebuilding);
  if (db == nullptr && reindex && err == EILSEQ) {
    MIME_LOG(persist::kSource, 4,
             "MailStoreReindex: the index database of %s cannot be read; kept as store.db%s",
             root.c_str(), kDamagedSuffix);
    err = MoveAside(root);
    if (err == 0) db = persist::OpenCatalog(root, true, &err, rebuilding);
  }
  if (db == nullptr) {
    if (err == EILSEQ)
      MIME_LOG(persist::kSource, 5,
               "MailStoreOpenForWriting: the index database of %s cannot be read; mimeburst "
               "reindex rebuilds it from the note files",
               root.c_str());
    if (report != nullptr) *report = r;
    return err != 0 ? err : EIO;
  }

  r.journalsSettled = SettleJournals(db, notesDir);
  r.tempDirsRemoved = FileRemoveDeadTempDirs();
  // A run that put its temporary directory in the store's own tmp/ (a burst
  // or a reindex; a node of a shared store under tmp/NODE) and was killed is
  // cleaned up by the next open, whatever directory this process uses.
  {
    std::string storeTemp = root + "/tmp";
    if (persist::IsShared(db)) {
      // Appended piece by piece: GCC 12 warns (wrongly) of overlapping
      // copies in "/" + text when optimising.
      storeTemp += '/';
      storeTemp += persist::NodeName();
    }
    r.tempDirsRemoved += FileRemoveDeadTempDirsIn(storeTemp.c_str());
  }
  long rc = 0;
  std::set<long> dropped;
  if (reindex) {
    rc = DropRecords(db, &r.recordsDropped, &dropped);
  }
  if (rc == 0 && r.exclusive) {
    // A reindex reads every note file again: the other nodes have stopped.
    const bool foreign = persist::IsShared(db) && !reindex;
    const std::string ownCopies = foreign ? persist::PartialCopyPrefix(true) : std::string();
    if (reindex) r.notesRetried = BringBackSetAside(root, notesDir);
    const long highest = CheckNoteFiles(ev, session, db, notesDir, lock, rebuild, context, &r,
                                        foreign, ownCopies, reindex, dropped);
    // Ids are never given twice, also by a database made anew for the files.
    (void)persist::RaiseNoteIds(db, highest);
    persist::NoteFilesSeen(notesDir, highest);
  }
  if (r.journalsSettled + r.partialCopiesRemoved + r.tempDirsRemoved + r.notesIndexed +
          r.notesRemoved + r.notesLeft + r.partFilesMissing + r.notesQuarantined >
      0)
    MIME_LOG(persist::kSource, 4,
             "MailStoreOpenForWriting: store %s: %ld unfinished saves settled, %ld partial copies "
             "and %ld temporary directories of processes that are gone removed, %ld note files "
             "without records indexed, %ld empty ones removed, %ld left, %ld set aside; %ld part "
             "files named by them missing",
             root.c_str(), r.journalsSettled, r.partialCopiesRemoved, r.tempDirsRemoved,
             r.notesIndexed, r.notesRemoved, r.notesLeft, r.notesQuarantined, r.partFilesMissing);
  if (report != nullptr) *report = r;
  if (rc == 0 && reindex && r.notesLeft + r.partFilesMissing + r.notesQuarantined > 0) rc = EIO;
  return rc;
}

}  // namespace

// ---------------------------------------------------------------------------
long MailStoreOpenForWriting(Environment* ev, SSESSION* session, MailStoreRebuildFn rebuild,
                             void* context, MailStoreRecovery* report) noexcept {
  return Recover(ev, session, rebuild, context, report, false);
}

long MailStoreReindex(Environment* ev, SSESSION* session, MailStoreRebuildFn rebuild, void* context,
                      MailStoreRecovery* report) noexcept {
  return Recover(ev, session, rebuild, context, report, true);
}

long MailStoreDiscardImport(Environment* ev, SSESSION* session, long id) noexcept {
  const char* rootText = session != nullptr ? session->SSESSIONQueryRoot(ev) : nullptr;
  if (rootText == nullptr || id <= 0) return 0;
  const std::string root = rootText;
  int err = 0;
  IndexConnection* db = persist::OpenCatalog(root, false, &err);
  if (db == nullptr) return 0;
  {
    // Only a clear "no record" lets the file go.
    Stmt s(db, "SELECT 1 FROM notes WHERE id=?1");
    s.BindInt(1, id);
    if (s.Step() != persist::StepResult::kDone) return 0;
  }
  persist::JournalRow row;
  if (persist::JournalRead(db, id, &row) != 0) return 0;
  char name[32];
  std::snprintf(name, sizeof name, "/%08ld%s", id, kNoteExtension);
  const std::string noteDir = notedirs::NoteDirOf(root + kNotesDir, id);
  if (unlink((noteDir + name).c_str()) != 0 && errno != ENOENT) return -1;
  // A kept original is one of the note's files: it goes with the note.
  if (char* original = MailStoreOriginalFileName((noteDir + name).c_str())) {
    int gone = unlink(original) == 0 || errno == ENOENT;
    std::free(original);
    if (!gone) return -1;
  }
  SyncDir(noteDir);
  return 1;
}

long MailStoreRemoveNote(Environment* ev, SSESSION* session, long id) noexcept {
  const char* rootText = session != nullptr ? session->SSESSIONQueryRoot(ev) : nullptr;
  if (rootText == nullptr || id <= 0) return EINVAL;
  STORE_TRY {
    const std::string root = rootText;
    const std::string notesDir = root + kNotesDir;
    int err = 0;
    IndexConnection* db = persist::OpenCatalog(root, false, &err);
    if (db == nullptr) return err != 0 ? err : EIO;
    char base[32];
    std::snprintf(base, sizeof base, "%08ld%s", id, kNoteExtension);
    const std::string noteFile = notedirs::NoteDirOf(notesDir, id) + "/" + base;

    if (int floorErr = storeutil::RaiseIdFloor(root, id); floorErr != 0) return floorErr;

    // One transaction drops the records and leaves a committed journal row
    // naming every file of the note; the files go after it. A crash between
    // the two leaves that row, and the next recovering open removes the
    // files, before it would index a note file without records again.
    long rc = persist::BeginWrite(db);
    if (rc != 0) return rc;
    auto fail = [&](long code) {
      persist::Rollback(db);
      return code;
    };
    // An unfinished save of the note is finished first; one still running
    // keeps the note.
    rc = persist::SettleJournal(db, notesDir, id);
    if (rc != 0) return fail(rc);
    bool recorded = false;
    {
      Stmt s(db, "SELECT 1 FROM notes WHERE id=?1");
      s.BindInt(1, id);
      const persist::StepResult step = s.Step();
      if (step == persist::StepResult::kError) return fail(s.error());
      recorded = step == persist::StepResult::kRow;
    }
    struct stat st;
    if (!recorded && lstat(noteFile.c_str(), &st) != 0) return fail(ENOENT);

    persist::JournalRow row;
    row.state = persist::kJournalCommitted;
    rc = persist::QueryPartFiles(db, id, &row.oldFiles);
    if (rc != 0) return fail(rc);
    if (char* original = MailStoreOriginalFileName(base)) {
      row.oldFiles.push_back(original);
      std::free(original);
    }
    // The note file goes last: until then it says which directory the
    // note's files are in (notes/ itself for a note of an older store).
    row.oldFiles.push_back(base);
    // No owner: whichever process settles the row first removes the files.
    row.ownerPid = 0;
    if (persist::JournalWrite(db, id, row) != 0) return fail(EIO);
    std::vector<const char*> drops(std::begin(persist::kDropSavedRows),
                                   std::end(persist::kDropSavedRows));
    drops.push_back("DELETE FROM contents WHERE note_id=?1");
    drops.push_back("DELETE FROM imports WHERE note_id=?1");
    drops.push_back("DELETE FROM notes WHERE id=?1");
    for (const char* sql : drops) {
      Stmt s(db, sql);
      if (!s.ok()) return fail(s.error());
      s.BindInt(1, id);
      rc = s.Run();
      if (rc != 0) return fail(rc);
    }
    rc = persist::Commit(db);
    if (rc != 0) return fail(rc);

    if (persist::BeginWrite(db) == 0) {
      if (persist::SettleJournal(db, notesDir, id) == 0 && persist::Commit(db) == 0) {
        MIME_LOG(persist::kSource, 3, "MailStoreRemoveNote: removed note %ld", id);
        return 0;
      }
      persist::Rollback(db);
    }
    MIME_LOG(persist::kSource, 4,
             "MailStoreRemoveNote: note %ld has no records left; its files go at the next "
             "recovering open of the store",
             id);
    return 0;
  }
  STORE_CATCH_BAD_ALLOC { return ENOMEM; }
}

}  // namespace mimeburst

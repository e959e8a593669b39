// The save of a note (bursting it into the store). The note's parts and
// files are in persist_note.cpp, its records in persist_records.cpp, the
// settling of a save that did not finish in journal.cpp, reading it back in
// read/persist_read.cpp.
//
// A save of a note that has records goes through these steps (see catalog.h
// for their numbers; a first save takes a shorter way, see SaveFirst):
//   1. journal: under the database's write lock, finish whatever an earlier
//      save of the note left undone, choose the names of the new part files,
//      and record them with the temporary note name (committed);
//   2. part files are linked (or copied and synced) in beside the note under
//      those names; the files they come from stay until the end;
//   3. the burst note is written to a temporary file beside the note, synced;
//   4. in one transaction: the note's records are replaced,
//   5. the note file is kept under a second name and the temporary file is
//      renamed over it,
//   6. the journal marks the save committed, and the transaction commits;
//   7. the kept note file, the part files that only the previous records
//      named, and the files the parts came from are removed; the journal row
//      goes.
// Until step 6 commits, the previous note file and records are what a reader
// sees (a failure puts the kept note file back); after it, the new ones. A
// crash in between leaves the journal row, from which the next save (or the
// next read of the note) restores or completes the state.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "journal.h"
#include "mimeburst/store/catalog.h"
#include "mimeburst/store/content.h"
#include "mimeburst/store/store.h"
#include "notedirs.h"
#include "persist_db.h"
#include "persist_files.h"
#include "persist_save.h"
#include "persist_source.h"
#include "storeutil.h"
#include "writers.h"

namespace mimeburst {

namespace persist {

std::string IdText(long id) {
  char text[32];
  std::snprintf(text, sizeof text, "%08ld", id);
  return text;
}

void LogFailure(const SaveContext& c, const char* what, long rc) {
  MIME_LOG(kSource, 5, "VQOBJSave: %s failed for note %s; rc=%ld", what, c.noteFile.c_str(), rc);
}

namespace {

// Test hooks of this thread.
thread_local MailStoreSaveHook tlsHook = nullptr;
thread_local void* tlsHookContext = nullptr;
thread_local int tlsFaultStep = 0;

// The limits of MailStoreSetHeaderLimit and MailStoreSetPartLimit.
std::atomic<long> gHeaderLimit{kMailStoreDefaultHeaderLimit};
std::atomic<long> gPartLimit{kMailStoreDefaultPartLimit};

long FaultAtStep(int step, void* context) { return step == *static_cast<int*>(context) ? EIO : 0; }

// What a save holds for a while beside the note object: a few copies of the
// note's header (the burst header, the note file's, the records') and, for
// each part, its names, its burst header and its records.
constexpr std::size_t kSaveBytesPerPart = 4096;
constexpr std::size_t kSaveHeaderCopies = 8;
constexpr std::size_t kSaveBytesBase = 1u << 20;

// Whether the memory a save of the note needs can be had: asked for at once
// before the save starts, so that a process short of memory (a cap on its
// address space) fails the save here, with its reason, instead of in the
// middle of a step whose containers cannot report it.
bool MemoryForSave(const SaveContext& c) {
  const auto parts = static_cast<std::size_t>(c.note->VQOBJQueryChildCount(c.ev));
  const auto header =
      static_cast<std::size_t>(c.note->NPHEADERQueryFieldLength(c.ev, kFieldFullHeader));
  const std::size_t bytes = kSaveBytesBase + parts * kSaveBytesPerPart + header * kSaveHeaderCopies;
  void* volatile probe = std::malloc(bytes);
  const bool ok = probe != nullptr;
  std::free(probe);
  return ok;
}

}  // namespace

long SaveHook(int step) {
  if (tlsHook == nullptr) return 0;
  return tlsHook(step, tlsHookContext);
}

namespace {

// "00000042.msg" in a directory named "notes", or in its note directory
// ("notes/42"): the store id, else 0.
long StoreIdOfNoteFile(const std::string& noteFile) {
  std::string base = BaseOf(noteFile);
  std::size_t ext = std::strlen(kNoteExtension);
  if (base.size() <= ext || base.compare(base.size() - ext, ext, kNoteExtension) != 0) return 0;
  std::string digits = base.substr(0, base.size() - ext);
  if (digits.empty() || digits.size() > 18) return 0;
  for (char c : digits)
    if (c < '0' || c > '9') return 0;
  const long id = std::strtol(digits.c_str(), nullptr, 10);
  return notedirs::NotesDirOf(storeutil::DirOf(noteFile), id).empty() ? 0 : id;
}

}  // namespace

namespace {

// The journal row goes once its work is done; if that fails, the next save or
// read of the note finds it and finishes.
void DropJournal(SaveContext& c) {
  if (persist::BeginWrite(c.db) != 0) return;
  if (persist::JournalDelete(c.db, c.id) != 0 || persist::Commit(c.db) != 0)
    persist::Rollback(c.db);
}

// The steps of one save. Each is announced to the thread's save hook and
// then runs; the first that fails undoes what the save did so far and is
// logged once ("VQOBJSave: WHAT failed for note ...").
class Steps {
 public:
  explicit Steps(const SaveContext& c) noexcept : c_(c) {}
  Steps(const Steps&) = delete;
  Steps& operator=(const Steps&) = delete;

  // What a failure from here on undoes (it must outlive the steps).
  template <class Undo>
  void OnFailure(Undo& undo) noexcept {
    undo_ = &undo;
    call_ = [](void* u) { (*static_cast<Undo*>(u))(); };
  }
  // Step `step` (0: none to announce): the hook, then `fn` (0 or an errno
  // value). 0, or the error after the undo and the log.
  template <class Fn>
  long Run(int step, const char* what, Fn&& fn) {
    long rc = step != 0 ? SaveHook(step) : 0;
    if (rc == 0) rc = fn();
    return rc == 0 ? 0 : Fail(what, rc);
  }
  // A step whose work is done elsewhere: only the hook can fail it.
  long Announce(int step, const char* what) {
    return Run(step, what, [] { return 0L; });
  }
  long Fail(const char* what, long rc) {
    Undo();
    LogFailure(c_, what, rc);
    return rc;
  }
  void Undo() {
    if (call_ != nullptr) call_(undo_);
  }

 private:
  const SaveContext& c_;
  void* undo_ = nullptr;
  void (*call_)(void*) = nullptr;
};

constexpr const char* kJournalWhat = "recording the save in the index database";

// True when the store has neither records nor a journal row of the note: its
// save is a first save.
bool Fresh(IndexConnection* db, long id) {
  JournalRow row;
  if (JournalRead(db, id, &row) != 0) return false;
  Stmt s(db, "SELECT 1 FROM notes WHERE id=?1");
  s.BindInt(1, id);
  return s.Step() == StepResult::kDone;
}

// Step 5: the note file is kept under a second name (*kept) and the burst
// note is renamed over it (*switched).
long SwitchNoteFile(Steps& steps, const SaveContext& c, const std::string& tempPath,
                    const std::string& prevPath, bool* kept, bool* switched) {
  (void)unlink(prevPath.c_str());
  *kept = link(c.noteFile.c_str(), prevPath.c_str()) == 0;
  const long linkError = *kept ? 0 : (errno != 0 ? errno : EIO);
  return steps.Run(kSaveStepReplaceNote, "replacing the note file", [&]() -> long {
    if (linkError != 0) return linkError;
    if (rename(tempPath.c_str(), c.noteFile.c_str()) != 0) return errno;
    *switched = true;
    return 0;
  });
}

// A save that makes no file: every part already lies beside the note under
// its own name, and the note file already reads as the burst note would be
// written (a note saved again after a parse that saved it). Only the records
// change then, in one transaction, which needs no journal: until it commits
// the previous records stand, and no file was touched. Returns -1 when the
// save is not of that kind (it then runs as every other), else its result.
// The steps are announced to the hook in the order of a full save.
long SaveRecordsOnly(SaveContext& c) {
  if (c.keepNoteFile) return -1;
  for (const SavePart& p : c.parts)
    if (p.move) return -1;
  const bool burst = !c.parts.empty();
  if (burst) {
    PrepareHeader(c);
    if (c.gainsBoundary) return -1;
    const std::string text = BurstText(c);
    std::string current;
    if (!ReadUpTo(c.noteFile, text.size() + 1, &current) || current != text) return -1;
  }
  Steps steps(c);
  auto undo = [&c] { Rollback(c.db); };
  steps.OnFailure(undo);
  long rc = steps.Run(kSaveStepJournal, kJournalWhat, [&c] { return BeginWrite(c.db); });
  if (rc != 0) return rc;
  // An unfinished earlier save, or part files of the records that this save
  // would drop, take the full way.
  JournalRow row;
  int found = JournalRead(c.db, c.id, &row);
  std::vector<std::string> committed;
  long src = found == 0 ? QueryPartFiles(c.db, c.id, &committed) : 0;
  bool plain = found == 0 && src == 0;
  if (plain && burst) {
    NameSet now;
    for (const SavePart& p : c.parts) now.insert(p.finalBase);
    for (const std::string& f : committed)
      if (!Contains(now, f)) plain = false;
  }
  if (!plain) {
    Rollback(c.db);
    return -1;
  }
  if (burst && (rc = steps.Announce(kSaveStepWriteNote, "writing the burst note")) != 0) return rc;
  rc = steps.Run(kSaveStepRecords, "writing the records",
                 [&] { return WriteRecords(c, burst ? c.header : std::string()); });
  if (rc != 0) return rc;
  if (burst && (rc = steps.Announce(kSaveStepReplaceNote, "replacing the note file")) != 0)
    return rc;
  rc = steps.Run(kSaveStepCommit, "committing the records", [&c] { return Commit(c.db); });
  if (rc != 0) return rc;
  UpdateObjects(c);
  (void)SaveHook(kSaveStepCleanup);
  return 0;
}

// The message of a new note kept beside it as it came (<stem>.0.eml): a
// second name of the caller's file where it is a private file on the
// store's file system, else a copy. *made names it once it is there.
long KeepOriginal(SaveContext& c, std::string* made) {
  char* name = MailStoreOriginalFileName(c.noteFile.c_str());
  if (name == nullptr) return ENOMEM;
  const std::string original = name;
  std::free(name);
  // A name of this id that is there already is a crash's leftover.
  (void)unlink(original.c_str());
  long rc = 0;
  if (PrivateFile(c.source) && link(c.source.c_str(), original.c_str()) == 0) {
    rc = SyncsOwnFiles(c) ? SyncFile(original) : 0;
    if (rc != 0) (void)unlink(original.c_str());
  } else {
    rc = CopyFile(c.source, original, LaterSync(c));
  }
  if (rc != 0) return rc;
  *made = original;
  if (!SyncsOwnFiles(c)) c.unsynced.push_back(original);
  return 0;
}

// A new note whose records failed once its note file was switched (the index
// went away, say): the note file and its part files are whole and on disk,
// and a note file without records is one the next open indexes. They stay,
// and the note object names its part files there; a later save of it writes
// the same note file again (from the caller's file, which the parse read) and
// the records. The failure is returned.
long KeepSwitched(SaveContext& c, const char* what, long rc, const std::string& prevPath) {
  Rollback(c.db);
  (void)unlink(prevPath.c_str());  // the claimed name's second name
  UpdateObjects(c);
  for (const SavePart& p : c.parts)
    if (p.move && !p.source.empty()) (void)unlink(p.source.c_str());
  LogFailure(c, what, rc);
  return rc;
}

// What the writer of a first save's group does for it once its files are
// durable: the note file is kept under a second name and the burst note is
// renamed over it.
struct FirstSwitch {
  const std::string* noteFile;
  const std::string* tempPath;
  const std::string* prevPath;
  bool* switched;
};

long SwitchFirst(void* context) {
  const FirstSwitch* s = static_cast<const FirstSwitch*>(context);
  (void)unlink(s->prevPath->c_str());
  if (link(s->noteFile->c_str(), s->prevPath->c_str()) != 0) return errno != 0 ? errno : EIO;
  if (rename(s->tempPath->c_str(), s->noteFile->c_str()) != 0) return errno != 0 ? errno : EIO;
  *s->switched = true;
  return 0;
}

// The first save of a note: the store has no records and no journal row of
// it, so the state before the save is the note file alone, which a recovering
// open indexes again (removing whatever part files beside it no record
// names). Every state a crash can leave on the way is of that kind until the
// records commit, so this save needs no journal. The files come first, with
// no lock held and no sync: the part files are linked in and the burst note
// written. Then the note goes with the other first saves of the store that
// wait at the same time to the writer of their group (CommitInGroup), which
// makes all their files durable at once, switches each note file, makes those
// names durable, and commits all their records in one transaction under the
// index's write lock, held for that alone. A note file is switched only once
// the files it names are on disk (a file system may keep a rename and lose
// the data or the names made before it, and a burst note whose part files
// are gone, with the message gone from the store, would be lost), and the
// save is reported only once the switch is. The commit is not synced: the
// files that make the note are durable, and records a power loss takes with
// the last commits are the records of note files that the next recovering
// open reads again. Returns -1 when the note is not in that state (the full
// way is taken), else its result. Steps are announced as in a full save.
long SaveFirst(SaveContext& c, bool burst, const std::string& tempPath,
               const std::string& prevPath) {
  // A new note's id is claimed by this process, which only the group's
  // writer checks once more (a second save of the same note object).
  if (!c.newNote && !Fresh(c.db, c.id)) return -1;

  c.batchSync = BatchSyncOf(c.root);
  Steps steps(c);
  long rc = steps.Announce(kSaveStepJournal, kJournalWhat);
  if (rc != 0) return rc;
  // No journal names the part files of a first save: a name that a file has
  // is met when the part's file is made (an exclusive create or link), not
  // looked for beforehand.
  ChooseNames(c, false);
  bool switched = false;
  std::string original;  // a new note's kept original, once made
  auto undo = [&] {
    Rollback(c.db);
    if (switched) (void)rename(prevPath.c_str(), c.noteFile.c_str());
    (void)unlink(prevPath.c_str());
    (void)unlink(tempPath.c_str());
    if (!original.empty()) (void)unlink(original.c_str());
    RemoveMadeFiles(c);  // syncs the directory
  };
  steps.OnFailure(undo);
  rc = steps.Run(0, "moving a part file in",
                 [&c] { return BringPartsIn(c, false, SyncsOwnFiles(c), true); });
  if (rc != 0) return rc;
  if (c.keepOriginal) {
    rc = steps.Run(0, "keeping the original", [&] { return KeepOriginal(c, &original); });
    if (rc != 0) return rc;
  }
  // A new note's note file is written here in any case: burst, or the
  // message as it came where it is kept whole.
  const bool writeNote = burst || c.newNote;
  if (writeNote) {
    std::string text;
    if (burst) {
      PrepareHeader(c);
      text = BurstText(c);
    }
    rc = steps.Run(kSaveStepWriteNote, "writing the burst note", [&]() -> long {
      if (!burst) {
        (void)unlink(tempPath.c_str());
        return CopyFile(c.source, tempPath, LaterSync(c));
      }
      return WriteNewFile(tempPath, text, kPrivateFileMode, false, LaterSync(c));
    });
    if (rc != 0) return rc;
    if (!SyncsOwnFiles(c)) c.unsynced.push_back(tempPath);
    // The switch itself is the group writer's, once the files are durable.
    if ((rc = steps.Announce(kSaveStepReplaceNote, "replacing the note file")) != 0) return rc;
  }
  // The hooks of the records and commit steps are this thread's: they run
  // before the note queues, and a failure keeps it out.
  NoteRecords records;
  GatherRecords(c, burst ? c.header : std::string(), &records);
  if ((rc = steps.Announce(kSaveStepRecords, "writing the records")) != 0) return rc;
  if ((rc = steps.Announce(kSaveStepCommit, "committing the records")) != 0) return rc;
  struct Note {
    long id;
    const NoteRecords* records;
  } note{c.id, &records};
  FirstSwitch toSwitch{&c.noteFile, &tempPath, &prevPath, &switched};
  GroupJob job;
  job.newFiles = &c.unsynced;
  job.syncDir = &c.notesDir;
  job.batchSync = c.batchSync;
  if (writeNote) job.switchNote = &SwitchFirst;
  job.switchContext = &toSwitch;
  job.context = &note;
  job.run = [](void* context, IndexConnection* db, const char** what) -> long {
    const Note* n = static_cast<const Note*>(context);
    // Another save of the same note may have come first.
    if (!Fresh(db, n->id)) {
      *what = kJournalWhat;
      return EBUSY;
    }
    return WriteRecords(db, *n->records);
  };
  rc = CommitInGroup(c.root, c.db, &job);
  if (rc != 0 && c.newNote && switched) return KeepSwitched(c, job.what, rc, prevPath);
  if (rc != 0) return steps.Fail(job.what, rc);

  UpdateObjects(c);
  DropPartsBeyondLimit(c);
  ReportCutTexts(c);
  if (SaveHook(kSaveStepCleanup) != 0) return 0;
  // What goes now is needed by no one: the note file as imported (the burst
  // note reads as it did) and the parse's temporary files. A crash that
  // leaves the first behind leaves a file the open removes.
  (void)unlink(prevPath.c_str());
  for (const SavePart& p : c.parts)
    if (p.move && !p.source.empty()) (void)unlink(p.source.c_str());
  return 0;
}

// A save of a note that has records, in the steps at the top of this file.
// A failure of a step undoes what the steps before it did.
class Resave {
 public:
  Resave(SaveContext& c, bool burst, const std::string& tempBase, const std::string& prevPath)
      : c_(c),
        burst_(burst),
        tempBase_(tempBase),
        tempPath_(Path(c, tempBase)),
        prevPath_(prevPath),
        steps_(c) {
    steps_.OnFailure(undo_);
  }
  Resave(const Resave&) = delete;
  Resave& operator=(const Resave&) = delete;

  long Run() {
    long rc = Journal();
    if (rc == 0) rc = WriteFiles();
    if (rc == 0) rc = SwitchAndCommit();
    if (rc == 0) CleanUp();
    return rc;
  }

 private:
  // Until the journal row commits, a failure only rolls back; after it, the
  // files the save made go and the row with them.
  void Undo() {
    Rollback(c_.db);
    if (switched_) {
      (void)rename(prevPath_.c_str(), c_.noteFile.c_str());
      storeutil::SyncDir(c_.notesDir);
    } else if (kept_) {
      (void)unlink(prevPath_.c_str());
    }
    if (!journaled_) return;
    RemoveMadeFiles(c_);
    (void)unlink(tempPath_.c_str());
    DropJournal(c_);
  }

  // Step 1: what an earlier save left is settled, the new names are chosen
  // and the journal row that names them commits.
  long Journal() {
    long rc = steps_.Run(kSaveStepJournal, kJournalWhat, [this] {
      long src = BeginWrite(c_.db);
      if (src == 0) src = SettleJournalIn(c_.db, c_.notesDir, c_.id);
      if (src == 0) src = QueryPartFiles(c_.db, c_.id, &c_.committedFiles);
      return src;
    });
    if (rc != 0) return rc;
    const std::string lost = UnreproducedPartFile(c_);
    if (!lost.empty()) {
      steps_.Undo();
      MIME_LOG(kSource, 5,
               "VQOBJSave: the parse of note %s does not give back part file %s of its records;"
               " not saving it",
               c_.noteFile.c_str(), lost.c_str());
      return EIO;
    }
    return steps_.Run(0, kJournalWhat, [this] {
      ChooseNames(c_);
      for (const SavePart& p : c_.parts)
        if (p.move) row_.newFiles.push_back(p.finalBase);
      row_.tempFile = burst_ ? tempBase_ : "";
      row_.ownerPid = getpid();
      row_.ownerToken = token_.value();
      row_.ownerNode = persist::NodeName();
      long src = JournalWrite(c_.db, c_.id, row_);
      if (src == 0) src = Commit(c_.db);
      journaled_ = src == 0;
      return src;
    });
  }

  // Steps 2 and 3: the part files come in, the burst note is written.
  long WriteFiles() {
    long rc = steps_.Run(0, "moving a part file in", [this] { return BringPartsIn(c_); });
    if (rc != 0 || !burst_) return rc;
    PrepareHeader(c_);
    const std::string text = BurstText(c_);
    return steps_.Run(kSaveStepWriteNote, "writing the burst note", [&] {
      return static_cast<long>(WriteNewFile(tempPath_, text, kPrivateFileMode, false));
    });
  }

  // Steps 4 to 6: the records, the switch of the note file, the commit.
  long SwitchAndCommit() {
    long rc = steps_.Run(0, "locking the index database", [this] { return BeginWrite(c_.db); });
    if (rc == 0)
      rc = steps_.Run(kSaveStepRecords, "writing the records",
                      [this] { return WriteRecords(c_, burst_ ? c_.header : std::string()); });
    if (rc == 0 && burst_) {
      rc = SwitchNoteFile(steps_, c_, tempPath_, prevPath_, &kept_, &switched_);
      if (rc == 0) storeutil::SyncDir(c_.notesDir);
    }
    if (rc != 0) return rc;
    row_.state = kJournalCommitted;
    row_.tempFile.clear();
    row_.oldFiles = FilesToDrop();
    const long written = JournalWrite(c_.db, c_.id, row_);
    return steps_.Run(written == 0 ? kSaveStepCommit : 0, "committing the records",
                      [&] { return written != 0 ? written : Commit(c_.db); });
  }

  // The part files that only the previous records named.
  std::vector<std::string> FilesToDrop() const {
    NameSet now;
    for (const SavePart& p : c_.parts) now.insert(p.finalBase);
    // The note file kept as it is may name part files beside it (an earlier
    // burst form): those of the parts beyond the limit stay too.
    for (const SavePart& p : c_.dropped)
      if (!p.move) now.insert(p.finalBase);
    std::vector<std::string> drop;
    // A note without parts keeps its note file as it is, and that file may
    // still name the parts of an earlier save: they stay.
    if (burst_ || c_.keepNoteFile)
      for (const std::string& f : c_.committedFiles)
        if (!Contains(now, f)) drop.push_back(f);
    return drop;
  }

  // Step 7: what the previous state alone used goes.
  void CleanUp() {
    UpdateObjects(c_);
    DropPartsBeyondLimit(c_);
    ReportCutTexts(c_);
    if (SaveHook(kSaveStepCleanup) != 0) return;  // left to the next save of the note
    (void)unlink(prevPath_.c_str());
    for (const std::string& f : row_.oldFiles) (void)unlink(Path(c_, f).c_str());
    for (const SavePart& p : c_.parts)
      if (p.move && !p.source.empty()) (void)unlink(p.source.c_str());
    storeutil::SyncDir(c_.notesDir);
    DropJournal(c_);
  }

  SaveContext& c_;
  const bool burst_;
  const std::string tempBase_;
  const std::string tempPath_;
  const std::string prevPath_;
  LiveToken token_;
  Steps steps_;
  JournalRow row_;
  bool journaled_ = false;
  bool kept_ = false;
  bool switched_ = false;
  struct UndoCall {
    Resave* save;
    void operator()() const { save->Undo(); }
  } undo_{this};
};

// The parts gathered and the index opened: 0, or why the save cannot go on.
long PrepareSave(SaveContext& c) {
  long rc = CollectParts(c);
  if (rc != 0) return rc;
  ApplyPartLimit(c);
  KeepNoteNamingLostParts(c);
  ChooseNoteFacts(c);
  int err = 0;
  c.db = OpenCatalog(c.root, true, &err);
  if (c.db != nullptr) return 0;
  LogFailure(c, "opening the index database", err);
  return err != 0 ? err : EIO;
}

long Save(SaveContext& c) {
  if (long rc = PrepareSave(c); rc != 0) return rc;
  if (long quick = c.newNote ? -1 : SaveRecordsOnly(c); quick >= 0) return quick;
  const bool burst = !c.parts.empty() && !c.keepNoteFile;
  const std::string tempBase = IdText(c.id) + kNoteExtension + kNewSuffix;
  const std::string prevPath = c.noteFile + kPrevSuffix;
  if (long first = SaveFirst(c, burst, Path(c, tempBase), prevPath); first >= 0) return first;
  return Resave(c, burst, tempBase, prevPath).Run();
}

}  // namespace

// A note of MailStoreNewNote: its message's digest goes to the note object
// (its records hold it) and to the caller's check. Returns -1 when the save
// goes on, else what VQOBJSave returns.
long CheckNewNote(Environment* ev, NOTE* note, SaveContext& c) {
  NewNoteInfo info;
  if (!FindNewNote(note, &info)) return -1;
  c.newNote = true;
  c.source = storeutil::Normalize(info.source.c_str());
  c.keepOriginal = info.options.keepOriginal;
  long long size = 0;
  const std::string digest = NewNoteDigest(note, &size);
  if (digest.empty()) {
    LogFailure(c, "reading the message", EIO);
    return EIO;
  }
  if (note->NOTESetContentDigest(ev, digest.c_str(), size) != 0) {
    LogFailure(c, "recording the digest of the message", ENOMEM);
    return ENOMEM;
  }
  if (info.options.check == nullptr) return -1;
  const long held = info.options.check(ev, digest.c_str(), size, info.options.context);
  if (held > 0) return EEXIST;  // the store holds the message: nothing is written
  if (held < 0) {
    LogFailure(c, "looking up the digest of the message", EIO);
    return EIO;
  }
  return -1;
}

// ---------------------------------------------------------------------------
// The save of a note the store keeps (NOTE::VQOBJSave, through the keeper).
long SaveNote(Environment* ev, NOTE* note) noexcept {
  HANDLE* handle = note->VQOBJQueryHandle(ev);
  const char* file = handle != nullptr ? handle->HANDLEQueryFileName(ev) : nullptr;
  SaveContext c;
  c.ev = ev;
  c.note = note;
  c.noteFile = storeutil::Normalize(file);
  c.id = StoreIdOfNoteFile(c.noteFile);
  // A note that is no file of a store has nothing to persist.
  if (c.id == 0) return 0;
  c.notesDir = storeutil::DirOf(c.noteFile);
  c.root = storeutil::DirOf(notedirs::NotesDirOf(c.notesDir, c.id));
  c.source = c.noteFile;
  if (!Exists(c.noteFile)) {
    LogFailure(c, "finding the note file", ENOENT);
    return ENOENT;
  }
  if (note->NOTEQueryIncomplete(ev) != 0) {
    // What a parse that failed half-way recorded must not replace the stored
    // note and its parts.
    LogFailure(c, "saving a note that was not read completely", EIO);
    return EIO;
  }
  if (note->NOTEQueryId(ev) == 0) note->NOTESetId(ev, c.id);
  c.headerLimit = gHeaderLimit.load(std::memory_order_relaxed);
  c.parsed = note->NOTEQueryParsed(ev) != 0;
  MemoryReserveArm();
  if (MemoryRanShort() || !MemoryForSave(c)) {
    LogFailure(c, "finding the memory of the save", ENOMEM);
    return ENOMEM;
  }
  if (long checked = CheckNewNote(ev, note, c); checked >= 0) return checked;
  long rc = Save(c);
  if (rc == 0) {
    note->NOTESetParsed(ev, 0);
    UntrackNote(note);  // recorded: no longer an import in progress
    ForgetNewNote(note);
  }
  return rc;
}

// A note being freed: no longer an import in progress, nor a note of a save.
void ReleaseNote(NOTE* note) noexcept {
  UntrackNote(note);
  ForgetNewNote(note);
}

// A file moved by the note's session, or by a session on the calling
// thread's current store.
long MoveFileOfNote(Environment* ev, SSESSION* session, const char* from, const char* to) noexcept {
  if (session != nullptr)
    return session->SSESSIONQueryMailStore(ev)->MailStoreMoveFile(ev, from, to);
  M_SSESSION* cls = SSESSIONNewClass(0, 0);
  SSESSION* own = cls != nullptr ? cls->SSESSIONQueryCurrent(ev, 0) : nullptr;
  if (own == nullptr) return ENOMEM;
  long rc = own->MailStoreMoveFile(ev, from, to);
  krtFree(own);
  return rc;
}

void AnnounceIndex(Environment* ev, SSESSION* session, INDEX* index) noexcept {
  if (session == nullptr) return;
  VQOBJ* objects[1] = {index};
  session->SESSIONNotify(ev, kNotifyNewIndex, 0, objects, 1, 0);
}

const NoteKeeper kStoreKeeper{&SaveNote, &ReleaseNote, &MoveFileOfNote, &AnnounceIndex};

void InstallNoteKeeper() noexcept {
  if (NOTEQueryKeeper() != &kStoreKeeper) NOTESetKeeper(&kStoreKeeper);
}

namespace {
// A program that links the store saves its notes into it: set when the
// library is loaded, and again by every new session (InstallNoteKeeper), so a
// static link that leaves this file out still gets it before its first note.
const bool kKeeperInstalled = (InstallNoteKeeper(), true);
}  // namespace

}  // namespace persist

void MailStoreSetHeaderLimit(long bytes) noexcept {
  persist::gHeaderLimit.store(bytes > 0 ? bytes : 0, std::memory_order_relaxed);
}

long MailStoreQueryHeaderLimit() noexcept {
  return persist::gHeaderLimit.load(std::memory_order_relaxed);
}

void MailStoreSetPartLimit(long parts) noexcept {
  persist::gPartLimit.store(parts > 0 ? parts : 0, std::memory_order_relaxed);
}

long MailStoreQueryPartLimit() noexcept {
  return persist::gPartLimit.load(std::memory_order_relaxed);
}

void MailStoreSetSaveHook(MailStoreSaveHook hook, void* context) noexcept {
  persist::tlsHook = hook;
  persist::tlsHookContext = context;
}

void MailStoreSetSaveFault(int step) noexcept {
  persist::tlsFaultStep = step;
  if (step == 0) {
    MailStoreSetSaveHook(nullptr, nullptr);
  } else {
    MailStoreSetSaveHook(&persist::FaultAtStep, &persist::tlsFaultStep);
  }
}

}  // namespace mimeburst

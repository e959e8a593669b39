// A note as its save sees it, and what the sources of the save share (not
// part of the store's interface): the save and its recovery (persist.cpp),
// the note's parts and files (persist_note.cpp), its records
// (persist_records.cpp).
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <unordered_set>
#include <vector>

#include "mimeburst/store/store.h"
#include "persist_db.h"
#include "persist_files.h"

namespace mimeburst {

namespace persist {

class IndexConnection;  // persist_db.h

constexpr const char* kNotesDirName = "notes";
constexpr const char* kNoteExtension = ".msg";
constexpr const char* kNewSuffix = ".new";    // the burst note being written
constexpr const char* kPrevSuffix = ".prev";  // the note file kept during the switch

struct SavePart {
  INDEX* index = nullptr;
  NPDATA* data = nullptr;
  std::string source;       // the file that holds the part now (empty: a buffer)
  std::string bufferBytes;  // format 0: the bytes
  bool move = false;        // to be linked or copied in
  std::string finalBase;    // name beside the note
  bool made = false;        // the save made finalBase
  long size = 0;
  bool privateFile = false;  // source: a regular file that only its owner may read
  long number = 0;           // n of finalBase "<id>.<n>.<ext>"
  std::string extension;     // ext of finalBase
};

struct SaveContext {
  Environment* ev = nullptr;
  NOTE* note = nullptr;
  long id = 0;
  std::string noteFile, notesDir, root;
  // The file that holds the message as it came: the note file, or for a note
  // of MailStoreNewNote (newNote) the caller's file, which the save writes
  // into the store once.
  std::string source;
  bool newNote = false;
  bool keepOriginal = false;  // a new note's: the message kept as <stem>.0.eml
  std::vector<SavePart> parts;
  std::vector<std::string> committedFiles;  // part files of the previous records
  std::string header;                       // burst header, as the records keep it
  std::string fileHeader;                   // the same with the NULs of the note file
  bool endsAtDelimiter = false;             // no blank line ends the header
  std::string boundary;
  bool gainsBoundary = false;
  bool parsed = false;  // the parts are a parse's: see NOTEQueryParsed
  IndexConnection* db = nullptr;
  // Over the part limit: the parts beyond it, and the note file kept as it is.
  bool keepNoteFile = false;
  bool overLimit = false;  // this save is over it: the note object follows the records
  std::vector<SavePart> dropped;
  long headerLimit = 0;  // 0: none
  long cutTexts = 0;     // header texts cut to the limit in the records
  // What the note file says of the note beyond its parts, and the save writes
  // again: see ChooseNoteFacts.
  NoteFacts facts;
  // Files that a first save made without a sync: its batch makes them
  // durable (see CommitInGroup), as the way of the store says.
  std::vector<std::string> unsynced;
  BatchSync batchSync = BatchSync::kFiles;
};

inline std::string BaseOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "00000042": a note id as note and part file names carry it.
std::string IdText(long id);

inline std::string Path(const SaveContext& c, const std::string& base) {
  return c.notesDir + "/" + base;
}

// "VQOBJSave: WHAT failed for note ...; rc=RC".
void LogFailure(const SaveContext& c, const char* what, long rc);

// The save hook of this thread (MailStoreSetSaveHook) for a step: 0, or the
// error it makes the step fail with.
long SaveHook(int step);

// A set of file names: a note may have a hundred thousand parts, and a look-up
// per part in a list would make a save quadratic in their number.
using NameSet = std::unordered_set<std::string>;

inline NameSet SetOf(const std::vector<std::string>& v) { return NameSet(v.begin(), v.end()); }

inline bool Contains(const NameSet& v, const std::string& s) { return v.count(s) != 0; }

// The note's parts and files (persist_note.cpp).

// Collects the parts of the note: its children are indexes, each with the
// part's data as first child.
long CollectParts(SaveContext& c);
// Names for the parts that come in (finalBase), beside the note; with
// `lookAtFiles`, none that a file has.
void ChooseNames(SaveContext& c, bool lookAtFiles = true);
// Step 2: the part files come in beside the note, each synced; the directory
// too when `syncDir`. Unless `syncFiles`, no file is synced: their names go
// to c.unsynced for the batch. With `nextWhenTaken`, a part whose name a file
// has takes the next free one. On failure the files made so far are removed
// by the caller (RemoveMadeFiles).
long BringPartsIn(SaveContext& c, bool syncDir = true, bool syncFiles = true,
                  bool nextWhenTaken = false);
// How a file that a first save makes is ended: where the batch syncs each
// file, the saving thread syncs its own (the saving threads then sync theirs
// at the same time, which the file system's journal commits together, and
// the batch's writer syncs only the directories); where it syncs the file
// system, none.
inline bool SyncsOwnFiles(const SaveContext& c) { return c.batchSync == BatchSync::kFiles; }
inline NewFileSync LaterSync(const SaveContext& c) {
  return SyncsOwnFiles(c) ? NewFileSync::kNow : NewFileSync::kLater;
}
// Removes the part files that the save made, and syncs the directory.
void RemoveMadeFiles(SaveContext& c);
// A burst note that names a part file its parse did not give back (missing,
// or a symbolic link, which the parse does not follow) keeps its note file as
// it is (c.keepNoteFile): written again from the parts it gave, it would lose
// that part's header, the only trace of it left.
void KeepNoteNamingLostParts(SaveContext& c);
// What the burst note says of the note beyond its parts (c.facts): where the
// note file is a burst note already (its parts lie beside it), the line of its
// own after the close delimiter, which a burst note of the older form lacks;
// otherwise the note file is the message as imported, and the note object's
// digest is that of its bytes.
void ChooseNoteFacts(SaveContext& c);
// The burst header and the boundary of the note.
void PrepareHeader(SaveContext& c);
// The burst note file's text (after PrepareHeader); the parts take the forms
// their burst headers give back.
std::string BurstText(SaveContext& c);
// The note objects follow the files after a save.
void UpdateObjects(SaveContext& c);
// The first part file of the previous records that a parse did not give
// back, or "" (the save must then not drop it).
std::string UnreproducedPartFile(const SaveContext& c);
// The part limit: the parts beyond it are set aside before the save, and
// dropped from the note object after it.
void ApplyPartLimit(SaveContext& c);
void DropPartsBeyondLimit(SaveContext& c);
// Logs the header texts that the records cut to the header limit.
void ReportCutTexts(const SaveContext& c);

// The records (persist_records.cpp).

// A value of a record: NULL, an integer or a text. A text is `length` bytes
// (and a NUL) at offset `number` of the texts of its records: a note of
// 100,000 parts has a million values, most of them small integers.
struct RecordValue {
  enum Kind : unsigned char { kNull, kInt, kText };
  int64_t number = 0;
  std::size_t length = 0;
  Kind kind = kNull;
};
// One statement run with its values (?1, ?2, ... in order): `count` values of
// the records from `first` on.
struct RecordRow {
  const char* sql = nullptr;
  std::size_t first = 0;
  std::size_t count = 0;
};
// What replaces a note's records: plain values, which any thread may write.
// Held in pieces, so that growing them never holds two copies at once.
struct NoteRecords {
  std::deque<RecordRow> rows;
  std::deque<RecordValue> values;
  std::string texts;
  const RecordValue& Value(const RecordRow& row, std::size_t i) const {
    return values[row.first + i];
  }
  const char* Text(const RecordValue& v) const {
    return texts.data() + static_cast<std::size_t>(v.number);
  }
};

// The records of what the note holds now (the header as the burst note file
// has it); header texts are cut to the header limit here (c.cutTexts).
void GatherRecords(SaveContext& c, const std::string& header, NoteRecords* out);
// Replaces the note's records by these, inside the caller's transaction on
// `db`. 0 or an errno-like error.
long WriteRecords(IndexConnection* db, const NoteRecords& records);
// Both, on the save's own connection.
long WriteRecords(SaveContext& c, const std::string& header);

// The group commit of first saves (persist_group.cpp).

// One note's part of a group: a first save, whose files are written and not
// yet durable. The writer of the group makes the files of all its jobs
// durable at once, runs each job's `switchNote` (the rename of its burst note
// over its note file), makes those names durable, and then writes every
// job's records in one transaction.
struct GroupJob {
  // The files the job made without a sync (null: none); the directory that
  // names them is syncDir.
  const std::vector<std::string>* newFiles = nullptr;
  // Run by the writer once the files are durable, before the names it changes
  // are: 0 or an errno value (null: nothing to do).
  long (*switchNote)(void* context) = nullptr;
  void* switchContext = nullptr;
  // Writes the note's records on the writer's connection, inside the group's
  // transaction: 0, or an errno value with *what set to what failed (it is
  // "writing the records" when the job runs).
  long (*run)(void* context, IndexConnection* db, const char** what) = nullptr;
  void* context = nullptr;
  // The directory whose entries must be durable before the job's records
  // commit (null: none); synced once for all the jobs of a group.
  const std::string* syncDir = nullptr;
  BatchSync batchSync = BatchSync::kFiles;
  long result = 0;             // set by the writer
  const char* what = nullptr;  // what failed, for the log
  bool finished = false;
  GroupJob* next = nullptr;
};

// Writes the job together with those of the other first saves of the store
// at ROOT that wait at the same time (at most kGroupNotes): their files made
// durable at once, their note files switched, those names made durable, then
// one transaction, committed without a sync, each job under a savepoint of
// its own. The calling thread either waits for the writer or becomes it, on
// `db` (its own connection). Returns the job's result.
constexpr int kGroupNotes = 256;
long CommitInGroup(const std::string& root, IndexConnection* db, GroupJob* job);

}  // namespace persist

}  // namespace mimeburst

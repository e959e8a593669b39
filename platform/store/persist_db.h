// The index database of a store, as the persistence sources use it (not part
// of the store's interface): per-thread connections, statements with bound
// parameters, the schema and its migration, and the save journal.
//
// The sources see the index only through this header: an opaque connection,
// statements with ?1..?N parameters, results of their own (StepResult, errno
// values) and transactions as operations. The one implementation is SQLite's
// (db_catalog.cpp, ROOT/store.db); OpenCatalog is where a connection's
// implementation is chosen.
//
// The SQL texts are those of SQLite. What another engine must translate:
// - placeholders ?1..?N, one of them used twice in a statement (the boundary
//   parameter of persist_records.cpp);
// - INSERT OR REPLACE (notes, fields, pending, contents): a delete of the row
//   with that key and an insert, columns not named taking their defaults;
// - WITHOUT ROWID tables, INTEGER PRIMARY KEY ids (64-bit integers; the note
//   ids are chosen by the store, never by the database), INTEGER as 64 bits;
// - TEXT bound with its length: any bytes, 8-bit texts that are no UTF-8
//   included, as recorded;
// - PRAGMA user_version (the schema version, read and set by the migration),
//   PRAGMA journal_mode=WAL, PRAGMA synchronous=FULL and NORMAL (the unsynced
//   commit of CommitWithoutSync);
// - INSERT of many rows at once (VALUES(...), (...)), up to 768 parameters;
//   INSERT OR FAIL (a failing row ends the statement, the transaction takes
//   the rows back);
// - BEGIN IMMEDIATE: the one write lock of the whole index, taken at the
//   start, waited for up to the thread's busy timeout, EBUSY after it;
// - SAVEPOINT note, RELEASE note, ROLLBACK TO note, and a failed statement
//   that may end the whole transaction (InTransaction);
// - migration texts of several statements run at once (sqlite3_exec), ALTER
//   TABLE ADD COLUMN, a partial index (CREATE INDEX ... WHERE);
// - the attachments view: datetime(n.date_utc, 'unixepoch') (UTC,
//   "YYYY-MM-DD HH:MM:SS"), lower() (ASCII only in SQLite), ||, COALESCE,
//   a correlated subquery with ORDER BY ... LIMIT 1;
// - LIKE with a backslash as ESCAPE in the note queries (query.cpp):
//   case-insensitive for ASCII letters only, case-sensitive beyond them;
// - "SELECT 1 WHERE 0" (an integer as a condition), prepared in place of the
//   one of two queries that is not used (persist_read.cpp, query.cpp); a
//   column that an older schema lacks must fail the prepare, not the step;
// - sqlite_master, read to check that a database opened read-only is one;
// - the read-only open of a store that cannot be written (mode=ro,
//   immutable=1), the file modes of store.db and its -wal and -shm files;
// - MIN(), COUNT(*) read as 64-bit integers;
// - the engine's errors as errno values (ErrorFromSqlite in db_catalog.cpp:
//   busy or locked EBUSY, read-only EROFS, full ENOSPC, no memory ENOMEM,
//   cannot open ENOENT, corrupt or no database EILSEQ, else EIO).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mimeburst/store/store.h"

namespace mimeburst {

namespace persist {

constexpr const char* kSource = "STORE";  // log source of the persistence code

// The calling thread's connection to the index of one store, and a prepared
// statement on it. Both are defined by the index implementation
// (db_catalog.cpp); the other sources see nothing of the engine behind them.
class IndexConnection;
class IndexStatement;

// What one step of a statement gave.
enum class StepResult { kRow, kDone, kError };

// A prepared statement; finalized when it goes. Texts are bound with their
// length, so any bytes (8-bit, quotes, semicolons) are stored as they are.
// Parameters are numbered ?1..?N in the SQL texts.
class Stmt {
 public:
  // kKeptText: `sql` stays where it is for the life of the process (a
  // literal, or a text made once), so the connection finds its prepared
  // statement by the pointer, not by the text.
  enum SqlText { kCopiedText, kKeptText };
  Stmt(IndexConnection* db, const char* sql, SqlText text = kCopiedText) noexcept;
  ~Stmt();
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  bool ok() const noexcept { return impl_ != nullptr; }
  // The errno-like error of a prepare that failed or of the last step that
  // gave kError; 0 when there is none.
  long error() const noexcept { return error_; }
  void BindText(int i, const char* text) noexcept;  // null binds NULL
  void BindText(int i, std::string_view text) noexcept;
  // The text stays as it is until the statement is reset: the engine keeps
  // no copy of it.
  void BindTextKept(int i, std::string_view text) noexcept;
  void BindInt(int i, int64_t value) noexcept;
  StepResult Step() noexcept;  // kError also when the prepare failed
  // Runs a statement that gives no rows: 0 when it is done, else the error
  // (EIO when it gave a row).
  long Run() noexcept;
  void Reset() noexcept;
  const char* ColumnText(int i) noexcept;  // null for NULL
  int64_t ColumnInt(int i) noexcept;
  bool ColumnIsNull(int i) noexcept;

 private:
  IndexStatement* impl_ = nullptr;
  long error_ = 0;                    // of the prepare, then of the last step
  uint64_t connection_ = 0;           // serial of the cached connection it goes back to; 0: none
  IndexConnection* pg_ = nullptr;     // the connection of a PostgreSQL statement
  const char* keptSql_ = nullptr;     // kKeptText: the text it is cached by
  IndexConnection* group_ = nullptr;  // a statement of a group connection
  IndexConnection* owner_ = nullptr;  // the SQLite connection it is of, when known
};

// A query of columns that a database not migrated yet (read only) may lack:
// the full one where it prepares, else the one without them.
class FullOrOlder {
 public:
  FullOrOlder(IndexConnection* db, const char* full, const char* older) noexcept
      : full_(db, full), older_(db, full_.ok() ? "SELECT 1 WHERE 0" : older) {}
  bool full() const noexcept { return full_.ok(); }
  Stmt& get() noexcept { return full_.ok() ? full_ : older_; }

 private:
  Stmt full_;
  Stmt older_;
};

// The calling thread's connection to ROOT/store.db, made (and the schema
// created or migrated) on first use. `create`: make the database when it does
// not exist; otherwise a missing database gives null with *err ENOENT. Null
// with *err set on failure. The connection belongs to the thread's cache.
//
// A database that is missing, empty or without a schema while ROOT/notes
// holds note files is never taken for a new store: the open fails with
// EUCLEAN (and says why in the log) unless `rebuilding`, which the store's
// recovery sets when it goes on to index those note files.
IndexConnection* OpenCatalog(const std::string& root, bool create, int* err,
                             bool rebuilding = false) noexcept;

// The PostgreSQL connection string set for the store at `root`
// (MailStoreSetIndex), "" for its own SQLite database.
std::string IndexConnInfo(const std::string& root);
// The name of this node (MailStoreSetNode, else the host name).
std::string NodeName();
// How the name of an import's copy begins before it has a note name:
// ".tmp-", or where the store's index is shared ".tmp-NODE-", so that each
// node's recovery knows its own.
std::string PartialCopyPrefix(bool shared);

// A new note id for the store at `root`, whose index is shared
// (IndexConnInfo): from the database's sequence, unique across the nodes,
// recorded as imported by this node (taken a few at a time, so ids of a
// process that ends leave gaps); the sequence is first raised to `atLeast`
// when below it. 0 with *err set when it cannot be had.
long AllocateNoteId(const std::string& root, long atLeast, int* err) noexcept;

namespace pg {
struct Connection;
}
// True when the connection is to a shared (PostgreSQL) index.
bool IsShared(IndexConnection* db) noexcept;
// The PostgreSQL connection of a shared index, else null.
pg::Connection* SharedConnection(IndexConnection* db) noexcept;
// Raises the note id sequence of a shared index to `atLeast` (nothing where
// it is above, or for the SQLite index); 0 or an errno-like error.
long RaiseNoteIds(IndexConnection* db, long atLeast) noexcept;
// The highest id among the note files of ROOT/notes (`notesDir`), as the
// recovering open found it walking them: the first new note of the process
// takes its id from there instead of walking them again (session.cpp).
void NoteFilesSeen(const std::string& notesDir, long highest) noexcept;

// Makes ROOT/store.db, when it is missing or empty, before an import claims a
// note name: so a note file never exists before the index does, and one that
// does where the index is missing or empty tells a lost index from a new
// store. False (the reason logged) when the index is missing or empty while
// ROOT/notes holds note files, or cannot be made: the import must not go on.
bool EnsureIndex(const std::string& root) noexcept;

// True when a notes directory holds at least one note file "<digits>.msg",
// itself or in one of its note directories.
bool HoldsNoteFiles(const std::string& notesDir) noexcept;
// The id of a note file's base name "<digits>.msg", else 0.
long NoteFileId(const char* base) noexcept;

// The connection on which the writer of a group commit of first saves writes
// the group, whichever thread it is: one of the process for the store, so
// that its cache of the index's pages stays warm from one group to the next
// (each thread's connection finds its cache stale after another wrote). Only
// one writer of the store's groups may use it at a time. `own`, the writer's
// connection, while one thread alone has written the groups (its cache stays
// warm) and where there is no such connection (PostgreSQL, a store opened
// for reading, no memory, an index it cannot open).
IndexConnection* GroupConnection(IndexConnection* own) noexcept;

// Transactions; each gives 0 or an errno-like error (EBUSY: the write lock
// could not be had in time). BeginWrite takes the write lock at once (waiting
// for it as long as the thread's busy timeout allows). Rollback does nothing
// outside a transaction.
long BeginWrite(IndexConnection* db) noexcept;
long Commit(IndexConnection* db) noexcept;
void Rollback(IndexConnection* db) noexcept;
// True while a transaction is open: a failed statement may have ended it.
bool InTransaction(IndexConnection* db) noexcept;
// A savepoint inside the transaction: its rows go back alone.
long Savepoint(IndexConnection* db) noexcept;
void ReleaseSavepoint(IndexConnection* db) noexcept;
void RollbackToSavepoint(IndexConnection* db) noexcept;  // and releases it
// Runs SQL text (one or more statements without parameters).
long ExecSql(IndexConnection* db, const char* sql) noexcept;
// Indexes the rows of search_text that wait in search_pending for the
// full-text index, where at least `atLeast` wait (1: any), inside the
// caller's write transaction; 0 or an errno-like error. Nothing to do on a
// PostgreSQL index or an index without the table.
long CatchUpSearch(IndexConnection* db, long atLeast) noexcept;
// The rows a group of saves lets wait before it indexes them.
constexpr long kSearchCatchUp = 256;

// While it lives, the connection's commits are not synced (synchronous
// NORMAL in WAL mode: a commit survives the process, not a power loss; on
// PostgreSQL synchronous_commit off for the transactions BeginWrite begins);
// for records that the files they are derived from can give again. Every
// other commit is synced.
class CommitWithoutSync {
 public:
  explicit CommitWithoutSync(IndexConnection* db) noexcept;
  ~CommitWithoutSync();
  CommitWithoutSync(const CommitWithoutSync&) = delete;
  CommitWithoutSync& operator=(const CommitWithoutSync&) = delete;

 private:
  IndexConnection* db_;
};

// The save journal: at most one row per note, written before a save creates
// files and removed when it has cleaned up.
enum JournalState : int { kJournalOpen = 0, kJournalCommitted = 1 };
struct JournalRow {
  int state = kJournalOpen;
  std::vector<std::string> newFiles;  // base names made by the save
  std::string tempFile;               // base name of the burst note being written
  std::vector<std::string> oldFiles;  // base names to remove once committed
  int64_t ownerPid = 0;               // process of the save
  int64_t ownerToken = 0;             // the save within that process
  std::string ownerNode;              // node of that process ("": not recorded)
};
// 1 found, 0 none, -1 error.
int JournalRead(IndexConnection* db, long id, JournalRow* row) noexcept;
// 0 or an errno-like error.
long JournalWrite(IndexConnection* db, long id, const JournalRow& row) noexcept;
long JournalDelete(IndexConnection* db, long id) noexcept;

// Makes the store the keeper of notes (NOTESetKeeper): their VQOBJSave is the
// store's save from then on. Called by every new session; cheap.
void InstallNoteKeeper() noexcept;

// Base names of the part files that the committed records of a note hold; 0
// or an errno-like error.
long QueryPartFiles(IndexConnection* db, long id, std::vector<std::string>* files) noexcept;

// The statements that drop the rows a save replaces as a whole, by note id
// (?1): the header fields, parameters, addresses and parts of the note and
// of its parts, its containers and its search texts. The note's own row and
// its content digest are not among them (a save replaces the first row by row
// and keeps the second).
extern const char* const kDropSavedRows[6];

// ---------------------------------------------------------------------------
// The burst form of a note file.

// One part as its burst header gives it.
struct BurstPart {
  std::string fileBase;  // the part file's base name (filename parameter)
  std::string type, subtype;
  const char* contentId = nullptr;
  const char* description = nullptr;
  const char* section = nullptr;          // "2.1", as recorded
  const char* encoding = nullptr;         // as recorded
  bool decoded = false;                   // the file holds decoded bytes: written as binary
  const char* dispositionType = nullptr;  // lower case, as recorded
  const char* attachmentName = nullptr;   // UTF-8 as recorded
  std::vector<std::pair<std::string, std::string>> params;  // list 0, in order
  // The body as received (-1: unknown) and the shape fields, as recorded.
  long long encodedSize = -1, encodedCrlfSize = -1, encodedLines = -1;
  const char* shape[NPDATA::kShapeFieldCount] = {};
  uint32_t defects = 0;  // what the parse repaired (MessageDefect bits)
};

// The texts of a part's burst header, each written so that a parse gives it
// back as it stands; the save gives a part these forms before it records it.
// A header line "Name: TEXT" gives back its text without blanks and tabs at its
// ends, a line end (a LF becomes a blank) or a CR at its end (a CR LF).
std::string LineValue(const char* text);
// The Content-ID line's text for `id`, and the id that a parse reads from it.
std::string ContentIdLine(const char* id);
std::string ReadContentId(const std::string& line);
// A type is the text before the first '/' and an empty one reads back as
// "text": a '/' becomes '-', and an empty type "application". A subtype is a
// run of visible characters other than ';' (empty: "octet-stream").
std::string WritableType(const char* type);
std::string WritableSubtype(const char* subtype);
// The Content-Type parameter "name=value", quoted or as it is, that the
// Content-Type reader gives back as exactly `name` and `value`; empty when
// neither does (the parameter is then left out of the burst form).
std::string ParameterPiece(const std::string& name, const std::string& value);

// True when `boundary` can delimit parts of a burst note: not empty, only
// characters that a delimiter line may carry, and no blank at its end.
bool UsableBoundary(const char* boundary) noexcept;
// A new boundary that no text of the note can hold by chance.
std::string NewBoundary();
// The boundary for a note that has no usable one: derived from `seed` (the
// note's header as recorded) with FNV-1a, so that the same note always gets
// the same one, "=_burst_" and 32 hex digits. A candidate that the seed or
// the note file `noteFile` holds is passed over for the next one derived; a
// note made to hold the first 128 gets a random one (NewBoundary).
std::string DerivedBoundary(const std::string& seed, const std::string& noteFile);
// The note's header for the burst form: `header` (LF line ends) with its last
// Content-Type carrying `boundary` when `addParameter`, or a Content-Type
// field of `type`/`subtype` with the boundary appended when it has none.
std::string BurstHeader(const std::string& header, const std::string& type,
                        const std::string& subtype, const std::string& boundary, bool addParameter);
// The whole burst note: header (NUL bytes kept; lines that would read
// otherwise gain one, see KeepLineKinds), a blank line, one delimiter and header per
// part, and the close delimiter. Each part ends at a delimiter of the boundary
// that a parse chooses for it (its own boundary parameter, else the note's).
// `blankLine` false: no blank line after the header (see WithFileNuls); the
// save leaves it out only where it would change what a parse records, that is
// where the header ends with an unknown field (EndsWithUnknownField).
// `noteFacts`: the line of the store's own that follows the close delimiter.
std::string BurstNote(const std::string& header, const std::string& boundary,
                      const std::vector<BurstPart>& parts, bool blankLine = true,
                      const std::string& noteFacts = std::string());
// True when the last field of the header text is one that a parse reads as an
// unknown field, line ends kept.
bool EndsWithUnknownField(const std::string& header);
// The header text that a parse gathered from the note file at `path`, with one
// NUL byte put back wherever the file had a run of them (the scanner drops
// NULs, yet a NUL decides how a line reads: a line of NULs alone ends no
// header, a NUL before a field name makes the line no field). The text without
// NULs when the file does not hold it. *endsAtDelimiter: the file holds the
// text, and a line end and a delimiter line follow it without a blank line (the
// value of the last field then keeps its line end).
std::string WithFileNuls(const std::string& header, const std::string& path,
                         bool* endsAtDelimiter = nullptr);
std::string WithoutNuls(const std::string& text);
// The part files that the note file at `path` names: the `filename`
// parameters of the Content-Type fields of its part headers (the lines after
// a line that starts with "--", up to a blank line) that are part file names
// of the note whose file name starts with `stem` ("00000042"), each with the
// part's type as its header says ("application/pdf"). A burst note names
// every part's file so; a message that was never burst names none.
std::vector<std::pair<std::string, std::string>> NamedPartFiles(const std::string& path,
                                                                const std::string& stem);
// The header of a note file on disk (up to its first blank line), with LF line
// ends; empty when it cannot be read.
std::string ReadFileHeader(const std::string& path);

// The store's own field of a burst part header (kMailStorePartField): the
// part's section, encoding, decoded flag, disposition type, file name and
// parameters exactly as recorded, folded into lines a reader of 512-byte lines
// reads whole. Ends with a line end.
std::string PartFactsField(const BurstPart& p);

// What the line of the store's own after a burst note's close delimiter
// (kMailStoreNoteField) says of the note: the digest and size of the bytes it
// was imported from, and whether its records were rebuilt from a burst note
// of the older form, which kept less of the message.
// One container of the note (NOTEQueryContainer) as its line after the close
// delimiter (kMailStoreContainerField) records it.
struct ContainerFacts {
  std::string section;
  std::optional<std::string> fields[kFieldEncoding + 1];  // 0 type to 4 encoding
  std::vector<std::pair<std::string, std::string>> params;
  std::optional<std::string> shape[NPDATA::kShapeFieldCount];
  uint32_t defects = 0;
};
struct NoteFacts {
  std::string sha256;  // empty: none recorded
  long long size = 0;
  bool olderForm = false;
  uint32_t defects = 0;                    // the note's own (MessageDefect bits)
  std::vector<ContainerFacts> containers;  // in the order of the message
};
// The containers of the note object, as the facts keep them.
std::vector<ContainerFacts> ContainersOf(Environment* ev, NOTE* note);
std::string NoteFactsLine(const NoteFacts& facts);
// Reads that line from the end of the note file; false when the file does not
// end with one (a note file as imported, or a burst note of the older form).
bool ReadNoteFacts(const std::string& noteFile, NoteFacts* facts);
// Defects as the records and the facts keep them: their names joined by ','
// ("" for none); and back, names that this store does not know passed over.
std::string DefectNames(uint32_t defects);
uint32_t DefectsOfNames(std::string_view names) noexcept;

std::string JoinLines(const std::vector<std::string>& items);
std::vector<std::string> SplitLines(const char* text);

}  // namespace persist

}  // namespace mimeburst

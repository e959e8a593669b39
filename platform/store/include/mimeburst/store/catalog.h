// Reading back what the store holds: the list of stored notes from the index
// database, without opening the note files. A stored note with all its records
// comes from SSESSION::MailStoreOpenNote.
//
// Also the settings of the store's persistence that tools and tests use: the
// wait on a locked database, the schema version, and the hooks through which
// tests make a save fail (or stop the process) at a chosen step.
#pragma once

#include "mimeburst/store/store.h"

namespace mimeburst {

struct StoreNoteSummary {
  long id;                     // store id
  const char* noteFile;        // full path of the note file
  const char* date;            // RFC 822 date text, or null
  const char* from;            // first From address as text, or null
  const char* subject;         // or null
  long partCount;              // parts recorded at the last save (-1 when unknown)
  const char* subjectDecoded;  // the subject's encoded words decoded to UTF-8, or null
  const char* fromDecoded;     // the first From address's display name decoded, or null
  const char* messageId;       // the Message-ID without its angle brackets, or null
};

// Calls fn for every stored note of the session's store, in id order. The texts
// are valid during the call only. Returns the number of notes listed, -1 when
// the database cannot be read, with errno set to the reason (a store without a
// database lists 0 notes). A store that cannot be written (a read-only file
// system, a directory without write permission) is read all the same.
long MailStoreListNotes(Environment* ev, SSESSION* session,
                        void (*fn)(const StoreNoteSummary* note, void* context),
                        void* context) noexcept;

// ---------------------------------------------------------------------------
// The index database ROOT/store.db.

// Version of the database schema that this code writes. A database of an
// older version is migrated when first opened for writing; a newer one is
// refused (saves fail, reads go on where the tables allow).
constexpr long kMailStoreSchemaVersion = 12;

// The schema version of the session's database (creating and migrating it as
// needed), or -1 when it cannot be opened.
long MailStoreQuerySchemaVersion(Environment* ev, SSESSION* session) noexcept;

// Creates ROOT/store.db with the schema of an older version (1 up to the
// current one) and nothing else, for tests of the migration. 0 on success,
// else an error code. Refuses (EEXIST) when the database exists. For a store
// with a PostgreSQL index (MailStoreSetIndex), gives that empty database the
// older schema (EEXIST when it has one).
long MailStoreCreateCatalogVersion(const char* root, long version) noexcept;

// How the saves of a process make a batch of new notes durable at once:
// kMailStoreSyncAuto chooses by the store (one sync of its file system where
// the store's root is a mount point, a file system of its own; else a sync of
// each new file and of the directory), kMailStoreSyncFiles and
// kMailStoreSyncFileSystem choose one way for every store. Until it is set,
// MAILSTORE_SYNC=files or MAILSTORE_SYNC=filesystem in the environment
// chooses. A sync of a file system that other programs write to waits for
// their writes too.
constexpr int kMailStoreSyncAuto = 0;
constexpr int kMailStoreSyncFiles = 1;
constexpr int kMailStoreSyncFileSystem = 2;
void MailStoreSetBatchSync(int way) noexcept;

// How long a save or read of the calling thread waits for a database that
// another connection holds locked, in milliseconds (default 60000). A wait
// that runs out fails the save, which then leaves the previous state intact.
void MailStoreSetBusyTimeout(long milliseconds) noexcept;

// Limits on what one message may make in the store, so that a hostile message
// cannot fill it (settings of the process, for every thread; 0 or less: no
// limit). Each is reported with a log line (level 4) when a save reaches it; the
// note file always keeps the message whole.
//
// Header bytes: every header text a save writes to the records (each field,
// the full header, each parameter name and value, each address text) is kept
// up to this many bytes, cut at a character boundary of UTF-8 text. Default
// 1 MiB. A parse holds the note's full header and unknown fields only up to
// the limit (the note is then kept whole, NOTEQueryWholeNoteFile); the
// values of the fields it reads are held whole.
constexpr long kMailStoreDefaultHeaderLimit = 1024L * 1024;
void MailStoreSetHeaderLimit(long bytes) noexcept;
long MailStoreQueryHeaderLimit() noexcept;
// Parts per note: a save of a note with more parts than this bursts only the
// first ones (their files beside the note and their records) and keeps the
// note file as it was, not rewritten in burst form, so that every part, those
// beyond the limit too, stays in it as the message had it; the parts beyond the
// limit get no file and no record and are taken out of the note object (their
// temporary files removed); the recorded part count stays the number of parts
// the parse found, so that fewer part records than that mark such a note
// (NOTEQueryWholeNoteFile). A later parse of the note file reads the whole
// message again. Default 10,000.
constexpr long kMailStoreDefaultPartLimit = 10000;
void MailStoreSetPartLimit(long parts) noexcept;
long MailStoreQueryPartLimit() noexcept;

// The index of the store at `root`, for every thread of this process from
// the next open of the store on: null or "" its own SQLite database
// ROOT/store.db (the default), else a PostgreSQL connection string
// ("postgresql://host/dbname" or "host=... dbname=...") of a database that the
// store has to itself. Several processes, on several machines, can then write
// to one store: its directory on a file system they share, its records in
// that database. The string must hold no password (PGPASSFILE, ~/.pgpass or a
// peer login give it) and is never logged. 0, EINVAL (no root, a password, a
// string libpq cannot read, the reason logged), ELIBACC (libpq, loaded on
// this first use, cannot be: the reason logged) or ENOTSUP (built without
// libpq).
long MailStoreSetIndex(const char* root, const char* conninfo) noexcept;
// True when the store at `root` has a PostgreSQL index (MailStoreSetIndex).
bool MailStoreIndexIsShared(const char* root) noexcept;

// The name of this machine among the nodes that write to one store with a
// shared index (default: the host name). A node's recovering open settles what
// processes of that node left half done and leaves every other node's notes
// alone. Setting of the process; a name of letters, digits, '.', '-' and '_',
// at most 64 bytes: EINVAL otherwise.
long MailStoreSetNode(const char* name) noexcept;
const char* MailStoreQueryNode() noexcept;

// Closes the calling thread's database connections (they are opened again on
// demand). Connections are also closed when the thread ends.
void MailStoreCloseCatalogs() noexcept;

// ---------------------------------------------------------------------------
// Opening a store for writing, and rebuilding its index.
//
// The index is derived data: every record comes from a note file and the part
// files that it names, so a note file without records is read again to make
// them. The store cannot read a message itself; the caller gives it the
// function that does (MIMENOTERebuildNote in mime/MIMEREBUILD.h).

// Reads the note file of note `id` again and saves it, so that its records
// are made anew. 0 when the note is recorded afterwards, else an error code.
using MailStoreRebuildFn = long (*)(Environment* ev, SSESSION* session, long id,
                                    const char* noteFile, void* context);

// What an open or a reindex found and did.
struct MailStoreRecovery {
  bool exclusive = false;         // no other process wrote: note files were checked
  long journalsSettled = 0;       // unfinished saves of processes that are gone, completed
  long partialCopiesRemoved = 0;  // import copies and burst notes that never got their name
  long tempDirsRemoved = 0;       // temporary directories of processes that are gone
  long notesIndexed = 0;          // note files without records, read again
  long notesRemoved = 0;          // empty note files without records (an import cut short)
  long notesLeft = 0;             // note files without records that could not be read again
  long recordsDropped = 0;        // reindex: notes whose records were dropped first
  long partFilesMissing = 0;      // part files that a note file read again names and that
                                  // are missing or no regular file (each one logged)
  long notesQuarantined = 0;      // note files that could not be read again, set aside
                                  // in quarantine/ with the reason (each one logged)
  long notesRetried = 0;          // reindex: set-aside note files brought back to be read
};

// Opens the session's store for writing, before any import of this process
// into it: makes the index when missing (0600), settles every journal row
// left by a process that is gone, removes the temporary directories of such
// processes and, when no other process writes to the store, the partial
// copies in notes/, and indexes the note files that have no records through
// `rebuild` (removing the empty ones). A note file whose reading failed or
// ended its process twice is set aside in quarantine/ instead of being read at
// every open (MailStoreReindex tries it again). With no other writer an index that is
// missing or empty while notes/ holds note files is rebuilt so; otherwise the
// open fails with EUCLEAN and says why in the log. Waits while another
// process recovers the store. 0, or an error code; `report` (may be null)
// says what was done.
long MailStoreOpenForWriting(Environment* ev, SSESSION* session, MailStoreRebuildFn rebuild,
                             void* context, MailStoreRecovery* report) noexcept;

// Rebuilds every record of the store from its note files: settles the
// journal, drops all records, and reads every note file again through
// `rebuild`. An index that SQLite cannot read at all is kept aside as
// store.db.damaged (with its -wal and -shm) and a new one made. Needs the
// store to itself: EBUSY while another process writes to it. 0 when every
// note file was indexed with every part file it names, else an error code
// (EIO: some could not be, or named part files that are missing).
long MailStoreReindex(Environment* ev, SSESSION* session, MailStoreRebuildFn rebuild, void* context,
                      MailStoreRecovery* report) noexcept;

// After the save of a note just imported failed: removes its note file when
// the index holds no record and no unfinished save of it, so that nothing of
// it stays unrecorded. 1 removed, 0 kept (it has records, or the index cannot
// say), -1 when the file could not be removed.
long MailStoreDiscardImport(Environment* ev, SSESSION* session, long id) noexcept;

// Removes the stored note `id` and everything of it: its records (fields,
// addresses, parts, content digest) and its files (the note file, its part
// files, the original kept beside it). 0 done; ENOENT when the store has
// neither records nor a note file of that id; EBUSY while a save of the note
// runs; else an error code, and the note stays as it was. Once the records
// are gone the removal is certain: files a crash leaves behind go at the next
// recovering open (MailStoreOpenForWriting).
long MailStoreRemoveNote(Environment* ev, SSESSION* session, long id) noexcept;

// ---------------------------------------------------------------------------
// Steps of NOTE::VQOBJSave, in order. A hook sees each step just before it is
// taken.
enum MailStoreSaveStep : int {
  kSaveStepJournal = 1,      // the intent of the save is recorded in the database
  kSaveStepMovePart = 2,     // one part file is moved in beside the note (once per part)
  kSaveStepWriteNote = 3,    // the burst note is written to a temporary file
  kSaveStepRecords = 4,      // the note's records are written (transaction open)
  kSaveStepReplaceNote = 5,  // the temporary file is renamed over the note file
  kSaveStepCommit = 6,       // the transaction is committed
  kSaveStepCleanup = 7,      // files of the previous state are removed
};

// Called before each step of a save on this thread. A non-zero result makes
// the step fail with that error code (the save then undoes what it did and
// returns the code); the hook may also end the process to stand for a crash.
using MailStoreSaveHook = long (*)(int step, void* context);
// Sets the calling thread's hook (null clears it).
void MailStoreSetSaveHook(MailStoreSaveHook hook, void* context) noexcept;
// Makes the given step of the calling thread's saves fail with EIO (0 clears;
// replaces any hook).
void MailStoreSetSaveFault(int step) noexcept;

}  // namespace mimeburst

// Reading back what the store holds: the list of stored notes from the index
// database, without opening the note files. A stored note with all its records
// comes from SSESSION::MailStoreOpenNote.
//
// Also the settings of the store's persistence that tools and tests use: the
// wait on a locked database, the schema version, and the hooks through which
// tests make a save fail (or stop the process) at a chosen step.
#pragma once

#include "mimeburst/store/store.h"

struct StoreNoteSummary {
  long id;               // store id
  const char* noteFile;  // full path of the note file
  const char* date;      // RFC 822 date text, or null
  const char* from;      // first From address as text, or null
  const char* subject;   // or null
  long partCount;        // parts recorded at the last save (-1 when unknown)
};

// Calls fn for every stored note of the session's store, in id order. The texts
// are valid during the call only. Returns the number of notes listed, -1 when
// the database cannot be read (a store without a database lists 0 notes).
long MailStoreListNotes(Environment* ev, SSESSION* session,
                        void (*fn)(const StoreNoteSummary* note, void* context),
                        void* context) noexcept;

// ---------------------------------------------------------------------------
// The index database ROOT/store.db.

// Version of the database schema that this code writes. A database of an
// older version is migrated when first opened for writing; a newer one is
// refused (saves fail, reads go on where the tables allow).
constexpr long kMailStoreSchemaVersion = 4;

// The schema version of the session's database (creating and migrating it as
// needed), or -1 when it cannot be opened.
long MailStoreQuerySchemaVersion(Environment* ev, SSESSION* session) noexcept;

// Creates ROOT/store.db with the schema of an older version (1 up to the
// current one) and nothing else, for tests of the migration. 0 on success,
// else an error code. Refuses (EEXIST) when the database exists.
long MailStoreCreateCatalogVersion(const char* root, long version) noexcept;

// How long a save or read of the calling thread waits for a database that
// another connection holds locked, in milliseconds (default 60000). A wait
// that runs out fails the save, which then leaves the previous state intact.
void MailStoreSetBusyTimeout(long milliseconds) noexcept;

// Closes the calling thread's database connections (they are opened again on
// demand). Connections are also closed when the thread ends.
void MailStoreCloseCatalogs() noexcept;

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

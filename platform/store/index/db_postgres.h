// The PostgreSQL index of a store (db_postgres.cpp), as the index code of
// db_catalog.cpp drives it: a connection of one thread, the statements
// prepared on it, its transactions and its schema. Built where libpq is found
// (MIME_WITH_LIBPQ); without it every open fails with ENOTSUP. libpq itself
// is loaded by the first open (pq_load.h), which fails with ELIBACC when it
// cannot be.
//
// The SQL texts the store's sources write are SQLite's; Translate gives the
// same statement in PostgreSQL's dialect. The records are the same: texts as
// TEXT of the C collation (ASCII case folding, byte order, whatever the
// database's locale), integers as BIGINT, the schema version in a table of
// its own. A UTF-8 database holds a text that is no UTF-8 escaped
// (EscapeUtf8), an SQL_ASCII one holds its bytes as they are; either reads
// back the bytes that were written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "persist_db.h"

namespace mimeburst {

namespace persist {
namespace pg {

struct Connection;
struct Statement;

// What an open found.
struct OpenResult {
  Connection* connection = nullptr;
  int error = 0;          // errno-like, when no connection
  bool newer = false;     // the schema is newer than this code: read only
  bool readOnly = false;  // a server that takes no writes (a replica)
};

// Connects to the database of `conninfo` for the store at `root`, and brings
// its schema to the current version where it may (`create`, or a schema that
// is there and older). `guardNotes`: a notes directory that must hold no note
// file while the database has no schema (null: the store's recovery rebuilds).
// ENOENT when the database has no schema and `create` is false.
OpenResult Open(const std::string& conninfo, const std::string& root, bool create,
                const std::string* guardNotes, long busyTimeoutMs) noexcept;
// Gives the empty database of `conninfo` the schema of an older `version`,
// for tests of the migration; EEXIST when it has a schema.
long CreateVersion(const std::string& conninfo, long version) noexcept;
// Closes the connection and frees it with its statements.
void Close(Connection* c) noexcept;
// Frees the memory of a connection inherited through fork() without a word to
// the server: the socket is the parent's.
void Forget(Connection* c) noexcept;
// False when the server is gone (the next open makes a new connection).
bool Usable(Connection* c) noexcept;

// A statement for `sql` (SQLite's text), prepared on the server once per
// connection and taken from the connection's idle ones; null with *err set.
Statement* Prepare(Connection* c, const char* sql, long* err) noexcept;
// Gives the statement back to the connection, its bindings and rows cleared.
void Release(Connection* c, Statement* s) noexcept;
void BindText(Statement* s, int i, const char* text, std::size_t size) noexcept;
void BindNull(Statement* s, int i) noexcept;
void BindInt(Statement* s, int i, int64_t value) noexcept;
StepResult Step(Connection* c, Statement* s, long* err) noexcept;
void Reset(Statement* s) noexcept;
const char* ColumnText(Statement* s, int i) noexcept;  // null for NULL
int64_t ColumnInt(Statement* s, int i) noexcept;
bool ColumnIsNull(Statement* s, int i) noexcept;

// SQL text of one or more statements without parameters; 0 or the error.
long Exec(Connection* c, const char* sql) noexcept;
// The write lock of the index (an advisory lock of the transaction), waited
// for up to `busyTimeoutMs` (0: not at all); EBUSY when it cannot be had.
// `unsynced`: the transaction's commit does not wait for the server's WAL
// flush (synchronous_commit off for it alone).
long BeginWrite(Connection* c, long busyTimeoutMs, bool unsynced = false) noexcept;
// EIO when the server ended the transaction instead (a statement had failed).
long Commit(Connection* c) noexcept;
void Rollback(Connection* c) noexcept;
bool InTransaction(Connection* c) noexcept;
// The schema version; -1 when it cannot be read.
long SchemaVersion(Connection* c) noexcept;
// `count` new note ids from the database's sequence, in order, recorded as
// imported by `node` in one commit; `atLeast`: the sequence is first raised
// to it when below. 0 or the error.
long NextNoteIds(Connection* c, const std::string& node, long atLeast, long count,
                 std::vector<long>* ids) noexcept;

// One statement of a batch: SQLite's text and its parameters (null: NULL).
struct BatchRow {
  const char* sql = nullptr;
  std::vector<const char*> values;
};
// Runs the statements in order, sent together and answered together (one
// round trip per few hundred rows, not one per row); 0, or the error of the
// first that failed, after which none runs.
long RunBatch(Connection* c, const std::vector<BatchRow>& rows) noexcept;

// Raises the sequence to `atLeast` when below it; 0 or the error.
long RaiseNoteIds(Connection* c, long atLeast) noexcept;

// Texts on a UTF-8 database, whose text columns take valid UTF-8 alone while
// header texts may hold any bytes. Valid UTF-8 is stored as it is; each byte
// of what is no UTF-8 character is stored as a character of the private use
// range U+10FF80..U+10FFFF (the byte plus U+10FF00), and so is each byte of
// a character of that range itself, so that every stored text reads back as
// the bytes it was. A byte is one character, as SQLite's LIKE counts it, and
// none is ASCII, so the C collation's folding leaves them alone. NUL bytes
// are not escaped (no text of PostgreSQL holds them).
//
// NeedsUtf8Escape: whether EscapeUtf8 changes the text. HoldsUtf8Escapes:
// whether a stored text may hold an escaped byte (UnescapeUtf8 changes it).
bool NeedsUtf8Escape(const char* text, std::size_t size) noexcept;
void EscapeUtf8(const char* text, std::size_t size, std::string* out);
bool HoldsUtf8Escapes(const char* text, std::size_t size) noexcept;
void UnescapeUtf8(const char* text, std::size_t size, std::string* out);

// The statement in PostgreSQL's dialect, and the number of its parameters;
// empty when the text has a form that has no translation here.
std::string Translate(const char* sql, int* parameters);

}  // namespace pg
}  // namespace persist

}  // namespace mimeburst

// The PostgreSQL index of a store: a libpq connection per thread, statements
// prepared once per connection, the write lock as an advisory lock of the
// transaction, and the schema with its own version table. The records are
// those of the SQLite index, statement for statement (Translate).
#include "db_postgres.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "mimeburst/store/catalog.h"
#include "storeutil.h"

#ifdef MIME_WITH_LIBPQ
#include "pq_load.h"
#endif

namespace mimeburst {

namespace persist {
namespace pg {

namespace {

// The tables whose rows INSERT OR REPLACE replaces, with their keys.
struct ReplaceKey {
  const char* table;
  const char* key;
};
constexpr ReplaceKey kReplaceKeys[] = {
    {"notes", "id"},        {"fields", "note_id, part, field"},
    {"pending", "note_id"}, {"contents", "note_id"},
    {"imports", "note_id"},
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsWordChar(char c) {
  return IsDigit(c) || c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n')) s.pop_back();
  std::size_t start = s.find_first_not_of(' ');
  return start == std::string::npos ? std::string() : s.substr(start);
}

// "INSERT OR REPLACE INTO t(a, b) VALUES(...)" as an insert that updates the
// row of the same key: every column that the statement names is set, as the
// replace sets them (the statements name every column of their tables).
std::string Upsert(const std::string& sql) {
  static const char kPrefix[] = "INSERT OR REPLACE INTO ";
  const std::size_t open = sql.find('(');
  const std::size_t close = sql.find(')', open);
  if (open == std::string::npos || close == std::string::npos) return std::string();
  const std::string table = Trimmed(sql.substr(sizeof kPrefix - 1, open - (sizeof kPrefix - 1)));
  const char* key = nullptr;
  for (const ReplaceKey& k : kReplaceKeys)
    if (table == k.table) key = k.key;
  if (key == nullptr) return std::string();
  // ", a, b, " holds the column b as ", b, ".
  const std::string keys = std::string(", ") + key + ", ";
  std::string set;
  const std::string columns = sql.substr(open + 1, close - open - 1);
  for (std::size_t p = 0; p <= columns.size();) {
    std::size_t comma = columns.find(',', p);
    if (comma == std::string::npos) comma = columns.size();
    const std::string column = Trimmed(columns.substr(p, comma - p));
    p = comma + 1;
    if (column.empty() || keys.find(", " + column + ", ") != std::string::npos) continue;
    if (!set.empty()) set += ", ";
    set += column + " = EXCLUDED." + column;
  }
  std::string out = "INSERT INTO " + sql.substr(sizeof kPrefix - 1);
  out += " ON CONFLICT (" + std::string(key) + ")";
  out += set.empty() ? " DO NOTHING" : " DO UPDATE SET " + set;
  return out;
}

}  // namespace

std::string Translate(const char* sql, int* parameters) {
  int highest = 0;
  std::string out;
  bool quoted = false;
  int depth = 0;            // of the parentheses open
  std::vector<int> lowers;  // the depth of each lower( open
  for (const char* p = sql; *p != '\0'; ++p) {
    const char c = *p;
    if (c == '\'') quoted = !quoted;
    if (!quoted && (c == '?' || c == '$') && IsDigit(p[1])) {
      int n = 0;
      out += '$';
      while (IsDigit(p[1])) {
        n = n * 10 + (p[1] - '0');
        out += *++p;
      }
      if (n > highest) highest = n;
      continue;
    }
    // SQLite's LIKE folds ASCII letters; PostgreSQL's ILIKE does so in the C
    // collation that the index's text columns have.
    if (!quoted && c == ' ' && std::strncmp(p, " LIKE ", 6) == 0) {
      out += " ILIKE ";
      p += 5;
      continue;
    }
    // SQLite's lower() folds ASCII letters alone; PostgreSQL's does so in the
    // C collation, whatever the database's locale (a parameter has the
    // database's, where "I" may fold to a dotless i).
    if (!quoted && std::strncmp(p, "lower(", 6) == 0 && (p == sql || !IsWordChar(p[-1]))) {
      out += "lower(";
      p += 5;
      lowers.push_back(depth++);
      continue;
    }
    if (!quoted && c == '(') ++depth;
    if (!quoted && c == ')' && depth > 0) {
      --depth;
      if (!lowers.empty() && lowers.back() == depth) {
        lowers.pop_back();
        out += " COLLATE \"C\")";
        continue;
      }
    }
    out += c;
  }
  *parameters = highest;
  if (out == "SELECT 1 WHERE 0") return "SELECT 1 WHERE false";
  if (out.rfind("INSERT OR REPLACE INTO ", 0) == 0) return Upsert(out);
  // A statement that fails leaves the rows before its failing one in SQLite,
  // which its transaction then takes back; PostgreSQL's takes back all.
  static const char kFail[] = "INSERT OR FAIL INTO ";
  if (out.rfind(kFail, 0) == 0) return "INSERT INTO " + out.substr(sizeof kFail - 1);
  return out;
}

namespace {

// The length of the valid UTF-8 character at `p` (as PostgreSQL reads UTF-8:
// no overlong forms, no surrogates, nothing above U+10FFFF), 0 when the
// bytes there are none. `n`: the bytes left, at least 1.
std::size_t CharLength(const unsigned char* p, std::size_t n) {
  const unsigned char b = p[0];
  if (b < 0x80) return 1;
  auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < n && p[i] >= lo && p[i] <= hi;
  };
  if (b >= 0xC2 && b <= 0xDF) return cont(1) ? 2 : 0;
  if (b >= 0xE0 && b <= 0xEF) {
    const bool second = b == 0xE0 ? cont(1, 0xA0) : b == 0xED ? cont(1, 0x80, 0x9F) : cont(1);
    return second && cont(2) ? 3 : 0;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    const bool second = b == 0xF0 ? cont(1, 0x90) : b == 0xF4 ? cont(1, 0x80, 0x8F) : cont(1);
    return second && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

// Whether the character at `p` of that length is one of the range that
// stands for single bytes (U+10FF80 to U+10FFFF: F4 8F BE|BF 80..BF).
bool IsByteChar(const unsigned char* p, std::size_t length) {
  return length == 4 && p[0] == 0xF4 && p[1] == 0x8F && (p[2] == 0xBE || p[2] == 0xBF);
}

}  // namespace

bool NeedsUtf8Escape(const char* text, std::size_t size) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  for (std::size_t i = 0; i < size;) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = CharLength(p + i, size - i);
    if (n == 0 || IsByteChar(p + i, n)) return true;
    i += n;
  }
  return false;
}

void EscapeUtf8(const char* text, std::size_t size, std::string* out) {
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  out->clear();
  out->reserve(size + size / 8);
  for (std::size_t i = 0; i < size;) {
    const std::size_t n = p[i] < 0x80 ? 1 : CharLength(p + i, size - i);
    if (n != 0 && !IsByteChar(p + i, n)) {
      out->append(text + i, n);
      i += n;
      continue;
    }
    // Each byte of what is no character here, or of a character of the
    // range, as the character of the range that stands for it.
    const std::size_t bytes = n != 0 ? n : 1;
    for (std::size_t k = 0; k < bytes; ++k) {
      const unsigned char b = p[i + k];
      out->push_back(static_cast<char>(0xF4));
      out->push_back(static_cast<char>(0x8F));
      out->push_back(static_cast<char>(0xBE | ((b >> 6) & 1)));
      out->push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
    i += bytes;
  }
}

bool HoldsUtf8Escapes(const char* text, std::size_t size) noexcept {
  for (const char* f = text; (f = static_cast<const char*>(std::memchr(
                                  f, 0xF4, size - static_cast<std::size_t>(f - text)))) != nullptr;
       ++f)
    if (IsByteChar(reinterpret_cast<const unsigned char*>(f),
                   size - static_cast<std::size_t>(f - text) >= 4 ? 4 : 0))
      return true;
  return false;
}

void UnescapeUtf8(const char* text, std::size_t size, std::string* out) {
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  out->clear();
  out->reserve(size);
  for (std::size_t i = 0; i < size;) {
    if (size - i >= 4 && IsByteChar(p + i, 4) && p[i + 3] >= 0x80 && p[i + 3] <= 0xBF) {
      out->push_back(static_cast<char>(0x80 | ((p[i + 2] & 1) << 6) | (p[i + 3] & 0x3F)));
      i += 4;
      continue;
    }
    out->push_back(text[i++]);
  }
}

#ifdef MIME_WITH_LIBPQ

namespace {

// The key of the advisory lock that is the index's write lock: one database
// per store, so one key does.
constexpr const char* kWriteLockKey = "7308604897068083823";

// The attachments view, made by step 6 and again by step 11, which changes
// the columns it reads: the date as SQLite's datetime(..., 'unixepoch') gives
// it.
#define MIME_PG_ATTACHMENTS_VIEW                                                             \
  "CREATE VIEW attachments AS SELECT"                                                        \
  "  n.id AS note_id,"                                                                       \
  "  to_char(to_timestamp(n.date_utc) AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS') AS date," \
  "  (SELECT a.local || COALESCE('@' || a.domain, '') FROM addresses a"                      \
  "    WHERE a.note_id = n.id AND a.part = 0 AND a.list = 1 ORDER BY a.seq LIMIT 1)"         \
  "    AS from_address,"                                                                     \
  "  n.subject AS subject, p.section AS section, lower(p.type) AS type,"                     \
  "  lower(p.subtype) AS subtype, p.disposition AS disposition, p.filename AS filename,"     \
  "  'notes/' || p.file AS path, p.size AS size"                                             \
  " FROM parts p JOIN notes n ON n.id = p.note_id;"
// The same with a part's file beside its note file, in the note's directory
// of notes/ ("notes/42/"), or in notes/ for a note of a store made before
// those directories.
#define MIME_PG_ATTACHMENTS_VIEW_DIRS                                                        \
  "CREATE VIEW attachments AS SELECT"                                                        \
  "  n.id AS note_id,"                                                                       \
  "  to_char(to_timestamp(n.date_utc) AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS') AS date," \
  "  (SELECT a.local || COALESCE('@' || a.domain, '') FROM addresses a"                      \
  "    WHERE a.note_id = n.id AND a.part = 0 AND a.list = 1 ORDER BY a.seq LIMIT 1)"         \
  "    AS from_address,"                                                                     \
  "  n.subject AS subject, p.section AS section, lower(p.type) AS type,"                     \
  "  lower(p.subtype) AS subtype, p.disposition AS disposition, p.filename AS filename,"     \
  "  rtrim(n.note_file, '0123456789.msg') || p.file AS path, p.size AS size"                 \
  " FROM parts p JOIN notes n ON n.id = p.note_id;"

// Schema steps in PostgreSQL's dialect: entry v-1 turns version v-1 into v,
// table for table and column for column those of the SQLite index (INTEGER
// as BIGINT).
const char* const kMigrations[] = {
    // 1
    "CREATE TABLE notes("
    "  id BIGINT PRIMARY KEY, note_file TEXT NOT NULL, flags BIGINT NOT NULL DEFAULT 0,"
    "  date TEXT, date_utc BIGINT, date_fields TEXT, part_count BIGINT NOT NULL DEFAULT -1,"
    "  subject TEXT, from_text TEXT);"
    "CREATE TABLE fields("
    "  note_id BIGINT NOT NULL, part BIGINT NOT NULL, field BIGINT NOT NULL, value TEXT NOT NULL,"
    "  PRIMARY KEY(note_id, part, field));"
    "CREATE TABLE params("
    "  note_id BIGINT NOT NULL, part BIGINT NOT NULL, seq BIGINT NOT NULL, name TEXT, value TEXT,"
    "  PRIMARY KEY(note_id, part, seq));"
    "CREATE TABLE addresses("
    "  note_id BIGINT NOT NULL, part BIGINT NOT NULL, list BIGINT NOT NULL, seq BIGINT NOT NULL,"
    "  display TEXT, local TEXT, domain TEXT, raw TEXT, text TEXT,"
    "  PRIMARY KEY(note_id, part, list, seq));"
    "CREATE TABLE parts("
    "  note_id BIGINT NOT NULL, part BIGINT NOT NULL, file TEXT NOT NULL, size BIGINT NOT NULL,"
    "  type_code BIGINT NOT NULL, type TEXT, subtype TEXT, content_id TEXT,"
    "  decoded BIGINT NOT NULL DEFAULT 0, PRIMARY KEY(note_id, part));",
    // 2
    "CREATE TABLE pending("
    "  note_id BIGINT PRIMARY KEY, state BIGINT NOT NULL, new_files TEXT, temp_file TEXT,"
    "  old_files TEXT, owner_pid BIGINT, owner_token BIGINT);"
    "ALTER TABLE notes ADD COLUMN saved_at TEXT;",
    // 3
    "ALTER TABLE parts ADD COLUMN section TEXT;"
    "ALTER TABLE parts ADD COLUMN disposition TEXT;"
    "ALTER TABLE parts ADD COLUMN filename TEXT;"
    "CREATE INDEX parts_filename ON parts(filename) WHERE filename IS NOT NULL;",
    // 4
    "ALTER TABLE notes ADD COLUMN subject_decoded TEXT;"
    "ALTER TABLE addresses ADD COLUMN display_decoded TEXT;",
    // 5
    "CREATE TABLE contents(note_id BIGINT PRIMARY KEY, sha256 TEXT NOT NULL, size BIGINT NOT NULL);"
    "CREATE INDEX contents_by_sha256 ON contents(sha256);",
    // 6
    MIME_PG_ATTACHMENTS_VIEW,
    // 7: the node of each import and of each save's journal row; note ids
    // from the database, unique across the nodes, above every id that an
    // older index already holds.
    "ALTER TABLE pending ADD COLUMN owner_node TEXT;"
    "CREATE TABLE imports(note_id BIGINT PRIMARY KEY, node TEXT NOT NULL);"
    "CREATE SEQUENCE note_ids;"
    "SELECT setval('note_ids', GREATEST((SELECT MAX(id) FROM notes),"
    " (SELECT MAX(note_id) FROM contents), (SELECT MAX(note_id) FROM pending), 0) + 1, false);",
    // 8
    "ALTER TABLE notes ADD COLUMN older_form BIGINT NOT NULL DEFAULT 0;",
    // 9: the search index: the words of each text of a note that SQLite's
    // search_text holds, as a tsvector each (the save gives them spelled in
    // ASCII, which the text search of an SQL_ASCII database reads), and one
    // GIN index over them all.
    "ALTER TABLE notes ADD COLUMN message_id TEXT;"
    "ALTER TABLE notes ADD COLUMN in_reply_to TEXT;"
    "ALTER TABLE notes ADD COLUMN refs TEXT;"
    "CREATE INDEX notes_message_id ON notes(message_id) WHERE message_id IS NOT NULL;"
    "ALTER TABLE parts ADD COLUMN charset TEXT;"
    "CREATE TABLE search_text("
    "  note_id BIGINT PRIMARY KEY, subject tsvector, from_addr tsvector, to_addr tsvector,"
    "  cc_addr tsvector, bcc_addr tsvector, filenames tsvector, body tsvector);"
    "CREATE INDEX search_words ON search_text"
    "  USING gin(subject, from_addr, to_addr, cc_addr, bcc_addr, filenames, body);",
    // 10
    "CREATE TABLE containers("
    "  note_id BIGINT NOT NULL, part BIGINT NOT NULL, section TEXT, type TEXT, subtype TEXT,"
    "  PRIMARY KEY(note_id, part));"
    "ALTER TABLE parts ADD COLUMN encoded_size BIGINT;"
    "ALTER TABLE parts ADD COLUMN encoded_size_crlf BIGINT;"
    "ALTER TABLE parts ADD COLUMN encoded_lines BIGINT;",
    // 11: the text columns compare, fold (lower, ILIKE) and order in the C
    // collation, byte for byte, as SQLite's do, whatever the database's
    // locale. The texts are not rewritten: an SQL_ASCII database keeps them
    // as they are, a UTF-8 one holds them escaped (EscapeUtf8) from the
    // start. The view made again gives a part's file beside its note file,
    // in the note's directory of notes/.
    "DROP VIEW attachments;"
    "ALTER TABLE notes ALTER note_file TYPE TEXT COLLATE \"C\", ALTER date TYPE TEXT COLLATE \"C\","
    "  ALTER date_fields TYPE TEXT COLLATE \"C\", ALTER subject TYPE TEXT COLLATE \"C\","
    "  ALTER from_text TYPE TEXT COLLATE \"C\", ALTER saved_at TYPE TEXT COLLATE \"C\","
    "  ALTER subject_decoded TYPE TEXT COLLATE \"C\", ALTER message_id TYPE TEXT COLLATE \"C\","
    "  ALTER in_reply_to TYPE TEXT COLLATE \"C\", ALTER refs TYPE TEXT COLLATE \"C\";"
    "ALTER TABLE fields ALTER value TYPE TEXT COLLATE \"C\";"
    "ALTER TABLE params ALTER name TYPE TEXT COLLATE \"C\", ALTER value TYPE TEXT COLLATE \"C\";"
    "ALTER TABLE addresses ALTER display TYPE TEXT COLLATE \"C\","
    "  ALTER local TYPE TEXT COLLATE \"C\", ALTER domain TYPE TEXT COLLATE \"C\","
    "  ALTER raw TYPE TEXT COLLATE \"C\", ALTER text TYPE TEXT COLLATE \"C\","
    "  ALTER display_decoded TYPE TEXT COLLATE \"C\";"
    "ALTER TABLE parts ALTER file TYPE TEXT COLLATE \"C\", ALTER type TYPE TEXT COLLATE \"C\","
    "  ALTER subtype TYPE TEXT COLLATE \"C\", ALTER content_id TYPE TEXT COLLATE \"C\","
    "  ALTER section TYPE TEXT COLLATE \"C\", ALTER disposition TYPE TEXT COLLATE \"C\","
    "  ALTER filename TYPE TEXT COLLATE \"C\", ALTER charset TYPE TEXT COLLATE \"C\";"
    "ALTER TABLE pending ALTER new_files TYPE TEXT COLLATE \"C\","
    "  ALTER temp_file TYPE TEXT COLLATE \"C\", ALTER old_files TYPE TEXT COLLATE \"C\","
    "  ALTER owner_node TYPE TEXT COLLATE \"C\";"
    "ALTER TABLE contents ALTER sha256 TYPE TEXT COLLATE \"C\";"
    "ALTER TABLE imports ALTER node TYPE TEXT COLLATE \"C\";"
    "ALTER TABLE containers ALTER section TYPE TEXT COLLATE \"C\","
    "  ALTER type TYPE TEXT COLLATE \"C\", ALTER subtype TYPE TEXT COLLATE "
    "\"C\";" MIME_PG_ATTACHMENTS_VIEW_DIRS,
    // 12: nothing here; the SQLite index's full-text index is brought up to
    // date in batches, where this index keeps each note's words in its row.
    "SELECT 1;",
};
static_assert(sizeof kMigrations / sizeof kMigrations[0] == kMailStoreSchemaVersion,
              "one migration per schema version");

// A statement prepared on the server, shared by the Statement objects of its
// text.
struct Prepared {
  std::string name;
  int parameters = 0;
};

}  // namespace

struct Statement {
  const std::string* sql = nullptr;  // the connection's key for it
  const Prepared* prepared = nullptr;
  std::vector<std::string> values;
  std::vector<const char*> pointers;  // null: NULL
  PGresult* result = nullptr;
  int next = 0;
  int current = -1;
  bool executed = false;
  long bindError = 0;             // a text that PostgreSQL cannot hold (a NUL byte)
  bool escapes = false;           // of a UTF-8 database: texts go in and out escaped
  std::vector<std::string> read;  // the texts of the current row read back, by column
};

struct Connection {
  PGconn* conn = nullptr;
  std::unordered_map<std::string, Prepared> prepared;
  std::unordered_map<std::string, std::vector<Statement*>> idle;
  std::vector<Statement*> all;
  long nextName = 0;
  bool escapes = false;  // a UTF-8 database (EscapeUtf8), not an SQL_ASCII one
};

namespace {

// An SQLSTATE as an errno-like code for the store's callers.
long ErrorOfState(const char* state) {
  if (state == nullptr || std::strlen(state) != 5) return EIO;
  const std::string s = state;
  if (s == "55P03" || s == "40001" || s == "40P01" || s == "57014") return EBUSY;
  if (s == "25006") return EROFS;  // a read-only transaction: a replica
  if (s == "53100") return ENOSPC;
  if (s == "53200") return ENOMEM;
  if (s == "53300") return EAGAIN;  // too many connections
  if (s == "22021" || s == "22P05") return EILSEQ;
  if (s.compare(0, 2, "08") == 0 || s == "57P01" || s == "57P02" || s == "57P03") return ENOTCONN;
  if (s.compare(0, 2, "28") == 0 || s == "42501") return EACCES;
  return EIO;
}

long ErrorOf(PGconn* conn, const PGresult* res) {
  const char* state = res != nullptr ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
  // An error without an SQLSTATE is libpq's own. A connection that the
  // server closed can still read as open after a query of several
  // statements ("server closed the connection unexpectedly"): reading what
  // is left on the socket tells.
  if (state == nullptr && (PQstatus(conn) == CONNECTION_BAD || PQconsumeInput(conn) == 0 ||
                           PQstatus(conn) == CONNECTION_BAD))
    return ENOTCONN;
  return ErrorOfState(state);
}

bool Succeeded(const PGresult* res) {
  const ExecStatusType st = PQresultStatus(res);
  return st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK;
}

// Runs SQL text; 0 or the error. *value: the first column of the first row
// of the last statement's result, when asked for.
long Run(PGconn* conn, const char* sql, std::string* value = nullptr) {
  PGresult* res = PQexec(conn, sql);
  long rc = Succeeded(res) ? 0 : ErrorOf(conn, res);
  if (rc == 0 && value != nullptr) {
    if (PQntuples(res) > 0 && PQnfields(res) > 0 && !PQgetisnull(res, 0, 0))
      *value = PQgetvalue(res, 0, 0);
    else
      value->clear();
  }
  PQclear(res);
  return rc;
}

// The table is looked for in pg_class itself, as of the statement: a lookup
// by name (to_regclass) may answer from the session's cache of names it did
// not find, which inside a transaction begun before another session made the
// schema still says "none" once the write lock has waited for that session.
long QueryVersion(PGconn* conn) {
  std::string present;
  if (Run(conn,
          "SELECT EXISTS(SELECT 1 FROM pg_catalog.pg_class c WHERE c.relname = 'schema_version'"
          " AND c.relkind = 'r' AND pg_catalog.pg_table_is_visible(c.oid))",
          &present) != 0)
    return -1;
  if (present != "t") return 0;
  std::string version;
  if (Run(conn, "SELECT COALESCE(MAX(version), 0) FROM schema_version", &version) != 0) return -1;
  return std::strtol(version.c_str(), nullptr, 10);
}

// `unsynced`: the commit of the transaction does not wait for the flush of
// the server's WAL; set for that transaction alone, in the same round trip.
std::string LockStatement(long busyTimeoutMs, bool unsynced) {
  std::string sql = unsynced ? "BEGIN; SET LOCAL synchronous_commit = off; " : "BEGIN; ";
  if (busyTimeoutMs <= 0)
    return sql + "SELECT 1 WHERE pg_try_advisory_xact_lock(" + kWriteLockKey + ")";
  sql += "SET LOCAL lock_timeout = ";
  sql += std::to_string(busyTimeoutMs);
  sql += "; SELECT pg_advisory_xact_lock(";
  sql += kWriteLockKey;
  return sql + ")";
}

long Lock(PGconn* conn, long busyTimeoutMs, bool unsynced = false) {
  PGresult* res = PQexec(conn, LockStatement(busyTimeoutMs, unsynced).c_str());
  long rc = Succeeded(res) ? 0 : ErrorOf(conn, res);
  if (rc == 0 && PQntuples(res) != 1) rc = EBUSY;
  PQclear(res);
  if (rc != 0 && PQtransactionStatus(conn) != PQTRANS_IDLE) (void)Run(conn, "ROLLBACK");
  return rc;
}

long CommitOn(PGconn* conn) {
  PGresult* res = PQexec(conn, "COMMIT");
  long rc = Succeeded(res) ? 0 : ErrorOf(conn, res);
  // A transaction that a failed statement ended commits as a rollback.
  if (rc == 0 && std::strcmp(PQcmdStatus(res), "ROLLBACK") == 0) rc = EIO;
  PQclear(res);
  return rc;
}

// Brings the schema to the current version, under the write lock: several
// processes opening a new store at once make it once. `guardNotes`: the
// notes directory that must hold no note file when the database has no
// schema yet (null: no such check); *lost is set when it does. The schema is
// made before any note is imported into the store, and under this lock, so a
// database still without one once the lock is held while note files are
// there lost its records: it is left as it was found.
long Migrate(PGconn* conn, long busyTimeoutMs, long target = kMailStoreSchemaVersion,
             const std::string* guardNotes = nullptr, bool* lost = nullptr) {
  long rc = Lock(conn, busyTimeoutMs);
  if (rc != 0) return rc;
  long version = QueryVersion(conn);
  if (version < 0) rc = EIO;
  if (rc == 0 && version == 0 && guardNotes != nullptr && HoldsNoteFiles(*guardNotes)) {
    if (lost != nullptr) *lost = true;
    (void)Run(conn, "ROLLBACK");
    return 0;
  }
  if (rc == 0) rc = Run(conn, "CREATE TABLE IF NOT EXISTS schema_version(version BIGINT NOT NULL)");
  for (long v = version; rc == 0 && v >= 0 && v < target; ++v) rc = Run(conn, kMigrations[v]);
  if (rc == 0 && version < target) {
    std::string set = "DELETE FROM schema_version; INSERT INTO schema_version VALUES(";
    set += std::to_string(target);
    rc = Run(conn, (set + ")").c_str());
  }
  if (rc == 0) rc = CommitOn(conn);
  if (rc != 0 && PQtransactionStatus(conn) != PQTRANS_IDLE) (void)Run(conn, "ROLLBACK");
  return rc;
}

void ClearResult(Statement* s) {
  if (s->result != nullptr) PQclear(s->result);
  s->result = nullptr;
  s->next = 0;
  s->current = -1;
  s->executed = false;
}

// What a database must be to hold the records: UTF-8, as a plain createdb
// makes one where the cluster is, of any locale (the text columns compare in
// the C collation), its texts escaped where they are no UTF-8 (*escapes);
// or SQL_ASCII, which holds them as they are. Checked at open, so that a
// database of another encoding fails there and not on the first 8-bit
// subject.
long CheckDatabase(PGconn* conn, const std::string& root, bool* replica, bool* escapes) {
  PGresult* res = PQexec(conn,
                         "SELECT pg_encoding_to_char(encoding), pg_is_in_recovery()"
                         " FROM pg_database WHERE datname = current_database()");
  long rc = Succeeded(res) && PQntuples(res) == 1 ? 0 : ErrorOf(conn, res);
  if (rc == 0) {
    const std::string encoding = PQgetvalue(res, 0, 0);
    *replica = std::strcmp(PQgetvalue(res, 0, 1), "t") == 0;
    *escapes = encoding == "UTF8";
    if (encoding != "UTF8" && encoding != "SQL_ASCII") {
      MIME_LOG(kSource, 5,
               "the PostgreSQL index of %s: database %s has encoding %s; the index needs a "
               "database of encoding UTF8 (createdb makes one where the cluster is UTF-8; "
               "else createdb -E UTF8 -T template0) or SQL_ASCII",
               root.c_str(), PQdb(conn), encoding.c_str());
      rc = EINVAL;
    }
  }
  PQclear(res);
  return rc;
}

}  // namespace

OpenResult Open(const std::string& conninfo, const std::string& root, bool create,
                const std::string* guardNotes, long busyTimeoutMs) noexcept {
  OpenResult out;
  if (!LoadLibpq(("the PostgreSQL index of " + root).c_str())) {
    out.error = ELIBACC;
    return out;
  }
  // The string is expanded as the first value; the encoding after it wins
  // over one it may name: texts go to the server as they are.
  const char* keys[] = {"dbname", "client_encoding", "fallback_application_name", nullptr};
  const char* values[] = {conninfo.c_str(), "SQL_ASCII", "mimeburst", nullptr};
  PGconn* conn = PQconnectdbParams(keys, values, 1);
  if (conn == nullptr) {
    out.error = ENOMEM;
    return out;
  }
  auto fail = [&](long rc) {
    out.error = static_cast<int>(rc != 0 ? rc : EIO);
    // What the server said, for the errors it gave (the others logged theirs).
    if (rc != ENOENT && rc != EUCLEAN && rc != EINVAL && rc != ENOTCONN) {
      std::string why = PQerrorMessage(conn);
      while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
      MIME_LOG(kSource, 5, "the PostgreSQL index of %s cannot be opened: %s", root.c_str(),
               why.empty() ? std::strerror(out.error) : why.c_str());
    }
    PQfinish(conn);
    return out;
  };
  if (PQstatus(conn) != CONNECTION_OK) {
    std::string why = PQerrorMessage(conn);
    while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
    MIME_LOG(kSource, 5, "the PostgreSQL index of %s cannot be reached: %s", root.c_str(),
             why.c_str());
    return fail(ENOTCONN);
  }
  // Notices (a table that exists already...) are the server's business.
  PQsetNoticeProcessor(
      conn, [](void*, const char*) {}, nullptr);
  bool replica = false;
  bool escapes = false;
  if (long rc = CheckDatabase(conn, root, &replica, &escapes); rc != 0) return fail(rc);
  long version = QueryVersion(conn);
  if (version < 0) return fail(EIO);
  auto lostIndex = [&] {
    MIME_LOG(kSource, 5,
             "the PostgreSQL index database %s of the store %s has no records while %s holds "
             "note files; it is not started afresh: opening the store for writing (mimeburst "
             "reindex) rebuilds it",
             PQdb(conn), root.c_str(), guardNotes->c_str());
    return fail(EUCLEAN);
  };
  if (version == 0 && (!create || replica)) {
    // A reader takes no lock: the version is read again once note files are
    // seen, since a process that made the schema since the first read may
    // have imported them.
    if (guardNotes != nullptr && HoldsNoteFiles(*guardNotes)) {
      version = QueryVersion(conn);
      if (version < 0) return fail(EIO);
      if (version == 0) return lostIndex();
    }
    if (version == 0) return fail(ENOENT);
  }
  if (version < kMailStoreSchemaVersion && !replica) {
    bool lost = false;
    if (long rc = Migrate(conn, busyTimeoutMs, kMailStoreSchemaVersion, guardNotes, &lost); rc != 0)
      return fail(rc);
    if (lost) return lostIndex();
    version = QueryVersion(conn);
  }
  out.newer = version > kMailStoreSchemaVersion;
  out.readOnly = replica;
  auto* c = new (std::nothrow) Connection;
  if (c == nullptr) return fail(ENOMEM);
  c->conn = conn;
  c->escapes = escapes;
  out.connection = c;
  return out;
}

long CreateVersion(const std::string& conninfo, long version) noexcept {
  if (!LoadLibpq("the PostgreSQL index")) return ELIBACC;
  PGconn* conn = PQconnectdb(conninfo.c_str());
  long rc = PQstatus(conn) == CONNECTION_OK ? 0 : ENOTCONN;
  if (rc == 0 && QueryVersion(conn) != 0) rc = EEXIST;
  if (rc == 0) rc = Migrate(conn, 0, version);
  PQfinish(conn);
  return rc;
}

namespace {

void FreeStatements(Connection* c) {
  for (Statement* s : c->all) {
    ClearResult(s);
    delete s;
  }
  c->all.clear();
  c->idle.clear();
}

}  // namespace

void Close(Connection* c) noexcept {
  if (c == nullptr) return;
  FreeStatements(c);
  PQfinish(c->conn);
  delete c;
}

void Forget(Connection* c) noexcept {
  if (c == nullptr) return;
  // The results are this process's memory; the connection's socket and
  // state are shared with the parent and left as they are (its memory with
  // them).
  FreeStatements(c);
  delete c;
}

bool Usable(Connection* c) noexcept { return c != nullptr && PQstatus(c->conn) == CONNECTION_OK; }

Statement* Prepare(Connection* c, const char* sql, long* err) noexcept {
  *err = 0;
  STORE_TRY {
    auto idle = c->idle.find(sql);
    if (idle != c->idle.end() && !idle->second.empty()) {
      Statement* s = idle->second.back();
      idle->second.pop_back();
      return s;
    }
    auto it = c->prepared.find(sql);
    if (it == c->prepared.end()) {
      int parameters = 0;
      const std::string text = Translate(sql, &parameters);
      if (text.empty()) {
        MIME_LOG(kSource, 5, "the PostgreSQL index has no form of the statement %s", sql);
        *err = EIO;
        return nullptr;
      }
      char name[24];
      std::snprintf(name, sizeof name, "s%ld", ++c->nextName);
      Prepared p{std::string(name), parameters};
      PGresult* res = PQprepare(c->conn, p.name.c_str(), text.c_str(), 0, nullptr);
      const long rc = Succeeded(res) ? 0 : ErrorOf(c->conn, res);
      PQclear(res);
      if (rc != 0) {
        *err = rc;
        return nullptr;
      }
      it = c->prepared.emplace(sql, std::move(p)).first;
    }
    auto* s = new (std::nothrow) Statement;
    if (s == nullptr) {
      *err = ENOMEM;
      return nullptr;
    }
    s->sql = &it->first;
    s->prepared = &it->second;
    s->escapes = c->escapes;
    s->values.resize(static_cast<std::size_t>(it->second.parameters));
    s->pointers.assign(static_cast<std::size_t>(it->second.parameters), nullptr);
    c->all.push_back(s);
    return s;
  }
  STORE_CATCH_BAD_ALLOC {
    *err = ENOMEM;
    return nullptr;
  }
}

void Release(Connection* c, Statement* s) noexcept {
  Reset(s);
  STORE_TRY { c->idle[*s->sql].push_back(s); }
  STORE_CATCH_BAD_ALLOC {
    // Kept in `all`, freed with the connection.
  }
}

void BindText(Statement* s, int i, const char* text, std::size_t size) noexcept {
  if (i < 1 || static_cast<std::size_t>(i) > s->values.size()) return;
  const auto k = static_cast<std::size_t>(i - 1);
  if (text == nullptr) {
    s->pointers[k] = nullptr;
    return;
  }
  if (std::memchr(text, '\0', size) != nullptr) s->bindError = EILSEQ;
  STORE_TRY {
    if (s->escapes && NeedsUtf8Escape(text, size))
      EscapeUtf8(text, size, &s->values[k]);
    else
      s->values[k].assign(text, size);
    s->pointers[k] = s->values[k].c_str();
  }
  STORE_CATCH_BAD_ALLOC { s->bindError = ENOMEM; }
}

void BindNull(Statement* s, int i) noexcept { BindText(s, i, nullptr, 0); }

void BindInt(Statement* s, int i, int64_t value) noexcept {
  char digits[24];
  const int n = std::snprintf(digits, sizeof digits, "%lld", static_cast<long long>(value));
  BindText(s, i, digits, static_cast<std::size_t>(n));
}

StepResult Step(Connection* c, Statement* s, long* err) noexcept {
  if (!s->executed) {
    s->executed = true;
    if (s->bindError != 0) {
      *err = s->bindError;
      return StepResult::kError;
    }
    PGresult* res = PQexecPrepared(c->conn, s->prepared->name.c_str(), s->prepared->parameters,
                                   s->pointers.data(), nullptr, nullptr, 0);
    if (!Succeeded(res)) {
      *err = ErrorOf(c->conn, res);
      PQclear(res);
      return StepResult::kError;
    }
    s->result = res;
    s->next = 0;
  }
  if (s->result != nullptr && s->next < PQntuples(s->result)) {
    s->current = s->next++;
    return StepResult::kRow;
  }
  s->current = -1;
  return StepResult::kDone;
}

void Reset(Statement* s) noexcept {
  ClearResult(s);
  s->bindError = 0;
  for (const char*& p : s->pointers) p = nullptr;
}

const char* ColumnText(Statement* s, int i) noexcept {
  if (s->result == nullptr || s->current < 0 || i < 0 || i >= PQnfields(s->result) ||
      PQgetisnull(s->result, s->current, i))
    return nullptr;
  const char* value = PQgetvalue(s->result, s->current, i);
  if (!s->escapes) return value;
  const auto length = static_cast<std::size_t>(PQgetlength(s->result, s->current, i));
  if (!HoldsUtf8Escapes(value, length)) return value;
  // The bytes the text stands for, kept until the next row.
  STORE_TRY {
    if (s->read.size() <= static_cast<std::size_t>(i))
      s->read.resize(static_cast<std::size_t>(i) + 1);
    UnescapeUtf8(value, length, &s->read[static_cast<std::size_t>(i)]);
    return s->read[static_cast<std::size_t>(i)].c_str();
  }
  STORE_CATCH_BAD_ALLOC { return value; }
}

int64_t ColumnInt(Statement* s, int i) noexcept {
  const char* v = ColumnText(s, i);
  if (v == nullptr) return 0;
  if (v[0] == 't' && v[1] == '\0') return 1;
  return std::strtoll(v, nullptr, 10);
}

bool ColumnIsNull(Statement* s, int i) noexcept { return ColumnText(s, i) == nullptr; }

long Exec(Connection* c, const char* sql) noexcept { return Run(c->conn, sql); }

long BeginWrite(Connection* c, long busyTimeoutMs, bool unsynced) noexcept {
  return Lock(c->conn, busyTimeoutMs, unsynced);
}

long Commit(Connection* c) noexcept { return CommitOn(c->conn); }

void Rollback(Connection* c) noexcept {
  if (PQtransactionStatus(c->conn) != PQTRANS_IDLE) (void)Run(c->conn, "ROLLBACK");
}

bool InTransaction(Connection* c) noexcept {
  const PGTransactionStatusType st = PQtransactionStatus(c->conn);
  return st == PQTRANS_INTRANS || st == PQTRANS_INERROR || st == PQTRANS_ACTIVE;
}

long SchemaVersion(Connection* c) noexcept { return QueryVersion(c->conn); }

namespace {

// Rows sent before their answers are read: small enough that neither side's
// socket buffer fills while the other still writes.
constexpr std::size_t kBatchRows = 256;

// Sends rows [from, to) in pipeline mode and reads their answers; 0 or the
// first error.
long SendBatch(Connection* c, const std::vector<BatchRow>& rows, std::size_t from, std::size_t to,
               const std::vector<Statement*>& statements) {
  PGconn* conn = c->conn;
  if (PQenterPipelineMode(conn) != 1) return ErrorOf(conn, nullptr);
  long rc = 0;
  std::size_t sent = 0;
  std::vector<const char*> padded;
  std::deque<std::string> escaped;
  for (std::size_t i = from; i < to; ++i) {
    const Prepared* p = statements[i]->prepared;
    // Parameters not given are NULL, as a statement's unbound ones are.
    const auto n = static_cast<std::size_t>(p->parameters);
    const char* const* values = rows[i].values.data();
    if (rows[i].values.size() < n) {
      padded.assign(rows[i].values.begin(), rows[i].values.end());
      padded.resize(n, nullptr);
      values = padded.data();
    }
    // A UTF-8 database takes the texts escaped; libpq copies them as it
    // sends, so they last for the row alone.
    escaped.clear();
    for (std::size_t k = 0; c->escapes && k < n; ++k) {
      const char* v = values[k];
      if (v == nullptr || !NeedsUtf8Escape(v, std::strlen(v))) continue;
      if (values != padded.data()) {
        padded.assign(values, values + n);
        values = padded.data();
      }
      EscapeUtf8(v, std::strlen(v), &escaped.emplace_back());
      padded[k] = escaped.back().c_str();
    }
    if (PQsendQueryPrepared(conn, p->name.c_str(), p->parameters, values, nullptr, nullptr, 0) !=
        1) {
      rc = ErrorOf(conn, nullptr);
      break;
    }
    ++sent;
  }
  if (PQpipelineSync(conn) != 1 && rc == 0) rc = ErrorOf(conn, nullptr);
  // Every answer up to the sync point is read, also after a failure.
  for (std::size_t i = 0; i < sent; ++i) {
    PGresult* res = PQgetResult(conn);
    if (res == nullptr) {
      if (rc == 0) rc = ErrorOf(conn, nullptr);
      break;
    }
    const ExecStatusType st = PQresultStatus(res);
    if (rc == 0 && st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK)
      rc = st == PGRES_PIPELINE_ABORTED ? EIO : ErrorOf(conn, res);
    PQclear(res);
    while ((res = PQgetResult(conn)) != nullptr) PQclear(res);  // the end of this answer
  }
  for (int empty = 0; empty < 4;) {
    PGresult* res = PQgetResult(conn);
    if (res == nullptr) {
      if (PQstatus(conn) == CONNECTION_BAD) break;
      ++empty;
      continue;
    }
    const bool sync = PQresultStatus(res) == PGRES_PIPELINE_SYNC;
    PQclear(res);
    if (sync) break;
  }
  if (PQexitPipelineMode(conn) != 1 && rc == 0) rc = ErrorOf(conn, nullptr);
  return rc;
}

}  // namespace

long RunBatch(Connection* c, const std::vector<BatchRow>& rows) noexcept {
  long rc = 0;
  std::vector<Statement*> statements;
  STORE_TRY {
    statements.reserve(rows.size());
    // Prepared first: a statement new to the connection is prepared
    // outside the pipeline.
    std::unordered_map<const char*, Statement*> bySql;
    for (const BatchRow& row : rows) {
      Statement*& s = bySql[row.sql];
      if (s == nullptr) s = Prepare(c, row.sql, &rc);
      if (s == nullptr) break;
      statements.push_back(s);
    }
    for (std::size_t from = 0; rc == 0 && from < rows.size(); from += kBatchRows)
      rc = SendBatch(c, rows, from, std::min(rows.size(), from + kBatchRows), statements);
    for (auto& [sql, s] : bySql)
      if (s != nullptr) Release(c, s);
  }
  STORE_CATCH_BAD_ALLOC { rc = ENOMEM; }
  return rc;
}

long RaiseNoteIds(Connection* c, long atLeast) noexcept {
  long err = 0;
  Statement* raise = Prepare(
      c, "SELECT setval('note_ids', GREATEST($1, (SELECT last_value FROM note_ids)))", &err);
  if (raise == nullptr) return err;
  BindInt(raise, 1, atLeast);
  const StepResult rc = Step(c, raise, &err);
  Release(c, raise);
  return rc == StepResult::kError ? err : 0;
}

long NextNoteIds(Connection* c, const std::string& node, long atLeast, long count,
                 std::vector<long>* ids) noexcept {
  long err = 0;
  if (atLeast > 0 && (err = RaiseNoteIds(c, atLeast)) != 0) return err;
  Statement* s = Prepare(c,
                         "INSERT INTO imports(note_id, node) SELECT nextval('note_ids'), $1"
                         " FROM generate_series(1, $2) RETURNING note_id",
                         &err);
  if (s == nullptr) return err;
  BindText(s, 1, node.data(), node.size());
  BindInt(s, 2, count);
  STORE_TRY {
    while (Step(c, s, &err) == StepResult::kRow) ids->push_back(static_cast<long>(ColumnInt(s, 0)));
    std::sort(ids->begin(), ids->end());
  }
  STORE_CATCH_BAD_ALLOC { err = ENOMEM; }
  Release(c, s);
  if (err == 0 && ids->empty()) err = EIO;
  return err;
}

#else  // without libpq

struct Statement {};
struct Connection {};

OpenResult Open(const std::string&, const std::string&, bool, const std::string*, long) noexcept {
  OpenResult out;
  out.error = ENOTSUP;
  return out;
}
void Close(Connection*) noexcept {}
void Forget(Connection*) noexcept {}
bool Usable(Connection*) noexcept { return false; }
Statement* Prepare(Connection*, const char*, long* err) noexcept {
  *err = ENOTSUP;
  return nullptr;
}
void Release(Connection*, Statement*) noexcept {}
void BindText(Statement*, int, const char*, std::size_t) noexcept {}
void BindNull(Statement*, int) noexcept {}
void BindInt(Statement*, int, int64_t) noexcept {}
StepResult Step(Connection*, Statement*, long* err) noexcept {
  *err = ENOTSUP;
  return StepResult::kError;
}
void Reset(Statement*) noexcept {}
const char* ColumnText(Statement*, int) noexcept { return nullptr; }
int64_t ColumnInt(Statement*, int) noexcept { return 0; }
bool ColumnIsNull(Statement*, int) noexcept { return true; }
long Exec(Connection*, const char*) noexcept { return ENOTSUP; }
long BeginWrite(Connection*, long, bool) noexcept { return ENOTSUP; }
long Commit(Connection*) noexcept { return ENOTSUP; }
void Rollback(Connection*) noexcept {}
bool InTransaction(Connection*) noexcept { return false; }
long SchemaVersion(Connection*) noexcept { return -1; }
long RunBatch(Connection*, const std::vector<BatchRow>&) noexcept { return ENOTSUP; }
long CreateVersion(const std::string&, long) noexcept { return ENOTSUP; }
long RaiseNoteIds(Connection*, long) noexcept { return ENOTSUP; }
long NextNoteIds(Connection*, const std::string&, long, long, std::vector<long>*) noexcept {
  return ENOTSUP;
}

#endif

}  // namespace pg
}  // namespace persist

}  // namespace mimeburst

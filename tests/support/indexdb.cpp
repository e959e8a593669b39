/*
 * Gives tests their own connection to a store's index, beside the ones the store uses, to query
 * it, change it, hold its write lock or make inserts fail. An empty connection string selects
 * SQLite's store.db under the root, and any other selects PostgreSQL. Statements go through Exec
 * and queries through QueryCells, on which Query and Int build; each picks the database by the
 * open handle. Nothing is thrown for a database error: Fail keeps the message in error_, which no
 * code here clears, and the caller gets false, no rows or -1. Two static functions create and
 * recreate PostgreSQL databases for tests.
 */
#include "indexdb.h"

#include <sqlite3.h>

#include <cstdlib>

#ifdef MIME_TEST_WITH_PG
#include <libpq-fe.h>

#include "pgserver.h"
#endif

namespace testsupport {

namespace {

// The key of the advisory lock that the PostgreSQL index takes as its write
// lock, for the length of a transaction.
constexpr const char* kPgWriteLock = "7308604897068083823";

// The SQLite text comes first, the PostgreSQL one second. The trigger looks up the subject through
// the part's note_id, so the note's row must be there before its parts are inserted. Without it
// the subject is NULL, the condition does not hold and the insert goes through.
const IndexSql kPoison = {
    "CREATE TRIGGER poison BEFORE INSERT ON parts"
    " WHEN (SELECT subject FROM notes WHERE id = NEW.note_id) = 'poison'"
    " BEGIN SELECT RAISE(ABORT, 'poisoned'); END",
    "CREATE FUNCTION poison() RETURNS trigger LANGUAGE plpgsql AS $$"
    " BEGIN"
    "  IF (SELECT subject FROM notes WHERE id = NEW.note_id) = 'poison' THEN"
    "   RAISE EXCEPTION 'poisoned';"
    "  END IF;"
    "  RETURN NEW;"
    " END $$;"
    "CREATE TRIGGER poison BEFORE INSERT ON parts FOR EACH ROW EXECUTE FUNCTION poison()",
};

#ifdef MIME_TEST_WITH_PG
std::string Trimmed(const char* text) {
  std::string s = text != nullptr ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// A statement without rows and a query end in different states, and both count as success. libpq
// reports a null result as a fatal error, so that is a failure here.
bool Succeeded(const PGresult* res) {
  const ExecStatusType st = PQresultStatus(res);
  return st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK;
}

// A UTF-8 index database holds each byte of a text that is no UTF-8 as the
// character U+10FF00 + the byte (F4 8F BE|BF xx), and so each byte of such a
// character itself. The bytes a stored text stands for:
std::string Unescaped(const char* v, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n;) {
    const auto* p = reinterpret_cast<const unsigned char*>(v + i);
    if (n - i >= 4 && p[0] == 0xF4 && p[1] == 0x8F && (p[2] & 0xFE) == 0xBE) {
      // The third byte carries bit 6 and the fourth the low six bits; bit 7 is set for every
      // escaped byte. For example, F4 8F BF A9 gives 80 | 40 | 29 = E9.
      out.push_back(static_cast<char>(0x80 | ((p[2] & 1) << 6) | (p[3] & 0x3F)));
      i += 4;
    } else {
      out.push_back(v[i++]);
    }
  }
  return out;
}

// The length of the valid UTF-8 character at p (n bytes left), else 0.
std::size_t Utf8Length(const unsigned char* p, std::size_t n) {
  // The first byte is read before n is checked, so n must be at least 1. Bytes below C2 that are
  // not ASCII are continuation bytes or could only start an overlong form.
  const unsigned char b = p[0];
  const std::size_t len = b < 0x80   ? 1
                          : b < 0xC2 ? 0
                          : b < 0xE0 ? 2
                          : b < 0xF0 ? 3
                          : b < 0xF5 ? 4
                                     : 0;
  if (len == 0 || len > n) return 0;
  for (std::size_t i = 1; i < len; ++i)
    if ((p[i] & 0xC0) != 0x80) return 0;
  // The second byte decides the remaining cases: after E0 and F0 a low one means an overlong form,
  // after ED a high one means a surrogate, and after F4 a high one lies beyond U+10FFFF.
  if (len == 3 && ((b == 0xE0 && p[1] < 0xA0) || (b == 0xED && p[1] > 0x9F))) return 0;
  if (len == 4 && ((b == 0xF0 && p[1] < 0x90) || (b == 0xF4 && p[1] > 0x8F))) return 0;
  return len;
}

// A text as a UTF-8 index database holds it.
std::string Escaped(const std::string& text) {
  std::string out;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = Utf8Length(p + i, text.size() - i);
    // Characters of the escape range are valid UTF-8 but are escaped as well, byte by byte, so 4
    // bytes become 16. Otherwise Unescaped would turn such a character from the text into a single
    // byte.
    const bool range = len == 4 && p[i] == 0xF4 && p[i + 1] == 0x8F && (p[i + 2] & 0xFE) == 0xBE;
    if (len != 0 && !range) {
      out.append(text, i, len);
      i += len;
      continue;
    }
    // An invalid sequence is escaped one byte at a time, and the scan resumes at the next byte,
    // which may start a valid character.
    for (std::size_t k = 0; k < (len != 0 ? len : 1); ++k) {
      const unsigned char b = p[i + k];
      out += "\xF4\x8F";
      out.push_back(static_cast<char>(0xBE | ((b >> 6) & 1)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
    i += len != 0 ? len : 1;
  }
  return out;
}
#endif

}  // namespace

IndexDb::IndexDb(const std::string& root, const std::string& conninfo)
    : shared_(!conninfo.empty()) {
  if (!shared_) {
    const std::string path = root + "/store.db";
    // Without the create flag, a missing store.db is an error instead of a new, empty database.
    if (sqlite3_open_v2(path.c_str(), &lite_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      Fail("cannot open " + path + ": " + sqlite3_errmsg(lite_));
      // SQLite usually returns a handle even when opening fails. It is closed only after its
      // message was read, and the null left behind makes later calls report the failure.
      sqlite3_close(lite_);
      lite_ = nullptr;
      return;
    }
    // The store's own connections may be writing a moment longer.
    sqlite3_busy_timeout(lite_, 10000);
    return;
  }
#ifdef MIME_TEST_WITH_PG
  // Texts byte for byte, as the store reads and writes them.
  const char* keys[] = {"dbname", "client_encoding", nullptr};
  const char* values[] = {conninfo.c_str(), "SQL_ASCII", nullptr};
  // The 1 lets dbname hold a whole connection string. client_encoding comes after it and so
  // overrides an encoding given there.
  pg_ = PQconnectdbParams(keys, values, 1);
  if (PQstatus(pg_) != CONNECTION_OK) {
    Fail("cannot connect to the PostgreSQL index: " + Trimmed(PQerrorMessage(pg_)));
    PQfinish(pg_);
    pg_ = nullptr;
    return;
  }
  // Notices (what a DROP ... CASCADE took along) are no test's output.
  PQsetNoticeProcessor(
      pg_, [](void*, const char*) {}, nullptr);
  const char* encoding = PQparameterStatus(pg_, "server_encoding");
  escapes_ = encoding != nullptr && std::string(encoding) == "UTF8";
#else
  Fail("a PostgreSQL index, but the tests were built without libpq");
#endif
}

IndexDb::~IndexDb() {
  // Closing a null handle does nothing in SQLite, which covers a PostgreSQL index and a failed
  // open.
  sqlite3_close(lite_);
#ifdef MIME_TEST_WITH_PG
  if (pg_ != nullptr) PQfinish(pg_);
#endif
}

// Returns false so that a caller can record the reason and return in one statement. A later
// failure replaces an earlier message.
bool IndexDb::Fail(const std::string& what) {
  error_ = what;
  return false;
}

bool IndexDb::Exec(const std::string& sql) {
  if (lite_ != nullptr) {
    char* message = nullptr;
    // Both databases accept several statements in one text here, which the PostgreSQL forms of the
    // poison and the lock rely on.
    if (sqlite3_exec(lite_, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return true;
    const std::string why = message != nullptr ? message : sqlite3_errmsg(lite_);
    sqlite3_free(message);
    return Fail(why + " in: " + sql);
  }
#ifdef MIME_TEST_WITH_PG
  if (pg_ != nullptr) {
    PGresult* res = PQexec(pg_, sql.c_str());
    const bool done = Succeeded(res);
    if (!done) Fail(Trimmed(PQerrorMessage(pg_)) + " in: " + sql);
    PQclear(res);
    return done;
  }
#endif
  // If opening failed, its message is kept, as it says more than the general one.
  return error_.empty() ? Fail("no index database") : false;
}

// Replaces SQL NULL with the given text. Where a NULL must be told from a stored text of the same
// content, QueryCells keeps them apart.
IndexDb::Rows IndexDb::Query(const std::string& sql, const std::vector<std::string>& params,
                             const std::string& null) {
  Rows rows;
  for (std::vector<Cell>& cells : QueryCells(sql, params)) {
    std::vector<std::string>& row = rows.emplace_back();
    for (Cell& c : cells) row.push_back(c ? std::move(*c) : null);
  }
  return rows;
}

// No rows can mean an empty result or a failure; error_ holds the reason for the latter.
std::vector<std::vector<IndexDb::Cell>> IndexDb::QueryCells(
    const std::string& sql, const std::vector<std::string>& params) {
  std::vector<std::vector<Cell>> rows;
  if (lite_ != nullptr) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(lite_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      Fail(std::string(sqlite3_errmsg(lite_)) + " in: " + sql);
      return rows;
    }
    // SQLite reads $1 as a parameter of that name.
    for (std::size_t i = 0; i < params.size(); ++i) {
      const int at = sqlite3_bind_parameter_index(st, ("$" + std::to_string(i + 1)).c_str());
      // Index 0 means the SQL has no parameter of that number, so a surplus value is an error
      // rather than being ignored.
      if (at == 0 ||
          sqlite3_bind_text(st, at, params[i].c_str(), -1, SQLITE_TRANSIENT) != SQLITE_OK) {
        sqlite3_finalize(st);
        Fail("cannot bind $" + std::to_string(i + 1) + " in: " + sql);
        return rows;
      }
    }
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      std::vector<Cell>& row = rows.emplace_back();
      for (int c = 0; c < sqlite3_column_count(st); ++c) {
        if (sqlite3_column_type(st, c) == SQLITE_NULL) {
          row.emplace_back();
          continue;
        }
        // The text first, then its length: the bytes as stored, NULs and all.
        const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
        const int n = sqlite3_column_bytes(st, c);
        row.emplace_back(std::string(t != nullptr ? t : "", t != nullptr ? std::size_t(n) : 0));
      }
    }
    if (rc != SQLITE_DONE) {
      // Rows read before the error are dropped, so that part of a result is not taken for all of
      // it.
      rows.clear();
      Fail(std::string(sqlite3_errmsg(lite_)) + " in: " + sql);
    }
    sqlite3_finalize(st);
    return rows;
  }
#ifdef MIME_TEST_WITH_PG
  if (pg_ != nullptr) {
    std::vector<std::string> texts;
    for (const std::string& p : params) texts.push_back(escapes_ ? Escaped(p) : p);
    std::vector<const char*> values;
    // The pointers are taken only after texts is complete, since growing the vector could move its
    // strings and leave them dangling.
    for (const std::string& p : texts) values.push_back(p.c_str());
    PGresult* res = PQexecParams(pg_, sql.c_str(), static_cast<int>(values.size()), nullptr,
                                 values.data(), nullptr, nullptr, 0);
    if (!Succeeded(res)) {
      Fail(Trimmed(PQerrorMessage(pg_)) + " in: " + sql);
    } else {
      for (int r = 0; r < PQntuples(res); ++r) {
        std::vector<Cell>& row = rows.emplace_back();
        for (int c = 0; c < PQnfields(res); ++c) {
          // Asked first because PQgetvalue gives an empty string for NULL too.
          if (PQgetisnull(res, r, c)) {
            row.emplace_back();
          } else {
            const char* v = PQgetvalue(res, r, c);
            const auto n = static_cast<std::size_t>(PQgetlength(res, r, c));
            row.emplace_back(escapes_ ? Unescaped(v, n) : std::string(v, n));
          }
        }
      }
    }
    PQclear(res);
    return rows;
  }
#endif
  if (error_.empty()) Fail("no index database");
  return rows;
}

// Reads the first cell of the first row. Without a row it returns -1, which a query may also yield
// as a value, and a cell that does not start with a number gives 0.
long IndexDb::Int(const std::string& sql, const std::vector<std::string>& params) {
  const Rows rows = Query(sql, params);
  if (rows.empty() || rows[0].empty()) {
    if (error_.empty()) Fail("no row from: " + sql);
    return -1;
  }
  return std::strtol(rows[0][0].c_str(), nullptr, 10);
}

// BEGIN IMMEDIATE takes SQLite's write lock at once instead of at the first write. The PostgreSQL
// lock belongs to the transaction, so Commit releases either one.
bool IndexDb::Lock() {
  return Exec(IndexSql{"BEGIN IMMEDIATE",
                       std::string("BEGIN; SELECT pg_advisory_xact_lock(") + kPgWriteLock + ")"});
}

bool IndexDb::Commit() { return Exec("COMMIT"); }

bool IndexDb::InstallPoison() { return Exec(kPoison); }

std::string IndexDb::NewPostgresDatabase(std::string* error) {
#ifdef MIME_TEST_WITH_PG
  PgServer& server = SharedPgServer();
  if (!server.running()) {
    *error = server.error();
    return "";
  }
  return server.CreateDatabase(error);
#else
  *error = "the tests were built without libpq";
  return "";
#endif
}

// Drops the database named in the connection string and makes an empty one of the same name.
// PostgreSQL refuses to drop a database in use, so all connections to it must be closed first.
bool IndexDb::RecreatePostgresDatabase(const std::string& conninfo, std::string* error) {
#ifdef MIME_TEST_WITH_PG
  char* why = nullptr;
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &why);
  if (options == nullptr) {
    *error = "cannot read the connection string: " + Trimmed(why);
    PQfreemem(why);
    return false;
  }
  std::string name;
  for (PQconninfoOption* o = options; o->keyword != nullptr; ++o)
    if (std::string(o->keyword) == "dbname" && o->val != nullptr) name = o->val;
  PQconninfoFree(options);
  // The name "postgres" is refused because that is the database this function connects to for the
  // work.
  if (name.empty() || name == "postgres") {
    *error = "the connection string names no database of a test's own";
    return false;
  }
  // The server's own database, over the same socket: the later dbname wins.
  const char* keys[] = {"dbname", "dbname", nullptr};
  const char* values[] = {conninfo.c_str(), "postgres", nullptr};
  PGconn* conn = PQconnectdbParams(keys, values, 1);
  bool done = PQstatus(conn) == CONNECTION_OK;
  if (!done) *error = "cannot connect to the PostgreSQL server: " + Trimmed(PQerrorMessage(conn));
  PQsetNoticeProcessor(
      conn, [](void*, const char*) {}, nullptr);
  const std::string quoted = "\"" + name + "\"";
  // The statements are sent one by one, as PostgreSQL runs several in one call as a single
  // transaction and DROP DATABASE is not allowed in one. A failed connection or drop ends the loop
  // with its message kept.
  for (const std::string& sql :
       {"DROP DATABASE " + quoted,
        "CREATE DATABASE " + quoted + DatabaseOptions(DatabaseKind::kPlain)}) {
    if (!done) break;
    PGresult* res = PQexec(conn, sql.c_str());
    done = PQresultStatus(res) == PGRES_COMMAND_OK;
    if (!done) *error = sql + " failed: " + Trimmed(PQerrorMessage(conn));
    PQclear(res);
  }
  PQfinish(conn);
  return done;
#else
  (void)conninfo;
  *error = "the tests were built without libpq";
  return false;
#endif
}

}  // namespace testsupport

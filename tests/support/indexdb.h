// The index database of a test store, whichever engine it has: the store's own
// SQLite file ROOT/store.db, or the PostgreSQL database of its connection
// string. For the tests that read the records as the store wrote them, change
// them behind its back, hold its write lock or make its saves fail.
#pragma once

#include <optional>
#include <string>
#include <vector>

struct sqlite3;
struct pg_conn;

namespace testsupport {

// One statement in both dialects, for the few places where they differ.
struct IndexSql {
  std::string sqlite;
  std::string postgresql;
};

class IndexDb {
 public:
  // The index of the store at `root` whose connection string is `conninfo`
  // ("" for its SQLite database). An SQLite database that is not there is not
  // made: ok() is false and error() says so.
  IndexDb(const std::string& root, const std::string& conninfo);
  ~IndexDb();
  IndexDb(const IndexDb&) = delete;
  IndexDb& operator=(const IndexDb&) = delete;

  bool ok() const { return lite_ != nullptr || pg_ != nullptr; }
  bool shared() const { return shared_; }
  // What the last call that failed said.
  const std::string& error() const { return error_; }

  // The text of the engine this index has.
  const std::string& Of(const IndexSql& sql) const { return shared_ ? sql.postgresql : sql.sqlite; }

  // Runs SQL text of one or more statements without parameters.
  bool Exec(const std::string& sql);
  bool Exec(const IndexSql& sql) { return Exec(Of(sql)); }

  // The rows of one query, its parameters $1, $2, ... bound as texts, every
  // column as text and a NULL as `null`. No rows, with error() set, when it
  // fails. Texts are the bytes the store wrote and reads, also where a UTF-8
  // database holds them escaped (parameters are escaped as the store does).
  using Rows = std::vector<std::vector<std::string>>;
  Rows Query(const std::string& sql, const std::vector<std::string>& params = {},
             const std::string& null = "<null>");
  // The rows of one query as Query gives them, but every value byte for byte
  // (a NUL included) and a NULL as nullopt, apart from any text.
  using Cell = std::optional<std::string>;
  std::vector<std::vector<Cell>> QueryCells(const std::string& sql,
                                            const std::vector<std::string>& params = {});
  // The first column of the first row as a number; -1 when the query fails or
  // gives no row.
  long Int(const std::string& sql, const std::vector<std::string>& params = {});

  // Takes the index's write lock as a writer of the store takes it, and holds
  // it until Commit: every save that writes records waits meanwhile.
  bool Lock();
  bool Commit();

  // From now on the index refuses the parts rows of every note whose subject
  // is "poison": such a note's records fail half-way, after its other rows
  // went in.
  bool InstallPoison();

  // A new empty database of the tests' PostgreSQL server, as a connection
  // string; "" with the reason in *error when there is no server.
  static std::string NewPostgresDatabase(std::string* error);
  // Drops the database of the connection string `conninfo` (no client may be
  // connected to it) and creates it again under the same name, empty and as
  // NewPostgresDatabase makes one. False with the reason in *error.
  static bool RecreatePostgresDatabase(const std::string& conninfo, std::string* error);

 private:
  bool Fail(const std::string& what);

  bool shared_ = false;
  bool escapes_ = false;  // a UTF-8 PostgreSQL database
  sqlite3* lite_ = nullptr;
  pg_conn* pg_ = nullptr;
  std::string error_;
};

}  // namespace testsupport

// The tests' own PostgreSQL server: reachable on its socket alone, taking
// bound parameters as data, one fresh database per test, and nothing left
// behind once stopped.
#include "pgserver.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using Conn = std::unique_ptr<PGconn, decltype(&PQfinish)>;

Conn Connect(const std::string& conninfo) { return Conn(PQconnectdb(conninfo.c_str()), PQfinish); }

using Result = std::unique_ptr<PGresult, decltype(&PQclear)>;

// Runs a statement with its parameters bound, never put into the text.
Result Exec(PGconn* conn, const std::string& sql, const std::vector<std::string>& params) {
  std::vector<const char*> values;
  for (const auto& p : params) values.push_back(p.c_str());
  return Result(PQexecParams(conn, sql.c_str(), static_cast<int>(values.size()), nullptr,
                             values.data(), nullptr, nullptr, 0),
                PQclear);
}

// The single value a statement gives, "<null>" for SQL NULL, or the error in
// the form "error: ...".
std::string Value(PGconn* conn, const std::string& sql,
                  const std::vector<std::string>& params = {}) {
  Result res = Exec(conn, sql, params);
  ExecStatusType st = PQresultStatus(res.get());
  if (st == PGRES_TUPLES_OK && PQntuples(res.get()) == 1 && PQnfields(res.get()) == 1)
    return PQgetisnull(res.get(), 0, 0) ? "<null>" : PQgetvalue(res.get(), 0, 0);
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK)
    return std::string("error: ") + PQerrorMessage(conn);
  return "";
}

// The SQLSTATE a statement fails with, "" when it does not fail.
std::string SqlState(PGconn* conn, const std::string& sql,
                     const std::vector<std::string>& params = {}) {
  Result res = Exec(conn, sql, params);
  const char* state = PQresultErrorField(res.get(), PG_DIAG_SQLSTATE);
  return state != nullptr ? state : "";
}

bool IsDir(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST(PgServer, ServesBoundParametersOnItsSocketOnly) {
  MIME_PGDATABASE_OR_SKIP(conninfo);
  Conn conn = Connect(conninfo);
  ASSERT_EQ(PQstatus(conn.get()), CONNECTION_OK) << PQerrorMessage(conn.get());

  // No TCP: the server listens on no address, and this session came over the
  // socket in the server's directory.
  EXPECT_EQ(Value(conn.get(), "SHOW listen_addresses"), "");
  EXPECT_EQ(Value(conn.get(), "SELECT inet_server_addr()"), "<null>");
  EXPECT_EQ(Value(conn.get(), "SHOW unix_socket_directories"), testsupport::SharedPgServer().dir());

  ASSERT_EQ(Value(conn.get(), "CREATE TABLE notes (id int PRIMARY KEY, body text NOT NULL)"), "");
  // Texts that would break a statement if they were pasted into it.
  const std::vector<std::string> bodies = {
      "plain",         "it's; DROP TABLE notes; --", "back\\slash and \"double\" quotes",
      "$1 $2 :name ?", "caf\xc3\xa9 \xe2\x9c\x93",   "",
  };
  for (size_t i = 0; i < bodies.size(); ++i)
    ASSERT_EQ(Value(conn.get(), "INSERT INTO notes (id, body) VALUES ($1, $2)",
                    {std::to_string(i), bodies[i]}),
              "")
        << i;
  for (size_t i = 0; i < bodies.size(); ++i)
    EXPECT_EQ(Value(conn.get(), "SELECT body FROM notes WHERE id = $1", {std::to_string(i)}),
              bodies[i])
        << i;
  EXPECT_EQ(Value(conn.get(), "SELECT count(*) FROM notes WHERE body = $1", {bodies[1]}), "1");
  EXPECT_EQ(Value(conn.get(), "SELECT count(*) FROM notes"), std::to_string(bodies.size()));
}

TEST(PgServer, FreshDatabasesAreApart) {
  MIME_PGSERVER_OR_SKIP(server);
  std::string error;
  const std::string a = server.CreateDatabase(&error);
  ASSERT_FALSE(a.empty()) << error;
  const std::string b = server.CreateDatabase(&error);
  ASSERT_FALSE(b.empty()) << error;
  ASSERT_NE(a, b);

  Conn ca = Connect(a);
  Conn cb = Connect(b);
  ASSERT_EQ(PQstatus(ca.get()), CONNECTION_OK) << PQerrorMessage(ca.get());
  ASSERT_EQ(PQstatus(cb.get()), CONNECTION_OK) << PQerrorMessage(cb.get());
  EXPECT_NE(Value(ca.get(), "SELECT current_database()"),
            Value(cb.get(), "SELECT current_database()"));
  ASSERT_EQ(Value(ca.get(), "CREATE TABLE only_here (x int)"), "");
  EXPECT_EQ(Value(ca.get(), "SELECT to_regclass('only_here')::text"), "only_here");
  EXPECT_EQ(Value(cb.get(), "SELECT to_regclass('only_here')::text"), "<null>");
}

// A plain database is what createdb makes on an administrator's cluster:
// UTF-8 in a locale that is not C where the machine has one; the SQL_ASCII
// kind is the one the store's index once needed.
TEST(PgServer, DatabasesAreMadeAsCreatedbMakesThem) {
  MIME_PGSERVER_OR_SKIP(server);
  const char* const query =
      "SELECT pg_encoding_to_char(encoding) || ' ' || datcollate || ' ' || datctype"
      " FROM pg_database WHERE datname = current_database()";
  std::string error;
  const std::string plain = server.CreateDatabase(&error);
  ASSERT_FALSE(plain.empty()) << error;
  locale_t utf8 = newlocale(LC_ALL_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  const bool localized = utf8 != static_cast<locale_t>(nullptr);
  if (localized) freelocale(utf8);
  Conn cp = Connect(plain);
  const std::string made = Value(cp.get(), query);
  EXPECT_EQ(made.rfind("UTF8 ", 0), 0u) << made;
  if (localized) {
    EXPECT_EQ(made.find(" C "), std::string::npos) << made;
  }
  const std::string ascii = server.CreateDatabase(&error, testsupport::DatabaseKind::kSqlAscii);
  ASSERT_FALSE(ascii.empty()) << error;
  Conn ca = Connect(ascii);
  EXPECT_EQ(Value(ca.get(), query), "SQL_ASCII C C");
}

TEST(PgServer, StoppedServerLeavesNothingBehind) {
  MIME_PGSERVER_OR_SKIP(shared);  // the skip policy; this test starts a server of its own
  testsupport::PgServer server;
  ASSERT_TRUE(server.Start()) << server.error();
  const std::string dir = server.dir();
  const std::string conninfo = server.ConnInfo("postgres");
  ASSERT_NE(dir, shared.dir());
  EXPECT_TRUE(IsDir(dir + "/data"));
  EXPECT_EQ(PQping(conninfo.c_str()), PQPING_OK);
  // initdb refuses root: as root the cluster belongs to another user.
  struct stat st;
  ASSERT_EQ(stat((dir + "/data").c_str(), &st), 0);
  if (geteuid() == 0)
    EXPECT_NE(st.st_uid, 0u);
  else
    EXPECT_EQ(st.st_uid, geteuid());

  server.Stop();
  EXPECT_FALSE(server.running());
  EXPECT_FALSE(IsDir(dir)) << dir << " is left behind";
  EXPECT_EQ(PQping(conninfo.c_str()), PQPING_NO_RESPONSE);
  server.Stop();  // a second stop has nothing to do
  EXPECT_TRUE(shared.running());
}

// A standby serves reads of what the primary wrote, before it was copied and
// after, and refuses writes; stopped, it leaves nothing behind and its primary
// runs on.
TEST(PgServer, StandbyReadsWhatThePrimaryWroteAndRefusesWrites) {
  MIME_PGDATABASE_OR_SKIP(conninfo);
  testsupport::PgServer& primary = conninfo_server;
  Conn conn = Connect(conninfo);
  ASSERT_EQ(PQstatus(conn.get()), CONNECTION_OK) << PQerrorMessage(conn.get());
  const std::string dbname = Value(conn.get(), "SELECT current_database()");
  ASSERT_EQ(Value(conn.get(), "CREATE TABLE notes (id int PRIMARY KEY, body text NOT NULL)"), "");
  ASSERT_EQ(Value(conn.get(), "INSERT INTO notes (id, body) VALUES ($1, $2)", {"1", "copied"}), "");

  MIME_PGSTANDBY_OR_SKIP(standby, primary);
  const std::string dir = standby.dir();
  ASSERT_NE(dir, primary.dir());
  // Written after the copy: this row only comes by streaming.
  ASSERT_EQ(
      Value(conn.get(), "INSERT INTO notes (id, body) VALUES ($1, $2)", {"2", "it's streamed"}),
      "");
  std::string error;
  ASSERT_TRUE(standby.WaitForReplay(primary, &error)) << error;

  Conn replica = Connect(standby.ConnInfo(dbname));
  ASSERT_EQ(PQstatus(replica.get()), CONNECTION_OK) << PQerrorMessage(replica.get());
  EXPECT_EQ(Value(replica.get(), "SELECT pg_is_in_recovery()"), "t");
  EXPECT_EQ(Value(replica.get(), "SHOW listen_addresses"), "");
  EXPECT_EQ(Value(replica.get(), "SHOW unix_socket_directories"), dir);
  EXPECT_EQ(Value(replica.get(), "SELECT body FROM notes WHERE id = $1", {"1"}), "copied");
  EXPECT_EQ(Value(replica.get(), "SELECT body FROM notes WHERE id = $1", {"2"}), "it's streamed");

  // 25006: read_only_sql_transaction. The row stays as it was.
  EXPECT_EQ(SqlState(replica.get(), "INSERT INTO notes (id, body) VALUES ($1, $2)", {"3", "no"}),
            "25006");
  EXPECT_EQ(SqlState(replica.get(), "UPDATE notes SET body = $1 WHERE id = $2", {"no", "1"}),
            "25006");
  EXPECT_EQ(Value(replica.get(), "SELECT count(*) FROM notes"), "2");
  EXPECT_EQ(Value(replica.get(), "SELECT body FROM notes WHERE id = $1", {"1"}), "copied");

  const std::string standby_conninfo = standby.ConnInfo("postgres");
  replica.reset();
  standby.Stop();
  EXPECT_FALSE(standby.running());
  EXPECT_FALSE(IsDir(dir)) << dir << " is left behind";
  EXPECT_EQ(PQping(standby_conninfo.c_str()), PQPING_NO_RESPONSE);
  EXPECT_EQ(Value(conn.get(), "SELECT count(*) FROM notes"), "2");
  // A standby needs a running primary and an object of its own.
  testsupport::PgServer stopped;
  EXPECT_FALSE(standby.StartStandbyOf(stopped));
  EXPECT_FALSE(standby.missing()) << standby.error();
  EXPECT_FALSE(standby.WaitForReplay(primary, &error));
}

}  // namespace

// A real PostgreSQL server of the tests' own: initdb into a temporary
// directory, the server listening on a Unix socket in that directory only (no
// TCP port, no system service), stopped and removed at the end. As root the
// server runs as the package's unprivileged user postgres, since initdb refuses
// root. One server serves a whole test binary; each test takes a fresh
// database of it. The cluster is UTF-8 in a locale of the machine's that is
// not C where it has one (en_US.UTF-8, C.UTF-8), as an administrator's is.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <string>
#include <vector>

namespace testsupport {

// How a test database is made: kPlain as a plain createdb makes it (the
// cluster's UTF-8 and locale), kSqlAscii as the index once needed it
// (ENCODING 'SQL_ASCII', the C locale).
enum class DatabaseKind { kPlain, kSqlAscii };
// The options of CREATE DATABASE after its name for that kind ("" or " ...").
const char* DatabaseOptions(DatabaseKind kind);

class PgServer {
 public:
  PgServer() = default;
  ~PgServer() { Stop(); }
  PgServer(const PgServer&) = delete;
  PgServer& operator=(const PgServer&) = delete;

  // Makes the directory, the cluster and starts the server. False when that
  // fails: error() says what is missing or went wrong, and missing() tells a
  // server that cannot be had here (its binaries, its user) from one that
  // failed to start.
  bool Start();
  // Stops the server and removes its directory; nothing when none runs. Only
  // the process that started it stops it (not a child forked off it).
  void Stop();

  bool running() const { return running_; }
  bool missing() const { return missing_; }
  const std::string& error() const { return error_; }
  // The temporary directory: the socket, data/ and server.log.
  const std::string& dir() const { return dir_; }

  // The libpq connection string of a database of this server.
  std::string ConnInfo(const std::string& dbname) const;
  // Creates a new empty database of that kind and gives its connection
  // string, or "" with the reason in *error. Safe from several threads at
  // once.
  std::string CreateDatabase(std::string* error, DatabaseKind kind = DatabaseKind::kPlain);

  // Replication. StartStandbyOf makes this server a hot standby of a running
  // `primary`, read-only: a server of its own in its own temporary directory,
  // copied from the primary with pg_basebackup over the primary's socket and
  // then following its WAL there. It has the primary's databases by the same
  // names (ConnInfo of this object reaches them) and is stopped and removed
  // like a server of Start(). False as Start() is; missing() when
  // pg_basebackup cannot be had.
  bool StartStandbyOf(const PgServer& primary);
  // Waits, 30 seconds at the most, until this standby has replayed all that
  // `primary` had written when called, so that what a test wrote on the
  // primary can be read here. False with the reason in *error.
  bool WaitForReplay(const PgServer& primary, std::string* error) const;

 private:
  // Starts the server of data/ with pg_ctl; on failure says why and stops.
  bool Launch();
  // Writes `text` into data/`file`, at its end when `append`; on failure says
  // why and stops.
  bool WriteConfig(const std::string& file, const std::string& text, bool append);

  bool Fail(const std::string& what, bool missing = false);
  bool FindBinDir();
  bool FindServerUser();
  bool MakeDir();
  // Starts the process that stops the server and removes its directory if
  // this process ends without doing so (a crash, a kill).
  bool StartWatchdog();
  // The command line that runs a server program: as the server's user when
  // one is set.
  std::vector<std::string> ServerCommand(const std::string& tool) const;
  // Runs a server program with its arguments (as the server's user when one
  // is set); its exit status, -1 when it could not run; output in *output.
  int RunServerTool(const std::string& tool, const std::vector<std::string>& args,
                    std::string* output) const;

  std::string bindir_;
  std::string dir_;
  std::string error_;
  bool running_ = false;
  bool missing_ = false;
  pid_t owner_ = 0;
  // Set when the server runs as another user: runuser's path and the user.
  std::string runuser_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  pid_t watchdog_ = 0;
  int watchdog_pipe_ = -1;
  std::atomic<unsigned> databases_{0};

 public:
  // The database going away under its clients: an immediate shutdown that
  // keeps the directory, and a start again on the same data. Each true when
  // done.
  bool Halt();
  bool Restart();
};

// The server of this test binary, started at its first use and stopped at exit.
// Look at running() before using it.
PgServer& SharedPgServer();

// True when the run must have a PostgreSQL server (MIME_REQUIRE_POSTGRES=1, as
// in CI): a test that cannot start one then fails where it would skip.
bool PostgresRequired();

}  // namespace testsupport

// Declares `var` as the shared server, running. When its binaries cannot be
// had here the test is skipped saying what is missing, or fails when the run
// requires PostgreSQL; any other failure to start fails the test. For the body
// of a test only (it returns from it).
#define MIME_PGSERVER_OR_SKIP(var)                            \
  testsupport::PgServer& var = testsupport::SharedPgServer(); \
  if (!var.running()) MIME_PG_FAIL_OR_SKIP_(var);             \
  static_assert(true, "")

// For a server that did not start: the skip or failure above.
#define MIME_PG_FAIL_OR_SKIP_(server)                                \
  do {                                                               \
    if (!(server).missing()) FAIL() << (server).error();             \
    if (testsupport::PostgresRequired())                             \
      FAIL() << "MIME_REQUIRE_POSTGRES=1, but " << (server).error(); \
    GTEST_SKIP() << (server).error();                                \
  } while (false)

// Declares `var` as the connection string of a fresh database of the shared
// server, with the same skip policy as MIME_PGSERVER_OR_SKIP.
#define MIME_PGDATABASE_OR_SKIP(var)                                 \
  MIME_PGSERVER_OR_SKIP(var##_server);                               \
  std::string var##_error;                                           \
  const std::string var = var##_server.CreateDatabase(&var##_error); \
  ASSERT_FALSE(var.empty()) << var##_error

// Declares `var` as a server of its own, started as a standby of `primary`
// (see StartStandbyOf), with the same skip policy as MIME_PGSERVER_OR_SKIP.
#define MIME_PGSTANDBY_OR_SKIP(var, primary)                    \
  testsupport::PgServer var;                                    \
  if (!var.StartStandbyOf(primary)) MIME_PG_FAIL_OR_SKIP_(var); \
  static_assert(true, "")

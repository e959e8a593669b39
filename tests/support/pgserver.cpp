#include "pgserver.h"

#include <dirent.h>
#include <fcntl.h>
#include <libpq-fe.h>
#include <locale.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace testsupport {

namespace {

// The cluster's superuser, the one name every connection logs in with (trust
// on the socket, which only this process's user or root can reach).
constexpr const char* kSuperuser = "mimetest";
constexpr const char* kPort = "5432";
// The longest Unix socket path (sun_path less its terminating NUL).
constexpr size_t kSocketPathMax = 107;

bool IsExecutable(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

bool HasServerTools(const std::string& dir) {
  return IsExecutable(dir + "/initdb") && IsExecutable(dir + "/pg_ctl") &&
         IsExecutable(dir + "/postgres");
}

// The path of `name` in PATH, or "".
std::string FindInPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':'))
    if (!dir.empty() && IsExecutable(dir + "/" + name)) return dir + "/" + name;
  return "";
}

// pg_ctl hands the data directory to /bin/sh inside double quotes, so a path
// with a character the shell reads there is refused rather than passed on.
bool IsPlainPath(const std::string& path) {
  for (char c : path)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || std::strchr("/._-+", c) != nullptr))
      return false;
  return true;
}

// Starts argv[0] with the arguments (no shell) in `cwd` when not empty, its
// stdin from `in` and its stdout and stderr into `out` (-1: /dev/null). In a
// session of its own when `detach`, out of reach of the terminal's signals.
// Its pid, or -1 with errno set.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& cwd, int in, int out,
            bool detach) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid != 0) return pid;
  // Only async-signal-safe calls from here to exec.
  // A program this process waits for (initdb, pg_basebackup) ends with it:
  // left running after a crash, it would make its directory again once the
  // watchdog has removed it. runuser hands the signal on to the program.
  if (!detach && (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent)) _exit(125);
  int devnull = open("/dev/null", O_RDWR);
  dup2(in >= 0 ? in : devnull, 0);
  dup2(out >= 0 ? out : devnull, 1);
  dup2(out >= 0 ? out : devnull, 2);
  // The server outlives this process's call: it must hold none of its files.
  close_range(3, ~0U, 0);
  if (detach) setsid();
  if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
  execv(args[0], args.data());
  const char msg[] = "exec failed\n";
  ssize_t ignored = write(1, msg, sizeof msg - 1);
  (void)ignored;
  _exit(127);
}

// Runs the program as Spawn does and waits for it, its output in *output. The
// exit status, or -1 when it could not be run.
int Run(const std::vector<std::string>& argv, const std::string& cwd, std::string* output) {
  output->clear();
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    *output = std::string("pipe: ") + std::strerror(errno);
    return -1;
  }
  pid_t pid = Spawn(argv, cwd, -1, fds[1], false);
  close(fds[1]);
  if (pid < 0) {
    *output = std::string("fork: ") + std::strerror(errno);
    close(fds[0]);
    return -1;
  }
  char buf[4096];
  for (;;) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) {
      output->append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The watchdog: a shell waiting for the end of its stdin, a pipe whose other
// end only this process holds. When this process ends in any way, a crash
// included, and the directory is still there, it stops the server at once and
// removes the directory. The paths come as arguments, never in the script.
// A program of a start under way (initdb, pg_basebackup) may still write into
// the directory for a moment while it ends: the removal is tried again until
// the directory is gone, for ten seconds at the most.
constexpr const char* kWatchdog =
    "read -r _\n"
    "dir=$1; shift\n"
    "[ -d \"$dir\" ] || exit 0\n"
    "\"$@\" -D \"$dir/data\" -m immediate -w stop\n"
    "i=0\n"
    "while [ -e \"$dir\" ] && [ $i -lt 20 ]; do\n"
    "  rm -rf \"$dir\" 2>/dev/null || sleep 0.5\n"
    "  i=$((i + 1))\n"
    "done\n";

std::string Trim(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

std::string ReadTail(const std::string& path, size_t max) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream os;
  os << f.rdbuf();
  std::string s = os.str();
  return s.size() > max ? "..." + s.substr(s.size() - max) : s;
}

// A server left running when pg_ctl cannot stop it: the postmaster's pid from
// its pid file, then an immediate shutdown, waited for a while.
void KillPostmaster(const std::string& data) {
  std::ifstream f(data + "/postmaster.pid");
  long pid = 0;
  if (!(f >> pid) || pid <= 0) return;
  if (kill(static_cast<pid_t>(pid), SIGQUIT) != 0) return;
  for (int i = 0; i < 100 && kill(static_cast<pid_t>(pid), 0) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// The locale of the cluster, as an administrator's is: en_US.UTF-8 where the
// machine has it (scripts/setup.sh makes it), whose collation and case
// folding are not those of C, else C.UTF-8, else none (C, UTF-8 all the same).
std::string ClusterLocale() {
  for (const char* name : {"en_US.UTF-8", "C.UTF-8"}) {
    locale_t l = newlocale(LC_ALL_MASK, name, static_cast<locale_t>(nullptr));
    if (l == static_cast<locale_t>(nullptr)) continue;
    freelocale(l);
    return name;
  }
  return "";
}

// The settings that put a server on a socket in `dir` and nowhere else.
std::string SocketSettings(const std::string& dir) {
  return "listen_addresses = ''\n"
         "unix_socket_directories = '" +
         dir + "'\nport = " + kPort + "\n";
}

}  // namespace

bool PgServer::Fail(const std::string& what, bool missing) {
  error_ = what;
  missing_ = missing;
  return false;
}

bool PgServer::FindBinDir() {
  if (const char* env = std::getenv("MIME_PG_BINDIR"); env != nullptr && *env != '\0') {
    bindir_ = env;
    if (HasServerTools(bindir_)) return true;
    return Fail(
        "PostgreSQL server binaries not found: no initdb, pg_ctl and postgres in "
        "MIME_PG_BINDIR=" +
            bindir_,
        true);
  }
  // Debian keeps each major version's programs in /usr/lib/postgresql/N/bin;
  // the newest one installed is taken.
  long best = -1;
  if (DIR* d = opendir("/usr/lib/postgresql")) {
    while (dirent* e = readdir(d)) {
      char* end = nullptr;
      long version = std::strtol(e->d_name, &end, 10);
      std::string bin = std::string("/usr/lib/postgresql/") + e->d_name + "/bin";
      if (end != e->d_name && *end == '\0' && version > best && HasServerTools(bin)) {
        best = version;
        bindir_ = bin;
      }
    }
    closedir(d);
  }
  if (best >= 0) return true;
  // Elsewhere pg_config knows where the server's programs went.
  std::string pg_config = FindInPath("pg_config");
  std::string out;
  if (!pg_config.empty() && Run({pg_config, "--bindir"}, "", &out) == 0 &&
      HasServerTools(Trim(out))) {
    bindir_ = Trim(out);
    return true;
  }
  return Fail("PostgreSQL server binaries not found: install the Debian package postgresql", true);
}

bool PgServer::FindServerUser() {
  if (geteuid() != 0) return true;
  for (const char* p : {"/usr/sbin/runuser", "/sbin/runuser"})
    if (IsExecutable(p)) runuser_ = p;
  if (runuser_.empty())
    return Fail(
        "running as root, the PostgreSQL server must run as another user, and runuser is "
        "missing: install the Debian package util-linux",
        true);
  struct passwd pw;
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (getpwnam_r("postgres", &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr)
    return Fail(
        "running as root, the PostgreSQL server must run as the user postgres, which does not "
        "exist: install the Debian package postgresql",
        true);
  uid_ = pw.pw_uid;
  gid_ = pw.pw_gid;
  return true;
}

bool PgServer::MakeDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  std::string tmpl = base + "/pgtest.XXXXXX";
  // pg_ctl starts the server through /bin/sh from the binaries' directory too.
  if (!IsPlainPath(bindir_))
    return Fail("the PostgreSQL server binaries' directory " + bindir_ +
                " has characters other than letters, digits and /._-+");
  if (!IsPlainPath(tmpl))
    return Fail("the PostgreSQL test server's directory " + tmpl +
                " has characters other than letters, digits and /._-+: set TMPDIR to a "
                "plain path");
  if (tmpl.size() + std::strlen("/.s.PGSQL.") + std::strlen(kPort) > kSocketPathMax)
    return Fail("the PostgreSQL test server's socket path under " + base + " would be over " +
                std::to_string(kSocketPathMax) + " bytes: set TMPDIR to a shorter directory");
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  if (mkdtemp(name.data()) == nullptr)
    return Fail("cannot make a directory " + tmpl + ": " + std::strerror(errno));
  dir_ = name.data();
  owner_ = getpid();
  if (!runuser_.empty() && chown(dir_.c_str(), uid_, gid_) != 0)
    return Fail("cannot give " + dir_ + " to the user postgres: " + std::strerror(errno));
  return true;
}

std::vector<std::string> PgServer::ServerCommand(const std::string& tool) const {
  std::vector<std::string> argv;
  if (!runuser_.empty()) argv = {runuser_, "-u", "postgres", "--"};
  argv.push_back(bindir_ + "/" + tool);
  return argv;
}

int PgServer::RunServerTool(const std::string& tool, const std::vector<std::string>& args,
                            std::string* output) const {
  std::vector<std::string> argv = ServerCommand(tool);
  argv.insert(argv.end(), args.begin(), args.end());
  // The server's user may not reach this process's working directory.
  return Run(argv, dir_, output);
}

bool PgServer::StartWatchdog() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0)
    return Fail(std::string("cannot make a pipe: ") + std::strerror(errno));
  std::vector<std::string> argv = {"/bin/sh", "-c", kWatchdog, "pgserver-watchdog", dir_};
  for (auto& a : ServerCommand("pg_ctl")) argv.push_back(a);
  watchdog_ = Spawn(argv, "/", fds[0], -1, true);
  close(fds[0]);
  if (watchdog_ < 0) {
    close(fds[1]);
    return Fail(std::string("cannot start the server's watchdog: ") + std::strerror(errno));
  }
  watchdog_pipe_ = fds[1];
  return true;
}

bool PgServer::Start() {
  if (running_) return true;
  error_.clear();
  missing_ = false;
  if (!FindBinDir() || !FindServerUser() || !MakeDir() || !StartWatchdog()) {
    Stop();
    return false;
  }
  const std::string data = dir_ + "/data";
  std::string out;
  const std::string locale = ClusterLocale();
  int status = RunServerTool("initdb",
                             {"-D", data, "-A", "trust", "-U", kSuperuser, "--no-sync",
                              locale.empty() ? "--no-locale" : "--locale=" + locale, "-E", "UTF8"},
                             &out);
  if (status != 0) {
    Fail("initdb failed (status " + std::to_string(status) + "):\n" + Trim(out) +
         (runuser_.empty() ? "" : "\n(it runs as the user postgres, who must reach " + dir_ + ")"));
    Stop();
    return false;
  }
  // The settings go into the configuration rather than on pg_ctl's command
  // line, which pg_ctl runs through /bin/sh. The server is for tests: nothing
  // is worth a sync to disk.
  if (!WriteConfig("postgresql.conf",
                   "\n# the test server's own\n" + SocketSettings(dir_) +
                       "fsync = off\n"
                       "synchronous_commit = off\n"
                       "full_page_writes = off\n"
                       // Any server may be the primary of a standby
                       // (StartStandbyOf): two senders for pg_basebackup's
                       // copy and its WAL, one for the standby.
                       "wal_level = replica\n"
                       "max_wal_senders = 5\n",
                   true))
    return false;
  // The socket alone, for databases and for replication alike, without a
  // password: only this process's user or root can reach it. initdb's own
  // file has lines for TCP too, and what it allows differs between versions.
  if (!WriteConfig("pg_hba.conf",
                   std::string("# the test server's own\n"
                               "local all all trust\n"
                               "local replication ") +
                       kSuperuser + " trust\n",
                   false))
    return false;
  return Launch();
}

void PgServer::Stop() {
  if (!dir_.empty() && owner_ == getpid()) {
    const std::string data = dir_ + "/data";
    // Also a server whose start went wrong half way.
    if (access((data + "/postmaster.pid").c_str(), F_OK) == 0) {
      std::string out;
      if (RunServerTool("pg_ctl", {"-D", data, "-m", "fast", "-w", "-t", "60", "stop"}, &out) != 0)
        KillPostmaster(data);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // With the directory gone the watchdog has nothing to do and ends.
  if (watchdog_pipe_ >= 0) close(watchdog_pipe_);
  if (watchdog_ > 0 && owner_ == getpid())
    while (waitpid(watchdog_, nullptr, 0) < 0 && errno == EINTR) {
    }
  watchdog_pipe_ = -1;
  watchdog_ = 0;
  running_ = false;
  dir_.clear();
}

bool PgServer::Halt() {
  if (!running_) return false;
  std::string out;
  if (RunServerTool("pg_ctl", {"-D", dir_ + "/data", "-m", "immediate", "-w", "-t", "60", "stop"},
                    &out) != 0)
    return Fail("pg_ctl stop failed:\n" + Trim(out));
  running_ = false;
  return true;
}

bool PgServer::Restart() {
  if (running_) return true;
  if (dir_.empty()) return Fail("the PostgreSQL test server was never started");
  const std::string log = dir_ + "/server.log";
  std::string out;
  if (RunServerTool("pg_ctl", {"-D", dir_ + "/data", "-l", log, "-w", "-t", "60", "start"}, &out) !=
      0)
    return Fail("pg_ctl start failed:\n" + Trim(out) + "\nserver.log:\n" +
                Trim(ReadTail(log, 4000)));
  running_ = true;
  return true;
}

std::string PgServer::ConnInfo(const std::string& dbname) const {
  return "host=" + dir_ + " port=" + kPort + " dbname=" + dbname + " user=" + kSuperuser;
}

std::string PgServer::CreateDatabase(std::string* error, DatabaseKind kind) {
  if (!running_) {
    *error = "the PostgreSQL test server is not running: " + error_;
    return "";
  }
  const std::string name = "test" + std::to_string(++databases_);
  PGconn* conn = PQconnectdb(ConnInfo("postgres").c_str());
  std::string result;
  if (PQstatus(conn) != CONNECTION_OK) {
    *error = "cannot connect to the PostgreSQL test server: " + Trim(PQerrorMessage(conn));
  } else {
    const std::string sql = "CREATE DATABASE " + name + DatabaseOptions(kind);
    PGresult* res = PQexec(conn, sql.c_str());
    if (PQresultStatus(res) == PGRES_COMMAND_OK)
      result = ConnInfo(name);
    else
      *error = "CREATE DATABASE " + name + " failed: " + Trim(PQerrorMessage(conn));
    PQclear(res);
  }
  PQfinish(conn);
  return result;
}

// Replication: a standby of a running server, and waiting for it to catch up.

bool PgServer::Launch() {
  const std::string data = dir_ + "/data";
  const std::string log = dir_ + "/server.log";
  std::string out;
  int status = RunServerTool("pg_ctl", {"-D", data, "-l", log, "-w", "-t", "60", "start"}, &out);
  if (status != 0) {
    Fail("pg_ctl start failed (status " + std::to_string(status) + "):\n" + Trim(out) +
         "\nserver.log:\n" + Trim(ReadTail(log, 4000)));
    Stop();
    return false;
  }
  running_ = true;
  return true;
}

bool PgServer::WriteConfig(const std::string& file, const std::string& text, bool append) {
  const std::string path = dir_ + "/data/" + file;
  std::ofstream out(path, append ? std::ios::app : std::ios::trunc);
  out << text;
  if (out.flush()) return true;
  Fail("cannot write " + path);
  Stop();
  return false;
}

bool PgServer::StartStandbyOf(const PgServer& primary) {
  if (running_) return Fail("a standby needs a server object of its own, not a running one");
  error_.clear();
  missing_ = false;
  if (!primary.running()) return Fail("the primary is not running: " + primary.error());
  // The primary's programs and user: a copy of its files needs the same
  // version of the server.
  bindir_ = primary.bindir_;
  runuser_ = primary.runuser_;
  uid_ = primary.uid_;
  gid_ = primary.gid_;
  if (!IsExecutable(bindir_ + "/pg_basebackup"))
    return Fail(
        "pg_basebackup not found in " + bindir_ + ": install the Debian package postgresql-client",
        true);
  if (!MakeDir() || !StartWatchdog()) {
    Stop();
    return false;
  }
  const std::string data = dir_ + "/data";
  std::string out;
  // -R makes the copy a standby that follows the primary on its socket, -X
  // stream takes the WAL written meanwhile along, and -c fast starts at once
  // rather than after a spread checkpoint.
  int status = RunServerTool("pg_basebackup",
                             {"-D", data, "-R", "-X", "stream", "-c", "fast", "--no-sync", "-w",
                              "-h", primary.dir_, "-p", kPort, "-U", kSuperuser},
                             &out);
  if (status != 0) {
    Fail("pg_basebackup from the server in " + primary.dir_ + " failed (status " +
         std::to_string(status) + "):\n" + Trim(out));
    Stop();
    return false;
  }
  // The copied postgresql.conf names the primary's socket; the later lines
  // give the standby its own.
  if (!WriteConfig("postgresql.conf",
                   "\n# the standby's own\n" + SocketSettings(dir_) + "hot_standby = on\n", true))
    return false;
  return Launch();
}

namespace {

// The one value a statement gives ("" for none or SQL NULL, *null then set),
// or false with the reason in *error.
bool QueryValue(PGconn* conn, const char* sql, const std::vector<std::string>& params,
                std::string* value, bool* null, std::string* error) {
  std::vector<const char*> values;
  for (const auto& p : params) values.push_back(p.c_str());
  PGresult* res = PQexecParams(conn, sql, static_cast<int>(values.size()), nullptr, values.data(),
                               nullptr, nullptr, 0);
  ExecStatusType st = PQresultStatus(res);
  bool ok = st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK;
  if (!ok) *error = std::string(sql) + ": " + Trim(PQerrorMessage(conn));
  bool has = ok && st == PGRES_TUPLES_OK && PQntuples(res) == 1 && PQnfields(res) >= 1;
  *null = !has || PQgetisnull(res, 0, 0);
  *value = has && !*null ? PQgetvalue(res, 0, 0) : "";
  PQclear(res);
  return ok;
}

}  // namespace

bool PgServer::WaitForReplay(const PgServer& primary, std::string* error) const {
  if (!running_) {
    *error = "the standby is not running: " + error_;
    return false;
  }
  using Conn = std::unique_ptr<PGconn, decltype(&PQfinish)>;
  Conn source(PQconnectdb(primary.ConnInfo("postgres").c_str()), PQfinish);
  if (PQstatus(source.get()) != CONNECTION_OK) {
    *error = "cannot connect to the primary: " + Trim(PQerrorMessage(source.get()));
    return false;
  }
  // The primary commits without waiting for its WAL to be written
  // (synchronous_commit off), and only WAL written out is sent: a test's last
  // commits may still wait in memory. A transaction that waits for its commit
  // writes them out with its own, but only when it wrote WAL itself (an xid
  // alone does not count): a message into the WAL, which nothing reads, is the
  // least that does.
  std::string target;
  bool null = false;
  if (!QueryValue(source.get(), "SET synchronous_commit = on", {}, &target, &null, error) ||
      !QueryValue(source.get(), "SELECT pg_logical_emit_message(true, 'pgserver', 'replay')", {},
                  &target, &null, error) ||
      !QueryValue(source.get(), "SELECT pg_current_wal_lsn()", {}, &target, &null, error))
    return false;

  Conn standby(PQconnectdb(ConnInfo("postgres").c_str()), PQfinish);
  if (PQstatus(standby.get()) != CONNECTION_OK) {
    *error = "cannot connect to the standby: " + Trim(PQerrorMessage(standby.get()));
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    std::string replayed;
    if (!QueryValue(standby.get(), "SELECT pg_last_wal_replay_lsn() >= $1::pg_lsn", {target},
                    &replayed, &null, error))
      return false;
    if (null) {
      *error = "the server in " + dir_ + " is no standby: it replays no WAL";
      return false;
    }
    if (replayed == "t") return true;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::string at;
  QueryValue(standby.get(), "SELECT pg_last_wal_replay_lsn()", {}, &at, &null, error);
  *error = "the standby in " + dir_ + " has replayed the primary's WAL up to " + at +
           " after 30 seconds, not up to " + target + ":\n" +
           Trim(ReadTail(dir_ + "/server.log", 4000));
  return false;
}

const char* DatabaseOptions(DatabaseKind kind) {
  // A plain createdb: the cluster's encoding and locale, from template1.
  if (kind == DatabaseKind::kPlain) return "";
  return " ENCODING 'SQL_ASCII' LC_COLLATE 'C' LC_CTYPE 'C' TEMPLATE template0";
}

PgServer& SharedPgServer() {
  static PgServer server;
  static std::once_flag started;
  std::call_once(started, [] { server.Start(); });
  return server;
}

bool PostgresRequired() {
  const char* v = std::getenv("MIME_REQUIRE_POSTGRES");
  return v != nullptr && std::string(v) == "1";
}

}  // namespace testsupport

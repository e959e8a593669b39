#!/usr/bin/env python3
"""Notes per second into one store from several processes, SQLite index and PostgreSQL index.

  python3 bench/scale.py [--runs K] [--procs 1,2,4,8] [--jobs J] [--indexes sqlite,postgresql]
                         [--work DIR] [--build DIR] [--mimeburst PATH] [--cpus LIST]
                         [--syscalls] [--no-install] [--out FILE]

Each process stands for one node of a mail system: N `mimeburst` processes
burst the small set (5,000 messages of 2-20 KB, the one bench/run.py uses)
into one store at once, each its own share of the messages, its own temporary
directory (MIME_TMPDIR), its own node name (--node) and -j J threads (default
1). The figure is the total of notes over the wall time of the whole run, from
the start of the first process to the end of the last. After every run
`mimeburst list` must count every note once, with ids that are all different.

Once with the store's own SQLite index, once with a PostgreSQL index (--index):
the script starts a PostgreSQL server of its own, as the tests do (initdb into
the work directory, listening on a Unix socket only, no TCP port; as root the
server runs as the user postgres), makes a fresh database for every run and
stops and removes the server at the end, on an error or Ctrl-C too. The
server keeps its default durability (fsync on, synchronous commit on where
the store asks for it): its data directory is on the work directory's file
system, as the store is.

The work directory (--work, default /dev/shm/mimebench, a tmpfs, shared with
bench/run.py) holds the set, the build, the store, the server and the
temporary directories; --work DIR on the machine's own disk measures what the
syncs cost there. --cpus LIST (taskset's form, e.g. 0-7) keeps the processes
and the server on those cores. --syscalls runs every process under
`strace -f -c` once more after the timed rounds and adds, per note, the
system calls of waiting for each other: the locks (fcntl, flock), the sleeps
(nanosleep, clock_nanosleep) and the futex waits; strace slows the processes,
so these runs are not timed. Best of K runs (--runs, default 3) for each N
and index, rounds in turn (every N and index, then again). The table goes to
stdout and as Markdown to --out (default WORK/scale-results.md).
"""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

# run.py and syscalls.py are modules of ours beside this one; no bytecode
# cache in the work tree for them.
sys.dont_write_bytecode = True
import run  # noqa: E402
import syscalls  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
PACKAGES = ["cmake", "g++", "pkg-config", "libsqlite3-dev", "nlohmann-json3-dev", "libcli11-dev",
            "libpq-dev", "postgresql", "util-linux", "strace"]
INDEXES = {"sqlite": "SQLite", "postgresql": "PostgreSQL"}
# The cluster's superuser, the one name every connection logs in with (trust
# on the socket, which only this process's user or root can reach).
PG_USER = "mimescale"
PG_PORT = "5432"


def fail(msg):
    sys.exit("scale: " + msg)


def build(args):
    if args.mimeburst:
        return os.path.abspath(args.mimeburst)
    b = args.build
    run.sh(["cmake", "-S", ROOT, "-B", b, "-DCMAKE_BUILD_TYPE=Release", "-DMIME_BUILD_TESTS=OFF"],
           stdout=subprocess.DEVNULL)
    run.sh(["cmake", "--build", b, "-j", str(args.build_jobs), "--target", "mimeburst"],
           stdout=subprocess.DEVNULL)
    return os.path.join(b, "tools/mimeburst/mimeburst")


def check_tool(tool, indexes):
    """The tool must know the options this benchmark gives it, and a tool built
    without libpq refuses --index: both found now, not after the SQLite half."""
    r = subprocess.run([tool, "--help"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    for opt in ["--node"] + (["--index"] if "postgresql" in indexes else []):
        if opt not in r.stdout:
            fail("%s has no %s option: build it from a tree that has it" % (tool, opt))


def pinned(cmd, cpus):
    return (["taskset", "-c", cpus] + cmd) if cpus else cmd


# ---------------------------------------------------------------------------
# The PostgreSQL server of the benchmark's own.

def server_bindir():
    """The directory of initdb, pg_ctl and postgres: Debian keeps each major
    version's in /usr/lib/postgresql/N/bin (the newest is taken), elsewhere
    pg_config knows."""
    def has_tools(d):
        return all(os.access(os.path.join(d, t), os.X_OK) for t in ("initdb", "pg_ctl", "postgres"))
    versions = []
    if os.path.isdir("/usr/lib/postgresql"):
        for v in os.listdir("/usr/lib/postgresql"):
            d = "/usr/lib/postgresql/%s/bin" % v
            if v.isdigit() and has_tools(d):
                versions.append((int(v), d))
    if versions:
        return max(versions)[1]
    if shutil.which("pg_config"):
        d = subprocess.run(["pg_config", "--bindir"], stdout=subprocess.PIPE, text=True).stdout.strip()
        if d and has_tools(d):
            return d
    fail("PostgreSQL server binaries not found: install the Debian package postgresql")


class PgServer:
    """initdb into WORK/scale/pg, a Unix socket in a short directory of its
    own (a socket path is at most 107 bytes), no TCP port. As root the server's
    tools run as the user postgres, since initdb refuses root."""

    def __init__(self, work, cpus):
        self.bindir = server_bindir()
        self.cpus = cpus
        self.base = os.path.join(work, "pg")
        self.data = os.path.join(self.base, "data")
        self.log = os.path.join(self.base, "server.log")
        self.sock = None
        self.started = False
        self.databases = 0
        self.runuser = []
        self.owner = None
        if os.geteuid() == 0:
            runuser = shutil.which("runuser") or "/usr/sbin/runuser"
            if not os.access(runuser, os.X_OK):
                fail("running as root, the PostgreSQL server must run as another user, and runuser "
                     "is missing: install the Debian package util-linux")
            try:
                import pwd
                pw = pwd.getpwnam("postgres")
            except KeyError:
                fail("running as root, the PostgreSQL server must run as the user postgres, which "
                     "does not exist: install the Debian package postgresql")
            self.runuser = [runuser, "-u", "postgres", "--"]
            self.owner = (pw.pw_uid, pw.pw_gid)

    def tool(self, name, args, check=True):
        cmd = pinned(self.runuser + [os.path.join(self.bindir, name)] + args, self.cpus)
        # Its own session: Ctrl-C reaches this script, which stops the server
        # itself; and a working directory that the user postgres can reach.
        r = subprocess.run(cmd, cwd=self.base, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           text=True, start_new_session=True)
        if check and r.returncode != 0:
            tail = ""
            if os.path.exists(self.log):
                tail = "\nserver.log:\n" + open(self.log, errors="replace").read()[-4000:]
            raise RuntimeError("%s %s failed (status %d):\n%s%s"
                               % (name, " ".join(args[:1]), r.returncode, r.stdout.strip(), tail))
        return r

    def own(self, path):
        if self.owner:
            os.chown(path, *self.owner)

    def start(self):
        shutil.rmtree(self.base, ignore_errors=True)
        os.makedirs(self.base)
        self.own(self.base)
        self.sock = tempfile.mkdtemp(prefix="mimescale-pg.", dir="/tmp")
        self.own(self.sock)
        self.started = True
        self.tool("initdb", ["-D", self.data, "-A", "trust", "-U", PG_USER, "--no-sync",
                             "--locale=C.UTF-8", "-E", "UTF8"])
        with open(os.path.join(self.data, "postgresql.conf"), "a") as conf:
            conf.write("\n# the benchmark's own\n"
                       "listen_addresses = ''\n"
                       "unix_socket_directories = '%s'\n"
                       "port = %s\n" % (self.sock, PG_PORT))
        self.tool("pg_ctl", ["-D", self.data, "-l", self.log, "-w", "-t", "60", "start"])

    def version(self):
        r = subprocess.run([os.path.join(self.bindir, "postgres"), "--version"], stdout=subprocess.PIPE,
                           text=True)
        return r.stdout.strip().replace("postgres (PostgreSQL) ", "PostgreSQL ")

    def conninfo(self, dbname):
        return "host=%s port=%s dbname=%s user=%s" % (self.sock, PG_PORT, dbname, PG_USER)

    def psql(self, sql):
        r = subprocess.run(["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", self.conninfo("postgres"),
                            "-c", sql], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if r.returncode != 0:
            raise RuntimeError("psql: %s failed:\n%s" % (sql, r.stdout.strip()))

    def create_database(self):
        """A fresh database as a plain createdb makes it (the cluster's
        encoding and locale)."""
        self.databases += 1
        name = "run%d" % self.databases
        self.psql("CREATE DATABASE %s" % name)
        return name

    def drop_database(self, name):
        self.psql("DROP DATABASE %s" % name)
        # What the run left in the server's buffers is written now, not
        # during the next run.
        self.psql("CHECKPOINT")

    def stop(self):
        if not self.started:
            return
        self.started = False
        pidfile = os.path.join(self.data, "postmaster.pid")
        if os.path.exists(pidfile):
            r = self.tool("pg_ctl", ["-D", self.data, "-m", "fast", "-w", "-t", "60", "stop"], check=False)
            if r.returncode != 0:
                # pg_ctl could not stop it: an immediate shutdown of the
                # postmaster named in its pid file.
                try:
                    pid = int(open(pidfile).readline())
                    os.kill(pid, signal.SIGQUIT)
                    for _ in range(100):
                        os.kill(pid, 0)
                        time.sleep(0.1)
                except (OSError, ValueError):
                    pass
        shutil.rmtree(self.base, ignore_errors=True)
        shutil.rmtree(self.sock, ignore_errors=True)


# ---------------------------------------------------------------------------
# One run: N processes into a fresh store.

def burst(tool, files, nprocs, conninfo):
    """Bursts `files` into a fresh store with `nprocs` processes at once;
    returns the wall seconds of the whole run."""
    base = os.path.join(ARGS.work, "scale")
    store = run.fresh(os.path.join(base, "store"))
    logs = run.fresh(os.path.join(base, "logs"))
    tmp = run.fresh(os.path.join(base, "tmp"))
    index = ["--index", conninfo] if conninfo else []
    cmds = []
    for i in range(nprocs):
        share = files[i::nprocs]
        node = "node%d" % (i + 1)
        env = dict(os.environ, MIME_TMPDIR=run.fresh(os.path.join(tmp, node)))
        env.pop("MAILSTORE_INDEX", None)
        env.pop("MAILSTORE_NODE", None)
        cmd = pinned(ARGS.strace_prefix(node) + [tool, "--store", store] + index +
                     ["--node", node, "-j", str(ARGS.jobs)] + share, ARGS.cpus)
        cmds.append((node, cmd, env))
    # Nothing of the previous run left to write back while this one runs.
    subprocess.run(["sync"])
    procs = []
    t0 = time.perf_counter()
    try:
        for node, cmd, env in cmds:
            err = open(os.path.join(logs, node + ".err"), "wb")
            procs.append((node, subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=err), err))
        for _, p, _ in procs:
            p.wait()
        wall = time.perf_counter() - t0
    finally:
        for _, p, err in procs:
            if p.poll() is None:
                p.kill()
                p.wait()
            err.close()
    bad = [(node, p.returncode) for node, p, _ in procs if p.returncode != 0]
    if bad:
        node, rc = bad[0]
        text = open(os.path.join(logs, node + ".err"), errors="replace").read()[-3000:]
        fail("%d of %d processes failed; %s exited %d:\n%s" % (len(bad), nprocs, node, rc, text))
    verify(tool, store, index, len(files))
    return wall


def count_waits(tool, files, nprocs, conninfo):
    """The system calls of one run under strace -f -c, summed over the
    processes: {syscall: calls}."""
    base = os.path.join(ARGS.work, "scale")
    traces = run.fresh(os.path.join(base, "strace"))
    prefix = ARGS.strace_prefix
    ARGS.strace_prefix = lambda node: ["strace", "-f", "-c", "-o", os.path.join(traces, node)]
    try:
        burst(tool, files, nprocs, conninfo)
    finally:
        ARGS.strace_prefix = prefix
    calls = {}
    for name in os.listdir(traces):
        kinds, _ = syscalls.read_counts(os.path.join(traces, name))
        for kind, (n, _, _) in kinds.items():
            calls[kind] = calls.get(kind, 0) + n
    return calls


WAITS = [("fcntl", ("fcntl",)), ("flock", ("flock",)), ("sleeps", ("nanosleep", "clock_nanosleep")),
         ("futex", ("futex",))]


def fmt_waits(waits, nnotes):
    head = ["index", "processes"] + [w for w, _ in WAITS] + ["all calls"]
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for (index, n), calls in sorted(waits.items()):
        cells = [INDEXES[index], str(n)]
        cells += ["%.1f" % (sum(calls.get(k, 0) for k in kinds) / nnotes) for _, kinds in WAITS]
        cells.append("%.0f" % (sum(calls.values()) / nnotes))
        lines.append("| " + " | ".join(cells) + " |")
    return "System calls per note (strace -f -c, summed over the processes):\n\n" + "\n".join(lines) + "\n"


def verify(tool, store, index, expected):
    """`mimeburst list` over the store must count every note once."""
    r = subprocess.run([tool, "--store", store] + index + ["list"], stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, text=True, errors="replace")
    if r.returncode != 0:
        fail("mimeburst list exited %d:\n%s" % (r.returncode, r.stderr.strip()[-3000:]))
    ids = [line.split()[0] for line in r.stdout.splitlines() if line.split() and line.split()[0].isdigit()]
    if len(ids) != expected or len(set(ids)) != len(ids):
        fail("the store %s lists %d notes (%d different ids), not the %d messages burst into it"
             % (store, len(ids), len(set(ids)), expected))


def measure(tool, files, server):
    """{(index, N): [seconds of each round]}"""
    times = {}
    for r in range(ARGS.runs):
        for index in ARGS.indexes:
            for n in ARGS.procs:
                db = server.create_database() if index == "postgresql" else None
                wall = burst(tool, files, n, server.conninfo(db) if db else None)
                if db:
                    server.drop_database(db)
                times.setdefault((index, n), []).append(wall)
                run.log("scale: round %d  %-10s %d process%s  %8.3f s  %7.0f notes/s"
                        % (r + 1, INDEXES[index], n, "" if n == 1 else "es", wall, len(files) / wall))
    return times


def measure_waits(tool, files, server):
    """{(index, N): {syscall: calls}} of one run under strace each."""
    waits = {}
    for index in ARGS.indexes:
        for n in ARGS.procs:
            db = server.create_database() if index == "postgresql" else None
            waits[(index, n)] = count_waits(tool, files, n, server.conninfo(db) if db else None)
            if db:
                server.drop_database(db)
            run.log("scale: strace %-10s %d process%s done" % (INDEXES[index], n, "" if n == 1 else "es"))
    return waits


def fmt_table(times, nnotes):
    head = ["processes"] + ["%s notes/s" % INDEXES[i] for i in ARGS.indexes]
    both = all(i in ARGS.indexes for i in INDEXES)
    if both:
        head.append("PostgreSQL / SQLite")
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for n in ARGS.procs:
        rate = {i: nnotes / min(times[(i, n)]) for i in ARGS.indexes}
        cells = [str(n)] + ["%.0f" % rate[i] for i in ARGS.indexes]
        if both:
            cells.append("%.2fx" % (rate["postgresql"] / rate["sqlite"]))
        lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines) + "\n"


def parse_list(text, name):
    try:
        items = [x for x in text.split(",") if x]
        if items and name == "--indexes":
            for x in items:
                if x not in INDEXES:
                    raise ValueError(x)
            return items
        values = [int(x) for x in items]
        if not values or min(values) < 1:
            raise ValueError(text)
        return values
    except ValueError:
        fail("%s: not a list of %s: %s" % (name, "sqlite,postgresql" if name == "--indexes"
                                           else "counts from 1", text))


def on_signal(signum, frame):
    # As Ctrl-C does: the finally blocks stop the processes and the server.
    raise KeyboardInterrupt


def main():
    global ARGS
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--runs", type=int, default=3, help="best of K runs for each N and index")
    p.add_argument("--procs", default="1,2,4,8", help="the numbers of processes at once")
    p.add_argument("--jobs", type=int, default=1, help="threads of each process (mimeburst -j)")
    p.add_argument("--indexes", default="sqlite,postgresql")
    p.add_argument("--work", default="/dev/shm/mimebench",
                   help="work directory: the set, the build, the store, the server (made when missing)")
    p.add_argument("--build", default=None, help="build directory (default: WORK/build-scale)")
    p.add_argument("--build-jobs", type=int, default=min(4, os.cpu_count() or 2))
    p.add_argument("--mimeburst", default=None, help="a mimeburst to use instead of building one")
    p.add_argument("--cpus", default=None, help="run the processes and the server on these cores (taskset -c)")
    p.add_argument("--syscalls", action="store_true",
                   help="count the lock calls and sleeps per note in one more run under strace")
    p.add_argument("--no-install", action="store_true")
    p.add_argument("--out", default=None)
    ARGS = p.parse_args()
    ARGS.strace_prefix = lambda node: []
    ARGS.procs = parse_list(ARGS.procs, "--procs")
    ARGS.indexes = parse_list(ARGS.indexes, "--indexes")
    if ARGS.runs < 1 or ARGS.jobs < 1:
        fail("--runs and --jobs take counts from 1")
    ARGS.work = os.path.abspath(ARGS.work)
    os.makedirs(ARGS.work, exist_ok=True)
    # The user postgres walks to the server's directory under it.
    os.chmod(ARGS.work, os.stat(ARGS.work).st_mode | 0o011)
    ARGS.build = os.path.abspath(ARGS.build or os.path.join(ARGS.work, "build-scale"))
    ARGS.out = ARGS.out or os.path.join(ARGS.work, "scale-results.md")
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGHUP, on_signal)

    run.install(ARGS, PACKAGES)
    tool = build(ARGS)
    check_tool(tool, ARGS.indexes)
    _, files = run.corpus(ARGS, "small")
    work = os.path.join(ARGS.work, "scale")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    os.chmod(work, 0o711)
    fs = syscalls.fs_type(ARGS.work)
    cpu = ""
    for line in open("/proc/cpuinfo"):
        if line.startswith("model name"):
            cpu = line.split(":", 1)[1].strip()
            break
    cores = len(os.sched_getaffinity(0))
    if ARGS.cpus:
        r = subprocess.run(["taskset", "-c", ARGS.cpus, "nproc"], stdout=subprocess.PIPE, text=True, check=True)
        cores = int(r.stdout)
    server = PgServer(work, ARGS.cpus) if "postgresql" in ARGS.indexes else None
    try:
        if server:
            server.start()
        run.log("scale: work directory %s, on %s" % (ARGS.work, fs))
        times = measure(tool, files, server)
        waits = measure_waits(tool, files, server) if ARGS.syscalls else None
        version = server.version() if server else ""
    except KeyboardInterrupt:
        fail("interrupted")
    except RuntimeError as e:
        fail(str(e))
    finally:
        if server:
            server.stop()
        shutil.rmtree(work, ignore_errors=True)
    head = ("Machine: %s, %d cores of %d used; work directory (store%s) on %s; %d notes of the small "
            "set, N mimeburst processes at once, each -j %d and its own share, temporary directory and "
            "node name; notes per second = all notes / wall time of the whole run, best of %d runs%s."
            % (cpu, cores, os.cpu_count() or 1, " and PostgreSQL's data" if server else "", fs, len(files),
               ARGS.jobs, ARGS.runs, "; " + version + ", fsync on" if server else ""))
    text = head + "\n\n" + fmt_table(times, len(files))
    if waits:
        text += "\n" + fmt_waits(waits, len(files))
    print(text, flush=True)
    open(ARGS.out, "w").write(text)
    run.log("scale: table written to " + ARGS.out)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""The search benchmark, side by side with mu and notmuch on the same Maildir.

  python3 bench/search.py [--notes N] [--work DIR] [--build DIR] [--runs N]
                          [--baseline BIN] [--no-postgres] [--out FILE]

Makes a Maildir of N generated messages (default 100,000; deterministic, 1 to
3 KB of text each, words of a fixed vocabulary and a few rarer ones of known
frequency), bursts it into a store (the SQLite index) and, unless
--no-postgres, into a store with a PostgreSQL index on a server of its own
(initdb in the work directory, a Unix socket there, no TCP port); indexes the
same Maildir with `mu index` (Debian maildir-utils) and `notmuch new`. Then
each search is run --runs times (default 9) in turn, program after program,
and the median wall time of the whole process is taken: what a user waits
for, from the start of the program to the last line of its output (written to
/dev/null).

With --baseline BIN (a mimeburst built without the search index, such as the
commit before it), the small set of bench/gen_corpus.py is also burst by both,
round after round (-j 8 and -j 1), and the medians compared: what writing the
search index costs a burst.

The work directory (default /dev/shm/searchbench, a tmpfs) keeps the Maildir
and the indexes between runs of the script; delete it to start afresh.
"""
import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

COMMON = ("the of and to in is for on that with as by this be at from or are an it was "
          "message server mail part body header delivery store archive report meeting "
          "schedule attached please find regards thanks review update project quarter "
          "budget draft final version release notes customer support ticket").split()
# Words of known frequency: (word, share of the bodies, share of the subjects).
RARE = [("invoice", 0.01, 0.002), ("zeppelin", 0.001, 0.0005), ("kumquat", 0.0001, 0.0)]
NAMES = ["Maria Lindqvist", "Bob Stone", "Carol Diaz", "Dave Brown", "Eve Park", "Jürgen Weiß"]


def message(rng, n):
    words = [rng.choice(COMMON) for _ in range(rng.randint(150, 450))]
    subject = " ".join(rng.choice(COMMON) for _ in range(rng.randint(3, 7)))
    for word, body_share, subject_share in RARE:
        if rng.random() < body_share:
            words.insert(rng.randrange(len(words)), word)
        if rng.random() < subject_share:
            subject += " " + word
    lines, line = [], []
    for w in words:
        line.append(w)
        if len(line) > 11:
            lines.append(" ".join(line))
            line = []
    lines.append(" ".join(line))
    sender = rng.choice(NAMES)
    day = 1 + n % 28
    return ("From: %s <%s@example.org>\nTo: team@example.org\nSubject: %s\n"
            "Date: Mon, %d Jun 2026 10:%02d:00 +0000\nMessage-ID: <%d@bench.example.org>\n"
            "MIME-Version: 1.0\nContent-Type: text/plain; charset=utf-8\n\n%s\n" % (
                sender, sender.split()[0].lower(), subject, day, n % 60, n, "\n".join(lines)))


def make_maildir(path, notes):
    cur = os.path.join(path, "cur")
    if os.path.isdir(cur) and len(os.listdir(cur)) == notes:
        return
    shutil.rmtree(path, ignore_errors=True)
    for sub in ("cur", "new", "tmp"):
        os.makedirs(os.path.join(path, sub))
    rng = random.Random(24)
    for n in range(notes):
        with open(os.path.join(cur, "%07d.bench:2,S" % n), "w", encoding="utf-8") as f:
            f.write(message(rng, n))


def timed(cmd, env=None, quiet=True):
    start = time.perf_counter()
    p = subprocess.run(cmd, stdout=subprocess.DEVNULL if quiet else subprocess.PIPE,
                       stderr=subprocess.PIPE, env=env)
    elapsed = time.perf_counter() - start
    # mu find ends with status 4 when it finds nothing.
    if p.returncode != 0 and not (cmd[0] == "mu" and p.returncode == 4):
        sys.exit("search.py: %s failed (%d): %s" % (" ".join(cmd), p.returncode,
                                                   p.stderr.decode(errors="replace")[-500:]))
    return elapsed, p


def output(cmd, env=None):
    return subprocess.run(cmd, capture_output=True, env=env, check=True).stdout.decode()


class Postgres:
    """A server of the benchmark's own: a data directory and a socket in the
    work directory, no TCP port."""

    def __init__(self, work):
        self.dir = os.path.join(work, "pg")
        self.socket = os.path.join(work, "pgsock")
        self.bin = self._bindir()
        self.prefix = []
        if os.geteuid() == 0:  # the server refuses to run as root
            self.prefix = ["runuser", "-u", "postgres", "--"]

    @staticmethod
    def _bindir():
        for d in sorted(os.listdir("/usr/lib/postgresql"), reverse=True) if os.path.isdir(
                "/usr/lib/postgresql") else []:
            b = os.path.join("/usr/lib/postgresql", d, "bin")
            if os.path.exists(os.path.join(b, "initdb")):
                return b
        return None

    def start(self):
        if self.bin is None:
            return False
        os.makedirs(self.socket, exist_ok=True)
        if self.prefix:
            shutil.chown(os.path.dirname(self.dir), "postgres")
            shutil.chown(self.socket, "postgres")
        if not os.path.isdir(self.dir):
            subprocess.run(self.prefix + [os.path.join(self.bin, "initdb"), "-D", self.dir, "-E",
                                          "UTF8", "--locale=C.UTF-8", "-A", "trust"],
                           check=True, capture_output=True)
        subprocess.run(self.prefix + [os.path.join(self.bin, "pg_ctl"), "-D", self.dir, "-w", "-l",
                                      os.path.join(self.dir, "log"), "-o",
                                      "-k %s -c listen_addresses='' -c fsync=off" % self.socket,
                                      "start"], check=True, capture_output=True)
        return True

    def conninfo(self, db):
        return "host=%s dbname=%s user=postgres" % (self.socket, db)

    def create(self, db):
        subprocess.run(["psql", "-h", self.socket, "-U", "postgres", "-c",
                        "DROP DATABASE IF EXISTS %s" % db, "-c",
                        "CREATE DATABASE %s" % db], check=True, capture_output=True)

    def stop(self):
        subprocess.run(self.prefix + [os.path.join(self.bin, "pg_ctl"), "-D", self.dir, "-m",
                                      "fast", "stop"], capture_output=True)


def median_time(cmd, runs, env=None):
    return statistics.median(timed(cmd, env)[0] for _ in range(runs))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--notes", type=int, default=100000)
    ap.add_argument("--work", default="/dev/shm/searchbench")
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "release"),
                    help="a build directory of the project (Release)")
    ap.add_argument("--runs", type=int, default=9)
    ap.add_argument("--baseline", help="a mimeburst without the search index")
    ap.add_argument("--no-postgres", action="store_true")
    ap.add_argument("--out", help="write the tables as Markdown to FILE")
    args = ap.parse_args()
    mimeburst = os.path.join(args.build, "tools", "mimeburst", "mimeburst")
    if not os.access(mimeburst, os.X_OK):
        sys.exit("search.py: no %s (cmake -S . -B %s -DCMAKE_BUILD_TYPE=Release, then build "
                 "the target mimeburst)" % (mimeburst, args.build))
    for tool, package in (("mu", "maildir-utils"), ("notmuch", "notmuch")):
        if shutil.which(tool) is None:
            sys.exit("search.py: %s is missing (Debian package %s)" % (tool, package))
    os.makedirs(args.work, exist_ok=True)
    env = dict(os.environ, TZ="UTC", MIME_TMPDIR=os.path.join(args.work, "tmp"))
    os.makedirs(env["MIME_TMPDIR"], exist_ok=True)
    maildir = os.path.join(args.work, "Maildir")
    print("== a Maildir of %d messages" % args.notes, flush=True)
    make_maildir(maildir, args.notes)

    setup = []
    store = os.path.join(args.work, "store")
    muhome = os.path.join(args.work, "muhome")
    nmconfig = os.path.join(args.work, "notmuch-config")
    if not os.path.exists(os.path.join(store, "store.db")):
        print("== mimeburst burst", flush=True)
        setup.append(("mimeburst burst -j 8 (SQLite index)",
                      timed([mimeburst, "--store", store, "-j", "8", maildir], env)[0]))
    if not os.path.isdir(os.path.join(muhome, "xapian")):
        print("== mu index", flush=True)
        subprocess.run(["mu", "init", "--muhome=" + muhome, "--maildir=" + maildir], check=True,
                       capture_output=True)
        setup.append(("mu index", timed(["mu", "index", "--muhome=" + muhome], env)[0]))
    nmenv = dict(env, NOTMUCH_CONFIG=nmconfig)
    if not os.path.isdir(os.path.join(maildir, ".notmuch")):
        print("== notmuch new", flush=True)
        with open(nmconfig, "w") as f:
            f.write("[database]\npath=%s\n[user]\nname=Bench\nprimary_email=bench@example.org\n"
                    "[new]\ntags=\n[search]\nexclude_tags=\n" % maildir)
        setup.append(("notmuch new", timed(["notmuch", "new", "--quiet"], nmenv)[0]))

    pg = None if args.no_postgres else Postgres(args.work)
    pgstore = os.path.join(args.work, "pgstore")
    if pg is not None and not pg.start():
        print("search.py: no PostgreSQL server binaries: the PostgreSQL index is left out")
        pg = None
    try:
        if pg is not None and not os.path.isdir(os.path.join(pgstore, "notes")):
            print("== mimeburst burst into PostgreSQL", flush=True)
            pg.create("mailstore")
            setup.append(("mimeburst burst -j 8 (PostgreSQL index)",
                          timed([mimeburst, "--store", pgstore, "--index",
                                 pg.conninfo("mailstore"), "-j", "8", maildir], env)[0]))
            # What the server's autovacuum does soon after a bulk load: without
            # the statistics of the new rows the planner reads the whole table.
            subprocess.run(["psql", pg.conninfo("mailstore"), "-c", "VACUUM ANALYZE"], check=True,
                           capture_output=True)
        rows = []
        for word, body_share, _ in RARE:
            found = output([mimeburst, "--store", store, "search", "--count", word], env).strip()
            commands = [
                ("mimeburst search %s" % word, [mimeburst, "--store", store, "search", word], env),
                ("mimeburst search --count %s" % word,
                 [mimeburst, "--store", store, "search", "--count", word], env),
                ("mu find %s" % word, ["mu", "find", "--muhome=" + muhome, word], env),
                ("notmuch search %s" % word, ["notmuch", "search", word], nmenv),
            ]
            if pg is not None:
                commands.insert(2, ("mimeburst search %s (PostgreSQL)" % word,
                                    [mimeburst, "--store", pgstore, "--index",
                                     pg.conninfo("mailstore"), "search", word], env))
            times = {name: [] for name, _, _ in commands}
            for _ in range(args.runs):  # program after program, round after round
                for name, cmd, e in commands:
                    times[name].append(timed(cmd, e)[0])
            for name, _, _ in commands:
                rows.append((word, found, name, statistics.median(times[name])))
            print("   %s: %s notes" % (word, found), flush=True)
        burst = burst_overhead(args, mimeburst, env) if args.baseline else []
    finally:
        if pg is not None:
            pg.stop()

    lines = ["| setup | seconds |", "|---|---|"]
    lines += ["| %s | %.1f |" % (name, t) for name, t in setup]
    lines += ["", "| word (notes found) | command | median ms |", "|---|---|---|"]
    lines += ["| %s (%s) | `%s` | %.1f |" % (w, n, name, t * 1000) for w, n, name, t in rows]
    if burst:
        lines += ["", "| burst of the small set | without the index (s) | with it (s) | slower by |",
                  "|---|---|---|---|"]
        lines += ["| %s | %.2f | %.2f | %+.0f%% |" % (j, a, b, (b / a - 1) * 100)
                  for j, a, b in burst]
    text = "\n".join(lines) + "\n"
    print(text)
    if args.out:
        with open(args.out, "w") as f:
            f.write(text)


def burst_overhead(args, mimeburst, env):
    small = os.path.join(args.work, "small")
    if not os.path.isdir(small):
        subprocess.run([sys.executable, os.path.join(HERE, "gen_corpus.py"), small, "small"],
                       check=True, capture_output=True)
    out = []
    for jobs in ("8", "1"):
        times = {"base": [], "new": []}
        for _ in range(max(3, args.runs // 2)):
            for name, binary in (("base", args.baseline), ("new", mimeburst)):
                target = os.path.join(args.work, "burst-" + name)
                shutil.rmtree(target, ignore_errors=True)
                times[name].append(timed([binary, "--store", target, "-j", jobs, small], env)[0])
        out.append(("-j " + jobs, statistics.median(times["base"]),
                    statistics.median(times["new"])))
    return out


if __name__ == "__main__":
    main()

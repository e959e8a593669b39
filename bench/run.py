#!/usr/bin/env python3
"""The burst benchmark, side by side with the peers, from one command.

  python3 bench/run.py [--runs N] [--sets small,large,qp] [--work DIR] [--build DIR]
                       [--before BUILD] [--per-message N] [--no-install] [--no-callgrind]
                       [--no-syscalls] [--out FILE]

Builds the project and the peers' harnesses in Release, makes the corpora with
gen_corpus.py, then for each set runs every program in turn, round after round
(A B C ... A B C ...), on the same file system, and takes the median of the
rounds.

The work directory (--work, default /dev/shm/mimebench, a tmpfs) holds the
inputs, every program's output, the project's store and its temporary files
(MIME_TMPDIR). --work DIR on the machine's own disk measures what a real store
costs there: the syncs then wait for the disk. DIR is made when missing; the
corpora and the build are kept there between runs, everything else is made
afresh for every run of a program.

Every program does the same job: read each message, split it into its parts,
write each part's decoded bytes to a file of its own and read the header fields.

Two figures for the project:
  lib   the library alone: burst_driver imports every note first (not timed),
        then times MIMENOTEParse + VQOBJSave over them (its own clock);
  tool  mimeburst end to end, import and index included (whole-process time).
Each with -j 1 and with all cores (the tool on the small set also with -j 8),
with notes per second beside the MB/s. --before BUILD adds the same rows for
another build of the project (a build directory with mimeburst and
burst_driver, say of the commit before a change), in the same rounds, so that
a change is measured side by side. --per-message N adds, on the small set, the
tool as a mail server's delivery agent runs it: one process per message, into
one store, for the first N messages (their MB/s and notes/s). Peers: GMime 3 and mimetic (our harnesses),
Python's email package (BytesParser), munpack, ripmime. Limits: cp -r of the
set, and base64 -d of the set's base64 bodies for decoding alone.

Two sets of their own (--sets maildir,parts; not in the default list):
  maildir  a Maildir of 10,000 small messages: mimeburst with its default -j
           against `mu index` (maildir-utils) and `notmuch new` (notmuch), each
           into a database of its own made afresh, on the same files;
  parts    one message of 10,000 parts of one byte each: the time and memory a
           part costs, the library and the tool against GMime.

It checks that the project, GMime, mimetic and Python wrote the same decoded
bytes for every leaf part, prints a table (MB/s, peak RSS, ratio of the project
to each peer and to the limit), instruction counts per input byte of the
project's hot paths (callgrind on the tiny set) and the system calls of one
small note (syscalls.py), and writes the tables as Markdown to --out (default:
WORK/results.md).
"""
import argparse
import base64
import hashlib
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import time

# syscalls.py is a module of ours beside this one; no bytecode cache in the
# work tree for it.
sys.dont_write_bytecode = True
import syscalls  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
PACKAGES = ["cmake", "g++", "pkg-config", "libsqlite3-dev", "nlohmann-json3-dev", "libcli11-dev",
            "libgmime-3.0-dev", "libmimetic-dev", "mpack", "ripmime", "valgrind", "time", "strace",
            "maildir-utils", "notmuch"]
# What the work directory holds for one run only; removed at the start so that
# nothing an interrupted run left is measured again.
TRANSIENT = ["out", "tmp", "verify", "callgrind", "syscalls"]
SET_NAMES = {"small": "5,000 small messages (2-20 KB)", "large": "5 messages, 20 MB base64 each",
             "qp": "3 messages, 10 MB quoted-printable each"}


def log(msg):
    print(msg, file=sys.stderr, flush=True)


def sh(cmd, **kw):
    return subprocess.run(cmd, check=True, **kw)


def install(args, packages=PACKAGES):
    if args.no_install:
        return
    missing = []
    for p in packages:
        r = subprocess.run(["dpkg-query", "-W", "-f=${Status}", p], capture_output=True, text=True)
        if "install ok installed" not in r.stdout:
            missing.append(p)
    if not missing:
        return
    if os.geteuid() != 0:
        sys.exit("bench: missing packages %s; install them (as root: apt-get install %s)"
                 % (" ".join(missing), " ".join(missing)))
    log("bench: installing " + " ".join(missing))
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    sh(["apt-get", "update"], env=env)
    sh(["apt-get", "install", "-y", "--no-install-recommends"] + missing, env=env)


def build(args):
    b = args.build
    sh(["cmake", "-S", ROOT, "-B", b, "-DCMAKE_BUILD_TYPE=Release", "-DMIME_BUILD_TESTS=OFF",
        "-DMIME_BENCH_PEERS=ON"], stdout=subprocess.DEVNULL)
    sh(["cmake", "--build", b, "-j", str(args.build_jobs), "--target", "mimeburst", "burst_driver",
        "gmime_burst", "mimetic_burst"], stdout=subprocess.DEVNULL)
    return {
        "mimeburst": os.path.join(b, "tools/mimeburst/mimeburst"),
        "driver": os.path.join(b, "bench/driver/burst_driver"),
        "gmime": os.path.join(b, "bench/peers/gmime_burst"),
        "mimetic": os.path.join(b, "bench/peers/mimetic_burst"),
    }


def corpus(args, name):
    d = os.path.join(args.work, "corpus", name)
    stamp = os.path.join(d, ".complete")
    if not os.path.exists(stamp):
        shutil.rmtree(d, ignore_errors=True)
        log("bench: generating the %s set" % name)
        sh([sys.executable, os.path.join(HERE, "gen_corpus.py"), d, name])
        open(stamp, "w").close()
    files = sorted(os.path.join(d, f) for f in os.listdir(d) if not f.startswith("."))
    return d, files


def b64_bodies(args, name, files):
    """The base64 bodies of a set, one file each, for `base64 -d` (decoding alone)."""
    d = os.path.join(args.work, "b64", name)
    stamp = os.path.join(d, ".complete")
    if os.path.exists(stamp):
        return d, sorted(os.path.join(d, f) for f in os.listdir(d) if not f.startswith("."))
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    out = []
    for f in files:
        data = open(f, "rb").read().replace(b"\r\n", b"\n")
        for n, m in enumerate(re.finditer(rb"Content-Transfer-Encoding: base64\n\n(.*?)\n--", data, re.S)):
            p = os.path.join(d, "%s.%d.b64" % (os.path.basename(f), n))
            open(p, "wb").write(m.group(1) + b"\n")
            out.append(p)
    open(stamp, "w").close()
    return d, out


def fresh(path):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


def tool_env():
    """The environment of every run of ours: temporary files go under the work
    directory, made here so that a fresh work directory works on its first use
    (measure() empties it again before every round)."""
    tmp = os.path.join(ARGS.work, "tmp")
    os.makedirs(tmp, exist_ok=True)
    return dict(os.environ, MIME_TMPDIR=tmp)



def timed(cmd, env=None, cwd=None, shell=False):
    """Runs cmd under GNU time; returns (wall seconds, peak RSS KiB, stdout)."""
    tfile = os.path.join(ARGS.work, ".time")
    full = ["/usr/bin/time", "-o", tfile, "-f", "%e %M"] + (["sh", "-c", cmd] if shell else cmd)
    t0 = time.perf_counter()
    r = subprocess.run(full, env=env, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    wall = time.perf_counter() - t0
    if r.returncode != 0:
        log("bench: %s exited %d" % (" ".join(full[5:8]), r.returncode))
    rss = int(open(tfile).read().split()[-1])
    return wall, rss, r.stdout.decode(errors="replace")


def tool_jobs(set_name, jobs_all):
    """The thread counts the tool runs with on a set: 1 and all cores, and on
    the small set 8 as well (the figure a mail server is sized by)."""
    return sorted({1, jobs_all} | ({8} if set_name == "small" else set()))


def programs(bins, set_name, set_dir, files, b64files, jobs_all):
    """(label, kind, runner) for a set; runner(out) -> (seconds, rss KiB)."""
    work = ARGS.work
    env = tool_env()

    def lib_of(driver, jobs):
        def run(out):
            _, rss, stdout = timed([driver, "--store", out, "-j", str(jobs), set_dir], env=env)
            m = re.search(r"seconds=([0-9.]+)", stdout)
            return float(m.group(1)), rss
        return run

    def lib(jobs):
        return lib_of(bins["driver"], jobs)

    def tool(jobs):
        def run(out):
            wall, rss, _ = timed([bins["mimeburst"], "--store", out, "-j", str(jobs), set_dir], env=env)
            return wall, rss
        return run

    def tool_of(binary, jobs):
        def run(out):
            wall, rss, _ = timed([binary, "--store", out, "-j", str(jobs), set_dir], env=env)
            return wall, rss
        return run

    def per_message(binary):
        # One process per message, as a delivery agent runs the tool.
        def run(out):
            listf = os.path.join(work, ".per-message-list")
            open(listf, "w").write("\n".join(files[:ARGS.per_message]) + "\n")
            wall, rss, _ = timed('while read f; do "%s" --store "%s" -j 1 "$f" >/dev/null || exit 1;'
                                 ' done < %s' % (binary, out, listf), env=env, shell=True)
            return wall, rss
        taken = files[:ARGS.per_message]
        run.share = (sum(os.path.getsize(f) for f in taken), len(taken))
        return run

    def harness(cmd):
        def run(out):
            wall, rss, _ = timed(cmd + [out] + files)
            return wall, rss
        return run

    def munpack(out):
        wall, rss, _ = timed(["munpack", "-q", "-f", "-t", "-C", out] + files)
        return wall, rss

    def ripmime(out):
        # ripmime takes one message per process.
        listf = os.path.join(work, ".ripmime-list")
        open(listf, "w").write("\n".join(files) + "\n")
        wall, rss, _ = timed('n=0; while read f; do n=$((n+1)); mkdir -p "%s/$n"; '
                             'ripmime -i "$f" -d "%s/$n" >/dev/null 2>&1; done < %s'
                             % (out, out, listf), shell=True)
        return wall, rss

    def cp(out):
        wall, rss, _ = timed(["cp", "-r", set_dir, os.path.join(out, "copy")])
        return wall, rss

    def b64d(out):
        listf = os.path.join(work, ".b64-list")
        open(listf, "w").write("\n".join(b64files) + "\n")
        wall, rss, _ = timed('while read f; do base64 -d "$f" > "%s/${f##*/}.bin"; done < %s'
                             % (out, listf), shell=True)
        return wall, rss

    py = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
    progs = [
        ("project lib -j 1", "project", lib(1)),
        ("project lib -j %d" % jobs_all, "project-mt", lib(jobs_all)),
    ] + [
        ("project tool -j %d" % j, "project" if j == 1 else "project-mt", tool(j))
        for j in tool_jobs(set_name, jobs_all)
    ] + [
        ("GMime 3", "peer", harness([bins["gmime"]])),
        ("mimetic", "peer", harness([bins["mimetic"]])),
        ("Python email", "peer", harness([py, os.path.join(HERE, "peers/python_burst.py")])),
        ("munpack", "peer", munpack),
        ("ripmime", "peer", ripmime),
        ("cp -r", "limit", cp),
    ]
    if b64files:
        progs.append(("base64 -d (decoding alone)", "limit", b64d))
    if ARGS.before:
        before_tool = os.path.join(ARGS.before, "tools/mimeburst/mimeburst")
        before_driver = os.path.join(ARGS.before, "bench/driver/burst_driver")
        progs += [("before lib -j 1", "before", lib_of(before_driver, 1))] + [
            ("before tool -j %d" % j, "before", tool_of(before_tool, j))
            for j in tool_jobs(set_name, jobs_all)]
    if ARGS.per_message and set_name == "small":
        progs.append(("project tool, a process per message", "project", per_message(bins["mimeburst"])))
        if ARGS.before:
            progs.append(("before tool, a process per message", "before",
                          per_message(os.path.join(ARGS.before, "tools/mimeburst/mimeburst"))))
    return progs


# ---------------------------------------------------------------------------
# The sets of their own: a Maildir against the mail indexers, and one message
# of many parts.

MAILDIR_SET = "maildir"
PARTS_SET = "parts"
PARTS_COUNT = 10000


def maildir_programs(bins, set_dir):
    """mimeburst with its default -j, mu index and notmuch new on the Maildir;
    each indexer into a database of its own under the run's output directory
    (made before the clock starts: `mu init` and the notmuch configuration)."""
    env = tool_env()

    def tool(out):
        wall, rss, _ = timed([bins["mimeburst"], "--store", os.path.join(out, "store"), set_dir], env=env)
        return wall, rss

    def mu(out):
        home = os.path.join(out, "mu")
        subprocess.run(["mu", "init", "--muhome=" + home, "--maildir=" + set_dir],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        wall, rss, _ = timed(["mu", "index", "--muhome=" + home])
        return wall, rss

    def notmuch(out):
        conf = os.path.join(out, "notmuch.conf")
        os.makedirs(os.path.join(out, "nm"))
        open(conf, "w").write("[database]\npath=%s\nmail_root=%s\n[new]\ntags=unread;inbox;\n"
                              "[maildir]\nsynchronize_flags=false\n" % (os.path.join(out, "nm"), set_dir))
        wall, rss, _ = timed(["notmuch", "new", "--quiet"], env=dict(os.environ, NOTMUCH_CONFIG=conf))
        return wall, rss

    progs = [("project tool (default -j)", "project", tool)]
    if shutil.which("mu"):
        progs.append(("mu index", "peer", mu))
    if shutil.which("notmuch"):
        progs.append(("notmuch new", "peer", notmuch))
    return progs


def parts_programs(bins, set_dir, files):
    env = tool_env()

    def lib(out):
        _, rss, stdout = timed([bins["driver"], "--store", out, "-j", "1", set_dir], env=env)
        return float(re.search(r"seconds=([0-9.]+)", stdout).group(1)), rss

    def tool(out):
        wall, rss, _ = timed([bins["mimeburst"], "--store", out, "-j", "1", set_dir], env=env)
        return wall, rss

    def gmime(out):
        wall, rss, _ = timed([bins["gmime"], out] + files)
        return wall, rss

    return [("project lib -j 1", "project", lib), ("project tool -j 1", "project", tool),
            ("GMime 3", "peer", gmime)]


def maildir_files(set_dir):
    cur = os.path.join(set_dir, "cur")
    return sorted(os.path.join(cur, f) for f in os.listdir(cur))


def fmt_maildir(nbytes, nnotes, rows):
    ours = rows[0]
    lines = ["### maildir: a Maildir of %d small messages, %.1f MB" % (nnotes, nbytes / 1e6), "",
             "| program | notes/s | median s | peak RSS MiB | mimeburst / it |", "|---|---|---|---|---|"]
    # The ratio is the other program's time over mimeburst's: above 1 mimeburst is faster.
    for r in rows:
        ratio = "%.2fx" % (r["seconds"] / ours["seconds"]) if r["kind"] == "peer" else ""
        lines.append("| %s | %.0f | %.3f | %.1f | %s |" % (r["label"], r["notes"], r["seconds"],
                                                          r["rss"] / 1024.0, ratio))
    lines.append("")
    lines.append("The jobs differ: mimeburst writes every part to a file of its own and its records to "
                 "SQLite; mu and notmuch index the words of every message into Xapian and write "
                 "no parts.")
    return "\n".join(lines) + "\n"


def fmt_parts(rows):
    by = {r["label"]: r for r in rows}
    lib, tool = by["project lib -j 1"], by["project tool -j 1"]
    lines = ["### parts: one message of %d parts of one byte each" % PARTS_COUNT, "",
             "| program | us a part | median s | peak RSS MiB | lib / it | tool / it |",
             "|---|---|---|---|---|---|"]
    for r in rows:
        peer = r["kind"] == "peer"
        lines.append("| %s | %.1f | %.3f | %.1f | %s | %s |" % (
            r["label"], r["seconds"] / PARTS_COUNT * 1e6, r["seconds"], r["rss"] / 1024.0,
            "%.2fx" % (r["seconds"] / lib["seconds"]) if peer else "",
            "%.2fx" % (r["seconds"] / tool["seconds"]) if peer else ""))
    lines.append("")
    lines.append("The ratios are the other program's time over the project's: above 1 the project "
                 "is faster. The library's time is its own clock over the parse and the save.")
    return "\n".join(lines) + "\n"


def goals_of_own_sets(all_rows):
    lines = []
    if PARTS_SET in all_rows:
        lib = {r["label"]: r for r in all_rows[PARTS_SET]}["project lib -j 1"]
        us = lib["seconds"] / PARTS_COUNT * 1e6
        rss = lib["rss"] / 1024.0
        lines.append("| parts: the library at most 25 us a part | %.1f us | %s |" % (us, "yes" if us <= 25 else "no"))
        lines.append("| parts: the library's peak RSS at most 16 MiB | %.1f MiB | %s |"
                     % (rss, "yes" if rss <= 16 else "no"))
    if MAILDIR_SET in all_rows:
        by = {r["label"]: r for r in all_rows[MAILDIR_SET]}
        ours = by["project tool (default -j)"]
        if "mu index" in by:
            k = by["mu index"]["seconds"] / ours["seconds"]
            lines.append("| maildir: mimeburst at least as fast as mu index | %.2fx (%.2f against %.2f s) | %s |"
                         % (k, ours["seconds"], by["mu index"]["seconds"], "yes" if k >= 1.0 else "no"))
    return lines


def measure(set_name, progs, nbytes, nnotes):
    rounds = {label: [] for label, _, _ in progs}
    for r in range(ARGS.runs):
        for label, _, run in progs:
            out = fresh(os.path.join(ARGS.work, "out"))
            fresh(os.path.join(ARGS.work, "tmp"))
            # Nothing of the previous run left to write back while this one runs.
            subprocess.run(["sync"])
            secs, rss = run(out)
            rounds[label].append((secs, rss))
            log("bench: %-6s round %d  %-28s %8.3f s  %7d KiB" % (set_name, r + 1, label, secs, rss))
    shutil.rmtree(os.path.join(ARGS.work, "out"), ignore_errors=True)
    shutil.rmtree(os.path.join(ARGS.work, "tmp"), ignore_errors=True)
    rows = []
    for label, kind, run in progs:
        secs = statistics.median(s for s, _ in rounds[label])
        rss = max(m for _, m in rounds[label])
        # A program that takes part of the set says how much (per_message).
        b, n = getattr(run, "share", (nbytes, nnotes))
        rows.append({"label": label, "kind": kind, "seconds": secs, "rss": rss,
                     "mbs": b / secs / 1e6 if secs > 0 else 0.0,
                     "notes": n / secs if secs > 0 else 0.0})
    return rows


# ---------------------------------------------------------------------------
# Same decoded bytes for every leaf part.

def digest(path):
    data = open(path, "rb").read()
    return (hashlib.sha256(data).hexdigest(),
            hashlib.sha256(data.replace(b"\r\n", b"\n")).hexdigest())


def verify(bins, set_name, set_dir, files):
    env = tool_env()
    base = fresh(os.path.join(ARGS.work, "verify"))
    store = os.path.join(base, "store")
    r = subprocess.run([bins["mimeburst"], "--store", store, "-j", "4", "--json", set_dir], env=env,
                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=True)
    project = {}
    for line in r.stdout.decode().splitlines():
        j = json.loads(line)
        project[os.path.basename(j["input"])] = [digest(p["file"]) for p in j["parts"]]
    py = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
    peers = {"GMime 3": [bins["gmime"]], "mimetic": [bins["mimetic"]],
             "Python email": [py, os.path.join(HERE, "peers/python_burst.py")]}
    problems = []
    counts = {}
    for name, cmd in peers.items():
        same = lineends = 0
        out = fresh(os.path.join(base, re.sub(r"\W", "", name)))
        subprocess.run(cmd + [out] + files, check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        for f in files:
            b = os.path.basename(f)
            theirs, n = [], 1
            while os.path.exists(os.path.join(out, "%s.%d" % (b, n))):
                theirs.append(digest(os.path.join(out, "%s.%d" % (b, n))))
                n += 1
            ours = project.get(b, [])
            if len(theirs) != len(ours):
                problems.append("%s: %s made %d parts, the project %d" % (b, name, len(theirs), len(ours)))
                continue
            for k, (t, o) in enumerate(zip(theirs, ours)):
                if t[0] == o[0]:
                    same += 1
                elif t[1] == o[1]:
                    lineends += 1
                else:
                    problems.append("%s part %d: %s wrote other bytes than the project" % (b, k + 1, name))
        counts[name] = (same, lineends)
    shutil.rmtree(base, ignore_errors=True)
    leafs = sum(len(v) for v in project.values())
    return leafs, (counts, problems)


# ---------------------------------------------------------------------------
# Instruction counts.

# (label, functions whose inclusive counts add up; "=total" the whole burst,
# "=parse" the burst less the saves). Callgrind counts user-space instructions
# only: system calls show as their few instructions, not as their time.
HOT = [
    ("whole burst (MIMENOTEParse + VQOBJSave, both saves)", ["=total"]),
    ("parse, decode and part files (without the saves)", ["=parse"]),
    ("  scanner, all calls of yylex", ["yylex"]),
    ("  scanner, body copies (yylex_text, its yylex calls included)", ["yylex_text"]),
    ("  base64 decoding (from64)", ["from64"]),
    ("  quoted-printable decoding (fromqp)", ["fromqp"]),
    ("  body-part processing (MIMEProcessBodyPart, decoding included)", ["MIMEProcessBodyPart"]),
    ("  file layer (FileOpen, FileRead, FileWrite, FileClose)", ["FileOpen", "FileRead", "FileWrite", "FileClose"]),
    ("store save (VQOBJSave: parts moved in, note rewritten, records)", ["VQOBJSave"]),
    ("  SQLite (sqlite3_prepare_v2, sqlite3_step)", ["sqlite3_prepare_v2", "sqlite3_step"]),
]


def callgrind(bins):
    if ARGS.no_callgrind or not shutil.which("valgrind"):
        return None
    set_dir, files = corpus(ARGS, "tiny")
    nbytes = sum(os.path.getsize(f) for f in files)
    base = fresh(os.path.join(ARGS.work, "callgrind"))
    outf = os.path.join(base, "callgrind.out")
    env = tool_env()
    sh(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + outf,
        "--toggle-collect=*MIMENOTEParse*", "--toggle-collect=*VQOBJSave*",
        bins["driver"], "--store", os.path.join(base, "store"), "-j", "1", set_dir],
       env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    r = subprocess.run(["callgrind_annotate", "--inclusive=yes", "--threshold=100", outf],
                       stdout=subprocess.PIPE, text=True, check=True)
    incl = {}
    total = 0
    for line in r.stdout.splitlines():
        m = re.match(r"\s*([\d,]+)\s+(?:\([^)]*\)\s+)?(\S.*)$", line)
        if not m:
            continue
        n = int(m.group(1).replace(",", ""))
        name = m.group(2)
        if "PROGRAM TOTALS" in name:
            total = n
            continue
        fn = name.split(":", 1)[1] if ":" in name.split("(")[0] else name
        fn = re.sub(r"\s*\[.*\]$", "", fn).strip()
        incl[fn] = max(incl.get(fn, 0), n)

    def find(key):
        best = 0
        for fn, n in incl.items():
            bare = fn.split("(")[0]
            if bare == key or bare.endswith("::" + key) or bare.endswith(" " + key):
                best = max(best, n)
        return best

    rows = []
    save = find("VQOBJSave")
    for label, keys in HOT:
        if keys == ["=total"]:
            n = total
        elif keys == ["=parse"]:
            n = total - save
        else:
            n = sum(find(k) for k in keys)
        rows.append((label, n, n / nbytes))
    return {"bytes": nbytes, "notes": len(files), "rows": rows}


# ---------------------------------------------------------------------------

def fmt_table(set_name, nbytes, rows, leafs, problems, jobs_all):
    by = {r["label"]: r for r in rows}
    peers = [r for r in rows if r["kind"] == "peer"]
    limits = [r for r in rows if r["kind"] == "limit"]
    head = ["program", "MB/s", "notes/s", "median s", "peak RSS MiB"]
    head += ["lib -j1 / it", "tool -j1 / it"]
    lines = ["### %s: %s, %.1f MB" % (set_name, SET_NAMES.get(set_name, set_name), nbytes / 1e6), "",
             "| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    lib1 = by["project lib -j 1"]
    tool1 = by["project tool -j 1"]
    toolmt = by["project tool -j %d" % jobs_all]
    for r in rows:
        ratio_lib = "%.2fx" % (lib1["mbs"] / r["mbs"]) if r["kind"] in ("peer", "limit") else ""
        ratio_tool = "%.2fx" % (tool1["mbs"] / r["mbs"]) if r["kind"] in ("peer", "limit") else ""
        lines.append("| %s | %.1f | %.0f | %.3f | %.1f | %s | %s |" % (
            r["label"], r["mbs"], r["notes"], r["seconds"], r["rss"] / 1024.0, ratio_lib, ratio_tool))
    fastest = max(peers, key=lambda r: r["mbs"])
    lines.append("")
    lines.append("Fastest peer: %s (%.1f MB/s). Scaling of the tool with all cores: %.2fx of -j 1."
                 % (fastest["label"], fastest["mbs"], toolmt["mbs"] / tool1["mbs"]))
    tools = [r for r in rows if r["label"].startswith("project tool -j ")]
    lines.append("Notes per second, mimeburst end to end: %s." % ", ".join(
        "%s %.0f" % (r["label"][len("project tool "):], r["notes"]) for r in tools))
    if limits:
        cp = by["cp -r"]
        lines.append("Time of the library alone against cp -r: %.2fx; of the tool: %.2fx."
                     % (lib1["seconds"] / cp["seconds"], tool1["seconds"] / cp["seconds"]))
    if leafs is not None:
        counts, problems = problems
        parts = []
        for name, (same, lineends) in counts.items():
            text = "%s %d of %d the same" % (name, same, leafs)
            if lineends:
                text += " and %d the same but for CR LF written as LF" % lineends
            parts.append(text)
        lines.append("Decoded bytes of the %d leaf parts, against the project's: %s." % (leafs, "; ".join(parts)))
        if problems:
            lines.append("%d real differences:" % len(problems))
            lines += ["- " + p for p in problems[:10]]
    return "\n".join(lines) + "\n"


def fmt_goals(all_rows, jobs_all, fs, calls):
    """The goals of the burst, each with what this run measured. Which goals
    apply depends on the file system: the ratios against the peers are set for
    tmpfs, the notes per second for the machine's own disk."""
    lines = ["| goal | measured | met |", "|---|---|---|"]
    disk = fs != "tmpfs"

    def row(goal, measured, ok):
        lines.append("| %s | %s | %s |" % (goal, measured, "yes" if ok else "no"))

    for set_name, rows in all_rows.items():
        if set_name not in SET_NAMES:
            continue
        by = {r["label"]: r for r in rows}
        lib1, tool1 = by["project lib -j 1"], by["project tool -j 1"]
        gm = by["GMime 3"]
        if set_name == "small":
            if not disk:
                got = tool1["mbs"] / gm["mbs"]
                row("small: tool -j 1 at least as fast as GMime",
                    "%.2fx (%.1f against %.1f MB/s)" % (got, tool1["mbs"], gm["mbs"]), got >= 1.0)
            mt = by["project tool -j %d" % jobs_all]
            k = mt["mbs"] / tool1["mbs"]
            row("small: tool on all %d cores at least 6x its own -j 1" % jobs_all, "%.2fx" % k, k >= 6.0)
            if disk:
                j8 = by["project tool -j 8"]
                row("small, %s: tool -j 1 at least 1,000 notes per second" % fs,
                    "%.0f" % tool1["notes"], tool1["notes"] >= 1000)
                row("small, %s: tool -j 8 at least 3,000 notes per second" % fs,
                    "%.0f" % j8["notes"], j8["notes"] >= 3000)
            continue
        if not disk:
            got = lib1["mbs"] / gm["mbs"]
            row("%s: library -j 1 at least 1.5x GMime" % set_name,
                "%.2fx (%.1f against %.1f MB/s)" % (got, lib1["mbs"], gm["mbs"]), got >= 1.5)
            got = tool1["mbs"] / gm["mbs"]
            row("%s: tool -j 1 at least 1.2x GMime" % set_name,
                "%.2fx (%.1f against %.1f MB/s)" % (got, tool1["mbs"], gm["mbs"]), got >= 1.2)
            if set_name == "large":
                t = lib1["seconds"] / by["cp -r"]["seconds"]
                row("large: library within 3x the time of cp -r", "%.1fx" % t, t <= 3.0)
        rss = lib1["rss"] / 1024.0
        row("%s: peak RSS of one parse under 16 MiB" % set_name, "%.1f MiB" % rss, rss < 16.0)
    if calls is not None:
        row("system calls for one small 3-part note at most 40 (beyond the process start)",
            "%d (%d syncs); a second note in the run %d (%d syncs)"
            % (calls["beyond"], calls["syncs"], calls["more"], calls["more_syncs"]),
            calls["beyond"] <= 40)
    lines += goals_of_own_sets(all_rows)
    return "\n".join(lines) + "\n"


def fmt_callgrind(cg):
    lines = ["### Instructions per input byte (callgrind, tiny set: %d notes, %d bytes)" % (
        cg["notes"], cg["bytes"]), "", "| path | instructions | per input byte |", "|---|---|---|"]
    for label, n, per in cg["rows"]:
        lines.append("| %s | %d | %.1f |" % (label.strip() if not label.startswith("  ") else
                                             "&nbsp;&nbsp;" + label.strip(), n, per))
    return "\n".join(lines) + "\n"


def main():
    global ARGS
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--runs", type=int, default=5)
    p.add_argument("--sets", default="small,large,qp")
    p.add_argument("--work", default="/dev/shm/mimebench",
                   help="work directory: inputs, outputs, the store, MIME_TMPDIR (made when missing)")
    p.add_argument("--build", default=None, help="build directory (default: WORK/build)")
    p.add_argument("--build-jobs", type=int, default=min(4, os.cpu_count() or 2))
    p.add_argument("--no-install", action="store_true")
    p.add_argument("--no-callgrind", action="store_true")
    p.add_argument("--no-syscalls", action="store_true")
    p.add_argument("--no-verify", action="store_true")
    p.add_argument("--out", default=None)
    p.add_argument("--before", default=None,
                   help="a build directory of another version of the project, measured beside")
    p.add_argument("--per-message", type=int, default=0,
                   help="on the small set, also the tool run once per message, for N messages")
    ARGS = p.parse_args()
    if ARGS.before:
        ARGS.before = os.path.abspath(ARGS.before)
    ARGS.work = os.path.abspath(ARGS.work)
    os.makedirs(ARGS.work, exist_ok=True)
    for name in TRANSIENT:
        shutil.rmtree(os.path.join(ARGS.work, name), ignore_errors=True)
    if ARGS.build is None:
        ARGS.build = os.path.join(ARGS.work, "build")
    ARGS.build = os.path.abspath(ARGS.build)
    if ARGS.out is None:
        ARGS.out = os.path.join(ARGS.work, "results.md")
    install(ARGS)
    bins = build(ARGS)
    jobs_all = os.cpu_count() or 1
    cpu = ""
    for line in open("/proc/cpuinfo"):
        if line.startswith("model name"):
            cpu = line.split(":", 1)[1].strip()
            break
    fs = syscalls.fs_type(ARGS.work)
    log("bench: work directory %s, on %s" % (ARGS.work, fs))
    report = ["Machine: %s, %d cores; work directory on %s; %d rounds per program, medians "
              "(peak RSS: the largest of the rounds)." % (cpu, jobs_all, fs, ARGS.runs), ""]
    all_rows = {}
    for set_name in [s for s in ARGS.sets.split(",") if s]:
        if set_name in (MAILDIR_SET, PARTS_SET):
            set_dir, files = corpus(ARGS, set_name)
            if set_name == MAILDIR_SET:
                set_dir = os.path.join(set_dir, "Maildir")
                files = maildir_files(set_dir)
                progs = maildir_programs(bins, set_dir)
            else:
                progs = parts_programs(bins, set_dir, files)
            nbytes = sum(os.path.getsize(f) for f in files)
            rows = measure(set_name, progs, nbytes, len(files))
            all_rows[set_name] = rows
            text = fmt_maildir(nbytes, len(files), rows) if set_name == MAILDIR_SET else fmt_parts(rows)
            print(text, flush=True)
            report.append(text)
            continue
        set_dir, files = corpus(ARGS, set_name)
        nbytes = sum(os.path.getsize(f) for f in files)
        b64files = b64_bodies(ARGS, set_name, files)[1] if set_name == "large" else []
        leafs, problems = (None, ({}, []))
        if not ARGS.no_verify:
            leafs, problems = verify(bins, set_name, set_dir, files)
        progs = programs(bins, set_name, set_dir, files, b64files, jobs_all)
        rows = measure(set_name, progs, nbytes, len(files))
        all_rows[set_name] = rows
        text = fmt_table(set_name, nbytes, rows, leafs, problems, jobs_all)
        print(text, flush=True)
        report.append(text)
    calls = None
    if not ARGS.no_syscalls and shutil.which("strace"):
        calls = syscalls.profile(bins["mimeburst"], os.path.join(ARGS.work, "syscalls"))
        text = syscalls.fmt(calls)
        print(text, flush=True)
        report.append(text)
    if all_rows:
        text = "### Goals\n\n" + fmt_goals(all_rows, jobs_all, fs, calls)
        print(text, flush=True)
        report.append(text)
    cg = callgrind(bins)
    if cg:
        text = fmt_callgrind(cg)
        print(text, flush=True)
        report.append(text)
    open(ARGS.out, "w").write("\n".join(report))
    log("bench: table written to " + ARGS.out)


if __name__ == "__main__":
    main()

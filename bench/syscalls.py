#!/usr/bin/env python3
"""The system calls of one small note, counted with strace.

  python3 bench/syscalls.py [--work DIR] [--build DIR | --tool PATH] [-j N]
                            [--sample FILE] [--listing] [--full] [--no-install]

Builds mimeburst in Release (or takes --tool), makes a store and bursts one
message into it first, so that the store, its index and its directories exist,
then bursts samples/sample.eml (three parts: quoted-printable text and HTML, a
base64 PDF) into such a store under strace, each run into a store of its own
made the same way:

  strace -f -c               every call, counted by kind;
  strace -f -y -e trace=...  the calls that write or sync, in order, with the
                             file each one is on (--listing prints them);
  strace -f -c               the sample and a copy with another Message-ID in
                             one run: what it makes more is the cost of one
                             more note in a long run;
  strace -f -y               with --full, every call of the one-note burst.

`mimeburst --version` under `strace -f -c` is the cost of starting the
process; what the burst makes beyond it is the note's own, with the opening
and closing of the store. The burst runs with -j 1 so that the count is that
of the note and not of starting worker threads.

The work directory (default /dev/shm/mimebench/syscalls) is made afresh on
every run. The counts do not depend on its file system (a call or two per
directory level of the store's path do: mkdir of the parents, SQLite's check
of the path); the time of the syncs does.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
TRACED = "fsync,fdatasync,sync_file_range,syncfs,openat,rename,renameat,link,unlink,write,pwrite64"
SYNCS = ("fsync", "fdatasync", "sync_file_range", "syncfs")


def log(msg):
    print(msg, file=sys.stderr, flush=True)


def ensure_strace(no_install):
    if shutil.which("strace"):
        return
    if no_install or os.geteuid() != 0:
        sys.exit("syscalls: strace is missing; install it (as root: apt-get install strace)")
    log("syscalls: installing strace")
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    subprocess.run(["apt-get", "update"], env=env, check=True)
    subprocess.run(["apt-get", "install", "-y", "--no-install-recommends", "strace"], env=env, check=True)


def build(build_dir, jobs):
    """mimeburst in Release. A build directory configured before (run.py's, with
    the peers) is only brought up to date, not configured again."""
    if not os.path.exists(os.path.join(build_dir, "CMakeCache.txt")):
        subprocess.run(["cmake", "-S", ROOT, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
                        "-DMIME_BUILD_TESTS=OFF"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build_dir, "-j", str(jobs), "--target", "mimeburst"],
                   check=True, stdout=subprocess.DEVNULL)
    return os.path.join(build_dir, "tools/mimeburst/mimeburst")


def fs_type(path):
    """The file system type that `path` is on: as the mount table names it
    (findmnt), else as `stat -f` does, which names ext4 "ext2/ext3"."""
    if shutil.which("findmnt"):
        r = subprocess.run(["findmnt", "-n", "-o", "FSTYPE", "-T", path], stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, text=True)
        # Mounts stacked on one mount point give a line each, in the order
        # they were made: the last one is the one that is seen.
        lines = r.stdout.split()
        if r.returncode == 0 and lines:
            return lines[-1]
    r = subprocess.run(["stat", "-f", "-c", "%T", path], stdout=subprocess.PIPE, text=True)
    return r.stdout.strip() or "unknown"


# "% time  seconds  usecs/call  calls  errors  syscall"; errors may be empty.
COUNT_LINE = re.compile(r"^\s*[\d.]+\s+([\d.]+)\s+\d+\s+(\d+)\s+(?:(\d+)\s+)?(\S+)\s*$")


def read_counts(path):
    """{syscall: (calls, errors, seconds)} and the total from an `strace -c`
    summary."""
    kinds, total = {}, 0
    for line in open(path):
        m = COUNT_LINE.match(line)
        if not m:
            continue
        secs, calls, errors, name = float(m.group(1)), int(m.group(2)), int(m.group(3) or 0), m.group(4)
        if name == "total":
            total = calls
        else:
            kinds[name] = (calls, errors, secs)
    return kinds, total


def variant(sample, work, tag):
    """The sample with another Message-ID, so that the store takes it as a new
    message and not as one it already holds."""
    data = open(sample, "rb").read()
    other = re.sub(rb"(?im)^(Message-ID:\s*<)", rb"\1" + tag.encode() + b"-", data, count=1)
    if other == data:
        other = b"X-Variant: " + tag.encode() + b"\n" + data
    path = os.path.join(work, tag + ".eml")
    open(path, "wb").write(other)
    return path


def prime(tool, store, sample, work, env, jobs):
    """A store holding one note already."""
    subprocess.run([tool, "--store", store, "-j", str(jobs), variant(sample, work, "primed")],
                   env=env, check=True, stdout=subprocess.DEVNULL)


def readable(lines, names):
    """Trace lines with the work paths named, and the thread id dropped when
    there is only one."""
    pids = {l.split(None, 1)[0] for l in lines if l[:1].isdigit()}
    out = []
    for l in lines:
        if len(pids) == 1 and l[:1].isdigit():
            l = l.split(None, 1)[1] if " " in l else l
        for path, name in names:
            l = l.replace(path, name)
        out.append(l.rstrip("\n"))
    return out


def profile(tool, work, jobs=1, sample=None, full=False):
    """Runs the profile in `work` (made afresh); returns its figures."""
    sample = os.path.abspath(sample or os.path.join(ROOT, "samples", "sample.eml"))
    tool = os.path.abspath(tool)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    env = dict(os.environ)
    env.pop("MIME_TMPDIR", None)  # the store's own tmp/, as a server runs it
    names = [(work, "WORK"), (ROOT, ".")]

    base_out = os.path.join(work, "version.strace")
    subprocess.run(["strace", "-f", "-c", "-o", base_out, tool, "--version"], env=env, check=True,
                   stdout=subprocess.DEVNULL)
    base, base_total = read_counts(base_out)

    def burst(tag, strace_args, inputs=(sample,)):
        store = os.path.join(work, "store-" + tag)
        prime(tool, store, sample, work, env, jobs)
        out = os.path.join(work, tag + ".strace")
        r = subprocess.run(["strace", "-f", "-o", out] + strace_args +
                           [tool, "--store", store, "-j", str(jobs)] + list(inputs),
                           env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if r.returncode != 0:
            sys.exit("syscalls: the traced burst failed (%d): %s" % (r.returncode, r.stderr.strip()))
        return out

    kinds, total = read_counts(burst("count", ["-c"]))
    # What one more note in the same process costs: the figure of a long run,
    # where starting the process and opening the store are paid once.
    kinds2, total2 = read_counts(burst("second", ["-c"], (sample, variant(sample, work, "second"))))
    listing = readable(open(burst("listing", ["-y", "-s", "16", "-e", "trace=" + TRACED])).readlines(),
                       [(os.path.join(work, "store-listing"), "STORE")] + names)
    whole = None
    if full:
        whole = readable(open(burst("full", ["-y", "-s", "16"])).readlines(),
                         [(os.path.join(work, "store-full"), "STORE")] + names)

    rows = []
    for name in sorted(set(kinds) | set(base)):
        n, errors, _ = kinds.get(name, (0, 0, 0.0))
        b = base.get(name, (0, 0, 0.0))[0]
        rows.append((name, n, errors, b, n - b))
    rows.sort(key=lambda r: (-r[4], -r[1], r[0]))
    sync_counts = {k: kinds.get(k, (0, 0, 0.0))[0] for k in SYNCS}
    # Under strace every call is slower; the syncs wait for the disk, which
    # strace does not change much.
    sync_secs = sum(kinds.get(k, (0, 0, 0.0))[2] for k in SYNCS)
    more_syncs = sum(kinds2.get(k, (0, 0, 0.0))[0] for k in SYNCS) - sum(sync_counts.values())
    return {
        "sample": os.path.relpath(sample, ROOT) if sample.startswith(ROOT + os.sep) else sample,
        "jobs": jobs, "fs": fs_type(work), "total": total, "base": base_total,
        "beyond": total - base_total, "sync_counts": sync_counts,
        "syncs": sum(sync_counts.values()), "sync_secs": sync_secs,
        "more": total2 - total, "more_syncs": more_syncs, "rows": rows, "listing": listing, "full": whole,
    }


def fmt(p):
    lines = ["### System calls of one small note (strace, %s into a store holding one note, -j %d, %s)"
             % (p["sample"], p["jobs"], p["fs"]), ""]
    sc = p["sync_counts"]
    lines.append("Total: %d system calls; starting the process (`mimeburst --version`): %d; "
                 "beyond that: %d. Syncs: %d (%d fsync, %d fdatasync, %d sync_file_range, "
                 "%d syncfs), %.2f ms in them."
                 % (p["total"], p["base"], p["beyond"], p["syncs"], sc["fsync"], sc["fdatasync"],
                    sc["sync_file_range"], sc["syncfs"], p["sync_secs"] * 1000))
    lines.append("A second note in the same run (the sample with another Message-ID): %d more "
                 "system calls, %d more syncs." % (p["more"], p["more_syncs"]))
    lines += ["", "| system call | burst | of them failed | process start | beyond |", "|---|---|---|---|---|"]
    for name, n, errors, b, d in p["rows"]:
        lines.append("| %s | %d | %s | %d | %d |" % (name, n, errors or "", b, d))
    return "\n".join(lines) + "\n"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--work", default="/dev/shm/mimebench/syscalls")
    ap.add_argument("--build", default="/dev/shm/mimebench/build",
                    help="build directory (default: run.py's)")
    ap.add_argument("--build-jobs", type=int, default=min(4, os.cpu_count() or 2))
    ap.add_argument("--tool", default=None, help="a mimeburst already built (no build)")
    ap.add_argument("-j", "--jobs", type=int, default=1)
    ap.add_argument("--sample", default=None, help="the message to burst (default samples/sample.eml)")
    ap.add_argument("--listing", action="store_true", help="print the calls that write or sync, in order")
    ap.add_argument("--full", action="store_true", help="print every call of the burst, in order")
    ap.add_argument("--no-install", action="store_true")
    a = ap.parse_args()
    ensure_strace(a.no_install)
    tool = a.tool or build(os.path.abspath(a.build), a.build_jobs)
    p = profile(tool, os.path.abspath(a.work), a.jobs, a.sample, a.full)
    print(fmt(p), flush=True)
    if a.listing:
        print("#### strace -f -y -e trace=%s\n\n```\n%s\n```\n" % (TRACED, "\n".join(p["listing"])))
    if a.full:
        print("#### strace -f -y (every call)\n\n```\n%s\n```\n" % "\n".join(p["full"]))


if __name__ == "__main__":
    main()

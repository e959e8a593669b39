#!/usr/bin/env python3
"""What one outsized message costs the tool: peak memory, time, temporary files.

  python3 bench/limits.py [--build DIR] [--work DIR] [--only NAME,...] [--keep]

Writes each message of the table below into the work directory (default
/dev/shm/mimelimits), imports it alone into a new store with mimeburst (the
store's and the tool's default limits unless the row says otherwise), and
prints one row per message: the input's size, the peak RSS and wall time of
the process (/usr/bin/time -v), the most temporary files that were in the
tool's temporary directory at once (sampled every 50 ms), the exit status, the
part count the tool printed ("result") and the parts it listed. The messages:

  parts-10k     10,000 parts of one byte each (the default part limit)
  parts-200k    200,000 parts of one byte each (a 1.4 MB message)
  parts-500k    500,000 parts of one byte each
  parts-500k-100  the same with --part-limit 100
  parts-200k-all  200,000 parts with --part-limit 0: the memory a part takes
  header-1line  a 100 MB header field on one line
  header-folded a 100 MB header field folded into 76-byte lines
  subject-100m  a 100 MB Subject field, folded

--build DIR measures another build (say one of an older commit) the same way.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def many_parts(n):
    out = [b"From: a@example.org\nSubject: parts\nMIME-Version: 1.0\n"
           b"Content-Type: multipart/mixed; boundary=b\n\n"]
    part = b"--b\n\nx\n"
    out.append(part * n)
    out.append(b"--b--\n")
    return b"".join(out)


def long_header(megabytes, folded, name=b"X-Long"):
    size = megabytes << 20
    if folded:
        line = b" " + b"x" * 75 + b"\n"
        body = line * (size // len(line))
    else:
        body = b" " + b"x" * size + b"\n"
    other = b"X-Other: short\n" if name == b"Subject" else b"Subject: long\n"
    return b"From: a@example.org\n" + name + b":" + body + other + b"\nbody\n"


MESSAGES = {
    "parts-10k": (lambda: many_parts(10_000), []),
    "parts-200k": (lambda: many_parts(200_000), []),
    "parts-500k": (lambda: many_parts(500_000), []),
    "parts-500k-100": (lambda: many_parts(500_000), ["--part-limit", "100"]),
    "parts-200k-all": (lambda: many_parts(200_000), ["--part-limit", "0"]),
    "header-1line": (lambda: long_header(100, False), []),
    "header-folded": (lambda: long_header(100, True), []),
    "subject-100m": (lambda: long_header(100, True, b"Subject"), []),
}


class TempWatch:
    """Samples the number of files in a directory until stopped."""

    def __init__(self, path):
        self.path, self.most, self._stop = path, 0, threading.Event()
        self._t = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop.is_set():
            n = 0
            for top, _, files in os.walk(self.path):
                n += len(files)
            self.most = max(self.most, n)
            time.sleep(0.05)

    def __enter__(self):
        self._t.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._t.join()


def run_one(tool, work, name, data, extra):
    path = os.path.join(work, name + ".eml")
    if not os.path.exists(path) or os.path.getsize(path) != len(data):
        with open(path, "wb") as f:
            f.write(data)
    store, tmp = os.path.join(work, "store-" + name), os.path.join(work, "tmp-" + name)
    for d in (store, tmp):
        shutil.rmtree(d, ignore_errors=True)
    os.makedirs(tmp)
    env = dict(os.environ, MIME_TMPDIR=tmp)
    cmd = ["/usr/bin/time", "-v", tool, "--store", store, "-j", "1", "--json"] + extra + [path]
    start = time.monotonic()
    with TempWatch(tmp) as watch:
        p = subprocess.run(cmd, env=env, capture_output=True, text=True)
    wall = time.monotonic() - start
    m = re.search(r"Maximum resident set size \(kbytes\): (\d+)", p.stderr)
    rss = int(m.group(1)) / 1024 if m else float("nan")
    result = re.search(r'"result":\s*(-?\d+)', p.stdout)
    return {
        "name": name, "mb": len(data) / 1e6, "rss": rss, "wall": wall, "temps": watch.most,
        "rc": p.returncode, "result": result.group(1) if result else "-",
        "parts": p.stdout.count('"section":'),
        "warning": next((l for l in p.stderr.splitlines() if "warning" in l), ""),
    }


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "normal"))
    ap.add_argument("--work", default="/dev/shm/mimelimits")
    ap.add_argument("--only", default="")
    ap.add_argument("--keep", action="store_true", help="keep the stores and inputs")
    args = ap.parse_args()
    tool = os.path.join(args.build, "tools", "mimeburst", "mimeburst")
    os.makedirs(args.work, exist_ok=True)
    names = [n for n in args.only.split(",") if n] or list(MESSAGES)
    print("| message | input MB | peak RSS MiB | wall s | most temp files | exit | result | parts |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|")
    for name in names:
        make, extra = MESSAGES[name]
        r = run_one(tool, args.work, name, make(), extra)
        print("| %s | %.1f | %.0f | %.2f | %d | %d | %s | %d |" %
              (r["name"], r["mb"], r["rss"], r["wall"], r["temps"], r["rc"], r["result"],
               r["parts"]),
              flush=True)
        if r["warning"]:
            print("  " + r["warning"], file=sys.stderr)
    if not args.keep:
        shutil.rmtree(args.work, ignore_errors=True)


if __name__ == "__main__":
    main()

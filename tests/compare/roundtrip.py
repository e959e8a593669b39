#!/usr/bin/env python3
"""Whether a store's index comes back from its note files with the same records.

The messages are burst with the built mimeburst tool into a new store, every
record of every note is dumped from its SQLite index, and then the index is
rebuilt from the note files, dumped again and compared note by note and column
by column, in two ways:

  reindex     `mimeburst reindex`;
  lost-index  store.db (and its -wal and -shm) deleted, then the store opened
              for writing (a burst of an empty directory).

For each it prints "N of M notes come back with the same records", how many
notes differ in each table.column, and the first differences.

Usage, from the project root:

    python3 tests/compare/roundtrip.py [--tool build/normal/tools/mimeburst/mimeburst]
        [--store DIR] [--mode reindex|lost-index|both] [-j N] [--examples N]
        [PATH ...]

A PATH is a message, an mbox or a directory; a directory with an INDEX.tsv
(the shared corpus, tests/data/mail) stands for the files it lists, any other
is walked by the tool. Without a PATH: ../shared/corpus. Without --store the
store is a temporary directory, removed at the end; a store given must not
exist yet and is kept. Exit status 0 when every note comes back with the same
records, 1 when some do not, 2 when the tool cannot be run or fails.
"""

import argparse
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile

PROJECT_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DEFAULT_CORPUS = os.path.join(PROJECT_ROOT, "..", "shared", "corpus")
DEFAULT_TOOLS = [
    os.path.join(PROJECT_ROOT, "build", "normal", "tools", "mimeburst", "mimeburst"),
    os.path.join(PROJECT_ROOT, "build", "tools", "mimeburst", "mimeburst"),
]

# Tables of a note that hold no fact of its message: the save journal, the
# node that took each id of a shared index, and the rows that wait for the
# full-text index.
NOT_RECORDS = {"pending", "imports", "search_pending"}
# Columns that hold no fact of the message: when the records were written.
NOT_FACTS = {("notes", "saved_at")}


class Failure(Exception):
    pass


def inputs_of(paths):
    """The tool's arguments for the paths: the files an INDEX.tsv lists."""
    out = []
    for path in paths:
        index = os.path.join(path, "INDEX.tsv")
        if os.path.isdir(path) and os.path.isfile(index):
            with open(index, encoding="utf-8", errors="replace") as f:
                next(f, None)  # column names
                for line in f:
                    name = line.rstrip("\n").split("\t")[0]
                    if name:
                        out.append(os.path.join(path, name))
        else:
            out.append(path)
    return out


def run(tool, args, what):
    proc = subprocess.run([tool] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if proc.returncode not in (0, 1):
        raise Failure("%s: status %d\n%s" % (what, proc.returncode,
                                             proc.stderr.decode(errors="replace")[-2000:]))
    return proc


def dump(store):
    """{table: (keys, columns, {note: {key: values}})} of every table of notes."""
    db = sqlite3.connect("file:%s?mode=ro" % os.path.join(store, "store.db"), uri=True)
    db.text_factory = bytes  # the values byte for byte
    try:
        tables = {}
        names = [r[0].decode() for r in db.execute(
            "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'"
            " ORDER BY name")]
        for table in names:
            if table in NOT_RECORDS:
                continue
            info = [(r[0].decode(), r[1]) for r in
                    db.execute("SELECT name, pk FROM pragma_table_info(?) ORDER BY cid", (table,))]
            note = "id" if table == "notes" else "note_id"
            if note not in [name for name, _ in info]:
                continue
            keys = [note] + [name for name, pk in sorted(info, key=lambda c: c[1])
                             if pk > 0 and name != note]
            columns = [name for name, pk in info
                       if pk == 0 and name != note and (table, name) not in NOT_FACTS]
            if all(pk == 0 for _, pk in info):  # no primary key: every column is the key
                keys, columns = keys + columns, []
            rows = {}
            sql = 'SELECT %s FROM "%s" ORDER BY %s' % (
                ", ".join('"%s"' % c for c in keys + columns), table,
                ", ".join('"%s"' % c for c in keys))
            for row in db.execute(sql):
                rows.setdefault(row[0], {})[tuple(row[1:len(keys)])] = row[len(keys):]
            tables[table] = (keys, columns, rows)
        return tables
    finally:
        db.close()


def printable(value, limit=100):
    if value is None:
        return "NULL"
    if isinstance(value, int):
        return str(value)
    if isinstance(value, bytes) and len(value) > limit:
        value = value[:limit // 2] + b"...(%d bytes)..." % len(value) + value[-limit // 2:]
    text = value.decode("latin-1") if isinstance(value, bytes) else str(value)
    return repr(text)


def compare(before, after, examples):
    """(same, notes, {table.column: notes}, [first differences])."""
    notes = set()
    for tables in (before, after):
        for _, _, rows in tables.values():
            notes.update(rows)
    having = [set().union(*[set(t[2]) for t in d.values()]) for d in (before, after)]
    counts = {}
    shown = {}
    same = 0
    for note in sorted(notes):
        differs = set()

        def mark(where, line):
            differs.add(where)
            lines = shown.setdefault(where, [])
            if len(lines) < 3:
                lines.append("note %s %s" % (note, line))

        if note not in having[0] or note not in having[1]:
            mark("notes.(note)", "has records only in the %s dump"
                 % ("first" if note in having[0] else "second"))
        else:
            for table in sorted(set(before) | set(after)):
                ka, ca, ra = before.get(table, ([], [], {}))
                kb, cb, rb = after.get(table, ([], [], {}))
                keys_of = ka or kb
                rows_a, rows_b = ra.get(note, {}), rb.get(note, {})
                for key in sorted(set(rows_a) | set(rows_b), key=repr):
                    where = "".join(" %s=%s" % (k, v if isinstance(v, int) else printable(v, 40))
                                    for k, v in zip(keys_of[1:], key))
                    if key not in rows_a or key not in rows_b:
                        first = key in rows_a
                        cols, vals = (ca, rows_a[key]) if first else (cb, rows_b[key])
                        mark(table + ".(row)", "%s%s: only in the %s dump: %s" % (
                            table, where, "first" if first else "second",
                            ", ".join("%s=%s" % (c, printable(v, 60)) for c, v in zip(cols, vals))))
                        continue
                    va, vb = dict(zip(ca, rows_a[key])), dict(zip(cb, rows_b[key]))
                    for column in sorted(set(ca) | set(cb)):
                        if column in va and column in vb and va[column] == vb[column]:
                            continue
                        mark("%s.%s" % (table, column), "%s%s %s: %s -> %s" % (
                            table, where, column, printable(va.get(column, "(no such column)")),
                            printable(vb.get(column, "(no such column)"))))
        if not differs:
            same += 1
        for where in differs:
            counts[where] = counts.get(where, 0) + 1
    lines = []
    for round_ in range(3):
        for where in sorted(shown):
            if round_ < len(shown[where]) and len(lines) < examples:
                lines.append(shown[where][round_])
    return same, len(notes), counts, lines


def report(step, result):
    same, notes, counts, lines = result
    print("%s: %d of %d notes come back with the same records" % (step, same, notes))
    if counts:
        print("notes that differ, by table.column:")
        for where, n in sorted(counts.items(), key=lambda c: (-c[1], c[0])):
            print("  %s: %d" % (where, n))
        print("first differences (first dump -> second):")
        for line in lines:
            print("  " + line)
    sys.stdout.flush()
    return same == notes


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--tool", help="the mimeburst binary")
    parser.add_argument("--store", help="a new store directory to keep (default: a temporary one)")
    parser.add_argument("--mode", choices=["reindex", "lost-index", "both"], default="both")
    parser.add_argument("-j", type=int, default=4, help="threads of the burst (default 4)")
    parser.add_argument("--examples", type=int, default=12, help="differences shown per step")
    parser.add_argument("paths", nargs="*")
    args = parser.parse_args()

    def runnable(path):
        return os.path.isfile(path) and os.access(path, os.X_OK)

    tool = args.tool or next((t for t in DEFAULT_TOOLS if runnable(t)), DEFAULT_TOOLS[0])
    if not runnable(tool):
        print("roundtrip.py: no mimeburst at %s (build it, or give --tool)" % tool, file=sys.stderr)
        return 2
    inputs = inputs_of(args.paths or [DEFAULT_CORPUS])
    if not inputs:
        print("roundtrip.py: no messages in the paths given", file=sys.stderr)
        return 2
    if args.store and os.path.exists(args.store):
        print("roundtrip.py: the store %s exists already" % args.store, file=sys.stderr)
        return 2
    work = tempfile.mkdtemp(prefix="roundtrip.")
    store = args.store or os.path.join(work, "store")
    try:
        burst = run(tool, ["--store", store, "-j", str(args.j)] + inputs, "burst")
        if burst.returncode != 0:
            print("roundtrip.py: the burst reported inputs it could not read:\n"
                  + burst.stderr.decode(errors="replace")[-2000:], file=sys.stderr)
        first = dump(store)
        print("%d inputs burst into %s" % (len(inputs), args.store or "a temporary store"))
        equal = True
        if args.mode in ("reindex", "both"):
            again = run(tool, ["--store", store, "reindex"], "reindex")
            print(again.stdout.decode(errors="replace").strip())
            if again.returncode != 0:
                print(again.stderr.decode(errors="replace")[-2000:], file=sys.stderr)
            equal = report("reindex", compare(first, dump(store), args.examples)) and equal
        if args.mode in ("lost-index", "both"):
            for suffix in ("", "-wal", "-shm"):
                if os.path.exists(os.path.join(store, "store.db" + suffix)):
                    os.unlink(os.path.join(store, "store.db" + suffix))
            empty = os.path.join(work, "no-messages")
            os.makedirs(empty, exist_ok=True)
            opened = run(tool, ["--store", store, empty], "open for writing")
            if opened.returncode != 0:
                print(opened.stderr.decode(errors="replace")[-2000:], file=sys.stderr)
            equal = report("lost index", compare(first, dump(store), args.examples)) and equal
        return 0 if equal else 1
    except (Failure, OSError, sqlite3.Error) as e:
        print("roundtrip.py: %s" % e, file=sys.stderr)
        return 2
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())

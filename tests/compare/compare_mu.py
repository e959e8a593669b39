#!/usr/bin/env python3
"""The search of the store beside mu's on the same Maildir: a table of queries
answered by `mimeburst search` and by `mu find` (Debian maildir-utils), the
messages each finds compared, and every difference listed.

  python3 tests/compare/compare_mu.py [--corpus DIR] [--mimeburst BIN] [--work DIR]
                                      [--details] [--out FILE]

The corpus's messages (INDEX.tsv) are copied into a Maildir under the work
directory (a temporary one by default, removed afterwards), indexed by mu in a
mu home of its own and burst into a store of their own. Each query is given
in each program's own words (mu's fields, dates and flags where ours differ)
and the notes found are compared message by message: by the file each came
from, shown by its Message-ID. Prints one line per query (found by both, by
mimeburst alone, by mu alone) and, with --details, each message that only one
finds; --out writes the table as Markdown. Exit status 0 when every query was
answered by both, whatever the differences; 1 when a program failed.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))

# (what it asks, our query, mu's query). mu's bare words also look in the
# addresses; ours look in the subject and the body, so the word queries are
# given to mu as subject: OR body:.
QUERIES = [
    ("a word of the body", "gnupg", "subject:gnupg or body:gnupg"),
    ("a word, any case", "PARSER", "subject:parser or body:parser"),
    ("two words", "attached file", "(subject:attached or body:attached) and (subject:file or body:file)"),
    ("a phrase", '"this is a test"', 'body:"this is a test" or subject:"this is a test"'),
    ("a begun word", "multipa*", "subject:multipa* or body:multipa*"),
    ("a subject word", "subject:test", "subject:test"),
    ("a subject phrase", 'subject:"hello world"', 'subject:"hello world"'),
    ("a body word", "body:boundary", "body:boundary"),
    ("a sender's name", "from:stedfast", "from:stedfast"),
    ("a sender's address", "from:james@makita.skynet", "from:james@makita.skynet"),
    ("a sender's domain", "from:example.com", "from:example.com"),
    ("a recipient", "to:bob", "to:bob"),
    ("a copy", "cc:example.com", "cc:example.com"),
    ("a decoded subject", "subject:attaché", "subject:attaché"),
    ("a decoded name", "from:andré", "from:andré"),
    ("a non-ASCII word", "まみむめも", "subject:まみむめも or body:まみむめも"),
    ("a year", "date:2005", "date:2005..2005"),
    ("a range of days", "date:2015-06-01..2015-12-31", "date:2015-06-01..2015-12-31"),
    ("before a day", "date:..1999-12-31", "date:..1999-12-31"),
    ("after a day", "date:2020-01-01..", "date:2020-01-01.."),
    ("a month", "date:2013-11", "date:2013-11-01..2013-11-30"),
    ("attachments", "has:attachment", "flag:attach"),
    ("a type", "mime:application/pdf", "mime:application/pdf"),
    ("a type's family", "mime:image/*", "mime:image/*"),
    ("a file name", "filename:*.pdf", "file:/\\.pdf$/"),
    ("a size", "size:>100K", "size:100001.."),
    ("not a word", "subject:test -body:test", "subject:test and not body:test"),
    ("either", "from:stedfast OR from:example.com", "from:stedfast or from:example.com"),
    ("grouped", "(subject:test OR subject:hello) date:2000..", "(subject:test or subject:hello) and date:2000.."),
    ("a word and attachments", "report has:attachment", "(subject:report or body:report) and flag:attach"),
]


def run(cmd, env=None):
    p = subprocess.run(cmd, capture_output=True, env=env)
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--corpus", default=os.path.join(ROOT, "..", "shared", "corpus"))
    ap.add_argument("--mimeburst", default=os.path.join(ROOT, "build", "normal", "tools",
                                                        "mimeburst", "mimeburst"))
    ap.add_argument("--work", help="work directory (default: a temporary one, removed)")
    ap.add_argument("--details", action="store_true", help="list each message found by one only")
    ap.add_argument("--out", help="write the table as Markdown to FILE")
    args = ap.parse_args()
    if shutil.which("mu") is None:
        sys.exit("compare_mu.py: mu is missing (Debian package maildir-utils)")
    work = args.work or tempfile.mkdtemp(prefix="compare-mu-")
    try:
        return compare(args, work)
    finally:
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)


def compare(args, work):
    maildir = os.path.join(work, "Maildir")
    for old in ("Maildir", "muhome", "store"):  # a work directory given again
        shutil.rmtree(os.path.join(work, old), ignore_errors=True)
    for sub in ("cur", "new", "tmp"):
        os.makedirs(os.path.join(maildir, sub), exist_ok=True)
    files = []
    with open(os.path.join(args.corpus, "INDEX.tsv"), encoding="utf-8") as index:
        next(index)
        for line in index:
            path = line.split("\t")[0]
            if not path:
                continue
            name = "%04d.%s:2,S" % (len(files) + 1, path.replace("/", "__"))
            dest = os.path.join(maildir, "cur", name)
            shutil.copyfile(os.path.join(args.corpus, path), dest)
            files.append(dest)
    muhome = os.path.join(work, "muhome")
    store = os.path.join(work, "store")
    env = dict(os.environ, TZ="UTC")  # mu reads dates in local time; ours are UTC
    for cmd in (["mu", "init", "--muhome=" + muhome, "--maildir=" + maildir],
                ["mu", "index", "--muhome=" + muhome]):
        rc, out, err = run(cmd, env)
        if rc != 0:
            sys.exit("compare_mu.py: %s failed: %s" % (" ".join(cmd), err.strip()))
    rc, out, err = run([args.mimeburst, "--store", store, "--json", "-j", "1", maildir], env)
    if rc not in (0, 1):
        sys.exit("compare_mu.py: mimeburst failed: " + err.strip())
    note_file = {}  # note id -> the Maildir file it came from
    invalid = set()  # files whose header the parse did not accept: no parts recorded
    for line in out.splitlines():
        j = json.loads(line)
        if "note_file" in j:
            note_file[int(os.path.basename(j["note_file"]).split(".")[0])] = j["input"]
            if not j.get("valid", True):
                invalid.add(j["input"])
    burst = set(note_file.values())

    rows = []
    failed = False
    for what, ours, theirs in QUERIES:
        rc, out, err = run([args.mimeburst, "--store", store, "--json", "search", ours], env)
        if rc != 0:
            print("mimeburst search %r: %s" % (ours, err.strip()), file=sys.stderr)
            failed = True
            continue
        found = {}
        for line in out.splitlines():
            j = json.loads(line)
            found[note_file.get(j["id"], "note %d" % j["id"])] = j.get("message_id")
        rc, out, err = run(["mu", "find", "--muhome=" + muhome, "--fields=l i", "--nocolor",
                            theirs], env)
        mu = {}
        if rc == 0:
            for line in out.splitlines():
                path, _, msgid = line.partition(" ")
                mu[path] = msgid
        elif "no matches" not in err:
            print("mu find %r: %s" % (theirs, err.strip()), file=sys.stderr)
            failed = True
            continue
        both = set(found) & set(mu)
        only_ours = sorted(set(found) - set(mu))
        only_mu = sorted(set(mu) - set(found))
        rows.append((what, ours, theirs, len(both), only_ours, only_mu, found, mu))

    same = sum(1 for r in rows if not r[4] and not r[5])
    print("%d of %d queries answered the same by mimeburst and mu" % (same, len(rows)))
    print("%-26s %-48s %5s %5s %5s" % ("query", "ours", "both", "ours", "mu's"))
    for what, ours, theirs, n, only_ours, only_mu, found, mu in rows:
        print("%-26s %-48s %5d %5d %5d" % (what, ours, n, len(only_ours), len(only_mu)))
        if args.details:
            for f in only_ours:
                print("    mimeburst only: %s <%s>" % (os.path.basename(f), found[f]))
            for f in only_mu:
                why = (" (not burst: it does not look like mail)" if f not in burst else
                       " (invalid note: its header was not accepted, no part recorded)"
                       if f in invalid else "")
                print("    mu only:        %s <%s>%s" % (os.path.basename(f), mu[f], why))
    if args.out:
        with open(args.out, "w", encoding="utf-8") as out:
            out.write("| query | ours | mu's | both | ours only | mu's only |\n")
            out.write("|---|---|---|---|---|---|\n")
            for what, ours, theirs, n, only_ours, only_mu, _, _ in rows:
                out.write("| %s | `%s` | `%s` | %d | %d | %d |\n" % (
                    what, ours.replace("|", "\\|"), theirs.replace("|", "\\|"), n,
                    len(only_ours), len(only_mu)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""BODYSTRUCTURE and ENVELOPE of mimeburst against an IMAP server's.

Every message of a directory is burst with the built mimeburst tool into a
temporary store, and copied into a Maildir that Debian's dovecot-imapd reads
with a configuration of this script's own (no daemon, no root needed: doveadm
reads the Maildir itself). For each message, `mimeburst --json show
--structure ID` gives the store's BODYSTRUCTURE and ENVELOPE, `doveadm fetch
imap.bodystructure imap.envelope` the server's; both are read as IMAP data
(quoted strings and literals alike) and compared as a whole. The figures and
the differences, grouped by cause, are printed; --json prints the detail
instead. The exit status is 0 whatever the figures are (2 for bad usage or a
tool that cannot be run): this measures, it does not judge.

Run from the project root:

    python3 tests/compare/compare_imap.py --tool build/tools/mimeburst/mimeburst

The method and the differences are described in docs/compare.md.
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

PROJECT_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DEFAULT_CORPUS = os.path.join(PROJECT_ROOT, "..", "shared", "corpus")
DEFAULT_TOOL = os.path.join(PROJECT_ROOT, "build", "tools", "mimeburst", "mimeburst")
NOT_MESSAGES = re.compile(r"^(LICENSE|NOTICE|COPYING|README|SOURCES|INDEX)", re.I)
NOBODY = 65534


def list_messages(root):
    """The message files of a directory: INDEX.tsv's list when there is one."""
    if os.path.isfile(root):
        return [root]
    index = os.path.join(root, "INDEX.tsv")
    if os.path.isfile(index):
        with open(index, encoding="utf-8") as f:
            lines = f.read().splitlines()[1:]
        paths = [os.path.join(root, line.split("\t")[0]) for line in lines if line.strip()]
        return [p for p in paths if os.path.isfile(p)]
    found = []
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = sorted(d for d in dirnames if not d.startswith("."))
        for name in sorted(filenames):
            if not name.startswith(".") and not NOT_MESSAGES.match(name):
                found.append(os.path.join(dirpath, name))
    return found


# ---------------------------------------------------------------------------
# IMAP data: NIL, numbers, quoted strings, literals and lists.


def parse_imap(text):
    """The values of an IMAP text, as Python values: None, int, bytes, list."""
    data = text if isinstance(text, bytes) else text.encode("utf-8", "surrogateescape")
    pos = 0
    stack = [[]]
    while pos < len(data):
        c = data[pos : pos + 1]
        if c in (b" ", b"\r", b"\n", b"\t"):
            pos += 1
        elif c == b"(":
            stack.append([])
            pos += 1
        elif c == b")":
            done = stack.pop()
            if not stack:
                raise ValueError("unbalanced ')'")
            stack[-1].append(done)
            pos += 1
        elif c == b'"':
            out = bytearray()
            pos += 1
            while pos < len(data) and data[pos : pos + 1] != b'"':
                if data[pos : pos + 1] == b"\\" and pos + 1 < len(data):
                    pos += 1
                out += data[pos : pos + 1]
                pos += 1
            pos += 1
            stack[-1].append(bytes(out))
        elif c == b"{":
            close = data.index(b"}", pos)
            n = int(data[pos + 1 : close])
            start = close + 1
            if data[start : start + 2] == b"\r\n":
                start += 2
            elif data[start : start + 1] == b"\n":
                start += 1
            stack[-1].append(bytes(data[start : start + n]))
            pos = start + n
        else:
            m = re.match(rb"[^ ()\r\n\t]+", data[pos:])
            atom = m.group(0)
            pos += len(atom)
            if atom.upper() == b"NIL":
                stack[-1].append(None)
            elif atom.isdigit():
                stack[-1].append(int(atom))
            else:
                stack[-1].append(atom)
    if len(stack) != 1:
        raise ValueError("unbalanced '('")
    return stack[0]


# ---------------------------------------------------------------------------
# The IMAP server's side.

DOVECOT_CONF = """\
protocols =
base_dir = {root}/run
state_dir = {root}/state
log_path = {root}/dovecot.log
mail_location = maildir:{root}/Maildir
mail_uid = {uid}
mail_gid = {gid}
first_valid_uid = 1
first_valid_gid = 1
ssl = no
"""


def server_side(doveadm, originals):
    """{index: (bodystructure text, envelope text)} as doveadm fetches them,
    for the messages {index: file}."""
    root = tempfile.mkdtemp(prefix="compare-imap-")
    uid, gid = (os.getuid(), os.getgid()) if os.getuid() != 0 else (NOBODY, NOBODY)
    try:
        for sub in ("cur", "new", "tmp"):
            os.makedirs(os.path.join(root, "Maildir", sub))
        for i, path in originals.items():
            # The name before ':' is the message's GUID in a Maildir.
            shutil.copyfile(path, os.path.join(root, "Maildir", "cur", "m%06d:2," % i))
        conf = os.path.join(root, "dovecot.conf")
        with open(conf, "w", encoding="utf-8") as f:
            f.write(DOVECOT_CONF.format(root=root, uid=uid, gid=gid))
        if os.getuid() == 0:
            os.chmod(root, 0o755)
            for dirpath, dirnames, filenames in os.walk(root):
                for name in dirnames + filenames:
                    os.chown(os.path.join(dirpath, name), uid, gid)
        env = dict(os.environ, USER="compare", HOME=root)
        # The plain output keeps the bytes of 8-bit texts (JSON would not):
        # one record per message, "name: value" lines, records apart by a
        # form feed.
        run = subprocess.run(
            [doveadm, "-c", conf, "fetch", "guid imap.bodystructure imap.envelope",
             "mailbox", "INBOX", "all"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        if run.returncode != 0:
            raise RuntimeError("doveadm fetch failed: " + run.stderr.decode("utf-8", "replace"))
        out = {}
        for record in run.stdout.split(b"\n\f\n"):
            m = re.match(rb"guid: m(\d+)\nimap\.bodystructure: (.*)\nimap\.envelope: (.*?)\n?$",
                         record, re.S)
            if m:
                out[int(m.group(1))] = (m.group(2), m.group(3))
        return out
    finally:
        shutil.rmtree(root, ignore_errors=True)


# ---------------------------------------------------------------------------
# The store's side.


def store_side(tool, paths, jobs, store):
    """{index: (bodystructure text, envelope text)} from mimeburst's records,
    and {index: the message as the store imported it}: an mbox file's message
    is taken without its From_ line and separator, so the server is given
    what the store was."""
    out = {}
    originals = {}
    ids = {}
    dirs = {}  # input: the directory of its note file
    chunk = 100
    for i in range(0, len(paths), chunk):
        batch = paths[i : i + chunk]
        cmd = [tool, "--store", store, "--json", "--again", "--keep-original", "-j", str(jobs)] + batch
        run = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        for line in run.stdout.decode("utf-8", "surrogateescape").split("\n"):
            try:
                rec = json.loads(line)
            except ValueError:
                continue
            m = re.search(r"(\d+)\.msg$", rec.get("note_file") or "")
            if m and rec.get("input") not in ids:
                ids[rec.get("input")] = int(m.group(1))
                dirs[rec.get("input")] = os.path.dirname(rec["note_file"])
    for i, path in enumerate(paths):
        note = ids.get(path)
        if note is None:
            continue
        # The original kept beside the note file, in its note directory.
        original = os.path.join(dirs[path], "%08d.0.eml" % note)
        run = subprocess.run([tool, "--store", store, "--json", "show", "--structure", str(note)],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        if run.returncode != 0 or not os.path.isfile(original):
            continue
        rec = json.loads(run.stdout.decode("utf-8", "surrogateescape"))
        out[i] = (rec["bodystructure"], rec["envelope"])
        originals[i] = original
    return out, originals


def our_values(text, theirs):
    """Our JSON text read as IMAP data. mimeburst writes a text that is valid
    UTF-8 as that text and any other byte for byte as U+0000 to U+00FF, so
    the bytes are one of two encodings of it: the one that reads as the
    server's data is taken, else the first that reads at all."""
    forms = []
    for encoding in ("utf-8", "latin-1"):
        try:
            forms.append(parse_imap(text.encode(encoding)))
        except (UnicodeEncodeError, ValueError):
            continue
    for form in forms:
        if form == theirs:
            return form
    return forms[0] if forms else [None]


def first_difference(a, b, path="body"):
    """Where two parsed values first differ, as a readable path and the two."""
    if isinstance(a, list) and isinstance(b, list):
        for k, (x, y) in enumerate(zip(a, b)):
            d = first_difference(x, y, "%s[%d]" % (path, k))
            if d:
                return d
        if len(a) != len(b):
            return (path + " length", len(a), len(b))
        return None
    if a != b:
        return (path, a, b)
    return None


LEAF_FIELDS = ["type", "subtype", "params", "id", "description", "encoding", "size"]
EXTENSION = ["md5", "disposition", "language", "location"]
MULTI_EXTENSION = ["params", "disposition", "language", "location"]
ENVELOPE = ["date", "subject", "from", "sender", "reply-to", "to", "cc", "bcc", "in-reply-to", "message-id"]


def leaf_names(body):
    """The name of each field of a leaf body, by its position."""
    names = list(LEAF_FIELDS)
    kind = body[0].lower() if body and isinstance(body[0], bytes) else b""
    sub = body[1].lower() if len(body) > 1 and isinstance(body[1], bytes) else b""
    if kind == b"text":
        names.append("lines")
    elif kind == b"message" and sub == b"rfc822":
        names += ["envelope", "body", "lines"]
    return names + EXTENSION


def body_difference(a, b, where="body"):
    """A readable name of the first field where two bodies differ."""
    if a == b:
        return None
    if not isinstance(a, list) or not isinstance(b, list):
        return (where, a, b)
    a_multi = bool(a) and isinstance(a[0], list)
    b_multi = bool(b) and isinstance(b[0], list)
    if a_multi != b_multi:
        return (where + " multipart or not", "multipart" if a_multi else "leaf", "multipart" if b_multi else "leaf")
    if a_multi:
        ac = [x for x in a if isinstance(x, list) and x and (isinstance(x[0], list) or isinstance(x[0], bytes))]
        bc = [x for x in b if isinstance(x, list) and x and (isinstance(x[0], list) or isinstance(x[0], bytes))]
        ac = a[: next((k for k, x in enumerate(a) if not isinstance(x, list)), len(a))]
        bc = b[: next((k for k, x in enumerate(b) if not isinstance(x, list)), len(b))]
        for k, (x, y) in enumerate(zip(ac, bc)):
            d = body_difference(x, y, "%s.%d" % (where, k + 1))
            if d:
                return d
        if len(ac) != len(bc):
            return (where + " number of parts", len(ac), len(bc))
        rest_a, rest_b = a[len(ac) :], b[len(bc) :]
        names = ["subtype"] + MULTI_EXTENSION
        for k, (x, y) in enumerate(zip(rest_a, rest_b)):
            if x != y:
                return ("%s multipart %s" % (where, names[k] if k < len(names) else k), x, y)
        return (where + " multipart length", len(rest_a), len(rest_b))
    names = leaf_names(b)
    for k, (x, y) in enumerate(zip(a, b)):
        if x == y:
            continue
        name = names[k] if k < len(names) else str(k)
        if name == "body":
            return body_difference(x, y, where + " attached")
        if name == "envelope":
            return envelope_difference(x, y, where + " attached envelope")
        return ("%s %s" % (where, name), x, y)
    return (where + " length", len(a), len(b))


def envelope_difference(a, b, where="envelope"):
    if a == b:
        return None
    for k, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return ("%s %s" % (where, ENVELOPE[k] if k < len(ENVELOPE) else k), x, y)
    return (where + " length", len(a), len(b))


def classify(ours, theirs, what):
    """A short name for the cause of a difference, for grouping."""
    if what == "body":
        d = body_difference(ours[0], theirs[0])
    else:
        d = envelope_difference(ours[0], theirs[0])
    if d is None:
        return None, None
    return re.sub(r"body(\.\d+)*", "body", d[0]), d


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("corpus", nargs="?", default=DEFAULT_CORPUS, help="directory of messages (default: ../shared/corpus)")
    ap.add_argument("--tool", default=DEFAULT_TOOL, help="the built mimeburst (default: build/tools/mimeburst/mimeburst)")
    ap.add_argument("--doveadm", default="doveadm", help="the IMAP server's doveadm (Debian dovecot-core)")
    ap.add_argument("--json", action="store_true", help="print the detail of every message as JSON")
    ap.add_argument("-j", "--jobs", type=int, default=4, help="parse threads of mimeburst (default 4)")
    ap.add_argument("--examples", type=int, default=4, help="example files shown per group (default 4)")
    args = ap.parse_args(argv)
    if not os.access(args.tool, os.X_OK):
        print("compare_imap: %s is not an executable mimeburst" % args.tool, file=sys.stderr)
        return 2
    if shutil.which(args.doveadm) is None:
        print("compare_imap: %s is missing (Debian package dovecot-imapd)" % args.doveadm, file=sys.stderr)
        return 2
    paths = list_messages(args.corpus)
    if not paths:
        print("compare_imap: no messages in %s" % args.corpus, file=sys.stderr)
        return 2
    store = tempfile.mkdtemp(prefix="compare-imap-store-")
    try:
        ours, originals = store_side(args.tool, paths, args.jobs, store)
        theirs = server_side(args.doveadm, originals)
    finally:
        shutil.rmtree(store, ignore_errors=True)

    groups = {}
    detail = []
    same_body = same_env = same_both = compared = 0
    for i, path in enumerate(paths):
        if i not in theirs or i not in ours:
            continue
        compared += 1
        rel = os.path.relpath(path, args.corpus)
        # doveadm leaves out the parentheses around the whole of each.
        their_body = parse_imap(b"(" + theirs[i][0] + b")")
        their_env = parse_imap(b"(" + theirs[i][1] + b")")
        our_body = our_values(ours[i][0], their_body)
        our_env = our_values(ours[i][1], their_env)
        kb, db = classify(our_body, their_body, "body")
        ke, de = classify(our_env, their_env, "envelope")
        same_body += kb is None
        same_env += ke is None
        same_both += kb is None and ke is None
        for k, d in ((kb, db), (ke, de)):
            if k is not None:
                groups.setdefault(k, []).append((rel, d))
        if args.json:
            detail.append({"file": rel, "bodystructure_same": kb is None, "envelope_same": ke is None,
                           "ours": list(ours[i]),
                           "theirs": [t.decode("utf-8", "replace") for t in theirs[i]]})
    if args.json:
        print(json.dumps(detail, indent=1, default=repr))
        return 0
    print("messages compared: %d of %d" % (compared, len(paths)))
    print("messages with the same BODYSTRUCTURE: %d / %d (%.1f%%)" % (same_body, compared, 100.0 * same_body / max(compared, 1)))
    print("messages with the same ENVELOPE: %d / %d (%.1f%%)" % (same_env, compared, 100.0 * same_env / max(compared, 1)))
    print("messages with both the same: %d / %d (%.1f%%)" % (same_both, compared, 100.0 * same_both / max(compared, 1)))
    for key, items in sorted(groups.items(), key=lambda kv: -len(kv[1])):
        print("\n%d differ at %s" % (len(items), key))
        for rel, (where, a, b) in items[: args.examples]:
            print("  %s: %s: ours %r, the server's %r" % (rel, where, a, b))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

#!/usr/bin/env python3
"""Leaf parts of mimeburst against Python's email package, message by message.

Every message of a directory is burst with the built mimeburst tool into a
temporary store and parsed from the same bytes with Python's email package.
For each message both read as mail, the leaf parts are compared in order by
their decoded bytes. The figures and the differences, grouped by cause, are
printed; --json prints the detail instead. The exit status is 0 whatever the
figures are (2 for bad usage or a tool that cannot be run): this measures,
it does not judge.

Run from the project root:

    python3 tests/compare/compare_python.py --tool build/tools/mimeburst/mimeburst

The method, and why the line ends are normalised as they are, is described in
docs/compare.md.
"""

import argparse
import email
import email.policy
import io
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
from email.generator import BytesGenerator

PROJECT_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DEFAULT_CORPUS = os.path.join(PROJECT_ROOT, "..", "shared", "corpus")
DEFAULT_TOOL = os.path.join(PROJECT_ROOT, "build", "tools", "mimeburst", "mimeburst")


class Unfolded(email.policy.Compat32):
    """compat32, with header values unfolded when they are read.

    compat32 keeps header values as the raw text of the message: no
    encoded-word decoding, and no header registry that re-parses a value (the
    default policy's parser misreads an unquoted boundary holding "=", such as
    ----=_Part_1). But it keeps the line breaks of a folded value, so a
    boundary="simple<CRLF> boundary" would hold the CRLF; RFC 5322 2.2.3 says
    unfolding removes it. The body parse and get_payload(decode=True) are the
    same code under every policy.
    """

    def header_fetch_parse(self, name, value):
        return super().header_fetch_parse(name, re.sub(r"\r?\n(?=[ \t])|\r(?=[ \t])", "", value))


POLICY = Unfolded()
# Attached messages are compared through Python's generator; without a line
# length it does not fold header lines again, and LF is the one line end.
GEN_POLICY = email.policy.compat32.clone(max_line_length=0, linesep="\n")

# Files of a corpus folder that are not messages (when there is no INDEX.tsv).
NOT_MESSAGES = re.compile(r"^(LICENSE|NOTICE|COPYING|README|SOURCES|INDEX)", re.I)

KNOWN_CTE = {"", "7bit", "8bit", "binary", "base64", "quoted-printable"}
UUENCODE = {"x-uuencode", "uuencode", "x-uue", "uue"}
BASE64_ALPHABET = re.compile(rb"[^A-Za-z0-9+/=\s]")
QP_BARE_EQUALS = re.compile(rb"=(?![0-9A-Fa-f]{2}|[ \t]*(?:\r?\n|\r|$))")
# RFC 2046 bchars: DIGIT / ALPHA / "'" / "(" / ")" / "+" / "_" / "," / "-" /
# "." / "/" / ":" / "=" / "?" and the space (not as the last character).
BCHARS = re.compile(r"^[0-9A-Za-z'()+_,\-./:=? ]*$")
FIELD_NAME = re.compile(r"^[A-Za-z-]+$")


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
            if name.startswith(".") or NOT_MESSAGES.match(name):
                continue
            found.append(os.path.join(dirpath, name))
    return found


def burst_all(tool, paths, jobs):
    """mimeburst --json over all paths; returns {input: record} and the store."""
    store = tempfile.mkdtemp(prefix="compare-store-")
    records = {}
    chunk = 100
    for i in range(0, len(paths), chunk):
        batch = paths[i : i + chunk]
        cmd = [tool, "--store", store, "--json", "--again", "-j", str(jobs)] + batch
        run = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        # One object per line; str.splitlines would also split at U+0085 and
        # others, which header texts written byte for byte may hold.
        for line in run.stdout.decode("utf-8", "surrogateescape").split("\n"):
            try:
                rec = json.loads(line)
            except ValueError:
                continue
            records[rec.get("input")] = rec
    return records, store


def normalise_text(data):
    """CR LF and a lone CR become LF: the corpus has LF, CR LF and bare-CR
    messages, and a store may write either convention."""
    return data.replace(b"\r\n", b"\n").replace(b"\r", b"\n")


def same(a, b):
    """Two leaves are the same part: equal bytes, or (both normalised texts)
    equal but for one line end at the very end.

    RFC 2046 5.1.1: the CRLF before a delimiter line belongs to the delimiter,
    not to the part. A reader that drops it and one that keeps it hold the
    same part. At the end of the input no delimiter follows, and Python drops
    the last line end of the last part of an unclosed multipart while it keeps
    it elsewhere. So one line end at the very end is not compared, and no
    more than one: an empty line before a delimiter is the part's own.
    """
    if a.data == b.data:
        return True
    if a.kind == "base64" or b.kind == "base64":
        return False
    x, y = a.data, b.data
    if len(x) > len(y):
        x, y = y, x
    return len(y) == len(x) + 1 and y.endswith(b"\n") and y.startswith(x)


def message_text(data):
    """An attached message as generated, for comparison: LF line ends and no
    line ends at its end (where the parse of the part stopped decides how many
    empty lines, or empty header blocks, the generator writes there)."""
    return normalise_text(data).rstrip(b"\n")


def generate_messages(payload):
    """Python's generator over the messages of a message/* part."""
    out = []
    for sub in payload:
        fp = io.BytesIO()
        BytesGenerator(fp, mangle_from_=False, policy=GEN_POLICY).flatten(sub)
        out.append(fp.getvalue())
    return b"\n".join(out)


def message_leaf_bytes(ctype, raw):
    """An attached message's bytes as the generator gives them, parsed again.

    Python keeps no bytes of an attached message, only its parse, and its
    generator does not give the input back byte for byte. So the part file of
    the store is parsed the same way (as the body of a part of the same type)
    and both sides are compared as the same generator writes them.
    """
    wrapper = b"Content-Type: " + ctype.encode("ascii", "surrogateescape") + b"\n\n" + raw
    try:
        msg = email.message_from_bytes(wrapper, policy=POLICY)
        payload = msg.get_payload()
        if isinstance(payload, list):
            return generate_messages(payload)
    except Exception:  # the generator gives up on some broken inputs
        pass
    return raw


def to_bytes(text):
    """A payload back to the bytes it was read from (as get_payload does)."""
    try:
        return text.encode("ascii", "surrogateescape")
    except UnicodeError:
        return text.encode("raw-unicode-escape")


def header_value(part, name):
    value = part.get(name)
    if value is None:
        return None
    return str(value)


class Leaf:
    __slots__ = ("ctype", "cte", "data", "kind", "raw", "path")

    def __init__(self, ctype, cte, data, kind, raw, path):
        self.ctype = ctype  # media type as Python reads it
        self.cte = cte  # transfer encoding, lower case
        self.data = data  # normalised bytes to compare
        self.kind = kind  # "message", "base64" or "text"
        self.raw = raw  # the encoded body as Python holds it
        self.path = path  # the containers above it: ["multipart/mixed", ...]


def python_leaves(msg):
    """Leaf parts in order; a message/* part is one leaf. Also the features
    of the parse that explain differences."""
    leaves = []
    features = set()
    inner_boundaries = []

    def walk(part, path, depth, open_boundaries):
        ctype = part.get_content_type()
        payload = part.get_payload()
        for d in part.defects:
            features.add("defect:" + type(d).__name__)
        names = list(part.keys())
        for i, name in enumerate(names):
            # (A name starting with two hyphens is a delimiter line Python
            # took for a field, in a header that has no blank line.)
            if not FIELD_NAME.match(name) and not name.startswith("--") and i > 0:
                before = names[i - 1].lower()
                if before in ("content-type", "content-transfer-encoding"):
                    features.add("field-name-after-content-field")
        if len(part.get_all("Content-Type") or []) > 1:
            features.add("two-content-types")
        ct_raw = header_value(part, "Content-Type")
        if ct_raw is not None and (ct_raw.count('"') - ct_raw.count('\\"')) % 2 == 1:
            features.add("unclosed-quote")
        if part.get_content_maintype() == "message" and isinstance(payload, list):
            try:
                data = generate_messages(payload)
            except Exception:
                data = b""
            leaves.append(Leaf(ctype, "", message_text(data), "message", b"", path))
            return
        boundary = part.get_boundary() if part.get_content_maintype() == "multipart" else None
        if boundary is not None:
            if boundary in open_boundaries:
                features.add("reused-boundary")
            if depth >= 1:
                features.add("nested-multipart")
                inner_boundaries.append(boundary)
            if len(boundary) > 70:
                features.add("long-boundary")
            if not BCHARS.match(boundary) or boundary.endswith(" "):
                features.add("boundary-chars")
        if part.is_multipart():
            if ctype == "multipart/digest":
                for sub in payload:
                    if sub.get("Content-Type") is None:
                        features.add("digest-default")
            inner = open_boundaries + ([boundary] if boundary is not None else [])
            for sub in payload:
                walk(sub, path + [ctype], depth + 1, inner)
            return
        cte = (header_value(part, "Content-Transfer-Encoding") or "").strip().lower()
        raw = to_bytes(payload) if isinstance(payload, str) else b""
        if cte not in KNOWN_CTE and re.match(r"(base64|quoted-printable)\W", cte):
            features.add("cte-with-trailing-characters")
        declared = header_value(part, "Content-Transfer-Encoding")
        if declared is not None and declared != cte:
            # get_payload compares the name as written; RFC 2045 names
            # are case-insensitive and a field may end in blanks.
            del part["Content-Transfer-Encoding"]
            part["Content-Transfer-Encoding"] = cte
        data = part.get_payload(decode=True) or b""
        if cte in UUENCODE:
            # Decoded bytes are compared exactly, as base64's are; text that
            # Python gives back as it stands (no begin line) as text.
            kind = "base64" if data != raw else "text"
        else:
            kind = "base64" if cte == "base64" else "text"
        if kind == "text":
            data = normalise_text(data)
        leaves.append(Leaf(ctype, cte, data, kind, raw, path))

    walk(msg, [], 0, [])
    # A part without bytes is not kept by the store (it is removed as empty),
    # so it is left out of the comparison.
    return [leaf for leaf in leaves if leaf.data], features, inner_boundaries


def boundaries(msg):
    return [p.get_boundary() for p in msg.walk() if p.is_multipart() and p.get_boundary()]


def store_leaves(rec, pyleaves):
    """The part files of a burst note, normalised as the Python leaf at the
    same position is (the kind of normalisation follows Python's reading)."""
    out = []
    for i, part in enumerate(rec.get("parts", [])):
        data = b""
        path = part.get("file")
        if path:
            try:
                with open(path, "rb") as f:
                    data = f.read()
            except OSError:
                data = b""
        ptype = "%s/%s" % (part.get("type"), part.get("subtype"))
        py = pyleaves[i] if i < len(pyleaves) else None
        kind = py.kind if py is not None else ("message" if ptype.lower().startswith("message/") else "text")
        if kind == "message":
            data = message_text(message_leaf_bytes(py.ctype if py else ptype, data))
        elif kind == "text":
            data = normalise_text(data)
        out.append(Leaf(ptype.lower(), (part.get("encoding") or "").lower(), data, kind, b"", []))
    return out


def lcs(a, b):
    """Leaves of a found in b in the same order (the longest common
    subsequence under same()); a part missing or added in the middle costs
    only itself."""
    if not a or not b:
        return 0
    prev = [0] * (len(b) + 1)
    for x in a:
        cur = [0]
        for j, y in enumerate(b):
            cur.append(prev[j] + 1 if same(x, y) else max(prev[j + 1], cur[j]))
        prev = cur
    return prev[-1]


def raw_features(data, boundaries):
    """Shapes of the raw message the parse may misread."""
    feats = set()
    if b"\r" in data and b"\n" not in data:
        feats.add("bare-cr")
    # A blank line followed at once by a line of two hyphens or more that is
    # no delimiter line of the message's boundaries.
    for m in re.finditer(rb"\n\r?\n--([^\r\n]*)", data):
        line = m.group(1).decode("ascii", "surrogateescape").rstrip(" \t")
        if not any(line == b or line == b + "--" for b in boundaries):
            feats.add("hyphen-line-after-blank")
            break
    for b in boundaries:
        bb = re.escape(b.encode("ascii", "surrogateescape"))
        if re.search(rb"\n--" + bb + rb"[ \t]*\r?\n--" + bb + rb"--", data):
            feats.add("delimiter-then-close")
    for m in re.finditer(rb"(?im)^content-type:[^\n]*(?:\n[ \t][^\n]*)*", data):
        value = m.group(0)
        if re.search(rb"(?i)boundary\*", value):
            feats.add("rfc2231-boundary")
        if re.search(rb"(?i)boundary\s*=\s+\S|boundary\s+=", value):
            feats.add("blank-around-equals")
    return feats


def store_symptoms(pyleaves, stleaves, inner_boundaries):
    """Signs in the store's parts that a known fault took effect (so that a
    message is not blamed on a fault once that is mended)."""
    feats = set()
    for b in inner_boundaries:
        # The start of the boundary, up to a "=" that quoted-printable may
        # have turned into another byte.
        start = b.split("=")[0] if len(b.split("=")[0]) >= 4 else b
        line = re.compile(rb"(?m)^--" + re.escape(start.encode("ascii", "surrogateescape")))
        if any(line.search(s.data) for s in stleaves):
            feats.add("nested-not-entered")
    if inner_boundaries and (
        len(stleaves) != len(pyleaves) or any(s.ctype.startswith("multipart/") for s in stleaves)
    ):
        feats.add("nested-not-entered")
    count = lambda leaves: sum(1 for x in leaves if x.ctype.startswith("message/"))
    if count(stleaves) < count(pyleaves):
        feats.add("digest-default-missed-if-digest")
    return feats


# Causes in the order they are tried: a fault that keeps the parts from being
# found at all comes before one that spoils the bytes of a single part.
MESSAGE_CAUSES = [
    # Python's reading of a header without its blank line decides all after it.
    ("defect:MissingHeaderBodySeparatorDefect", "header not ended by a blank line"),
    ("field-name-after-content-field", "field name with a digit or another character after a Content field"),
    ("two-content-types", "two Content-Type fields in one header (Python takes the first)"),
    ("unclosed-quote", "unclosed quote in Content-Type"),
    ("rfc2231-boundary", "boundary given as an RFC 2231 parameter (boundary*=)"),
    ("blank-around-equals", "blank between boundary= and its value"),
    ("defect:NoBoundaryInMultipartDefect", "multipart without a boundary parameter"),
    ("bare-cr", "bare CR line ends"),
    ("reused-boundary", "nested multipart with the boundary of its parent"),
    ("delimiter-then-close", "delimiter line followed at once by the close delimiter"),
    ("cte-with-trailing-characters", "transfer encoding with trailing characters (quoted-printable;)"),
    ("defect:StartBoundaryNotFoundDefect", "no delimiter line of the boundary found"),
    ("nested-not-entered", "nested multipart not entered"),
    ("digest-default-missed", "digest part without Content-Type (message/rfc822 by default)"),
    ("long-boundary", "boundary longer than 70 characters"),
    ("hyphen-line-after-blank", "body starting with a -- line right after the blank line"),
    ("boundary-chars", "boundary with characters outside RFC 2046's set"),
]


def classify(pyleaves, stleaves, features):
    """The likely cause of a difference, from the features of the message and
    the first leaf that differs. The first rule that fits wins."""
    if "digest-default" in features and "digest-default-missed-if-digest" in features:
        features = features | {"digest-default-missed"}
    for feature, cause in MESSAGE_CAUSES:
        if feature in features:
            return cause
    n_py, n_st = len(pyleaves), len(stleaves)
    first = None
    for i in range(min(n_py, n_st)):
        if not same(pyleaves[i], stleaves[i]):
            first = i
            break
    if first is None:
        if n_st == 0:
            return "no parts in the store"
        return "fewer parts in the store" if n_st < n_py else "more parts in the store"
    py = pyleaves[first]
    st = stleaves[first].data
    if py.cte == "base64":
        if py.raw and py.data == b"".join(py.raw.splitlines()):
            return "base64 body Python cannot decode and keeps as it stands"
        if BASE64_ALPHABET.search(py.raw):
            return "base64 with characters outside the alphabet"
        text = re.sub(rb"\s", b"", py.raw)
        if len(text.rstrip(b"=")) % 4 != 0 and b"=" not in text and py.data.startswith(st):
            return "unpadded last base64 group"
        return "base64 decoded differently"
    if py.cte == "quoted-printable":
        if QP_BARE_EQUALS.search(py.raw):
            return "bare = in quoted-printable"
        return "quoted-printable decoded differently"
    if py.kind == "message":
        return "attached message bytes differ"
    return "text part bytes differ"


def describe(pyleaves, stleaves):
    """A short text of where two leaf lists part ways."""
    if len(pyleaves) != len(stleaves):
        return "python %d leaves %s, store %d parts %s" % (
            len(pyleaves),
            [p.ctype for p in pyleaves][:6],
            len(stleaves),
            [s.ctype for s in stleaves][:6],
        )
    for i, (p, s) in enumerate(zip(pyleaves, stleaves)):
        if not same(p, s):
            a, b = p.data, s.data
            k = 0
            while k < min(len(a), len(b)) and a[k] == b[k]:
                k += 1
            return "leaf %d %s (%s): python %d bytes, store %d bytes, first difference at %d: %r / %r" % (
                i + 1,
                p.ctype,
                p.cte or "7bit",
                len(a),
                len(b),
                k,
                a[k : k + 24],
                b[k : k + 24],
            )
    return ""


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("corpus", nargs="?", default=DEFAULT_CORPUS, help="directory of messages (default: ../shared/corpus)")
    ap.add_argument("--tool", default=DEFAULT_TOOL, help="the built mimeburst (default: build/tools/mimeburst/mimeburst)")
    ap.add_argument("--json", action="store_true", help="print the detail of every message as JSON")
    ap.add_argument("-j", "--jobs", type=int, default=4, help="parse threads of mimeburst (default 4)")
    ap.add_argument("--examples", type=int, default=4, help="example files shown per group (default 4)")
    args = ap.parse_args(argv)

    if not os.path.isfile(args.tool) or not os.access(args.tool, os.X_OK):
        print("compare_python: mimeburst not found at '%s'; build it (cmake --build build) or give --tool" % args.tool, file=sys.stderr)
        return 2
    if not os.path.exists(args.corpus):
        print("compare_python: no messages at '%s'" % args.corpus, file=sys.stderr)
        return 2
    corpus = os.path.normpath(args.corpus)
    paths = list_messages(corpus)

    records, store = burst_all(args.tool, paths, max(1, args.jobs))
    try:
        results = []
        for path in paths:
            rel = os.path.relpath(path, corpus) if os.path.isdir(corpus) else os.path.basename(path)
            with open(path, "rb") as f:
                data = f.read()
            rec = records.get(path)
            msg = email.message_from_bytes(data, policy=POLICY)
            py_mail = len(msg.keys()) > 0
            st_mail = rec is not None and bool(rec.get("valid"))
            entry = {"file": rel, "python_mail": py_mail, "store_mail": st_mail, "burst": rec is not None}
            if py_mail and st_mail:
                pyleaves, features, inner = python_leaves(msg)
                features |= raw_features(data, boundaries(msg))
                stleaves = store_leaves(rec, pyleaves)
                features |= store_symptoms(pyleaves, stleaves, inner)
                matched = lcs(pyleaves, stleaves)
                equal = len(pyleaves) == len(stleaves) and matched == len(pyleaves)
                entry.update(
                    equal=equal,
                    python_leaves=len(pyleaves),
                    store_parts=len(stleaves),
                    leaves_equal=matched,
                    python_types=[p.ctype for p in pyleaves],
                    store_types=[s.ctype for s in stleaves],
                    features=sorted(features),
                )
                if not equal:
                    entry["cause"] = classify(pyleaves, stleaves, features)
                    entry["detail"] = describe(pyleaves, stleaves)
            results.append(entry)
    finally:
        shutil.rmtree(store, ignore_errors=True)

    counted = [r for r in results if r["python_mail"] and r["store_mail"]]
    msgs_equal = sum(1 for r in counted if r["equal"])
    leaves_total = sum(r["python_leaves"] for r in counted)
    leaves_equal = sum(r["leaves_equal"] for r in counted)
    groups = {}
    for r in counted:
        if not r["equal"]:
            groups.setdefault(r["cause"], []).append(r)
    ordered = sorted(groups.items(), key=lambda kv: (-len(kv[1]), kv[0]))

    summary = {
        "messages": len(results),
        "counted": len(counted),
        "not_mail_python": sum(1 for r in results if not r["python_mail"]),
        "not_mail_store": sum(1 for r in results if r["burst"] and not r["store_mail"]),
        # No line from mimeburst at all: it failed or stopped on that input.
        "not_burst": sum(1 for r in results if not r["burst"]),
        "messages_equal": msgs_equal,
        "leaves_total": leaves_total,
        "leaves_equal": leaves_equal,
        "groups": {cause: [r["file"] for r in rs] for cause, rs in ordered},
    }
    if args.json:
        json.dump({"summary": summary, "messages": results}, sys.stdout, indent=1)
        sys.stdout.write("\n")
        return 0

    pct = lambda a, b: (100.0 * a / b) if b else 0.0
    print("messages read as mail by both: %d of %d (Python: %d not mail, store: %d invalid notes)"
          % (len(counted), len(results), summary["not_mail_python"], summary["not_mail_store"]))
    if summary["not_burst"]:
        print("mimeburst gave no result for %d messages:" % summary["not_burst"])
        for r in results:
            if not r["burst"]:
                print("          %s" % r["file"])
    print("messages with the same leaf parts: %d / %d (%.1f%%)" % (msgs_equal, len(counted), pct(msgs_equal, len(counted))))
    print("leaf parts equal:                  %d / %d (%.1f%%)" % (leaves_equal, leaves_total, pct(leaves_equal, leaves_total)))
    print()
    print("differences by cause (%d messages):" % (len(counted) - msgs_equal))
    for cause, rs in ordered:
        print("  %4d  %s" % (len(rs), cause))
        for r in rs[: args.examples]:
            print("          %s: %s" % (r["file"], r["detail"]))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

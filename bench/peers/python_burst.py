#!/usr/bin/env python3
"""Peer harness: Python's email package (BytesParser). For each message file:
parse it, read every header field, and write the decoded content of every leaf
part to a file of its own in OUTDIR (named <message>.<n>).
Usage: python_burst.py OUTDIR FILE..."""
import os
import sys
from email import policy
from email.parser import BytesParser


def main():
    outdir = sys.argv[1]
    parser = BytesParser(policy=policy.compat32)
    for path in sys.argv[2:]:
        with open(path, "rb") as f:
            msg = parser.parse(f)
        base = os.path.basename(path)
        n = 0
        for part in msg.walk():
            for name, value in part.items():
                pass
            if part.is_multipart():
                continue
            n += 1
            data = part.get_payload(decode=True) or b""
            with open(os.path.join(outdir, "%s.%d" % (base, n)), "wb") as out:
                out.write(data)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Deterministic benchmark corpora: realistic headers, LF and CR LF line ends mixed.

  gen_corpus.py OUTDIR small   5,000 messages of 2 to 20 KB (about 75 MB)
  gen_corpus.py OUTDIR large   5 messages with a 20 MB base64 attachment each
  gen_corpus.py OUTDIR qp      3 messages with a 10 MB quoted-printable part each
  gen_corpus.py OUTDIR tiny    50 small messages (for instruction counts)
  gen_corpus.py OUTDIR maildir a Maildir of 10,000 small messages (OUTDIR/Maildir)
  gen_corpus.py OUTDIR parts   one message of 10,000 parts of one byte each
"""
import base64
import os
import random
import sys

WORDS = ("the of and to in is for on that with as by this be at from or are an it was "
         "message server mail part body header delivery store archive report invoice "
         "meeting schedule attached please find regards thanks review update project "
         "quarter budget draft final version release notes customer support ticket").split()


def text_block(rng, size):
    out, line, total = [], [], 0
    while total < size:
        w = rng.choice(WORDS)
        if rng.random() < 0.03:
            w = w.capitalize() + "."
        line.append(w)
        if sum(len(x) + 1 for x in line) > rng.randint(50, 76):
            s = " ".join(line)
            out.append(s)
            total += len(s) + 1
            line = []
    if line:
        out.append(" ".join(line))
    return "\n".join(out) + "\n"


def qp_encode(data: bytes) -> str:
    out, line = [], ""
    for b in data:
        if b == 10:
            if line.endswith(" ") or line.endswith("\t"):
                line = line[:-1] + "=%02X" % ord(line[-1])
            out.append(line)
            line = ""
            continue
        if (33 <= b <= 126 and b != 61) or b == 32:
            ch = chr(b)
        else:
            ch = "=%02X" % b
        if len(line) + len(ch) > 75:
            out.append(line + "=")
            line = ""
        line += ch
    out.append(line)
    return "\n".join(out) + "\n"


def b64_lines(data: bytes) -> str:
    s = base64.b64encode(data).decode()
    return "\n".join(s[i:i + 76] for i in range(0, len(s), 76)) + "\n"


def headers(rng, n, ctype):
    day = rng.randint(1, 28)
    hh, mm, ss = rng.randint(0, 23), rng.randint(0, 59), rng.randint(0, 59)
    sender = "%s.%s@example.org" % (rng.choice(WORDS), rng.choice(WORDS))
    lines = [
        "Return-Path: <%s>" % sender,
        "Received: from mx%d.example.net (mx%d.example.net [192.0.2.%d])\n\tby mail.example.com with ESMTPS id %08x\n\tfor <user@example.com>; Mon, %d Nov 2026 %02d:%02d:%02d +0000"
        % (n % 7, n % 7, n % 250, rng.getrandbits(32), day, hh, mm, ss),
        "Received: from [198.51.100.%d] by mx%d.example.net; Mon, %d Nov 2026 %02d:%02d:%02d +0000" % (n % 250, n % 7, day, hh, mm, ss),
        "DKIM-Signature: v=1; a=rsa-sha256; d=example.org; s=sel; h=from:to:subject:date;\n\tbh=%s;\n\tb=%s" % (base64.b64encode(rng.randbytes(32)).decode(), base64.b64encode(rng.randbytes(96)).decode()),
        "From: \"%s %s\" <%s>" % (rng.choice(WORDS).capitalize(), rng.choice(WORDS).capitalize(), sender),
        "To: user@example.com, \"Other Person\" <other%d@example.com>" % n,
        "Cc: team@example.com",
        "Subject: %s %s %d" % (rng.choice(WORDS).capitalize(), rng.choice(WORDS), n),
        "Date: Mon, %d Nov 2026 %02d:%02d:%02d +0000" % (day, hh, mm, ss),
        "Message-ID: <%08x.%d@example.org>" % (rng.getrandbits(32), n),
        "MIME-Version: 1.0",
        "X-Mailer: BenchMailer 1.%d" % (n % 10),
        "Content-Type: %s" % ctype,
    ]
    return "\n".join(lines) + "\n"


def finish(text: str, crlf: bool) -> bytes:
    data = text.encode("latin-1")
    return data.replace(b"\n", b"\r\n") if crlf else data


def small_message(rng, n):
    target = rng.randint(3000, 24000)
    b = "=_b%08x" % rng.getrandbits(32)
    kind = rng.random()
    parts = []
    budget = target - 1500
    if kind < 0.25:
        body = text_block(rng, max(budget, 300))
        return headers(rng, n, "text/plain; charset=us-ascii").replace(
            "Content-Type", "Content-Transfer-Encoding: 7bit\nContent-Type") + "\n" + body
    tsize = max(300, int(budget * rng.uniform(0.2, 0.5)))
    txt = text_block(rng, tsize)
    parts.append("Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: quoted-printable\n\n"
                 + qp_encode(txt.replace("regards", "r\u00e9gards").encode("utf-8")))
    html = "<html><body><p>" + text_block(rng, tsize).replace("\n", "</p>\n<p>") + "</p></body></html>\n"
    parts.append("Content-Type: text/html; charset=utf-8\nContent-Transfer-Encoding: quoted-printable\n\n"
                 + qp_encode(html.encode("utf-8")))
    rest = budget - 2 * tsize
    if rest > 600 and kind > 0.5:
        data = rng.randbytes(int(rest * 0.74))
        parts.append("Content-Type: application/octet-stream; name=\"data%d.bin\"\nContent-Transfer-Encoding: base64\n"
                     "Content-Disposition: attachment; filename=\"data%d.bin\"\n\n" % (n, n) + b64_lines(data))
    body = "This is a multi-part message in MIME format.\n"
    for p in parts:
        body += "\n--" + b + "\n" + p
    body += "\n--" + b + "--\n"
    return headers(rng, n, "multipart/mixed; boundary=\"%s\"" % b) + "\n" + body


def large_message(rng, n, megabytes):
    b = "=_L%08x" % rng.getrandbits(32)
    data = rng.randbytes(megabytes * 1024 * 1024)
    body = ("preamble\n\n--" + b + "\nContent-Type: text/plain; charset=us-ascii\n\n" + text_block(rng, 2000)
            + "\n--" + b + "\nContent-Type: application/pdf; name=\"report%d.pdf\"\nContent-Transfer-Encoding: base64\n\n" % n
            + b64_lines(data) + "\n--" + b + "--\n")
    return headers(rng, n, "multipart/mixed; boundary=\"%s\"" % b) + "\n" + body


def qp_message(rng, n, megabytes):
    b = "=_Q%08x" % rng.getrandbits(32)
    raw = bytearray(text_block(rng, megabytes * 1024 * 1024).encode())
    for i in range(0, len(raw), 97):
        raw[i] = rng.randint(128, 255)
    body = ("--" + b + "\nContent-Type: text/plain; charset=iso-8859-1\nContent-Transfer-Encoding: quoted-printable\n\n"
            + qp_encode(bytes(raw)) + "\n--" + b + "--\n")
    return headers(rng, n, "multipart/mixed; boundary=\"%s\"" % b) + "\n" + body


def many_parts_message(n):
    """One message of n parts of one byte each: what every part costs."""
    return ("From: a@example.org\nSubject: parts\nMIME-Version: 1.0\n"
            "Content-Type: multipart/mixed; boundary=b\n\n" + "--b\n\nx\n" * n + "--b--\n")


def main():
    out, which = sys.argv[1], sys.argv[2]
    os.makedirs(out, exist_ok=True)
    rng = random.Random({"small": 1, "large": 2, "qp": 3, "tiny": 4, "maildir": 5, "parts": 6}[which])
    if which == "maildir":
        # A Maildir of 10,000 small messages, as a mail server delivers them,
        # in OUTDIR/Maildir: cur/ with flags in the names, new/ and tmp/ empty.
        box = os.path.join(out, "Maildir")
        for sub in ("cur", "new", "tmp"):
            os.makedirs(os.path.join(box, sub), exist_ok=True)
        for n in range(10000):
            name = "%d.M%dP%d.bench.example.com:2,S" % (1767225600 + n, n, 4000 + n % 97)
            with open(os.path.join(box, "cur", name), "wb") as f:
                f.write(finish(small_message(rng, n), crlf=(n % 3 == 0)))
        return
    if which == "parts":
        with open(os.path.join(out, "parts10k.eml"), "wb") as f:
            f.write(finish(many_parts_message(10000), crlf=False))
        return
    if which in ("small", "tiny"):
        count = 5000 if which == "small" else 50
        for n in range(count):
            msg = small_message(rng, n)
            with open(os.path.join(out, "m%05d.eml" % n), "wb") as f:
                f.write(finish(msg, crlf=(n % 3 == 0)))
    elif which == "large":
        for n in range(5):
            with open(os.path.join(out, "large%d.eml" % n), "wb") as f:
                f.write(finish(large_message(rng, n, 20), crlf=(n % 2 == 1)))
    elif which == "qp":
        for n in range(3):
            with open(os.path.join(out, "qp%d.eml" % n), "wb") as f:
                f.write(finish(qp_message(rng, n, 10), crlf=(n == 1)))
    else:
        sys.exit("unknown set " + which)


if __name__ == "__main__":
    main()

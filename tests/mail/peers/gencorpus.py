#!/usr/bin/python3
"""Writes the generated part of the mail test corpus.

Usage: gencorpus.py OUTDIR [--scale N]

Every message is built by hand from raw byte templates (not by the email
package, so that no reader's own writer shapes the input): multipart/mixed
with a nested alternative, base64, quoted-printable, 7bit and 8bit parts,
uuencoded non-MIME mail, bare LF and bare CR line ends, long lines and a
missing last line end.  Beside the messages it writes manifest.json, which
holds for each file the leaf parts that the message carries, reduced the
way pydump.py reduces them, so that the generator itself is a third
reference.  The output is the same on every run (fixed random seed).
--scale N makes every binary payload N times larger (for the benchmark).
"""
import base64
import binascii
import hashlib
import json
import os
import random
import sys

rng = random.Random(20261212)


def norm(data, binary):
    if binary:
        return data
    return data.replace(b"\r\n", b"\n").replace(b"\r", b"\n").rstrip(b"\n")


def leaf(data, binary, name=None):
    text = norm(data, False)
    return {"name": name, "binary": binary, "size": len(data),
            "sha256": hashlib.sha256(data).hexdigest(),
            "text256": hashlib.sha256(text).hexdigest()}


def b64lines(data, width=76):
    text = base64.b64encode(data)
    return [text[i:i + width] for i in range(0, len(text), width)] or [b""]


def qp_line(line, width=76):
    out = []
    for i, c in enumerate(line):
        last = i == len(line) - 1
        if c == 0x3D or c < 32 and c != 9 or c > 126 or (c in (9, 32) and last):
            out.append(b"=%02X" % c)
        else:
            out.append(bytes([c]))
    lines, cur = [], b""
    for piece in out:
        if len(cur) + len(piece) > width - 1:
            lines.append(cur + b"=")
            cur = b""
        cur += piece
    lines.append(cur)
    return lines


def qp(data):
    """Quoted-printable text of data whose line breaks are CR LF."""
    out = []
    for line in data.split(b"\r\n"):
        out.extend(qp_line(line))
    return out


def uulines(data):
    out = []
    for i in range(0, len(data), 45):
        out.append(binascii.b2a_uu(data[i:i + 45], backtick=True).rstrip(b"\n"))
    out.append(b"`")
    return out


def text_block(lines_count, width=60, seed_words=None):
    words = seed_words or [b"alpha", b"beta", b"gamma", b"delta", b"mail", b"post",
                           b"office", b"line", b"text", b"quill"]
    lines = []
    for _ in range(lines_count):
        line = b""
        while len(line) < width:
            line += rng.choice(words) + b" "
        lines.append(line.rstrip())
    return lines


def blob(n):
    return bytes(rng.getrandbits(8) for _ in range(n))


HEAD = [b"From: Ann Sender <ann@example.org>",
        b"To: Bob <bob@example.net>, \"Doe, J.\" <jdoe@example.net>",
        b"CC: carol@example.com",
        b"Subject: corpus message",
        b"Date: Sat, 12 Dec 2026 10:00:00 +0000"]


class Msg:
    def __init__(self):
        self.lines = []
        self.leaves = []

    def add(self, *lines):
        self.lines.extend(lines)


def write(outdir, manifest, name, msg, eol=b"\r\n", last_eol=True):
    data = eol.join(msg.lines)
    if last_eol:
        data += eol
    with open(os.path.join(outdir, name), "wb") as f:
        f.write(data)
    manifest[name] = {"leaves": msg.leaves}


def mixed_message(scale, nested_alt=True, qp_body=False):
    m = Msg()
    m.add(*HEAD, b"MIME-Version: 1.0",
          b"Content-Type: multipart/mixed; boundary=\"OUTER-1\"", b"",
          b"This is the preamble; readers skip it.", b"--OUTER-1")
    plain = b"\r\n".join(text_block(8))
    html = b"<html><body><p>" + b"</p><p>".join(text_block(4)) + b"</p></body></html>"
    if nested_alt:
        m.add(b"Content-Type: multipart/alternative; boundary=\"INNER-2\"", b"",
              b"--INNER-2", b"Content-Type: text/plain; charset=us-ascii",
              b"Content-Transfer-Encoding: 7bit", b"", *plain.split(b"\r\n"),
              b"--INNER-2", b"Content-Type: text/html; charset=iso-8859-1",
              b"Content-Transfer-Encoding: quoted-printable", b"", *qp(html),
              b"--INNER-2--", b"", b"--OUTER-1")
        m.leaves += [leaf(plain, False), leaf(html, False)]
    else:
        cte = b"quoted-printable" if qp_body else b"7bit"
        body = plain + (b"\r\nna\xefve caf\xe9 = 100%" if qp_body else b"")
        lines = qp(body) if qp_body else body.split(b"\r\n")
        m.add(b"Content-Type: text/plain; charset=iso-8859-1",
              b"Content-Transfer-Encoding: " + cte, b"", *lines, b"--OUTER-1")
        m.leaves.append(leaf(body, False))
    pdf = blob(3000 * scale + 17)
    m.add(b"Content-Type: application/pdf; name=\"report.pdf\"",
          b"Content-Transfer-Encoding: base64",
          b"Content-Disposition: attachment; filename=\"report.pdf\"", b"",
          *b64lines(pdf), b"", b"--OUTER-1")
    m.leaves.append(leaf(pdf, True, "report.pdf"))
    notes = b"\r\n".join(text_block(20 * scale, 70)) + b"\r\nequals = sign\ttab \xe9t\xe9"
    m.add(b"Content-Type: text/plain; name=\"notes.txt\"",
          b"Content-Transfer-Encoding: quoted-printable",
          b"Content-Disposition: attachment; filename=\"notes.txt\"", b"",
          *qp(notes), b"", b"--OUTER-1")
    m.leaves.append(leaf(notes, False, "notes.txt"))
    seven = b"\r\n".join(text_block(10 * scale, 50))
    m.add(b"Content-Type: text/plain; name=\"seven.txt\"",
          b"Content-Transfer-Encoding: 7bit", b"", *seven.split(b"\r\n"), b"--OUTER-1")
    m.leaves.append(leaf(seven, False, "seven.txt"))
    eight = b"Gr\xfc\xdfe aus K\xf6ln\r\n" + b"\r\n".join(text_block(5 * scale, 40))
    m.add(b"Content-Type: text/plain; charset=iso-8859-1; name=\"eight.txt\"",
          b"Content-Transfer-Encoding: 8bit", b"", *eight.split(b"\r\n"), b"--OUTER-1--",
          b"epilogue text")
    m.leaves.append(leaf(eight, False, "eight.txt"))
    return m


def simple_text(body_lines):
    m = Msg()
    m.add(*HEAD, b"MIME-Version: 1.0", b"Content-Type: text/plain; charset=us-ascii",
          b"Content-Transfer-Encoding: 7bit", b"", *body_lines)
    m.leaves.append(leaf(b"\n".join(body_lines), False))
    return m


def generate(outdir, scale=1):
    os.makedirs(outdir, exist_ok=True)
    manifest = {}
    body = text_block(12)
    write(outdir, manifest, "gen_text_crlf.eml", simple_text(body))
    write(outdir, manifest, "gen_text_lf.eml", simple_text(body), eol=b"\n")
    write(outdir, manifest, "gen_text_cr.eml", simple_text(body), eol=b"\r")
    write(outdir, manifest, "gen_text_no_last_eol.eml", simple_text(body), last_eol=False)
    long_body = [b"x" * 300, b"short", b"".join(text_block(1, 2000)), b"y" * 5000]
    write(outdir, manifest, "gen_text_long_lines.eml", simple_text(long_body))

    write(outdir, manifest, "gen_mixed_nested_alt.eml", mixed_message(scale))
    write(outdir, manifest, "gen_mixed_nested_alt_lf.eml", mixed_message(scale), eol=b"\n")
    write(outdir, manifest, "gen_mixed_plain.eml", mixed_message(scale, nested_alt=False))
    write(outdir, manifest, "gen_mixed_qp_body.eml",
          mixed_message(scale, nested_alt=False, qp_body=True))
    write(outdir, manifest, "gen_mixed_no_last_eol.eml", mixed_message(scale), last_eol=False)

    # Top-level alternative: plain text and HTML.
    m = Msg()
    plain = b"\r\n".join(text_block(5))
    html = b"<p>" + b"\r\n".join(text_block(5)) + b"</p>"
    m.add(*HEAD, b"MIME-Version: 1.0",
          b"Content-Type: multipart/alternative; boundary=ALT", b"", b"--ALT",
          b"Content-Type: text/plain", b"", *plain.split(b"\r\n"), b"--ALT",
          b"Content-Type: text/html", b"", *html.split(b"\r\n"), b"--ALT--")
    m.leaves += [leaf(plain, False), leaf(html, False)]
    write(outdir, manifest, "gen_alternative.eml", m)

    # Quoted-printable single part with soft breaks and escapes.
    m = Msg()
    text = b" ".join(text_block(3, 90)) + b"\r\ncaf\xe9 = cr\xe8me\r\n\ttabbed line"
    m.add(*HEAD, b"MIME-Version: 1.0", b"Content-Type: text/plain; charset=iso-8859-1",
          b"Content-Transfer-Encoding: quoted-printable", b"", *qp(text))
    m.leaves.append(leaf(text, False))
    write(outdir, manifest, "gen_single_qp.eml", m)

    # Base64 single-part text.
    m = Msg()
    text = b"\r\n".join(text_block(6))
    m.add(*HEAD, b"MIME-Version: 1.0", b"Content-Type: text/plain",
          b"Content-Transfer-Encoding: base64", b"", *b64lines(text))
    m.leaves.append(leaf(text, False))
    write(outdir, manifest, "gen_single_base64_text.eml", m)

    # Single-part binary without a name.
    m = Msg()
    data = blob(57 * 10 * scale)
    m.add(*HEAD, b"MIME-Version: 1.0", b"Content-Type: application/octet-stream",
          b"Content-Transfer-Encoding: base64", b"", *b64lines(data))
    m.leaves.append(leaf(data, True))
    write(outdir, manifest, "gen_single_binary.eml", m)

    # Base64 written in very long lines (no cut at 255 characters).
    m = Msg()
    data = blob(4000 * scale)
    m.add(*HEAD, b"MIME-Version: 1.0", b"Content-Type: multipart/mixed; boundary=B",
          b"", b"--B", b"Content-Type: text/plain", b"", b"see attached", b"--B",
          b"Content-Type: image/png; name=pic.png", b"Content-Transfer-Encoding: base64",
          b"", *b64lines(data, 1000), b"--B",
          b"Content-Type: text/plain; name=wide.txt", b"", b"w" * 700, b"--B--")
    m.leaves += [leaf(b"see attached", False), leaf(data, True, "pic.png"),
                 leaf(b"w" * 700, False, "wide.txt")]
    write(outdir, manifest, "gen_long_base64_lines.eml", m)

    # Attachments of awkward sizes: empty, multiple of 57, multiple of 3.
    m = Msg()
    sizes = [(0, "empty.bin"), (57 * 3, "m57.bin"), (3 * 31, "m3.bin"), (1, "one.bin")]
    m.add(*HEAD, b"MIME-Version: 1.0", b"Content-Type: multipart/mixed; boundary=S",
          b"", b"--S", b"Content-Type: text/plain", b"", b"sizes", b"--S")
    m.leaves.append(leaf(b"sizes", False))
    for i, (size, name) in enumerate(sizes):
        data = blob(size)
        m.add(b"Content-Type: application/octet-stream; name=" + name.encode(),
              b"Content-Transfer-Encoding: base64", b"", *b64lines(data))
        m.add(b"--S--" if i == len(sizes) - 1 else b"--S")
        m.leaves.append(leaf(data, True, name))
    write(outdir, manifest, "gen_sizes.eml", m)

    # Closing delimiter missing: the last part runs to the end of the data.
    m = Msg()
    data = blob(500)
    m.add(*HEAD, b"MIME-Version: 1.0", b"Content-Type: multipart/mixed; boundary=Z",
          b"", b"--Z", b"Content-Type: text/plain", b"", b"no close", b"--Z",
          b"Content-Type: application/zip; name=a.zip",
          b"Content-Transfer-Encoding: base64", b"", *b64lines(data))
    m.leaves += [leaf(b"no close", False), leaf(data, True, "a.zip")]
    write(outdir, manifest, "gen_missing_close.eml", m)

    # Deeper nesting: mixed > mixed > alternative, then a forwarded part.
    # The nested mixed part is one leaf holding its own lines: only an
    # alternative as the first part is taken apart.
    m = Msg()
    data = blob(700)
    inner = [b"--L2", b"Content-Type: multipart/alternative; boundary=L3", b"", b"--L3",
             b"Content-Type: text/plain", b"", b"inner plain", b"--L3",
             b"Content-Type: text/html", b"", b"<b>inner html</b>", b"--L3--", b"--L2",
             b"Content-Type: application/octet-stream; name=deep.bin",
             b"Content-Transfer-Encoding: base64", b"", *b64lines(data), b"--L2--"]
    m.add(*HEAD, b"MIME-Version: 1.0", b"Content-Type: multipart/mixed; boundary=L1",
          b"", b"--L1", b"Content-Type: text/plain", b"", b"top text", b"--L1",
          b"Content-Type: multipart/mixed; boundary=L2", b"", *inner,
          b"--L1", b"Content-Type: text/plain; name=last.txt", b"", b"last part",
          b"--L1--")
    m.leaves += [leaf(b"top text", False), leaf(b"\r\n".join(inner), False),
                 leaf(b"last part", False, "last.txt")]
    write(outdir, manifest, "gen_deep_nesting.eml", m)

    # Non-MIME mail with uuencoded blocks and text around and between them.
    for eol, suffix in ((b"\r\n", ""), (b"\n", "_lf")):
        m = Msg()
        a = blob(1000 * scale + 5)
        b = blob(90)
        intro = [b"Hello Bob,", b"", b"Begin 100 metres from the gate.",
                 b"begin with the files below"]
        between = [b"", b"And here is the second one:"]
        m.add(*HEAD, b"", *intro, b"begin 644 first.bin", *uulines(a), b"end",
              *between, b"begin 600 second.dat", *uulines(b), b"end", b"", b"Bye.")
        text = b"\n".join(intro + between + [b"", b"Bye."])
        m.leaves += [leaf(text, False), leaf(a, True, "first.bin"),
                     leaf(b, True, "second.dat")]
        write(outdir, manifest, "gen_uuencoded%s.eml" % suffix, m, eol=eol)

    # An 8bit single part with bare CR line ends inside a multipart.
    m = Msg()
    m.add(*HEAD, b"MIME-Version: 1.0", b"Content-Type: multipart/mixed; boundary=CR",
          b"", b"--CR", b"Content-Type: text/plain; charset=iso-8859-1",
          b"Content-Transfer-Encoding: 8bit", b"", b"\xe9t\xe9 line one", b"line two",
          b"--CR", b"Content-Type: application/octet-stream; name=cr.bin",
          b"Content-Transfer-Encoding: base64", b"", *b64lines(b"\x00\x01\x02\r\n\xff"),
          b"--CR--")
    m.leaves += [leaf(b"\xe9t\xe9 line one\nline two", False),
                 leaf(b"\x00\x01\x02\r\n\xff", True, "cr.bin")]
    write(outdir, manifest, "gen_mixed_cr.eml", m, eol=b"\r")

    with open(os.path.join(outdir, "manifest.json"), "w") as f:
        json.dump(manifest, f, indent=1, sort_keys=True)


if __name__ == "__main__":
    scale = 1
    if "--scale" in sys.argv:
        i = sys.argv.index("--scale")
        scale = int(sys.argv[i + 1])
        del sys.argv[i:i + 2]
    generate(sys.argv[1], scale)

#!/usr/bin/python3
"""Checks composed messages with Python's email package (policy=default).

For each file prints one JSON line: the defects the parser registered on
any part, the boundary of every multipart (outermost first), the header
fields as Python decodes them (From, To, Cc, Subject), and the leaf parts as
pydump.py reports them.  A message without MIME-Version is read the way a
uudecoding mail reader reads it: its "begin" ... "end" blocks become binary
leaves named by the begin line, the remaining lines one text leaf.

Usage: pycheck.py FILE...
"""
import binascii
import email
import email.policy
import hashlib
import json
import sys

from pydump import leaves, normalise


def uu_leaves(text):
    body, blocks, block, name = [], [], None, None
    for line in text.split(b"\n"):
        line = line.rstrip(b"\r")
        if block is None and line.startswith(b"begin ") and len(line.split(b" ", 2)) == 3:
            block, name = b"", line.split(b" ", 2)[2].strip(b'"').decode("latin-1")
        elif block is not None and line == b"end":
            blocks.append((name, block))
            block = None
        elif block is not None:
            if line and line != b"`":
                block += binascii.a2b_uu(line)
        else:
            body.append(line)
    out = []
    text_leaf = b"\n".join(body)
    out.append({"name": None, "type": "text/plain", "binary": False, "size": len(text_leaf),
                "sha256": hashlib.sha256(text_leaf).hexdigest(),
                "text256": hashlib.sha256(normalise(text_leaf)).hexdigest()})
    for name, data in blocks:
        out.append({"name": name, "type": "application/octet-stream", "binary": True,
                    "size": len(data), "sha256": hashlib.sha256(data).hexdigest(),
                    "text256": hashlib.sha256(normalise(data)).hexdigest()})
    return out


def check(path):
    with open(path, "rb") as f:
        raw = f.read()
    msg = email.message_from_bytes(raw, policy=email.policy.default)
    boundaries = [p.get_boundary() for p in msg.walk() if p.is_multipart()]
    if msg.get("MIME-Version") is None:
        found = uu_leaves(msg.get_payload(decode=True) or b"")
    else:
        found = leaves(msg)
    return {
        "file": path,
        "defects": [type(d).__name__ for p in msg.walk() for d in p.defects],
        "boundaries": boundaries,
        "from": str(msg.get("From", "")),
        "to": str(msg.get("To", "")),
        "cc": str(msg.get("Cc", "")),
        "subject": str(msg.get("Subject", "")),
        "leaves": found,
    }


if __name__ == "__main__":
    for path in sys.argv[1:]:
        try:
            print(json.dumps(check(path), sort_keys=True))
        except Exception as e:
            print(json.dumps({"file": path, "error": repr(e)}))

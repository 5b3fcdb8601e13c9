#!/usr/bin/python3
"""Reference reading of mail files with Python's email package.

For each file named on the command line prints one JSON line holding the
sender, the subject and the leaf parts in document order.  Each leaf carries
two digests: "sha256" of its decoded bytes and "text256" of the same bytes
read as text, with line ends folded to LF and trailing line ends dropped.
The tests compare raw digests where both readers took the part as binary
(base64 or uuencoded) and text digests otherwise.  Parts
of type message/* (rfc822, delivery-status, external-body, ...) are reported
as leaves without a content hash, since every reader represents their inner
structure differently.

Usage: pydump.py [--bench N] FILE...
  --bench N  parse every file N times, compose it again and print the
             seconds spent on each instead of the JSON lines.
"""
import email
import email.policy
import hashlib
import json
import sys
import time


def normalise(data):
    data = data.replace(b"\r\n", b"\n").replace(b"\r", b"\n")
    return data.rstrip(b"\n")


def leaf_of(part):
    ctype = part.get_content_type()
    cte = str(part.get("Content-Transfer-Encoding", "")).strip().lower()
    name = part.get_filename()
    if ctype.startswith("message/") or part.is_multipart():
        return {"name": name, "type": ctype, "sha256": None, "size": -1}
    binary = cte == "base64" or cte.startswith("x-uu") or cte == "uuencode"
    data = part.get_payload(decode=True) or b""
    return {"name": name, "type": ctype, "binary": binary, "size": len(data),
            "sha256": hashlib.sha256(data).hexdigest(),
            "text256": hashlib.sha256(normalise(data)).hexdigest()}


def leaves(msg):
    out = []
    stack = [msg]
    while stack:
        part = stack.pop()
        if part.get_content_type().startswith("message/"):
            out.append(leaf_of(part))
            continue
        if part.is_multipart():
            payload = part.get_payload()
            if isinstance(payload, list):
                stack.extend(reversed(payload))
                continue
        out.append(leaf_of(part))
    return out


def dump(path):
    with open(path, "rb") as f:
        raw = f.read()
    msg = email.message_from_bytes(raw, policy=email.policy.default)
    return {
        "file": path,
        "from": str(msg.get("From", "")),
        "subject": str(msg.get("Subject", "")),
        "leaves": leaves(msg),
        "defects": [type(d).__name__ for p in msg.walk() for d in p.defects],
    }


def bench(paths, rounds):
    datas = []
    for p in paths:
        with open(p, "rb") as f:
            datas.append(f.read())
    parse = compose = 0.0
    for _ in range(rounds):
        msgs = []
        t0 = time.perf_counter()
        for d in datas:
            m = email.message_from_bytes(d, policy=email.policy.default)
            for part in m.walk():
                if not part.is_multipart():
                    part.get_payload(decode=True)
            msgs.append(m)
        t1 = time.perf_counter()
        for m in msgs:
            m.as_bytes()
        t2 = time.perf_counter()
        parse += t1 - t0
        compose += t2 - t1
    print(json.dumps({"parse": parse, "compose": compose}))


def main(argv):
    if len(argv) > 2 and argv[1] == "--bench":
        bench(argv[3:], int(argv[2]))
        return 0
    for path in argv[1:]:
        try:
            print(json.dumps(dump(path), sort_keys=True))
        except Exception as e:  # a reader failure is itself a result
            print(json.dumps({"file": path, "error": repr(e)}))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

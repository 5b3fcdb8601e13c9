#!/usr/bin/python3
"""Reads a message file with Python's email package and prints what it
found: "defects N", then one line per leaf part: its file name (or "-"),
its content type and the SHA-256 of its decoded payload."""
import email
import email.policy
import hashlib
import sys

with open(sys.argv[1], "rb") as f:
    message = email.message_from_binary_file(f, policy=email.policy.default)
defects = len(message.defects) + sum(len(p.defects) for p in message.walk())
print("defects", defects)
print("subject", message["subject"])
for part in message.walk():
    if part.is_multipart():
        continue
    payload = part.get_payload(decode=True) or b""
    print(part.get_filename() or "-", part.get_content_type(), hashlib.sha256(payload).hexdigest())

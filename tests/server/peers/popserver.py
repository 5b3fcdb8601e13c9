#!/usr/bin/python3
"""A scripted POP3 provider for the poller tests and benchmarks.

Usage: popserver.py ADDRESS PORT MAILDROP [--no-uidl] [--per-user] [--quit-unanswered]
                    [--quit-lost] [--uids FILE] [--pace BYTES_PER_SECOND] [--claim COUNT]

MAILDROP is a folder holding the mailbox: one file per message, taken in
the order of their names.  A file named *.endless serves a message that
never ends (header lines, then body lines for as long as the client reads);
a file named *.size holds a decimal number and serves a message of that
many bytes (a second number is the size LIST claims for it); a file named
*.trickle is served as it is but a byte every quarter second; a file named
*.paced is served as any other but at the pace --pace gives (2048 bytes a
second without it), a tenth of it every tenth of a second; any other file
is served as it is (CR LF line ends, dot-stuffed on the way out).  LIST
gives a file's size (an endless one claims 1000 bytes).  DELE marks, QUIT removes the marked files; a session that
ends without QUIT removes nothing, as RFC 1939 has it.  Every command line
is appended to MAILDROP/../session.log.  One session at a time; prints
"ready" once listening.  With --per-user, MAILDROP/USER is the mailbox of
the user that USER names.  With --quit-unanswered, QUIT closes the
connection without an answer and removes nothing, as a line lost at that
moment does; with --quit-lost, QUIT removes the marked files and then closes
without an answer, as a line lost just after does.  UIDL gives each
message's file name as its unique id; with --uids, line n of FILE (read at
each UIDL, whatever it holds) is the unique id of message n.  With --claim,
the mailbox claims COUNT messages: those past the files are listed (LIST
claims 1000 bytes, UIDL gives "phantom-n") but RETR and DELE refuse them.
"""
import argparse
import os
import socket
import time

LINE = b"x" * 78 + b"\r\n"
HEADER = b"From: dan@remote.test\r\nTo: alice@example.com\r\nSubject: %s\r\n\r\n"


def messages(maildrop):
    return sorted(name for name in os.listdir(maildrop) if not name.startswith("."))


def sizes(path):
    """The bytes served and the bytes LIST claims."""
    if path.endswith(".endless"):
        return None, 1000
    if path.endswith(".size"):
        with open(path) as f:
            words = f.read().split()
        return int(words[0]), int(words[-1])
    return os.path.getsize(path), os.path.getsize(path)


def send_retr(conn, path, name, pace):
    conn.sendall(b"+OK message follows\r\n")
    header = HEADER % name.encode()
    if path.endswith(".endless"):
        conn.sendall(header)
        block = LINE * 800
        while True:
            conn.sendall(block)
    if path.endswith(".size"):
        left = sizes(path)[0] - len(header)
        conn.sendall(header)
        block = LINE * 800
        while left >= len(block):
            conn.sendall(block)
            left -= len(block)
        while left >= len(LINE):
            conn.sendall(LINE)
            left -= len(LINE)
        conn.sendall(b"y" * max(left - 2, 0) + (b"\r\n" if left >= 2 else b""))
        conn.sendall(b".\r\n")
        return
    with open(path, "rb") as f:
        data = f.read()
    if path.endswith(".trickle"):
        for byte in data + b".\r\n":
            conn.sendall(bytes([byte]))
            time.sleep(0.25)
        return
    lines = data.split(b"\r\n")
    if lines and lines[-1] == b"":
        lines.pop()
    out = b"".join((b"." + l if l.startswith(b".") else l) + b"\r\n" for l in lines) + b".\r\n"
    if path.endswith(".paced"):
        piece = max(pace // 10, 1)
        for start in range(0, len(out), piece):
            conn.sendall(out[start:start + piece])
            time.sleep(0.1)
        return
    conn.sendall(out)


def unique_ids(args, files):
    if not args.uids:
        return [name.encode() for name in files]
    with open(args.uids, "rb") as f:
        return f.read().split(b"\n")


def listing(args, files, marked):
    """The data of UIDL without an argument."""
    ids = unique_ids(args, files)
    lines = [b"%d %s\r\n" % (n, ids[n - 1]) for n in range(1, len(files) + 1) if n not in marked]
    lines.extend(b"%d phantom-%d\r\n" % (n, n) for n in range(len(files) + 1, args.claim + 1))
    return b"".join(lines)


def session(conn, args, log):
    maildrop = args.maildrop
    files = [] if args.per_user else messages(maildrop)
    marked = set()
    reader = conn.makefile("rb")
    conn.sendall(b"+OK scripted provider ready\r\n")
    while True:
        raw = reader.readline()
        if not raw:
            return
        line = raw.rstrip(b"\r\n").decode("latin-1")
        log.write(line + "\n")
        log.flush()
        word = line.split(" ")
        command = word[0].upper()
        number = int(word[1]) if len(word) > 1 and word[1].isdigit() else 0
        known = 1 <= number <= len(files) and number not in marked
        phantom = len(files) < number <= args.claim
        path = os.path.join(maildrop, files[number - 1]) if known else ""
        if command == "USER" and args.per_user:
            maildrop = os.path.join(args.maildrop, word[1] if len(word) > 1 else "")
            files = messages(maildrop) if os.path.isdir(maildrop) else []
            conn.sendall(b"+OK\r\n")
        elif command in ("USER", "PASS", "NOOP", "RSET"):
            if command == "RSET":
                marked.clear()
            conn.sendall(b"+OK\r\n")
        elif command == "STAT":
            conn.sendall(b"+OK %d 0\r\n" % max(len(files), args.claim))
        elif command == "LIST" and known:
            conn.sendall(b"+OK %d %d\r\n" % (number, sizes(path)[1]))
        elif command == "LIST" and phantom:
            conn.sendall(b"+OK %d 1000\r\n" % number)
        elif command == "UIDL" and known and not args.no_uidl:
            conn.sendall(b"+OK %d %s\r\n" % (number, unique_ids(args, files)[number - 1]))
        elif command == "UIDL" and len(word) == 1 and not args.no_uidl:
            conn.sendall(b"+OK\r\n" + listing(args, files, marked) + b".\r\n")
        elif command == "RETR" and known:
            send_retr(conn, path, files[number - 1], args.pace)
        elif command == "DELE" and known:
            marked.add(number)
            conn.sendall(b"+OK marked\r\n")
        elif command == "QUIT" and args.quit_unanswered:
            return
        elif command == "QUIT":
            for n in marked:
                os.remove(os.path.join(maildrop, files[n - 1]))
            if not args.quit_lost:
                conn.sendall(b"+OK bye\r\n")
            return
        else:
            conn.sendall(b"-ERR no\r\n")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("address")
    parser.add_argument("port", type=int)
    parser.add_argument("maildrop")
    parser.add_argument("--no-uidl", action="store_true")
    parser.add_argument("--per-user", action="store_true")
    parser.add_argument("--quit-unanswered", action="store_true")
    parser.add_argument("--quit-lost", action="store_true")
    parser.add_argument("--uids")
    parser.add_argument("--pace", type=int, default=2048)
    parser.add_argument("--claim", type=int, default=0)
    args = parser.parse_args()
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((args.address, args.port))
    listener.listen(5)
    print("ready", flush=True)
    log_path = os.path.join(os.path.dirname(os.path.abspath(args.maildrop)), "session.log")
    with open(log_path, "a") as log:
        while True:
            conn, _ = listener.accept()
            # A reply goes out at once, not held back for the client's
            # acknowledgement of the one before.
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            try:
                session(conn, args, log)
            except OSError:
                pass  # the client went away in the middle of a reply
            finally:
                conn.close()


if __name__ == "__main__":
    main()

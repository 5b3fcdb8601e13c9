#!/usr/bin/python3
"""A scripted Hayes modem on a pseudo-terminal, for the modem component's tests.

It opens a pty pair, links --link to the terminal side and answers AT
commands on it as a modem does: echo (ATE0/ATE1), "OK", "ERROR" for a command
it does not know, "RING" on SIGUSR1 (--rings times, --ring-interval ms
apart), the --answer result after ATA, the result given for a number after
ATD (--dial NUMBER=RESULT; "NONE" stays silent), any character during a
call attempt aborts it with "NO CARRIER", and in data mode the escape
sequence "+++" with its guard times (--guard ms of silence before and after)
returns to command mode with "OK".  With --split every result goes out in
two writes --split-gap ms apart, cut at --split-at bytes.

Every event is logged, one line each, to --log: "<ms> <EVENT> <text>".
"""

import argparse
import os
import select
import signal
import sys
import time
import tty


def now_ms():
    return time.monotonic() * 1000.0


class FakeModem:
    def __init__(self, args):
        self.args = args
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)
        self.log_file = open(args.log, "a", buffering=1)
        self.start = now_ms()
        self.echo = True
        self.line = b""
        self.data_mode = False
        self.pending = []        # (due ms, bytes) writes
        self.call_pending = False
        self.call_outcome = ""
        self.call_due = None
        self.rings_left = 0
        self.next_ring = 0.0
        self.last_data = now_ms()
        self.pluses = 0
        self.plus_time = 0.0
        self.dial = dict(item.split("=", 1) for item in args.dial)

    def log(self, event, text=""):
        self.log_file.write("%d %s %s\n" % (now_ms() - self.start, event, text))

    # --- output ---------------------------------------------------------

    def result(self, text, delay=0.0):
        data = b"\r\n" + text.encode() + b"\r\n"
        due = now_ms() + delay
        if self.args.split and len(data) > 1:
            cut = min(max(self.args.split_at, 1), len(data) - 1)
            self.pending.append((due, data[:cut]))
            self.pending.append((due + self.args.split_gap, data[cut:]))
        else:
            self.pending.append((due, data))
        self.log("TX", text)

    def flush_due(self):
        t = now_ms()
        keep = []
        for due, data in self.pending:
            if due <= t:
                os.write(self.master, data)
            else:
                keep.append((due, data))
        self.pending = keep

    # --- commands -------------------------------------------------------

    def command(self, line):
        text = line.decode(errors="replace").strip().upper()
        if not text:
            return
        self.log("RX", text)
        if not text.startswith("AT"):
            return
        body = text[2:]
        i = 0
        while i < len(body):
            c = body[i]
            i += 1
            if c == "Z":
                self.echo = True
            elif c in "EQVXLMH":
                value = body[i] if i < len(body) and body[i].isdigit() else "0"
                if i < len(body) and body[i].isdigit():
                    i += 1
                if c == "E":
                    self.echo = value == "1"
                if c == "H":
                    self.log("HANGUP")
            elif c == "&":
                i += 2
            elif c == "S":
                while i < len(body) and (body[i].isdigit() or body[i] in "=?"):
                    i += 1
            elif c == "A":
                self.log("ANSWER")
                return self.start_call(self.args.answer)
            elif c == "D":
                number = body[i:].lstrip("TP")
                self.log("DIAL", number)
                return self.start_call(self.dial.get(number, "NO CARRIER"))
            elif c == " ":
                continue
            else:
                return self.result("ERROR")
        self.result("OK")

    def start_call(self, outcome):
        self.call_pending = True
        self.call_outcome = outcome
        self.call_due = None if outcome == "NONE" else now_ms() + self.args.connect_delay

    def finish_call(self):
        self.call_pending = False
        self.result(self.call_outcome)
        if self.call_outcome.startswith("CONNECT"):
            self.data_mode = True
            self.last_data = now_ms()
            self.pluses = 0

    # --- input ----------------------------------------------------------

    def receive(self, data):
        if self.call_pending:
            self.call_pending = False
            self.log("ABORT")
            self.result("NO CARRIER")
            return
        for byte in data:
            b = bytes([byte])
            if self.data_mode:
                self.data_byte(b)
                continue
            if self.echo:
                os.write(self.master, b)
            if b == b"\r":
                line, self.line = self.line, b""
                self.command(line)
            elif b != b"\n":
                self.line += b

    def data_byte(self, b):
        t = now_ms()
        guard = self.args.guard
        if b == b"+" and (self.pluses > 0 or t - self.last_data >= guard):
            self.pluses += 1
            self.plus_time = t
            if self.pluses == 3:
                self.log("PLUS3")
        else:
            if self.pluses:
                self.log("DATA", "escape broken")
            self.pluses = 0
        self.last_data = t

    def check_escape(self):
        if self.data_mode and self.pluses == 3 and now_ms() - self.plus_time >= self.args.guard:
            self.log("ESCAPE")
            self.data_mode = False
            self.pluses = 0
            self.result("OK")

    def check_rings(self):
        if self.rings_left > 0 and now_ms() >= self.next_ring:
            self.rings_left -= 1
            self.next_ring = now_ms() + self.args.ring_interval
            self.result("RING")

    def check_call(self):
        if self.call_pending and self.call_due is not None and now_ms() >= self.call_due:
            self.finish_call()

    def ring(self, *_):
        self.rings_left = self.args.rings
        self.next_ring = now_ms()

    def run(self):
        name = os.ttyname(self.slave)
        if os.path.lexists(self.args.link):
            os.unlink(self.args.link)
        os.symlink(name, self.args.link)
        signal.signal(signal.SIGUSR1, self.ring)
        signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
        self.log("READY", name)
        while True:
            try:
                ready, _, _ = select.select([self.master], [], [], 0.01)
            except InterruptedError:
                ready = []
            if ready:
                try:
                    data = os.read(self.master, 4096)
                except OSError:
                    data = b""
                if data:
                    self.receive(data)
            self.check_call()
            self.check_escape()
            self.check_rings()
            self.flush_due()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--link", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--answer", default="CONNECT 14400/ARQ/V42BIS")
    parser.add_argument("--dial", action="append", default=[])
    parser.add_argument("--rings", type=int, default=2)
    parser.add_argument("--ring-interval", type=float, default=300.0)
    parser.add_argument("--connect-delay", type=float, default=100.0)
    parser.add_argument("--guard", type=float, default=300.0)
    parser.add_argument("--split", action="store_true")
    parser.add_argument("--split-at", type=int, default=6)
    parser.add_argument("--split-gap", type=float, default=60.0)
    FakeModem(parser.parse_args()).run()


if __name__ == "__main__":
    main()

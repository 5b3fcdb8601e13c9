#!/usr/bin/python3
"""A recording SMTP server for the SMTP client's tests (python3-aiosmtpd).

Usage: smtpserver.py ADDRESS PORT OUTDIR [--refuse-helo-host] [--multiline]

Every message received is written to OUTDIR/msg-N.eml exactly as it
arrived (after the transparency dots are taken off); OUTDIR/session.log
gets one line per command (HELO, MAIL, RCPT).  A recipient whose address
holds "refuse" is refused with 550.  --refuse-helo-host refuses "HELO
name" but takes a bare "HELO"; --multiline makes the greeting and the HELO
reply multi-line.  Prints "ready" once listening.
"""
import asyncio
import os
import sys

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import SMTP

from peerserve import serve_until_stopped


class Recorder:
    def __init__(self, outdir):
        self.outdir = outdir
        self.count = 0

    def log(self, line):
        with open(os.path.join(self.outdir, "session.log"), "a") as log:
            log.write(line + "\n")

    async def handle_MAIL(self, server, session, envelope, address, options):
        self.log("MAIL " + address)
        envelope.mail_from = address
        return "250 OK"

    async def handle_RCPT(self, server, session, envelope, address, options):
        self.log("RCPT " + address)
        if "refuse" in address:
            return "550 No such user here"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        path = os.path.join(self.outdir, "msg-%d.eml" % self.count)
        self.count += 1
        with open(path + ".part", "wb") as out:
            out.write(envelope.original_content)
        os.rename(path + ".part", path)
        self.log("DATA %d bytes" % len(envelope.original_content))
        return "250 Message accepted"


class TestSMTP(SMTP):
    refuse_helo_host = False
    multiline = False

    async def push(self, status):
        if self.multiline and status.startswith("220 ") and not getattr(self, "greeted", False):
            self.greeted = True
            await super().push("220-a greeting")
            await super().push("220-of three lines")
        await super().push(status)

    async def smtp_HELO(self, hostname):
        hostname = hostname or ""
        self.event_handler.log("HELO " + hostname)
        if self.refuse_helo_host and hostname:
            await self.push("501 I do not know you")
            return
        self._set_rset_state()
        self.session.host_name = hostname or "anonymous"
        if self.multiline:
            await self.push("250-first line")
            await self.push("250-second line")
        await self.push("250 HELO accepted")


class TestController(Controller):
    def factory(self):
        return TestSMTP(self.handler, decode_data=False, enable_SMTPUTF8=False,
                        ident="test peer")


def main():
    address, port, outdir = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    TestSMTP.refuse_helo_host = "--refuse-helo-host" in sys.argv
    TestSMTP.multiline = "--multiline" in sys.argv
    os.makedirs(outdir, exist_ok=True)
    controller = TestController(Recorder(outdir), hostname=address, port=port)
    serve_until_stopped(controller)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""A recording mail exchanger for the outbound delivery tests (python3-aiosmtpd).

Usage: mxserver.py ADDRESS PORT OUTDIR [--refuse-rcpt TEXT] [--refuse-rcpt-reply REPLY]
                   [--data-reply REPLY] [--data-command-reply REPLY] [--mail-reply REPLY]
                   [--greeting REPLY] [--silent] [--drop-at WHEN] [--greeting-lines N]
                   [--rcpt-lines N] [--hold-from N] [--refuse-connection N] [--log-connections]
                   [--idle-close SECONDS] [--idle-close-by 421|close|reset] [--data-delay SECONDS]

Every message received is written to OUTDIR/msg-N.eml exactly as it arrived
(after the transparency dots are taken off) and its envelope to
OUTDIR/msg-N.env ("MAIL addr" and "RCPT addr" lines); OUTDIR/session.log gets
every command line as the client sent it.  A recipient address holding TEXT
is refused with 550 (or with --refuse-rcpt-reply).  --data-reply answers the end of the data with REPLY
(nothing is stored); --data-command-reply answers the DATA command itself,
--mail-reply the MAIL command.  --hold-from N stores message N and later
ones but never answers their end of data.
--greeting answers a new connection with REPLY instead of 220; --silent
accepts connections and never greets; --drop-at closes the connection
without a reply at MAIL, RCPT, DATA or END (the end of the data, nothing
stored).  --greeting-lines sends N "220-" lines before the "220 " line; --rcpt-lines
answers each accepted recipient with a reply of N lines.
--refuse-connection N greets the Nth connection (from 1) with "421 4.7.0
Too many connections from your host" and closes it, as a server that
limits its clients' connections does; --log-connections writes
"connected" and "closed" to session.log for each connection.
--idle-close closes a connection that has sent nothing for SECONDS with
"421 4.4.2 idle timeout", as a busy server does (--idle-close-by close:
without a word; reset: with a reset); --data-delay answers the
end of the data SECONDS late.  Prints "ready" once listening.
"""
import argparse
import asyncio
import os
import socket
import struct
import sys

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import SMTP

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "inet", "peers"))
from peerserve import serve_until_stopped  # noqa: E402


class Recorder:
    def __init__(self, args):
        self.args = args
        self.count = 0

    def log(self, line):
        with open(os.path.join(self.args.outdir, "session.log"), "a") as log:
            log.write(line + "\n")

    async def handle_RCPT(self, server, session, envelope, address, options):
        if self.args.refuse_rcpt and self.args.refuse_rcpt in address:
            return self.args.refuse_rcpt_reply
        envelope.rcpt_tos.append(address)
        lines = ["250-recipient line %d" % (n + 1) for n in range(self.args.rcpt_lines - 1)]
        return "\r\n".join(lines + ["250 OK"])

    async def handle_DATA(self, server, session, envelope):
        if self.args.data_delay > 0:
            await asyncio.sleep(self.args.data_delay)
        if self.args.drop_at == "END":
            self.log("dropped at END")
            server.transport.close()
            return "421 4.4.2 dropped"  # never reaches the client
        if self.args.data_reply:
            return self.args.data_reply
        path = os.path.join(self.args.outdir, "msg-%d" % self.count)
        self.count += 1
        with open(path + ".env", "w") as env:
            env.write("MAIL %s\n" % envelope.mail_from)
            for rcpt in envelope.rcpt_tos:
                env.write("RCPT %s\n" % rcpt)
        with open(path + ".part", "wb") as out:
            out.write(envelope.original_content)
        os.rename(path + ".part", path + ".eml")
        if self.args.hold_from >= 0 and self.count - 1 >= self.args.hold_from:
            await asyncio.sleep(3600)
        return "250 2.0.0 Message accepted"


class RecordingSMTP(SMTP):
    args = None
    # The clients' connections are counted once the controller has checked
    # its own server with a connection of its own.
    counting = False
    connections = 0
    open_connections = 0

    def connection_made(self, transport):
        self.number = 0
        if RecordingSMTP.counting:
            RecordingSMTP.connections += 1
            RecordingSMTP.open_connections += 1
            self.number = RecordingSMTP.connections
            if self.args.log_connections:
                self.event_handler.log("connected")
        # One connection at a time from a client, as a server that limits
        # each client's connections does: judged as the connection comes.
        self.over_limit = self.args.one_connection and RecordingSMTP.open_connections > 1
        self.idle_timer = None
        super().connection_made(transport)
        self._arm_idle_timer()

    def _arm_idle_timer(self):
        if self.args.idle_close <= 0:
            return
        if self.idle_timer is not None:
            self.idle_timer.cancel()
        self.idle_timer = asyncio.get_running_loop().call_later(self.args.idle_close, self._idle_close)

    def _idle_close(self):
        self.event_handler.log("idle timeout")
        if self.args.idle_close_by == "421":
            self.transport.write(b"421 4.4.2 idle timeout\r\n")
        elif self.args.idle_close_by == "reset":
            sock = self.transport.get_extra_info("socket")
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.transport.close()

    def data_received(self, data):
        self._arm_idle_timer()
        super().data_received(data)

    def connection_lost(self, error):
        if self.idle_timer is not None:
            self.idle_timer.cancel()
        if self.number:
            RecordingSMTP.open_connections -= 1
            if self.args.log_connections:
                self.event_handler.log("closed")
        super().connection_lost(error)

    def _refused(self):
        return self.number == self.args.refuse_connection or self.over_limit

    async def push(self, status):
        if status.startswith("220 ") and not getattr(self, "greeted", False):
            self.greeted = True
            if self._refused():
                self.event_handler.log("refused connection %d" % self.number)
                await super().push("421 4.7.0 Too many connections from your host")
                self.transport.close()
                return
            if self.args.silent:
                self.event_handler.log("silent")
                await asyncio.sleep(3600)
                return
            if self.args.greeting:
                status = self.args.greeting
            for n in range(self.args.greeting_lines):
                await super().push("220-greeting line %d" % (n + 1))
        await super().push(status)

    def _trace(self, line):
        self.event_handler.log(line)

    def _dropped(self, command):
        if self.args.drop_at != command:
            return False
        self._trace("dropped at " + command)
        self.transport.close()
        return True

    async def smtp_HELO(self, arg):
        self._trace("HELO " + (arg or ""))
        await super().smtp_HELO(arg)

    async def smtp_MAIL(self, arg):
        self._trace("MAIL " + (arg or ""))
        if self._dropped("MAIL"):
            return
        if self.args.mail_reply:
            await self.push(self.args.mail_reply)
            return
        await super().smtp_MAIL(arg)

    async def smtp_RCPT(self, arg):
        self._trace("RCPT " + (arg or ""))
        if self._dropped("RCPT"):
            return
        await super().smtp_RCPT(arg)

    async def smtp_DATA(self, arg):
        self._trace("DATA")
        if self._dropped("DATA"):
            return
        if self.args.data_command_reply:
            await self.push(self.args.data_command_reply)
            return
        await super().smtp_DATA(arg)

    async def smtp_QUIT(self, arg):
        self._trace("QUIT")
        await super().smtp_QUIT(arg)


class RecordingController(Controller):
    def factory(self):
        return RecordingSMTP(self.handler, decode_data=False, enable_SMTPUTF8=False, ident="mx peer")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("address")
    parser.add_argument("port", type=int)
    parser.add_argument("outdir")
    parser.add_argument("--refuse-rcpt", default="")
    parser.add_argument("--refuse-rcpt-reply", default="550 5.1.1 No such user here")
    parser.add_argument("--greeting", default="")
    parser.add_argument("--silent", action="store_true")
    parser.add_argument("--drop-at", default="", choices=["", "MAIL", "RCPT", "DATA", "END"])
    parser.add_argument("--data-reply", default="")
    parser.add_argument("--data-command-reply", default="")
    parser.add_argument("--mail-reply", default="")
    parser.add_argument("--hold-from", type=int, default=-1)
    parser.add_argument("--greeting-lines", type=int, default=0)
    parser.add_argument("--rcpt-lines", type=int, default=1)
    parser.add_argument("--refuse-connection", type=int, default=0)
    parser.add_argument("--log-connections", action="store_true")
    parser.add_argument("--one-connection", action="store_true")
    parser.add_argument("--idle-close", type=float, default=0)
    parser.add_argument("--idle-close-by", default="421", choices=["421", "close", "reset"])
    parser.add_argument("--data-delay", type=float, default=0)
    args = parser.parse_args()
    os.makedirs(args.outdir, exist_ok=True)
    RecordingSMTP.args = args
    controller = RecordingController(Recorder(args), hostname=args.address, port=args.port)
    serve_until_stopped(controller, started=lambda: setattr(RecordingSMTP, "counting", True))


if __name__ == "__main__":
    main()

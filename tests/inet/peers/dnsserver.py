#!/usr/bin/python3
"""A scripted DNS server for the MX resolver's tests (python3-dnslib).

Usage: dnsserver.py ADDRESS [PORT]

Answers every query on ADDRESS:PORT (default 53) by the first label of the
asked name: well-formed answers built with dnslib, malformed ones written
byte by byte.  The first query for a name whose first label is
"dropfirst" goes unanswered, as a datagram lost on the way; the ones after
it get one exchanger.  Prints "ready" once bound.
"""
import socket
import struct
import sys

from dnslib import CNAME, DNSRecord, MX, QTYPE, RR, TXT


def name_wire(name):
    out = b""
    for label in name.rstrip(".").split("."):
        out += bytes([len(label)]) + label.encode()
    return out + b"\0"


def header(qid, flags, qd=1, an=0):
    return struct.pack(">HHHHHH", qid, flags, qd, an, 0, 0)


def question(qname):
    return name_wire(qname) + struct.pack(">HH", 15, 1)


def record(owner, rtype, rdata, rdlength=None):
    if rdlength is None:
        rdlength = len(rdata)
    return owner + struct.pack(">HHIH", rtype, 1, 300, rdlength) + rdata


def ptr(offset):
    return struct.pack(">H", 0xC000 | offset)


QNAME_AT = 12
RESPONSE = 0x8180  # QR, RD, RA


def raw(kind, qid, qname):
    q = question(qname)
    head = header(qid, RESPONSE, an=1)
    mx = lambda exchange: struct.pack(">H", 10) + exchange  # noqa: E731
    if kind == "wrongid":
        return header(qid ^ 0x5A5A, RESPONSE, an=1) + q + record(ptr(QNAME_AT), 15, mx(name_wire("mx.test")))
    if kind == "notresponse":
        return header(qid, 0x0100, an=1) + q + record(ptr(QNAME_AT), 15, mx(name_wire("mx.test")))
    if kind == "truncated":
        whole = head + q + record(ptr(QNAME_AT), 15, mx(name_wire("mx.test")))
        return whole[:-5]
    if kind == "tcpartial":
        first = record(ptr(QNAME_AT), 15, mx(name_wire("mx1.test")))
        second = record(ptr(QNAME_AT), 15, mx(name_wire("mx2.test")))
        return header(qid, RESPONSE | 0x0200, an=2) + q + first + second[:7]
    if kind == "tcempty":  # as unbound sends an MX set too large for a datagram
        return header(qid, RESPONSE | 0x0200, an=0) + q
    if kind == "loop":
        start = len(head + q) + 2 + 10 + 2  # owner pointer, fixed fields, preference
        return head + q + record(ptr(QNAME_AT), 15, mx(b"\x02mx" + ptr(start)))
    if kind == "forward":
        start = len(head + q) + 2 + 10 + 2
        return head + q + record(ptr(QNAME_AT), 15, mx(ptr(start + 2) + name_wire("mx.test")))
    if kind == "outofrange":
        return head + q + record(ptr(QNAME_AT), 15, mx(b"\x02mx" + ptr(0x3F00)))
    if kind == "rdlong":
        data = mx(name_wire("mx.example.test"))
        return head + q + record(ptr(QNAME_AT), 15, data, rdlength=6)
    if kind == "longlabel":
        return head + q + record(ptr(QNAME_AT), 15, mx(bytes([64]) + b"a" * 64 + b"\0"))
    if kind == "longname":
        long_name = b"".join(bytes([63]) + bytes([0x61 + i]) * 63 for i in range(4)) + b"\0"
        return head + q + record(ptr(QNAME_AT), 15, mx(long_name))
    if kind == "question":
        return head + question("other.test") + record(ptr(QNAME_AT), 15, mx(name_wire("mx.test")))
    if kind == "highptr":
        # A TXT record pushes the rest beyond offset 255; the domain is then
        # written out again and named through a pointer to that copy.
        text = b"\xfa" + b"t" * 250
        body = head[:6] + struct.pack(">HHH", 3, 0, 0) + q
        body += record(ptr(QNAME_AT), 16, text)
        owner_at = len(body)
        assert owner_at > 255
        body += record(name_wire(qname), 15, mx(b"\x03mx1" + ptr(owner_at)))
        body += record(ptr(owner_at), 15, struct.pack(">H", 5) + b"\x03mx2" + ptr(owner_at))
        return body
    return None


DROPPED = set()


def answer(data):
    request = DNSRecord.parse(data)
    qname = str(request.q.qname).rstrip(".")
    kind = qname.split(".")[0]
    if kind == "silent":
        return None
    if kind == "dropfirst" and qname not in DROPPED:
        DROPPED.add(qname)
        return None
    packet = raw(kind, request.header.id, qname)
    if packet is not None:
        return packet
    reply = request.reply()
    if kind == "nxdomain":
        reply.header.rcode = 3
    elif kind == "servfail":
        reply.header.rcode = 2
    elif kind == "cname":
        reply.add_answer(RR(qname, QTYPE.CNAME, rdata=CNAME("real.test"), ttl=60))
        for pref, host in ((20, "mx-b.real.test"), (10, "mx-a.real.test"), (20, "mx-c.real.test")):
            reply.add_answer(RR("real.test", QTYPE.MX, rdata=MX(host, pref), ttl=60))
    elif kind == "three":
        for pref, host in ((30, "c.mx.test"), (10, "a.mx.test"), (20, "b.mx.test")):
            reply.add_answer(RR(qname, QTYPE.MX, rdata=MX(host, pref), ttl=60))
    elif kind == "dropfirst":
        reply.add_answer(RR(qname, QTYPE.MX, rdata=MX("mx.after.test", 10), ttl=60))
    elif kind == "txt":
        reply.add_answer(RR(qname, QTYPE.TXT, rdata=TXT("no mail here"), ttl=60))
    return reply.pack()


def main():
    address = sys.argv[1]
    port = int(sys.argv[2]) if len(sys.argv) > 2 else 53
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((address, port))
    print("ready", flush=True)
    while True:
        data, peer = sock.recvfrom(4096)
        try:
            packet = answer(data)
        except Exception as error:  # a query the script cannot read: say so, go on
            print("cannot answer:", error, flush=True)
            continue
        if packet is not None:
            sock.sendto(packet, peer)


if __name__ == "__main__":
    main()

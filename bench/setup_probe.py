#!/usr/bin/python3
"""A resident set-up probe: one process, already running when its clock starts, that sends a DNS
query for a name to the device's resolver, then pings the address of the answer until the first
echo reply, and prints the times from the query's send: "LOOKUP_US TOTAL_US ADDRESS ECHOES".

    setup_probe.py NAME [RESOLVER]      (RESOLVER defaults to 127.0.0.1; needs root for ICMP)

Unlike dig and ping started by a shell, nothing of a program's own start is counted: the sockets
are open before the query leaves. An echo that finds no link yet is sent again after 1 ms;
ECHOES tells how many were sent before the reply came.
"""
import os
import random
import select
import socket
import struct
import sys
import time


def query(name):
    qid = random.randrange(0x10000)
    packet = struct.pack("!HHHHHH", qid, 0x0100, 1, 0, 0, 0)
    for label in name.rstrip(".").split("."):
        packet += bytes([len(label)]) + label.encode()
    return qid, packet + b"\0" + struct.pack("!HH", 1, 1)


def skip_name(msg, pos):
    while True:
        n = msg[pos]
        if n >= 0xC0:
            return pos + 2
        if n == 0:
            return pos + 1
        pos += 1 + n


def last_a(msg, qid):
    """The last A record of the answer section (dig +short's last line), or None."""
    if len(msg) < 12:
        return None
    rid, flags, qd, an = struct.unpack("!HHHH", msg[:8])
    if rid != qid or not flags & 0x8000:
        return None
    pos = 12
    for _ in range(qd):
        pos = skip_name(msg, pos) + 4
    found = None
    for _ in range(an):
        pos = skip_name(msg, pos)
        rtype, _, _, rdlen = struct.unpack("!HHIH", msg[pos:pos + 10])
        pos += 10
        if rtype == 1 and rdlen == 4:
            found = socket.inet_ntoa(msg[pos:pos + 4])
        pos += rdlen
    return found


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    s = (s >> 16) + (s & 0xFFFF)
    s += s >> 16
    return ~s & 0xFFFF


def echo(ident, seq):
    head = struct.pack("!BBHHH", 8, 0, 0, ident, seq)
    body = b"tavoria-setup-probe"
    return struct.pack("!BBHHH", 8, 0, checksum(head + body), ident, seq) + body


def main():
    name = sys.argv[1]
    resolver = sys.argv[2] if len(sys.argv) > 2 else "127.0.0.1"
    dns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    dns.connect((resolver, 53))
    icmp = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
    ident = os.getpid() & 0xFFFF
    qid, packet = query(name)
    deadline = 10.0

    t0 = time.monotonic_ns()
    dns.send(packet)
    address = None
    while address is None:
        left = deadline - (time.monotonic_ns() - t0) / 1e9
        if left <= 0 or not select.select([dns], [], [], left)[0]:
            print("no answer for %s" % name)
            return 1
        address = last_a(dns.recv(4096), qid)
    t1 = time.monotonic_ns()

    seq = 0
    while True:
        seq += 1
        icmp.sendto(echo(ident, seq), (address, 0))
        resend = time.monotonic_ns() + 1_000_000
        while True:
            now = time.monotonic_ns()
            if (now - t0) / 1e9 > deadline:
                print("no reply from [%s]" % address)
                return 1
            if now >= resend:
                break
            if not select.select([icmp], [], [], (resend - now) / 1e9)[0]:
                continue
            data, peer = icmp.recvfrom(4096)
            ihl = (data[0] & 0x0F) * 4
            if len(data) < ihl + 8 or peer[0] != address:
                continue
            rtype, _, _, rid, _ = struct.unpack("!BBHHH", data[ihl:ihl + 8])
            if rtype == 0 and rid == ident:
                t2 = time.monotonic_ns()
                print("%d %d %s %d" % ((t1 - t0) // 1000, (t2 - t0) // 1000, address, seq))
                return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""A small upstream DNS server for the tests and the bench of the local DNS server.

    upstream.py ADDRESS [--http]

Answers on ADDRESS port 53 (UDP), python3 standard library only, independent of the code under
test. Every A question gets 198.18.77.7 (TTL 60) unless its name says otherwise:

    nx.example        NXDOMAIN with an SOA authority record
    servfail.example  SERVFAIL
    silent.example    no reply at all
    spoof.example     first a reply with a wrong id, then one from another source port (5353),
                      both with 6.6.6.6; then the real reply
    forged.example    first a datagram with the right id, question and source but the QR bit
                      clear (a query, not an answer) with 6.6.6.6; then the real reply
    www.tavoria.com   ADDRESS itself (the captive-portal probe's host)

With --http it also serves the captive-portal probe on ADDRESS port 80: a 301 to
https://www.tavoria.com/check.txt, which tells the watchdog that no portal is in the way.
Prints "ready" once listening.
"""

import http.server
import socket
import struct
import sys
import threading

ANSWER = bytes([198, 18, 77, 7])
SPOOF = bytes([6, 6, 6, 6])


def parse_question(data):
    """(id, flags, name, qtype, qclass, end of question) or None."""
    if len(data) < 12:
        return None
    tid, flags, qd = struct.unpack(">HHH", data[:6])
    if qd < 1:
        return None
    pos, labels = 12, []
    while True:
        if pos >= len(data):
            return None
        n = data[pos]
        if n == 0:
            pos += 1
            break
        if n >= 64 or pos + 1 + n > len(data):
            return None
        labels.append(data[pos + 1:pos + 1 + n].decode("ascii", "replace").lower())
        pos += 1 + n
    if pos + 4 > len(data):
        return None
    qtype, qclass = struct.unpack(">HH", data[pos:pos + 4])
    return tid, flags, ".".join(labels), qtype, qclass, pos + 4


def reply(data, q, rcode=0, address=None, tid=None, soa=False, qr=True):
    qid, flags, name, qtype, qclass, end = q
    question = data[12:end]
    answers = b""
    an = 0
    if address is not None and qtype == 1:
        answers = b"\xc0\x0c" + struct.pack(">HHIH", 1, 1, 60, 4) + address
        an = 1
    authority = b""
    ns = 0
    if soa:
        rdata = b"\x02ns\x00\x05admin\x00" + struct.pack(">IIIII", 1, 3600, 600, 86400, 60)
        authority = b"\xc0\x0c" + struct.pack(">HHIH", 6, 1, 60, len(rdata)) + rdata
        ns = 1
    rflags = (0x8000 if qr else 0) | (flags & 0x0100) | 0x0080 | rcode
    header = struct.pack(">HHHHHH", qid if tid is None else tid, rflags, 1, an, ns, 0)
    return header + question + answers + authority


def serve_http(address):
    class Probe(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_GET(self):
            self.send_response(301)
            self.send_header("Location", "https://www.tavoria.com/check.txt")
            self.send_header("Content-Length", "0")
            self.end_headers()

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer((address, 80), Probe)
    threading.Thread(target=server.serve_forever, daemon=True).start()


def main():
    address = sys.argv[1]
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 21)
    sock.bind((address, 53))
    other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    other.bind((address, 5353))
    own = socket.inet_aton(address)
    if "--http" in sys.argv:
        serve_http(address)
    print("ready", flush=True)
    while True:
        data, peer = sock.recvfrom(4096)
        q = parse_question(data)
        if q is None:
            continue
        name = q[2]
        if name == "silent.example":
            continue
        if name == "nx.example":
            sock.sendto(reply(data, q, rcode=3, soa=True), peer)
        elif name == "servfail.example":
            sock.sendto(reply(data, q, rcode=2), peer)
        elif name == "spoof.example":
            sock.sendto(reply(data, q, address=SPOOF, tid=q[0] ^ 0xFFFF), peer)
            other.sendto(reply(data, q, address=SPOOF), peer)
            sock.sendto(reply(data, q, address=ANSWER), peer)
        elif name == "forged.example":
            sock.sendto(reply(data, q, address=SPOOF, qr=False), peer)
            sock.sendto(reply(data, q, address=ANSWER), peer)
        elif name == "www.tavoria.com":
            sock.sendto(reply(data, q, address=own), peer)
        else:
            sock.sendto(reply(data, q, address=ANSWER), peer)


if __name__ == "__main__":
    main()

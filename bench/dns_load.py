#!/usr/bin/python3
"""DNS load generator for bench/dns_forward_bench.sh (python3 standard library only).

    dns_load.py SERVER COUNT WINDOW LABEL

Sends COUNT A queries for distinct names (no cache can answer them) to SERVER port 53 over UDP,
keeping WINDOW queries outstanding, and prints one line:
    LABEL qps=Q p50_ms=A p99_ms=B lost=L
A query without a reply within 2 s counts as lost.
"""

import os
import select
import socket
import struct
import sys
import time


def query(tid, name):
    q = struct.pack(">HHHHHH", tid, 0x0100, 1, 0, 0, 0)
    for label in name.split("."):
        q += bytes([len(label)]) + label.encode()
    return q + b"\x00" + struct.pack(">HH", 1, 1)


def main():
    server, count, window, label = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 21)
    sock.connect((server, 53))
    sock.setblocking(False)
    salt = os.getpid() & 0xFFFF
    pending = {}  # id -> send time
    latencies = []
    lost = 0
    sent = 0
    start = time.perf_counter()
    while sent < count or pending:
        while sent < count and len(pending) < window:
            tid = sent & 0xFFFF
            sock.send(query(tid, "q%d-%d.bench.example" % (salt, sent)))
            pending[tid] = time.perf_counter()
            sent += 1
        ready, _, _ = select.select([sock], [], [], 0.05)
        now = time.perf_counter()
        if ready:
            while True:
                try:
                    data = sock.recv(4096)
                except BlockingIOError:
                    break
                tid = struct.unpack(">H", data[:2])[0]
                t = pending.pop(tid, None)
                if t is not None:
                    latencies.append(now - t)
        for tid, t in list(pending.items()):
            if now - t > 2.0:
                del pending[tid]
                lost += 1
    elapsed = time.perf_counter() - start
    latencies.sort()

    def pct(p):
        return latencies[min(len(latencies) - 1, int(p * len(latencies)))] * 1000 if latencies else float("nan")

    print("%s qps=%.0f p50_ms=%.3f p99_ms=%.3f lost=%d" % (label, len(latencies) / elapsed, pct(0.50), pct(0.99), lost))


if __name__ == "__main__":
    main()

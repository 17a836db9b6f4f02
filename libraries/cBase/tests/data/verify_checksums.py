#!/usr/bin/env python3
"""Checks IPv4 packets given as hex lines: the header checksum and, for ICMP, TCP and UDP, the
transport checksum (TCP and UDP with the pseudo-header). Prints one line per packet:
"<protocol> ok" or "<protocol> bad <what>"."""
import sys


def ones_sum(data):
    if len(data) % 2:
        data += b"\0"
    total = 0
    for i in range(0, len(data), 2):
        total += (data[i] << 8) | data[i + 1]
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return total


def check(pkt):
    ihl = (pkt[0] & 0x0F) * 4
    total = int.from_bytes(pkt[2:4], "big")
    proto = pkt[9]
    names = {1: "icmp", 6: "tcp", 17: "udp"}
    name = names.get(proto, "ip")
    if pkt[0] >> 4 != 4 or ihl < 20 or total != len(pkt):
        return name + " bad lengths"
    if ones_sum(pkt[:ihl]) != 0xFFFF:
        return name + " bad header"
    body = pkt[ihl:total]
    if proto == 1:
        ok = ones_sum(body) == 0xFFFF
    elif proto in (6, 17):
        if proto == 17 and int.from_bytes(body[4:6], "big") != len(body):
            return name + " bad udp length"
        pseudo = pkt[12:20] + bytes([0, proto]) + len(body).to_bytes(2, "big")
        ok = ones_sum(pseudo + body) == 0xFFFF
    else:
        ok = True
    return name + (" ok" if ok else " bad transport")


for line in sys.stdin:
    line = line.strip()
    if line:
        print(check(bytes.fromhex(line)))

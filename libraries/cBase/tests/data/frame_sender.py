#!/usr/bin/env python3
"""Independent sender of framed blocks for the stream-framing tests.

Usage: frame_sender.py SOCKET_FD EXPECTED_FILE SEED

Builds a stream of frames (a packed block: u32 total length, u16 flags, u16 version 11, payload;
then the sync mark 14 fe da bc cb ad ef 41), damages it in the ways listed below, cuts it into
datagrams of random sizes and sends them over the inherited SOCK_SEQPACKET socket. Writes to
EXPECTED_FILE, one per line in hex, the blocks that a receiver must deliver:

  * 5 garbage bytes in front whose first four read as a length far above the maximum: the
    receiver drops them and the first frame, up to that frame's sync mark;
  * a frame whose length field reads 3 (below 9): that frame is lost;
  * a frame whose length field reads 1 MiB (above the maximum): that frame is lost;
  * a frame whose length field reads 8 (a block without payload): that frame is lost;
  * 20 garbage bytes between two frames: the frame after them is lost;
  * every other frame arrives whole and in order.
"""
import random
import socket
import struct
import sys

SYNC = bytes.fromhex("14fedabccbadef41")
MAX_BLOCK = 1000      # keeps the receiver's buffer below its 2500-byte maximum
MAX_DATAGRAM = 1200


def make_block(rng):
    n = rng.randint(1, MAX_BLOCK - 8)
    payload = bytes(rng.getrandbits(8) for _ in range(n))
    flags = rng.choice([0, 2])
    return struct.pack("<IHH", 8 + n, flags, 11) + payload


def garbage(rng, n):
    # The first four bytes read as a length above the maximum.
    return struct.pack("<I", rng.randint(0x10000, 0x7fffffff)) + bytes(rng.getrandbits(8) for _ in range(n - 4))


def build(rng):
    stream = bytearray()
    expected = []
    mark_ends = []

    def frame(block, delivered):
        stream.extend(block)
        stream.extend(SYNC)
        mark_ends.append(len(stream))
        if delivered:
            expected.append(block)

    stream.extend(garbage(rng, 5))
    frame(make_block(rng), False)                 # lost behind the garbage
    for i in range(60):
        block = make_block(rng)
        if i == 10:
            frame(struct.pack("<I", 3) + block[4:], False)
        elif i == 20:
            frame(struct.pack("<I", 1 << 20) + block[4:], False)
        elif i == 30:
            frame(struct.pack("<I", 8) + block[4:], False)
        elif i == 40:
            stream.extend(garbage(rng, 20))
            frame(block, False)                   # lost behind the garbage
        else:
            frame(block, True)
    return bytes(stream), expected, mark_ends


def sync_positions(stream):
    ends, at = [], stream.find(SYNC)
    while at >= 0:
        ends.append(at + len(SYNC))
        at = stream.find(SYNC, at + 1)
    return ends


def main():
    fd, expected_path, seed = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
    rng = random.Random(seed)
    while True:
        stream, expected, mark_ends = build(rng)
        # Random bytes must not form a sync mark anywhere but at the frame ends.
        if sync_positions(stream) == mark_ends:
            break
    with open(expected_path, "w") as f:
        for block in expected:
            f.write(block.hex() + "\n")
    sock = socket.socket(fileno=fd)
    pos = 0
    while pos < len(stream):
        n = rng.randint(1, MAX_DATAGRAM)
        sock.send(stream[pos:pos + n])
        pos += n
    sock.close()


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""An outside reader of the daemon's monitor pipe, written from the record layout alone.

Usage: monitor_pipe_reader.py FIFO
Opens FIFO for reading (non-blocking, so that the writer's non-blocking open succeeds), prints
"ready", collects bytes until the writer has connected and closed again, then parses every
record strictly and prints one JSON list. Any byte that does not fit the layout is an error
(exit 2) naming its offset.
"""
import json
import os
import select
import struct
import sys
import time

MARKER = b"!@#$$#@!"


class Reader:
    def __init__(self, data):
        self.data = data
        self.pos = 0

    def take(self, n):
        if self.pos + n > len(self.data):
            raise ValueError("short record at offset %d (need %d bytes)" % (self.pos, n))
        b = self.data[self.pos:self.pos + n]
        self.pos += n
        return b

    def boolean(self):
        v = self.take(1)[0]
        if v not in (0, 1):
            raise ValueError("bool byte %d at offset %d" % (v, self.pos - 1))
        return bool(v)

    def u16(self):
        return struct.unpack("<H", self.take(2))[0]

    def u32(self):
        return struct.unpack("<I", self.take(4))[0]

    def s32(self):
        return struct.unpack("<i", self.take(4))[0]

    def s64(self):
        return struct.unpack("<q", self.take(8))[0]

    def string(self):
        end = self.data.find(b"\0", self.pos)
        if end < 0:
            raise ValueError("string without NUL at offset %d" % self.pos)
        s = self.data[self.pos:end].decode("utf-8")
        self.pos = end + 1
        return s


def parse(data):
    r = Reader(data)
    records = []
    while r.pos < len(data):
        if r.take(8) != MARKER:
            raise ValueError("no marker at offset %d" % (r.pos - 8))
        rec = {"kind": r.s32(), "sec": r.s64(), "usec": r.s64()}
        k = rec["kind"]
        if k == 1:
            rec["running"] = r.boolean()
            rec["services"] = [r.string() for _ in range(r.u16())]
            rec["heartbeat"] = r.u32()
        elif k == 2:
            rec["incoming"] = r.boolean()
            rec["socketClass"] = r.string()
            rec["localName"] = r.string()
            rec["remoteName"] = r.string()
            rec["type"] = r.s32()
        elif k == 3:
            rec["connected"] = r.boolean()
            rec["relay"] = r.string()
            rec["localName"] = r.string()
            rec["remoteName"] = r.string()
            rec["protocol"] = r.u16()
            rec["heartbeat"] = r.u32()
        elif k == 4:
            rec["connected"] = r.boolean()
            rec["className"] = r.string()
            rec["localName"] = r.string()
            rec["localService"] = r.string()
            rec["remoteName"] = r.string()
            rec["remoteService"] = r.string()
            rec["protocol"] = r.u16()
            rec["heartbeat"] = r.u32()
        elif k == 5:
            rec["connected"] = r.boolean()
            rec["address"] = r.string()
        else:
            raise ValueError("unknown kind %d" % k)
        # A record ends exactly where the next marker begins.
        if r.pos < len(data) and not data.startswith(MARKER, r.pos):
            raise ValueError("record of kind %d does not end at a marker (offset %d)" % (k, r.pos))
        records.append(rec)
    return records


def main():
    fd = os.open(sys.argv[1], os.O_RDONLY | os.O_NONBLOCK)
    print("ready", flush=True)
    data = b""
    connected = False
    deadline = time.time() + 20
    while time.time() < deadline:
        select.select([fd], [], [], 0.05)
        try:
            chunk = os.read(fd, 65536)
        except BlockingIOError:
            connected = True  # a writer holds the pipe open, nothing to read yet
            continue
        if chunk:
            connected = True
            data += chunk
        elif connected:
            break  # the writer closed the pipe
        else:
            time.sleep(0.01)  # no writer has come yet
    try:
        print(json.dumps(parse(data)), flush=True)
    except ValueError as e:
        print("error: %s" % e, flush=True)
        sys.exit(2)


main()

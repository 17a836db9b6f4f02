#!/usr/bin/python3
"""A stand-in for the daemon's local web API, for the command library's tests: it answers
"/tavoria" requests with the bodies a test sets, framed as the test asks, and records every
request. python3 standard library only, independent of the code under test.

    web_api_stub.py --state DIR [--temporary-state]

Listens on 127.0.0.1 at a free port, writes it to DIR/port and then creates DIR/ready. Each
request is appended to DIR/requests.jsonl as {"target", "referer", "host", "params"}, where params
holds the query's parameters decoded once as the daemon decodes them (names as sent, the first
of a name wins, "%XX" decoded, "+" kept).

The answer is chosen by the request's "m" in DIR/control.json (re-read per request), else by its
"*" entry, else an empty 200 reply:

    {"GETACCOUNTS": {"body": "...", "status": 200, "framing": "length"}, ...}

    framing  "length" (Content-Length), "chunked" (7-byte chunks), "close" (no length, the
             server closes), "raw" (the "raw" text sent as it stands, latin-1)
    split    milliseconds to pause after the first half of the reply bytes
    delay    milliseconds to wait before answering
    silent   true: read the request and never answer (the connection stays open)
"""

import argparse
import json
import os
import shutil
import signal
import socket
import socketserver
import sys
import threading
import time
import urllib.parse

LOCK = threading.Lock()


def daemon_params(target):
    query = target.split("?", 1)[1] if "?" in target else ""
    query = query.split(" ", 1)[0]
    params = {}
    for part in query.split("&"):
        if "=" not in part:
            continue
        name, value = part.split("=", 1)
        if name not in params:
            params[name] = urllib.parse.unquote_to_bytes(value).decode("utf-8", "replace")
    return params


def reply_bytes(spec):
    framing = spec.get("framing", "length")
    if framing == "raw":
        return spec.get("raw", "").encode("latin-1")
    status = int(spec.get("status", 200))
    body = spec.get("body", "").encode("utf-8")
    head = "HTTP/1.1 %d %s\r\nContent-Type: application/json\r\n" % (status, "OK" if status == 200 else "Status")
    if framing == "chunked":
        chunks = b"".join(b"%x\r\n%s\r\n" % (len(body[i:i + 7]), body[i:i + 7]) for i in range(0, len(body), 7))
        return (head + "Transfer-Encoding: chunked\r\n\r\n").encode() + chunks + b"0\r\n\r\n"
    if framing == "close":
        return (head + "Connection: close\r\n\r\n").encode() + body
    return (head + "Content-Length: %d\r\n\r\n" % len(body)).encode() + body


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        request = b""
        while b"\r\n\r\n" not in request and len(request) < 65536:
            data = self.request.recv(4096)
            if not data:
                return
            request += data
        lines = request.split(b"\r\n\r\n", 1)[0].decode("latin-1").split("\r\n")
        words = lines[0].split(" ")
        target = words[1] if len(words) > 1 else ""
        headers = {}
        for line in lines[1:]:
            if ":" in line:
                name, value = line.split(":", 1)
                headers.setdefault(name.strip().lower(), value.strip())
        params = daemon_params(target)
        with LOCK:
            with open(os.path.join(self.server.state, "requests.jsonl"), "a") as log:
                log.write(json.dumps({"target": target, "referer": headers.get("referer", ""),
                                      "host": headers.get("host", ""), "params": params}) + "\n")
        try:
            with open(os.path.join(self.server.state, "control.json")) as f:
                control = json.load(f)
        except (OSError, ValueError):
            control = {}
        spec = control.get(params.get("m", ""), control.get("*", {"body": ""}))
        if spec.get("silent"):
            time.sleep(120)
            return
        if spec.get("delay"):
            time.sleep(spec["delay"] / 1000.0)
        data = reply_bytes(spec)
        try:
            if spec.get("split"):
                half = len(data) // 2
                self.request.sendall(data[:half])
                time.sleep(spec["split"] / 1000.0)
                self.request.sendall(data[half:])
            else:
                self.request.sendall(data)
            self.request.shutdown(socket.SHUT_WR)
        except OSError:
            pass


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--state", required=True)
    parser.add_argument("--temporary-state", action="store_true")
    args = parser.parse_args()
    server = Server(("127.0.0.1", 0), Handler)
    server.state = args.state

    def stop(*_):
        if args.temporary_state:
            shutil.rmtree(args.state, ignore_errors=True)
        os._exit(0)

    signal.signal(signal.SIGTERM, stop)
    try:
        import ctypes
        ctypes.CDLL(None).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG: end with the test
    except (OSError, AttributeError):
        pass
    with open(os.path.join(args.state, "port"), "w") as f:
        f.write(str(server.server_address[1]))
    open(os.path.join(args.state, "ready"), "w").close()
    server.serve_forever()


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""A hostile HTTP/1.1 server for the HTTP client's tests: each path gives one reply that a careless
client gets wrong. python3 standard library only, independent of the code under test.

    hostile_http.py ADDRESS PORT

Prints "ready" once listening. Every connection reads one request (up to its empty line) and
answers by its path:

    /ok                  200 with Content-Length 2 and "ok", then close
    /continue            "100 Continue", then 200 with "ok"; the connection is held open
    /no-content          204 without a body; held open
    /not-modified        304 whose header names a length of 5; no body; held open
    /status-099          status 099 with "ok"; held open
    /bare-lf             a 200 whose header lines end in a bare LF, with "ok"; held open
    /chunked-and-length  Content-Length 7 and Transfer-Encoding chunked, body "ok" in chunks;
                         held open
    /drip                200 with Content-Length 100000, then one body byte a second

"Held open" means the server keeps the connection for 60 s without another byte, so that a
client that waits for the close is seen to wait.
"""

import socket
import socketserver
import sys
import time

HOLD = 60

REPLIES = {
    "/ok": (b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok", False),
    "/continue": (b"HTTP/1.1 100 Continue\r\n\r\n"
                  b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", True),
    "/no-content": (b"HTTP/1.1 204 No Content\r\nDate: Tue, 15 Dec 2026 20:00:00 GMT\r\n\r\n", True),
    "/not-modified": (b"HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n", True),
    "/status-099": (b"HTTP/1.1 099 Odd\r\nContent-Length: 2\r\n\r\nok", True),
    "/bare-lf": (b"HTTP/1.1 200 OK\nContent-Length: 2\nServer: lf\n\nok", True),
    "/chunked-and-length": (b"HTTP/1.1 200 OK\r\nContent-Length: 7\r\nTransfer-Encoding: chunked\r\n\r\n"
                            b"2\r\nok\r\n0\r\n\r\n", True),
}


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        request = b""
        while b"\r\n\r\n" not in request and len(request) < 65536:
            data = self.request.recv(4096)
            if not data:
                return
            request += data
        line = request.split(b"\r\n", 1)[0].decode("latin-1").split(" ")
        path = line[1] if len(line) > 1 else "/"
        try:
            if path == "/drip":
                self.request.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n")
                for _ in range(100000):
                    self.request.sendall(b"x")
                    time.sleep(1)
                return
            reply, hold = REPLIES.get(path, (b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", False))
            self.request.sendall(reply)
            if hold:
                time.sleep(HOLD)
        except OSError:
            pass


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    server = Server((sys.argv[1], int(sys.argv[2])), Handler)
    print("ready", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()

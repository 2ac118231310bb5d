#!/usr/bin/env python3
"""Local HTTP server for the network tests.

Listens on 127.0.0.1 on a free port (with "--tls CERT KEY": HTTPS), prints "PORT <n>" on its first line of
standard output and serves until standard input closes (the test process
ending closes it too).

Paths:
  /echo                 any method: JSON of what arrived (method, path, query,
                        headers, body as latin-1 text)
  /answer?status=N&b64=X  answers the base64-decoded X with status N
  /file?size=N&seed=S   deterministic content, HEAD supported, byte ranges
                        served with 206 ("Accept-Ranges: bytes")
  /norange?size=N&seed=S  same content, ranges ignored and not announced
  /liar?size=N&seed=S   announces ranges but answers a ranged GET with 200 and
                        the whole content
  /sha1?size=N&seed=S   the SHA-1 of that content, by hashlib
  /drop?size=N&seed=S   announces the full length, sends half and closes
  /trickle?size=N&seed=S&piece=P&every=T  sends pieces of P bytes (1024) one
                        every T seconds (0.05) (until the client leaves)
  /chunked?size=N&seed=S  the same content without a length: chunked, in
                        64 KiB pieces (until the client leaves)
  /gets                 the GETs of the content paths so far (path, Range,
                        User-Agent), as JSON; the list is emptied
  /posts                the POSTs to /answer so far (body, User-Agent), as
                        JSON; the list is emptied
  /cookie               sets PHPSESSID and echoes the Cookie header it got
  /redirect?to=PATH     302 to PATH
  /status?code=N        answers N with a short text body
  /silent               reads the request and never answers (until the
                        client gives up)
"""
import base64
import hashlib
import json
import os
import socketserver
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, HTTPServer
from urllib.parse import parse_qs, urlsplit


def content(size, seed):
    # SHA-1 of "seed:block" for each 20-byte block: no kilobyte repeats another
    out = b"".join(hashlib.sha1(b"%d:%d" % (seed, i)).digest() for i in range((size + 19) // 20))
    return out[:size]


GETS = []  # the GET requests of the content paths, for /gets
POSTS = []  # the POSTs to /answer, for /posts
GETS_LOCK = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def q(self):
        parts = urlsplit(self.path)
        return parts.path, {k: v[0] for k, v in parse_qs(parts.query, keep_blank_values=True).items()}

    def body_in(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def send(self, code, body, ctype="application/octet-stream", extra=(), reason=None):
        if reason is not None:
            self.send_response(code, reason)
        else:
            self.send_response(code)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        for k, v in extra:
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def handle_any(self):
        path, q = self.q()
        body = self.body_in()
        size = int(q.get("size", "0"))
        seed = int(q.get("seed", "1"))
        if path == "/echo":
            doc = {
                "method": self.command,
                "path": path,
                "query": urlsplit(self.path).query,
                "headers": {k.lower(): v for k, v in self.headers.items()},
                "body": body.decode("latin-1"),
            }
            self.send(200, json.dumps(doc).encode(), "application/json")
        elif path == "/posts":
            with GETS_LOCK:
                doc = list(POSTS)
                POSTS.clear()
            self.send(200, json.dumps(doc).encode(), "application/json")
        elif path == "/answer":
            if self.command == "POST":
                with GETS_LOCK:
                    POSTS.append({"body": body.decode("latin-1"), "ua": self.headers.get("User-Agent", "")})
            self.send(int(q.get("status", "200")), base64.b64decode(q.get("b64", "")), "text/plain",
                      reason=q.get("reason"))
        elif path == "/sha1":
            self.send(200, hashlib.sha1(content(size, seed)).hexdigest().encode(), "text/plain")
        elif path == "/gets":
            with GETS_LOCK:
                doc = list(GETS)
                GETS.clear()
            self.send(200, json.dumps(doc).encode(), "application/json")
        elif path in ("/file", "/norange", "/liar"):
            data = content(size, seed)
            rng = self.headers.get("Range")
            if self.command == "GET":
                with GETS_LOCK:
                    GETS.append({"path": path, "range": rng or "", "ua": self.headers.get("User-Agent", "")})
            ranges = path != "/norange"
            extra = [("Accept-Ranges", "bytes")] if ranges else []
            if self.command == "HEAD":
                self.send(200, data, extra=extra)
            elif rng and path == "/file" and rng.startswith("bytes="):
                a, _, b = rng[6:].partition("-")
                a = int(a)
                b = int(b) if b else size - 1
                b = min(b, size - 1)
                if a >= size:
                    self.send(416, b"", extra=[("Content-Range", "bytes */%d" % size)])
                    return
                extra.append(("Content-Range", "bytes %d-%d/%d" % (a, b, size)))
                self.send(206, data[a:b + 1], extra=extra)
            else:
                self.send(200, data, extra=extra)
        elif path == "/drop":
            data = content(size, seed)
            self.send_response(200)
            self.send_header("Content-Length", str(size))
            self.send_header("Accept-Ranges", "bytes")
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(data[: size // 2])
                self.wfile.flush()
                self.close_connection = True
                self.connection.shutdown(2)
        elif path == "/trickle":
            data = content(size, seed)
            self.send_response(200)
            self.send_header("Content-Length", str(size))
            self.end_headers()
            if self.command == "HEAD":
                return
            piece = int(q.get("piece", "1024"))
            every = float(q.get("every", "0.05"))
            try:
                for i in range(0, size, piece):
                    self.wfile.write(data[i:i + piece])
                    self.wfile.flush()
                    time.sleep(every)
            except OSError:
                self.close_connection = True
        elif path == "/chunked":
            data = content(size, seed)
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            if self.command == "HEAD":
                return
            try:
                for i in range(0, size, 65536):
                    piece = data[i:i + 65536]
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                self.wfile.write(b"0\r\n\r\n")
                self.wfile.flush()
            except OSError:
                self.close_connection = True
        elif path == "/cookie":
            doc = {"cookie": self.headers.get("Cookie", "")}
            self.send(200, json.dumps(doc).encode(), "application/json",
                      extra=[("Set-Cookie", "other=1; Path=/"),
                             ("Set-Cookie", "PHPSESSID=s3ss10n; Path=/; HttpOnly")])
        elif path == "/redirect":
            self.send(302, b"moved", "text/plain", extra=[("Location", q.get("to", "/"))])
        elif path == "/status":
            self.send(int(q.get("code", "200")), b"status body", "text/plain")
        elif path == "/silent":
            self.close_connection = True
            try:
                self.rfile.read(1)  # blocks until the client closes
            except OSError:
                pass
        else:
            self.send(404, b"not found", "text/plain")

    do_GET = do_POST = do_HEAD = do_PUT = handle_any


class Server(socketserver.ThreadingMixIn, HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        pass  # clients that leave early are part of the tests


def main():
    srv = Server(("127.0.0.1", 0), Handler)
    if len(sys.argv) == 4 and sys.argv[1] == "--tls":
        import ssl
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(sys.argv[2], sys.argv[3])
        srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    print("PORT %d" % srv.server_address[1], flush=True)
    t = threading.Thread(target=srv.serve_forever, daemon=True)
    t.start()
    sys.stdin.read()  # until the test closes the pipe or ends
    os._exit(0)  # handlers still trickling or waiting end with the process


if __name__ == "__main__":
    main()

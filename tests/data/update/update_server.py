#!/usr/bin/env python3
"""A local update server for the update service's tests.

Usage: update_server.py PORT_FILE KEY_PEM DIR [--tls CERT_PEM CERT_KEY]

POST (any path): answers the "key=value" lines of DIR/answer.txt, read at
each request, followed by "signts" (now), "signki=K" and "signd" (the lines
signed with KEY_PEM by `openssl dgst -sha1 -sign`), between the envelope
markers; while DIR/unsigned exists, the lines alone; while DIR/answer.json
exists, its text as it is (a JSON answer); while DIR/trickle exists, the
status line comes first and then, one a second, as many header lines as the
file says before the rest of the answer. Once a POST has been answered,
DIR/answer.next (when present) becomes DIR/answer.txt. A missing PHPSESSID
cookie is set ("sess<N>").
HEAD and GET /files/NAME: the file DIR/files/NAME; DIR/files/NAME.status
holds another status to answer, DIR/files/NAME.headlen another length for
HEAD; while DIR/files/NAME.trickle exists, a GET sends the head and then the
file a byte a second. HEAD and GET /redirect?to=URL: 302 to URL; /loop: 302 to itself. With --tls the server
speaks HTTPS with the certificate given.
Every request is logged as one JSON line in DIR/requests.log. The server
stops when its parent goes away.
"""
import base64
import http.server
import json
import os
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse

BEGIN = "-----BEGIN YUQ RESPONSE-----"
END = "------END YUQ RESPONSE------"

port_file, key_pem, root = sys.argv[1:4]
lock = threading.Lock()
counter = [0]


def log(entry):
    with lock:
        with open(os.path.join(root, "requests.log"), "a") as f:
            f.write(json.dumps(entry) + "\n")


def read_opt(path):
    try:
        with open(path) as f:
            return f.read().strip()
    except OSError:
        return None


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def session(self):
        cookie = self.headers.get("Cookie", "")
        if "PHPSESSID=" in cookie:
            return None
        with lock:
            counter[0] += 1
            return "sess%d" % counter[0]

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length).decode("latin-1")
        log({"method": "POST", "path": self.path, "fields": dict(urllib.parse.parse_qsl(body, keep_blank_values=True)),
             "cookie": self.headers.get("Cookie", ""), "ua": self.headers.get("User-Agent", "")})
        json_answer = read_opt(os.path.join(root, "answer.json"))
        if json_answer is not None:
            self.answer(json_answer.encode(), "application/json")
            return
        with open(os.path.join(root, "answer.txt")) as f:
            lines = [l.rstrip("\n") for l in f if l.strip()]
        lines.append("signts=%d" % int(time.time()))
        signed = "\n" + "\n".join(lines) + "\n"
        sig = subprocess.run(["openssl", "dgst", "-sha1", "-sign", key_pem], input=signed.encode(),
                             stdout=subprocess.PIPE, check=True).stdout
        text = BEGIN + signed + "signki=K\nsignd=%s\n" % base64.b64encode(sig).decode() + END + "\n"
        if os.path.exists(os.path.join(root, "unsigned")):
            text = BEGIN + signed + END + "\n"
        self.answer(text.encode(), "text/plain")
        with lock:
            try:
                os.rename(os.path.join(root, "answer.next"), os.path.join(root, "answer.txt"))
            except OSError:
                pass

    def answer(self, data, ctype):
        trickle = read_opt(os.path.join(root, "trickle"))
        if trickle:
            try:
                self.wfile.write(b"HTTP/1.1 200 OK\r\n")
                self.wfile.flush()
                for i in range(int(trickle)):
                    time.sleep(1)
                    self.wfile.write(b"X-Wait-%d: 1\r\n" % i)
                    self.wfile.flush()
            except OSError:
                self.close_connection = True
                return  # the client gave up
        else:
            self.send_response(200)
        s = self.session()
        if s:
            self.send_header("Set-Cookie", "PHPSESSID=%s; path=/" % s)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def serve_file(self, head):
        if self.path == "/loop":
            log({"method": "HEAD" if head else "GET", "path": self.path, "cookie": self.headers.get("Cookie", "")})
            self.send_response(302)
            self.send_header("Location", "/loop")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if self.path.startswith("/redirect?"):
            to = urllib.parse.parse_qs(self.path.split("?", 1)[1]).get("to", ["/"])[0]
            log({"method": "HEAD" if head else "GET", "path": self.path, "cookie": self.headers.get("Cookie", "")})
            self.send_response(302)
            self.send_header("Location", to)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        name = urllib.parse.unquote(self.path.split("?")[0][len("/files/"):])
        path = os.path.join(root, "files", name)
        log({"method": "HEAD" if head else "GET", "path": self.path, "cookie": self.headers.get("Cookie", "")})
        status = read_opt(path + ".status")
        if status or not os.path.isfile(path):
            code = int(status) if status else 404
            self.send_response(code)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        with open(path, "rb") as f:
            data = f.read()
        length = len(data)
        if head:
            override = read_opt(path + ".headlen")
            if override:
                length = int(override)
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(length))
        self.end_headers()
        if head:
            return
        if os.path.exists(path + ".trickle"):
            try:
                for i in range(length):
                    self.wfile.write(data[i:i + 1])
                    self.wfile.flush()
                    time.sleep(1)
            except OSError:
                self.close_connection = True  # the client gave up
            return
        self.wfile.write(data)

    def do_HEAD(self):
        self.serve_file(True)

    def do_GET(self):
        self.serve_file(False)


def watch_parent():
    parent = os.getppid()
    while True:
        if os.getppid() != parent:
            os._exit(0)
        time.sleep(0.2)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
if len(sys.argv) > 6 and sys.argv[4] == "--tls":
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(sys.argv[5], sys.argv[6])
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
threading.Thread(target=watch_parent, daemon=True).start()
tmp = port_file + ".tmp"
with open(tmp, "w") as f:
    f.write(str(server.server_address[1]))
os.rename(tmp, port_file)
server.serve_forever()

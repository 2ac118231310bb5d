#!/usr/bin/env python3
"""A local server of signed answers for the signed client's tests.

Usage: signed_answer_server.py PORT_FILE KEY_PEM OTHER_KEY_PEM LOG_FILE [--tls CERT_PEM CERT_KEY]

Every POST is answered with "key=value" lines: "p_<name>" for each form
field (URL-encoded with the "=?URL?=" marker), "cookie" with the Cookie
header received, every query parameter of the address but "mode" and
"status" as it is, and "signts" (the query's, else now). The lines are
signed with KEY_PEM by `openssl dgst -sha1 -sign` (identifier "K"). The path
picks a variant: /ok (with marker lines), /nomarker, /noclose, /tampered,
/wrongkey (signed with OTHER_KEY_PEM), /nosig, /otherid, /notime, /trailer
(unsigned lines after the signature), /status?status=N, /cut (the body
breaks off), /hold (answers once the file "<LOG_FILE>.release" exists).
Each request is logged as one JSON line in LOG_FILE. A missing PHPSESSID
cookie is set ("sess<N>"). With --tls the server speaks HTTPS with the
certificate given. The server stops when its parent goes away.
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

port_file, key_pem, other_key_pem, log_file = sys.argv[1:5]
lock = threading.Lock()
session_counter = [0]


def sign(data: bytes, key: str) -> str:
    sig = subprocess.run(["openssl", "dgst", "-sha1", "-sign", key], input=data,
                         stdout=subprocess.PIPE, check=True).stdout
    return base64.b64encode(sig).decode()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        url = urllib.parse.urlsplit(self.path)
        mode = url.path.strip("/")
        query = urllib.parse.parse_qsl(url.query, keep_blank_values=True)
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length).decode("latin-1")
        cookie = self.headers.get("Cookie", "")
        with lock:
            with open(log_file, "a") as f:
                f.write(json.dumps({"mode": mode, "body": body, "cookie": cookie,
                                    "content_type": self.headers.get("Content-Type", ""),
                                    "user_agent": self.headers.get("User-Agent", ""),
                                    "accept": self.headers.get("Accept", "")}) + "\n")
        if mode == "hold":
            release = log_file + ".release"
            while not os.path.exists(release):
                time.sleep(0.01)

        lines = []
        for k, v in urllib.parse.parse_qsl(body, keep_blank_values=True):
            lines.append("p_%s==?URL?=%s" % (k, urllib.parse.quote_plus(v)))
        lines.append("cookie==?URL?=" + urllib.parse.quote_plus(cookie))
        status = 200
        signts = str(int(time.time()))
        for k, v in query:
            if k == "status":
                status = int(v)
            elif k == "signts":
                signts = v
            else:
                lines.append("%s=%s" % (k, v))
        if mode != "notime":
            lines.append("signts=" + signts)
        signed = "\n" + "\n".join(lines) + "\n"
        key = other_key_pem if mode == "wrongkey" else key_pem
        signature = sign(signed.encode(), key)
        if mode == "tampered":
            signed = signed.replace("cookie=", "cookie=x", 1)
        if mode == "nosig":
            content = signed
        else:
            content = signed + "signki=%s\nsignd=%s\n" % ("Z" if mode == "otherid" else "K", signature)
        if mode == "trailer":
            content += "p_a=evil\nextra=1\n"
        if mode == "nomarker":
            text = content
        elif mode == "noclose":
            text = BEGIN + content
        else:
            text = "leading text\r\n" + BEGIN + content + END + "\r\ntrailing text\r\n"
        data = text.encode()

        self.send_response(status)
        if "PHPSESSID=" not in cookie:
            with lock:
                session_counter[0] += 1
                n = session_counter[0]
            self.send_header("Set-Cookie", "PHPSESSID=sess%d; path=/; HttpOnly" % n)
        self.send_header("Content-Type", "text/plain; charset=utf-8")
        if mode == "cut":
            self.send_header("Content-Length", str(len(data) + 1000))
            self.end_headers()
            self.wfile.write(data)
            self.wfile.flush()
            self.close_connection = True
            return
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


def watch_parent():
    parent = os.getppid()
    while True:
        if os.getppid() != parent:
            os._exit(0)
        time.sleep(0.2)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
if len(sys.argv) > 7 and sys.argv[5] == "--tls":
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(sys.argv[6], sys.argv[7])
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
threading.Thread(target=watch_parent, daemon=True).start()
tmp = port_file + ".tmp"
with open(tmp, "w") as f:
    f.write(str(server.server_address[1]))
os.rename(tmp, port_file)
server.serve_forever()

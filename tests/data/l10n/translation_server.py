#!/usr/bin/env python3
"""Local stand-in of the translation server for the localisation tests.

Usage: translation_server.py FOLDER [--tls CERT_PEM CERT_KEY]

Listens on 127.0.0.1 on a free port, prints "PORT <n>" on its first line of
standard output and serves until standard input closes. With --tls it speaks
HTTPS with the certificate given.

Every POST is answered from a file of FOLDER chosen by the request:
  a path holding "retrieve_translation"   -> preview.json
  otherwise the form parameter "op"       -> <op>_<lang>.json when the form
      has a "lang" and that file exists, else <op>_<chan>.json when the form
      has a "chan" and that file exists, else <op>.json (list.json,
      download.json)
A missing file is answered with status 500 and an empty body. Each request is
appended to FOLDER/requests.log as one JSON line: path, query and the form
parameters (decoded), and the raw body.
"""
import json
import os
import ssl
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

FOLDER = sys.argv[1]
LOCK = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def do_POST(self):
        n = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(n).decode("latin-1")
        parts = urlsplit(self.path)
        form = {k: v[0] for k, v in parse_qs(raw, keep_blank_values=True).items()}
        with LOCK:
            with open(os.path.join(FOLDER, "requests.log"), "a", encoding="utf-8") as log:
                log.write(json.dumps({"path": parts.path, "query": parts.query, "form": form,
                                      "raw": raw}) + "\n")
        if "retrieve_translation" in parts.path:
            name = "preview.json"
        else:
            op = os.path.basename(form.get("op", "none"))
            name = op + ".json"
            for key in ("chan", "lang"):
                own = os.path.basename(op + "_" + form.get(key, "")) + ".json"
                if form.get(key) and os.path.isfile(os.path.join(FOLDER, own)):
                    name = own
        path = os.path.join(FOLDER, name)
        status, body = 500, b""
        if os.path.isfile(path):
            with open(path, "rb") as f:
                status, body = 200, f.read()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if len(sys.argv) > 4 and sys.argv[2] == "--tls":
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(sys.argv[3], sys.argv[4])
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("PORT %d" % server.server_address[1], flush=True)
    sys.stdin.read()
    server.shutdown()


if __name__ == "__main__":
    main()

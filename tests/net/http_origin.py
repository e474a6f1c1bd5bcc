#!/usr/bin/python3
"""Scripted HTTP/1.1 origin and CONNECT proxy for the HTTP client tests (standard library).

Usage: http_origin.py PORT LOGFILE [CERTFILE KEYFILE]

With a certificate and its key the origin speaks https (the CONNECT proxy then answers
inside TLS as well, which the tests do not use).

Every request is appended to LOGFILE as one JSON line: method, raw target, headers (as a list
of pairs, in order), body length and SHA-256 of the body. The path selects the answer:

  /echo, /echo/...   200, body "ok"
  .../redirect?to=U&code=C   C with Location U as given (C defaults to 302)
  /cookie-redirect?to=U   302 with Set-Cookie and Location U
  /flaky?key=K&code=C&n=N&retry=R  C (with Retry-After R when given) for the first N
                     requests of key K, then 200
  /basic             200 when Authorization is Basic halvik:s3cret, else 401 with a body
  /digest?alg=A&userhash=1&qop=Q  401 with a Digest challenge; 200 for a valid answer
  /big-error         404 with a 200 KiB body
  /drop?key=K        closes the connection without an answer the first time for key K
  /slow?ms=M         200, body "ok", after M milliseconds

CONNECT host:port is answered as a proxy: 407 unless Proxy-Authorization is Basic
halvik:Pr0xy-s3cret, else 200 and the bytes are relayed.
"""

import base64
import hashlib
import json
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

USER, PASSWORD = "halvik", "s3cret"
PROXY_USER, PROXY_PASSWORD = "halvik", "Pr0xy-s3cret"
REALM, NONCE, OPAQUE = "api@halvik.test", "n0nce\"with/quote", "0paque"
LOG_LOCK = threading.Lock()
COUNTS = {}


def digest_hash(alg, text):
    name = {"MD5": "md5", "SHA-256": "sha256", "SHA-512-256": "sha512_256"}[alg]
    return hashlib.new(name, text.encode()).hexdigest()


def parse_digest(value):
    """name=value pairs with quoted strings and backslash escapes."""
    params, i = {}, 0
    while i < len(value):
        while i < len(value) and value[i] in " ,":
            i += 1
        eq = value.find("=", i)
        if eq < 0:
            break
        name = value[i:eq].strip().lower()
        i = eq + 1
        if i < len(value) and value[i] == '"':
            i += 1
            out = []
            while i < len(value) and value[i] != '"':
                if value[i] == "\\":
                    i += 1
                out.append(value[i])
                i += 1
            i += 1
            params[name] = "".join(out)
        else:
            end = value.find(",", i)
            end = len(value) if end < 0 else end
            params[name] = value[i:end].strip()
            i = end
    return params


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def log_request_line(self, body):
        entry = {"method": self.command, "target": self.path, "headers": list(self.headers.items()),
                 "length": len(body), "sha256": hashlib.sha256(body).hexdigest(),
                 "client_port": self.client_address[1]}
        with LOG_LOCK, open(self.server.log_path, "a") as log:
            log.write(json.dumps(entry) + "\n")

    def answer(self, code, body=b"", headers=()):
        self.send_response(code)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def count(self, key):
        with LOG_LOCK:
            COUNTS[key] = COUNTS.get(key, 0) + 1
            return COUNTS[key]

    def do_CONNECT(self):
        self.log_request_line(b"")
        expected = "Basic " + base64.b64encode(f"{PROXY_USER}:{PROXY_PASSWORD}".encode()).decode()
        if self.headers.get("Proxy-Authorization") != expected:
            self.answer(407, b"proxy says no", [("Proxy-Authenticate", 'Basic realm="proxy"')])
            return
        host, port = self.path.rsplit(":", 1)
        upstream = socket.create_connection((host, int(port)), timeout=10)
        self.send_response(200)
        self.end_headers()
        self.wfile.flush()
        client = self.connection

        def pump(src, dst):
            try:
                while True:
                    data = src.recv(65536)
                    if not data:
                        break
                    dst.sendall(data)
            except OSError:
                pass
            for s in (src, dst):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

        other = threading.Thread(target=pump, args=(upstream, client), daemon=True)
        other.start()
        pump(client, upstream)
        other.join(10)
        upstream.close()
        self.close_connection = True

    def handle_any(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length) if length > 0 else b""
        self.log_request_line(body)
        url = urlsplit(self.path)
        query = {k: v[0] for k, v in parse_qs(url.query).items()}
        path = url.path
        if path.endswith("/redirect"):
            self.answer(int(query.get("code", "302")), b"", [("Location", query["to"])])
        elif path == "/echo" or path.startswith("/echo/"):
            self.answer(200, b"ok")
        elif path == "/redirect":
            self.answer(int(query.get("code", "302")), b"", [("Location", query["to"])])
        elif path == "/cookie-redirect":
            self.answer(302, b"", [("Set-Cookie", "session=abc"), ("Location", query["to"])])
        elif path == "/flaky":
            n = self.count(path + query["key"])
            if n <= int(query["n"]):
                headers = [("Retry-After", query["retry"])] if "retry" in query else []
                self.answer(int(query["code"]), b"later", headers)
            else:
                self.answer(200, b"ok")
        elif path == "/basic":
            expected = "Basic " + base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode()
            if self.headers.get("Authorization") == expected:
                self.answer(200, b"ok")
            else:
                self.answer(401, b"who are you", [("WWW-Authenticate", 'Basic realm="x"')])
        elif path == "/digest":
            self.digest(query)
        elif path == "/big-error":
            self.answer(404, b"e" * (200 * 1024))
        elif path == "/slow":
            time.sleep(int(query["ms"]) / 1000)
            self.answer(200, b"ok")
        elif path == "/drop":
            if self.count(path + query["key"]) == 1:
                self.close_connection = True
                self.connection.shutdown(socket.SHUT_RDWR)
                return
            self.answer(200, b"ok")
        else:
            self.answer(404, b"no such path")

    def digest(self, query):
        alg = query.get("alg", "MD5")
        userhash = query.get("userhash") == "1"
        qop = query.get("qop", "auth")
        given = self.headers.get("Authorization", "")
        if given.startswith("Digest "):
            p = parse_digest(given[7:])
            user = digest_hash(alg, f"{USER}:{REALM}") if userhash else USER
            ha1 = digest_hash(alg, f"{USER}:{REALM}:{PASSWORD}")
            ha2 = digest_hash(alg, f"{self.command}:{p.get('uri')}")
            want = digest_hash(alg, f"{ha1}:{NONCE}:{p.get('nc')}:{p.get('cnonce')}:auth:{ha2}")
            if (p.get("username") == user and p.get("realm") == REALM and p.get("nonce") == NONCE
                    and p.get("opaque") == OPAQUE and p.get("uri") == self.path and p.get("response") == want):
                self.answer(200, b"digest ok")
                return
        nonce = NONCE.replace("\\", "\\\\").replace('"', '\\"')
        challenge = (f'Digest realm="{REALM}", qop="{qop}", algorithm={alg}, nonce="{nonce}", '
                     f'opaque="{OPAQUE}"' + (", userhash=true" if userhash else ""))
        self.answer(401, b"digest needed", [("WWW-Authenticate", challenge)])

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = do_OPTIONS = do_PATCH = handle_any


def main():
    server = ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler)
    server.daemon_threads = True
    server.log_path = sys.argv[2]
    if len(sys.argv) > 4:
        import ssl
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[3], sys.argv[4])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    # Port 0: the system picks the port, and the origin prints it ("PORT n") for the test to read;
    # a port picked by the test beforehand could be taken by another process in between.
    print(f"PORT {server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""The HTTP tunnel script for the tests: carries one TCP conversation per tunnel through
plain HTTP requests (standard library only; run with /usr/bin/python3).

Requests name a command in "a":
  c  (s, p, id) opens the TCP connection to s:p and holds the request open until the tunnel
     closes, then answers "OK:"; answers "ER:text" at once when the connect fails.
  t  (id) "OK:port\\nperiod\\n" once the tunnel of that identifier is open, else "ER:".
  w  (port) writes the POST body to the server.
  r  (port) waits for at least one byte and answers "OK:" with what is buffered, or
     "ER:closed" once the server side has closed.
  s  (port) "OK:" when data is pending within 10 s, "ER:closed" once the server side has
     closed, else "NO:".
  l  (port) "OK:".
  x  (port) closes the tunnel (with --drip-close its answer comes one byte every 0.5 s).
With --stall-writes a w takes its body and never answers (as a script whose server does not
read). --send-buffer sets the send buffer of the script's connections to the server, so that
a w waits as soon as the server stops reading (not once megabytes are queued).

Usage: httptunnel.py [--port N] [--keepalive SECONDS] [--chunked | --split] [--refuse]
                     [--user U --password P] [--lose-tunnel] [--fail504 w,r] [--drip-close]
                     [--stall-writes] [--send-buffer BYTES] [--trace FILE]
The chosen port is printed as "PORT n" on the first line of standard output.
"""

import argparse
import base64
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit


class Tunnel:
    def __init__(self, sock, port):
        self.sock = sock
        self.port = port
        self.buffer = bytearray()
        self.closed = False
        self.done = threading.Event()  # set by x: the held c request answers
        self.cond = threading.Condition()
        threading.Thread(target=self.pump, daemon=True).start()

    def pump(self):
        while True:
            try:
                data = self.sock.recv(65536)
            except OSError:
                data = b""
            with self.cond:
                if not data:
                    self.closed = True
                    self.cond.notify_all()
                    return
                self.buffer += data
                self.cond.notify_all()

    def wait_data(self, seconds):
        with self.cond:
            self.cond.wait_for(lambda: self.buffer or self.closed, seconds)
            return bool(self.buffer), self.closed

    def take(self):
        with self.cond:
            data = bytes(self.buffer)
            self.buffer.clear()
            return data

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        self.done.set()


class State:
    def __init__(self, options):
        self.options = options
        self.lock = threading.Lock()
        self.by_id = {}
        self.by_port = {}
        self.next_port = 1
        self.fail504 = set(filter(None, (options.fail504 or "").split(",")))

    def trace(self, text):
        if self.options.trace:
            with self.lock, open(self.options.trace, "a") as out:
                out.write(f"{time.monotonic():.3f} {text}\n")

    def take_fail(self, command):
        with self.lock:
            if command in self.fail504:
                self.fail504.discard(command)
                return True
            return False


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, body, code=200):
        opts = self.server.state.options
        self.send_response(code)
        self.send_header("Content-Type", "application/octet-stream")
        if opts.chunked:
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            # One byte, then the rest in pieces: readers must join chunks.
            pieces = [body[:1], body[1:2], body[2:5], body[5:]]
            for piece in pieces:
                if piece:
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                    self.wfile.flush()
            self.wfile.write(b"0\r\n\r\n")
        else:
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if opts.split and len(body) > 1:
                for at in range(0, min(len(body), 8)):
                    self.wfile.write(body[at:at + 1])
                    self.wfile.flush()
                    time.sleep(0.005)
                self.wfile.write(body[8:])
            else:
                self.wfile.write(body)
        self.wfile.flush()

    def authorized_quietly(self):
        opts = self.server.state.options
        expected = "Basic " + base64.b64encode(f"{opts.user}:{opts.password}".encode()).decode()
        return not opts.user or self.headers.get("Authorization") == expected

    def authorized(self):
        opts = self.server.state.options
        if not opts.user:
            return True
        expected = "Basic " + base64.b64encode(f"{opts.user}:{opts.password}".encode()).decode()
        if self.headers.get("Authorization") == expected:
            return True
        self.send_response(401)
        self.send_header("WWW-Authenticate", 'Basic realm="tunnel"')
        self.send_header("Content-Length", "0")
        self.end_headers()
        return False

    def handle_command(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length) if length > 0 else b""
        state = self.server.state
        query = {k: v[0] for k, v in parse_qs(urlsplit(self.path).query).items()}
        command = query.get("a", "")
        state.trace(f"{command} {len(body)}" + ("" if self.authorized_quietly() else " unauthorized"))
        if not self.authorized():
            return
        if command in ("w", "r") and state.take_fail(command):
            self.reply(b"gateway time-out", 504)
            return
        with state.lock:
            tunnel = state.by_port.get(query.get("port", ""))
        if command == "c":
            self.connect(state, query)
        elif command == "t":
            with state.lock:
                tunnel = state.by_id.get(query.get("id", ""))
            if tunnel is None:
                self.reply(b"ER:")
            else:
                self.reply(b"OK:%d\n%d\n" % (tunnel.port, state.options.keepalive))
        elif tunnel is None:
            self.reply(b"ER:no such tunnel")
        elif command == "w" and state.options.stall_writes:
            time.sleep(120)
        elif command == "w":
            try:
                tunnel.sock.sendall(body)
                self.reply(b"OK:")
            except OSError as error:
                self.reply(b"ER:" + str(error).encode())
        elif command == "r":
            has, closed = tunnel.wait_data(30)
            if has:
                data = tunnel.take()
                state.trace(f"r> {len(data)}")
                self.reply(b"OK:" + data)
            elif closed:
                self.reply(b"ER:closed")
            else:
                self.reply(b"OK:")
        elif command == "s":
            has, closed = tunnel.wait_data(10)
            self.reply(b"OK:" if has else b"ER:closed" if closed else b"NO:")
        elif command == "l":
            self.reply(b"ER:tunnel lost" if state.options.lose_tunnel else b"OK:")
        elif command == "x":
            with state.lock:
                state.by_port.pop(str(tunnel.port), None)
                state.by_id = {k: v for k, v in state.by_id.items() if v is not tunnel}
            tunnel.close()
            if state.options.drip_close:
                # The whole answer one byte every 0.5 s: each byte comes within any read
                # time-out, so only a deadline over the exchange ends the client's wait.
                answer = (b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                          b"Content-Length: 3\r\n\r\nOK:")
                try:
                    for at in range(len(answer)):
                        self.wfile.write(answer[at:at + 1])
                        self.wfile.flush()
                        time.sleep(0.5)
                except OSError:
                    pass
                self.close_connection = True
            else:
                self.reply(b"OK:")
        else:
            self.reply(b"ER:unknown command")

    def connect(self, state, query):
        if state.options.refuse:
            self.reply(b"ER:connection refused")
            return
        try:
            sock = socket.create_connection((query["s"], int(query["p"])), timeout=10)
            sock.settimeout(None)
            if state.options.send_buffer:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, state.options.send_buffer)
        except (OSError, KeyError, ValueError) as error:
            self.reply(b"ER:" + str(error).encode())
            return
        with state.lock:
            tunnel = Tunnel(sock, state.next_port)
            state.next_port += 1
            state.by_id[query.get("id", "")] = tunnel
            state.by_port[str(tunnel.port)] = tunnel
        # Held until the tunnel closes (x) or the client goes away.
        while not tunnel.done.wait(0.5):
            if self.client_gone():
                break
        try:
            self.reply(b"OK:")
        except OSError:
            pass

    def client_gone(self):
        try:
            self.connection.setblocking(False)
            try:
                data = self.connection.recv(1, socket.MSG_PEEK)
                return data == b""
            except BlockingIOError:
                return False
            finally:
                self.connection.setblocking(True)
        except OSError:
            return True

    do_GET = do_POST = handle_command


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--keepalive", type=int, default=60)
    parser.add_argument("--chunked", action="store_true")
    parser.add_argument("--split", action="store_true")
    parser.add_argument("--refuse", action="store_true")
    parser.add_argument("--user")
    parser.add_argument("--password", default="")
    parser.add_argument("--lose-tunnel", action="store_true")
    parser.add_argument("--fail504")
    parser.add_argument("--drip-close", action="store_true")
    parser.add_argument("--stall-writes", action="store_true")
    parser.add_argument("--send-buffer", type=int)
    parser.add_argument("--trace")
    options = parser.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", options.port), Handler)
    server.daemon_threads = True
    server.state = State(options)
    print(f"PORT {server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()

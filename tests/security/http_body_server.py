#!/usr/bin/python3
"""An HTTP server on 127.0.0.1 for the SSH forwarding tests (curl through the forwarded port):
GET /N answers N bytes of the repeating pattern 0, 1, ..., 250 (bytes i % 251).

Usage: http_body_server.py. Prints the port it listens on, then serves every connection in a
thread of its own until it is stopped."""

import http.server
import sys

PATTERN = bytes(i % 251 for i in range(251 * 4096))


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        try:
            size = int(self.path.lstrip("/"))
        except ValueError:
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(size))
        self.end_headers()
        while size > 0:
            step = min(size, len(PATTERN))
            self.wfile.write(PATTERN[:step])
            size -= step

    def log_message(self, *args):
        pass


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""A TCP peer that records what reaches it and never answers (standard library only).

Usage: recording_peer.py PORT LOGFILE

Binds 127.0.0.1:PORT. Each accepted connection appends "accept N" to LOGFILE, and every piece
of bytes it receives "data N <hex>", at once; so a test reads from the log whether any byte of
a request reached the peer.
"""

import socket
import sys
import threading

LOCK = threading.Lock()


def record(path, text):
    with LOCK, open(path, "a") as log:
        log.write(text + "\n")


def serve(connection, number, path):
    record(path, f"accept {number}")
    with connection:
        while True:
            try:
                data = connection.recv(65536)
            except OSError:
                return
            if not data:
                return
            record(path, f"data {number} {data.hex()}")


def main():
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", int(sys.argv[1])))
    listener.listen(16)
    number = 0
    while True:
        connection, _ = listener.accept()
        number += 1
        threading.Thread(target=serve, args=(connection, number, sys.argv[2]), daemon=True).start()


if __name__ == "__main__":
    main()

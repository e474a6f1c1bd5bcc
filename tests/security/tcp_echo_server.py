#!/usr/bin/python3
"""A TCP echo server on 127.0.0.1 for the SSH channel tests: every connection gets back what it
sends; when the client shuts down its side, the server sends what is left and closes.

With --sink-source (bench/ssh-speed.sh) each connection sends one command instead: "U" then
any bytes until its EOF, answered with their count (8 bytes, big-endian), then the close; or
"D" and a count (8 bytes), answered with that many zero bytes, then the close.

Usage: tcp_echo_server.py [--sink-source]. Prints the port it listens on, then serves every
connection in a thread of its own until it is stopped."""

import socket
import struct
import sys
import threading

BLOCK = bytes(1 << 20)


def echo(connection):
    while True:
        data = connection.recv(65536)
        if not data:
            break
        connection.sendall(data)


def exactly(connection, count):
    data = b""
    while len(data) < count:
        chunk = connection.recv(count - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def sink_source(connection):
    try:
        command = exactly(connection, 1)
        if command == b"U":
            total = 0
            buffer = bytearray(len(BLOCK))
            while True:
                n = connection.recv_into(buffer)
                if n == 0:
                    break
                total += n
            connection.sendall(struct.pack(">Q", total))
        elif command == b"D":
            left = struct.unpack(">Q", exactly(connection, 8))[0]
            view = memoryview(BLOCK)
            while left > 0:
                step = min(left, len(BLOCK))
                connection.sendall(view[:step])
                left -= step
    except EOFError:
        pass


def serve(connection, handler):
    with connection:
        try:
            handler(connection)
            connection.shutdown(socket.SHUT_WR)
        except OSError:
            pass


def main():
    handler = sink_source if "--sink-source" in sys.argv[1:] else echo
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print(listener.getsockname()[1], flush=True)
    while True:
        connection, _ = listener.accept()
        threading.Thread(target=serve, args=(connection, handler), daemon=True).start()


if __name__ == "__main__":
    main()

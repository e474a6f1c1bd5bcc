#!/usr/bin/python3
"""A TCP echo server on 127.0.0.1 for the SSH channel tests: every connection gets back what it
sends; when the client shuts down its side, the server sends what is left and closes.

Usage: tcp_echo_server.py. Prints the port it listens on, then serves every connection in a
thread of its own until it is stopped."""

import socket
import threading


def serve(connection):
    with connection:
        while True:
            data = connection.recv(65536)
            if not data:
                break
            connection.sendall(data)
        connection.shutdown(socket.SHUT_WR)


def main():
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print(listener.getsockname()[1], flush=True)
    while True:
        connection, _ = listener.accept()
        threading.Thread(target=serve, args=(connection,), daemon=True).start()


if __name__ == "__main__":
    main()

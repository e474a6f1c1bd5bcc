#!/usr/bin/python3
"""A paramiko SSH server on 127.0.0.1 for the key-exchange tests: paramiko has no strict key
exchange, so the client's sequence numbers must run on across NEWKEYS.

Usage: paramiko_kex_server.py HOST_KEY_FILE (an OpenSSH Ed25519 private key). Prints the port
it listens on, then serves every connection in a thread of its own until it is stopped.
"none" authentication fails; re-exchanges are answered."""

import socket
import sys
import threading

import paramiko


class Server(paramiko.ServerInterface):
    def get_allowed_auths(self, username):
        return "publickey"

    def check_auth_none(self, username):
        return paramiko.AUTH_FAILED


def serve(connection, host_key):
    transport = paramiko.Transport(connection)
    transport.add_server_key(host_key)
    try:
        transport.start_server(server=Server())
        transport.join()
    except Exception:  # a client that fails on purpose ends its connection
        pass


def main():
    host_key = paramiko.Ed25519Key(filename=sys.argv[1])
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print(listener.getsockname()[1], flush=True)
    while True:
        connection, _ = listener.accept()
        threading.Thread(target=serve, args=(connection, host_key), daemon=True).start()


if __name__ == "__main__":
    main()

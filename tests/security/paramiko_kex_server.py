#!/usr/bin/python3
"""A paramiko SSH server on 127.0.0.1 for the key-exchange tests: paramiko has no strict key
exchange, so the client's sequence numbers must run on across NEWKEYS.

Usage: paramiko_kex_server.py HOST_KEY_FILE [RECORD] (HOST_KEY_FILE: an OpenSSH Ed25519
private key). Prints the port it listens on, then serves every connection in a thread of its
own until it is stopped. "none" authentication fails, and so does every public key; re-exchanges
are answered. With RECORD, the signature name of each public-key request (paramiko's server
interface is not told it) is appended to RECORD as a line of its own."""

import sys

import paramiko

from paramiko_peer import serve_forever


class Server(paramiko.ServerInterface):
    def get_allowed_auths(self, username):
        return "publickey"

    def check_auth_none(self, username):
        return paramiko.AUTH_FAILED

    def check_auth_publickey(self, username, key):
        return paramiko.AUTH_FAILED


def record_signature_names(record):
    """Notes the name each public-key request carries, on its way to paramiko's key parser."""
    parse = paramiko.auth_handler.AuthHandler._generate_key_from_request

    def noting(handler, algorithm, keyblob):
        with open(record, "a") as out:
            out.write(algorithm + "\n")
        return parse(handler, algorithm, keyblob)

    paramiko.auth_handler.AuthHandler._generate_key_from_request = noting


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
    if len(sys.argv) > 2:
        record_signature_names(sys.argv[2])
    serve_forever(serve, host_key, threaded=True, backlog=16)


if __name__ == "__main__":
    main()

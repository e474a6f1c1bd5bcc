#!/usr/bin/python3
"""A TLS 1.2 client with fixed AES-128-GCM keys for the secure-socket tests.

Usage: tls_fixed_key_peer.py PORT COUNT
Connects to 127.0.0.1:PORT and plays the test handshake of the tree's tests: a plaintext
ClientHello record, then a plaintext ServerHello record from the other end. From then on the
client writes under key 16 x C1 and reads under key 16 x 5E (salt 01020304 for both, explicit
8-byte nonces, sequence numbers from 0). It sends COUNT random bytes as application data in
records of varying size, reads them back (the other end echoes them), then sends close_notify
and expects close_notify in return. Prints "ok" and exits 0 when every byte came back in order.
Built from python3-cryptography only, independent of the driver's record layer.
"""
import os
import socket
import struct
import sys

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

VERSION = b"\x03\x03"
SALT = bytes.fromhex("01020304")


class Direction:
    def __init__(self, key_byte):
        self.aead = AESGCM(bytes([key_byte]) * 16)
        self.seq = 0

    def aad(self, ctype, length):
        value = struct.pack(">Q", self.seq) + bytes([ctype]) + VERSION + struct.pack(">H", length)
        self.seq += 1
        return value


def read_exact(sock, count):
    data = b""
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            raise EOFError("the other end closed")
        data += chunk
    return data


def read_record(sock):
    header = read_exact(sock, 5)
    return header[0], read_exact(sock, struct.unpack(">H", header[3:5])[0])


def protect(direction, ctype, data):
    explicit = os.urandom(8)
    body = explicit + direction.aead.encrypt(SALT + explicit, data, direction.aad(ctype, len(data)))
    return bytes([ctype]) + VERSION + struct.pack(">H", len(body)) + body


def unprotect(direction, ctype, body):
    explicit, sealed = body[:8], body[8:]
    return direction.aead.decrypt(SALT + explicit, sealed, direction.aad(ctype, len(sealed) - 16))


def main():
    port, count = int(sys.argv[1]), int(sys.argv[2])
    sock = socket.create_connection(("127.0.0.1", port))
    hello = bytes([1, 0, 0, 4, 0, 2]) + b"hi"
    sock.sendall(bytes([22]) + VERSION + struct.pack(">H", len(hello)) + hello)
    ctype, answer = read_record(sock)
    assert ctype == 22 and answer[0] == 2, (ctype, answer)
    write, read = Direction(0xC1), Direction(0x5E)

    data = os.urandom(count)
    sizes = [1, 100, 16384, 5000, 37]
    sent, i = 0, 0
    while sent < count:
        piece = data[sent:sent + sizes[i % len(sizes)]]
        sock.sendall(protect(write, 23, piece))
        sent += len(piece)
        i += 1
    echoed = b""
    while len(echoed) < count:
        ctype, body = read_record(sock)
        plain = unprotect(read, ctype, body)
        assert ctype == 23, ctype
        echoed += plain
    assert echoed == data, "the echo differs"
    sock.sendall(protect(write, 21, bytes([1, 0])))
    ctype, body = read_record(sock)
    assert ctype == 21 and unprotect(read, ctype, body) == bytes([1, 0]), "no close_notify"
    sock.close()
    print("ok")


if __name__ == "__main__":
    main()

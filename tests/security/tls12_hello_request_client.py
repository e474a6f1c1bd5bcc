#!/usr/bin/python3
"""A TLS 1.2 client that never renegotiates, for the server renegotiation tests.

Usage: tls12_hello_request_client.py PORT ignore|refuse
Connects to 127.0.0.1:PORT and runs a full TLS 1.2 handshake with
ECDHE_RSA_WITH_AES_128_GCM_SHA256 over x25519, extended master secret and an empty
renegotiation_info (RFC 5746); the server's certificate and signature are not checked. The
server is expected to answer each line with the line reversed and to send a HelloRequest
after its first answer.

ignore: the HelloRequest gets no answer at all (RFC 5246 7.4.1.1 lets a client do that).
        Sends "one", then "two", "three" and "four" at once, then "five"; prints
        "answers <text>" with the answers as Python escapes, "seconds <time>" from sending
        the three lines to their last answer, "ignored <count>" (HelloRequests seen) and
        "ok" after close_notify went both ways.
refuse: the HelloRequest is answered with the no_renegotiation warning; prints
        "alert <level> <description> seconds <time>" for the server's next alert.

Built from python3-cryptography only, independent of the driver's TLS stack.
"""
import hashlib
import hmac
import os
import socket
import struct
import sys
import time

from cryptography import x509
from cryptography.hazmat.primitives.asymmetric import padding
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

VERSION = b"\x03\x03"
SUITE = 0xC02F  # TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256
HANDSHAKE, CHANGE_CIPHER_SPEC, ALERT, APPLICATION_DATA = 22, 20, 21, 23
HELLO_REQUEST, CERTIFICATE, SERVER_HELLO_DONE, SERVER_KEY_EXCHANGE, FINISHED = 0, 11, 14, 12, 20


def prf(secret, label, seed, length):
    """The TLS 1.2 PRF with SHA-256 (RFC 5246 5)."""
    seed = label + seed
    out, a = b"", seed
    while len(out) < length:
        a = hmac.new(secret, a, hashlib.sha256).digest()
        out += hmac.new(secret, a + seed, hashlib.sha256).digest()
    return out[:length]


def vector(width, data):
    return len(data).to_bytes(width, "big") + data


def extension(kind, data):
    return struct.pack(">H", kind) + vector(2, data)


class Connection:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        self.pending = b""      # received bytes not yet a whole record
        self.handshake = b""    # handshake bytes not yet a whole message
        self.transcript = b""
        self.read_key = self.write_key = None
        self.read_seq = self.write_seq = 0
        self.server_hello_seen = False

    def send_record(self, ctype, data):
        if self.write_key is None:
            self.sock.sendall(bytes([ctype]) + VERSION + vector(2, data))
            return
        explicit = struct.pack(">Q", self.write_seq)
        aad = struct.pack(">Q", self.write_seq) + bytes([ctype]) + VERSION + struct.pack(">H", len(data))
        self.write_seq += 1
        body = explicit + self.write_key.encrypt(self.write_salt + explicit, data, aad)
        self.sock.sendall(bytes([ctype]) + VERSION + vector(2, body))

    def read_record(self):
        while True:
            if len(self.pending) >= 5:
                length = struct.unpack(">H", self.pending[3:5])[0]
                if len(self.pending) >= 5 + length:
                    ctype, body = self.pending[0], self.pending[5:5 + length]
                    self.pending = self.pending[5 + length:]
                    break
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("the server closed the connection")
            self.pending += chunk
        if self.read_key is None:
            return ctype, body
        explicit = body[:8]
        aad = struct.pack(">Q", self.read_seq) + bytes([ctype]) + VERSION + struct.pack(">H", len(body) - 24)
        self.read_seq += 1
        return ctype, self.read_key.decrypt(self.read_salt + explicit, body[8:], aad)

    def send_handshake(self, kind, body):
        message = bytes([kind]) + vector(3, body)
        self.transcript += message
        self.send_record(HANDSHAKE, message)

    def read_handshake(self):
        """The next handshake message as (type, body, whole message)."""
        while len(self.handshake) < 4 or len(self.handshake) < 4 + int.from_bytes(self.handshake[1:4], "big"):
            ctype, data = self.read_record()
            if ctype == CHANGE_CIPHER_SPEC:
                return CHANGE_CIPHER_SPEC, data, b""
            if ctype != HANDSHAKE:
                raise ValueError("record type %d during the handshake" % ctype)
            self.handshake += data
        length = 4 + int.from_bytes(self.handshake[1:4], "big")
        message, self.handshake = self.handshake[:length], self.handshake[length:]
        return message[0], message[4:], message

    def handshake_full(self, extensions=None, change_cipher_spec=b"\x01", suites=(SUITE,)):
        """extensions: the ClientHello's block (the default one when None);
        change_cipher_spec: the content of ours; suites: those offered, of
        ECDHE_RSA_WITH_AES_128_GCM_SHA256 and RSA_WITH_AES_128_GCM_SHA256."""
        client_random = os.urandom(32)
        if extensions is None:
            extensions = (extension(0xFF01, b"\x00") + extension(0x0017, b"") +
                          extension(0x000A, vector(2, b"\x00\x1d")) + extension(0x000B, b"\x01\x00") +
                          extension(0x000D, vector(2, b"\x08\x04\x04\x01")))
        hello = VERSION + client_random + b"\x00" + vector(2, b"".join(struct.pack(">H", s) for s in suites)) + \
            b"\x01\x00" + vector(2, extensions)
        self.send_handshake(1, hello)
        server_random, server_point, server_key = None, None, None
        while True:
            kind, body, message = self.read_handshake()
            self.transcript += message
            if kind == 2:
                server_random = body[2:34]
                self.server_hello_seen = True
            elif kind == CERTIFICATE:
                leaf = body[6:6 + int.from_bytes(body[3:6], "big")]
                server_key = x509.load_der_x509_certificate(leaf).public_key()
            elif kind == SERVER_KEY_EXCHANGE:
                server_point = body[4:4 + body[3]]
            elif kind == SERVER_HELLO_DONE:
                break
        if server_point is None:
            # RSA key transport (RFC 5246 7.4.7.1): the version we offered, 46 random bytes.
            premaster = VERSION + os.urandom(46)
            self.send_handshake(16, vector(2, server_key.encrypt(premaster, padding.PKCS1v15())))
        else:
            key = X25519PrivateKey.generate()
            premaster = key.exchange(X25519PublicKey.from_public_bytes(server_point))
            public = key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
            self.send_handshake(16, vector(1, public))
        session_hash = hashlib.sha256(self.transcript).digest()
        master = prf(premaster, b"extended master secret", session_hash, 48)
        block = prf(master, b"key expansion", server_random + client_random, 40)
        self.send_record(CHANGE_CIPHER_SPEC, change_cipher_spec)
        self.write_key, self.write_salt = AESGCM(block[0:16]), block[32:36]
        verify = prf(master, b"client finished", hashlib.sha256(self.transcript).digest(), 12)
        self.send_handshake(FINISHED, verify)
        kind, _, _ = self.read_handshake()
        if kind != CHANGE_CIPHER_SPEC:
            raise ValueError("no change_cipher_spec from the server")
        self.read_key, self.read_salt = AESGCM(block[16:32]), block[36:40]
        expected = prf(master, b"server finished", hashlib.sha256(self.transcript).digest(), 12)
        kind, body, _ = self.read_handshake()
        if kind != FINISHED or body != expected:
            raise ValueError("the server's Finished does not match")


def main():
    port, mode = int(sys.argv[1]), sys.argv[2]
    conn = Connection(port)
    conn.handshake_full()
    ignored = 0
    received = b""

    def read_until(size):
        nonlocal ignored
        nonlocal received
        while len(received) < size:
            ctype, data = conn.read_record()
            if ctype == APPLICATION_DATA:
                received += data
            elif ctype == HANDSHAKE and data[:1] == bytes([HELLO_REQUEST]):
                if mode == "refuse":
                    conn.send_record(ALERT, b"\x01\x64")  # warning, no_renegotiation
                    return ("refused",)
                ignored += 1
            elif ctype == ALERT:
                return ("alert", data[0], data[1])
            else:
                raise ValueError("record type %d after the handshake" % ctype)
        return None

    def exchange(lines):
        """Sends the lines in one record and reads their answers."""
        conn.send_record(APPLICATION_DATA, b"".join(line + b"\n" for line in lines))
        return read_until(len(received) + sum(len(line) + 1 for line in lines))

    exchange([b"one"])
    if mode == "refuse":
        while read_until(1 << 30) != ("refused",):
            pass
        start = time.monotonic()
        outcome = read_until(1 << 30)
        print("alert %d %d seconds %.3f" % (outcome[1], outcome[2], time.monotonic() - start))
        return
    start = time.monotonic()
    exchange([b"two", b"three", b"four"])
    print("seconds %.3f" % (time.monotonic() - start))
    exchange([b"five"])
    print("answers %r" % received.decode())
    print("ignored %d" % ignored)
    conn.send_record(ALERT, b"\x01\x00")
    if read_until(1 << 30) == ("alert", 1, 0):
        print("ok")

if __name__ == "__main__":
    main()

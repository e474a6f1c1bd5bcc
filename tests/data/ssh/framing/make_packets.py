#!/usr/bin/python3
"""Makes packets.txt: SSH-2 binary packets built with python3-cryptography, independently of
the driver's framing code, for the framing tests.

Each suite runs one stream of packets with fixed keys (key byte i = (i + 1) & 0xff, IV byte
i = (0x40 + i) & 0xff, MAC key byte i = (0x80 + i) & 0xff, MAC key as long as the digest)
starting at sequence number 7. Padding byte i of every packet is (0xc0 + i) & 0xff; its
length is OpenSSH's choice: block size (at least 8) minus the length of the encrypted head
and payload modulo the block size, plus a block when below 4.

Lines: suite name, sequence number, payload hex, packet hex (packet_length to MAC end).
Run: /usr/bin/python3 make_packets.py > packets.txt
"""

import hashlib
import hmac
import struct

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

SUITES = [
    # name, cipher, key length, block, mode, mac hash, etm
    ("aes128-ctr hmac-sha2-256-etm@openssh.com", "aes", 16, 16, "ctr", "sha256", True),
    ("aes192-ctr hmac-sha2-512", "aes", 24, 16, "ctr", "sha512", False),
    ("aes256-cbc hmac-sha1", "aes", 32, 16, "cbc", "sha1", False),
    ("aes128-cbc hmac-sha2-256-etm@openssh.com", "aes", 16, 16, "cbc", "sha256", True),
    ("3des-cbc hmac-md5", "3des", 24, 8, "cbc", "md5", False),
    ("none none", None, 0, 8, None, None, False),
]

PAYLOAD_SIZES = [0, 1, 5, 11, 12, 27, 100, 1000, 4099]


def payload(size, index):
    return bytes(((i * 7) + index * 13 + 1) & 0xFF for i in range(size))


def make_cipher(kind, key_len, block, mode):
    key = bytes((i + 1) & 0xFF for i in range(key_len))
    iv = bytes((0x40 + i) & 0xFF for i in range(block))
    algorithm = algorithms.AES(key) if kind == "aes" else algorithms.TripleDES(key)
    return Cipher(algorithm, modes.CTR(iv) if mode == "ctr" else modes.CBC(iv)).encryptor()


def main():
    for name, kind, key_len, block, mode, mac_hash, etm in SUITES:
        encryptor = make_cipher(kind, key_len, block, mode) if kind else None
        mac_len = hashlib.new(mac_hash).digest_size if mac_hash else 0
        mac_key = bytes((0x80 + i) & 0xFF for i in range(mac_len))
        block = max(8, block)
        sequence = 7
        for index, size in enumerate(PAYLOAD_SIZES):
            data = payload(size, index)
            head = 1 if etm else 5
            padding = block - (head + size) % block
            if padding < 4:
                padding += block
            fill = bytes((0xC0 + i) & 0xFF for i in range(padding))
            body = bytes([padding]) + data + fill
            length = struct.pack(">I", len(body))
            seq = struct.pack(">I", sequence)
            if etm:
                encrypted = length + encryptor.update(body)
                tag = hmac.new(mac_key, seq + encrypted, mac_hash).digest()
                packet = encrypted + tag
            else:
                plain = length + body
                tag = hmac.new(mac_key, seq + plain, mac_hash).digest() if mac_hash else b""
                packet = (encryptor.update(plain) if encryptor else plain) + tag
            print(name.replace(" ", "/"), sequence, data.hex() or "-", packet.hex())
            sequence += 1


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""An independent TLS 1.0-1.2 record encoder for the record-layer tests.

Reads one case from standard input, one "key value" pair per line:
  cipher   aes-gcm | chacha20-poly1305 | aes-cbc | 3des-cbc | rc4
  hash     sha1 | sha256 | sha384 | md5          (MAC hash; absent for AEAD)
  version  the two version bytes, hex (0301, 0302, 0303)
  key      encryption key, hex
  mackey   MAC key, hex
  iv       CBC IV (TLS 1.0 chain start) or AEAD salt / nonce, hex
  record   TYPE DATAHEX [EXPLICITHEX]          (any number, in sequence order)
For each record it prints the protected record in hex: with the explicit IV or explicit
nonce given on its line, or fresh random ones when there is none. Minimal CBC padding.
Built from python3-cryptography, hmac and hashlib only.
"""
import hashlib
import hmac
import os
import struct
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM, ChaCha20Poly1305


def main():
    fields = {}
    records = []
    for line in sys.stdin:
        parts = line.split()
        if not parts:
            continue
        if parts[0] == "record":
            records.append((int(parts[1]), bytes.fromhex(parts[2]) if len(parts) > 2 and parts[2] != "-" else b"",
                            bytes.fromhex(parts[3]) if len(parts) > 3 else None))
        else:
            fields[parts[0]] = parts[1] if len(parts) > 1 else ""
    cipher = fields["cipher"]
    version = bytes.fromhex(fields["version"])
    key = bytes.fromhex(fields["key"])
    iv = bytes.fromhex(fields.get("iv", ""))
    mac_key = bytes.fromhex(fields.get("mackey", ""))
    hash_name = fields.get("hash")
    explicit_iv = version >= b"\x03\x02"

    stream = None
    if cipher == "rc4":
        stream = Cipher(algorithms.ARC4(key), mode=None).encryptor()
    chain = iv  # TLS 1.0 CBC: the last ciphertext block of the previous record
    block = {"aes-cbc": 16, "3des-cbc": 8}.get(cipher)

    for seq, (ctype, data, explicit) in enumerate(records):
        seq_bytes = struct.pack(">Q", seq)
        if cipher in ("aes-gcm", "chacha20-poly1305"):
            aad = seq_bytes + bytes([ctype]) + version + struct.pack(">H", len(data))
            if cipher == "aes-gcm":
                explicit = explicit if explicit is not None else os.urandom(8)
                nonce = iv[:4] + explicit
                body = explicit + AESGCM(key).encrypt(nonce, data, aad)
            else:
                nonce = bytes(a ^ b for a, b in zip(iv, b"\0\0\0\0" + seq_bytes))
                body = ChaCha20Poly1305(key).encrypt(nonce, data, aad)
        else:
            header = bytes([ctype]) + version + struct.pack(">H", len(data))
            mac = hmac.new(mac_key, seq_bytes + header + data, getattr(hashlib, hash_name)).digest()
            plain = data + mac
            if stream is not None:
                body = stream.update(plain)
            else:
                pad = (block - (len(plain) + 1) % block) % block
                plain += bytes([pad]) * (pad + 1)
                algorithm = algorithms.AES(key) if cipher == "aes-cbc" else algorithms.TripleDES(key)
                if explicit_iv:
                    record_iv = explicit if explicit is not None else os.urandom(block)
                    enc = Cipher(algorithm, modes.CBC(record_iv)).encryptor()
                    body = record_iv + enc.update(plain) + enc.finalize()
                else:
                    enc = Cipher(algorithm, modes.CBC(chain)).encryptor()
                    body = enc.update(plain) + enc.finalize()
                    chain = body[-block:]
        sys.stdout.write((bytes([ctype]) + version + struct.pack(">H", len(body)) + body).hex() + "\n")


if __name__ == "__main__":
    main()

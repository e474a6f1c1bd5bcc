#!/usr/bin/python3
"""Independent reading and writing of stored encrypted values, for CREncryptionTest.

Reads one JSON request a line on stdin and answers one JSON line each. The key is derived
here from the password itself (UTF-16LE bytes, then SHA-1 | MD5 | SHA-256 | SHA-512, the
first K bytes); ciphers come from python3-cryptography.

Requests (hex strings for bytes):
  {"op": "decrypt", "alg", "hash", "header", "password", "stored"} -> {"plain"} or {"error"}
  {"op": "none", "alg", "password", "plain"}                       -> {"stored"}
  {"op": "tagged", "alg", "hash", "header", "password", "plain", "iv", "fill"} -> {"stored"}
"""

import hashlib
import json
import struct
import sys
import warnings

warnings.simplefilter("ignore")

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes  # noqa: E402

TAG = bytes.fromhex("C544E5292C9C42A5B94FE27912702901")
MARKER = 0xBAADF00D
KEY_LENGTH = {"3des": 24, "blowfish": 32, "aes128": 16, "aes192": 24, "aes256": 32, "cast128": 16, "rc4": 32}
HASHES = {"sha1": hashlib.sha1, "md5": hashlib.md5, "sha256": hashlib.sha256, "sha512": hashlib.sha512}


def key_of(password, alg):
    text = password.encode("utf-16-le")
    material = b"".join(hashlib.new(n, text).digest() for n in ("sha1", "md5", "sha256", "sha512"))
    return material[: KEY_LENGTH[alg]]


def block_cipher(alg, key):
    if alg == "3des":
        return algorithms.TripleDES(key)
    if alg == "blowfish":
        return algorithms.Blowfish(key)
    if alg == "cast128":
        return algorithms.CAST5(key)
    return algorithms.AES(key)


def ecb_encrypt(algorithm, block):
    e = Cipher(algorithm, modes.ECB()).encryptor()
    return e.update(block) + e.finalize()


def cbc(alg, key, iv, data, decrypt):
    """CBC over the whole blocks; a partial last block is XORed with the encryption of the
    last chaining block."""
    algorithm = block_cipher(alg, key)
    b = algorithm.block_size // 8
    iv = (iv + bytes(b))[:b]
    whole = len(data) // b * b
    c = Cipher(algorithm, modes.CBC(iv))
    t = c.decryptor() if decrypt else c.encryptor()
    out = t.update(data[:whole]) + t.finalize()
    chain = (data[whole - b : whole] if decrypt else out[whole - b : whole]) if whole else iv
    if whole < len(data):
        pad = ecb_encrypt(algorithm, chain)
        out += bytes(x ^ y for x, y in zip(data[whole:], pad))
    return out


def block_size(alg):
    return 16 if alg.startswith("aes") else 8


def digest_size(req):
    return HASHES[req["hash"]]().digest_size if req["header"] == "taghash" else 0


def decrypt(req):
    key = key_of(req["password"], req["alg"])
    stored = bytes.fromhex(req["stored"])
    if req["header"] == "none":
        if req["alg"] == "rc4":
            d = Cipher(algorithms.ARC4(key), None).decryptor()
            return d.update(stored)
        return cbc(req["alg"], key, b"", stored, True)
    if stored[:16] != TAG:
        raise ValueError("no tag")
    h = digest_size(req)
    region = stored[24 : len(stored) - h]
    plain = cbc(req["alg"], key, stored[16:24], region, True)
    marker, length = struct.unpack("<II", plain[:8])
    if marker != MARKER or length > len(plain) - 8:
        raise ValueError("corrupt")
    data = plain[8 : 8 + length]
    if h and HASHES[req["hash"]](data).digest() != stored[len(stored) - h :]:
        raise ValueError("hash")
    return data


def tagged(req):
    key = key_of(req["password"], req["alg"])
    plain = bytes.fromhex(req["plain"])
    b = block_size(req["alg"])
    h = digest_size(req)
    e = b * ((len(plain) + h + 8) // b + 1)
    fill = bytes.fromhex(req["fill"])[: e - h - 8 - len(plain)]
    iv = bytes.fromhex(req["iv"])
    region = struct.pack("<II", MARKER, len(plain)) + plain + fill
    digest = HASHES[req["hash"]](plain).digest() if h else b""
    return TAG + iv + cbc(req["alg"], key, iv, region, False) + digest


def main():
    for line in sys.stdin:
        req = json.loads(line)
        try:
            if req["op"] == "decrypt":
                answer = {"plain": decrypt(req).hex().upper()}
            elif req["op"] == "none":
                key = key_of(req["password"], req["alg"])
                plain = bytes.fromhex(req["plain"])
                if req["alg"] == "rc4":
                    stored = Cipher(algorithms.ARC4(key), None).encryptor().update(plain)
                else:
                    stored = cbc(req["alg"], key, b"", plain, False)
                answer = {"stored": stored.hex().upper()}
            else:
                answer = {"stored": tagged(req).hex().upper()}
        except ValueError as e:
            answer = {"error": str(e)}
        print(json.dumps(answer))


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Writes wallet files: a PKCS#12 container behind the wrapper that holds its password.

wrap-wallet.py VARIANT PASSWORD CONTAINER OUT
  VARIANT "!": the password (16 bytes) in one AES-128-CBC block under a random key and the
  fixed IV below; "A5": the password (16 to 24 bytes) DES-CBC encrypted under a random key,
  zero IV, filled to 24 bytes with fill bytes of its count, key and block as hexadecimal text.
wrap-wallet.py edges DIR
  writes the damaged and borderline wrappers of the tests into DIR.
"""
import os
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

IV = bytes.fromhex("5c1e9a4703d268b1e47f2093c50a36f8")
MAGIC = bytes([0xA1, 0xF8, 0x4E])
FIXED = bytes([0, 0, 0, 6, 0, 0, 0])


def header(tag, version=b"6"):
    return MAGIC + version + FIXED + tag


def bang(password, key=None, version=b"6"):
    assert len(password) == 16
    key = key or os.urandom(16)
    enc = Cipher(algorithms.AES(key), modes.CBC(IV)).encryptor()
    return header(b"!\x06", version) + key + enc.update(password) + enc.finalize()


def a5(password, fill=None, key=None, keytext=None, datatext=None):
    n = 24 - len(password) if fill is None else fill
    block = password + bytes([n]) * n if fill is None else password
    assert len(block) == 24
    key = key or os.urandom(8)
    enc = Cipher(algorithms.TripleDES(key), modes.CBC(bytes(8))).encryptor()
    data = enc.update(block) + enc.finalize()
    keytext = keytext or key.hex().upper().encode()
    datatext = datatext or data.hex().upper().encode()
    return header(b"A5") + keytext + datatext


def edges(folder):
    pw = b"Wallet-Pass-0016"
    rows = {
        # 45 bytes: too short; 46 bytes: the wrapper passes, the one-byte container does not
        "short-45": bang(pw)[:45],
        "bang-46": bang(pw) + b"\x30",
        "version-7": bang(pw, version=b"7") + b"\x30",
        "version-5": bang(pw, version=b"5") + b"\x30",
        "magic": b"\xA1\xF8\x4F" + bang(pw)[3:] + b"\x30",
        "fixed": bang(pw)[:7] + b"\x07" + bang(pw)[8:] + b"\x30",
        "tag": header(b"B6") + bytes(32) + b"\x30",
        # A fill count of 0 keeps all 24 bytes (the last one is the 0).
        "a5-fill-0": a5(b"twenty-three-characters\x00", fill=0) + b"\x30",
        "a5-fill-9": a5(b"fifteen-charact" + bytes([9]) * 9, fill=9) + b"\x30",
        "a5-fill-mixed": a5(b"twenty-one-characters" + b"\x02\x03\x03", fill=3) + b"\x30",
        "a5-key-text": a5(b"A5-Wallet-Pass-00020", keytext=b"0123456789ABCDEZ") + b"\x30",
        "a5-data-text": a5(b"A5-Wallet-Pass-00020", datatext=b"G" * 48) + b"\x30",
        "a5-no-container": a5(b"A5-Wallet-Pass-00020"),
    }
    for name, data in rows.items():
        with open(os.path.join(folder, name + ".sso"), "wb") as f:
            f.write(data)


def main():
    if sys.argv[1] == "edges":
        edges(sys.argv[2])
        return
    variant, password, container, out = sys.argv[1:5]
    with open(container, "rb") as f:
        p12 = f.read()
    wrapper = bang(password.encode()) if variant == "!" else a5(password.encode())
    with open(out, "wb") as f:
        f.write(wrapper + p12)


main()

#!/usr/bin/python3
"""Independent TLS 1.3 resumption binder (RFC 8446 4.2.11.2 and 7.1) for the extension tests:
prints HMAC(finished_key("res binder" of PSK), SHA-256(truncated ClientHello)) in hex.

Usage: tls13_binder.py PSK_HEX TRUNCATED_HELLO_HEX
"""
import hashlib
import hmac
import sys


def hkdf_extract(salt, ikm):
    return hmac.new(salt, ikm, hashlib.sha256).digest()


def hkdf_expand_label(secret, label, context, length):
    full = b"tls13 " + label
    info = length.to_bytes(2, "big") + bytes([len(full)]) + full + bytes([len(context)]) + context
    out, block, counter = b"", b"", 1
    while len(out) < length:
        block = hmac.new(secret, block + info + bytes([counter]), hashlib.sha256).digest()
        out += block
        counter += 1
    return out[:length]


def main():
    psk = bytes.fromhex(sys.argv[1])
    truncated = bytes.fromhex(sys.argv[2])
    early = hkdf_extract(b"\0" * 32, psk)
    binder_key = hkdf_expand_label(early, b"res binder", hashlib.sha256(b"").digest(), 32)
    finished_key = hkdf_expand_label(binder_key, b"finished", b"", 32)
    print(hmac.new(finished_key, hashlib.sha256(truncated).digest(), hashlib.sha256).hexdigest())


if __name__ == "__main__":
    main()

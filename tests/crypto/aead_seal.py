#!/usr/bin/python3
# Seals messages with python3-cryptography, the independent side of the AEAD
# cross-checks. Each input line is "aes|chacha KEYHEX NONCEHEX AADHEX PLAINHEX" (an empty
# field is "-"); each output line is the ciphertext followed by the 16-byte tag, in hex.
import sys

from cryptography.hazmat.primitives.ciphers.aead import AESGCM, ChaCha20Poly1305


def field(text):
    return b"" if text == "-" else bytes.fromhex(text)


for line in sys.stdin:
    kind, key, nonce, aad, plain = (field(f) if i else f for i, f in enumerate(line.split()))
    aead = AESGCM(key) if kind == "aes" else ChaCha20Poly1305(key)
    print(aead.encrypt(nonce, plain, aad).hex())

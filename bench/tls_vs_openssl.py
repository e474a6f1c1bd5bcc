#!/usr/bin/python3
# Runs bench_tls and `openssl speed -evp` (with -decrypt for the opening rows) at 16384 bytes
# in one run and prints the ratio table of bench/README.md (ours / OpenSSL, CPU time, best of
# three each, as bench/crypto_vs_openssl.py measures). Our rows include what a record costs
# beyond the cipher: header, nonce, AAD, sequence number, and on opening the hand-over to the
# receive buffer.
# Usage: bench/tls_vs_openssl.py [build-release/bench/bench_tls]
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from crypto_vs_openssl import print_table  # noqa: E402

ROWS = [  # (label, our benchmark, openssl speed arguments, what the row compares)
    ("AES-128-GCM seal (TLS 1.2)", "SealAES128GCM", ["-evp", "aes-128-gcm"], "bytes"),
    ("AES-128-GCM open (TLS 1.2)", "OpenAES128GCM", ["-evp", "aes-128-gcm", "-decrypt"], "bytes"),
    ("AES-128-GCM seal (TLS 1.3)", "SealTls13AES128GCM", ["-evp", "aes-128-gcm"], "bytes"),
    ("AES-128-GCM open (TLS 1.3)", "OpenTls13AES128GCM", ["-evp", "aes-128-gcm", "-decrypt"], "bytes"),
    ("ChaCha20-Poly1305 seal", "SealChaCha20Poly1305", ["-evp", "chacha20-poly1305"], "bytes"),
    ("ChaCha20-Poly1305 open", "OpenChaCha20Poly1305", ["-evp", "chacha20-poly1305", "-decrypt"], "bytes"),
]

print_table(sys.argv[1] if len(sys.argv) > 1 else "build-release/bench/bench_tls", ROWS, "16 KiB record")

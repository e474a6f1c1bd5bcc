#!/usr/bin/python3
# Runs bench_tls and `openssl speed -evp` (with -decrypt for the opening rows) at 16384 bytes
# in one run and prints the ratio table of bench/README.md (ours / OpenSSL, CPU time). Each
# side is measured three times, alternating, and its best rate is kept, which steadies the
# figures on a shared machine. Our rows include what a record costs beyond the cipher:
# header, nonce, AAD, sequence number, and on opening the hand-over to the receive buffer.
# Usage: bench/tls_vs_openssl.py [build-release/bench/bench_tls]
import json
import re
import subprocess
import sys

bench = sys.argv[1] if len(sys.argv) > 1 else "build-release/bench/bench_tls"
ROWS = [  # (label, our benchmark, openssl speed arguments)
    ("AES-128-GCM seal (TLS 1.2)", "SealAES128GCM", ["-evp", "aes-128-gcm"]),
    ("AES-128-GCM open (TLS 1.2)", "OpenAES128GCM", ["-evp", "aes-128-gcm", "-decrypt"]),
    ("AES-128-GCM seal (TLS 1.3)", "SealTls13AES128GCM", ["-evp", "aes-128-gcm"]),
    ("AES-128-GCM open (TLS 1.3)", "OpenTls13AES128GCM", ["-evp", "aes-128-gcm", "-decrypt"]),
    ("ChaCha20-Poly1305 seal", "SealChaCha20Poly1305", ["-evp", "chacha20-poly1305"]),
    ("ChaCha20-Poly1305 open", "OpenChaCha20Poly1305", ["-evp", "chacha20-poly1305", "-decrypt"]),
]


def our_rate(row):
    result = json.loads(subprocess.run([bench, "--benchmark_filter=^" + re.escape(row[1]) + "$",
                                        "--benchmark_min_time=1", "--benchmark_format=json"],
                                       capture_output=True, text=True, check=True).stdout)
    b = result["benchmarks"][0]
    seconds = b["cpu_time"] * {"ns": 1e-9, "us": 1e-6, "ms": 1e-3}[b["time_unit"]]
    return 16384 / seconds


def openssl_rate(row):
    args = ["openssl", "speed", "-seconds", "1", "-bytes", "16384"] + row[2]
    out = subprocess.run(args, capture_output=True, text=True, check=True).stdout.splitlines()
    # Last line: "<name> <rate>k" in thousands of bytes per second.
    return float(out[-1].split()[-1].rstrip("k")) * 1000


def human(rate):
    return f"{rate / 1e9:.2f} GB/s" if rate >= 1e9 else f"{rate / 1e6:.0f} MB/s"


print("| 16 KiB record | ours | OpenSSL | ratio (ours / OpenSSL) |")
print("|---|---|---|---|")
for row in ROWS:
    a = b = 0.0
    for _ in range(3):
        a = max(a, our_rate(row))
        b = max(b, openssl_rate(row))
    print(f"| {row[0]} | {human(a)} | {human(b)} | {a / b:.2f}x |")

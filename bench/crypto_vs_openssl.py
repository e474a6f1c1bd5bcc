#!/usr/bin/python3
# Runs bench_crypto and `openssl speed` on the same machine in one run and prints the ratio
# table of bench/README.md (ours / OpenSSL, CPU time, 16 KiB buffers for the bulk
# primitives). Each side is measured three times, alternating, and its best rate is kept,
# which steadies the figures on a shared machine.
# Usage: bench/crypto_vs_openssl.py [build-release/bench/bench_crypto]
import json
import re
import subprocess
import sys

ROWS = [  # (label, our benchmark, openssl speed arguments, what the row compares)
    ("AES-128-GCM", "AES128GCM/16384", ["-evp", "aes-128-gcm"], "bytes"),
    ("ChaCha20-Poly1305", "ChaCha20Poly1305/16384", ["-evp", "chacha20-poly1305"], "bytes"),
    ("SHA-256", "SHA256/16384", ["-evp", "sha256"], "bytes"),
    ("SHA-512", "SHA512/16384", ["-evp", "sha512"], "bytes"),
    ("X25519", "X25519", ["ecdhx25519"], "x25519"),
    ("Ed25519 sign", "Ed25519Sign", ["ed25519"], "sign"),
    ("Ed25519 verify", "Ed25519Verify", ["ed25519"], "verify"),
]

def our_rate(bench, row):
    result = json.loads(subprocess.run([bench, "--benchmark_filter=^" + re.escape(row[1]) + "$",
                                        "--benchmark_min_time=1", "--benchmark_format=json"],
                                       capture_output=True, text=True, check=True).stdout)
    b = result["benchmarks"][0]
    seconds = b["cpu_time"] * {"ns": 1e-9, "us": 1e-6, "ms": 1e-3}[b["time_unit"]]
    return 16384 / seconds if row[3] == "bytes" else 1 / seconds


def openssl_rate(row):
    args = ["openssl", "speed", "-seconds", "1"] + row[2]
    if row[3] == "bytes":
        args += ["-bytes", "16384"]
    out = subprocess.run(args, capture_output=True, text=True, check=True).stdout.splitlines()
    if row[3] == "bytes":
        # Last line: "<name> <rate>k" in thousands of bytes per second.
        return float(out[-1].split()[-1].rstrip("k")) * 1000
    if row[3] == "x25519":
        return float(out[-1].split()[-1])
    fields = out[-1].split()
    return float(fields[-2] if row[3] == "sign" else fields[-1])


def human(rate, row):
    if row[3] != "bytes":
        return f"{rate / 1000:.1f}k op/s"
    return f"{rate / 1e9:.2f} GB/s" if rate >= 1e9 else f"{rate / 1e6:.0f} MB/s"


def print_table(bench, rows, heading):
    print(f"| {heading} | ours | OpenSSL | ratio (ours / OpenSSL) |")
    print("|---|---|---|---|")
    for row in rows:
        a = b = 0.0
        for _ in range(3):
            a = max(a, our_rate(bench, row))
            b = max(b, openssl_rate(row))
        print(f"| {row[0]} | {human(a, row)} | {human(b, row)} | {a / b:.2f}x |")


if __name__ == "__main__":
    print_table(sys.argv[1] if len(sys.argv) > 1 else "build-release/bench/bench_crypto", ROWS, "primitive")

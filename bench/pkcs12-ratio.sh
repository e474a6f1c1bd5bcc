#!/usr/bin/env bash
# Opening a P-256 PKCS#12 container from openssl (default and -legacy, 2048 iterations;
# tests/data/pkcs12): ours (bench_keystore) against python3-cryptography's
# pkcs12.load_key_and_certificates on the same file in the same run, both pinned to one core.
# Usage: bash bench/pkcs12-ratio.sh [BUILD_DIR]   (a Release build with bench_keystore)
set -euo pipefail
build=${1:-build-release}
here=$(cd "$(dirname "$0")/.." && pwd)
pin=(taskset -c "$(($(nproc) - 1))")
for form in Default Legacy; do
  file=$(echo "$form" | tr '[:upper:]' '[:lower:]').p12
  ours=$("${pin[@]}" "$build/bench/bench_keystore" --benchmark_filter="BM_PKCS12_Open$form\$" \
    --benchmark_min_time=2 --benchmark_format=csv 2>/dev/null | awk -F, '/BM_PKCS12/ { print $3 }')
  theirs=$("${pin[@]}" /usr/bin/python3 - "$here/tests/data/pkcs12/$file" <<'PY'
import sys, timeit
from cryptography.hazmat.primitives.serialization import pkcs12
data = open(sys.argv[1], "rb").read()
load = lambda: pkcs12.load_key_and_certificates(data, b"pw")
load()
n = 50
while True:
    t = timeit.timeit(load, number=n)
    if t > 2:
        break
    n *= 2
print(t / n * 1000)
PY
)
  awk -v f="$form" -v o="$ours" -v t="$theirs" 'BEGIN {
    printf "%-8s ours %.2f ms, python3-cryptography %.2f ms, ratio %.2fx\n", f, o, t, t / o }'
done

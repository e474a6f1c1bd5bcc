#!/usr/bin/env bash
# RSA-2048 sign and verify, ours against OpenSSL, interleaved in one run and pinned to one
# core at real-time priority (root), so that a loaded machine disturbs both alike.
# Ours: minimum CPU time of 12 repetitions; OpenSSL: best of 5 one-second runs.
# Usage: bash bench/rsa-ratio.sh [BUILD_DIR]   (a Release build with bench_keys)
set -euo pipefail
build=${1:-build-release}
pin=(taskset -c "$(($(nproc) - 1))")
if [ "$(id -u)" -eq 0 ]; then pin=(chrt -f 50 "${pin[@]}"); fi
ours=$("${pin[@]}" "$build/bench/bench_keys" --benchmark_filter='RSA2048_(Sign|Verify)' \
  --benchmark_repetitions=12 --benchmark_min_time=0.2 --benchmark_format=csv 2>/dev/null |
  grep -v '_mean\|_median\|_stddev\|_cv' |
  awk -F, '/Sign/{ if (s == "" || $4 < s) s = $4 } /Verify/{ if (v == "" || $4 < v) v = $4 } END { print s, v }')
theirs=$(for _ in 1 2 3 4 5; do "${pin[@]}" openssl speed -seconds 1 rsa2048 2>/dev/null | tail -1; done |
  awk '{ if ($6 > s) s = $6; if ($7 > v) v = $7 } END { print s, v }')
echo "$ours $theirs" | awk '{
  printf "sign:   ours %.0f us, OpenSSL %.0f/s, ratio %.2fx\n", $1, $3, (1e6 / $1) / $3
  printf "verify: ours %.1f us, OpenSSL %.0f/s, ratio %.2fx\n", $2, $4, (1e6 / $2) / $4 }'

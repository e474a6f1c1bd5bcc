#!/usr/bin/env bash
# P-256 sign, verify and ECDH, ours against `openssl speed -seconds 3 ecdsap256 ecdhp256`,
# side by side on one core (at real-time priority as root), so that a loaded machine
# disturbs both alike. Each run: ours the minimum CPU time of 5 repetitions, then OpenSSL
# once (its rates are per second of user CPU time). Prints one table row per run.
# Usage: bash bench/ec-ratio.sh [BUILD_DIR] [RUNS]   (a Release build with bench_keys)
set -euo pipefail
build=${1:-build-release}
runs=${2:-3}
pin=(taskset -c "${EC_RATIO_CORE:-$(($(nproc) - 1))}")
if [ "$(id -u)" -eq 0 ]; then pin=(chrt -f 50 "${pin[@]}"); fi
echo "| run | sign, ours | OpenSSL sign/s | ratio | verify, ours | OpenSSL verify/s | ratio | ECDH, ours | OpenSSL ECDH/s | ratio |"
echo "|---|---|---|---|---|---|---|---|---|---|"
for run in $(seq "$runs"); do
  ours=$("${pin[@]}" "$build/bench/bench_keys" --benchmark_filter='EC.*/8$' \
    --benchmark_repetitions=5 --benchmark_min_time=0.2 --benchmark_format=csv 2>/dev/null |
    grep -v '_mean\|_median\|_stddev\|_cv' |
    awk -F, '/Sign/{ if (s == "" || $4 < s) s = $4 } /Verify/{ if (v == "" || $4 < v) v = $4 }
             /ECDH/{ if (d == "" || $4 < d) d = $4 } END { print s, v, d }')
  theirs=$("${pin[@]}" openssl speed -seconds 3 ecdsap256 ecdhp256 2>/dev/null |
    awk '/ecdsa \(nistp256\)/{ s = $7; v = $8 } /ecdh \(nistp256\)/{ d = $6 } END { print s, v, d }')
  echo "$run $ours $theirs" | awk '{
    printf "| %d | %.1f us | %.0f | %.2fx | %.0f us | %.0f | %.2fx | %.0f us | %.0f | %.2fx |\n",
      $1, $2, $5, (1e6 / $2) / $5, $3, $6, (1e6 / $3) / $6, $4, $7, (1e6 / $4) / $7 }'
done

#!/usr/bin/env bash
# RSA-2048 chains leaf -> intermediate -> anchor per second: ours (bench_certs, the leaf
# decoded from DER each time) against one `openssl verify` invocation over 2,000 leaves,
# in the same run, pinned to one core.
# Usage: bash bench/certs-ratio.sh [BUILD_DIR]   (a Release build with bench_certs)
set -euo pipefail
build=${1:-build-release}
certs=tests/data/certs
pin=(taskset -c "$(($(nproc) - 1))")
ours=$("${pin[@]}" "$build/bench/bench_certs" --benchmark_repetitions=5 --benchmark_format=csv 2>/dev/null |
  grep -v '_mean\|_median\|_stddev\|_cv' | awk -F, '/VerifyChain/{ if (t == "" || $4 < t) t = $4 } END { print t }')
leaves=()
for _ in $(seq 2000); do leaves+=("$certs/leaf-direct-pathlen0.pem"); done
best=""
for _ in 1 2 3; do
  start=$(date +%s.%N)
  "${pin[@]}" openssl verify -attime 1907668800 -CAfile "$certs/root.pem" -untrusted "$certs/pathlen0.pem" \
    "${leaves[@]}" > /dev/null
  end=$(date +%s.%N)
  t=$(echo "$start $end" | awk '{ print $2 - $1 }')
  if [ -z "$best" ] || awk "BEGIN { exit !($t < $best) }"; then best=$t; fi
done
echo "$ours $best" | awk '{
  o = 1e6 / $1; s = 2000 / $2
  printf "ours %.1f us a chain (%.0f/s), openssl verify %.0f/s, ratio %.2fx\n", $1, o, s, o / s }'

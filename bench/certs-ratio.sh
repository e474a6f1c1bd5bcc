#!/usr/bin/env bash
# RSA-2048 chains leaf -> intermediate -> anchor per second: ours (bench_certs, the leaf
# decoded from DER each time) against one `openssl verify` invocation over 2,000 leaves,
# in the same run, pinned to one core.
# Usage: bash bench/certs-ratio.sh [BUILD_DIR]   (a Release build with bench_certs)
set -euo pipefail
build=${1:-build-release}
certs=tests/data/certs
source "$(dirname "$0")/ratio.sh"
ours=$(fastest_bench "$build/bench/bench_certs" VerifyChain)
leaves=()
for _ in $(seq 2000); do leaves+=("$certs/leaf-direct-pathlen0.pem"); done
peer=$(fastest_run openssl verify -attime 1907668800 -CAfile "$certs/root.pem" -untrusted "$certs/pathlen0.pem" \
  "${leaves[@]}")
print_ratio chain "$ours" "$peer"

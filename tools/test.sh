#!/usr/bin/env bash
# Installs what the tests need, builds and runs every test:
#   0. the include-direction check (tools/check-includes.py), before anything is built,
#   1. the whole tree under AddressSanitizer + UndefinedBehaviorSanitizer (benchmarks built, not run),
#   2. the threaded tests again under ThreadSanitizer,
#   3. the libFuzzer targets for a short run each (clang).
# Each stage is timed; the end lists the stages' times and every test suite that skipped cases
# (a peer that did not start hides the tests behind it; on a machine where install-deps.sh
# installed every peer none should).
# Usage: bash tools/test.sh            (from anywhere; build trees go under the checkout)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

# stage NAME: ends the running stage (its time goes to the closing list) and starts NAME.
# Each stage's wall time, and the CPU time (user + system) of the processes it ran: on a
# machine shared with other work only the CPU time says what the stage costs.
stage_names=() stage_times=() stage_cpus=() stage_name="" stage_start=$SECONDS
times_file=$(mktemp)
trap 'rm -f "$times_file"' EXIT
children_cpu() {  # sets cpu: user + system seconds of the finished child processes so far
  times >"$times_file"  # not in a subshell, whose own children would count from zero
  cpu=$(awk 'NR == 2 { n = 0; for (i = 1; i <= 2; i++) { split($i, t, "m"); n += t[1] * 60 + t[2] } printf "%d", n }' \
    "$times_file")
}
children_cpu
stage_cpu_start=$cpu
stage() {
  children_cpu
  if [ -n "$stage_name" ]; then
    stage_names+=("$stage_name") stage_times+=($((SECONDS - stage_start)))
    stage_cpus+=($((cpu - stage_cpu_start)))
  fi
  stage_name=$1 stage_start=$SECONDS stage_cpu_start=$cpu
  [ -z "$1" ] || echo "== $1 ($(date -u +%H:%M:%S) UTC)"
}

stage "Install dependencies"
bash tools/install-deps.sh

jobs=$(nproc)
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
# Paths relative to the checkout, so that another checkout of the same sources hits the cache.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-8G}
# Depend mode: a miss is looked up from the compiler's own dependency list instead of a second
# preprocessor run of every source (CI starts from an empty cache).
export CCACHE_DEPEND=${CCACHE_DEPEND:-1}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

status=0

stage "Include direction"
/usr/bin/python3 tools/check-includes.py || status=1

stage "ASan/UBSan build"
# The benchmarks are built, not run (they are run from a Release tree, bench/README.md): a
# benchmark that no longer compiles shows here.
cmake -S . -B build-asan -G Ninja -DHALVIK_SANITIZE=address,undefined -DHALVIK_UNITY=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-asan -j "$jobs"
stage "ASan/UBSan tests"
ctest --test-dir build-asan -j "$jobs" --output-on-failure --timeout 600 || status=1

stage "TSan build (threaded tests)"
cmake -S . -B build-tsan -G Ninja -DHALVIK_SANITIZE=thread -DHALVIK_TSAN_ONLY=ON -DHALVIK_UNITY=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-tsan -j "$jobs" --target halvik_tests
stage "TSan tests"
ctest --test-dir build-tsan -j "$jobs" -L tsan --output-on-failure --timeout 600 --no-tests=ignore || status=1

stage "libFuzzer build"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DHALVIK_FUZZ=ON -DHALVIK_BUILD_TESTS=OFF -DHALVIK_UNITY=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz -j "$jobs" --target halvik_tests
stage "libFuzzer runs"
ctest --test-dir build-fuzz -j "$jobs" -L fuzz --output-on-failure --no-tests=ignore || status=1

stage ""

echo "== Stages (wall time, CPU time)"
total=0 total_cpu=0
for i in "${!stage_names[@]}"; do
  printf '%-30s %3d min %02d s %6d min CPU\n' "${stage_names[$i]}" $((stage_times[i] / 60)) \
    $((stage_times[i] % 60)) $((stage_cpus[i] / 60))
  total=$((total + stage_times[i])) total_cpu=$((total_cpu + stage_cpus[i]))
done
printf '%-30s %3d min %02d s %6d min CPU\n' "All" $((total / 60)) $((total % 60)) $((total_cpu / 60))

echo "== Skipped test suites"
/usr/bin/python3 tools/skipped-suites.py build-asan/Testing/Temporary/LastTest.log \
  build-tsan/Testing/Temporary/LastTest.log build-fuzz/Testing/Temporary/LastTest.log

exit $status

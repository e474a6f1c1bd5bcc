#!/usr/bin/env bash
# Installs what the tests need, builds and runs every test:
#   0. the include-direction check (tools/check-includes.py), before anything is built,
#   1. the whole tree under AddressSanitizer + UndefinedBehaviorSanitizer (benchmarks built, not run),
#   2. the threaded tests again under ThreadSanitizer (clang: see docs/DECISIONS.md),
#   3. the libFuzzer targets for a short run each (clang).
# The trees of 2 and 3 build at low priority beside the tests of the stage before them.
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
# Test suites at once: at least three. Many suites wait on timers and peers rather than compute
# (the cancel suites wait out the driver's 8 s and 10 s rules for a stuck send and a silent
# server), so on two cores a third suite fills time the first two leave idle.
test_jobs=$((jobs < 3 ? 3 : jobs))
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
# Paths relative to the checkout, so that another checkout of the same sources hits the cache.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-8G}
# Depend mode: a miss is looked up from the compiler's own dependency list instead of a second
# preprocessor run of every source (CI starts from an empty cache).
export CCACHE_DEPEND=${CCACHE_DEPEND:-1}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
# The tests start the Python test server and Python peers about a thousand times. Their compiled
# modules (the standard library's too, which Python then looks for in the same place) are kept
# beside the build trees, never in the source tree, and written by the first start that needs
# them, so that a start does not compile them again: without the cache a start cost about twice
# the CPU time. Tests that switch writing off (PYTHONDONTWRITEBYTECODE) still read the cache.
unset PYTHONDONTWRITEBYTECODE
export PYTHONPYCACHEPREFIX="$root/build-pycache"

status=0

stage "Include direction"
/usr/bin/python3 tools/check-includes.py || status=1
/usr/bin/python3 -m compileall -q tests tools bench || status=1  # names any file that fails

stage "ASan/UBSan build"
# The benchmarks are built, not run (they are run from a Release tree, bench/README.md): a
# benchmark that no longer compiles shows here.
cmake -S . -B build-asan -G Ninja -DHALVIK_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-asan -j "$jobs"
# The TSan and fuzz trees build beside the ASan tests, at the lowest priority: the tests wait on
# peers, servers and timers much of their time (on two cores about a third of it is idle), and a
# build at nice 19 takes only what the tests leave. The TSan tree builds first, then the fuzz
# tree, which goes on beside the TSan tests. Their output is shown when they are waited for.
CC=clang CXX=clang++ cmake -S . -B build-tsan -G Ninja -DHALVIK_SANITIZE=thread -DHALVIK_TSAN_ONLY=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DHALVIK_FUZZ=ON -DHALVIK_BUILD_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
rm -f build-tsan/build.rc build-fuzz/build.rc
(
  set +e  # each build's status goes to its build.rc; a failed TSan build ends the side builds
  nice -n 19 cmake --build build-tsan -j "$jobs" --target halvik_tests >build-tsan/build.log 2>&1
  rc=$?
  echo $rc >build-tsan/build.rc
  [ $rc = 0 ] || exit $rc
  nice -n 19 cmake --build build-fuzz -j "$jobs" --target halvik_tests >build-fuzz/build.log 2>&1
  echo $? >build-fuzz/build.rc
) &
side_builds=$!
# await_build TREE: waits for TREE's side build, shows its output, and stops the run if it failed.
# A side build that ended without writing its status (killed from outside) stops the run too.
await_build() {
  while [ ! -e "$1/build.rc" ]; do
    if ! kill -0 "$side_builds" 2>/dev/null; then
      [ -e "$1/build.rc" ] && break  # written just before the side builds ended
      cat "$1/build.log" 2>/dev/null
      echo "$1: the side build ended without a status" >&2
      exit 1
    fi
    sleep 1
  done
  cat "$1/build.log"
  local rc
  rc=$(cat "$1/build.rc")
  if [ "$rc" != 0 ]; then
    echo "$1: the build failed" >&2
    exit "$rc"
  fi
}

stage "ASan/UBSan tests (TSan and fuzz trees building beside)"
ctest --test-dir build-asan -j "$test_jobs" --output-on-failure --timeout 600 || status=1

stage "TSan build (what is left of it)"
await_build build-tsan
stage "TSan tests (fuzz tree building beside)"
ctest --test-dir build-tsan -j "$test_jobs" -L tsan --output-on-failure --timeout 600 \
  --no-tests=ignore || status=1

stage "libFuzzer build (what is left of it)"
await_build build-fuzz
wait "$side_builds"  # reaped here, so that the builds' CPU time is counted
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

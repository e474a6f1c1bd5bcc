#!/usr/bin/env bash
# Installs what the tests need, builds and runs every test:
#   0. the include-direction check (tools/check-includes.py), before anything is built,
#   1. the whole tree under AddressSanitizer + UndefinedBehaviorSanitizer (benchmarks built, not run),
#   2. the threaded tests again under ThreadSanitizer,
#   3. the libFuzzer targets for a short run each (clang).
# Usage: bash tools/test.sh            (from anywhere; build trees go under the checkout)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

bash tools/install-deps.sh

jobs=$(nproc)
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
# Paths relative to the checkout, so that another checkout of the same sources hits the cache.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-8G}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

status=0

echo "== Include direction"
/usr/bin/python3 tools/check-includes.py || status=1

echo "== ASan/UBSan build"
cmake -S . -B build-asan -G Ninja -DHALVIK_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-asan -j "$jobs"
ctest --test-dir build-asan -j "$jobs" --output-on-failure --timeout 600 || status=1

echo "== TSan build (threaded tests)"
cmake -S . -B build-tsan -G Ninja -DHALVIK_SANITIZE=thread -DHALVIK_TSAN_ONLY=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-tsan -j "$jobs" --target halvik_tests
ctest --test-dir build-tsan -j "$jobs" -L tsan --output-on-failure --timeout 600 --no-tests=ignore || status=1

echo "== libFuzzer targets"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DHALVIK_FUZZ=ON -DHALVIK_BUILD_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz -j "$jobs" --target halvik_tests
ctest --test-dir build-fuzz -j "$jobs" -L fuzz --output-on-failure --no-tests=ignore || status=1

exit $status

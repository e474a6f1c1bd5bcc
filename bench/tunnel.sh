#!/usr/bin/env bash
# Fetch speed of this driver through the HTTP tunnel script (tests/server/httptunnel.py)
# against the direct connection, in the same run, on the test server's benchmark table, and
# the bytes each read request carried.
#
#   bash bench/tunnel.sh [ROWS] [RUNS]   (defaults: 1000000 rows, 5 runs)
#
# Starts tests/server/tds5server.py with --bench-rows ROWS and the tunnel script with a trace,
# then fetches "select * from bench_rows" with bound columns in 1,000-row arrays
# (bench/FetchClient.cpp), packet size 16384, directly and through the tunnel, taking turns
# run by run. Prints the median rows/s of each, their ratio, and the mean and smallest
# answer of the read requests (from the script's trace). Environment: HALVIK_DRIVER (default
# build-release/odbc/libhalvikodbcase.so), PYTHON (default /usr/bin/python3).
set -euo pipefail

ROWS=${1:-1000000}
RUNS=${2:-5}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
PYTHON=${PYTHON:-/usr/bin/python3}
HALVIK_DRIVER=${HALVIK_DRIVER:-$ROOT/build-release/odbc/libhalvikodbcase.so}
[[ -f "$HALVIK_DRIVER" ]] || { echo "no driver at $HALVIK_DRIVER (build build-release first)" >&2; exit 1; }

WORK=$(mktemp -d)
chmod 755 "$WORK"
SCRIPT_PID=""
cleanup() {
    stop_test_server
    if [[ -n "$SCRIPT_PID" ]]; then kill "$SCRIPT_PID" 2>/dev/null || true; wait "$SCRIPT_PID" 2>/dev/null || true; fi
    rm -rf "$WORK"
}
trap cleanup EXIT

g++ -std=c++20 -O2 -o "$WORK/fetch_client" "$ROOT/bench/FetchClient.cpp" -lodbc
source "$ROOT/bench/server.sh"
start_test_server --bench-rows "$ROWS" --packet-size 16384

SCRIPT_PORT=$(free_port)
"$PYTHON" "$ROOT/tests/server/httptunnel.py" --port "$SCRIPT_PORT" --trace "$WORK/trace" >"$WORK/script.log" 2>&1 &
SCRIPT_PID=$!
wait_for_port "$SCRIPT_PORT"

register_bench_driver
compare_with_direct tunnel "$DIRECT;Use Http=Yes;Http Url=http://127.0.0.1:$SCRIPT_PORT/"
# Read answers of the bulk fetches (those of the login and the first packets are small).
awk '$2 == "r>" { n++; sum += $3; if ($3 >= 16384) big++ }
     END { printf "read requests: %d, mean %.0f bytes, %d of them 16 KiB or more\n", n, sum / n, big }' "$WORK/trace"

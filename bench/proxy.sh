#!/usr/bin/env bash
# Fetch speed of this driver through an HTTP proxy (tinyproxy, CONNECT) against the direct
# connection, in the same run, on the test server's benchmark table.
#
#   bash bench/proxy.sh [ROWS] [RUNS]   (defaults: 1000000 rows, 5 runs)
#
# Starts tests/server/tds5server.py with --bench-rows ROWS and tinyproxy with a private
# configuration on a free loopback port, then fetches "select * from bench_rows" with bound
# columns in 1,000-row arrays (bench/FetchClient.cpp), packet size 16384, directly and through
# the proxy, taking turns run by run. Prints the median rows/s of each and their ratio (the
# proxy's over the direct one). Environment: HALVIK_DRIVER (default
# build-release/odbc/libhalvikodbcase.so), PYTHON (default /usr/bin/python3).
set -euo pipefail

ROWS=${1:-1000000}
RUNS=${2:-5}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
PYTHON=${PYTHON:-/usr/bin/python3}
HALVIK_DRIVER=${HALVIK_DRIVER:-$ROOT/build-release/odbc/libhalvikodbcase.so}
[[ -f "$HALVIK_DRIVER" ]] || { echo "no driver at $HALVIK_DRIVER (build build-release first)" >&2; exit 1; }
command -v tinyproxy >/dev/null || { echo "tinyproxy is not installed (tools/install-deps.sh)" >&2; exit 1; }

WORK=$(mktemp -d)
chmod 755 "$WORK"
PROXY_PID=""
cleanup() {
    stop_test_server
    if [[ -n "$PROXY_PID" ]]; then kill "$PROXY_PID" 2>/dev/null || true; wait "$PROXY_PID" 2>/dev/null || true; fi
    rm -rf "$WORK"
}
trap cleanup EXIT

g++ -std=c++20 -O2 -o "$WORK/fetch_client" "$ROOT/bench/FetchClient.cpp" -lodbc
source "$ROOT/bench/server.sh"
start_test_server --bench-rows "$ROWS" --packet-size 16384

PROXY_PORT=$(free_port)
cat >"$WORK/tinyproxy.conf" <<CONF
User nobody
Group nogroup
Port $PROXY_PORT
Listen 127.0.0.1
Timeout 600
MaxClients 10
Allow 127.0.0.1
LogLevel Error
CONF
tinyproxy -d -c "$WORK/tinyproxy.conf" >"$WORK/tinyproxy.log" 2>&1 &
PROXY_PID=$!
wait_for_port "$PROXY_PORT"

register_bench_driver
compare_with_direct tinyproxy "$DIRECT;Proxy Host Name=127.0.0.1;Proxy Port=$PROXY_PORT"

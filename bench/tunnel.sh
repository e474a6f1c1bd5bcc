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

SCRIPT_PORT=$("$PYTHON" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
"$PYTHON" "$ROOT/tests/server/httptunnel.py" --port "$SCRIPT_PORT" --trace "$WORK/trace" >"$WORK/script.log" 2>&1 &
SCRIPT_PID=$!
for _ in $(seq 1 100); do
    (echo >"/dev/tcp/127.0.0.1/$SCRIPT_PORT") 2>/dev/null && break
    sleep 0.1
done

export ODBCSYSINI=$WORK ODBCINSTINI=odbcinst.ini ODBCINI=$WORK/odbc.ini
printf '[Halvik Bench]\nDriver = %s\n' "$HALVIK_DRIVER" >"$WORK/odbcinst.ini"
: >"$WORK/odbc.ini"
DIRECT="Driver={Halvik Bench};Server=127.0.0.1;Port=$PORT;UID=bench;PWD=benchpw;Packet Size=16384"
TUNNEL="$DIRECT;Use Http=Yes;Http Url=http://127.0.0.1:$SCRIPT_PORT/"

median() { sort -g | awk '{ a[NR] = $1 } END { printf "%.0f\n", (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }
: >"$WORK/direct.rates"
: >"$WORK/tunnel.rates"
for run in $(seq 1 "$RUNS"); do
    for way in direct tunnel; do
        conn=$DIRECT
        [[ $way == tunnel ]] && conn=$TUNNEL
        read -r rows seconds _ < <("$WORK/fetch_client" "$conn" "select * from bench_rows" array)
        [[ $rows == "$ROWS" ]] || { echo "$way fetched $rows rows, not $ROWS" >&2; exit 1; }
        awk -v r="$rows" -v s="$seconds" 'BEGIN { printf "%.0f\n", r / s }' >>"$WORK/$way.rates"
    done
done
direct=$(median <"$WORK/direct.rates")
tunnel=$(median <"$WORK/tunnel.rates")
echo "direct: $direct rows/s"
echo "tunnel: $tunnel rows/s"
awk -v d="$direct" -v t="$tunnel" 'BEGIN { printf "ratio (tunnel / direct): %.2f\n", t / d }'
# Read answers of the bulk fetches (those of the login and the first packets are small).
awk '$2 == "r>" { n++; sum += $3; if ($3 >= 16384) big++ }
     END { printf "read requests: %d, mean %.0f bytes, %d of them 16 KiB or more\n", n, sum / n, big }' "$WORK/trace"

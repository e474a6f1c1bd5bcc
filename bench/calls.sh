#!/usr/bin/env bash
# What a call nobody cancels costs the client: CPU time, wall time and context switches per call
# of drivers taking turns round by round against one test server (1,000 tables of catalog).
#
#   bash bench/calls.sh [ROUNDS]   (default 5)
#
# DRIVERS lists NAME=LIBRARY pairs (default: this tree's build-release driver as "ours" and
# FreeTDS's tdsodbc); the first is the base of the ratios. Calls: "select 1" read to SQL_NO_DATA,
# with one fetch and with autocommit off (bench/CallClient.c), 16 KB and 2,000-byte statements, a 16 KB insert,
# pyodbc's "select 1" and each catalog call (bench/calls.py). The server runs on SERVER_CPUS
# (default the last core), the client on CLIENT_CPUS (default the two before it). KEEP names a
# file that keeps the raw figures.
set -euo pipefail

ROUNDS=${1:-5}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
PYTHON=${PYTHON:-/usr/bin/python3}
LAST=$(($(nproc) - 1))
SERVER_CPUS=${SERVER_CPUS:-$LAST}
CLIENT_CPUS=${CLIENT_CPUS:-$((LAST > 2 ? LAST - 2 : 0)),$((LAST > 1 ? LAST - 1 : 0))}
DRIVERS=${DRIVERS:-"ours=$ROOT/build-release/odbc/libhalvikodbcase.so freetds=/usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so"}
WORK=$(mktemp -d)
trap 'stop_test_server; [[ -n "${KEEP:-}" ]] && cp "$WORK/calls.txt" "$KEEP"; rm -rf "$WORK"' EXIT
source "$ROOT/bench/server.sh"
SERVER_PIN=(taskset -c "$SERVER_CPUS")
gcc -O2 -o "$WORK/call_client" "$ROOT/bench/CallClient.c" -lodbc
start_test_server --database halvik
"$PYTHON" - "$ROOT/bench" "$PORT" <<'PY'
import sys
sys.path.insert(0, sys.argv[1])
import catalog_client as C
client = C.Client("127.0.0.1", int(sys.argv[2]), timeout=600)
client.login("bench", "benchpw")
C.build(client)
PY
read -r -a pairs <<<"$DRIVERS"
OUT="$WORK/calls.txt"
run() { taskset -c "$CLIENT_CPUS" "$@"; }
for round in $(seq 1 "$ROUNDS"); do
    # Each round starts one driver further on, so that a change in the host's load falls on all.
    for k in "${!pairs[@]}"; do
        pair=${pairs[$(((k + round) % ${#pairs[@]}))]}
        name=${pair%%=*}
        CS="DRIVER=${pair#*=};SERVER=127.0.0.1;PORT=$PORT;UID=bench;PWD=benchpw;TDS_Version=5.0"
        for mode in select1 select1_one select1_manual; do
            echo "$mode|$name|$(run "$WORK/call_client" "$CS" $mode 2000 200 | tr ' ' '|')" >>"$OUT"
        done
        for mode in bigsel bigins bigsel2k; do
            echo "$mode|$name|$(run "$WORK/call_client" "$CS" $mode 500 50 | tr ' ' '|')" >>"$OUT"
        done
        echo "pyodbc select 1|$name|$(run "$PYTHON" "$ROOT/bench/calls.py" select1 "$CS" 2000 200 | tr ' ' '|')" >>"$OUT"
        run "$PYTHON" "$ROOT/bench/calls.py" catalog "$CS" | awk -F'|' -v n="$name" '{print $1 "|" n "|" $2 "|" $3 "|" $4 "|" $5}' >>"$OUT"
    done
    echo "round $round done (load $(cut -d' ' -f1 /proc/loadavg))" >&2
done
names=()
for pair in "${pairs[@]}"; do names+=("${pair%%=*}"); done
"$PYTHON" "$ROOT/bench/calls.py" summary "$OUT" "${names[@]}"

#!/usr/bin/env bash
# What a call nobody cancels costs the client: CPU time, wall time and context switches per call
# of drivers taking turns round by round against one test server (1,000 tables of catalog, a
# 100-row bench_rows), and the instructions per call of the whole client process.
#
#   bash bench/calls.sh [ROUNDS]   (default 5)
#
# DRIVERS lists NAME=LIBRARY pairs (default: this tree's build-release driver as "ours" and
# FreeTDS's tdsodbc; put the tree before in between, e.g. "ours=... before=... freetds=..."); the
# last is the base of the ratios. Calls: "select 1" read to SQL_NO_DATA, with one fetch and with
# autocommit off, 16 KB and 2,000-byte statements, a 16 KB insert, the 100 rows of bench_rows
# with every column bound (bench/CallClient.c), pyodbc's "select 1" and each catalog call (bench/calls.py). The server
# runs on SERVER_CPUS (default the last core), the client on CLIENT_CPUS (default the two before
# it). Context switches are voluntary + involuntary of all the client's threads (getrusage).
# After the rounds, callgrind counts the instructions of the whole client process (every thread,
# unixODBC and the C library included) for N and for 2N calls of each kind and driver; their
# difference over N is a call's count, connecting and the warm-up dropping out (instructions do
# not move with the host's load; CALLGRIND=0 skips them). KEEP names a file that keeps the raw
# figures.
set -euo pipefail

ROUNDS=${1:-5}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
PYTHON=${PYTHON:-/usr/bin/python3}
LAST=$(($(nproc) - 1))
SERVER_CPUS=${SERVER_CPUS:-$LAST}
CLIENT_CPUS=${CLIENT_CPUS:-$((LAST > 2 ? LAST - 2 : 0)),$((LAST > 1 ? LAST - 1 : 0))}
DRIVERS=${DRIVERS:-"ours=$ROOT/build-release/odbc/libhalvikodbcase.so freetds=/usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so"}
CALLGRIND=${CALLGRIND:-1}
WORK=$(mktemp -d)
trap 'stop_test_server; [[ -n "${KEEP:-}" ]] && cat "$WORK/calls.txt" "$WORK/instr.txt" >"$KEEP"; rm -rf "$WORK"' EXIT
source "$ROOT/bench/server.sh"
SERVER_PIN=(taskset -c "$SERVER_CPUS")
gcc -O2 -o "$WORK/call_client" "$ROOT/bench/CallClient.c" -lodbc
start_test_server --database halvik --bench-rows 100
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
INSTR="$WORK/instr.txt"
: >"$INSTR"
run() { taskset -c "$CLIENT_CPUS" "$@"; }
declare -A LABEL=([select1]="select 1" [select1_one]="select 1, one fetch"
    [select1_manual]="select 1, autocommit off" [bigsel]="16 KB statement"
    [bigsel2k]="2,000-byte statement" [bigins]="16 KB insert" [fetch100]="100-row fetch, bound columns")
conn() { echo "DRIVER=${1#*=};SERVER=127.0.0.1;PORT=$PORT;UID=bench;PWD=benchpw;TDS_Version=5.0"; }
for round in $(seq 1 "$ROUNDS"); do
    # Each round starts one driver further on, so that a change in the host's load falls on all.
    for k in "${!pairs[@]}"; do
        pair=${pairs[$(((k + round) % ${#pairs[@]}))]}
        name=${pair%%=*}
        CS=$(conn "$pair")
        for mode in select1 select1_one select1_manual; do
            echo "${LABEL[$mode]}|$name|$(run "$WORK/call_client" "$CS" $mode 2000 200 | tr ' ' '|')" >>"$OUT"
        done
        for mode in bigsel bigins bigsel2k fetch100; do
            echo "${LABEL[$mode]}|$name|$(run "$WORK/call_client" "$CS" $mode 500 50 | tr ' ' '|')" >>"$OUT"
        done
        echo "pyodbc select 1|$name|$(run "$PYTHON" "$ROOT/bench/calls.py" select1 "$CS" 2000 200 | tr ' ' '|')" >>"$OUT"
        run "$PYTHON" "$ROOT/bench/calls.py" catalog "$CS" | awk -F'|' -v n="$name" '{print $1 "|" n "|" $2 "|" $3 "|" $4 "|" $5}' >>"$OUT"
    done
    echo "round $round done (load $(cut -d' ' -f1 /proc/loadavg))" >&2
done
# The instructions of one run of the client under callgrind (all threads in one count).
instructions() {
    valgrind --tool=callgrind --dump-instr=no --callgrind-out-file="$WORK/cg.out" "$@" >/dev/null 2>"$WORK/cg.err" || {
        cat "$WORK/cg.err" >&2
        echo "callgrind: $* failed" >&2
        return 1
    }
    sed -n 's/^summary: *\([0-9]*\).*/\1/p' "$WORK/cg.out"
}
# per_call LABEL NAME N COMMAND...: COMMAND's "@N@" becomes N, then 2N; the difference over N.
per_call() {
    local label=$1 name=$2 n=$3 one two
    shift 3
    one=$(instructions "${@//@N@/$n}")
    two=$(instructions "${@//@N@/$((2 * n))}")
    echo "$label|$name|$(((two - one) / n))" >>"$INSTR"
}
if [[ "$CALLGRIND" != 0 ]]; then
    for pair in "${pairs[@]}"; do
        name=${pair%%=*}
        CS=$(conn "$pair")
        per_call "${LABEL[select1]}" "$name" 200 "$WORK/call_client" "$CS" select1 @N@ 20
        for mode in bigsel bigins bigsel2k fetch100; do
            per_call "${LABEL[$mode]}" "$name" 50 "$WORK/call_client" "$CS" $mode @N@ 10
        done
        per_call "pyodbc select 1" "$name" 200 "$PYTHON" "$ROOT/bench/calls.py" select1 "$CS" @N@ 20
        for label in "SQLColumns (one table)" "SQLPrimaryKeys" "SQLStatistics"; do
            per_call "$label" "$name" 50 "$PYTHON" "$ROOT/bench/calls.py" catalog_one "$CS" "$label" @N@
        done
        echo "callgrind: $name done" >&2
    done
fi
names=()
for pair in "${pairs[@]}"; do names+=("${pair%%=*}"); done
"$PYTHON" "$ROOT/bench/calls.py" summary "$OUT" "$INSTR" "${names[@]}"

#!/usr/bin/env bash
# The fetch paths' instruction budget: user-space instructions per row of a fetch of the test
# server's benchmark table, counted by callgrind, against the budgets in bench/README.md
# ("Instruction budget"). Fails when a path costs more than either of its budgets, and when the
# driver's object or the client counted nothing (an object no longer named as given would pass
# any budget).
#
#   bash bench/fetch-budget.sh DRIVER CLIENT [ROWS]     (ROWS default 100000)
#
# DRIVER is an unsanitized build of the driver library, CLIENT bench/FetchClient.cpp built
# against libodbc (the ctest check fetch_instruction_budget builds both). Each path (bound
# 1,000-row arrays, one bound row per SQLFetch, SQLGetData per column; every column as
# SQL_C_CHAR, packet size 16384) runs once under callgrind, whose counting the client switches
# on for the execute and the fetch only. Counted: every object of the process but the client's
# own (the driver, the driver manager, the C library; the driver's packet reader thread
# included), divided by the rows; beside it, the driver's own shared object alone ("driver
# object", the count the README's goals are judged by). Instruction counts do not depend on the
# machine's load. Both counts have a budget: the whole one also moves with unixODBC and C
# library updates, and the driver's own part could grow by a tenth of the whole unseen in it.
# FREETDS=1 also counts FreeTDS's driver (FREETDS_DRIVER, TDS_Version=5.0) on the
# same server, both ways, for the README's comparison; it has no budget.
set -euo pipefail

DRIVER=$(realpath "$1")
CLIENT=$(realpath "$2")
ROWS=${3:-100000}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
PYTHON=${PYTHON:-/usr/bin/python3}
FREETDS_DRIVER=${FREETDS_DRIVER:-/usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so}
SERVER_PIN=()

WORK=$(mktemp -d)
cleanup() {
    stop_test_server
    rm -rf "$WORK"
}
trap cleanup EXIT
source "$ROOT/bench/server.sh"
start_test_server --bench-rows "$ROWS" --packet-size 16384

export ODBCSYSINI=$WORK ODBCINSTINI=odbcinst.ini ODBCINI=$WORK/odbc.ini
printf '[Halvik Budget]\nDriver = %s\n[FreeTDS Budget]\nDriver = %s\n' "$DRIVER" "$FREETDS_DRIVER" >"$WORK/odbcinst.ini"
: >"$WORK/odbc.ini"
OURS="Driver={Halvik Budget};Server=127.0.0.1;Port=$PORT;UID=bench;PWD=benchpw;Packet Size=16384"
THEIRS="Driver={FreeTDS Budget};Server=127.0.0.1;Port=$PORT;TDS_Version=5.0;UID=bench;PWD=benchpw;PacketSize=16384;ClientCharset=UTF-8"

# Instructions of one fetch per row: "all-but-the-client driver-object client", each per row
count() {  # connection mode name driver-object
    local out rows
    out=$(valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file="$WORK/$3.out" \
        "$CLIENT" "$1" "select * from bench_rows" "$2" 2>"$WORK/$3.err") || {
        cat "$WORK/$3.err" >&2
        echo "$3: the fetch failed" >&2
        return 1
    }
    read -r rows _ <<<"$out"
    [[ "$rows" == "$ROWS" ]] || { echo "$3: fetched $rows rows of $ROWS" >&2; return 1; }
    "$PYTHON" "$ROOT/bench/callgrind_per_row.py" "$WORK/$3.out" "$CLIENT" "$4" "$rows"
}

# The budgets: the README's "Instruction budget" table, rows
# "| path | `mode` | budget | driver object budget |"; column 4 or 5 (awk's fields, the
# leading "|" making field 1 empty).
budget_of() {  # mode column
    awk -v mode="\`$1\`" -v column="$2" -F'|' '
        /^### Instruction budget/ { inside = 1; next }
        /^#/ { inside = 0 }
        inside && NF > 5 {
            m = $3; gsub(/ /, "", m)
            if (m == mode) { b = $column; gsub(/[ ,]/, "", b); print b; exit }
        }' "$ROOT/bench/README.md"
}

status=0
printf '%-8s %12s %8s %14s %8s' mode "instr/row" budget "driver object" budget
[[ -n "${FREETDS:-}" ]] && printf ' %17s %14s' "FreeTDS instr/row" "driver object"
echo
for mode in array row getdata; do
    out=$(count "$OURS" "$mode" "ours-$mode" "$DRIVER")
    read -r perRow inDriver _ <<<"$out"
    budget=$(budget_of "$mode" 4)
    driverBudget=$(budget_of "$mode" 5)
    [[ -n "$budget" && -n "$driverBudget" ]] || { echo "no budget for $mode in bench/README.md" >&2; exit 1; }
    printf '%-8s %12s %8s %14s %8s' "$mode" "$perRow" "$budget" "$inDriver" "$driverBudget"
    if [[ -n "${FREETDS:-}" ]]; then
        out=$(count "$THEIRS" "$mode" "freetds-$mode" "$(realpath "$FREETDS_DRIVER")")
        read -r theirs theirDriver _ <<<"$out"
        printf ' %17s %14s' "$theirs" "$theirDriver"
    fi
    if (( perRow > budget )); then
        printf '   over budget'
        status=1
    fi
    if (( inDriver > driverBudget )); then
        printf '   driver object over budget'
        status=1
    fi
    echo
done
exit $status

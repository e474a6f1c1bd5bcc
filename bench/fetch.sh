#!/usr/bin/env bash
# Fetch speed of this driver against FreeTDS's ODBC driver (tdsodbc, TDS 5.0), through the
# unixODBC driver manager, on the test server's benchmark table.
#
#   bash bench/fetch.sh [ROWS] [RUNS] [MEMORY_ROWS]   (defaults: 1000000 rows, 5 runs, 10000000)
#   CPU=1 bash bench/fetch.sh ...                       the client's CPU time instead of rows/s
#
# Starts tests/server/tds5server.py with --bench-rows ROWS, registers both drivers in a private
# odbcinst.ini/odbc.ini, and fetches "select * from bench_rows" with packet sizes 2048 and 16384
# in five ways: bound columns with 1,000-row arrays, bound columns one row at a time,
# SQLGetData per column (bench/FetchClient.cpp), pyodbc fetchall (pyodbc), pyodbc fetchmany(1000)
# with each block dropped after its checksum (pymany) and pyodbc iterating the cursor row by row (pyiter). Prints the median rows/s
# of each driver, their ratio and each driver's checksum of the fetched values (equal
# checksums show both read the same data). With CPU=1 it prints instead the median CPU time
# (user and system, getrusage of the whole client process: connect, the packet reader thread
# and the kernel's socket work included) in milliseconds, and FreeTDS's time over ours as the
# ratio; the pyodbc ways count their fetch only (not the interpreter's start, the connect or the
# checksum). PACKETS (default "2048 16384") and MODES (default all five) narrow the table. Our driver is reported "not available" while it
# cannot connect. Last, the peak resident memory of one forward-only fetch (bound columns with
# 1,000-row arrays) of MEMORY_ROWS rows by each driver (0 skips it). Environment: HALVIK_DRIVER (driver library; default
# build-release/odbc/libhalvikodbcase.so), FREETDS_DRIVER, PYTHON (default /usr/bin/python3).
#
# For a fair and steady reading the server and the client run on disjoint cores (taskset; SERVER_CPUS, default the
# last core, and CLIENT_CPUS, default the two before it: room for our driver's packet reader thread beside the
# caller; the same cores for both drivers), and the two drivers take turns run by run, so that a change in the
# host's load falls on both. NO_PIN=1 runs unpinned.
set -euo pipefail

ROWS=${1:-1000000}
RUNS=${2:-5}
MEMORY_ROWS=${3:-10000000}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
PYTHON=${PYTHON:-/usr/bin/python3}
FREETDS_DRIVER=${FREETDS_DRIVER:-/usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so}
if [[ -z "${HALVIK_DRIVER:-}" ]]; then
    # A release build: a sanitizer build measures the sanitizer (and cannot load into the client).
    candidate="$ROOT/build-release/odbc/libhalvikodbcase.so"
    [[ -f "$candidate" ]] && HALVIK_DRIVER=$candidate
fi
HALVIK_DRIVER=${HALVIK_DRIVER:-}
CORES=$(nproc)
SERVER_CPUS=${SERVER_CPUS:-$((CORES - 1))}
CLIENT_CPUS=${CLIENT_CPUS:-$((CORES > 2 ? CORES - 3 : 0)),$((CORES > 1 ? CORES - 2 : 0))}
SERVER_PIN=() CLIENT_PIN=()
if [[ -z "${NO_PIN:-}" ]] && command -v taskset >/dev/null; then
    SERVER_PIN=(taskset -c "$SERVER_CPUS")
    CLIENT_PIN=(taskset -c "$CLIENT_CPUS")
fi

WORK=$(mktemp -d)
cleanup() {
    stop_server
    rm -rf "$WORK"
}
trap cleanup EXIT

# The client, built with the system compiler against the driver manager only.
g++ -std=c++20 -O2 -o "$WORK/fetch_client" "$ROOT/bench/FetchClient.cpp" -lodbc

# One server per packet size: it grants that size to every login (our driver has no key for
# it; FreeTDS also asks for it).
source "$ROOT/bench/server.sh"
start_server() {  # packet-size [rows]
    start_test_server --bench-rows "${2:-$ROWS}" --packet-size "$1"
}
stop_server() { stop_test_server; }

export ODBCSYSINI=$WORK ODBCINSTINI=odbcinst.ini ODBCINI=$WORK/odbc.ini
{
    echo "[FreeTDS Bench]"
    echo "Driver = $FREETDS_DRIVER"
    if [[ -n "$HALVIK_DRIVER" ]]; then
        echo "[Halvik Bench]"
        echo "Driver = $HALVIK_DRIVER"
    fi
} >"$WORK/odbcinst.ini"
: >"$WORK/odbc.ini"

connection() {  # driver packet-size
    if [[ $1 == freetds ]]; then
        echo "Driver={FreeTDS Bench};Server=127.0.0.1;Port=$PORT;TDS_Version=5.0;UID=bench;PWD=benchpw;PacketSize=$2;ClientCharset=UTF-8"
    else
        echo "Driver={Halvik Bench};Server=127.0.0.1;Port=$PORT;UID=bench;PWD=benchpw;Packet Size=$2"
    fi
}

QUERY="select * from bench_rows"

run_once() {  # driver packet-size mode -> "rows seconds checksum"
    local conn
    conn=$(connection "$1" "$2")
    local CLIENT_PIN=("${CLIENT_PIN[@]}")
    [[ -n "${CPU:-}" ]] && CLIENT_PIN=(/usr/bin/time -f "%U %S" -o "$WORK/cpu.txt" "${CLIENT_PIN[@]}")
    if [[ $3 == py* ]]; then
        "${CLIENT_PIN[@]}" "$PYTHON" - "$conn" "$QUERY" "$3" <<'PY'
import hashlib, sys, time, pyodbc
conn = pyodbc.connect(sys.argv[1], autocommit=True)
cur = conn.cursor()
digest = hashlib.sha256()
start = time.perf_counter()
cpu = time.process_time()
cur.execute(sys.argv[2])
if sys.argv[3] == "pyodbc":
    rows = cur.fetchall()
    seconds = time.perf_counter() - start
    cpu = time.process_time() - cpu
    count = len(rows)
    for row in rows:
        digest.update(repr(tuple(row)).encode())
elif sys.argv[3] == "pymany":
    # Block by block, each block checked and dropped before the next, as a program that
    # processes its rows does: the checksum's own time (wall, and the caller's thread's CPU) is
    # taken out, the other threads' CPU in the meantime is not.
    count = 0
    aside = aside_cpu = 0.0
    while True:
        block = cur.fetchmany(1000)
        if not block:
            break
        count += len(block)
        mark, mark_cpu = time.perf_counter(), time.thread_time()
        for row in block:
            digest.update(repr(tuple(row)).encode())
        aside += time.perf_counter() - mark
        aside_cpu += time.thread_time() - mark_cpu
    seconds = time.perf_counter() - start - aside
    cpu = time.process_time() - cpu - aside_cpu
else:
    # Row by row, as "for row in cursor" does; the digest is taken after the timed part.
    rows = []
    for row in cur:
        rows.append(row)
    seconds = time.perf_counter() - start
    cpu = time.process_time() - cpu
    count = len(rows)
    for row in rows:
        digest.update(repr(tuple(row)).encode())
# The fetch's CPU time (every thread of the process, user and system): the interpreter's start,
# the connect and the checksum's own work are left out.
print(count, "%.4f" % seconds, digest.hexdigest()[:16], "%.0f" % (cpu * 1000))
PY
    else
        "${CLIENT_PIN[@]}" "$WORK/fetch_client" "$conn" "$QUERY" "$3"
    fi
}

median() { sort -g | awk '{ a[NR] = $1 } END { printf "%.0f\n", (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }

# One run of a driver into $WORK/<driver>.rates and .sum; a failure into .note (the driver is
# then left out of the remaining runs).
run_into() {  # driver packet-size mode
    local out rows seconds check cpu
    [[ -s "$WORK/$1.note" ]] && return
    if ! out=$(run_once "$@" 2>"$WORK/err.txt"); then
        head -c 200 "$WORK/err.txt" | tr '\n' ' ' >"$WORK/$1.note"
        return
    fi
    read -r rows seconds check cpu <<<"$out"
    if [[ "$rows" != "$ROWS" ]]; then
        echo "fetched $rows rows of $ROWS" >"$WORK/$1.note"
        return
    fi
    if [[ -n "${CPU:-}" && -n "$cpu" ]]; then
        echo "$cpu" >>"$WORK/$1.rates"  # the client measured its fetch itself
    elif [[ -n "${CPU:-}" ]]; then
        # milliseconds of CPU, user and system
        awk '{ printf "%.0f\n", ($1 + $2) * 1000 }' "$WORK/cpu.txt" >>"$WORK/$1.rates"
    else
        awk -v r="$rows" -v s="$seconds" 'BEGIN { printf "%.0f\n", r / s }' >>"$WORK/$1.rates"
    fi
    echo "$check" >"$WORK/$1.sum"
}

# "median checksum" of a driver's runs, or "n/a n/a note"
result_of() {  # driver
    if [[ -s "$WORK/$1.note" ]]; then
        echo "n/a n/a $(cat "$WORK/$1.note")"
    else
        echo "$(median <"$WORK/$1.rates") $(cat "$WORK/$1.sum")"
    fi
}

# Both drivers, taking turns run by run (which one starts alternates as well).
measure_both() {  # packet-size mode
    rm -f "$WORK"/freetds.* "$WORK"/halvik.*
    for run in $(seq 1 "$RUNS"); do
        local order=(freetds halvik)
        (( run % 2 == 0 )) && order=(halvik freetds)
        for driver in "${order[@]}"; do
            [[ $driver == halvik && -z "$HALVIK_DRIVER" ]] && continue
            run_into "$driver" "$@"
        done
    done
}

echo "rows: $ROWS, runs per cell: $RUNS, cores: $CORES, load: $(cut -d' ' -f1-3 /proc/loadavg)"
if [[ ${#SERVER_PIN[@]} -gt 0 ]]; then
    echo "server on cores $SERVER_CPUS, client on cores $CLIENT_CPUS"
else
    echo "not pinned to cores"
fi
echo "FreeTDS driver: $FREETDS_DRIVER"
echo "our driver: ${HALVIK_DRIVER:-not found}"
echo
UNIT="rows/s"
[[ -n "${CPU:-}" ]] && UNIT="CPU ms"
printf '| %-6s | %-8s | %14s | %14s | %6s | %-16s | %-16s |\n' packet variant "ours $UNIT" "FreeTDS $UNIT" ratio "ours checksum" "FreeTDS checksum"
printf '|--------|----------|----------------|----------------|--------|------------------|------------------|\n'
for packet in ${PACKETS:-2048 16384}; do
    start_server "$packet"
    for mode in ${MODES:-array row getdata pyodbc pymany pyiter}; do
        measure_both "$packet" "$mode"
        read -r ftds_rate ftds_sum ftds_note <<<"$(result_of freetds)"
        if [[ -n "$HALVIK_DRIVER" ]]; then
            read -r our_rate our_sum our_note <<<"$(result_of halvik)"
        else
            our_rate=n/a our_sum=n/a our_note="no release build of the driver (build-release/odbc/libhalvikodbcase.so)"
        fi
        if [[ $our_rate == n/a ]]; then
            our_rate="not available"
            ratio="-"
        elif [[ $ftds_rate == n/a ]]; then
            ratio="-"
        else
            if [[ -n "${CPU:-}" ]]; then
                ratio=$(awk -v a="$our_rate" -v b="$ftds_rate" 'BEGIN { printf "%.2fx", b / a }')
            else
                ratio=$(awk -v a="$our_rate" -v b="$ftds_rate" 'BEGIN { printf "%.2fx", a / b }')
            fi
        fi
        printf '| %-6s | %-8s | %14s | %14s | %6s | %-16s | %-16s |\n' "$packet" "$mode" "$our_rate" "$ftds_rate" "$ratio" "$our_sum" "$ftds_sum"
        [[ -n "${ftds_note:-}" ]] && echo "  FreeTDS: $ftds_note" >&2
        [[ -n "${our_note:-}" && $our_rate == "not available" ]] && echo "  ours: $our_note" >&2
        ftds_note="" our_note=""
    done
done

# Resident memory: forward-only fetching keeps one block of rows, whatever the row count.
if [[ "$MEMORY_ROWS" -gt 0 ]]; then
    start_server 16384 "$MEMORY_ROWS"
    echo
    echo "peak resident memory, $MEMORY_ROWS rows, bound 1,000-row arrays, packet 16384:"
    for driver in freetds halvik; do
        [[ $driver == halvik && -z "$HALVIK_DRIVER" ]] && continue
        if out=$("${CLIENT_PIN[@]}" /usr/bin/time -f "%M" -o "$WORK/rss.txt" "$WORK/fetch_client" "$(connection "$driver" 16384)" \
                 "$QUERY" array 2>"$WORK/err.txt"); then
            read -r rows _ _ <<<"$out"
            echo "  $driver: $(( $(tail -n1 "$WORK/rss.txt") / 1024 )) MB for $rows rows"
        else
            echo "  $driver: failed: $(head -c 200 "$WORK/err.txt" | tr '\n' ' ')"
        fi
    done
fi

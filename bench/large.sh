#!/usr/bin/env bash
# Memory and time of one large value read through SQLGetData in 1 MB pieces, this driver
# against FreeTDS's ODBC driver (tdsodbc, TDS 5.0), each driver in a process of its own,
# through the unixODBC driver manager.
#
#   bash bench/large.sh [SIZES] [RUNS]   (defaults: "100000000 900000000", 3 runs)
#
# For each size (bytes, under the 10^9-byte value limit of the SQLite store behind the test
# server) it stores one IMAGE and one TEXT value of that size in the test server, then reads
# each back RUNS times with each driver (bench/LargeValueClient.cpp; IMAGE as SQL_C_BINARY,
# TEXT as SQL_C_CHAR) and prints the median time, the peak resident memory the read added
# (VmHWM less the resident size before the execute) and a checksum of the bytes read (equal
# checksums show both drivers read the same value). Environment: HALVIK_DRIVER (default
# build-release/odbc/libhalvikodbcase.so), FREETDS_DRIVER, PYTHON (default /usr/bin/python3).
set -euo pipefail

SIZES=${1:-"100000000 900000000"}
RUNS=${2:-3}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
PYTHON=${PYTHON:-/usr/bin/python3}
FREETDS_DRIVER=${FREETDS_DRIVER:-/usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so}
HALVIK_DRIVER=${HALVIK_DRIVER:-$ROOT/build-release/odbc/libhalvikodbcase.so}
PIECE=1048576

WORK=$(mktemp -d)
source "$ROOT/bench/server.sh"
cleanup() {
    stop_test_server
    rm -rf "$WORK"
}
trap cleanup EXIT

g++ -std=c++20 -O2 -o "$WORK/client" "$ROOT/bench/LargeValueClient.cpp" -lodbc
SERVER_PIN=()
start_test_server --packet-size 16384

export ODBCSYSINI=$WORK ODBCINSTINI=odbcinst.ini ODBCINI=$WORK/odbc.ini
printf '[FreeTDS Bench]\nDriver = %s\n[Halvik Bench]\nDriver = %s\n' "$FREETDS_DRIVER" "$HALVIK_DRIVER" >"$WORK/odbcinst.ini"
: >"$WORK/odbc.ini"
connection() {  # driver
    if [[ $1 == freetds ]]; then
        echo "Driver={FreeTDS Bench};Server=127.0.0.1;Port=$PORT;TDS_Version=5.0;UID=bench;PWD=benchpw;ClientCharset=UTF-8;PacketSize=16384"
    else
        echo "Driver={Halvik Bench};Server=127.0.0.1;Port=$PORT;UID=bench;PWD=benchpw;Packet Size=16384"
    fi
}
median() { sort -g | awk '{ a[NR] = $1 } END { printf "%s\n", (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }

echo "runs per cell: $RUNS, pieces of $PIECE bytes, load: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "FreeTDS driver: $FREETDS_DRIVER"
echo "our driver: $HALVIK_DRIVER"
echo
printf '| %-9s | %-5s | %9s | %9s | %13s | %13s | %-16s | %-16s |\n' bytes type "ours s" "FreeTDS s" "ours peak MiB" "FreeTDS MiB" "ours checksum" "FreeTDS checksum"
printf '|-----------|-------|-----------|-----------|---------------|---------------|------------------|------------------|\n'
for size in $SIZES; do
    for type in image text; do
        table="big_${type}_$size"
        "$WORK/client" "$(connection freetds)" prepare "$table" "$type" "$size" >/dev/null
        ctype=binary
        [[ $type == text ]] && ctype=char
        for driver in halvik freetds; do
            rm -f "$WORK/$driver".*
            for _ in $(seq 1 "$RUNS"); do
                if read -r bytes seconds sum peak base < <("$WORK/client" "$(connection "$driver")" read "$table" "$ctype" "$PIECE" 2>"$WORK/err.txt"); then
                    echo "$seconds" >>"$WORK/$driver.time"
                    awk -v p="$peak" -v b="$base" 'BEGIN { printf "%.1f\n", (p - b) / 1024 }' >>"$WORK/$driver.peak"
                    echo "$sum ($bytes)" >"$WORK/$driver.sum"
                else
                    echo "failed: $(head -c 120 "$WORK/err.txt" | tr '\n' ' ')" >"$WORK/$driver.sum"
                fi
            done
        done
        result() { [[ -s "$WORK/$1.time" ]] && echo "$(median <"$WORK/$1.time") $(median <"$WORK/$1.peak")" || echo "- -"; }
        read -r ours_s ours_mb <<<"$(result halvik)"
        read -r ftds_s ftds_mb <<<"$(result freetds)"
        printf '| %-9s | %-5s | %9s | %9s | %13s | %13s | %-16s | %-16s |\n' "$size" "$type" "$ours_s" "$ftds_s" \
            "$ours_mb" "$ftds_mb" "$(cat "$WORK/halvik.sum")" "$(cat "$WORK/freetds.sum")"
        "$WORK/client" "$(connection freetds)" drop "$table" >/dev/null
    done
done

#!/usr/bin/env bash
# Catalog answers of the test server on a large catalog: 1,000 tables of 10 columns with primary
# keys and indexes, 100 procedures of 5 parameters (bench/catalog_client.py builds it).
#
#   bash bench/catalog.sh [RUNS]   (default 5)
#
# Prints the server's time for the driver's SQLColumns text over all tables (10,000 rows) and
# for SQLTables, the first run (which builds the system tables) apart from the rest (which reuse
# them), and SQLColumns through pyodbc with this driver (HALVIK_DRIVER, default
# build-release/odbc/libhalvikodbcase.so) and FreeTDS's (FREETDS_DRIVER); then a table per
# catalog call of median wall time, client CPU time and requests sent, for each driver.
set -euo pipefail

RUNS=${1:-5}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
PYTHON=${PYTHON:-/usr/bin/python3}
FREETDS_DRIVER=${FREETDS_DRIVER:-/usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so}
HALVIK_DRIVER=${HALVIK_DRIVER:-$ROOT/build-release/odbc/libhalvikodbcase.so}
WORK=$(mktemp -d)
trap 'stop_test_server; rm -rf "$WORK"' EXIT
source "$ROOT/bench/server.sh"
start_test_server --database halvik --trace "$WORK/trace.log"
drivers=()
for driver in "$HALVIK_DRIVER" "$FREETDS_DRIVER"; do
    [[ -f "$driver" ]] && drivers+=("$driver")
done
"$PYTHON" "$ROOT/bench/catalog_client.py" "$PORT" "$RUNS" "$WORK/trace.log" "${drivers[@]}"

#!/usr/bin/env bash
# The catalog functions under valgrind's memcheck: CLIENT (tests/integration/CatalogClient.cpp)
# runs each of them through the driver manager against the test server and reads every value;
# fails on any error memcheck reports in the driver (a read of memory never written among them)
# and when a call fails.
#
#   bash tests/integration/catalog-memcheck.sh DRIVER CLIENT
#
# DRIVER is an unsanitized build of the driver library (valgrind cannot run sanitized code).
set -euo pipefail

DRIVER=$(realpath "$1")
CLIENT=$(realpath "$2")
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
PYTHON=${PYTHON:-/usr/bin/python3}
SERVER_PIN=()

WORK=$(mktemp -d)
cleanup() {
    stop_test_server
    rm -rf "$WORK"
}
trap cleanup EXIT
source "$ROOT/bench/server.sh"
start_test_server

export ODBCSYSINI=$WORK ODBCINSTINI=odbcinst.ini ODBCINI=$WORK/odbc.ini
printf '[Halvik Memcheck]\nDriver = %s\n' "$DRIVER" >"$WORK/odbcinst.ini"
: >"$WORK/odbc.ini"
# The whole process is checked, the driver manager included (it reports nothing today);
# memcheck's default suppressions cover the C library.
status=0
valgrind --tool=memcheck --error-exitcode=99 --track-origins=yes --num-callers=30 \
    --log-file="$WORK/memcheck.log" \
    "$CLIENT" "Driver={Halvik Memcheck};Server=127.0.0.1;Port=$PORT;UID=bench;PWD=benchpw" || status=$?
if [[ $status -ne 0 ]]; then
    cat "$WORK/memcheck.log" >&2
    exit 1
fi
grep 'ERROR SUMMARY' "$WORK/memcheck.log"

# The test server for the benchmark scripts, sourced by them (bench/fetch.sh, bench/large.sh, ...).
#   start_test_server ARGS...  starts tests/server/tds5server.py on a free loopback port as user
#                              bench (password benchpw) with ARGS, under "${SERVER_PIN[@]}" when
#                              set; sets SERVER_PID and PORT, its output in $WORK/server.log
#   stop_test_server           stops it
# Needs ROOT, PYTHON and WORK.

SERVER_PID=""
start_test_server() {
    stop_test_server
    # The log exists before the server starts: the port search below reads it at once, and under
    # "set -e -o pipefail" a read of a file not made yet would end the calling script.
    : >"$WORK/server.log"
    "${SERVER_PIN[@]}" "$PYTHON" "$ROOT/tests/server/tds5server.py" --port 0 --user bench --password benchpw \
        "$@" >"$WORK/server.log" 2>&1 &
    SERVER_PID=$!
    PORT=""
    for _ in $(seq 1 3000); do
        PORT=$(sed -n 's/^listening on .*:\([0-9]*\)$/\1/p' "$WORK/server.log" | head -n1)
        [[ -n "$PORT" ]] && break
        kill -0 "$SERVER_PID" 2>/dev/null || { cat "$WORK/server.log" >&2; exit 1; }
        sleep 0.1
    done
    [[ -n "$PORT" ]] || { echo "the test server did not start" >&2; exit 1; }
}
stop_test_server() {
    if [[ -n "$SERVER_PID" ]]; then kill "$SERVER_PID" 2>/dev/null || true; wait "$SERVER_PID" 2>/dev/null || true; fi
    SERVER_PID=""
}

# Helpers of the scripts that fetch through a go-between (bench/proxy.sh, bench/tunnel.sh).
#   free_port                  prints a free loopback port
#   wait_for_port PORT         waits up to 10 s until something listens on PORT
#   register_bench_driver      writes odbcinst.ini/odbc.ini into $WORK for HALVIK_DRIVER, points
#                              unixODBC at them and sets DIRECT, the connection string of the
#                              test server started above (packet size 16384)
#   compare_with_direct NAME CONN
#                              fetches "select * from bench_rows" in 1,000-row arrays RUNS times
#                              directly and through CONN, taking turns, and prints the median
#                              rows/s of each and their ratio (needs $WORK/fetch_client, ROWS, RUNS)
free_port() {
    "$PYTHON" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
wait_for_port() {
    for _ in $(seq 1 100); do
        (echo >"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
        sleep 0.1
    done
}
register_bench_driver() {
    export ODBCSYSINI=$WORK ODBCINSTINI=odbcinst.ini ODBCINI=$WORK/odbc.ini
    printf '[Halvik Bench]\nDriver = %s\n' "$HALVIK_DRIVER" >"$WORK/odbcinst.ini"
    : >"$WORK/odbc.ini"
    DIRECT="Driver={Halvik Bench};Server=127.0.0.1;Port=$PORT;UID=bench;PWD=benchpw;Packet Size=16384"
}
compare_with_direct() {
    local name=$1 through=$2 run way conn rows seconds
    median() { sort -g | awk '{ a[NR] = $1 } END { printf "%.0f\n", (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }
    : >"$WORK/direct.rates"
    : >"$WORK/through.rates"
    for run in $(seq 1 "$RUNS"); do
        for way in direct through; do
            conn=$DIRECT
            [[ $way == through ]] && conn=$through
            read -r rows seconds _ < <("$WORK/fetch_client" "$conn" "select * from bench_rows" array)
            [[ $rows == "$ROWS" ]] || { echo "$way fetched $rows rows, not $ROWS" >&2; exit 1; }
            awk -v r="$rows" -v s="$seconds" 'BEGIN { printf "%.0f\n", r / s }' >>"$WORK/$way.rates"
        done
    done
    local direct through_rate
    direct=$(median <"$WORK/direct.rates")
    through_rate=$(median <"$WORK/through.rates")
    echo "direct: $direct rows/s"
    echo "$name: $through_rate rows/s"
    awk -v d="$direct" -v t="$through_rate" -v n="$name" 'BEGIN { printf "ratio (%s / direct): %.2f\n", n, t / d }'
}

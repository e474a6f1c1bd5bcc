# The test server for the benchmark scripts, sourced by them (bench/fetch.sh, bench/large.sh).
#   start_test_server ARGS...  starts tests/server/tds5server.py on a free loopback port as user
#                              bench (password benchpw) with ARGS, under "${SERVER_PIN[@]}" when
#                              set; sets SERVER_PID and PORT, its output in $WORK/server.log
#   stop_test_server           stops it
# Needs ROOT, PYTHON and WORK.

SERVER_PID=""
start_test_server() {
    stop_test_server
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

# Sourced by the SSH speed scripts (bench/ssh-speed.sh, bench/ssh-forward-speed.sh) after
# bench/server.sh, with ROOT and PYTHON set. Makes the work folder WORK and, at exit, stops
# every process listed in BENCH_PIDS (start_bench_sshd adds its two; the scripts add theirs)
# and removes WORK.
#   start_bench_sshd   starts a private sshd on loopback (curve25519-sha256, aes128-ctr,
#                      hmac-sha2-256-etm@openssh.com, forwarding allowed, public-key login of
#                      root with the fixtures' Ed25519 key, copied to $WORK/client_key) and the
#                      sink/source server (tests/security/tcp_echo_server.py --sink-source);
#                      sets SSHD_PORT, SSHD_PID, SINK_PORT, SINK_PID
#   ssh_to_bench_sshd ARGS...
#                      OpenSSH's ssh to that sshd as root with the same algorithms, ARGS
#                      before the destination
start_bench_sshd() {
    ssh-keygen -q -t ed25519 -N '' -f "$WORK/host_ed25519"
    install -m 600 "$ROOT/tests/data/ssh/ed25519256.key" "$WORK/client_key"
    cp "$ROOT/tests/data/ssh/ed25519256.key.pub" "$WORK/authorized_keys"
    SSHD_PORT=$(free_port)
    mkdir -p /run/sshd
    cat >"$WORK/sshd_config" <<CONFIG
ListenAddress 127.0.0.1
Port $SSHD_PORT
PidFile $WORK/sshd.pid
HostKey $WORK/host_ed25519
UsePAM no
StrictModes no
AuthorizedKeysFile $WORK/authorized_keys
PermitRootLogin prohibit-password
AllowTcpForwarding yes
Ciphers aes128-ctr
MACs hmac-sha2-256-etm@openssh.com
KexAlgorithms curve25519-sha256
CONFIG
    /usr/sbin/sshd -D -e -f "$WORK/sshd_config" 2>"$WORK/sshd.log" &
    SSHD_PID=$!
    BENCH_PIDS="$BENCH_PIDS $SSHD_PID"
    "$PYTHON" "$ROOT/tests/security/tcp_echo_server.py" --sink-source >"$WORK/sink.port" &
    SINK_PID=$!
    BENCH_PIDS="$BENCH_PIDS $SINK_PID"
    wait_for_port "$SSHD_PORT"
    for _ in $(seq 1 100); do [[ -s "$WORK/sink.port" ]] && break; sleep 0.1; done
    SINK_PORT=$(head -1 "$WORK/sink.port")
}
ssh_to_bench_sshd() {
    ssh -F /dev/null -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes \
        -o KexAlgorithms=curve25519-sha256 -c aes128-ctr -m hmac-sha2-256-etm@openssh.com \
        -i "$WORK/client_key" -p "$SSHD_PORT" "$@" root@127.0.0.1
}

WORK=$(mktemp -d)
BENCH_PIDS=""
bench_cleanup() {
    exec 3>&- 2>/dev/null || true
    for pid in $BENCH_PIDS; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
    rm -rf "$WORK"
}
trap bench_cleanup EXIT

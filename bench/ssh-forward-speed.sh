#!/usr/bin/env bash
# Throughput of local port forwarding: ours (ssh_forward_bench, bench/SSHForwardBench.cpp: the
# client and channel components) against OpenSSH's `ssh -N -L`, through the same private sshd
# on loopback (aes128-ctr, hmac-sha2-256-etm@openssh.com, curve25519-sha256) to the same
# sink/source server, both ways, with 1 and 8 connections at once (bench/forward_load.py), the
# two forwardings taking turns run by run.
#
#   bash bench/ssh-forward-speed.sh [MIB] [RUNS]   (defaults: 1024 MiB each way, 3 runs; as root)
#
# Both forwardings are set up once; each run times the transfer only. Prints the median MiB/s
# of each case and the ratios. Environment: SSH_FORWARD_BENCH (default
# build-release/bench/ssh_forward_bench), SSH_FORWARD_BUFFER (our SSH socket's SO_RCVBUF and
# SO_SNDBUF; default 0, the system's, as ssh has them), PYTHON (default /usr/bin/python3).
set -euo pipefail

MIB=${1:-1024}
RUNS=${2:-3}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
PYTHON=${PYTHON:-/usr/bin/python3}
BENCH=${SSH_FORWARD_BENCH:-$ROOT/build-release/bench/ssh_forward_bench}
[[ -x "$BENCH" ]] || { echo "no $BENCH (build build-release first)" >&2; exit 1; }
source "$ROOT/bench/server.sh"
source "$ROOT/bench/sshd.sh"

start_bench_sshd
mkfifo "$WORK/ours.in"
"$BENCH" "$SSHD_PORT" "$WORK/client_key" "$SINK_PORT" "${SSH_FORWARD_BUFFER:-0}" <"$WORK/ours.in" >"$WORK/ours.port" 2>"$WORK/ours.log" &
OURS_PID=$!
BENCH_PIDS="$BENCH_PIDS $OURS_PID"
exec 3>"$WORK/ours.in"
for _ in $(seq 1 100); do [[ -s "$WORK/ours.port" ]] && break; sleep 0.1; done
OURS_PORT=$(head -1 "$WORK/ours.port")
SSH_PORT=$(free_port)
ssh_to_bench_sshd -N -L "127.0.0.1:$SSH_PORT:127.0.0.1:$SINK_PORT" 2>"$WORK/ssh.log" &
SSH_PID=$!
BENCH_PIDS="$BENCH_PIDS $SSH_PID"
wait_for_port "$SSH_PORT"

# One transfer; appends MiB/s to $WORK/<client>-<way>-<connections>.
run() {
    local client=$1 way=$2 connections=$3 port seconds
    port=$([[ $client == ours ]] && echo "$OURS_PORT" || echo "$SSH_PORT")
    seconds=$("$PYTHON" "$ROOT/bench/forward_load.py" "$port" "$way" "$MIB" "$connections")
    awk -v s="$seconds" -v m="$MIB" 'BEGIN { printf "%.1f\n", m / s }' >>"$WORK/$client-$way-$connections"
}
median() { sort -g "$1" | awk '{ a[NR] = $1 } END { printf "%.1f", (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }

for _ in $(seq 1 "$RUNS"); do
    for connections in 1 8; do
        for way in up down; do
            run ours "$way" "$connections"
            run openssh "$way" "$connections"
        done
    done
done
for connections in 1 8; do
    for way in up down; do
        ours=$(median "$WORK/ours-$way-$connections")
        theirs=$(median "$WORK/openssh-$way-$connections")
        awk -v w="$way" -v c="$connections" -v o="$ours" -v t="$theirs" -v r="$RUNS" -v m="$MIB" \
            'BEGIN { printf "%-4s %d MiB over %d connection(s), median of %d: ours %.1f MiB/s, ssh -N -L %.1f MiB/s, ratio %.2fx\n", w, m, c, r, o, t, o / t }'
    done
done

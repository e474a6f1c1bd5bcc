#!/usr/bin/env bash
# Throughput of one SSH channel: ours (ssh_channel_bench, bench/SSHChannelBench.cpp) against
# OpenSSH's `ssh -W`, through the same private sshd on loopback (aes128-ctr,
# hmac-sha2-256-etm@openssh.com, curve25519-sha256) to the same sink/source server
# (tests/security/tcp_echo_server.py --sink-source), both ways, taking turns run by run.
#
#   bash bench/ssh-speed.sh [MIB] [RUNS]   (defaults: 1024 MiB, 3 runs; as root, for sshd)
#
# Each run times the whole client process (connect, authentication, transfer, close) and
# checks the count. Prints the median MiB/s of each way and client and the ratios.
# Environment: SSH_CHANNEL_BENCH (default build-release/bench/ssh_channel_bench), PYTHON
# (default /usr/bin/python3).
set -euo pipefail

MIB=${1:-1024}
RUNS=${2:-3}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
PYTHON=${PYTHON:-/usr/bin/python3}
BENCH=${SSH_CHANNEL_BENCH:-$ROOT/build-release/bench/ssh_channel_bench}
[[ -x "$BENCH" ]] || { echo "no $BENCH (build build-release first)" >&2; exit 1; }
source "$ROOT/bench/server.sh"
source "$ROOT/bench/sshd.sh"

start_bench_sshd
BYTES=$((MIB << 20))

openssh() {
    ssh_to_bench_sshd -W "127.0.0.1:$SINK_PORT" 2>>"$WORK/ssh.log"
}
# One transfer; appends MiB/s to $WORK/<client>-<way>.
run() {
    local client=$1 way=$2 start end count
    start=$(date +%s.%N)
    if [[ $client == ours ]]; then
        "$BENCH" "$SSHD_PORT" "$WORK/client_key" "$SINK_PORT" "$way" "$MIB"
        count=$BYTES
    elif [[ $way == up ]]; then
        count=$({ printf U; head -c "$BYTES" /dev/zero; } | openssh | od -An -tx1 | tr -d ' \n')
        count=$((16#$count))
    else
        count=$("$PYTHON" -c "import struct, sys; sys.stdout.buffer.write(b'D' + struct.pack('>Q', $BYTES))" |
            openssh | wc -c)
    fi
    end=$(date +%s.%N)
    [[ $count -eq $BYTES ]] || { echo "$client $way moved $count of $BYTES bytes" >&2; exit 1; }
    awk -v s="$start" -v e="$end" -v m="$MIB" 'BEGIN { printf "%.1f\n", m / (e - s) }' >>"$WORK/$client-$way"
}
median() { sort -g "$1" | awk '{ a[NR] = $1 } END { printf "%.1f", (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }

for _ in $(seq 1 "$RUNS"); do
    for way in up down; do
        run ours "$way"
        run openssh "$way"
    done
done
for way in up down; do
    ours=$(median "$WORK/ours-$way")
    theirs=$(median "$WORK/openssh-$way")
    awk -v w="$way" -v o="$ours" -v t="$theirs" -v r="$RUNS" -v m="$MIB" \
        'BEGIN { printf "%-4s %d MiB, median of %d: ours %.1f MiB/s, ssh -W %.1f MiB/s, ratio %.2fx\n", w, m, r, o, t, o / t }'
done

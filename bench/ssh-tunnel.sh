#!/usr/bin/env bash
# Fetch speed of this driver through its own SSH tunnel (Use SSH) against the same driver
# connecting to an `ssh -N -L` forward through the same sshd, with FreeTDS's driver through that
# forward beside them, on the test server's benchmark table.
#
#   bash bench/ssh-tunnel.sh [ROWS] [RUNS]   (defaults: 1000000 rows, 5 runs)
#
# Starts tests/server/tds5server.py with --bench-rows ROWS, a private sshd on loopback (as root:
# privilege separation) that offers only aes128-ctr with hmac-sha2-256-etm@openssh.com and an
# Ed25519 key made here, and `ssh -N -L` through it. Fetches "select * from bench_rows" with
# bound columns in 1,000-row arrays (bench/FetchClient.cpp), packet size 16384, the three ways
# taking turns run by run, and prints the median rows/s of each and the ratio of our tunnel to
# our driver through the forward. Environment: HALVIK_DRIVER (default
# build-release/odbc/libhalvikodbcase.so), FREETDS_DRIVER, PYTHON (default /usr/bin/python3).
set -euo pipefail

ROWS=${1:-1000000}
RUNS=${2:-5}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
PYTHON=${PYTHON:-/usr/bin/python3}
HALVIK_DRIVER=${HALVIK_DRIVER:-$ROOT/build-release/odbc/libhalvikodbcase.so}
FREETDS_DRIVER=${FREETDS_DRIVER:-/usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so}
[[ -f "$HALVIK_DRIVER" ]] || { echo "no driver at $HALVIK_DRIVER (build build-release first)" >&2; exit 1; }
[[ $(id -u) == 0 ]] || { echo "sshd needs root" >&2; exit 1; }

WORK=$(mktemp -d)
chmod 755 "$WORK"
SSHD_PID="" FORWARD_PID=""
stop_pid() { if [[ -n "$1" ]]; then kill "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; fi; }
cleanup() {
    stop_pid "$FORWARD_PID"
    stop_pid "$SSHD_PID"
    stop_test_server
    rm -rf "$WORK"
}
trap cleanup EXIT

g++ -std=c++20 -O2 -o "$WORK/fetch_client" "$ROOT/bench/FetchClient.cpp" -lodbc
source "$ROOT/bench/server.sh"
start_test_server --bench-rows "$ROWS" --packet-size 16384
register_bench_driver
printf '[FreeTDS Bench]\nDriver = %s\n' "$FREETDS_DRIVER" >>"$WORK/odbcinst.ini"

ssh-keygen -q -t ed25519 -N '' -f "$WORK/host"
ssh-keygen -q -t ed25519 -N '' -f "$WORK/id"
cp "$WORK/id.pub" "$WORK/authorized_keys"
SSHD_PORT=$(free_port)
mkdir -p /run/sshd
cat >"$WORK/sshd_config" <<EOF
ListenAddress 127.0.0.1
Port $SSHD_PORT
HostKey $WORK/host
PidFile $WORK/sshd.pid
UsePAM no
StrictModes no
AuthorizedKeysFile $WORK/authorized_keys
AllowTcpForwarding yes
Ciphers aes128-ctr
MACs hmac-sha2-256-etm@openssh.com
EOF
/usr/sbin/sshd -D -e -f "$WORK/sshd_config" >"$WORK/sshd.log" 2>&1 &
SSHD_PID=$!
wait_for_port "$SSHD_PORT"

FORWARD_PORT=$(free_port)
ssh -N -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes -o ExitOnForwardFailure=yes \
    -c aes128-ctr -m hmac-sha2-256-etm@openssh.com -i "$WORK/id" -p "$SSHD_PORT" \
    -L "127.0.0.1:$FORWARD_PORT:127.0.0.1:$PORT" "$(id -un)@127.0.0.1" 2>"$WORK/ssh.log" &
FORWARD_PID=$!
wait_for_port "$FORWARD_PORT"

CREDENTIALS="UID=bench;PWD=benchpw"
declare -A CONN=(
    [tunnel]="$DIRECT;Use SSH=1;SSH Host name=127.0.0.1;SSH Port=$SSHD_PORT;SSH User Name=$(id -un);SSH Client Key=$WORK/id;SSH Storage Path=$WORK/known"
    [forward]="Driver={Halvik Bench};Server=127.0.0.1;Port=$FORWARD_PORT;$CREDENTIALS;Packet Size=16384"
    [freetds]="Driver={FreeTDS Bench};Server=127.0.0.1;Port=$FORWARD_PORT;$CREDENTIALS;TDS_Version=5.0;ClientCharset=UTF-8"
)
WAYS=(tunnel forward freetds)
median() { sort -g | awk '{ a[NR] = $1 } END { printf "%.0f\n", (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }
for way in "${WAYS[@]}"; do : >"$WORK/$way.rates"; done
for run in $(seq 1 "$RUNS"); do
    for way in "${WAYS[@]}"; do
        read -r rows seconds _ < <("$WORK/fetch_client" "${CONN[$way]}" "select * from bench_rows" array)
        [[ $rows == "$ROWS" ]] || { echo "$way fetched $rows rows, not $ROWS" >&2; exit 1; }
        awk -v r="$rows" -v s="$seconds" 'BEGIN { printf "%.0f\n", r / s }' >>"$WORK/$way.rates"
    done
done
for way in "${WAYS[@]}"; do
    echo "$way: $(median <"$WORK/$way.rates") rows/s"
done
awk -v t="$(median <"$WORK/tunnel.rates")" -v f="$(median <"$WORK/forward.rates")" \
    'BEGIN { printf "ratio (our tunnel / our driver through ssh -L): %.2f\n", t / f }'

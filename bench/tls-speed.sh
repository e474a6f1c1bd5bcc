#!/bin/bash
# TLS client speed against OpenSSL's own client, both against one openssl s_server on
# loopback with the suite pinned:
#   download: s_server -WWW serves 256 MiB; tools/sctls "get" beside s_client -ign_eof;
#   upload:   256 MiB to s_server (its output discarded); sctls "send" beside s_client;
#   handshakes: sequential full TLS 1.2 ECDHE handshakes, sctls "handshakes" beside
#   openssl s_time -new, for an RSA-2048 and an ECDSA P-256 server with X25519; ours to
#   127.0.0.1 as s_time, and to "localhost" (with the name lookup).
# With "tls1_3" as the second argument every row runs TLS 1.3 (the suite pinned with
# -ciphersuites, full handshakes with X25519 key shares).
# Usage: bench/tls-speed.sh BUILD_DIR [tls1_2|tls1_3]   (a Release build with the sctls target)
set -euo pipefail
build=${1:?usage: bench/tls-speed.sh BUILD_DIR [tls1_2|tls1_3]}
version=${2:-tls1_2}
sctls=$(realpath "$build/tools/sctls")
dir=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    rm -rf "$dir"
}
trap cleanup EXIT
cd "$dir"
# s_server ends a connection when its standard input ends: give it a pipe we hold open.
mkfifo stdin.fifo
exec 3<> stdin.fifo
size=$((256 * 1024 * 1024))
head -c "$size" /dev/zero > big.bin
openssl req -x509 -newkey rsa:2048 -nodes -keyout rsa.key -out rsa.pem -subj /CN=localhost -days 2 \
    -addext subjectAltName=DNS:localhost 2>/dev/null
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ec.key -out ec.pem \
    -subj /CN=localhost -days 2 -addext subjectAltName=DNS:localhost 2>/dev/null

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0; sleep 0.1; done; return 1; }
now() { date +%s.%N; }
mibs() { python3 -c "print(f'{$size / 1048576 / ($2 - $1):.0f}')"; }
# start_server LEAF MODE SUITE -> sets port
start_server() {
    port=$(free_port)
    local pin=-cipher
    [ "$version" = tls1_3 ] && pin=-ciphersuites
    openssl s_server -accept "127.0.0.1:$port" -cert "$1.pem" -key "$1.key" $2 -quiet "-$version" \
        "$pin" "$3" -groups X25519 <&3 > /dev/null 2>&1 &  # its standard input never ends
    pids+=($!)
    wait_port "$port"
}
stop_server() { kill "${pids[-1]}" 2>/dev/null || true; wait "${pids[-1]}" 2>/dev/null || true; unset 'pids[-1]'; }

bulk_rows=("AES-128-GCM ECDHE-RSA-AES128-GCM-SHA256 TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"
           "ChaCha20-Poly1305 ECDHE-RSA-CHACHA20-POLY1305 TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256")
handshake_rows=("RSA-2048 rsa ECDHE-RSA-AES128-GCM-SHA256" "ECDSA-P-256 ec ECDHE-ECDSA-AES128-GCM-SHA256")
if [ "$version" = tls1_3 ]; then
    bulk_rows=("AES-128-GCM TLS_AES_128_GCM_SHA256 TLS_AES_128_GCM_SHA256"
               "ChaCha20-Poly1305 TLS_CHACHA20_POLY1305_SHA256 TLS_CHACHA20_POLY1305_SHA256")
    handshake_rows=("RSA-2048 rsa TLS_AES_128_GCM_SHA256" "ECDSA-P-256 ec TLS_AES_128_GCM_SHA256")
fi
for row in "${bulk_rows[@]}"; do
    read -r label ossl ours <<< "$row"
    start_server rsa -WWW "$ossl"
    t0=$(now); "$sctls" --trust "--$version" --suite "$ours" localhost "$port" get /big.bin 2>/dev/null; t1=$(now)
    printf 'GET /big.bin HTTP/1.0\r\n\r\n' | openssl s_client -quiet -ign_eof -connect "127.0.0.1:$port" \
        > /dev/null 2>&1; t2=$(now)
    stop_server
    echo "$label download: ours $(mibs "$t0" "$t1") MiB/s, openssl $(mibs "$t1" "$t2") MiB/s"
    start_server rsa "" "$ossl"
    t0=$(now); "$sctls" --trust "--$version" --suite "$ours" localhost "$port" send "$size" 2>/dev/null; t1=$(now)
    stop_server
    start_server rsa "" "$ossl"
    t2=$(now); openssl s_client -quiet -no_ign_eof -connect "127.0.0.1:$port" < big.bin > /dev/null 2>&1; t3=$(now)
    stop_server
    echo "$label upload: ours $(mibs "$t0" "$t1") MiB/s, openssl $(mibs "$t2" "$t3") MiB/s"
done

for row in "${handshake_rows[@]}"; do
    read -r label leaf ossl <<< "$row"
    start_server "$leaf" -www "$ossl"
    # To 127.0.0.1 as s_time connects, and by name (a name lookup on the connector thread).
    ours=$("$sctls" --trust "--$version" --servername localhost 127.0.0.1 "$port" handshakes 500 2>&1 |
           sed -n 's/.*, \([0-9.]*\)\/s/\1/p')
    ours_name=$("$sctls" --trust "--$version" localhost "$port" handshakes 500 2>&1 | sed -n 's/.*, \([0-9.]*\)\/s/\1/p')
    theirs=$(openssl s_time -connect "127.0.0.1:$port" -new -time 10 2>/dev/null |
             sed -n 's/.*connections in [0-9.]*s; \([0-9.]*\) connections\/user sec.*/\1/p' | head -1)
    theirs_real=$(openssl s_time -connect "127.0.0.1:$port" -new -time 10 2>/dev/null |
                  sed -n 's/^\([0-9]*\) connections in \([0-9]*\) real seconds.*/\1 \2/p' | head -1)
    stop_server
    echo "$label handshakes: ours ${ours}/s (by name ${ours_name}/s); openssl s_time ${theirs}/user s, ${theirs_real} (connections, real s)"
done

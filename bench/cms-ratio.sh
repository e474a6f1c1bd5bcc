#!/usr/bin/env bash
# CMS on a large file (256 MiB by default; embedded content, SHA-256, RSA-2048; AES-256-CBC
# for encryption): ours (bench_cms, the stream forms) against `openssl cms` on the same
# file in the same run, pinned to one core, with the peak memory of each of ours.
# The PEM and sign-then-encrypt stream forms run too (ours only: their peak memory).
# Usage: bash bench/cms-ratio.sh [BUILD_DIR] [MiB]   (a Release build with bench_cms)
#        OURS_ONLY=1 bash bench/cms-ratio.sh build-release 1024   (peak memory on 1 GiB;
#        openssl holds the whole input in memory and is left out)
set -euo pipefail
build=${1:-build-release}
mib=${2:-256}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
pin=(taskset -c "$(($(nproc) - 1))")
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$dir/key.pem" -out "$dir/cert.pem" -subj /CN=bench \
  -days 30 2>/dev/null
head -c $((mib * 1048576)) /dev/urandom > "$dir/content.bin"

seconds() { local start end; start=$(date +%s.%N); "$@" > /dev/null; end=$(date +%s.%N); echo "$start $end" | awk '{ print $2 - $1 }'; }
if [ -z "${OURS_ONLY:-}" ]; then
theirs_sign=$(seconds "${pin[@]}" openssl cms -sign -binary -nodetach -outform DER -in "$dir/content.bin" \
  -signer "$dir/cert.pem" -inkey "$dir/key.pem" -out "$dir/theirs-signed.der")
theirs_verify=$(seconds "${pin[@]}" openssl cms -verify -binary -noverify -inform DER -in "$dir/theirs-signed.der" \
  -out /dev/null)
theirs_encrypt=$(seconds "${pin[@]}" openssl cms -encrypt -aes256 -binary -outform DER -in "$dir/content.bin" \
  -recip "$dir/cert.pem" -out "$dir/theirs-enveloped.der")
theirs_decrypt=$(seconds "${pin[@]}" openssl cms -decrypt -binary -inform DER -in "$dir/theirs-enveloped.der" \
  -recip "$dir/cert.pem" -inkey "$dir/key.pem" -out /dev/null)
fi

for case in SignFile VerifyFile EncryptFile DecryptFile SignVerify1KiB EncryptPEMFile DecryptPEMFile \
  SignAndEncryptStream DecryptAndVerifyStream; do
  HALVIK_CMS_BENCH_DIR=$dir /usr/bin/time -f "%M" -o "$dir/rss" "${pin[@]}" "$build/bench/bench_cms" \
    --benchmark_filter="BM_CMS_$case" --benchmark_format=csv 2>/dev/null | awk -F, -v c="$case" \
    '$1 ~ c { print $3, $5 }' > "$dir/ours-$case"
  echo "$(cat "$dir/ours-$case") $(cat "$dir/rss")" > "$dir/ours-$case"
done
report() {  # name, our csv line (real time, unit, rss KiB), openssl seconds
  read -r t unit rss < "$dir/ours-$2"
  awk -v n="$1" -v t="$t" -v u="$unit" -v o="$3" -v r="$rss" 'BEGIN {
    s = (u == "ms") ? t / 1000 : t; printf "%-8s ours %.2f s, openssl %.2f s, ratio %.2fx, our peak RSS %.0f MiB\n", n, s, o, o / s, r / 1024 }'
}
ours() {  # name, our csv line
  read -r t unit rss < "$dir/ours-$2"
  awk -v n="$1" -v t="$t" -v u="$unit" -v r="$rss" 'BEGIN {
    s = (u == "ms") ? t / 1000 : t; printf "%-22s ours %.2f s, our peak RSS %.0f MiB\n", n, s, r / 1024 }'
}
cmp -s "$dir/content.bin" "$dir/ours-plain.bin" || { echo "decrypted content differs"; exit 1; }
ours "encrypt to PEM" EncryptPEMFile
ours "decrypt PEM" DecryptPEMFile
ours "sign+encrypt to PEM" SignAndEncryptStream
ours "decrypt+verify PEM" DecryptAndVerifyStream
ours sign SignFile
ours verify VerifyFile
ours encrypt EncryptFile
ours decrypt DecryptFile
[ -n "${OURS_ONLY:-}" ] && exit 0
report sign SignFile "$theirs_sign"
report verify VerifyFile "$theirs_verify"
report encrypt EncryptFile "$theirs_encrypt"
report decrypt DecryptFile "$theirs_decrypt"
read -r t unit rss < "$dir/ours-SignVerify1KiB"
echo "1 KiB sign + verify: $t $unit (compare RSA2048_Sign + RSA2048_Verify of bench_keys)"

#!/usr/bin/env bash
# Revocation checks against one 200,000-entry CRL: ours (bench_crl, leaf -> CA, the leaf
# decoded from DER each time, the CRL shared) against one `openssl verify -crl_check`
# invocation over 2,000 leaves, in the same run, pinned to one core. Makes the CA, the leaf
# and the CRL with openssl (ca -gencrl over a database of 200,000 revoked serials).
# Usage: bash bench/crl-ratio.sh [BUILD_DIR]   (a Release build with bench_crl)
set -euo pipefail
build=$(cd "${1:-build-release}" && pwd)
work=$(mktemp -d)
source "$(dirname "$0")/ratio.sh"
trap 'rm -rf "$work"' EXIT
cd "$work"
cat > ca.cnf <<'CNF'
[ca]
default_ca = d
[d]
database = index.txt
new_certs_dir = .
serial = serial
crlnumber = crlnumber
default_md = sha256
policy = p
[p]
commonName = optional
[req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[ca_ext]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
[leaf_ext]
basicConstraints = CA:FALSE
crlDistributionPoints = URI:http://127.0.0.1/big.crl
CNF
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out ca.key 2>/dev/null
openssl req -new -x509 -config ca.cnf -key ca.key -subj /CN=Bench\ CRL\ CA -extensions ca_ext \
  -not_before 20250101000000Z -not_after 20350101000000Z -out ca.pem 2>/dev/null ||
  openssl req -new -x509 -config ca.cnf -key ca.key -subj /CN=Bench\ CRL\ CA -extensions ca_ext -days 3650 -out ca.pem
echo 00 > crlnumber
# 200,000 revoked serials (not the leaf's, 0F0000).
awk 'BEGIN { for (i = 1; i <= 200000; i++) printf "R\t350101000000Z\t250601000000Z,keyCompromise\t%08X\tunknown\t/CN=r%d\n", i * 3, i }' > index.txt
echo 0F0000 > serial
openssl req -new -config ca.cnf -newkey rsa:2048 -nodes -keyout leaf.key -subj /CN=leaf -out leaf.csr 2>/dev/null
openssl ca -batch -config ca.cnf -keyfile ca.key -cert ca.pem -in leaf.csr -out leaf.pem -extensions leaf_ext \
  -notext -startdate 20250101000000Z -enddate 20350101000000Z 2>/dev/null
openssl ca -config ca.cnf -keyfile ca.key -cert ca.pem -gencrl -crl_lastupdate 20250101000000Z \
  -crl_nextupdate 20340101000000Z -out big.crl 2>/dev/null
ours=$(HALVIK_CRL_BENCH_DIR=$work fastest_bench "$build/bench/bench_crl" CheckRevocation)
leaves=()
for _ in $(seq 2000); do leaves+=(leaf.pem); done
peer=$(fastest_run openssl verify -attime 1907668800 -crl_check -CRLfile big.crl -CAfile ca.pem "${leaves[@]}")
print_ratio check "$ours" "$peer"

#!/usr/bin/env bash
# Writes modp_primes.vec: the MODP group primes as printed by OpenSSL (RFC 3526 groups,
# 1536 to 8192 bits). OpenSSL has no 1024-bit MODP group, so that one (RFC 2409 Oakley
# group 2) is computed from the RFCs' construction by modp-from-pi.py.
set -euo pipefail
cd "$(dirname "$0")"
{
  echo "# MODP Diffie-Hellman group primes; made by make-modp-primes.sh"
  echo
  echo "[modp_1024]"
  echo "Source = RFC 2409 construction (modp-from-pi.py)"
  echo "P = $(/usr/bin/python3 modp-from-pi.py 1024)"
  for n in 1536 2048 3072 4096 6144 8192; do
    echo
    echo "[modp_$n]"
    echo "Source = openssl genpkey -genparam -algorithm DH -pkeyopt group:modp_$n"
    p=$(openssl genpkey -genparam -algorithm DH -pkeyopt group:modp_$n | openssl asn1parse | awk -F: '/INTEGER/{print $NF; exit}')
    echo "P = $p"
  done
} > modp_primes.vec

#!/bin/sh
# Makes the certificates of the other key families with openssl, and keeps the private keys
# the tests attach to certificates: an Ed25519 chain (anchor, intermediate, leaf), a P-384
# anchor with a leaf signed with ECDSA-SHA-384 and one signed with ECDSA-SHA-1, and
# self-signed RSA, P-256 and Ed25519 certificates with their keys, plus an RSA key of
# another pair, and an X25519 leaf (key agreement only) under the P-384 anchor. Validity as in make-certs.sh (2025-01-01 to 2035-01-01). Run from this
# folder; the outputs are kept in the checkout.
set -eu
. "$(dirname "$0")/ca-tools.sh"
enter_work_folder

{
  write_ca_config
  cat <<'CNF'
[root]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[v3_ca]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[leaf]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:leaf.example
[leaf_ec]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
subjectAltName = DNS:leaf.example
CNF
} > ca.cnf
touch index.txt
mkdir issued
echo 2000 > serial

for n in ed-root ed-inter ed-leaf ed-keyed; do openssl genpkey -algorithm ED25519 -out $n.key; done
for n in p384-root p384-leaf p384-sha1-leaf; do
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out $n.key
done
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec-keyed.key
for n in rsa-keyed rsa-other; do openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out $n.key 2>/dev/null; done

# Ed25519 signs without a separate digest.
sign ed-root '/CN=Halvik Ed25519 Root' self root -md default
sign ed-inter '/CN=Halvik Ed25519 Intermediate' ed-root v3_ca -md default
sign ed-leaf '/CN=leaf.example' ed-inter leaf_ec -md default

sign p384-root '/CN=Halvik P-384 Root' self root -md sha384
sign p384-leaf '/CN=leaf.example' p384-root leaf_ec -md sha384
sign p384-sha1-leaf '/CN=leaf.example' p384-root leaf_ec -md sha1

# An X25519 key cannot sign its request: the leaf gets the key forced in (valid for ten
# years from the day it was made: openssl x509 takes no start date).
openssl genpkey -algorithm X25519 -out x25519.key
openssl pkey -in x25519.key -pubout -out x25519.pub
openssl req -new -config ca.cnf -key p384-leaf.key -subj '/CN=x25519.example' -out x25519.csr
openssl x509 -req -in x25519.csr -force_pubkey x25519.pub -CA p384-root.pem -CAkey p384-root.key \
  -set_serial 0x2100 -days 3650 -sha384 -extfile ca.cnf -extensions leaf_ec -out x25519-leaf.pem 2>/dev/null

sign rsa-keyed '/CN=Halvik Keyed RSA' self leaf
sign ec-keyed '/CN=Halvik Keyed P-256' self leaf_ec
sign ed-keyed '/CN=Halvik Keyed Ed25519' self leaf_ec -md default

for f in ed-root ed-inter ed-leaf p384-root p384-leaf p384-sha1-leaf x25519-leaf rsa-keyed ec-keyed ed-keyed; do
  cp "$f.pem" "$out/$f.pem"
done
# The keys the tests attach (PKCS#8 PEM, unencrypted: test material only).
for f in rsa-keyed rsa-other ec-keyed ed-keyed; do cp "$f.key" "$out/$f.key"; done

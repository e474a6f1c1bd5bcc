#!/bin/sh
# Makes the certificate-chain fixtures with openssl: a CA tree (anchor, two intermediate
# levels, leaves) and its faulty rows: validity, basic constraints, key usage, path length,
# name constraints, an unknown critical extension, SHA-1, MD5 and PSS signatures, a DSA CA
# and a P-256 chain. Every certificate is valid from 2025-01-01 to 2035-01-01 unless its
# row says otherwise; the tests verify at 2030-06-15 12:00 UTC. Run from this folder; the
# outputs are kept in the checkout (PEM, one file per certificate).
set -eu
. "$(dirname "$0")/ca-tools.sh"
enter_work_folder

{
  write_ca_config 'email_in_dn = yes'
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
[ca_pathlen0]
basicConstraints = critical, CA:TRUE, pathlen:0
keyUsage = critical, keyCertSign, cRLSign
[ca_nobc]
keyUsage = critical, keyCertSign, cRLSign
[ca_false]
basicConstraints = critical, CA:FALSE
keyUsage = critical, keyCertSign, cRLSign
[ca_nocertsign]
basicConstraints = critical, CA:TRUE
keyUsage = critical, digitalSignature, cRLSign
[ca_nc]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
nameConstraints = critical, permitted;DNS:good.example, excluded;IP:10.0.0.0/255.0.0.0, permitted;dirName:nc_dir
[nc_dir]
C = NO
O = Halvik Constrained
[leaf]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:leaf.example
[leaf_critical]
basicConstraints = CA:FALSE
subjectAltName = DNS:leaf.example
1.3.6.1.4.1.99999.7 = critical, DER:05:00
[nc_good]
subjectAltName = DNS:www.good.example, IP:192.168.1.1
[nc_bad_dns]
subjectAltName = DNS:www.evil.example
[nc_cn]
basicConstraints = CA:FALSE
[nc_bad_ip]
subjectAltName = DNS:www.good.example, IP:10.1.2.3
CNF
} > ca.cnf
touch index.txt
mkdir issued
echo 1000 > serial

key() { openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1.key" 2>/dev/null; }
key root; key inter1; key inter2; key leaf; key misc
cp misc.key nobc.key; cp misc.key cafalse.key; cp misc.key nocertsign.key; cp misc.key pathlen0.key
cp misc.key nc.key; cp misc.key pss-ca.key

sign root '/C=NO/O=Halvik Test/CN=Halvik Test Root' self root
sign inter1 '/C=NO/O=Halvik Test/CN=Halvik Intermediate 1' root v3_ca
sign inter2 '/C=NO/O=Halvik Test/CN=Halvik Intermediate 2' inter1 v3_ca
sign leaf '/C=NO/O=Halvik Test/CN=leaf.example' inter2 leaf

# Validity: a leaf and an intermediate that expired, and ones not yet valid.
sign leaf-expired '/CN=leaf.example' inter2 leaf -startdate 20200101000000Z -enddate 20250101000000Z
sign leaf-future '/CN=leaf.example' inter2 leaf -startdate 20310101000000Z -enddate 20360101000000Z
cp misc.key inter-expired.key; cp misc.key inter-future.key
sign inter-expired '/CN=Halvik Expired CA' root v3_ca -startdate 20200101000000Z -enddate 20250101000000Z
sign leaf-under-expired '/CN=leaf.example' inter-expired leaf
sign inter-future '/CN=Halvik Future CA' root v3_ca -startdate 20310101000000Z -enddate 20360101000000Z
sign leaf-under-future '/CN=leaf.example' inter-future leaf

# Issuers that may not issue.
sign nobc '/CN=Halvik CA Without Basic Constraints' root ca_nobc
sign leaf-under-nobc '/CN=leaf.example' nobc leaf
sign cafalse '/CN=Halvik CA FALSE' root ca_false
sign leaf-under-cafalse '/CN=leaf.example' cafalse leaf
sign nocertsign '/CN=Halvik CA Without keyCertSign' root ca_nocertsign
sign leaf-under-nocertsign '/CN=leaf.example' nocertsign leaf

# pathlen:0 with a further intermediate below it.
sign pathlen0 '/CN=Halvik CA pathlen 0' root ca_pathlen0
cp inter1.key below-pathlen0.key
sign below-pathlen0 '/CN=Halvik CA Below pathlen 0' pathlen0 v3_ca
sign leaf-under-pathlen0 '/CN=leaf.example' below-pathlen0 leaf
sign leaf-direct-pathlen0 '/CN=leaf.example' pathlen0 leaf

# Name constraints: permitted DNS good.example, excluded 10.0.0.0/8, permitted DN subtree.
sign nc '/C=NO/O=Halvik Constrained/CN=Halvik Constrained CA' root ca_nc
sign nc-good '/C=NO/O=Halvik Constrained/CN=www.good.example' nc nc_good
sign nc-bad-dns '/C=NO/O=Halvik Constrained/CN=www.evil.example' nc nc_bad_dns
sign nc-bad-ip '/C=NO/O=Halvik Constrained/CN=www.good.example' nc nc_bad_ip
sign nc-bad-dn '/C=NO/O=Elsewhere/CN=www.good.example' nc nc_good
# No SAN DNS name: the common name counts as the DNS name.
sign nc-cn-bad '/C=NO/O=Halvik Constrained/CN=www.evil.example' nc nc_cn

# An unknown critical extension.
sign leaf-critical '/CN=leaf.example' inter2 leaf_critical

# Weak and PSS signatures.
sign leaf-sha1 '/CN=leaf.example' inter2 leaf -md sha1
sign leaf-md5 '/CN=leaf.example' inter2 leaf -md md5
sign pss-ca '/CN=Halvik PSS CA' root v3_ca -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32
sign leaf-pss '/CN=leaf.example' pss-ca leaf -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32

# A DSA CA (2048-bit p, 224-bit q) signing a leaf with SHA-256.
openssl dsaparam -out dsa.param 2048 2>/dev/null
openssl genpkey -paramfile dsa.param -out dsa-ca.key 2>/dev/null
sign dsa-ca '/CN=Halvik DSA CA' self root
sign leaf-dsa '/CN=leaf.example' dsa-ca leaf

# P-256: an anchor, an intermediate and a leaf.
for n in ec-root ec-inter ec-leaf; do
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out $n.key 2>/dev/null
done
sign ec-root '/CN=Halvik EC Root' self root
sign ec-inter '/CN=Halvik EC Intermediate' ec-root v3_ca
sign ec-leaf '/CN=leaf.example' ec-inter leaf

for f in *.pem; do cp "$f" "$out/$f"; done

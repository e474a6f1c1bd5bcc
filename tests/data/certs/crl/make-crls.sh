#!/bin/sh
# Makes the revocation fixtures: a small CA tree whose certificates name CRL distribution
# points, and its CRLs. openssl (ca -revoke, ca -gencrl) makes a revoked leaf, a revoked
# intermediate, an expired CRL and CRLs of a DSA and a P-256 CA; python3-cryptography (make-crls.py)
# makes delta CRLs, indirect CRLs, CRLs with critical extensions this code does not
# evaluate and the malformed rows. Certificates are valid 2025-01-01 to 2035-01-01 and the
# tests verify at 2030-06-15 12:00 UTC (as in ../make-certs.sh). Run from this folder.
set -eu
. "$(dirname "$0")/../ca-tools.sh"
enter_work_folder

{
  write_ca_config 'crlnumber = crlnumber'
  cat <<'CNF'
[root]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
[inter]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
crlDistributionPoints = URI:http://127.0.0.1/root.crl
[inter_revoked]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
crlDistributionPoints = URI:http://127.0.0.1/root.crl
[leaf]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
crlDistributionPoints = URI:http://127.0.0.1/inter.crl
freshestCRL = URI:http://127.0.0.1/delta.crl
[leaf_under_revoked]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
crlDistributionPoints = URI:http://127.0.0.1/inter-revoked.crl
[leaf_dsa]
basicConstraints = CA:FALSE
crlDistributionPoints = URI:http://127.0.0.1/dsa.crl
[leaf_ec]
basicConstraints = CA:FALSE
crlDistributionPoints = URI:http://127.0.0.1/ec.crl
[crl_ext]
authorityKeyIdentifier = keyid
CNF
} > ca.cnf

# db NAME: a fresh openssl ca database for the CA NAME (each CA keeps its own).
db() { mkdir -p "db-$1/issued"; touch "db-$1/index.txt"; echo 1000 > "db-$1/serial"; echo 10 > "db-$1/crlnumber"; }
cfg() { sed "s|= index.txt|= db-$1/index.txt|; s|= issued|= db-$1/issued|; s|= serial|= db-$1/serial|; s|= crlnumber|= db-$1/crlnumber|" ca.cnf > "ca-$1.cnf"; }
key() { openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1.key" 2>/dev/null; }
# sign NAME SUBJECT ISSUER SECTION
sign() {
  name=$1 subject=$2 issuer=$3 section=$4
  openssl req -new -config ca.cnf -key "$name.key" -subj "$subject" -out "$name.csr"
  if [ "$issuer" = self ]; then
    db "$name"; cfg "$name"
    openssl ca -batch -config "ca-$name.cnf" -selfsign -keyfile "$name.key" -in "$name.csr" -out "$name.pem" \
      -extensions "$section" -notext -preserveDN -startdate $start -enddate $end 2>/dev/null
  else
    [ -f "ca-$issuer.cnf" ] || { db "$issuer"; cfg "$issuer"; }
    openssl ca -batch -config "ca-$issuer.cnf" -keyfile "$issuer.key" -cert "$issuer.pem" -in "$name.csr" \
      -out "$name.pem" -extensions "$section" -notext -preserveDN -startdate $start -enddate $end 2>/dev/null
  fi
}
# gencrl ISSUER OUT NEXTUPDATE: ISSUER's CRL of its revocations so far.
gencrl() {
  openssl ca -batch -config "ca-$1.cnf" -keyfile "$1.key" -cert "$1.pem" -gencrl -crlexts crl_ext \
    -crl_lastupdate 20250101000000Z -crl_nextupdate "$3" -out "$2" 2>/dev/null
}

key crl-root; key crl-inter; key crl-inter-revoked; key crl-leaf
cp crl-leaf.key crl-leaf-revoked.key; cp crl-leaf.key crl-leaf-under-revoked.key
sign crl-root '/C=NO/O=Halvik CRL Test/CN=Halvik CRL Root' self root
sign crl-inter '/C=NO/O=Halvik CRL Test/CN=Halvik CRL Intermediate' crl-root inter
sign crl-inter-revoked '/C=NO/O=Halvik CRL Test/CN=Halvik Revoked Intermediate' crl-root inter_revoked
sign crl-leaf '/C=NO/O=Halvik CRL Test/CN=leaf.example' crl-inter leaf
sign crl-leaf-revoked '/C=NO/O=Halvik CRL Test/CN=revoked.example' crl-inter leaf
sign crl-leaf-under-revoked '/C=NO/O=Halvik CRL Test/CN=leaf.example' crl-inter-revoked leaf_under_revoked

# The intermediate's CRL before and after the revocation, and one that expired in 2029.
gencrl crl-inter inter-empty.crl 20340101000000Z
gencrl crl-inter inter-expired.crl 20290101000000Z
openssl ca -config ca-crl-inter.cnf -keyfile crl-inter.key -cert crl-inter.pem -revoke crl-leaf-revoked.pem \
  -crl_reason keyCompromise 2>/dev/null
gencrl crl-inter inter.crl 20340101000000Z
openssl ca -config ca-crl-root.cnf -keyfile crl-root.key -cert crl-root.pem -revoke crl-inter-revoked.pem \
  -crl_reason cACompromise 2>/dev/null
gencrl crl-root root.crl 20340101000000Z
db crl-inter-revoked; cfg crl-inter-revoked
gencrl crl-inter-revoked inter-revoked.crl 20340101000000Z

# A DSA CA (2048-bit p, 224-bit q) whose CRL is signed with SHA-256.
openssl dsaparam -out dsa.param 2048 2>/dev/null
openssl genpkey -paramfile dsa.param -out crl-dsa-ca.key 2>/dev/null
sign crl-dsa-ca '/CN=Halvik CRL DSA CA' self root
cp crl-leaf.key crl-leaf-dsa.key
sign crl-leaf-dsa '/CN=leaf.example' crl-dsa-ca leaf_dsa
gencrl crl-dsa-ca dsa.crl 20340101000000Z

# A P-256 CA whose CRL is signed with ECDSA-SHA-256 (the tests skip it until curves exist).
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out crl-ec-ca.key 2>/dev/null
sign crl-ec-ca '/CN=Halvik CRL EC CA' self root
cp crl-leaf.key crl-leaf-ec.key
sign crl-leaf-ec '/CN=leaf.example' crl-ec-ca leaf_ec
gencrl crl-ec-ca ec.crl 20340101000000Z

/usr/bin/python3 "$out/make-crls.py" "$work"

for f in crl-root crl-inter crl-inter-revoked crl-leaf crl-leaf-revoked crl-leaf-under-revoked crl-dsa-ca \
         crl-leaf-dsa crl-ec-ca crl-leaf-ec; do
  cp "$f.pem" "$out/$f.pem"
done
cp ./*.crl ./*.der "$out/" 2>/dev/null || true

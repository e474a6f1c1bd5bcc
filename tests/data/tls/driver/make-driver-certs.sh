#!/bin/sh
# Makes the certificates of the driver's TLS tests (stunnel in front of the test server):
#   ca.pem, ca.key          the test CA (its key signs, at test time, the leaves whose CRL
#                           distribution point names a loopback port chosen then)
#   localhost.pem           a leaf for DNS:localhost only (no IP address), serverAuth
#   expired.pem             the same name, valid 2020-01-01 to 2021-01-01
#   cafalse-issuer.pem      an issuer with CA:FALSE under the test CA, and
#   under-cafalse.pem       a localhost leaf it signed (stunnel sends both)
#   sha1.pem                a localhost leaf signed with SHA-1
#   other-ca.pem, other.pem another CA and a localhost leaf of its own
#   client.pem              a client certificate (clientAuth) of the test CA
#   leaf.key                the key of every leaf and of the client certificate
# Validity as in tests/data/certs/make-certs.sh unless said. Run from this folder; the
# outputs are kept in the checkout.
set -eu
. "$(dirname "$0")/../../certs/ca-tools.sh"
enter_work_folder

{
  write_ca_config
  printf '%s\n' '[root]' 'basicConstraints = critical, CA:TRUE' 'keyUsage = critical, keyCertSign, cRLSign' \
    'subjectKeyIdentifier = hash'
  printf '%s\n' '[server]' 'basicConstraints = CA:FALSE' 'subjectAltName = DNS:localhost' \
    'extendedKeyUsage = serverAuth'
  printf '%s\n' '[not_ca]' 'basicConstraints = critical, CA:FALSE' 'keyUsage = keyCertSign, digitalSignature'
  printf '%s\n' '[client]' 'basicConstraints = CA:FALSE' 'extendedKeyUsage = clientAuth'
} > ca.cnf
touch index.txt
mkdir issued
echo 7000 > serial

key() { openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1.key" 2>/dev/null; }
key ca; key other-ca; key leaf; key cafalse-issuer

sign ca '/CN=Halvik Driver Test CA' self root
sign other-ca '/CN=Halvik Other CA' self root
sign localhost /CN=localhost ca server
sign other /CN=localhost other-ca server
sign cafalse-issuer '/CN=Not A CA' ca not_ca
sign under-cafalse /CN=localhost cafalse-issuer server
sign sha1 /CN=localhost ca server -md sha1
sign client '/CN=halvik client' ca client
start=20200101000000Z end=20210101000000Z
sign expired /CN=localhost ca server

for f in ca.pem ca.key other-ca.pem localhost.pem expired.pem cafalse-issuer.pem under-cafalse.pem sha1.pem \
  other.pem client.pem leaf.key; do
  cp "$f" "$out/$f"
done

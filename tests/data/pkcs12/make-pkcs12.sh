#!/bin/sh
# Makes the PKCS#12 fixtures: containers written by openssl 3.0 `pkcs12 -export` in every
# variant the reader must open, by python3-cryptography, and assembled ones (no localKeyID,
# BER lengths, CRL, secret and nested bags, awkward friendly names, signed and enveloped
# authenticated safes) by make-pkcs12.py. Run from this folder; the outputs are kept in the
# checkout. Every container but the empty-password ones uses the password "pw".
set -eu
here=$(cd "$(dirname "$0")" && pwd)
cd "$here"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A P-256 CA and leaf, and two RSA-2048 certificates for the signed and enveloped safes.
openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem \
  -subj '/CN=Halvik PKCS12 CA' -days 7300 -sha256 \
  -addext 'basicConstraints=critical,CA:TRUE' -addext 'keyUsage=critical,keyCertSign,cRLSign'
openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout leaf.key -out "$work/leaf.csr" \
  -subj '/CN=alice'
openssl x509 -req -in "$work/leaf.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -days 7300 -sha256 \
  -out leaf.pem
rm -f ca.srl
for name in signer stranger; do
  openssl req -x509 -new -newkey rsa:2048 -nodes -keyout $name.key -out $name.pem \
    -subj "/CN=Halvik PKCS12 $name" -days 7300 -sha256
done
# The forms the tests compare with.
openssl x509 -in leaf.pem -outform DER -out leaf.der
openssl x509 -in ca.pem -outform DER -out ca.der
openssl pkey -in leaf.key -outform DER -out leaf-key.der
openssl pkcs8 -topk8 -nocrypt -in leaf.key -outform DER -out "$work/leaf-key.p8"

export_p12() {
  out=$1
  shift
  openssl pkcs12 -export -inkey leaf.key -in leaf.pem -certfile ca.pem -name alice -out "$out" "$@"
}
export_p12 default.p12 -passout pass:pw
export_p12 legacy.p12 -legacy -passout pass:pw
export_p12 pbe-3des-rc2.p12 -keypbe PBE-SHA1-3DES -certpbe PBE-SHA1-RC2-40 \
  -provider legacy -provider default -passout pass:pw
export_p12 pbe-none.p12 -keypbe NONE -certpbe NONE -passout pass:pw
export_p12 mac-sha1.p12 -macalg sha1 -passout pass:pw
export_p12 mac-sha512.p12 -macalg sha512 -passout pass:pw
export_p12 iter1.p12 -iter 1 -passout pass:pw
export_p12 iter100000.p12 -iter 100000 -passout pass:pw
export_p12 nomac.p12 -nomac -passout pass:pw
export_p12 empty.p12 -passout pass:
export_p12 empty-nomac.p12 -nomac -passout pass:
export_p12 empty-legacy.p12 -legacy -passout pass:
export_p12 empty-legacy-nomac.p12 -legacy -nomac -passout pass:

# The authenticated safe of a container without encryption, for the signed and enveloped
# forms: openssl cms signs it and envelopes one of its safe contents.
openssl pkcs12 -export -inkey leaf.key -in leaf.pem -name alice -keypbe NONE -certpbe NONE -nomac \
  -passout pass:pw -out "$work/plain.p12"
/usr/bin/python3 make-pkcs12.py split "$work/plain.p12" "$work"
openssl cms -sign -nodetach -binary -outform DER -md sha256 -in "$work/authsafe.der" \
  -signer signer.pem -inkey signer.key -out "$work/signed.der"
openssl cms -encrypt -binary -outform DER -aes256 -in "$work/safe0.der" -out "$work/enveloped.der" signer.pem

/usr/bin/python3 make-pkcs12.py assemble "$work"

# Three PBES2 keys at 2,000,000 iterations (the leaf's and two more) and a MAC at 2,000,000:
# much key derivation, well within what a container may ask for: it opens.
cp leaf.key "$work/slow0.key"
for n in 1 2; do
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$work/slow$n.key"
done
for n in 0 1 2; do
  openssl pkcs8 -topk8 -v2 aes-256-cbc -v2prf hmacWithSHA256 -iter 2000000 -in "$work/slow$n.key" \
    -passout pass:pw -outform DER -out "$work/slow$n.p8"
done
/usr/bin/python3 make-pkcs12.py slow "$work"

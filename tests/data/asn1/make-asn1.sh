#!/bin/sh
# Makes the ASN.1 fixtures with openssl: certificates with many extensions, a certificate
# revocation list, PKCS#12 files and CMS messages (signed, enveloped for every kind of
# recipient, encrypted). Run from this folder; the outputs are kept in the checkout.
set -eu
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

printf 'Halvik ASN.1 fixture message.\n' > "$work/msg.txt"

# A CA and a leaf certificate that carries most certificate extensions.
openssl req -x509 -new -newkey rsa:2048 -nodes -keyout "$work/ca.key" -out "$work/ca.pem" \
  -subj '/CN=Halvik Test CA/O=Halvik/C=NO' -days 3650 -sha256 \
  -addext 'basicConstraints=critical,CA:TRUE,pathlen:1' \
  -addext 'keyUsage=critical,keyCertSign,cRLSign' \
  -addext 'subjectKeyIdentifier=hash' \
  -addext 'policyConstraints=requireExplicitPolicy:0' \
  -addext 'nameConstraints=permitted;DNS:.example'

cat > "$work/leaf.ext" <<'EXT'
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth, clientAuth, emailProtection
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always, issuer:always
subjectAltName = DNS:a.example, IP:127.0.0.1, email:a@a.example, URI:https://a.example/, RID:1.2.3.4, dirName:dir_sect, otherName:1.3.6.1.4.1.311.20.2.3;UTF8:user@a.example
issuerAltName = email:ca@a.example, DNS:ca.a.example
certificatePolicies = 2.5.29.32.0, @policy_sect
crlDistributionPoints = dp1_sect, dp_sect
authorityInfoAccess = OCSP;URI:http://ocsp.a.example/, caIssuers;URI:http://a.example/ca.cer
subjectInfoAccess = 1.3.6.1.5.5.7.48.5;URI:http://a.example/repo/
policyMappings = 1.2.3.4:1.2.3.5
[dir_sect]
CN = Directory Name
O = Halvik
[policy_sect]
policyIdentifier = 1.3.6.1.4.1.99999.1
CPS.1 = "https://a.example/cps"
userNotice.1 = @notice_sect
[notice_sect]
explicitText = "Test notice"
organization = "Halvik"
noticeNumbers = 1, 2, 3
[dp1_sect]
fullname = URI:http://crl.a.example/ca.crl
[dp_sect]
fullname = URI:ldap://ldap.a.example/cn=CA
reasons = keyCompromise, CACompromise
CRLissuer = dirName:dir_sect
EXT
openssl req -new -newkey rsa:2048 -nodes -keyout "$work/leaf.key" -out "$work/leaf.csr" \
  -subj '/CN=leaf.a.example/OU=Test/O=Halvik/L=Oslo/ST=Oslo/C=NO/emailAddress=a@a.example'
openssl x509 -req -in "$work/leaf.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -set_serial 0x1001 \
  -days 3650 -sha256 -extfile "$work/leaf.ext" -out "$work/leaf.pem"

# An EC recipient for key agreement in CMS.
openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/ec.key" \
  -out "$work/ec.csr" -subj '/CN=ec.a.example/O=Halvik'
openssl x509 -req -in "$work/ec.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -set_serial 0x1002 \
  -days 3650 -sha256 -out "$work/ec.pem"

openssl x509 -in "$work/ca.pem" -outform DER -out ca-cert.der
openssl x509 -in "$work/leaf.pem" -outform DER -out leaf-cert.der

# A revocation list with a number, an issuing distribution point and revoked entries
# with a reason and an invalidity date.
mkdir -p "$work/ca"
: > "$work/ca/index.txt"
echo 01 > "$work/ca/crlnumber"
cat > "$work/ca.cnf" <<CNF
[ca]
default_ca = test_ca
[test_ca]
dir = $work/ca
database = $work/ca/index.txt
crlnumber = $work/ca/crlnumber
certificate = $work/ca.pem
private_key = $work/ca.key
default_md = sha256
default_crl_days = 30
crl_extensions = crl_ext
[crl_ext]
authorityKeyIdentifier = keyid
issuingDistributionPoint = critical, @idp_sect
[idp_sect]
fullname = URI:http://crl.a.example/ca.crl
onlysomereasons = keyCompromise
onlyuser = TRUE
CNF
openssl ca -config "$work/ca.cnf" -revoke "$work/leaf.pem" -crl_compromise 20240102030405Z 2>/dev/null
openssl ca -config "$work/ca.cnf" -revoke "$work/ec.pem" -crl_reason superseded 2>/dev/null
openssl ca -config "$work/ca.cnf" -gencrl -out "$work/ca.crl" 2>/dev/null
openssl crl -in "$work/ca.crl" -outform DER -out ca-crl.der

# PKCS#12: openssl's default (encrypted certificates, shrouded key, SHA-256 MAC) and one
# with plain bags.
openssl pkcs12 -export -inkey "$work/leaf.key" -in "$work/leaf.pem" -certfile "$work/ca.pem" \
  -name 'Leaf key' -passout pass:test -out bundle.p12
openssl pkcs12 -export -inkey "$work/leaf.key" -in "$work/leaf.pem" -certfile "$work/ca.pem" \
  -name 'Leaf key' -keypbe NONE -certpbe NONE -passout pass:test -out bundle-plain.p12

# CMS: signed (content attached, CA certificate added), enveloped for a key-transport,
# a key-agreement, a key-encryption-key and a password recipient, and encrypted data.
openssl cms -sign -in "$work/msg.txt" -signer "$work/leaf.pem" -inkey "$work/leaf.key" \
  -certfile "$work/ca.pem" -nodetach -outform DER -out cms-signed.der
openssl cms -encrypt -in "$work/msg.txt" -aes256 -recip "$work/leaf.pem" -recip "$work/ec.pem" \
  -secretkey 000102030405060708090A0B0C0D0E0F -secretkeyid 0A0B0C0D \
  -pwri_password secret -outform DER -out cms-enveloped.der
openssl cms -EncryptedData_encrypt -in "$work/msg.txt" -aes128 \
  -secretkey 000102030405060708090A0B0C0D0E0F -outform DER -out cms-encrypted.der

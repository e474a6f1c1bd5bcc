#!/bin/sh
# Makes the wallet fixtures (run from this folder): a P-256 client certificate for TLS client
# authentication under a small CA (client.pem, client.key, ca.pem), PKCS#12 containers of
# them from openssl 3.0 (default AES-256 and PBKDF2), and wallet files around them in both
# wrapper variants (wrap-wallet.py, python3-cryptography):
#   cwallet.sso        "!" variant, password Wallet-Pass-0016
#   a5/cwallet.sso     "A5" variant, password A5-Wallet-Pass-00020
#   edges/*.sso        damaged and borderline wrappers
set -e
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../certs/ca-tools.sh"
enter_work_folder
write_ca_config >ca.cnf
cat >>ca.cnf <<'CONF'
[ca_ext]
basicConstraints = critical, CA:true
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[client_ext]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = clientAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
CONF
touch index.txt
mkdir issued
echo 01 >serial
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ca.key
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out client.key
sign ca "/CN=Halvik Wallet Test CA" self ca_ext
sign client "/CN=wallet-client" ca client_ext
openssl pkcs12 -export -inkey client.key -in client.pem -certfile ca.pem -name client \
  -passout pass:Wallet-Pass-0016 -out bang.p12
openssl pkcs12 -export -inkey client.key -in client.pem -certfile ca.pem -name client \
  -passout pass:A5-Wallet-Pass-00020 -out a5.p12
mkdir -p "$out/a5" "$out/edges"
/usr/bin/python3 "$here/wrap-wallet.py" '!' Wallet-Pass-0016 bang.p12 "$out/cwallet.sso"
/usr/bin/python3 "$here/wrap-wallet.py" A5 A5-Wallet-Pass-00020 a5.p12 "$out/a5/cwallet.sso"
/usr/bin/python3 "$here/wrap-wallet.py" edges "$out/edges"
openssl pkey -in client.key -out "$out/client.key"
cp client.pem ca.pem "$out/"

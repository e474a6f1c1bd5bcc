#!/bin/sh
# Makes the fixtures of the TLS server-certificate checks with openssl: an anchor and leaves
# for host names (DNS and IP subjectAltNames, wildcard forms, the common name alone or beside
# a subjectAltName), extended key usage and key usage rows, a 512-bit RSA leaf and a lone
# self-signed server certificate; and a chain that ends in an "ISRG Root X1" cross-signed by
# "DST Root CA X3" (and one cross-signed by another root). The folders tls-roots,
# tls-isrg-roots and tls-self-roots hold the trusted roots as `openssl rehash` names them
# (<subject hash>.0, copies). Validity as in make-certs.sh. Run from this folder; the outputs
# are kept in the checkout.
set -eu
. "$(dirname "$0")/ca-tools.sh"
enter_work_folder

# Leaf section and its extension lines (joined by ";").
leaves='san_localhost subjectAltName = DNS:localhost;extendedKeyUsage = serverAuth
san_wildcard subjectAltName = DNS:*.example.com
san_wildcard_com subjectAltName = DNS:*.com
san_wildcard_partial subjectAltName = DNS:f*.example.com
san_wildcard_middle subjectAltName = DNS:www.*.com
san_ip subjectAltName = IP:127.0.0.1
san_dns_only subjectAltName = DNS:localhost
cn_only basicConstraints = CA:FALSE
cn_beside_san subjectAltName = DNS:san.example.com
client_auth subjectAltName = DNS:localhost;extendedKeyUsage = clientAuth
client_auth_critical subjectAltName = DNS:localhost;extendedKeyUsage = critical, clientAuth
key_encipherment subjectAltName = DNS:localhost;keyUsage = keyEncipherment
self_signed subjectAltName = DNS:localhost'

{
  write_ca_config
  printf '%s\n' '[root]' 'basicConstraints = critical, CA:TRUE' 'keyUsage = critical, keyCertSign, cRLSign' \
    'subjectKeyIdentifier = hash'
  echo "$leaves" | while read -r section lines; do
    echo "[$section]"
    echo "$lines" | tr ';' '\n'
  done
  printf '%s\n' '[isrg_leaf]' 'basicConstraints = CA:FALSE' 'subjectAltName = DNS:localhost' \
    'extendedKeyUsage = serverAuth'
} > ca.cnf
touch index.txt
mkdir issued
echo 5000 > serial

key() { openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1.key" 2>/dev/null; }
key tls-root; key leaf; key tls-dst-root; key tls-other-root; key tls-isrg-root; key tls-r3
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:512 -out tls-weak.key 2>/dev/null
cp tls-isrg-root.key tls-isrg-cross.key; cp tls-isrg-root.key tls-isrg-other-cross.key
cp leaf.key tls-self.key

sign tls-root '/CN=Halvik TLS Root' self root
# leaf file, subject, section
while read -r file subject section; do
  sign "$file" "$subject" tls-root "$section"
done <<'ROWS'
tls-localhost /CN=leaf san_localhost
tls-wildcard /CN=leaf san_wildcard
tls-wildcard-com /CN=leaf san_wildcard_com
tls-wildcard-partial /CN=leaf san_wildcard_partial
tls-wildcard-middle /CN=leaf san_wildcard_middle
tls-ip /CN=leaf san_ip
tls-ip-cn-dns /CN=127.0.0.1 san_dns_only
tls-cn-only /CN=cn.example.com cn_only
tls-cn-beside-san /CN=cn.example.com cn_beside_san
tls-client-auth /CN=leaf client_auth
tls-client-auth-critical /CN=leaf client_auth_critical
tls-key-encipherment /CN=leaf key_encipherment
tls-weak /CN=weak san_dns_only
ROWS
sign tls-self /CN=localhost self self_signed

# The cross-signed ISRG Root X1: the same key and name under an expired-in-practice root.
sign tls-dst-root '/O=Digital Signature Trust Co./CN=DST Root CA X3' self root
sign tls-other-root '/CN=Other Root' self root
isrg='/O=Internet Security Research Group/CN=ISRG Root X1'
sign tls-isrg-root "$isrg" self root
sign tls-isrg-cross "$isrg" tls-dst-root root
sign tls-isrg-other-cross "$isrg" tls-other-root root
sign tls-r3 '/CN=R3' tls-isrg-root root
sign tls-isrg-leaf /CN=leaf tls-r3 isrg_leaf

roots() {
  folder=$1
  shift
  rm -rf "$out/$folder"
  mkdir "$out/$folder"
  for f in "$@"; do cp "$f" "$out/$folder/$(openssl x509 -hash -noout -in "$f").0"; done
}
for f in tls-*.pem; do cp "$f" "$out/$f"; done
roots tls-roots tls-root.pem
roots tls-isrg-roots tls-isrg-root.pem
roots tls-self-roots tls-self.pem

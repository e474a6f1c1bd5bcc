#!/bin/sh
# Makes the fixtures of wildcard names under name constraints with openssl: an anchor, four
# constrained CAs and leaves whose subjectAltName (or, without one, common name) is a
# wildcard or a plain host name. P-256 keys; validity as in make-certs.sh. Run from this
# folder; the outputs are kept in the checkout.
set -eu
. "$(dirname "$0")/ca-tools.sh"
enter_work_folder

# CA name and its name constraints.
cas='bar permitted;DNS:example.com, excluded;DNS:bar.example.com
domain excluded;DNS:example.com
foo permitted;DNS:foo.example.com
dotbar excluded;DNS:.bar.example.com'
# Leaf section and its subjectAltName ("-": none).
leaves='star DNS:*.example.com
star_foo DNS:*.foo.example.com
star_bar DNS:*.bar.example.com
star_org DNS:*.example.org
host_bar DNS:bar.example.com
no_san -'

{
  write_ca_config
  printf '%s\n' '[root]' 'basicConstraints = critical, CA:TRUE' 'keyUsage = critical, keyCertSign, cRLSign'
  echo "$cas" | while read -r name constraints; do
    printf '%s\n' "[ca_$name]" 'basicConstraints = critical, CA:TRUE' 'keyUsage = critical, keyCertSign, cRLSign' \
      "nameConstraints = critical, $constraints"
  done
  echo "$leaves" | while read -r section san; do
    printf '%s\n' "[$section]" 'basicConstraints = CA:FALSE'
    [ "$san" = - ] || echo "subjectAltName = $san"
  done
} > ca.cnf
touch index.txt
mkdir issued
echo 3000 > serial

for n in wc-root leaf wc-bar-ca wc-domain-ca wc-foo-ca wc-dotbar-ca; do
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out $n.key
done

sign wc-root '/CN=Halvik Wildcard Root' self root
for name in bar domain foo dotbar; do
  sign wc-$name-ca "/CN=Halvik Constrained CA $name" wc-root ca_$name
done
# leaf file, issuing CA, leaf section
leaf='/O=Halvik Wildcards/CN=wildcard leaf'
while read -r file ca section; do
  sign "$file" "$leaf" "$ca" "$section"
done <<'ROWS'
wc-bar-star wc-bar-ca star
wc-bar-star-foo wc-bar-ca star_foo
wc-bar-star-bar wc-bar-ca star_bar
wc-bar-host wc-bar-ca host_bar
wc-domain-star wc-domain-ca star
wc-domain-star-org wc-domain-ca star_org
wc-foo-star wc-foo-ca star
wc-foo-star-foo wc-foo-ca star_foo
wc-dotbar-star wc-dotbar-ca star
wc-dotbar-star-bar wc-dotbar-ca star_bar
ROWS
# No SAN: the wildcard is the common name.
sign wc-bar-cn-star '/O=Halvik Wildcards/CN=*.example.com' wc-bar-ca no_san

for f in wc-*.pem; do cp "$f" "$out/$f"; done

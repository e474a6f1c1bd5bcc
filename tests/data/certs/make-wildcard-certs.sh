#!/bin/sh
# Makes the fixtures of wildcard names under name constraints with openssl: an anchor, four
# constrained CAs and leaves whose subjectAltName (or, without one, common name) is a
# wildcard or a plain host name. P-256 keys; validity as in make-certs.sh (2025-01-01 to
# 2035-01-01). Run from this folder; the outputs are kept in the checkout.
#   wc-bar-ca     permits example.com, excludes bar.example.com
#   wc-domain-ca  excludes example.com
#   wc-foo-ca     permits foo.example.com only
#   wc-dotbar-ca  excludes .bar.example.com (the subdomains of bar.example.com)
set -eu
out=$(pwd)
. "$(dirname "$0")/ca-tools.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

start=20250101000000Z
end=20350101000000Z

{
  write_ca_config
  cat <<'CNF'
[root]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[ca_bar]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
nameConstraints = critical, permitted;DNS:example.com, excluded;DNS:bar.example.com
[ca_domain]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
nameConstraints = critical, excluded;DNS:example.com
[ca_foo]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
nameConstraints = critical, permitted;DNS:foo.example.com
[ca_dotbar]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
nameConstraints = critical, excluded;DNS:.bar.example.com
[star]
basicConstraints = CA:FALSE
subjectAltName = DNS:*.example.com
[star_foo]
basicConstraints = CA:FALSE
subjectAltName = DNS:*.foo.example.com
[star_bar]
basicConstraints = CA:FALSE
subjectAltName = DNS:*.bar.example.com
[star_org]
basicConstraints = CA:FALSE
subjectAltName = DNS:*.example.org
[host_bar]
basicConstraints = CA:FALSE
subjectAltName = DNS:bar.example.com
[no_san]
basicConstraints = CA:FALSE
CNF
} > ca.cnf
touch index.txt
mkdir issued
echo 3000 > serial

for n in wc-root leaf wc-bar-ca wc-domain-ca wc-foo-ca wc-dotbar-ca; do
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out $n.key
done

leaf='/O=Halvik Wildcards/CN=wildcard leaf'
sign wc-root '/CN=Halvik Wildcard Root' self root
sign wc-bar-ca '/CN=Halvik CA Without bar.example.com' wc-root ca_bar
sign wc-bar-star "$leaf" wc-bar-ca star
sign wc-bar-star-foo "$leaf" wc-bar-ca star_foo
sign wc-bar-star-bar "$leaf" wc-bar-ca star_bar
sign wc-bar-host "$leaf" wc-bar-ca host_bar
sign wc-bar-cn-star '/O=Halvik Wildcards/CN=*.example.com' wc-bar-ca no_san
sign wc-domain-ca '/CN=Halvik CA Without example.com' wc-root ca_domain
sign wc-domain-star "$leaf" wc-domain-ca star
sign wc-domain-star-org "$leaf" wc-domain-ca star_org
sign wc-foo-ca '/CN=Halvik CA For foo.example.com' wc-root ca_foo
sign wc-foo-star "$leaf" wc-foo-ca star
sign wc-foo-star-foo "$leaf" wc-foo-ca star_foo
sign wc-dotbar-ca '/CN=Halvik CA Without Subdomains Of bar.example.com' wc-root ca_dotbar
sign wc-dotbar-star "$leaf" wc-dotbar-ca star
sign wc-dotbar-star-bar "$leaf" wc-dotbar-ca star_bar

for f in wc-*.pem; do cp "$f" "$out/$f"; done

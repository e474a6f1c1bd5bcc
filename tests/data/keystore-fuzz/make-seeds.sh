#!/bin/sh
# Seeds of keystore_fuzz: each fixture behind the selector byte of its reader (see
# tests/security/KeystoreFuzz.cpp). Run from this folder; the outputs are kept in the checkout.
set -eu
cd "$(dirname "$0")"
rm -f seed-*
for f in default legacy pbe-3des-rc2 pbe-none mac-sha512 nomac py-best nolocalkeyid ber signed enveloped; do
  { printf '\000'; cat ../pkcs12/$f.p12; } > seed-pkcs12-$f
done
for f in empty empty-nomac empty-legacy empty-legacy-nomac; do
  { printf '\001'; cat ../pkcs12/$f.p12; } > seed-pkcs12-$f
done
for f in rsa1024.priv rsa1024.pub dsa1024.priv dsa1024.pub rsa1032.priv; do
  { printf '\002'; cat ../blobs/$f.blob; } > seed-blob-$f
done
{ printf '\005'; cat ../wallet/cwallet.sso; } > seed-wallet-bang
{ printf '\005'; cat ../wallet/a5/cwallet.sso; } > seed-wallet-a5

#!/bin/sh
# Makes the CryptoAPI key blobs (PUBLICKEYBLOB, PRIVATEKEYBLOB) with openssl 3.0 from the keys
# of tests/data/keys, and a 1032-bit RSA key whose blob rounds its fields up. Run from this
# folder; the outputs are kept in the checkout.
set -eu
cd "$(dirname "$0")"
keys=../keys
for bits in 1024 2048; do
  openssl rsa -in $keys/rsa$bits.pem -outform MSBLOB -out rsa$bits.priv.blob
  openssl rsa -in $keys/rsa$bits.pem -pubout -outform MSBLOB -out rsa$bits.pub.blob
done
openssl genrsa -out rsa1032.pem 1032
openssl rsa -in rsa1032.pem -outform MSBLOB -out rsa1032.priv.blob
# openssl writes DSA blobs only for a 160-bit q.
openssl dsa -in $keys/dsa1024-160.pem -outform MSBLOB -out dsa1024.priv.blob
openssl dsa -in $keys/dsa1024-160.pem -pubout -outform MSBLOB -out dsa1024.pub.blob

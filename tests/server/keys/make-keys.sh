#!/bin/sh
# Makes the fixed RSA test keys of the test server's encrypted-password login. Run once;
# the outputs are committed so that every run uses the same keys.
set -eu
cd "$(dirname "$0")"
openssl genrsa -traditional -out rsa2048.key.pem 2048
openssl rsa -in rsa2048.key.pem -RSAPublicKey_out -out rsa2048.pub.pkcs1.pem
openssl rsa -in rsa2048.key.pem -pubout -out rsa2048.pub.spki.pem
openssl rsa -in rsa2048.key.pem -pubout -outform DER -out rsa2048.pub.der
openssl rsa -in rsa2048.key.pem -RSAPublicKey_out -outform DER -out rsa2048.pub.pkcs1.der
openssl genrsa -traditional -out rsa1024.key.pem 1024
openssl rsa -in rsa1024.key.pem -pubout -out rsa1024.pub.spki.pem

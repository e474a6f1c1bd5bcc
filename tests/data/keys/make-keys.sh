#!/bin/sh
# Makes the key fixtures of the key tests with openssl (run from this folder).
set -e
openssl genrsa -out rsa1024.pem 1024
openssl rsa -in rsa1024.pem -pubout -out rsa1024-spki.pem
openssl rsa -in rsa1024.pem -RSAPublicKey_out -out rsa1024-pkcs1pub.pem
openssl rsa -in rsa1024.pem -pubout -outform DER -out rsa1024-spki.der
openssl rsa -in rsa1024.pem -RSAPublicKey_out -outform DER -out rsa1024-pkcs1pub.der
openssl rsa -in rsa1024.pem -traditional -outform DER -out rsa1024.der
openssl pkcs8 -topk8 -nocrypt -in rsa1024.pem -out rsa1024-pkcs8.pem
openssl pkcs8 -topk8 -nocrypt -in rsa1024.pem -outform DER -out rsa1024-pkcs8.der
openssl genrsa -primes 3 -out rsa1024-3primes.pem 1024
openssl dsaparam -out dsa1024-params.pem 1024
openssl gendsa -out dsa1024.pem dsa1024-params.pem
openssl dsa -in dsa1024.pem -pubout -out dsa1024-spki.pem
openssl dsa -in dsa1024.pem -pubout -outform DER -out dsa1024-spki.der
openssl pkcs8 -topk8 -nocrypt -in dsa1024.pem -out dsa1024-pkcs8.pem
openssl ecparam -name prime256v1 -genkey -noout -out ec256.pem
openssl ec -in ec256.pem -pubout -outform DER -out ec256-spki.der
openssl rsa -in rsa1024.pem -traditional -out rsa1024-trad.pem
openssl pkey -in dsa1024.pem -traditional -out dsa1024-trad.pem
openssl rsa -in rsa1024.pem -traditional -aes128 -passout pass:secret -out rsa1024-enc.pem
openssl pkcs8 -topk8 -in rsa1024.pem -passout pass:secret -out rsa1024-pkcs8enc.pem
openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024 -pkeyopt dsa_paramgen_q_bits:160 -out p160.pem
openssl genpkey -paramfile p160.pem -out dsa1024-160.pem
rm -f dsa1024-params.pem p160.pem
openssl pkey -in rsa1024-3primes.pem -traditional -out rsa1024-3primes-trad.pem
openssl genrsa -out rsa2048.pem 2048
openssl rsa -in rsa2048.pem -pubout -out rsa2048.pub
openssl genrsa -out rsa2049.pem 2049
openssl rsa -in rsa2049.pem -pubout -out rsa2049.pub
openssl dsaparam -out dsap.pem 2048
openssl gendsa -out dsa2048.pem dsap.pem
openssl dsa -in dsa2048.pem -pubout -out dsa2048.pub
rm -f dsap.pem

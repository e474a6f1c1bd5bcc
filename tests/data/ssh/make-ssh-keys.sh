#!/bin/sh
# Makes the SSH key fixtures of the ssh key tests (run from this folder) with ssh-keygen
# (openssh-client) and puttygen (putty-tools), and writes keys.txt: one line per private
# key file, "file|password|SHA-256 fingerprint of ssh-keygen -lf|bits", the password "-"
# for none. Public files (.pub, RFC 4716 .rfc) carry the fingerprint of their private key.
set -e
rm -f ./*.key ./*.pub ./*.rfc ./*.ppk ./*.ietf keys.txt
PW=secret
echo "$PW" > pw.txt
fp() { ssh-keygen -lf "$1" -E sha256 | awk '{print $2}'; }
bits() { ssh-keygen -lf "$1" | awk '{print $1}'; }
row() { echo "$1|$2|$(fp "$3")|$(bits "$3")" >> keys.txt; }

# OpenSSH files: every kind and size, plain; the ciphers of -Z on small keys.
for spec in rsa:1024 rsa:2048 rsa:3072 rsa:4096 ecdsa:256 ecdsa:384 ecdsa:521 ed25519:256; do
  t=${spec%%:*}; b=${spec#*:}; f=$t$b
  ssh-keygen -q -t "$t" -b "$b" -N "" -C "$f comment" -f "$f.key"
  row "$f.key" - "$f.key.pub"
  ssh-keygen -e -m RFC4716 -f "$f.key.pub" > "$f.rfc"
done
for c in aes128-ctr aes192-ctr aes256-ctr aes128-cbc aes256-cbc 3des-cbc; do
  cp rsa1024.key "rsa1024-$c.key"; chmod 600 "rsa1024-$c.key"
  ssh-keygen -q -p -a 2 -P "" -N "$PW" -Z "$c" -f "rsa1024-$c.key"
  row "rsa1024-$c.key" "$PW" rsa1024.key.pub
  rm -f "rsa1024-$c.key.pub"
done
for f in ecdsa256 ecdsa384 ecdsa521 ed25519256; do
  cp "$f.key" "$f-enc.key"; chmod 600 "$f-enc.key"
  ssh-keygen -q -p -a 4 -P "" -N "$PW" -f "$f-enc.key"
  row "$f-enc.key" "$PW" "$f.key.pub"
done
# DSA: OpenSSH's own format (refused) and PEM.
ssh-keygen -q -t dsa -N "" -C "dsa comment" -f dsa1024.key
ssh-keygen -q -t dsa -m PEM -N "" -f dsa1024-pem.key
row dsa1024-pem.key - dsa1024-pem.key.pub

# PuTTY files from the same keys: version 2 (aes256-cbc, SHA-1 MAC), version 3 with each
# Argon2 flavour and several memory and pass counts, and unencrypted ones.
for f in rsa1024 ecdsa256 ecdsa521 ed25519256 dsa1024-pem; do
  puttygen "$f.key" -O private --ppk-param version=2 --new-passphrase pw.txt -o "$f-v2.ppk"
  row "$f-v2.ppk" "$PW" "$f.key.pub"
  puttygen "$f.key" -O private --ppk-param version=2 -o "$f-v2-plain.ppk" --new-passphrase /dev/null
  row "$f-v2-plain.ppk" - "$f.key.pub"
  puttygen "$f.key" -O private --ppk-param version=3 -o "$f-v3-plain.ppk" --new-passphrase /dev/null
  row "$f-v3-plain.ppk" - "$f.key.pub"
done
n=0
for kdf in argon2id argon2i argon2d; do
  for mp in 8192:1:1 1024:3:1 2048:2:2; do
    m=${mp%%:*}; rest=${mp#*:}; p=${rest%%:*}; par=${rest#*:}
    n=$((n + 1))
    case $n in 1|4|7) f=ed25519256;; 2|5|8) f=rsa1024;; *) f=ecdsa384;; esac
    out="$f-v3-$kdf-m$m-t$p-p$par.ppk"
    puttygen "$f.key" -O private --new-passphrase pw.txt -o "$out" \
      --ppk-param "version=3,kdf=$kdf,memory=$m,passes=$p,parallelism=$par"
    row "$out" "$PW" "$f.key.pub"
  done
done
# A costly one (Argon2 over 1 GiB) that the TDS login must refuse as a server key without
# deriving; kept out of keys.txt so the key-file tests never open it.
puttygen rsa1024.key -O private --new-passphrase pw.txt -o rsa1024-v3-argon2id-m1048576-t1-p1.ppk \
  --ppk-param "version=3,kdf=argon2id,memory=1048576,passes=1,parallelism=1"

# IETF SSH2 (ssh.com) private keys, RSA and DSA, plain and with a password.
for f in rsa1024 rsa2048 dsa1024-pem; do
  puttygen "$f.key" -O private-sshcom -o "$f.ietf" --new-passphrase /dev/null
  row "$f.ietf" - "$f.key.pub"
  puttygen "$f.key" -O private-sshcom -o "$f-enc.ietf" --new-passphrase pw.txt
  row "$f-enc.ietf" "$PW" "$f.key.pub"
done
rm -f pw.txt

#!/usr/bin/env bash
# Installs the Debian packages the build, the main job and the tests use.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

# Real package names only: dpkg-query never reports a virtual name (such as rng-tools, which
# rng-tools-debian provides with rngtest) as installed, so every run would call apt-get.
packages=(
  g++ cmake ninja-build ccache pkg-config git
  unixodbc unixodbc-dev odbcinst
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev lld
  python3 python3-pyodbc
  freetds-bin tdsodbc
  openssl rng-tools-debian locales-all coreutils iproute2
  binutils
  # SSH key peers: ssh-keygen, puttygen
  openssh-client putty-tools
  # SSH transport peer: a private sshd on loopback
  openssh-server
  # SSH connection peer with a small window, started under unshare -m by the tests
  dropbear-bin
  # SSH key exchange without strict kex
  python3-paramiko
  # SSH framing of blowfish-cbc and cast128-cbc, which sshd no longer has
  python3-asyncssh
  valgrind
  # Certificate tests: fixtures and the differential reader, the system CA bundle.
  python3-cryptography ca-certificates
  # proxy peers of the http tests (started by the tests with private configurations)
  dante-server microsocks tinyproxy squid curl
  # key-derivation peers: Argon2, bcrypt_pbkdf, libsodium's Argon2 and TOTP codes
  argon2 oathtool python3-nacl python3-bcrypt
  # TLS peers: gnutls-cli and gnutls-serv beside openssl s_client and s_server
  gnutls-bin
  # the TLS terminator in front of the test server in the driver's TLS tests
  stunnel4
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

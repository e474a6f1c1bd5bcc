#!/usr/bin/env bash
# Importing 500, 2,000 and 8,000 unnamed certificates: sckey wallet (the wallet storage: read
# the container, import every item into the storage's lists, list them) and sckey storage
# import (the same into a file storage: one file per item, written durably) against openssl
# pkcs12 reading the same containers; wall time, CPU time (user and system) and peak memory of
# each, pinned to one core, with the time per certificate, and for the file storage the
# directory bytes the import read (getdents64 under strace, a run of its own). The containers
# are made here as a user would: python3-cryptography makes a leaf and 8,000 CA certificates
# (Ed25519, each of its own key), openssl pkcs12 -export -certfile packs the first N with its
# default settings (password "Wallet-Pass-0016", the one of the checked-in wallet whose
# wrapper goes in front).
# Usage: bash bench/pkcs12-import.sh [BUILD_DIR [BEFORE_BUILD_DIR]]   (Release builds with
# sckey; the second, a build of other code, adds its file-storage import as a row "before")
set -euo pipefail
build=${1:-build-release}
before=${2:-}
here=$(cd "$(dirname "$0")/.." && pwd)
pin=(taskset -c "$(($(nproc) - 1))")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 - "$work" <<'PY'
import datetime, sys
from cryptography import x509
from cryptography.x509.oid import NameOID
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ed25519
out = sys.argv[1]
start = datetime.datetime(2024, 1, 1)
def certificate(key, i):
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, f"certificate {i:06d}")])
    return (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
            .serial_number(i + 1).not_valid_before(start).not_valid_after(start + datetime.timedelta(days=3650))
            .sign(key, None).public_bytes(serialization.Encoding.PEM))
leaf = ed25519.Ed25519PrivateKey.generate()
open(f"{out}/leaf.key", "wb").write(leaf.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                                       serialization.NoEncryption()))
open(f"{out}/leaf.pem", "wb").write(certificate(leaf, 0))
cas = [certificate(ed25519.Ed25519PrivateKey.generate(), i + 1) for i in range(8000)]
for n in (500, 2000, 8000):
    open(f"{out}/ca-{n}.pem", "wb").write(b"".join(cas[:n]))
PY
measure() {
  "${pin[@]}" /usr/bin/python3 -c '
import resource, subprocess, sys, time
t = time.monotonic()
r = subprocess.run(sys.argv[2:], stdout=subprocess.DEVNULL)
s = time.monotonic() - t
u = resource.getrusage(resource.RUSAGE_CHILDREN)
print("%.3f s (%.0f us a certificate), CPU %.3f s user + %.3f s system, peak %.0f MB, exit %d" % (
      s, s * 1e6 / int(sys.argv[1]), u.ru_utime, u.ru_stime, u.ru_maxrss / 1024, r.returncode))' "$@"
}
# The directory bytes a file-storage import reads (the sum of getdents64's results).
directory_bytes() {
  local dir=$1 sckey=$2 p12=$3
  rm -rf "$dir"
  strace -f -e trace=getdents64 -o "$dir.strace" env SCKEY_PASSWORD=Storage-Pass SCKEY_PKCS12_PASSWORD=Wallet-Pass-0016 \
    "$sckey" storage import "$dir" "$p12" >/dev/null
  awk '/getdents64/ { n += $NF } END { printf "%.1f KB of directory read", n / 1e3 }' "$dir.strace"
  rm -rf "$dir" "$dir.strace"
}
import_row() {
  local label=$1 sckey=$2 n=$3
  rm -rf "$work/store-$n"
  echo "  $label $(SCKEY_PASSWORD=Storage-Pass SCKEY_PKCS12_PASSWORD=Wallet-Pass-0016 \
    measure $((n + 1)) "$sckey" storage import "$work/store-$n" "$work/$n.p12")"
  echo "  $label $(directory_bytes "$work/store-$n" "$sckey" "$work/$n.p12")"
  rm -rf "$work/store-$n"
}
for n in 500 2000 8000; do
  openssl pkcs12 -export -inkey "$work/leaf.key" -in "$work/leaf.pem" -certfile "$work/ca-$n.pem" \
    -passout pass:Wallet-Pass-0016 -out "$work/$n.p12"
  mkdir -p "$work/wallet-$n"
  head -c 45 "$here/tests/data/wallet/cwallet.sso" >"$work/wallet-$n/cwallet.sso"
  cat "$work/$n.p12" >>"$work/wallet-$n/cwallet.sso"
  echo "$n certificates ($(stat -c %s "$work/$n.p12") bytes):"
  echo "  wallet:         $(measure $((n + 1)) "$build/tools/sckey" wallet "$work/wallet-$n")"
  import_row "file storage:  " "$build/tools/sckey" "$n"
  if [ -n "$before" ]; then
    import_row "before:        " "$before/tools/sckey" "$n"
  fi
  echo "  openssl:        $(measure $((n + 1)) openssl pkcs12 -in "$work/$n.p12" -passin pass:Wallet-Pass-0016 -noenc -out /dev/null)"
done

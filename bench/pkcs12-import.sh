#!/usr/bin/env bash
# Opening wallets of 500, 2,000 and 8,000 unnamed certificates: sckey wallet (the wallet
# storage: read the container, import every item into the storage's lists, list them) against
# openssl pkcs12 reading the same containers, wall time and peak memory of each, pinned to
# one core, with the time per certificate. The containers are made here as a user would:
# python3-cryptography makes a leaf and 8,000 CA certificates (Ed25519, each of its own key),
# openssl pkcs12 -export -certfile packs the first N with its default settings (password
# "Wallet-Pass-0016", the one of the checked-in wallet whose wrapper goes in front).
# Usage: bash bench/pkcs12-import.sh [BUILD_DIR]   (a Release build with sckey)
set -euo pipefail
build=${1:-build-release}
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
print("%.3f s (%.0f us a certificate), peak %.0f MB, exit %d" % (s, s * 1e6 / int(sys.argv[1]),
      resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024, r.returncode))' "$@"
}
for n in 500 2000 8000; do
  openssl pkcs12 -export -inkey "$work/leaf.key" -in "$work/leaf.pem" -certfile "$work/ca-$n.pem" \
    -passout pass:Wallet-Pass-0016 -out "$work/$n.p12"
  mkdir -p "$work/wallet-$n"
  head -c 45 "$here/tests/data/wallet/cwallet.sso" >"$work/wallet-$n/cwallet.sso"
  cat "$work/$n.p12" >>"$work/wallet-$n/cwallet.sso"
  echo "$n certificates ($(stat -c %s "$work/$n.p12") bytes):"
  echo "  ours:    $(measure $((n + 1)) "$build/tools/sckey" wallet "$work/wallet-$n")"
  echo "  openssl: $(measure $((n + 1)) openssl pkcs12 -in "$work/$n.p12" -passin pass:Wallet-Pass-0016 -noenc -out /dev/null)"
done

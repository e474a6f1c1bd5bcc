#!/usr/bin/env bash
# Opening a 10 MB PKCS#12 container (one RSA-2048 key and 8,000 certificates, made here by
# python3-cryptography with its best encryption and password "pw"): sckey pkcs12 against
# openssl pkcs12, wall time and peak memory (maximum resident set) of each, pinned to one core.
# Usage: bash bench/pkcs12-large.sh [BUILD_DIR]   (a Release build with sckey)
set -euo pipefail
build=${1:-build-release}
pin=(taskset -c "$(($(nproc) - 1))")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 - "$work/large.p12" <<'PY'
import datetime, sys
from cryptography import x509
from cryptography.x509.oid import NameOID
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.hazmat.primitives.serialization import pkcs12
key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
start = datetime.datetime(2024, 1, 1)
certs = []
for i in range(8000):
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, f"bench certificate {i:06d}")] +
                     [x509.NameAttribute(o, "x" * 60) for o in (NameOID.ORGANIZATION_NAME,
                      NameOID.ORGANIZATIONAL_UNIT_NAME, NameOID.LOCALITY_NAME)])
    certs.append(x509.CertificateBuilder().subject_name(name).issuer_name(name)
                 .public_key(key.public_key()).serial_number(i + 1).not_valid_before(start)
                 .not_valid_after(start + datetime.timedelta(days=3650))
                 .add_extension(x509.SubjectAlternativeName([x509.DNSName(f"host{i}.example")]), critical=False)
                 .sign(key, hashes.SHA256()))
data = pkcs12.serialize_key_and_certificates(b"leaf", key, certs[0], certs[1:],
                                             serialization.BestAvailableEncryption(b"pw"))
open(sys.argv[1], "wb").write(data)
PY
measure() {
  "${pin[@]}" /usr/bin/python3 -c '
import resource, subprocess, sys, time
t = time.monotonic()
r = subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL)
print("%.2f s, peak %.0f MB, exit %d" % (time.monotonic() - t,
      resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024, r.returncode))' "$@"
}
echo "container: $(stat -c %s "$work/large.p12") bytes"
echo "ours:    $(SCKEY_PASSWORD=pw measure "$build/tools/sckey" pkcs12 "$work/large.p12")"
echo "openssl: $(measure openssl pkcs12 -in "$work/large.p12" -passin pass:pw -out /dev/null -noenc)"

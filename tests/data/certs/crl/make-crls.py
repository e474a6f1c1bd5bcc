"""CRL fixtures that openssl's ca does not make: delta and indirect CRLs, CRLs with
critical extensions the revocation check does not evaluate, and malformed CRLs assembled
from DER and signed over the TBS bytes. Called by make-crls.sh with its work folder."""
import datetime
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric.padding import PKCS1v15
from cryptography.x509.oid import NameOID, ObjectIdentifier

work = sys.argv[1]


def load(name):
    with open(f"{work}/{name}.pem", "rb") as f:
        return x509.load_pem_x509_certificate(f.read())


with open(f"{work}/crl-inter.key", "rb") as f:
    key = serialization.load_pem_private_key(f.read(), None)
inter = load("crl-inter")
leaf = load("crl-leaf")
other_ca = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Halvik Other CA")])
last = datetime.datetime(2025, 1, 1, tzinfo=datetime.timezone.utc)
nxt = datetime.datetime(2034, 1, 1, tzinfo=datetime.timezone.utc)
point = x509.UniformResourceIdentifier("http://127.0.0.1/inter.crl")


def entry(serial, reason=None, issuer=None, extra=None):
    b = x509.RevokedCertificateBuilder().serial_number(serial).revocation_date(last)
    if issuer is not None:
        b = b.add_extension(x509.CertificateIssuer([x509.DirectoryName(issuer)]), critical=True)
    if reason is not None:
        b = b.add_extension(x509.CRLReason(reason), critical=False)
    if extra is not None:
        b = b.add_extension(extra, critical=True)
    return b.build()


def crl(name, entries=(), number=10, extensions=(), nextupdate=nxt):
    b = (x509.CertificateRevocationListBuilder().issuer_name(inter.subject)
         .last_update(last).next_update(nextupdate))
    if number is not None:
        b = b.add_extension(x509.CRLNumber(number), critical=False)
    for ext, critical in extensions:
        b = b.add_extension(ext, critical=critical)
    for e in entries:
        b = b.add_revoked_certificate(e)
    data = b.sign(key, hashes.SHA256()).public_bytes(serialization.Encoding.DER)
    with open(f"{work}/{name}", "wb") as f:
        f.write(data)
    return data


R = x509.ReasonFlags
leaf_serial = leaf.serial_number
# Delta CRLs of base-hold.crl (number 10): the leaf on hold, then released.
crl("base-hold.crl", [entry(leaf_serial, R.certificate_hold)])
crl("delta-remove.crl", [entry(leaf_serial, R.remove_from_crl)], number=11,
    extensions=[(x509.DeltaCRLIndicator(10), True)])
crl("delta-newer-base.crl", [entry(leaf_serial, R.remove_from_crl)], number=13,
    extensions=[(x509.DeltaCRLIndicator(12), True)])
crl("delta-no-indicator.crl", [entry(leaf_serial, R.remove_from_crl)], number=11)
crl("delta-revoke.crl", [entry(leaf_serial, R.key_compromise)], number=11,
    extensions=[(x509.DeltaCRLIndicator(10), True)])

idp_indirect = x509.IssuingDistributionPoint(
    full_name=[point], relative_name=None, only_contains_user_certs=False, only_contains_ca_certs=False,
    only_some_reasons=None, indirect_crl=True, only_contains_attribute_certs=False)
# Our serial under another CA's certificate issuer entry: not ours.
crl("indirect-other.crl", [entry(leaf_serial, R.key_compromise, other_ca)],
    extensions=[(idp_indirect, True)])
# Another CA's entry, then ours again under our issuer's name.
crl("indirect-ours.crl", [entry(leaf_serial, R.key_compromise, other_ca),
                          entry(leaf_serial, R.superseded, inter.subject)],
    extensions=[(idp_indirect, True)])


def idp(**kw):
    args = dict(full_name=None, relative_name=None, only_contains_user_certs=False,
                only_contains_ca_certs=False, only_some_reasons=None, indirect_crl=False,
                only_contains_attribute_certs=False)
    args.update(kw)
    return x509.IssuingDistributionPoint(**args)


crl("only-some-reasons.crl", extensions=[(idp(only_some_reasons=frozenset([R.key_compromise])), True)])
crl("only-ca.crl", extensions=[(idp(only_contains_ca_certs=True), True)])
crl("idp-match.crl", extensions=[(idp(full_name=[point]), True)])
crl("idp-other-point.crl",
    extensions=[(idp(full_name=[x509.UniformResourceIdentifier("http://127.0.0.1/other.crl")]), True)])
unknown = x509.UnrecognizedExtension(ObjectIdentifier("1.3.6.1.4.1.99999.9"), b"\x05\x00")
crl("critical-entry.crl", [entry(0x77, extra=unknown)])
crl("critical-crl.crl", extensions=[(unknown, True)])


# --- malformed rows, assembled by hand ---------------------------------------------------

def tlv(tag, body):
    n = len(body)
    if n < 0x80:
        head = bytes([n])
    else:
        octets = n.to_bytes((n.bit_length() + 7) // 8, "big")
        head = bytes([0x80 | len(octets)]) + octets
    return bytes([tag]) + head + body


def elements(der):
    """The TLVs inside one constructed DER element."""
    i = 1
    n = der[i]
    i += 1
    if n & 0x80:
        k = n & 0x7F
        i += k
    out = []
    while i < len(der):
        start = i
        i += 1
        n = der[i]
        i += 1
        if n & 0x80:
            k = n & 0x7F
            n = int.from_bytes(der[i:i + k], "big")
            i += k
        i += n
        out.append(der[start:i])
    return out


def signed(tbs_parts):
    tbs = tlv(0x30, b"".join(tbs_parts))
    sig = key.sign(tbs, PKCS1v15(), hashes.SHA256())
    algid = tbs_parts[1] if tbs_parts[0][0] == 0x02 else tbs_parts[0]
    return tlv(0x30, tbs + algid + tlv(0x03, b"\x00" + sig))


good = open(f"{work}/base-hold.crl", "rb").read()
tbs_parts = elements(elements(good)[0])  # version, signature, issuer, this, next, revoked, [0] exts
with open(f"{work}/mal-v1-extensions.der", "wb") as f:
    f.write(signed(tbs_parts[1:]))  # no version, extensions kept
exts = elements(elements(tbs_parts[-1])[0])
with open(f"{work}/mal-duplicate-extension.der", "wb") as f:
    f.write(signed(tbs_parts[:-1] + [tlv(0xA0, tlv(0x30, exts[0] + exts[0]))]))
# An issuing distribution point whose onlyContainsUserCerts BOOLEAN is 01.
bad_idp = tlv(0x30, tlv(0x06, bytes([0x55, 0x1D, 0x1C])) + tlv(0x01, b"\xff") +
              tlv(0x04, tlv(0x30, tlv(0x81, b"\x01"))))
with open(f"{work}/mal-idp-boolean.der", "wb") as f:
    f.write(signed(tbs_parts[:-1] + [tlv(0xA0, tlv(0x30, exts[0] + bad_idp))]))
# The TBS signature field names SHA-512 while the outer one says SHA-256.
sha512 = tlv(0x30, tlv(0x06, bytes.fromhex("2a864886f70d01010d")) + b"\x05\x00")
mismatch_tbs = tlv(0x30, b"".join([tbs_parts[0], sha512] + tbs_parts[2:]))
sig = key.sign(mismatch_tbs, PKCS1v15(), hashes.SHA512())
with open(f"{work}/mal-alg-mismatch.der", "wb") as f:
    f.write(tlv(0x30, mismatch_tbs + tbs_parts[1] + tlv(0x03, b"\x00" + sig)))

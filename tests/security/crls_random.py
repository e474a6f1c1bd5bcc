#!/usr/bin/python3
"""Random CRLs and distribution points from python3-cryptography for the differential test.
Writes NAME.crl (DER) and NAME.pem (a certificate with a random CRL distribution points
extension) into the folder given and prints one line per pair (tab-separated):
name, CRL number (hex), entries ("SERIAL=Reason text", joined by "|"; "SERIAL=" without a
reason code), issuing distribution point ("-" when absent, else the URIs joined by ","
then ";" and the flags user, ca, indirect, attr that are set, joined by ","), the
certificate's distribution points (each: URIs joined by ","; ";"; reason texts joined by
", "; ";"; the CRL issuer count), joined by "|".
Usage: crls_random.py FOLDER COUNT SEED
"""
import datetime
import random
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.x509.oid import NameOID

folder, count, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(seed)
key = rsa.generate_private_key(public_exponent=65537, key_size=1024)
R = x509.ReasonFlags
TEXT = {R.key_compromise: "Key Compromise", R.ca_compromise: "CA Compromise",
        R.affiliation_changed: "Affiliation Changed", R.superseded: "Superseded",
        R.cessation_of_operation: "Cessation Of Operation", R.certificate_hold: "Certificate Hold",
        R.privilege_withdrawn: "Privilege Withdrawn", R.aa_compromise: "AA Compromise",
        R.remove_from_crl: "Remove From CRL", R.unspecified: "Unspecified"}
ORDER = list(TEXT)  # the order of our reason enumeration
POINT_REASONS = [r for r in ORDER if r not in (R.remove_from_crl, R.unspecified)]
when = datetime.datetime(2025, 1, 1, tzinfo=datetime.timezone.utc)


def uris():
    return [x509.UniformResourceIdentifier("http://h%d.example/%d.crl" % (rng.randint(0, 9), rng.randint(0, 999)))
            for _ in range(rng.randint(1, 3))]


issuer = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Random CRL CA")])
for n in range(count):
    name = "r%03d" % n
    number = rng.randint(0, 2 ** rng.choice([8, 31, 64, 120]))
    b = (x509.CertificateRevocationListBuilder().issuer_name(issuer).last_update(when)
         .next_update(when + datetime.timedelta(days=30)).add_extension(x509.CRLNumber(number), False))
    entries = []
    for serial in {rng.randint(1, 2 ** 63) for _ in range(rng.randint(0, 12))}:
        e = x509.RevokedCertificateBuilder().serial_number(serial).revocation_date(when)
        reason = rng.choice([None] + [r for r in ORDER if r != R.unspecified] + [R.unspecified])
        if reason is not None:
            e = e.add_extension(x509.CRLReason(reason), False)
        if rng.random() < 0.3:
            e = e.add_extension(x509.InvalidityDate(datetime.datetime(2024, 5, 1)), False)
        b = b.add_revoked_certificate(e.build())
        entries.append("%X=%s" % (serial, TEXT[reason] if reason else ""))
    idp_text = "-"
    if rng.random() < 0.5:
        full = uris()
        flags = rng.choice([{}, {"only_contains_user_certs": True}, {"only_contains_ca_certs": True},
                            {"indirect_crl": True}, {"only_contains_attribute_certs": True}])
        args = dict(full_name=full, relative_name=None, only_contains_user_certs=False,
                    only_contains_ca_certs=False, only_some_reasons=None, indirect_crl=False,
                    only_contains_attribute_certs=False)
        args.update(flags)
        b = b.add_extension(x509.IssuingDistributionPoint(**args), True)
        names = {"only_contains_user_certs": "user", "only_contains_ca_certs": "ca", "indirect_crl": "indirect",
                 "only_contains_attribute_certs": "attr"}
        idp_text = ",".join(u.value for u in full) + ";" + ",".join(names[k] for k in flags)
    with open("%s/%s.crl" % (folder, name), "wb") as f:
        f.write(b.sign(key, hashes.SHA256()).public_bytes(serialization.Encoding.DER))

    points = []
    texts = []
    for _ in range(rng.randint(1, 3)):
        full = uris()
        reasons = frozenset(rng.sample(POINT_REASONS, rng.randint(0, 3))) or None
        crl_issuer = [x509.DirectoryName(issuer)] if rng.random() < 0.3 else None
        points.append(x509.DistributionPoint(full, None, reasons, crl_issuer))
        texts.append(",".join(u.value for u in full) + ";" +
                     ", ".join(TEXT[r] for r in ORDER if reasons and r in reasons) + ";" +
                     str(len(crl_issuer or [])))
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)])
    cert = (x509.CertificateBuilder().subject_name(subject).issuer_name(issuer).public_key(key.public_key())
            .serial_number(n + 1).not_valid_before(when).not_valid_after(when + datetime.timedelta(days=30))
            .add_extension(x509.CRLDistributionPoints(points), False).sign(key, hashes.SHA256()))
    with open("%s/%s.pem" % (folder, name), "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    print("\t".join([name, "%X" % number, "|".join(entries), idp_text, "|".join(texts)]))

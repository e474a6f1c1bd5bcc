#!/usr/bin/python3
"""Random certificates from python3-cryptography for the differential test: multi-valued
RDNs, UTF8 and BMP strings, subject alternative names of every form, policies and
authority information access. Writes NAME.der into the folder given and prints one line
per certificate with what python3-cryptography reads from it (tab-separated):
file, serial (hex), subject (RDNs in encoding order joined by ";", each RDN's
attributes as "oid=value" joined by "+"), SAN entries ("kind=value" joined by "|"),
policy OIDs (joined by ","), AIA methods and URIs ("oid=uri" joined by "|").
Usage: certs_random.py FOLDER COUNT SEED
"""
import datetime
import ipaddress
import random
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.x509.oid import AuthorityInformationAccessOID, NameOID

folder, count, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(seed)
key = rsa.generate_private_key(public_exponent=65537, key_size=1024)
ALPHABET = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 -.æøåÆØÅ€"
TYPES = [x509.name._ASN1Type.UTF8String, x509.name._ASN1Type.BMPString]
ATTRS = [NameOID.COMMON_NAME, NameOID.ORGANIZATION_NAME, NameOID.ORGANIZATIONAL_UNIT_NAME,
         NameOID.LOCALITY_NAME]


def text(n=8):
    return "".join(rng.choice(ALPHABET) for _ in range(rng.randint(1, n))).strip() or "x"


def host():
    return ".".join("".join(rng.choice("abcdefghij") for _ in range(rng.randint(1, 6)))
                    for _ in range(rng.randint(1, 3)))


def name():
    rdns = [x509.RelativeDistinguishedName([x509.NameAttribute(NameOID.COUNTRY_NAME, "NO")])]
    for _ in range(rng.randint(1, 4)):
        attrs = []
        for _ in range(rng.randint(1, 3)):
            attrs.append(x509.NameAttribute(rng.choice(ATTRS), text(), rng.choice(TYPES)))
        try:
            rdns.append(x509.RelativeDistinguishedName(attrs))
        except ValueError:
            rdns.append(x509.RelativeDistinguishedName(attrs[:1]))
    return x509.Name(rdns)


def general_names():
    names = []
    for _ in range(rng.randint(1, 5)):
        kind = rng.randrange(6)
        if kind == 0:
            names.append(x509.DNSName(host()))
        elif kind == 1:
            names.append(x509.RFC822Name("u" + str(rng.randint(0, 99)) + "@" + host()))
        elif kind == 2:
            names.append(x509.UniformResourceIdentifier("https://" + host() + "/" + str(rng.randint(0, 9))))
        elif kind == 3:
            names.append(x509.IPAddress(ipaddress.ip_address(rng.getrandbits(32)) if rng.random() < 0.5
                                        else ipaddress.IPv6Address(rng.getrandbits(128))))
        elif kind == 4:
            names.append(x509.DirectoryName(name()))
        else:
            names.append(x509.RegisteredID(x509.ObjectIdentifier("1.2.3." + str(rng.randint(1, 999)))))
    return list(dict.fromkeys(names))


def render(general):
    if isinstance(general, x509.DNSName):
        return "DNSName=" + general.value
    if isinstance(general, x509.RFC822Name):
        return "Rfc822Name=" + general.value
    if isinstance(general, x509.UniformResourceIdentifier):
        return "URL=" + general.value
    if isinstance(general, x509.IPAddress):
        return "IPAddress=" + " ".join("%02x" % b for b in general.value.packed)
    if isinstance(general, x509.RegisteredID):
        return "RegisteredID=" + general.value.dotted_string
    return "DirectoryName=" + name_form(general.value)


def name_form(value):
    return ";".join("+".join(a.oid.dotted_string + "=" + a.value for a in rdn) for rdn in value.rdns)


for i in range(count):
    builder = (x509.CertificateBuilder().subject_name(name()).issuer_name(name())
               .public_key(key.public_key()).serial_number(rng.getrandbits(rng.choice([8, 64, 159])) + 1)
               .not_valid_before(datetime.datetime(2025, 1, 1)).not_valid_after(datetime.datetime(2035, 1, 1)))
    san = general_names()
    builder = builder.add_extension(x509.SubjectAlternativeName(san), critical=rng.random() < 0.3)
    policies = ["1.3.6.1.4.1.99999." + str(n) for n in rng.sample(range(1, 50), rng.randint(1, 3))]
    builder = builder.add_extension(x509.CertificatePolicies([
        x509.PolicyInformation(x509.ObjectIdentifier(p), ["https://" + host() + "/cps"] if rng.random() < 0.5 else None)
        for p in policies]), critical=False)
    aia = [(AuthorityInformationAccessOID.OCSP, "http://" + host() + "/ocsp"),
           (AuthorityInformationAccessOID.CA_ISSUERS, "http://" + host() + "/ca.cer")][:rng.randint(1, 2)]
    builder = builder.add_extension(x509.AuthorityInformationAccess([
        x509.AccessDescription(m, x509.UniformResourceIdentifier(u)) for m, u in aia]), critical=False)
    cert = builder.sign(key, rng.choice([hashes.SHA256(), hashes.SHA384(), hashes.SHA512()]))
    file_name = "r%03d.der" % i
    with open(folder + "/" + file_name, "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.DER))
    print("\t".join([file_name, "%X" % cert.serial_number, name_form(cert.subject),
                     "|".join(render(g) for g in san), ",".join(policies),
                     "|".join(m.dotted_string + "=" + u for m, u in aia)]))

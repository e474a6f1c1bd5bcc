#!/usr/bin/python3
"""Makes the hand-assembled certificate fixtures with python3-cryptography: names with
multi-valued RDNs and UTF8 and BMP strings, an SCT list, names with an embedded NUL, and
DER the builders refuse to make (trailing bytes, indefinite length, a duplicate extension,
extensions in a version 1 certificate, a BOOLEAN other than 00/FF, SCT and path-length
faults, an outer signature algorithm that differs from the inner one). The TBS bytes are
assembled here and signed with the key's sign. Run from this folder; outputs are committed.
"""
import datetime
import struct

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import padding, rsa

KEY = rsa.generate_private_key(public_exponent=65537, key_size=2048)
SPKI = KEY.public_key().public_bytes(
    encoding=__import__("cryptography.hazmat.primitives.serialization", fromlist=["Encoding"]).Encoding.DER,
    format=__import__("cryptography.hazmat.primitives.serialization", fromlist=["PublicFormat"]).PublicFormat.SubjectPublicKeyInfo)


def der(tag, content, indefinite=False):
    if indefinite:
        return bytes([tag, 0x80]) + content + b"\x00\x00"
    n = len(content)
    if n < 0x80:
        head = bytes([n])
    else:
        octets = n.to_bytes((n.bit_length() + 7) // 8, "big")
        head = bytes([0x80 | len(octets)]) + octets
    return bytes([tag]) + head + content


def seq(*parts):
    return der(0x30, b"".join(parts))


def oid(dotted):
    arcs = [int(a) for a in dotted.split(".")]
    body = bytearray([40 * arcs[0] + arcs[1]])
    for arc in arcs[2:]:
        chunk = [arc & 0x7F]
        arc >>= 7
        while arc:
            chunk.append(0x80 | (arc & 0x7F))
            arc >>= 7
        body += bytes(reversed(chunk))
    return der(0x06, bytes(body))


def integer(value_bytes):
    return der(0x02, value_bytes)


def attr(type_oid, tag, value):
    return seq(oid(type_oid), der(tag, value))


def rdn(*attrs):
    return der(0x31, b"".join(attrs))


def name(*rdns):
    return seq(*rdns)


CN, O, OU, C, EMAIL = "2.5.4.3", "2.5.4.10", "2.5.4.11", "2.5.4.6", "1.2.840.113549.1.9.1"
UTF8, PRINTABLE, IA5, BMP = 0x0C, 0x13, 0x16, 0x1E
SHA256_RSA = seq(oid("1.2.840.113549.1.1.11"), der(0x05, b""))
SHA384_RSA = seq(oid("1.2.840.113549.1.1.12"), der(0x05, b""))

ISSUER = name(rdn(attr(C, PRINTABLE, b"NO")), rdn(attr(O, UTF8, b"Halvik Crafted")),
              rdn(attr(CN, UTF8, b"Halvik Crafted Root")))
VALIDITY = seq(der(0x17, b"250101000000Z"), der(0x17, b"350101000000Z"))


def ext(ext_oid, value, critical=None):
    parts = [oid(ext_oid)]
    if critical is not None:
        parts.append(der(0x01, bytes([critical])))
    parts.append(der(0x04, value))
    return seq(*parts)


def basic_constraints(ca=True, pathlen=None):
    body = der(0x01, b"\xff") if ca else b""
    if pathlen is not None:
        body += integer(pathlen)
    return ext("2.5.29.19", seq(body) if body else seq(), 0xFF)


KEY_CERT_SIGN = ext("2.5.29.15", der(0x03, b"\x01\x06"), 0xFF)  # keyCertSign, cRLSign


def tbs(subject, extensions=None, version=2, issuer=ISSUER, serial=b"\x01", alg=SHA256_RSA, indefinite=False):
    parts = []
    if version is not None:
        parts.append(der(0xA0, integer(bytes([version]))))
    parts += [integer(serial), alg, issuer, VALIDITY, subject, SPKI]
    if extensions is not None:
        parts.append(der(0xA3, seq(*extensions)))
    return der(0x30, b"".join(parts), indefinite)


def certificate(tbs_bytes, outer=SHA256_RSA, digest=hashes.SHA256(), trailing=b"", indefinite=False):
    signature = KEY.sign(tbs_bytes, padding.PKCS1v15(), digest)
    return der(0x30, tbs_bytes + outer + der(0x03, b"\x00" + signature), indefinite) + trailing


def write(file_name, data):
    with open(file_name, "wb") as f:
        f.write(data)


ROOT_EXTS = [basic_constraints(True), KEY_CERT_SIGN]
write("crafted-root.der", certificate(tbs(ISSUER, ROOT_EXTS)))

# Names: a multi-valued RDN repeating OU, UTF8 and BMP strings, an e-mail address.
multi = name(rdn(attr(C, PRINTABLE, b"NO")),
             rdn(attr(OU, UTF8, b"b"), attr(OU, UTF8, b"a")),
             rdn(attr(O, BMP, "Ærlig Åpen".encode("utf-16-be"))),
             rdn(attr(CN, UTF8, "Grønn".encode("utf-8"))),
             rdn(attr(EMAIL, IA5, b"user@example.org")))
write("names-multi.der", certificate(tbs(multi, [basic_constraints(False)])))

# An SCT list of two entries, each bounded by its own length.
def sct(log_byte, timestamp_ms, signature):
    body = b"\x00" + bytes([log_byte]) * 32 + struct.pack(">Q", timestamp_ms) + b"\x00\x00"
    body += b"\x04\x03" + struct.pack(">H", len(signature)) + signature
    return body


def sct_list(entries):
    inner = b"".join(struct.pack(">H", len(e)) + e for e in entries)
    return der(0x04, struct.pack(">H", len(inner)) + inner)


SCT_OID = "1.3.6.1.4.1.11129.2.4.2"
sct1 = sct(0x11, 1735689600123, b"\x30\x03\x02\x01\x01")
sct2 = sct(0x22, 1735776000000, b"\xAA\xBB")
LEAF = name(rdn(attr(CN, UTF8, b"leaf.example")))
write("sct.der", certificate(tbs(LEAF, [basic_constraints(False), ext(SCT_OID, sct_list([sct1, sct2]))])))
# The first entry declares two octets fewer than its fields take: its signature would run
# into the second entry.
short = struct.pack(">H", len(sct1) - 2) + sct1 + struct.pack(">H", len(sct2)) + sct2
write("mal-sct-overrun.der", certificate(tbs(LEAF, [
    ext(SCT_OID, der(0x04, struct.pack(">H", len(short)) + short))])))
# An entry with an octet left over after its signature.
spare = sct2 + b"\x00"
write("mal-sct-spare.der", certificate(tbs(LEAF, [ext(SCT_OID, sct_list([spare]))])))

# Names with an embedded NUL: the common name and a SAN of each text form.
def san(*names):
    return ext("2.5.29.17", seq(*names))


nul_subject = name(rdn(attr(CN, UTF8, b"www.good.example\x00.evil.example")))
write("nul-names.der", certificate(tbs(nul_subject, [basic_constraints(False), san(
    der(0x82, b"www.evil.example\x00.good.example"),
    der(0x81, b"user@evil.example\x00.good.example"),
    der(0x86, b"https://www.good.example\x00.evil.example/"))])))
write("nul-cn.der", certificate(tbs(nul_subject, [basic_constraints(False)])))
# An anchor excluding evil.example for DNS names and e-mail hosts.
nc_value = seq(der(0xA1, seq(der(0x82, b"evil.example")) + seq(der(0x81, b"evil.example"))))
write("crafted-nc-root.der", certificate(tbs(ISSUER, ROOT_EXTS + [ext("2.5.29.30", nc_value, 0xFF)])))

# The issuer name differs from the anchor's subject in letter case only.
CASE_ISSUER = name(rdn(attr(C, PRINTABLE, b"NO")), rdn(attr(O, UTF8, b"Halvik Crafted")),
                   rdn(attr(CN, UTF8, b"halvik crafted root")))
write("case-issuer.der", certificate(tbs(LEAF, [basic_constraints(False)], issuer=CASE_ISSUER)))

# An anchor permitting 2001:db8::/32, DNS names under .good.example (not the domain itself)
# and e-mail addresses at good.example, and leaves inside and outside.
nc6_value = seq(der(0xA0, seq(der(0x87, bytes.fromhex("20010db8000000000000000000000000") +
                                         bytes.fromhex("ffffffff000000000000000000000000"))) +
                     seq(der(0x82, b".good.example")) + seq(der(0x81, b"good.example"))))
write("crafted-nc6-root.der", certificate(tbs(ISSUER, ROOT_EXTS + [ext("2.5.29.30", nc6_value, 0xFF)])))
inside = [der(0x87, bytes.fromhex("20010db8000000000000000000000001")), der(0x82, b"a.good.example"),
          der(0x81, b"u@good.example")]
write("nc6-inside.der", certificate(tbs(LEAF, [basic_constraints(False), san(*inside)])))
write("nc6-ip-outside.der", certificate(tbs(LEAF, [basic_constraints(False), san(
    der(0x87, bytes.fromhex("20010db9000000000000000000000001")))])))
write("nc6-domain-itself.der", certificate(tbs(LEAF, [basic_constraints(False), san(der(0x82, b"good.example"))])))
write("nc6-email-outside.der", certificate(tbs(LEAF, [basic_constraints(False), san(der(0x81, b"u@sub.good.example"))])))
# An IPv4 address lies in none of the permitted (IPv6) ranges.
write("nc6-ipv4.der", certificate(tbs(LEAF, [basic_constraints(False), san(der(0x87, bytes([192, 0, 2, 1])))])))

# Malformed DER.
good = certificate(tbs(LEAF, [basic_constraints(False)]))
write("mal-trailing.der", good + b"\x00")
write("mal-indefinite.der", certificate(tbs(LEAF, [basic_constraints(False)]), indefinite=True))
write("mal-duplicate-ext.der", certificate(tbs(LEAF, [basic_constraints(False), basic_constraints(False)])))
write("mal-v1-ext.der", certificate(tbs(LEAF, [basic_constraints(False)], version=None)))
write("mal-v4.der", certificate(tbs(LEAF, [basic_constraints(False)], version=3)))
bad_bool = ext("2.5.29.19", seq(), 0x01)
write("mal-boolean.der", certificate(tbs(LEAF, [bad_bool])))
write("mal-ext-boolean.der", certificate(tbs(LEAF, [ext("2.5.29.19", seq(der(0x01, b"\x01")), 0xFF)])))
write("mal-pathlen-negative.der", certificate(tbs(ISSUER, [basic_constraints(True, b"\xff"), KEY_CERT_SIGN])))
# pathLenConstraint 2^31 and 2^32: no limit (never a wrapped small or negative value).
write("pathlen-2p31.der", certificate(tbs(ISSUER, [basic_constraints(True, b"\x00\x80\x00\x00\x00"), KEY_CERT_SIGN])))
write("pathlen-2p32.der", certificate(tbs(ISSUER, [basic_constraints(True, b"\x01\x00\x00\x00\x00"), KEY_CERT_SIGN])))
# The outer algorithm says SHA-384 while the signed TBS says SHA-256 (signature by SHA-256).
write("alg-mismatch.der", certificate(tbs(LEAF, [basic_constraints(False)]), outer=SHA384_RSA))

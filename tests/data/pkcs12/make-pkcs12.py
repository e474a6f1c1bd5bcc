#!/usr/bin/python3
"""Helpers of make-pkcs12.sh.

split P12 DIR     writes the authenticated safe of an unencrypted container without a MAC
                  (DIR/authsafe.der) and each of its safe contents (DIR/safe0.der, ...).
assemble DIR      writes the containers python3-cryptography makes and the ones assembled
                  here from DER pieces, with a MAC computed as RFC 7292 appendix B says.
slow DIR          writes pbes2-2m.p12: the three shrouded keys DIR/slow0.p8 .. slow2.p8 (openssl
                  pkcs8, PBES2 at 2,000,000 iterations) and the leaf certificate of the first,
                  with a SHA-256 MAC at 2,000,000 iterations.
"""
import base64
import hashlib
import hmac
import os
import sys

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.serialization import pkcs12
from cryptography import x509

PASSWORD = b"pw"

OID_DATA = "1.2.840.113549.1.7.1"
OID_SIGNED = "1.2.840.113549.1.7.2"
OID_KEY_BAG = "1.2.840.113549.1.12.10.1.1"
OID_SHROUDED_KEY_BAG = "1.2.840.113549.1.12.10.1.2"
OID_CERT_BAG = "1.2.840.113549.1.12.10.1.3"
OID_CRL_BAG = "1.2.840.113549.1.12.10.1.4"
OID_SECRET_BAG = "1.2.840.113549.1.12.10.1.5"
OID_SAFE_CONTENTS_BAG = "1.2.840.113549.1.12.10.1.6"
OID_UNKNOWN_BAG = "1.2.840.113549.1.12.10.1.99"
OID_X509_CERT = "1.2.840.113549.1.9.22.1"
OID_SDSI_CERT = "1.2.840.113549.1.9.22.2"
OID_X509_CRL = "1.2.840.113549.1.9.23.1"
OID_FRIENDLY_NAME = "1.2.840.113549.1.9.20"
OID_LOCAL_KEY_ID = "1.2.840.113549.1.9.21"
OID_SHA256 = "2.16.840.1.101.3.4.2.1"


# --- DER (and BER with indefinite lengths) -----------------------------------------------
def length(n):
    if n < 0x80:
        return bytes([n])
    body = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(body)]) + body


def tlv(tag, content, indefinite=False):
    if indefinite:
        return bytes([tag | 0x20, 0x80]) + content + b"\x00\x00"
    return bytes([tag]) + length(len(content)) + content


def seq(*items, ber=False):
    return tlv(0x30, b"".join(items), ber)


def set_of(*items):
    return tlv(0x31, b"".join(sorted(items)))


def explicit0(content, ber=False):
    return tlv(0xA0, content, ber)


def octets(data):
    return tlv(0x04, data)


def integer(n):
    return tlv(0x02, n.to_bytes(n.bit_length() // 8 + 1, "big"))


def oid(dotted):
    arcs = [int(a) for a in dotted.split(".")]
    out = bytearray()
    for arc in [arcs[0] * 40 + arcs[1]] + arcs[2:]:
        chunk = [arc & 0x7F]
        arc >>= 7
        while arc:
            chunk.append(0x80 | (arc & 0x7F))
            arc >>= 7
        out += bytes(reversed(chunk))
    return tlv(0x06, bytes(out))


def read_tlv(data, pos):
    """(tag, content start, content end) of the definite-length element at pos."""
    tag = data[pos]
    n = data[pos + 1]
    pos += 2
    if n & 0x80:
        count = n & 0x7F
        n = int.from_bytes(data[pos:pos + count], "big")
        pos += count
    return tag, pos, pos + n


def children(data, start, end):
    out = []
    while start < end:
        _, cs, ce = read_tlv(data, start)
        out.append((start, cs, ce))
        start = ce
    return out


# --- PKCS#12 pieces ------------------------------------------------------------------------
def bmp(text):
    return tlv(0x1E, text.encode("utf-16-be"))


def friendly_name(text):
    return seq(oid(OID_FRIENDLY_NAME), set_of(bmp(text)))


def bag(bag_oid, value, attributes=(), ber=False):
    items = [oid(bag_oid), explicit0(value, ber)]
    if attributes:
        items.append(set_of(*attributes))
    return seq(*items, ber=ber)


def local_key_id(key_id):
    return seq(oid(OID_LOCAL_KEY_ID), set_of(octets(key_id)))


def cert_bag(der, ber=False):
    return bag(OID_CERT_BAG, seq(oid(OID_X509_CERT), explicit0(octets(der), ber), ber=ber), ber=ber)


def data_info(content, ber=False):
    return seq(oid(OID_DATA), explicit0(octets(content), ber), ber=ber)


def p12_kdf(password, salt, purpose, iterations, size, hash_name):
    """RFC 7292 appendix B.2 over the BMPString password with its terminator."""
    u = hashlib.new(hash_name).digest_size
    v = hashlib.new(hash_name).block_size
    p = password.decode().encode("utf-16-be") + b"\x00\x00"

    def stretch(data):
        if not data:
            return b""
        n = v * ((len(data) + v - 1) // v)
        return (data * (n // len(data) + 1))[:n]

    i = bytearray(stretch(salt) + stretch(p))
    out = b""
    while len(out) < size:
        a = hashlib.new(hash_name, bytes([purpose]) * v + bytes(i)).digest()
        for _ in range(1, iterations):
            a = hashlib.new(hash_name, a).digest()
        out += a
        b = int.from_bytes((a * (v // u + 1))[:v], "big")
        for j in range(0, len(i), v):
            block = (int.from_bytes(i[j:j + v], "big") + b + 1) % (1 << (8 * v))
            i[j:j + v] = block.to_bytes(v, "big")
    return out[:size]


def pfx(authsafe, mac=True, iterations=2048):
    """A PFX around the authenticated safe's octets, with a SHA-256 MAC over them as they are."""
    items = [integer(3), data_info(authsafe)]
    if mac:
        salt = os.urandom(8)
        key = p12_kdf(PASSWORD, salt, 3, iterations, 32, "sha256")
        digest = hmac.new(key, authsafe, hashlib.sha256).digest()
        items.append(seq(seq(seq(oid(OID_SHA256), b"\x05\x00"), octets(digest)), octets(salt), integer(iterations)))
    return seq(*items)


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def read(path):
    with open(path, "rb") as f:
        return f.read()


# --- commands --------------------------------------------------------------------------------
def split(p12_path, out_dir):
    data = read(p12_path)
    _, s, e = read_tlv(data, 0)
    auth_info = children(data, s, e)[1]
    _, cs, ce = auth_info
    _, explicit_content, _ = children(data, cs, ce)[1]
    _, os_start, os_end = read_tlv(data, explicit_content)
    authsafe = data[os_start:os_end]
    write(os.path.join(out_dir, "authsafe.der"), authsafe)
    _, s, e = read_tlv(authsafe, 0)
    for index, (_, cs, ce) in enumerate(children(authsafe, s, e)):
        _, explicit_content, _ = children(authsafe, cs, ce)[1]
        _, os_start, os_end = read_tlv(authsafe, explicit_content)
        write(os.path.join(out_dir, "safe%d.der" % index), authsafe[os_start:os_end])


def assemble(work):
    key = serialization.load_pem_private_key(read("leaf.key"), None)
    cert = x509.load_pem_x509_certificate(read("leaf.pem"))
    ca = x509.load_pem_x509_certificate(read("ca.pem"))

    # python3-cryptography: the best encryption it has (its MAC runs one iteration), and the
    # encryption builder with PBES1 SHA-1 Triple DES.
    write("py-best.p12", pkcs12.serialize_key_and_certificates(
        b"alice", key, cert, [ca], serialization.BestAvailableEncryption(PASSWORD)))
    builder = (serialization.PrivateFormat.PKCS12.encryption_builder()
               .key_cert_algorithm(pkcs12.PBES.PBESv1SHA1And3KeyTripleDESCBC)
               .hmac_hash(hashes.SHA1()).kdf_rounds(2048))
    write("py-3des.p12", pkcs12.serialize_key_and_certificates(b"alice", key, cert, [ca], builder.build(PASSWORD)))

    # No localKeyID anywhere: the leaf certificate and the CA, a plain key bag, a CRL, a
    # secret, a bag type nobody knows and a nested safe-contents bag with the CA once more as
    # Base64 text (sdsiCertificate). Once in DER and once with indefinite lengths, whose MAC
    # holds only over the octets as they are.
    leaf_der = read("leaf.der")
    ca_der = read("ca.der")
    crl_der = read("../asn1/ca-crl.der")
    def safes(ber):
        certs = seq(cert_bag(leaf_der, ber), cert_bag(ca_der, ber), ber=ber)
        nested = seq(bag(OID_CERT_BAG, seq(oid(OID_SDSI_CERT), explicit0(tlv(0x16, base64.b64encode(ca_der)), ber),
                                           ber=ber), ber=ber), ber=ber)
        others = seq(
            bag(OID_KEY_BAG, read(os.path.join(work, "leaf-key.p8")), ber=ber),
            bag(OID_CRL_BAG, seq(oid(OID_X509_CRL), explicit0(octets(crl_der), ber), ber=ber), ber=ber),
            bag(OID_SECRET_BAG, seq(oid("1.2.3.4"), explicit0(octets(b"secret value"), ber), ber=ber), ber=ber),
            bag(OID_UNKNOWN_BAG, octets(b"from the future"), ber=ber),
            bag(OID_SAFE_CONTENTS_BAG, nested, ber=ber),
            ber=ber)
        return seq(data_info(certs, ber), data_info(others, ber), ber=ber)

    write("nolocalkeyid.p12", pfx(safes(False)))
    write("ber.p12", pfx(safes(True)))

    # Friendly names that are no file names: four key bags.
    names = ["alice ", " ", "../x", "../../x"]
    key_bags = []
    for name in names:
        k = ec.generate_private_key(ec.SECP256R1())
        der = k.private_bytes(serialization.Encoding.DER, serialization.PrivateFormat.PKCS8,
                              serialization.NoEncryption())
        key_bags.append(bag(OID_KEY_BAG, der, [friendly_name(name)]))
    write("friendly.p12", pfx(seq(data_info(seq(*key_bags)))))

    # A signed authenticated safe (openssl cms -sign) and an enveloped safe contents
    # (openssl cms -encrypt) beside a plain one.
    write("signed.p12", seq(integer(3), read(os.path.join(work, "signed.der"))))
    enveloped = read(os.path.join(work, "enveloped.der"))
    write("enveloped.p12", pfx(seq(enveloped, data_info(read(os.path.join(work, "safe1.der"))))))


def slow(work):
    """Much key derivation, well within what a container may ask for: three PBES2 keys
    (PBKDF2-HMAC-SHA-256, AES-256-CBC) at 2,000,000 iterations and a SHA-256 MAC at 2,000,000."""
    key_bags = [bag(OID_SHROUDED_KEY_BAG, read(os.path.join(work, "slow%d.p8" % n)),
                    [local_key_id(bytes([n + 1]))])
                for n in range(3)]
    certificate = bag(OID_CERT_BAG, seq(oid(OID_X509_CERT), explicit0(octets(read("leaf.der")))),
                      [local_key_id(b"\x01")])
    write("pbes2-2m.p12", pfx(seq(data_info(seq(*key_bags, certificate))), iterations=2000000))


if __name__ == "__main__":
    if sys.argv[1] == "split":
        split(sys.argv[2], sys.argv[3])
    elif sys.argv[1] == "slow":
        slow(sys.argv[2])
    else:
        assemble(sys.argv[2])

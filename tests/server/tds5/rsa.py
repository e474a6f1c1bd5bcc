"""RSA-OAEP (SHA-1, MGF1-SHA-1, empty label) with Python integers, and the key files it needs:
PKCS#1 and PKCS#8 private keys, PKCS#1 and SubjectPublicKeyInfo public keys, PEM or DER."""

import base64
import hashlib
import re

RSA_OID = bytes.fromhex("2a864886f70d010101")  # 1.2.840.113549.1.1.1


class KeyError_(Exception):
    pass


# ---------------------------------------------------------------- DER

def der_read(data, pos=0):
    """One TLV: (tag, content, next position)."""
    if pos + 2 > len(data):
        raise KeyError_("DER truncated at %d" % pos)
    tag = data[pos]
    length = data[pos + 1]
    pos += 2
    if length & 0x80:
        count = length & 0x7F
        if count == 0 or count > 4 or pos + count > len(data):
            raise KeyError_("bad DER length")
        length = int.from_bytes(data[pos:pos + count], "big")
        pos += count
    if pos + length > len(data):
        raise KeyError_("DER content truncated")
    return tag, data[pos:pos + length], pos + length


def der_children(content):
    out = []
    pos = 0
    while pos < len(content):
        tag, body, pos = der_read(content, pos)
        out.append((tag, body))
    return out


def der_len(n):
    if n < 0x80:
        return bytes([n])
    b = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(b)]) + b


def der_tlv(tag, content):
    return bytes([tag]) + der_len(len(content)) + content


def der_int(v):
    b = v.to_bytes(max((v.bit_length() + 8) // 8, 1), "big")
    return der_tlv(0x02, b)


def _int(body):
    return int.from_bytes(body, "big")


# ---------------------------------------------------------------- PEM

def pem_decode(text):
    """(label, DER bytes) of the first PEM block."""
    if isinstance(text, bytes):
        text = text.decode("ascii", "replace")
    m = re.search(r"-----BEGIN ([A-Z0-9 ]+)-----(.*?)-----END \1-----", text, re.S)
    if not m:
        raise KeyError_("no PEM block")
    return m.group(1), base64.b64decode("".join(m.group(2).split()))


def pem_encode(label, der):
    b64 = base64.b64encode(der).decode("ascii")
    lines = [b64[i:i + 64] for i in range(0, len(b64), 64)]
    return ("-----BEGIN %s-----\n%s\n-----END %s-----\n" % (label, "\n".join(lines), label)).encode("ascii")


# ---------------------------------------------------------------- keys

class PrivateKey:
    def __init__(self, n, e, d):
        self.n = n
        self.e = e
        self.d = d

    @property
    def size(self):
        return (self.n.bit_length() + 7) // 8

    def public_pkcs1_der(self):
        return der_tlv(0x30, der_int(self.n) + der_int(self.e))

    def public_spki_der(self):
        alg = der_tlv(0x30, der_tlv(0x06, RSA_OID) + b"\x05\x00")
        return der_tlv(0x30, alg + der_tlv(0x03, b"\x00" + self.public_pkcs1_der()))

    def public_form(self, form):
        """The public key as the server sends it: 'pkcs1' PEM, 'spki' PEM, 'der' (SPKI DER) or
        'pkcs1-der' (PKCS#1 RSAPublicKey DER)."""
        if form == "pkcs1":
            return pem_encode("RSA PUBLIC KEY", self.public_pkcs1_der())
        if form == "spki":
            return pem_encode("PUBLIC KEY", self.public_spki_der())
        if form == "der":
            return self.public_spki_der()
        if form == "pkcs1-der":
            return self.public_pkcs1_der()
        raise KeyError_("unknown key form %r" % form)


def _der_of(data):
    """The DER bytes of a key given as PEM or as DER."""
    if data.lstrip().startswith(b"-----"):
        return pem_decode(data)[1]
    return data


def load_private_key(data):
    """PKCS#1 ('RSA PRIVATE KEY') or PKCS#8 ('PRIVATE KEY'), PEM or DER."""
    tag, body, _ = der_read(_der_of(data))
    if tag != 0x30:
        raise KeyError_("private key is not a SEQUENCE")
    items = der_children(body)
    if len(items) == 3 and items[1][0] == 0x30 and items[2][0] == 0x04:  # PKCS#8
        return load_private_key(items[2][1])
    if len(items) < 4 or any(t != 0x02 for t, _b in items[:4]):
        raise KeyError_("not an RSA private key")
    return PrivateKey(_int(items[1][1]), _int(items[2][1]), _int(items[3][1]))


def load_public_key(data):
    """(n, e) of a PKCS#1 or SubjectPublicKeyInfo public key, PEM or DER."""
    tag, body, _ = der_read(_der_of(data))
    items = der_children(body)
    if len(items) == 2 and items[0][0] == 0x02:
        return _int(items[0][1]), _int(items[1][1])
    if len(items) == 2 and items[0][0] == 0x30 and items[1][0] == 0x03:
        return load_public_key(items[1][1][1:])
    raise KeyError_("not an RSA public key")


# ---------------------------------------------------------------- OAEP

def _mgf1(seed, length):
    out = b""
    counter = 0
    while len(out) < length:
        out += hashlib.sha1(seed + counter.to_bytes(4, "big")).digest()
        counter += 1
    return out[:length]


def _xor(a, b):
    return bytes(x ^ y for x, y in zip(a, b))


def oaep_encrypt(n, e, message, seed):
    """Encryption with a given 20-byte seed (tests use it to make exact vectors)."""
    k = (n.bit_length() + 7) // 8
    h_len = 20
    if len(message) > k - 2 * h_len - 2:
        raise KeyError_("message too long")
    l_hash = hashlib.sha1(b"").digest()
    db = l_hash + b"\x00" * (k - len(message) - 2 * h_len - 2) + b"\x01" + message
    masked_db = _xor(db, _mgf1(seed, k - h_len - 1))
    masked_seed = _xor(seed, _mgf1(masked_db, h_len))
    em = b"\x00" + masked_seed + masked_db
    return pow(int.from_bytes(em, "big"), e, n).to_bytes(k, "big")


def oaep_decrypt(key, ciphertext):
    """The message, or KeyError_ for any padding failure."""
    k = key.size
    h_len = 20
    if len(ciphertext) != k or k < 2 * h_len + 2:
        raise KeyError_("ciphertext length %d, key size %d" % (len(ciphertext), k))
    c = int.from_bytes(ciphertext, "big")
    if c >= key.n:
        raise KeyError_("ciphertext out of range")
    em = pow(c, key.d, key.n).to_bytes(k, "big")
    masked_seed, masked_db = em[1:1 + h_len], em[1 + h_len:]
    seed = _xor(masked_seed, _mgf1(masked_db, h_len))
    db = _xor(masked_db, _mgf1(seed, k - h_len - 1))
    l_hash = hashlib.sha1(b"").digest()
    rest = db[h_len:]
    sep = rest.find(b"\x01")
    if em[0] != 0 or db[:h_len] != l_hash or sep < 0 or rest[:sep].strip(b"\x00"):
        raise KeyError_("OAEP decoding error")
    return rest[sep + 1:]

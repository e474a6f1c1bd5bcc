#!/usr/bin/python3
"""A scripted TLS server that answers one client with one scenario, for refusal tests.

Usage: tls13_scripted_server.py SCENARIO CERT KEY [IDLE_SECONDS]

Listens on 127.0.0.1 (the OS picks the port) and prints "PORT n" first. It takes one
connection, reads the ClientHello and answers as SCENARIO says; every line it prints tells
what it saw, among them "alert <level> <name>" for the alert the client sent (decrypted when
the client sent it under handshake or application keys), "closed" when the client closed
without an alert, and "idle time-out" when the client sent nothing for IDLE_SECONDS (8 by
default). It exits after that connection.

Plaintext scenarios (a client that offers TLS 1.3):
  sentinel13-tls12, sentinel12-tls12, sentinel13-tls11, sentinel12-tls11
      a TLS 1.2 (or 1.1) ServerHello whose random ends in the TLS 1.3 (or 1.2) downgrade
      sentinel
  hrr-twice        a HelloRetryRequest for secp256r1, then another for secp384r1
  hrr-same-group   a HelloRetryRequest for the group the client sent a share of
  hrr-empty        a HelloRetryRequest with neither key_share nor cookie
  hrr-cookie       a HelloRetryRequest with a cookie only; the second ClientHello is
                   compared with the first ("second hello: cookie kept, first share kept"
                   when it carries the cookie and exactly the first hello's first share),
                   then the handshake completes as in "good"
  psk-identity1    a ServerHello selecting PSK identity 1 (with a key share)
  psk-no-key-share a ServerHello selecting PSK identity 0 without key_share
Encrypted scenarios (x25519, TLS_AES_128_GCM_SHA256, the certificate and key given):
  good             a right handshake: the server's Finished, the client's checked
                   ("client finished ok"), then one line of application data
                   ("scripted hello\n") and the server's close_notify
  cv-rsa-pkcs1     CertificateVerify signed rsa_pkcs1_sha256 (RSA key)
  cv-rsa-pss-pss   CertificateVerify signed rsa_pss_pss_sha256 (RSA key)
  cv-ecdsa-p384-scheme
                   CertificateVerify under ecdsa_secp384r1_sha384 with a P-256 key
  bad-finished     a right CertificateVerify, a Finished one bit off
  keyupdate-split  after the good handshake, a KeyUpdate (update_not_requested) split over
                   two records; the line then comes under the new keys
  keyupdate-split-appdata
                   the first part of that KeyUpdate, then a record of application data
  keyupdate-split-ccs
                   the first part of that KeyUpdate, then a change_cipher_spec (01) in the
                   clear, then its second part
  ccs-split        the good handshake with the compatibility change_cipher_spec (01) between
                   the two records of a split Certificate instead of after the ServerHello
  ccs-split-02     the same with a change_cipher_spec of 02

Only python3-cryptography does the cryptography (HKDF, AES-GCM, X25519, signatures).
"""

import hashlib
import hmac
import os
import socket
import struct
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa, x25519
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDFExpand

HANDSHAKE, ALERT, CCS, APPDATA = 22, 21, 20, 23
CLIENT_HELLO, SERVER_HELLO, ENCRYPTED_EXTENSIONS = 1, 2, 8
CERTIFICATE, CERTIFICATE_VERIFY, FINISHED, KEY_UPDATE, MESSAGE_HASH = 11, 15, 20, 24, 254
EXT_SUPPORTED_GROUPS, EXT_KEY_SHARE, EXT_SUPPORTED_VERSIONS = 10, 51, 43
EXT_COOKIE, EXT_PRE_SHARED_KEY, EXT_PSK_MODES = 44, 41, 45
X25519, SECP256R1, SECP384R1 = 29, 23, 24
AES_128_GCM_SHA256 = 0x1301
HRR_RANDOM = bytes.fromhex("CF21AD74E59A6111BE1D8C021E65B891C2A211167ABB8C5E079E09E2C8A8339C")
SENTINEL_13 = b"DOWNGRD\x01"
SENTINEL_12 = b"DOWNGRD\x00"
ALERTS = {0: "close_notify", 10: "unexpected_message", 20: "bad_record_mac", 22: "record_overflow",
          40: "handshake_failure",
          42: "bad_certificate", 43: "unsupported_certificate", 46: "certificate_unknown",
          47: "illegal_parameter", 50: "decode_error", 51: "decrypt_error", 70: "protocol_version",
          80: "internal_error", 109: "missing_extension", 110: "unsupported_extension"}


def say(text):
    print(text, flush=True)


class Closed(Exception):
    pass


def u16(value):
    return struct.pack(">H", value)


def u24(value):
    return struct.pack(">I", value)[1:]


def vec8(data):
    return bytes([len(data)]) + data


def vec16(data):
    return u16(len(data)) + data


def vec24(data):
    return u24(len(data)) + data


def message(kind, body):
    return bytes([kind]) + vec24(body)


def extension(kind, data):
    return u16(kind) + vec16(data)


# --- the TLS 1.3 key schedule (RFC 8446 7.1), SHA-256 -----------------------------------------

def digest(data):
    return hashlib.sha256(data).digest()


def extract(salt, ikm):
    return hmac.new(salt, ikm, hashlib.sha256).digest()


def expand_label(secret, label, context, length):
    info = u16(length) + vec8(b"tls13 " + label) + vec8(context)
    return HKDFExpand(algorithm=hashes.SHA256(), length=length, info=info).derive(secret)


def derive_secret(secret, label, transcript):
    return expand_label(secret, label, digest(transcript), 32)


def finished_value(base_key, transcript):
    key = expand_label(base_key, b"finished", b"", 32)
    return hmac.new(key, digest(transcript), hashlib.sha256).digest()


class RecordKeys:
    """AES-128-GCM protection of one direction under a traffic secret."""

    def __init__(self, secret):
        self.aead = AESGCM(expand_label(secret, b"key", b"", 16))
        self.iv = expand_label(secret, b"iv", b"", 12)
        self.sequence = 0

    def nonce(self):
        counter = self.sequence.to_bytes(12, "big")
        self.sequence += 1
        return bytes(a ^ b for a, b in zip(self.iv, counter))

    def seal(self, kind, content):
        inner = content + bytes([kind])
        header = bytes([APPDATA, 3, 3]) + u16(len(inner) + 16)
        return header + self.aead.encrypt(self.nonce(), inner, header)

    def open(self, header, payload):
        inner = self.aead.decrypt(self.nonce(), payload, header).rstrip(b"\x00")
        return inner[-1], inner[:-1]


# --- records and handshake messages -------------------------------------------------------------

class Connection:
    def __init__(self, sock):
        self.sock = sock
        self.read_keys = None   # the client's direction, once it encrypts
        self.write_keys = None  # ours
        self.pending = b""      # handshake bytes not yet a whole message

    def exactly(self, count):
        data = b""
        while len(data) < count:
            chunk = self.sock.recv(count - len(data))
            if not chunk:
                raise Closed()
            data += chunk
        return data

    def record(self):
        """The next record other than change_cipher_spec: (type, plaintext)."""
        while True:
            header = self.exactly(5)
            payload = self.exactly(struct.unpack(">H", header[3:5])[0])
            if header[0] == CCS:
                continue  # middlebox compatibility (RFC 8446 D.4)
            if header[0] == APPDATA and self.read_keys is not None:
                return self.read_keys.open(header, payload)
            return header[0], payload

    def handshake_message(self):
        """The next whole handshake message with its header; an alert raises Alerted."""
        while True:
            if len(self.pending) >= 4:
                length = int.from_bytes(self.pending[1:4], "big")
                if len(self.pending) >= 4 + length:
                    whole, self.pending = self.pending[:4 + length], self.pending[4 + length:]
                    return whole
            kind, data = self.record()
            if kind == ALERT:
                raise Alerted(data)
            if kind != HANDSHAKE:
                raise Unexpected("record type %d where a handshake message was due" % kind)
            self.pending += data

    def send(self, kind, content):
        if self.write_keys is not None:
            self.sock.sendall(self.write_keys.seal(kind, content))
        else:
            self.sock.sendall(bytes([kind, 3, 3]) + vec16(content))


class Alerted(Exception):
    def __init__(self, data):
        super().__init__()
        self.data = data


class Unexpected(Exception):
    pass


def report_alert(data):
    level = {1: "warning", 2: "fatal"}.get(data[0], str(data[0])) if data else "?"
    name = ALERTS.get(data[1], str(data[1])) if len(data) > 1 else "?"
    say("alert %s %s" % (level, name))


def await_alert(conn):
    """Reads until the client's alert or its close, and says which."""
    try:
        while True:
            kind, data = conn.record()
            if kind == ALERT:
                report_alert(data)
                return
            say("record %d of %d bytes" % (kind, len(data)))
    except Closed:
        say("closed")


class Reader:
    def __init__(self, data):
        self.data, self.pos = data, 0

    def take(self, count):
        if self.pos + count > len(self.data):
            raise Unexpected("short message")
        part = self.data[self.pos:self.pos + count]
        self.pos += count
        return part

    def int(self, size):
        return int.from_bytes(self.take(size), "big")

    def vec(self, size):
        return self.take(self.int(size))


def parse_client_hello(whole):
    if whole[0] != CLIENT_HELLO:
        raise Unexpected("handshake message %d where a ClientHello was due" % whole[0])
    r = Reader(whole[4:])
    hello = {"version": r.int(2), "random": r.take(32), "session_id": r.vec(1)}
    suites = r.vec(2)
    hello["suites"] = [int.from_bytes(suites[i:i + 2], "big") for i in range(0, len(suites), 2)]
    r.vec(1)
    extensions = []
    block = Reader(r.vec(2)) if r.pos < len(r.data) else Reader(b"")
    while block.pos < len(block.data):
        kind = block.int(2)
        extensions.append((kind, block.vec(2)))
    hello["extensions"] = extensions
    return hello


def find(hello, kind):
    for code, data in hello["extensions"]:
        if code == kind:
            return data
    return None


def key_shares(hello):
    data = find(hello, EXT_KEY_SHARE)
    if data is None:
        return []
    r = Reader(Reader(data).vec(2))
    shares = []
    while r.pos < len(r.data):
        group = r.int(2)
        shares.append((group, r.vec(2)))
    return shares


def supported_groups(hello):
    data = find(hello, EXT_SUPPORTED_GROUPS)
    if data is None:
        return []
    groups = Reader(data).vec(2)
    return [int.from_bytes(groups[i:i + 2], "big") for i in range(0, len(groups), 2)]


def server_hello(hello, random, suite, extensions, version=0x0303):
    body = u16(version) + random + vec8(hello["session_id"]) + u16(suite) + b"\x00"
    if extensions:
        body += vec16(b"".join(extensions))
    return message(SERVER_HELLO, body)


def tls13_versions():
    return extension(EXT_SUPPORTED_VERSIONS, u16(0x0304))


def retry_request(hello, group=None, cookie=None):
    extensions = [tls13_versions()]
    if group is not None:
        extensions.append(extension(EXT_KEY_SHARE, u16(group)))
    if cookie is not None:
        extensions.append(extension(EXT_COOKIE, vec16(cookie)))
    return server_hello(hello, HRR_RANDOM, AES_128_GCM_SHA256, extensions)


def next_client_hello(conn):
    return parse_client_hello(conn.handshake_message())


# --- the encrypted part of the handshake --------------------------------------------------------

def load_identity(cert_path, key_path):
    with open(cert_path, "rb") as f:
        cert = x509.load_pem_x509_certificate(f.read())
    with open(key_path, "rb") as f:
        key = serialization.load_pem_private_key(f.read(), password=None)
    return cert.public_bytes(serialization.Encoding.DER), key


def sign(key, scheme, content):
    if scheme == 0x0401:  # rsa_pkcs1_sha256
        return key.sign(content, padding.PKCS1v15(), hashes.SHA256())
    if scheme in (0x0804, 0x0809):  # rsa_pss_rsae_sha256, rsa_pss_pss_sha256
        return key.sign(content, padding.PSS(mgf=padding.MGF1(hashes.SHA256()), salt_length=32), hashes.SHA256())
    if scheme == 0x0403:
        return key.sign(content, ec.ECDSA(hashes.SHA256()))
    if scheme == 0x0503:
        return key.sign(content, ec.ECDSA(hashes.SHA384()))
    raise ValueError("no scheme %#x" % scheme)


def right_scheme(key):
    if isinstance(key, rsa.RSAPrivateKey):
        return 0x0804
    return {"secp256r1": 0x0403, "secp384r1": 0x0503}[key.curve.name]


def full_handshake(conn, hello, transcript, scenario, cert_der, key):
    """ServerHello to our Finished; then the client's Finished, or the alert it sends."""
    shares = dict(key_shares(hello))
    if X25519 not in shares or AES_128_GCM_SHA256 not in hello["suites"]:
        say("no x25519 share or no TLS_AES_128_GCM_SHA256 offered")
        return
    ours = x25519.X25519PrivateKey.generate()
    public = ours.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    shared = ours.exchange(x25519.X25519PublicKey.from_public_bytes(shares[X25519]))
    answer = server_hello(hello, os.urandom(32), AES_128_GCM_SHA256,
                          [tls13_versions(), extension(EXT_KEY_SHARE, u16(X25519) + vec16(public))])
    conn.send(HANDSHAKE, answer)
    if hello["session_id"] and not scenario.startswith("ccs-split"):
        conn.sock.sendall(bytes([CCS, 3, 3, 0, 1, 1]))
    transcript += answer

    early = extract(bytes(32), bytes(32))
    handshake_secret = extract(derive_secret(early, b"derived", b""), shared)
    client_hs = derive_secret(handshake_secret, b"c hs traffic", transcript)
    server_hs = derive_secret(handshake_secret, b"s hs traffic", transcript)
    conn.write_keys = RecordKeys(server_hs)
    conn.read_keys = RecordKeys(client_hs)

    flight = [message(ENCRYPTED_EXTENSIONS, vec16(b"")),
              message(CERTIFICATE, vec8(b"") + vec24(vec24(cert_der) + vec16(b"")))]
    transcript += b"".join(flight)
    scheme = {"cv-rsa-pkcs1": 0x0401, "cv-rsa-pss-pss": 0x0809,
              "cv-ecdsa-p384-scheme": 0x0503}.get(scenario, right_scheme(key))
    content = b"\x20" * 64 + b"TLS 1.3, server CertificateVerify\x00" + digest(transcript)
    flight.append(message(CERTIFICATE_VERIFY, u16(scheme) + vec16(sign(key, scheme, content))))
    transcript += flight[-1]
    verify = bytearray(finished_value(server_hs, transcript))
    if scenario == "bad-finished":
        verify[-1] ^= 1
    flight.append(message(FINISHED, bytes(verify)))
    transcript += flight[-1]
    if scenario.startswith("ccs-split"):
        # RFC 8446 5: the change_cipher_spec may come between the records of a message.
        whole, cut = b"".join(flight), len(flight[0]) + 10
        conn.send(HANDSHAKE, whole[:cut])
        conn.sock.sendall(bytes([CCS, 3, 3, 0, 1, 2 if scenario == "ccs-split-02" else 1]))
        conn.send(HANDSHAKE, whole[cut:])
    else:
        conn.send(HANDSHAKE, b"".join(flight))
    if scenario not in ("good", "ccs-split", "keyupdate-split", "keyupdate-split-appdata", "keyupdate-split-ccs"):
        await_alert(conn)
        return

    master = extract(derive_secret(handshake_secret, b"derived", b""), bytes(32))
    client_ap = derive_secret(master, b"c ap traffic", transcript)
    server_ap = derive_secret(master, b"s ap traffic", transcript)
    theirs = conn.handshake_message()
    if theirs != message(FINISHED, finished_value(client_hs, transcript)):
        say("client finished wrong")
        return
    say("client finished ok")
    conn.write_keys = RecordKeys(server_ap)
    conn.read_keys = RecordKeys(client_ap)
    if scenario.startswith("keyupdate-split"):
        update = message(KEY_UPDATE, b"\x00")  # update_not_requested
        conn.send(HANDSHAKE, update[:2])
        if scenario == "keyupdate-split-appdata":
            conn.send(APPDATA, b"between\n")
            await_alert(conn)
            return
        if scenario == "keyupdate-split-ccs":
            conn.sock.sendall(bytes([CCS, 3, 3, 0, 1, 1]))
            conn.send(HANDSHAKE, update[2:])
            await_alert(conn)
            return
        conn.send(HANDSHAKE, update[2:])
        conn.write_keys = RecordKeys(expand_label(server_ap, b"traffic upd", b"", 32))
    conn.send(APPDATA, b"scripted hello\n")
    conn.send(ALERT, b"\x01\x00")
    await_alert(conn)


# --- the scenarios ------------------------------------------------------------------------------

def sentinel(conn, hello, scenario):
    tail = SENTINEL_13 if scenario.startswith("sentinel13") else SENTINEL_12
    version, suite = (0x0303, 0xC02F) if scenario.endswith("tls12") else (0x0302, 0xC013)
    conn.send(HANDSHAKE, server_hello(hello, os.urandom(24) + tail, suite, [], version))
    await_alert(conn)


def retries(conn, hello, scenario, cert_der, key):
    first_share = key_shares(hello)[:1]
    if scenario == "hrr-twice":
        conn.send(HANDSHAKE, retry_request(hello, group=SECP256R1))
        second = next_client_hello(conn)
        say("second hello shares %s" % [group for group, _ in key_shares(second)])
        conn.send(HANDSHAKE, retry_request(second, group=SECP384R1))
        await_alert(conn)
    elif scenario == "hrr-same-group":
        conn.send(HANDSHAKE, retry_request(hello, group=first_share[0][0]))
        await_alert(conn)
    elif scenario == "hrr-empty":
        conn.send(HANDSHAKE, retry_request(hello))
        await_alert(conn)
    else:  # hrr-cookie
        cookie = os.urandom(40)
        retry = retry_request(hello, cookie=cookie)
        conn.send(HANDSHAKE, retry)
        first_whole = hello["whole"]
        second_whole = conn.handshake_message()
        second = parse_client_hello(second_whole)
        cookie_data = find(second, EXT_COOKIE)
        kept_cookie = cookie_data is not None and Reader(cookie_data).vec(2) == cookie
        kept_share = key_shares(second) == first_share
        say("second hello: cookie %s, first share %s" % ("kept" if kept_cookie else "missing",
                                                         "kept" if kept_share else "changed"))
        # RFC 8446 4.4.1: the first hello enters the transcript as its hash.
        transcript = message(MESSAGE_HASH, digest(first_whole)) + retry + second_whole
        full_handshake(conn, second, transcript, "good", cert_der, key)


def psk(conn, hello, scenario):
    if find(hello, EXT_PRE_SHARED_KEY) is None:
        say("no pre_shared_key offered")
        return
    modes = find(hello, EXT_PSK_MODES)
    say("psk modes %s" % (list(Reader(modes).vec(1)) if modes is not None else None))
    extensions = [tls13_versions()]
    selected = 0
    if scenario == "psk-identity1":
        ours = x25519.X25519PrivateKey.generate().public_key()
        public = ours.public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        extensions.append(extension(EXT_KEY_SHARE, u16(X25519) + vec16(public)))
        selected = 1
    extensions.append(extension(EXT_PRE_SHARED_KEY, u16(selected)))
    conn.send(HANDSHAKE, server_hello(hello, os.urandom(32), AES_128_GCM_SHA256, extensions))
    await_alert(conn)


def main():
    scenario, cert_path, key_path = sys.argv[1:4]
    idle = float(sys.argv[4]) if len(sys.argv) > 4 else 8.0
    cert_der, key = load_identity(cert_path, key_path)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    say("PORT %d" % listener.getsockname()[1])
    listener.settimeout(60)
    try:
        sock, _ = listener.accept()
    except socket.timeout:
        say("no client")
        return
    sock.settimeout(idle)
    conn = Connection(sock)
    try:
        whole = conn.handshake_message()
        hello = parse_client_hello(whole)
        hello["whole"] = whole
        say("hello suites %d shares %s" % (len(hello["suites"]), [g for g, _ in key_shares(hello)]))
        if scenario.startswith("sentinel"):
            sentinel(conn, hello, scenario)
        elif scenario.startswith("hrr-"):
            retries(conn, hello, scenario, cert_der, key)
        elif scenario.startswith("psk-"):
            psk(conn, hello, scenario)
        elif scenario in ("good", "cv-rsa-pkcs1", "cv-rsa-pss-pss", "cv-ecdsa-p384-scheme", "bad-finished",
                          "keyupdate-split", "keyupdate-split-appdata", "keyupdate-split-ccs", "ccs-split",
                          "ccs-split-02"):
            full_handshake(conn, hello, whole, scenario, cert_der, key)
        else:
            say("unknown scenario " + scenario)
    except Alerted as e:
        report_alert(e.data)
    except socket.timeout:
        say("idle time-out")
    except Closed:
        say("closed")
    except Unexpected as e:
        say("unexpected: %s" % e)
    except Exception as e:  # a record that does not decrypt, a message we cannot read
        say("error: %r" % e)
    finally:
        sock.close()
        listener.close()
    say("done")


if __name__ == "__main__":
    main()

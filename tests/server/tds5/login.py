"""The login record, the capability token and the encrypted-password exchange."""

import os

from . import rsa
from . import tokens as K
from . import types as T
from .codec import Reader, ProtocolError, charset_name

LOGIN_RECORD_SIZE = 568

SEC_ENCRYPT, SEC_ENCRYPT2, SEC_ENCRYPT3 = 0x01, 0x20, 0x80
MSG_SEC_ENCRYPT2, MSG_SEC_ENCRYPT3 = 14, 30
REPLY_IDS = {MSG_SEC_ENCRYPT2: (15, 22), MSG_SEC_ENCRYPT3: (31, 32)}
LOGIN_FAILED = 4002


class LoginRecord:
    """The fields of a TDS 5.0 login record this server uses, and the client's capabilities."""

    def __init__(self):
        self.host = self.user = self.password = self.hostproc = ""
        self.app = self.server = self.language = self.charset = self.progname = ""
        self.remote_password = b""
        self.tds_version = b""
        self.prog_version = b""
        self.int2_order = self.int4_order = 0
        self.seclogin = 0
        self.packet_size_text = ""
        self.request_caps = bytes(14)
        self.response_caps = bytes(14)

    def wants_encryption(self):
        return bool(self.seclogin & (SEC_ENCRYPT | SEC_ENCRYPT2 | SEC_ENCRYPT3)) and not self.password

    def packet_size(self):
        try:
            return int(self.packet_size_text)
        except ValueError:
            return 0

    def has_request_cap(self, number):
        byte = 13 - (number - 1) // 8
        return byte >= 0 and bool(self.request_caps[byte] & (1 << ((number - 1) % 8)))

    def trace_line(self):
        return "LOGIN user=%s app=%s host=%s prog=%s tds=%s packetsize=%s seclogin=0x%02X charset=%s language=%s" % (
            self.user, self.app, self.host, self.progname, ".".join(str(b) for b in self.tds_version),
            self.packet_size_text, self.seclogin, self.charset, self.language)


def _name(record, offset, size=30):
    length = min(record[offset + size], size)
    return record[offset:offset + length].decode("utf-8", "replace")


def parse_login(payload):
    if len(payload) < LOGIN_RECORD_SIZE:
        raise ProtocolError("login record of %d bytes, expected %d" % (len(payload), LOGIN_RECORD_SIZE))
    rec = payload[:LOGIN_RECORD_SIZE]
    lr = LoginRecord()
    lr.host = _name(rec, 0)
    lr.user = _name(rec, 31)
    lr.password = _name(rec, 62)
    lr.hostproc = _name(rec, 93)
    lr.int2_order, lr.int4_order = rec[124], rec[125]
    lr.app = _name(rec, 140)
    lr.server = _name(rec, 171)
    rlen = min(rec[203], 253)
    lr.remote_password = rec[204:204 + rlen]
    lr.tds_version = rec[458:462]
    lr.progname = _name(rec, 462, 10)
    lr.prog_version = rec[473:477]
    lr.language = _name(rec, 480)
    lr.seclogin = rec[514]
    lr.charset = _name(rec, 525)
    lr.packet_size_text = rec[557:557 + min(rec[563], 6)].decode("ascii", "replace")
    r = Reader(payload, LOGIN_RECORD_SIZE)
    if not r.at_end():
        if r.u8() != K.TOK_CAPABILITY:
            raise ProtocolError("expected CAPABILITY after the login record")
        body = Reader(r.take(r.u16()))
        while body.remaining() >= 2:
            kind = body.u8()
            data = body.take(body.u8())
            padded = (bytes(14) + data)[-14:] if len(data) < 14 else data[:14]
            if kind == 1:
                lr.request_caps = padded
            elif kind == 2:
                lr.response_caps = padded
    return lr


class Credentials:
    """What the server accepts and how it runs the password exchange."""

    def __init__(self, user, password, auth="auto", key=None, key_form="spki", kind=None):
        self.user = user
        self.password = password
        self.auth = auth                 # "plain", "negotiate" or "auto"
        self.key = key                   # rsa.PrivateKey
        self.key_form = key_form         # which public form is sent
        self.public_bytes = None         # exact bytes sent (a committed fixture) when given
        self.kind = kind                 # 14, 30 or None (best the client offers)
        self.key_form_given = False      # --key-form was on the command line
        self.declared_lengths = "auto"   # of the key and nonce: "max", "real" or "auto" (see negotiation_tokens)

    def check_plain(self, lr):
        return lr.user == self.user and lr.password == self.password

    def negotiate_kind(self, lr):
        if self.kind:
            return self.kind
        return MSG_SEC_ENCRYPT3 if lr.seclogin & SEC_ENCRYPT3 else MSG_SEC_ENCRYPT2


def negotiation_tokens(cred, kind, nonce, lr=None):
    """LOGINACK 7 and the MSG with the server's key material (and the nonce for kind 30).

    A client that asks with the newer flags only (no 0x01, as FreeTDS does) gets the answer of a
    real server: the key as PKCS#1 PEM and both values declared with their own lengths. Others
    get the configured key form with the values declared at the largest length, unless the
    options say otherwise (--key-form given, --declared-lengths)."""
    modern = lr is not None and not lr.seclogin & SEC_ENCRYPT
    form = cred.key_form if cred.key_form_given or not modern else "pkcs1"
    public = cred.public_bytes if cred.public_bytes is not None else cred.key.public_form(form)
    real = cred.declared_lengths == "real" or (cred.declared_lengths == "auto" and modern)

    def lob(value):
        size = max(len(value), 1) if real else 0x7FFFFFFF
        return T.TypeSpec("varbinary", T.LONGBINARY, size, 0, 0, T.UT_VARBINARY, True)

    cipher = T.parse_declared("int", True)
    specs = [("", cipher, False), ("", lob(public), False)]
    values = [1, public]
    if kind == MSG_SEC_ENCRYPT3:
        specs.append(("", lob(nonce), False))
        values.append(nonce)
    out = K.loginack(K.LOGIN_NEGOTIATE) + K.msg(kind, 1)
    out += K.paramfmt(specs) + K.params([s for _n, s, _o in specs], values)
    out += K.done(0, 0)
    return out


def check_encrypted_reply(cred, kind, nonce, req):
    """True when the client's reply carries the right password (both messages agree)."""
    first, second = REPLY_IDS[kind]
    if req.kind != "MSG" or [m[0] for m in req.messages] != [first, second]:
        return False
    blocks = []
    for _msgid, _formats, values in req.messages:
        data = next((v for v in values if isinstance(v, bytes) and v), None)
        if data is None:
            return False
        blocks.append(data)
    try:
        plain = rsa.oaep_decrypt(cred.key, blocks[0])
        again = rsa.oaep_decrypt(cred.key, blocks[1])
    except rsa.KeyError_:
        return False
    if plain != again:
        return False
    if kind == MSG_SEC_ENCRYPT3:
        if not plain.startswith(nonce):
            return False
        plain = plain[len(nonce):]
    return plain == cred.password.encode("utf-8")


def new_nonce():
    return os.urandom(32)


def success_tokens(database, packet_size, lr, old_packet_size=512, request_caps=None):
    """The answer to a good login: database, language, character set and packet size (each in
    its own ENVCHANGE), with the informational messages, LOGINACK, CAPABILITY (the granted
    request map, by default the client's) and DONE."""
    out = K.envchange(K.ENV_DATABASE, database, "master")
    out += K.eed(5701, "Changed database context to '%s'." % database, severity=10, sqlstate=b"01000")
    out += K.envchange(K.ENV_LANGUAGE, "us_english", "")
    out += K.eed(5703, "Changed language setting to 'us_english'.", severity=10, sqlstate=b"01000")
    out += K.envchange(K.ENV_CHARSET, charset_name(), "")
    out += K.envchange(K.ENV_PACKETSIZE, str(packet_size), str(old_packet_size))
    out += K.loginack(K.LOGIN_OK)
    out += K.capability(lr.request_caps if request_caps is None else request_caps, lr.response_caps)
    out += K.done(0, 0)
    return out


# Byte-order fields of the login record: (offset, field, accepted values, {refused value: meaning}).
# The server reads and answers little-endian integers and IEEE floats only. A 4-byte float field
# left 0 follows the 8-byte one.
BYTE_ORDER_FIELDS = [
    (124, "int2", (3,), {2: "big-endian 2-byte integers"}),
    (125, "int4", (1,), {0: "big-endian 4-byte integers"}),
    (127, "flt8", (10,), {4: "big-endian IEEE 8-byte floats", 5: "VAX D 8-byte floats",
                         11: "ND5000 8-byte floats"}),
    (478, "flt4", (0, 13), {12: "big-endian IEEE 4-byte floats", 14: "VAX F 4-byte floats",
                           15: "ND5000 4-byte floats"}),
]


def refusal(payload):
    """Why a login record is refused before its credentials are looked at, or None: a TDS
    version other than 5.0, or a byte order this server does not speak."""
    rec = payload[:LOGIN_RECORD_SIZE]
    if rec[458:460] != b"\x05\x00":
        return "Login failed: TDS version %s requested; this server speaks TDS 5.0 only." % (
            ".".join(str(b) for b in rec[458:462]))
    for offset, field, accepted, meanings in BYTE_ORDER_FIELDS:
        if rec[offset] not in accepted:
            return "Login failed: the %s field (byte %d) of the login record declares %s (%d); this " \
                   "server reads and answers little-endian integers and IEEE floats only." % (
                       field, offset, meanings.get(rec[offset], "an unknown format"), rec[offset])
    return None


def failure_tokens(text="Login failed."):
    out = K.eed(LOGIN_FAILED, text, severity=14, state=1, sqlstate=b"28000")
    out += K.loginack(K.LOGIN_FAIL)
    out += K.done(K.DONE_ERROR, 0)
    return out

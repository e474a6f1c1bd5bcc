"""A minimal TDS 5.0 client for the server's own tests: login (plain or with the encrypted-password
exchange, the encryption done by a callback), requests, and a token walk over the answers.
The independent checks are FreeTDS (freetds_check.py) and openssl for the RSA part."""

import socket
import struct

from tds5 import codec as C
from tds5 import tokens as K
from tds5 import types as T

SEC_LOGIN_FLAGS = 0xA1


def login_record(user, password, app="tdsclient", packet_size="512", seclogin=0, host="client"):
    rec = bytearray(568)

    def put(offset, text, size=30):
        b = text.encode("utf-8")
        rec[offset:offset + len(b)] = b
        rec[offset + size] = len(b)

    put(0, host)
    put(31, user)
    put(62, password)
    put(93, "4242")
    rec[124:133] = bytes([3, 1, 6, 10, 9, 1, 0, 0, 0])
    put(140, app)
    rec[458:462] = bytes([5, 0, 0, 0])
    put(462, "tdsclient", 10)
    put(480, "us_english")
    rec[511] = 1
    rec[514] = seclogin
    rec[556] = 1
    put(557, packet_size, 6)
    caps = bytes.fromhex("00006069B7FDFF8F6581FFFFFFD6")
    resp = bytes.fromhex("00000000000040000102400000 00".replace(" ", ""))
    token = bytes([K.TOK_CAPABILITY]) + struct.pack("<H", 32) + bytes([1, 14]) + caps + bytes([2, 14]) + resp
    return bytes(rec) + token


class Answer:
    """The tokens of one answer, walked into lists of what tests look at."""

    def __init__(self, payload, packets, walk=True):
        self.payload = payload
        self.packets = packets          # (status, length, number) of every packet
        self.tokens = []                # token codes in order
        self.loginack = None            # status byte
        self.msgs = []                  # MSG ids
        self.eeds = []                  # (number, severity, text)
        self.eed_lines = []             # (number, line) of each EED
        self.eed_procs = []             # procedure name of each EED
        self.dones = []                 # (token, status, count)
        self.tran_states = []           # transaction state of each DONE
        self.columns = []               # ParamFormat-like entries of the last ROWFMT
        self.origins = []               # (catalog, owner, table, column) per column of the last ROWFMT2
        self.rows = []                  # decoded rows
        self.params = []                # decoded PARAMS values
        self.param_formats = []
        self.return_status = None
        self.envchanges = []            # (type, new, old)
        self.tabnames = []
        self.colinfo = b""
        self.orderby = b""
        if walk:
            self._walk()

    def _walk(self):
        r = C.Reader(self.payload)
        while not r.at_end():
            tok = r.u8()
            self.tokens.append(tok)
            if tok in (K.TOK_DONE, K.TOK_DONEPROC, K.TOK_DONEINPROC):
                status = r.u16()
                self.tran_states.append(r.u16())
                self.dones.append((tok, status, r.i32()))
            elif tok == K.TOK_RETURNSTATUS:
                self.return_status = r.i32()
            elif tok == K.TOK_ROW:
                self.rows.append([T.decode_value(r, f) for f in self.columns])
            elif tok == K.TOK_PARAMS:
                self.params = [T.decode_value(r, f) for f in self.param_formats]
            elif tok == K.TOK_MSG:
                body = C.Reader(r.take(r.u8()))
                body.u8()
                self.msgs.append(body.u16())
            elif tok in (K.TOK_ROWFMT2, K.TOK_PARAMFMT2):
                body = C.Reader(r.take(r.u32()))
                count = body.u16()
                fmts = []
                origins = []
                for _ in range(count):
                    if tok == K.TOK_ROWFMT2:
                        label = body.bstr1()
                        origins.append(tuple(body.bstr1().decode() for _part in range(4)))
                        rest = C.Reader(b"%c%s" % (len(label), label) + body.take(body.remaining()))
                        f = T.read_param_format(rest, True)
                        body = C.Reader(rest.take(rest.remaining()))
                    else:
                        f = T.read_param_format(body, True)
                    fmts.append(f)
                if tok == K.TOK_ROWFMT2:
                    self.columns = fmts
                    self.origins = origins
                else:
                    self.param_formats = fmts
            else:
                body = C.Reader(r.take(r.u16()))
                if tok == K.TOK_LOGINACK:
                    self.loginack = body.u8()
                elif tok == K.TOK_EED:
                    number = body.u32()
                    body.u8()
                    severity = body.u8()
                    body.bstr1()
                    body.u8()
                    body.u16()
                    self.eeds.append((number, severity, body.bstr2().decode("utf-8")))
                    body.bstr1()
                    self.eed_procs.append(body.bstr1().decode("utf-8"))
                    self.eed_lines.append((number, body.u16()))
                elif tok == K.TOK_ENVCHANGE:
                    kind = body.u8()
                    self.envchanges.append((kind, body.bstr1().decode(), body.bstr1().decode()))
                elif tok in (K.TOK_ROWFMT, K.TOK_PARAMFMT):
                    fmts = [T.read_param_format(body, False) for _ in range(body.u16())]
                    if tok == K.TOK_ROWFMT:
                        self.columns = fmts
                    else:
                        self.param_formats = fmts
                elif tok == K.TOK_TABNAME:
                    self.tabnames.append(body.bstr1().decode())
                elif tok == K.TOK_COLINFO:
                    self.colinfo = body.take(body.remaining())
                elif tok == K.TOK_ORDERBY:
                    self.orderby = body.take(body.remaining())


class Client:
    def __init__(self, host, port, timeout=10.0):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.packet_size = 512

    def close(self):
        self.sock.close()

    def send(self, ptype, payload, packet_size=None):
        packets, _ = C.frame(ptype, payload, packet_size or self.packet_size)
        for p in packets:
            self.sock.sendall(p)

    def read_answer(self, walk=True):
        parts = []
        packets = []
        while True:
            hdr = self._exact(8)
            _t, status, length, number = C.parse_header(hdr)
            packets.append((status, length, number))
            parts.append(self._exact(length - 8))
            if status & 1:
                return Answer(b"".join(parts), packets, walk)

    def _exact(self, n):
        buf = b""
        while len(buf) < n:
            chunk = self.sock.recv(n - len(buf))
            if not chunk:
                raise C.PeerClosed("server closed")
            buf += chunk
        return buf

    def login(self, user, password, packet_size="512"):
        self.send(C.PKT_LOGIN, login_record(user, password, packet_size=packet_size))
        answer = self.read_answer()
        self._adopt(answer)
        return answer

    def login_encrypted(self, user, encrypt, seclogin=SEC_LOGIN_FLAGS):
        """encrypt(answer) -> (ciphertext, kind); the exchange replies with it twice."""
        self.send(C.PKT_LOGIN, login_record(user, "", seclogin=seclogin))
        first = self.read_answer()
        if first.loginack != K.LOGIN_NEGOTIATE:
            return first, None
        cipher, kind = encrypt(first)
        ids = {14: (15, 22), 30: (31, 32)}[kind]
        lob = T.TypeSpec("varbinary", T.LONGBINARY, 0x7FFFFFFF, 0, 0, 0, True) if kind == 30 else \
            T.TypeSpec("varbinary", T.VARBINARY, 255, 0, 0, 0, True)
        null_char = T.TypeSpec("varchar", T.VARCHAR, 255, 0, 0, 0, True)
        reply = K.msg(ids[0]) + K.paramfmt([("", lob, False)]) + K.params([lob], [cipher])
        reply += K.msg(ids[1]) + K.paramfmt([("", null_char, False), ("", lob, False)])
        reply += K.params([null_char, lob], [None, cipher])
        self.send(C.PKT_REQUEST, reply)
        answer = self.read_answer()
        self._adopt(answer)
        return first, answer

    def _adopt(self, answer):
        for kind, new, _old in answer.envchanges:
            if kind == K.ENV_PACKETSIZE and new.isdigit() and int(new) > 0:
                self.packet_size = int(new)

    def language(self, text, params=()):
        """params: (name, TypeSpec, value) sent with the request."""
        body = struct.pack("<B", 1 if params else 0) + text.encode("utf-8")
        payload = bytes([K.TOK_LANGUAGE]) + struct.pack("<I", len(body)) + body
        payload += self._params(params)
        self.send(C.PKT_REQUEST, payload)
        return self.read_answer()

    @staticmethod
    def _params(params, outputs=()):
        if not params:
            return b""
        fmt = K.paramfmt([(n, s, i in outputs) for i, (n, s, _v) in enumerate(params)])
        return fmt + K.params([s for _n, s, _v in params], [v for _n, _s, v in params])

    def rpc(self, name, params=(), outputs=()):
        body = bytes([len(name)]) + name.encode() + struct.pack("<H", 2 if params else 0)
        payload = bytes([K.TOK_DBRPC]) + struct.pack("<H", len(body)) + body + self._params(params, outputs)
        self.send(C.PKT_REQUEST, payload)
        return self.read_answer()

    def dynamic(self, kind, dyn_id, text="", params=()):
        status = 1 if params else 0
        body = bytes([kind, status, len(dyn_id)]) + dyn_id.encode()
        if text or kind == K.DYN_PREPARE:
            body += struct.pack("<H", len(text.encode())) + text.encode()
        payload = bytes([K.TOK_DYNAMIC]) + struct.pack("<H", len(body)) + body + self._params(params)
        self.send(C.PKT_REQUEST, payload)
        return self.read_answer()

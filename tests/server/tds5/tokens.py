"""Answer tokens the server writes and the request tokens it parses.

Everything inside a token is little-endian; only the version fields of LOGINACK are
big-endian (they are written as plain byte sequences here).
"""

import struct

from . import types as T
from .codec import Reader, Writer, ProtocolError, text_codec

# Token codes
TOK_PARAMFMT2, TOK_LANGUAGE, TOK_ROWFMT2, TOK_MSG = 0x20, 0x21, 0x61, 0x65
TOK_RETURNSTATUS, TOK_DYNAMIC2, TOK_TABNAME, TOK_COLINFO = 0x79, 0xA3, 0xA4, 0xA5
TOK_ORDERBY, TOK_LOGINACK, TOK_ROW, TOK_PARAMS = 0xA9, 0xAD, 0xD1, 0xD7
TOK_CAPABILITY, TOK_ENVCHANGE, TOK_EED, TOK_DBRPC, TOK_DYNAMIC = 0xE2, 0xE3, 0xE5, 0xE6, 0xE7
TOK_PARAMFMT, TOK_ROWFMT = 0xEC, 0xEE
TOK_DONE, TOK_DONEPROC, TOK_DONEINPROC = 0xFD, 0xFE, 0xFF
TOK_LOGOUT = 0x71

# DONE status bits
DONE_MORE, DONE_ERROR, DONE_INXACT, DONE_PROC, DONE_COUNT, DONE_ATTN = 0x01, 0x02, 0x04, 0x08, 0x10, 0x20

# LOGINACK status
LOGIN_OK, LOGIN_FAIL, LOGIN_NEGOTIATE = 5, 6, 7

# ENVCHANGE types
ENV_DATABASE, ENV_LANGUAGE, ENV_CHARSET, ENV_PACKETSIZE = 1, 2, 3, 4

# Column status bits of ROWFMT (the column-status bit 0x08 is never set by this server)
COL_HIDDEN, COL_KEY, COL_VERSION, COL_UPDATABLE, COL_NULLABLE, COL_IDENTITY = 0x01, 0x02, 0x04, 0x10, 0x20, 0x40

# Dynamic request types
DYN_PREPARE, DYN_EXEC, DYN_DEALLOC, DYN_EXEC_IMMED, DYN_ACK = 0x01, 0x02, 0x04, 0x08, 0x20

SERVER_PROGRAM = b"sql server"
SERVER_VERSION = bytes([16, 0, 3, 2])


def _enc(s):
    return s if isinstance(s, bytes) else str(s).encode(text_codec(), "replace")


def _len2(code, body):
    return bytes([code]) + struct.pack("<H", len(body)) + body


def loginack(status, tds_version=b"\x05\x00\x00\x00", program=SERVER_PROGRAM, version=SERVER_VERSION):
    body = Writer().u8(status).raw(tds_version).bstr1(program).raw(version).getvalue()
    return _len2(TOK_LOGINACK, body)


def envchange(kind, new, old=b""):
    return _len2(TOK_ENVCHANGE, Writer().u8(kind).bstr1(_enc(new)).bstr1(_enc(old)).getvalue())


def capability(request_map, response_map):
    body = Writer().u8(1).u8(len(request_map)).raw(request_map).u8(2).u8(len(response_map)).raw(response_map)
    return _len2(TOK_CAPABILITY, body.getvalue())


def done(status=0, count=0, tran_state=0, token=TOK_DONE):
    return struct.pack("<BHHi", token, status, tran_state, count)


def eed(number, text, severity=16, state=1, server=b"HALVIK", proc=b"", line=1, sqlstate=b"ZZZZZ",
        params_follow=False, tran_state=0):
    w = Writer().u32(number).u8(state).u8(severity).bstr1(_enc(sqlstate))
    w.u8(1 if params_follow else 0).u16(tran_state)
    w.bstr2(_enc(text)).bstr1(_enc(server)).bstr1(_enc(proc)).u16(line)
    return _len2(TOK_EED, w.getvalue())


def msg(msgid, status=1):
    return bytes([TOK_MSG, 3, status]) + struct.pack("<H", msgid)


def returnstatus(value):
    return struct.pack("<Bi", TOK_RETURNSTATUS, value)


class Column:
    """A result column: its label, type, and (for ROWFMT2 and browse mode) where it comes from."""

    __slots__ = ("name", "spec", "table", "column", "hidden", "key", "expression", "identity", "catalog", "owner")

    def __init__(self, name, spec, table="", column="", hidden=False, key=False, expression=False,
                 identity=False):
        self.catalog = ""   # the database and owner of the table, as ROWFMT2 names them
        self.owner = ""
        self.identity = identity
        self.name = name
        self.spec = spec
        self.table = table
        self.column = column
        self.hidden = hidden
        self.key = key
        self.expression = expression

    def status(self):
        s = 0
        if self.spec.nullable:
            s |= COL_NULLABLE
        if self.hidden:
            s |= COL_HIDDEN
        if self.key:
            s |= COL_KEY
        if self.identity:
            s |= COL_IDENTITY
        return s


def rowfmt(columns):
    w = Writer().u16(len(columns))
    for c in columns:
        w.bstr1(_enc(c.name)).u8(c.status()).u32(c.spec.usertype)
        w.raw(T.column_format(c.spec, _enc(c.table))).u8(0)
    return _len2(TOK_ROWFMT, w.getvalue())


def rowfmt2(columns):
    w = Writer().u16(len(columns))
    for c in columns:
        w.bstr1(_enc(c.name)).bstr1(_enc(c.catalog)).bstr1(_enc(c.owner)).bstr1(_enc(c.table)).bstr1(_enc(c.column))
        w.u32(c.status()).u32(c.spec.usertype)
        w.raw(T.column_format(c.spec, _enc(c.table))).u8(0)
    body = w.getvalue()
    return bytes([TOK_ROWFMT2]) + struct.pack("<I", len(body)) + body


def row(columns, values):
    out = bytearray([TOK_ROW])
    for c, v in zip(columns, values):
        out += T.encode_value(c.spec, v)
    return bytes(out)


def paramfmt(params):
    """params: list of (name, TypeSpec, is_output)."""
    w = Writer().u16(len(params))
    for name, spec, is_output in params:
        w.bstr1(_enc(name)).u8(0x01 if is_output else 0).u32(spec.usertype)
        w.raw(T.column_format(spec)).u8(0)
    return _len2(TOK_PARAMFMT, w.getvalue())


def params(specs, values):
    out = bytearray([TOK_PARAMS])
    for spec, v in zip(specs, values):
        out += T.encode_value(spec, v)
    return bytes(out)


def tabname(name):
    return _len2(TOK_TABNAME, Writer().bstr1(_enc(name)).getvalue())


def colinfo(entries):
    """entries: (column number 1-based, table number 1-based or 0, status, base name or None)."""
    w = Writer()
    for colnum, tabnum, status, base in entries:
        if base is not None:
            status |= 0x20
        w.u8(colnum).u8(tabnum).u8(status)
        if base is not None:
            w.bstr1(_enc(base))
    return _len2(TOK_COLINFO, w.getvalue())


def orderby(colnums):
    return _len2(TOK_ORDERBY, bytes(colnums))


def dynamic_ack(dyn_id, status=0):
    return _len2(TOK_DYNAMIC, Writer().u8(DYN_ACK).u8(status).bstr1(_enc(dyn_id)).getvalue())


# ---------------------------------------------------------------- parsing client requests

class Request:
    """What one client message asked for."""

    def __init__(self, kind):
        self.kind = kind          # "LANGUAGE", "RPC", "DYNAMIC", "MSG", "ATTENTION"
        self.text = ""
        self.name = ""
        self.dyn_type = 0
        self.dyn_id = ""
        self.options = 0
        self.formats = []
        self.values = []
        self.messages = []        # (msgid, formats, values) for MSG-kind messages
        self.tokens = []          # the token codes in the order they came (tds5/grants.py checks them)

    def trace_line(self):
        head = self.kind
        if self.kind == "DYNAMIC":
            kind = {DYN_PREPARE: "prepare", DYN_EXEC: "execute", DYN_DEALLOC: "deallocate",
                    DYN_EXEC_IMMED: "immediate"}.get(self.dyn_type, "type%d" % self.dyn_type)
            head = "DYNAMIC %s %s" % (kind, self.dyn_id)
        elif self.kind == "RPC":
            head = "RPC %s" % self.name
        elif self.kind == "MSG":
            head = "MSG " + ",".join(str(m[0]) for m in self.messages)
        text = escape(self.text)
        line = head + (" " + text if text else "")
        pairs = list(zip(self.formats, self.values))
        for _msgid, formats, values in self.messages:
            pairs += list(zip(formats, values))
        for f, v in pairs:
            line += " || %s %s = %s" % (f.name or "?", f.describe(), render_value(v))
        return line


def escape(s):
    return s.replace("\\", "\\\\").replace("\r", "\\r").replace("\n", "\\n").replace("\t", "\\t")


def render_value(v):
    if v is None:
        return "NULL"
    if isinstance(v, bytes):
        return "0x" + v.hex()
    if isinstance(v, str):
        return "'" + escape(v).replace("'", "''") + "'"
    return str(v)


def _read_formats(r, wide):
    count = r.u16()
    return [T.read_param_format(r, wide) for _ in range(count)]


# PARAMFMT bodies read before -> their formats (read-only): each execution of a prepared
# statement sends the same formats again. Process-wide, bodies of at most _KNOWN_BODY_LIMIT
# bytes, emptied when it holds _KNOWN_FORMATS_LIMIT of them.
_KNOWN_FORMATS = {}
_KNOWN_FORMATS_LIMIT = 256
_KNOWN_BODY_LIMIT = 8192


def _formats_of(body, wide):
    """The formats of a PARAMFMT body; raises as reading them does when they do not fill it."""
    key = (wide, body)
    known = _KNOWN_FORMATS.get(key)
    if known is not None:
        return list(known)
    r = Reader(body)
    formats = _read_formats(r, wide)
    if not r.at_end():
        raise ProtocolError("PARAMFMT declares %d bytes, its %d formats use %d: %d bytes left over"
                            % (len(body), len(formats), r.pos, r.remaining()))
    if len(body) <= _KNOWN_BODY_LIMIT:
        if len(_KNOWN_FORMATS) >= _KNOWN_FORMATS_LIMIT:
            _KNOWN_FORMATS.clear()
        _KNOWN_FORMATS[key] = tuple(formats)
    return formats


_REQUEST_TOKENS = {TOK_LANGUAGE: "LANGUAGE", TOK_DBRPC: "DBRPC", TOK_DYNAMIC: "DYNAMIC", TOK_DYNAMIC2: "DYNAMIC2"}
LANGUAGE_HAS_PARAMS = 0x01


def _check_request_order(req, tok, first):
    """One request token per message, and parameters after LANGUAGE only when its status
    announces them. first: the name of the message's request token so far, or None."""
    if tok in _REQUEST_TOKENS and req is not None:
        raise ProtocolError("%s token after %s in one message: a message carries one request"
                            % (_REQUEST_TOKENS[tok], first or req.kind))
    if tok in (TOK_PARAMFMT, TOK_PARAMFMT2, TOK_PARAMS) and req is not None and req.kind == "LANGUAGE" \
            and not req.options & LANGUAGE_HAS_PARAMS:
        raise ProtocolError("parameter token 0x%02X after a LANGUAGE token whose status 0x%02X lacks "
                            "the has-parameters bit" % (tok, req.options))


def language_token(text):
    """The LANGUAGE token carrying text (bytes in the session's character set), no parameters."""
    return bytes([TOK_LANGUAGE]) + struct.pack("<I", len(text) + 1) + b"\x00" + text


def parse_request(payload):
    """Parses a request message (packet type 0x0F) into a Request."""
    r = Reader(payload)
    req = None
    first = None
    pending_msg = None
    seen = []
    for _ in range(100000):
        if r.at_end():
            break
        tok = r.u8()
        seen.append(tok)
        _check_request_order(req, tok, first)
        first = first or _REQUEST_TOKENS.get(tok)
        if tok == TOK_LANGUAGE:
            n = r.u32()
            body = Reader(r.take(n))
            req = req or Request("LANGUAGE")
            req.options = body.u8()
            req.text = body.take(body.remaining()).decode(text_codec(), "replace")
        elif tok == TOK_DBRPC:
            body = Reader(r.take(r.u16()))
            req = req or Request("RPC")
            req.name = body.bstr1().decode("utf-8", "replace")
            req.options = body.u16() if body.remaining() >= 2 else 0
        elif tok in (TOK_DYNAMIC, TOK_DYNAMIC2):
            n = r.u16() if tok == TOK_DYNAMIC else r.u32()
            body = Reader(r.take(n))
            req = req or Request("DYNAMIC")
            req.dyn_type = body.u8()
            req.options = body.u8()
            req.dyn_id = body.bstr1().decode("utf-8", "replace")
            if body.remaining() >= 2:
                tl = body.u16() if tok == TOK_DYNAMIC else body.u32()
                req.text = body.take(tl).decode(text_codec(), "replace")
        elif tok == TOK_MSG:
            body = Reader(r.take(r.u8()))
            body.u8()
            pending_msg = [body.u16(), [], []]
            req = req or Request("MSG")
            req.messages.append(pending_msg)
        elif tok in (TOK_PARAMFMT, TOK_PARAMFMT2):
            n = r.u16() if tok == TOK_PARAMFMT else r.u32()
            formats = _formats_of(bytes(r.take(n)), tok == TOK_PARAMFMT2)
            if req is None:
                raise ProtocolError("PARAMFMT without a request")
            if pending_msg is not None:
                pending_msg[1] = formats
            else:
                req.formats = formats
        elif tok == TOK_PARAMS:
            if req is None:
                raise ProtocolError("PARAMS without a request")
            target = pending_msg[1] if pending_msg is not None else req.formats
            values = [T.decode_value(r, f) for f in target]
            if pending_msg is not None:
                pending_msg[2] = values
            else:
                req.values = values
        elif tok == TOK_LOGOUT:
            r.take(r.remaining())
            req = req or Request("LOGOUT")
        else:
            raise ProtocolError("unexpected token 0x%02X in a request" % tok)
    if req is None:
        raise ProtocolError("empty request")
    req.tokens = seen
    return req

"""Requests and logins written byte by byte (struct) for tests whose point is the bytes a client
sends: parameter formats and values, the tokens that carry them, login records. Nothing here
uses the server's own encoders (tds5/*), so a fault there cannot hide in what a test sends.

A parameter is a pair (PARAMFMT entry, PARAMS value bytes); the value bytes include their
length prefix where the type has one."""

import struct

TOK_LANGUAGE, TOK_DBRPC, TOK_DYNAMIC, TOK_PARAMFMT, TOK_PARAMFMT2, TOK_PARAMS = 0x21, 0xE6, 0xE7, 0xEC, 0x20, 0xD7


def entry(name, usertype, fmt, status=0, wide=False):
    """One PARAMFMT entry: name, status (four bytes in PARAMFMT2), user type, fmt (the type byte
    and its length, precision and scale bytes), an empty locale."""
    n = name.encode()
    st = struct.pack("<I", status) if wide else bytes([status])
    return bytes([len(n)]) + n + st + struct.pack("<I", usertype) + fmt + b"\x00"


def param(name, usertype, fmt, value, status=0):
    """(PARAMFMT entry, PARAMS value) of one parameter."""
    return entry(name, usertype, fmt, status), value


def paramfmt(entries, extra=b"", wide=False):
    """A PARAMFMT token (PARAMFMT2 if wide) of the entries; extra bytes follow them inside it."""
    body = struct.pack("<H", len(entries)) + b"".join(entries) + extra
    if wide:
        return bytes([TOK_PARAMFMT2]) + struct.pack("<I", len(body)) + body
    return bytes([TOK_PARAMFMT]) + struct.pack("<H", len(body)) + body


def params(values):
    return bytes([TOK_PARAMS]) + b"".join(values)


def params_bytes(pairs, wide=False):
    """PARAMFMT (or PARAMFMT2) and PARAMS of (entry, value) pairs."""
    return paramfmt([e for e, _v in pairs], wide=wide) + params([v for _e, v in pairs])


def _with_params(token, pairs):
    return token + (params_bytes(pairs) if pairs else b"")


def language(text, pairs=(), status=None):
    """A LANGUAGE token and, if pairs are given, their PARAMFMT and PARAMS; status defaults to
    the has-parameters bit set exactly when pairs are given."""
    body = bytes([(1 if pairs else 0) if status is None else status]) + text.encode()
    return _with_params(bytes([TOK_LANGUAGE]) + struct.pack("<I", len(body)) + body, pairs)


def dbrpc(name, pairs=(), status=None):
    """A DBRPC token (status defaults to 2, has parameters, exactly when pairs are given) and
    the parameters."""
    body = bytes([len(name)]) + name.encode() + struct.pack("<H", (2 if pairs else 0) if status is None else status)
    return _with_params(bytes([TOK_DBRPC]) + struct.pack("<H", len(body)) + body, pairs)


def dynamic(kind, dyn_id, text=None, pairs=(), status=None):
    """A DYNAMIC token of the operation kind, with the statement text if given (status defaults
    to 1, has parameters, exactly when pairs are given) and the parameters."""
    body = bytes([kind, (1 if pairs else 0) if status is None else status, len(dyn_id)]) + dyn_id.encode()
    if text is not None:
        body += struct.pack("<H", len(text.encode())) + text.encode()
    return _with_params(bytes([TOK_DYNAMIC]) + struct.pack("<H", len(body)) + body, pairs)


def login_record(user="halvik", password="halvik-pw", host="client", hostproc="1", app="rawreq", lib="rawreq",
                 lib_version=(0, 0, 0, 0), tds=(5, 0, 0, 0), int2=3, int4=1, flt8=10, flt4=13, seclogin=0,
                 packet_size="512", response_caps=bytes(14)):
    """A TDS 5.0 login record (568 bytes) and its CAPABILITY token. int2, int4, flt8 and flt4 are
    the byte-order fields (little-endian and IEEE by default); seclogin is the security byte."""
    rec = bytearray(568)

    def put(offset, text, size=30):
        b = text.encode()
        rec[offset:offset + len(b)] = b
        rec[offset + size] = len(b)

    put(0, host)
    put(31, user)
    put(62, password)
    put(93, hostproc)
    rec[124:130] = bytes([int2, int4, 6, flt8, 9, 1])
    put(140, app)
    rec[458:462] = bytes(tds)
    put(462, lib, 10)
    rec[473:477] = bytes(lib_version)
    rec[478:480] = bytes([flt4, 17])
    put(480, "us_english")
    rec[511] = 1
    rec[514] = seclogin
    rec[556] = 1
    put(557, packet_size, 6)
    caps = bytes([1, 14]) + bytes.fromhex("00006069b7fdff8f6581ffffffd6") + bytes([2, 14]) + response_caps
    return bytes(rec) + bytes([0xE2]) + struct.pack("<H", len(caps)) + caps

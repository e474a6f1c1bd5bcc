"""The request capabilities the server grants at login, and what follows from them.

A real server grants what the client asks for and it knows: a type it does not know is refused in
a request (EED and DONE with the error bit) and never appears in an answer, where the nearest
granted type carries the value instead. The server keeps the granted map per session
(Session.grants); `refusal` checks a parsed request, `answer_columns`/`answer_params` downgrade
the formats of an answer.

Capabilities are numbered as the TDS 5.0 protocol numbers them: capability n is bit n % 8 of
byte 13 - n // 8 of the 14-byte request map (FreeTDS's TDS_REQ_* values; LoginRecord's
has_request_cap counts from 1, so it asks for n + 1).
"""

import datetime

from . import tokens as K
from . import types as T

DATA_LCHAR, DATA_LBIN = 28, 29
WIDE_TABLE = 59
DATA_UINT2, DATA_UINT4, DATA_UINT8, DATA_UINTN = 61, 62, 63, 64
DATA_DATE, DATA_TIME = 71, 72
DATA_UNITEXT = 80
DATA_BIGDATETIME, DATA_BIGTIME = 93, 94

CAP_NAMES = {
    DATA_LCHAR: "DATA_LCHAR", DATA_LBIN: "DATA_LBIN", WIDE_TABLE: "WIDE_TABLE",
    DATA_UINT2: "DATA_UINT2", DATA_UINT4: "DATA_UINT4", DATA_UINT8: "DATA_UINT8", DATA_UINTN: "DATA_UINTN",
    DATA_DATE: "DATA_DATE", DATA_TIME: "DATA_TIME", DATA_UNITEXT: "DATA_UNITEXT",
    DATA_BIGDATETIME: "DATA_BIGDATETIME", DATA_BIGTIME: "DATA_BIGTIME",
}

# --grant PROFILE: the capabilities the profile never grants
PROFILES = {
    "full": frozenset(),
    "ase150": frozenset((DATA_BIGDATETIME, DATA_BIGTIME)),   # ASE 15.0 knows neither type
}
# --no-grant NAME,...: capabilities withheld on top of the profile
OPTIONAL = {
    "unsigned": (DATA_UINT2, DATA_UINT4, DATA_UINT8, DATA_UINTN),
    "datetime": (DATA_DATE, DATA_TIME),
    "long": (DATA_LCHAR, DATA_LBIN),
    "wide": (WIDE_TABLE,),
}

REFUSED = 7215   # a request with a type or token the session was not granted

# the wide tokens a request can hold (ROWFMT2 only ever answers)
WIDE_TOKENS = {0x20: "PARAMFMT2", 0xA3: "DYNAMIC2"}


def withheld(profile, no_grant=""):
    """The capability numbers a server started with --grant profile --no-grant no_grant never
    grants; ValueError for an unknown name."""
    if profile not in PROFILES:
        raise ValueError("unknown grant profile '%s' (%s)" % (profile, ", ".join(sorted(PROFILES))))
    out = set(PROFILES[profile])
    for name in (n.strip().lower() for n in (no_grant or "").split(",")):
        if not name:
            continue
        if name not in OPTIONAL:
            raise ValueError("unknown capability name '%s' for --no-grant (%s)" % (name, ", ".join(OPTIONAL)))
        out.update(OPTIONAL[name])
    return frozenset(out)


def has_cap(caps, number):
    byte = 13 - number // 8
    return 0 <= byte < len(caps) and bool(caps[byte] & (1 << (number % 8)))


class Grants:
    """The request map granted to one session: what the client asked for less what is withheld."""

    def __init__(self, requested, withheld_caps=frozenset()):
        caps = bytearray((bytes(14) + bytes(requested))[-14:])
        for n in withheld_caps:
            caps[13 - n // 8] &= ~(1 << (n % 8)) & 0xFF
        self.caps = bytes(caps)

    def has(self, number):
        return has_cap(self.caps, number)

    @property
    def wide(self):
        return self.has(WIDE_TABLE)


_UNSIGNED_CAP = {T.UT_USMALLINT: DATA_UINT2, T.UT_UINT: DATA_UINT4, T.UT_UBIGINT: DATA_UINT8}
_UINT_LENGTH_CAP = {2: DATA_UINT2, 4: DATA_UINT4, 8: DATA_UINT8}
_NEEDS = {
    T.BIGDATETIMEN: (DATA_BIGDATETIME,), T.BIGTIMEN: (DATA_BIGTIME,),
    T.DATE: (DATA_DATE,), T.DATEN: (DATA_DATE,), T.TIME: (DATA_TIME,), T.TIMEN: (DATA_TIME,),
    T.UINT2: (DATA_UINT2,), T.UINT4: (DATA_UINT4,), T.UINT8: (DATA_UINT8,),
    T.LONGCHAR: (DATA_LCHAR,), T.LONGBINARY: (DATA_LBIN,), T.UNITEXT: (DATA_UNITEXT,),
}


def needs(tds, usertype, length):
    """The request capabilities that announce a format: its TDS type, and for integers the
    unsigned user types (unichar and univarchar travel as LONGBINARY, unitext answers as IMAGE)."""
    if tds == T.UINTN:
        return (DATA_UINTN,) + ((_UINT_LENGTH_CAP[length],) if length in _UINT_LENGTH_CAP else ())
    if tds == T.INTN and usertype in _UNSIGNED_CAP:
        return (_UNSIGNED_CAP[usertype],)
    return _NEEDS.get(tds, ())


def _missing(grants, tds, usertype, length):
    return [n for n in needs(tds, usertype, length) if not grants.has(n)]


def refusal(grants, req):
    """(number, text) of the error for a request that uses a token or a parameter type the
    session was not granted, or None."""
    if grants is None:
        return None
    if not grants.wide:
        for tok in getattr(req, "tokens", ()):
            if tok in WIDE_TOKENS:
                return REFUSED, ("Unknown token %s (0x%02X) in the request: capability %d (WIDE_TABLE) was not "
                                 "granted at login." % (WIDE_TOKENS[tok], tok, WIDE_TABLE))
    granted = set()   # (type, user type, length) found granted: a many-row request repeats a few
    for formats in [req.formats] + [m[1] for m in req.messages]:
        for i, f in enumerate(formats, start=1):
            kind = (f.tds, f.usertype, f.length)
            if kind in granted:
                continue
            missing = _missing(grants, f.tds, f.usertype, f.length)
            if not missing:
                granted.add(kind)
            else:
                name = T.TYPE_NAMES.get(f.tds, "0x%02X" % f.tds)
                if f.tds == T.INTN:
                    name += " with user type %d" % f.usertype
                return REFUSED, ("Unknown datatype %s (0x%02X) in the format of parameter %d%s: capability %s "
                                 "was not granted at login." % (
                                     name, f.tds, i, " (%s)" % f.name if f.name else "",
                                     ", ".join("%d (%s)" % (n, CAP_NAMES[n]) for n in missing)))
    return None


# ---------------------------------------------------------------- answers

_DATETIME_MIN = datetime.datetime(1753, 1, 1)
_LAST_DAY = datetime.date(9999, 12, 31)


def _as_datetime(kind):
    """Converts a date, time, bigtime or bigdatetime value for a datetime column; the encoder
    rounds to 1/300 s (the nearest tick, as ASE converts) and the range is datetime's."""
    def convert(v):
        if v is None:
            return None
        dt = T.to_datetime(v)
        if kind in ("time", "bigtime"):
            dt = datetime.datetime.combine(T.BASE_DATE, dt.time())   # a time of day is on 1900-01-01
        elif kind == "date":
            dt = datetime.datetime.combine(dt.date(), datetime.time())
        if dt < _DATETIME_MIN or (dt.date() == _LAST_DAY and T._ticks300(dt) >= 300 * 86400):
            raise T.TypeError_(247, "Arithmetic overflow during implicit conversion of %s value '%s' to a "
                                    "DATETIME field ." % (kind.upper(), v))
        return dt
    return convert


def _padded(size, filler):
    def convert(v):
        if v is None:
            return None
        b = v if isinstance(v, bytes) else T._text_bytes(v)
        return b + filler * (size - len(b)) if len(b) < size else b
    return convert


def _padded_chars(count):
    def convert(v):
        if v is None or isinstance(v, bytes):
            return v
        return str(v).ljust(count)
    return convert


def _step(grants, spec):
    """One step towards a granted type: (declared type, value converter or None)."""
    kind = spec.kind
    if kind == "bigdatetime":
        return "datetime", _as_datetime(kind)
    if kind == "bigtime":
        return ("time", None) if grants.has(DATA_TIME) else ("datetime", _as_datetime(kind))
    if kind in ("date", "time"):
        return "datetime", _as_datetime(kind)
    if kind == "unsigned smallint":
        return "int", None
    if kind == "unsigned int":
        return "bigint", None
    if kind == "unsigned bigint":
        return "numeric(20,0)", None
    if kind in ("char", "varchar"):
        return "text", _padded(spec.length, b" ") if kind == "char" else None
    if kind in ("binary", "varbinary"):
        return "image", _padded(spec.length, b"\x00") if kind == "binary" else None
    if kind in ("unichar", "univarchar"):
        chars = max(spec.length // 2, 1)
        return "varchar(%d)" % (4 * chars), _padded_chars(chars) if kind == "unichar" else None
    return None, None


def answer_spec(grants, spec):
    """(TypeSpec, converter or None): spec itself when granted, else the nearest granted type."""
    if grants is None or spec is None:
        return spec, None
    converters = []
    for _ in range(4):      # bigtime -> time -> datetime is the longest way
        if not _missing(grants, spec.tds, spec.usertype, spec.length):
            break
        declared, convert = _step(grants, spec)
        if declared is None:
            break
        spec = T.parse_declared(declared, spec.nullable)
        if convert is not None:
            converters.append(convert)
    if not converters:
        return spec, None
    if len(converters) == 1:
        return spec, converters[0]

    def chain(v):
        for c in converters:
            v = c(v)
        return v
    return spec, chain


def answer_columns(grants, columns, rows):
    """ROWFMT columns and rows with every ungranted type replaced; the same objects when all
    are granted. Rows are converted as they are read."""
    if grants is None:
        return columns, rows
    mapped = [answer_spec(grants, c.spec) for c in columns]
    if all(spec is c.spec for (spec, _cv), c in zip(mapped, columns)):
        return columns, rows
    new = []
    for c, (spec, _cv) in zip(columns, mapped):
        col = K.Column(c.name, spec, c.table, c.column, c.hidden, c.key, c.expression, c.identity)
        col.catalog, col.owner = c.catalog, c.owner
        new.append(col)
    converters = [(i, cv) for i, (_s, cv) in enumerate(mapped) if cv is not None]
    if not converters:
        return new, rows

    def convert(row):
        row = list(row)
        for i, cv in converters:
            row[i] = cv(row[i])
        return row
    return new, (convert(r) for r in rows)


def answer_params(grants, outputs):
    """Output parameters (name, TypeSpec, value) with every ungranted type replaced."""
    if grants is None:
        return outputs
    out = []
    for name, spec, value in outputs:
        new, convert = answer_spec(grants, spec)
        out.append((name, new, convert(value) if convert is not None else value))
    return out

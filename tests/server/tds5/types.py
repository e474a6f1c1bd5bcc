"""The ASE type catalog: declared types, their TDS formats and their value encodings.

A `TypeSpec` describes one result column or parameter: the ASE type it was declared with,
the TDS type code it travels as (nullable columns use the nullable variants), its length,
precision, scale and server user type. `encode_value` writes a value the way ROW and
PARAMS carry it; `decode_value` reads what a client sent in PARAMS.
"""

import datetime
import decimal
import re
import struct

from .codec import Reader, ProtocolError, text_codec

# TDS type codes
IMAGE, TEXT, BLOB, VARBINARY, INTN, VARCHAR = 0x22, 0x23, 0x24, 0x25, 0x26, 0x27
BINARY, CHAR, INT1, DATE, BIT, TIME, INT2, INT4 = 0x2D, 0x2F, 0x30, 0x31, 0x32, 0x33, 0x34, 0x38
DATETIME4, FLT4, MONEY, DATETIME, FLT8 = 0x3A, 0x3B, 0x3C, 0x3D, 0x3E
UINT1, UINT2, UINT4, UINT8, UINTN = 0x40, 0x41, 0x42, 0x43, 0x44
BITN, DECN, NUMN, FLTN, MONEYN, DATETIMN, MONEY4 = 0x68, 0x6A, 0x6C, 0x6D, 0x6E, 0x6F, 0x7A
DATEN, TIMEN, XML, UNITEXT, LONGCHAR, SINT1 = 0x7B, 0x93, 0xA3, 0xAE, 0xAF, 0xB0
BIGDATETIMEN, BIGTIMEN, INT8, LONGBINARY, VOID = 0xBB, 0xBC, 0xBF, 0xE1, 0x1F

# Server user types carried beside the TDS type
UT_CHAR, UT_VARCHAR, UT_BINARY, UT_VARBINARY, UT_TINYINT, UT_SMALLINT, UT_INT = 1, 2, 3, 4, 5, 6, 7
UT_FLOAT, UT_NUMERIC, UT_MONEY, UT_DATETIME, UT_INTN, UT_FLOATN, UT_DATETIMN = 8, 10, 11, 12, 13, 14, 15
UT_BIT, UT_MONEYN, UT_SYSNAME, UT_TEXT, UT_IMAGE, UT_SMALLMONEY, UT_SMALLDATETIME = 16, 17, 18, 19, 20, 21, 22
UT_REAL, UT_NCHAR, UT_NVARCHAR, UT_DECIMAL, UT_DECIMALN, UT_NUMERICN = 23, 24, 25, 26, 27, 28
UT_UNICHAR, UT_UNIVARCHAR, UT_UNITEXT, UT_DATE, UT_TIME = 34, 35, 36, 37, 38
UT_BIGINT, UT_USMALLINT, UT_UINT, UT_UBIGINT, UT_TIMESTAMP = 43, 44, 45, 46, 80
UT_BIGDATETIME, UT_BIGTIME = 187, 188
UNSIGNED_USERTYPES = (UT_USMALLINT, UT_UINT, UT_UBIGINT)

# Formats whose column description carries nothing after the type byte.
FIXED_SIZES = {
    INT1: 1, INT2: 2, INT4: 4, INT8: 8, SINT1: 1, UINT1: 1, UINT2: 2, UINT4: 4, UINT8: 8,
    FLT4: 4, FLT8: 8, MONEY: 8, MONEY4: 4, DATETIME: 8, DATETIME4: 4, BIT: 1, DATE: 4, TIME: 4,
}
ONE_BYTE_LENGTH = {INTN, UINTN, FLTN, MONEYN, DATETIMN, BITN, DATEN, TIMEN, VARCHAR, CHAR,
                   VARBINARY, BINARY, DECN, NUMN, BIGDATETIMEN, BIGTIMEN}
FOUR_BYTE_LENGTH = {LONGCHAR, LONGBINARY, TEXT, IMAGE, XML, UNITEXT}
TEXT_POINTER = {TEXT, IMAGE, UNITEXT}
# Nullable variants of fixed-size types: the lengths a format may declare. A value carries 0
# (NULL) or exactly the declared length.
NULLABLE_FIXED_LENGTHS = {
    INTN: (1, 2, 4, 8), UINTN: (1, 2, 4, 8), FLTN: (4, 8), MONEYN: (4, 8), DATETIMN: (4, 8),
    DATEN: (4,), TIMEN: (4,), BITN: (1,), BIGDATETIMEN: (8,), BIGTIMEN: (8,),
}
# Character and binary formats: a value is at most the declared length.
BOUNDED_LENGTH = {CHAR, VARCHAR, BINARY, VARBINARY, LONGCHAR, LONGBINARY}

TYPE_NAMES = {
    IMAGE: "IMAGE", TEXT: "TEXT", BLOB: "BLOB", VARBINARY: "VARBINARY", INTN: "INTN",
    VARCHAR: "VARCHAR", BINARY: "BINARY", CHAR: "CHAR", INT1: "INT1", DATE: "DATE", BIT: "BIT",
    TIME: "TIME", INT2: "INT2", INT4: "INT4", DATETIME4: "DATETIME4", FLT4: "FLT4", MONEY: "MONEY",
    DATETIME: "DATETIME", FLT8: "FLT8", UINT1: "UINT1", UINT2: "UINT2", UINT4: "UINT4",
    UINT8: "UINT8", UINTN: "UINTN", BITN: "BITN", DECN: "DECN", NUMN: "NUMN", FLTN: "FLTN",
    MONEYN: "MONEYN", DATETIMN: "DATETIMN", MONEY4: "MONEY4", DATEN: "DATEN", TIMEN: "TIMEN",
    XML: "XML", UNITEXT: "UNITEXT", LONGCHAR: "LONGCHAR", SINT1: "SINT1",
    BIGDATETIMEN: "BIGDATETIMEN", BIGTIMEN: "BIGTIMEN", INT8: "INT8", LONGBINARY: "LONGBINARY",
    VOID: "VOID",
}

MAX_PRECISION = 38
# Decimal arithmetic wide enough for 38 digits (the default context keeps only 28).
DECIMALS = decimal.Context(prec=100, Emax=999999, Emin=-999999)
BASE_DATE = datetime.date(1900, 1, 1)
EPOCH_0000 = 365  # days from 0000-01-01 (proleptic) to 0001-01-01: ordinal + 365 counts from 0000-01-01


def numeric_length(precision):
    """Wire length of a NUMERIC/DECIMAL of that precision, sign byte included."""
    if precision <= 0:
        return 1
    return 1 + ((10 ** precision - 1).bit_length() + 7) // 8


class TypeError_(Exception):
    """A value does not fit its column or parameter type (reported to the client as an error)."""

    def __init__(self, number, text):
        super().__init__(text)
        self.number = number
        self.text = text


class TypeSpec:
    """One column or parameter type. `kind` is the ASE base type name."""

    __slots__ = ("kind", "tds", "length", "precision", "scale", "usertype", "nullable")

    def __init__(self, kind, tds, length=0, precision=0, scale=0, usertype=0, nullable=True):
        self.kind = kind
        self.tds = tds
        self.length = length
        self.precision = precision
        self.scale = scale
        self.usertype = usertype
        self.nullable = nullable

    def __repr__(self):
        return "TypeSpec(%s, %s, len=%d, p=%d, s=%d, ut=%d, null=%s)" % (
            self.kind, TYPE_NAMES.get(self.tds, hex(self.tds)), self.length, self.precision,
            self.scale, self.usertype, self.nullable)

    def declared(self):
        """The type as written in SQL, e.g. numeric(10,2) or varchar(20)."""
        if self.kind in ("numeric", "decimal"):
            return "%s(%d,%d)" % (self.kind, self.precision, self.scale)
        if self.kind in ("char", "varchar", "binary", "varbinary"):
            return "%s(%d)" % (self.kind, self.length)
        if self.kind in ("unichar", "univarchar"):
            return "%s(%d)" % (self.kind, self.length // 2)
        return self.kind


# name -> (fixed TDS type, nullable TDS type, fixed length, user type, nullable user type)
_SIMPLE = {
    "int": (INT4, INTN, 4, UT_INT, UT_INTN),
    "smallint": (INT2, INTN, 2, UT_SMALLINT, UT_INTN),
    "tinyint": (INT1, INTN, 1, UT_TINYINT, UT_INTN),
    "bigint": (INT8, INTN, 8, UT_BIGINT, UT_INTN),
    "unsigned smallint": (UINT2, UINTN, 2, UT_USMALLINT, UT_USMALLINT),
    "unsigned int": (UINT4, UINTN, 4, UT_UINT, UT_UINT),
    "unsigned bigint": (UINT8, UINTN, 8, UT_UBIGINT, UT_UBIGINT),
    "float": (FLT8, FLTN, 8, UT_FLOAT, UT_FLOATN),
    "real": (FLT4, FLTN, 4, UT_REAL, UT_FLOATN),
    "money": (MONEY, MONEYN, 8, UT_MONEY, UT_MONEYN),
    "smallmoney": (MONEY4, MONEYN, 4, UT_SMALLMONEY, UT_MONEYN),
    "datetime": (DATETIME, DATETIMN, 8, UT_DATETIME, UT_DATETIMN),
    "smalldatetime": (DATETIME4, DATETIMN, 4, UT_SMALLDATETIME, UT_DATETIMN),
    "date": (DATE, DATEN, 4, UT_DATE, UT_DATE),
    "time": (TIME, TIMEN, 4, UT_TIME, UT_TIME),
    "bigdatetime": (BIGDATETIMEN, BIGDATETIMEN, 8, UT_BIGDATETIME, UT_BIGDATETIME),
    "bigtime": (BIGTIMEN, BIGTIMEN, 8, UT_BIGTIME, UT_BIGTIME),
    "bit": (BIT, BITN, 1, UT_BIT, UT_BIT),
}
_ALIASES = {
    "integer": "int", "unsigned integer": "unsigned int", "double precision": "float",
    "double": "float", "dec": "decimal", "character": "char", "nchar": "char",
    "nvarchar": "varchar", "national char": "char", "national varchar": "varchar",
    "char varying": "varchar", "character varying": "varchar", "sysname": "varchar",
    "longsysname": "varchar", "timestamp": "varbinary", "unsigned tinyint": "tinyint",
}
_USERTYPE_OVERRIDE = {"nchar": UT_NCHAR, "nvarchar": UT_NVARCHAR, "sysname": UT_SYSNAME,
                      "timestamp": UT_TIMESTAMP}
_DEFAULT_LENGTH = {"sysname": 30, "longsysname": 255, "timestamp": 8}

_DECL = re.compile(r"^\s*([a-z][a-z ]*?)\s*(?:\(\s*(\d+)\s*(?:,\s*(\d+)\s*)?\))?\s*$", re.I)


def parse_declared(text, nullable=True):
    """A TypeSpec for a declared ASE type such as 'numeric(10,2)' or 'unsigned int'.
    Returns None for a name this catalog does not know."""
    m = _DECL.match(text)
    if not m:
        return None
    written = " ".join(m.group(1).lower().split())
    a = int(m.group(2)) if m.group(2) is not None else None
    b = int(m.group(3)) if m.group(3) is not None else None
    name = _ALIASES.get(written, written)
    if a is None and written in _DEFAULT_LENGTH:
        a = _DEFAULT_LENGTH[written]
    override = _USERTYPE_OVERRIDE.get(written)
    if name == "float" and a is not None:
        name = "real" if a < 16 else "float"
    if name in _SIMPLE:
        fixed, nulltype, size, ut, nut = _SIMPLE[name]
        tds = nulltype if nullable else fixed
        spec = TypeSpec(name, tds, size, 0, 0, nut if nullable else ut, nullable)
        if name in ("bigdatetime", "bigtime"):
            spec.scale = 6
        if name == "bit" and nullable:
            spec.usertype = UT_BIT
        return spec
    if name in ("numeric", "decimal"):
        p = 18 if a is None else a
        s = 0 if b is None else b
        if not 1 <= p <= MAX_PRECISION or s > p:
            raise TypeError_(2756, "The precision %d and scale %d are not valid" % (p, s))
        if name == "numeric":
            ut = UT_NUMERICN if nullable else UT_NUMERIC
            tds = NUMN
        else:
            ut = UT_DECIMALN if nullable else UT_DECIMAL
            tds = DECN
        return TypeSpec(name, tds, numeric_length(p), p, s, ut, nullable)
    if name in ("char", "varchar", "binary", "varbinary"):
        n = 1 if a is None else a
        if n < 1:
            raise TypeError_(2716, "Column or parameter has an illegal length %d" % n)
        ut = {"char": UT_CHAR, "varchar": UT_VARCHAR, "binary": UT_BINARY,
              "varbinary": UT_VARBINARY}[name]
        if override is not None:
            ut = override
        if n > 255:
            tds = LONGCHAR if name in ("char", "varchar") else LONGBINARY
        else:
            tds = {"char": CHAR, "varchar": VARCHAR, "binary": BINARY, "varbinary": VARBINARY}[name]
        return TypeSpec(name, tds, n, 0, 0, ut, nullable)
    if name in ("unichar", "univarchar"):
        n = 1 if a is None else a
        ut = UT_UNICHAR if name == "unichar" else UT_UNIVARCHAR
        return TypeSpec(name, LONGBINARY, 2 * n, 0, 0, ut, nullable)
    if name == "text":
        return TypeSpec("text", TEXT, 0x7FFFFFFF, 0, 0, UT_TEXT, True)
    if name == "image":
        return TypeSpec("image", IMAGE, 0x7FFFFFFF, 0, 0, UT_IMAGE, True)
    if name == "unitext":
        # unitext travels as IMAGE with its user type: every TDS 5.0 client can read that form
        return TypeSpec("unitext", IMAGE, 0x7FFFFFFF, 0, 0, UT_UNITEXT, True)
    return None


def affinity(spec):
    """The sqlite storage affinity keyword for a declared type (decimals stay exact as text)."""
    if spec.kind in ("int", "smallint", "tinyint", "bigint", "unsigned smallint", "unsigned int", "bit"):
        return "INTEGER"
    # unsigned bigint reaches 2**64-1, beyond sqlite's 64-bit signed integers: stored as exact text
    if spec.kind in ("float", "real"):
        return "REAL"
    if spec.kind in ("binary", "varbinary", "image"):
        return "BLOB"
    return "TEXT"


# ---------------------------------------------------------------- column formats

def column_format(spec, table_name=b""):
    """The bytes after the user type in ROWFMT/ROWFMT2/PARAMFMT: type, length, precision,
    scale, and for text pointer types the table name."""
    out = bytearray([spec.tds])
    t = spec.tds
    if t in FIXED_SIZES:
        pass
    elif t in (DECN, NUMN):
        out += bytes([numeric_length(spec.precision), spec.precision, spec.scale])
    elif t in (BIGDATETIMEN, BIGTIMEN):
        out += bytes([8, spec.scale])
    elif t in ONE_BYTE_LENGTH:
        out.append(min(spec.length, 255))
    elif t in FOUR_BYTE_LENGTH:
        out += struct.pack("<I", min(spec.length, 0x7FFFFFFF))
        if t in TEXT_POINTER:
            out += struct.pack("<H", len(table_name)) + table_name
    else:
        raise ValueError("no column format for type 0x%02X" % t)
    return bytes(out)


# ---------------------------------------------------------------- value encodings

def _to_decimal(value):
    if isinstance(value, decimal.Decimal):
        return value
    if isinstance(value, float):
        return decimal.Decimal(repr(value))
    if isinstance(value, bytes):
        value = value.decode("utf-8", "replace")
    try:
        return decimal.Decimal(str(value).strip())
    except decimal.InvalidOperation:
        raise TypeError_(257, "Implicit conversion from datatype 'VARCHAR' to 'NUMERIC' is not allowed.")


def _to_int(value):
    if isinstance(value, bool):
        return int(value)
    if isinstance(value, int):
        return value
    if isinstance(value, float):
        return int(value)
    d = _to_decimal(value)
    return int(d)


_DT_FORMATS = ("%Y-%m-%d %H:%M:%S.%f", "%Y-%m-%d %H:%M:%S", "%Y-%m-%dT%H:%M:%S.%f",
               "%Y-%m-%dT%H:%M:%S", "%Y-%m-%d %H:%M", "%Y-%m-%d", "%Y%m%d", "%b %d %Y %I:%M%p",
               "%b %d %Y %I:%M:%S%p", "%b %d %Y")
_T_FORMATS = ("%H:%M:%S.%f", "%H:%M:%S", "%H:%M")


def to_datetime(value):
    """A datetime from what sqlite stores (ISO text) or a client sent."""
    if isinstance(value, datetime.datetime):
        return value
    if isinstance(value, datetime.date):
        return datetime.datetime(value.year, value.month, value.day)
    if isinstance(value, datetime.time):
        return datetime.datetime.combine(datetime.date(1900, 1, 1), value)
    if isinstance(value, bytes):
        value = value.decode("utf-8", "replace")
    text = str(value).strip()
    try:
        if "-" not in text and ":" in text:
            return datetime.datetime.combine(datetime.date(1900, 1, 1), datetime.time.fromisoformat(text))
        return datetime.datetime.fromisoformat(text)  # the form sqlite stores; fast
    except ValueError:
        pass
    for fmt in _DT_FORMATS:
        try:
            return datetime.datetime.strptime(text, fmt)
        except ValueError:
            pass
    for fmt in _T_FORMATS:
        try:
            t = datetime.datetime.strptime(text, fmt).time()
            return datetime.datetime.combine(datetime.date(1900, 1, 1), t)
        except ValueError:
            pass
    raise TypeError_(249, "Syntax error during explicit conversion of VARCHAR value '%s' to a DATETIME field." % text)


def _ticks300(dt):
    """Time of day in 1/300 s, rounded as the server does."""
    us = ((dt.hour * 60 + dt.minute) * 60 + dt.second) * 1000000 + dt.microsecond
    return (us * 300 + 500000) // 1000000


def datetime_ticks(dt):
    """(days since 1900-01-01, time of day in 1/300 s) of a datetime: the value the server keeps,
    the time rounded to the nearest tick (a time that rounds up to midnight is the next day's)."""
    days = (dt.date() - BASE_DATE).days
    ticks = _ticks300(dt)
    if ticks >= 300 * 86400:
        days += 1
        ticks -= 300 * 86400
    return days, ticks


def smalldatetime_minutes(dt):
    """(days since 1900-01-01, minute of the day) of a smalldatetime: the value made a datetime
    first, then rounded to the nearest minute (29.998 s rounds down, 29.999 s up)."""
    days, ticks = datetime_ticks(dt)
    minutes = (ticks + 30 * 300) // (60 * 300)
    if minutes >= 1440:
        days += 1
        minutes -= 1440
    return days, minutes


def round_datetime(dt):
    """A datetime as the server stores it: on its 1/300 s tick, read as whole milliseconds
    (.006 becomes .007, as it reads back)."""
    days, ticks = datetime_ticks(dt)
    return datetime.datetime.combine(BASE_DATE + datetime.timedelta(days=days), datetime.time()) + \
        datetime.timedelta(milliseconds=(ticks * 20 + 3) // 6)


def round_smalldatetime(dt):
    """A smalldatetime as the server stores it: to the nearest minute."""
    days, minutes = smalldatetime_minutes(dt)
    return datetime.datetime.combine(BASE_DATE + datetime.timedelta(days=days), datetime.time()) + \
        datetime.timedelta(minutes=minutes)


def time_ticks(dt):
    """The time of day of a time value in 1/300 s, rounded; a time that would round up to
    midnight stays on the day's last tick."""
    return min(_ticks300(dt), 300 * 86400 - 1)


def round_time(dt):
    """A time value (on 1900-01-01) as the server stores it: on its 1/300 s tick, read as whole
    milliseconds."""
    return datetime.datetime.combine(dt.date(), datetime.time()) + \
        datetime.timedelta(milliseconds=(time_ticks(dt) * 20 + 3) // 6)


def encode_datetime8(dt):
    return struct.pack("<iI", *datetime_ticks(dt))


def encode_datetime4(dt):
    days, minutes = smalldatetime_minutes(dt)
    if not 0 <= days <= 65535:
        raise TypeError_(296, "The conversion of char to smalldatetime resulted in a smalldatetime value out of range.")
    return struct.pack("<HH", days, minutes)


def _range_check(v, lo, hi, name):
    if not lo <= v <= hi:
        raise TypeError_(247, "Arithmetic overflow during implicit conversion of value %s to a %s field ." % (v, name))


_INT_RANGES = {1: (0, 255, "<B"), 2: (-32768, 32767, "<h"), 4: (-2 ** 31, 2 ** 31 - 1, "<i"),
               8: (-2 ** 63, 2 ** 63 - 1, "<q")}
_UINT_PACK = {1: "<B", 2: "<H", 4: "<I", 8: "<Q"}


def _encode_money(value, size):
    units = int(DECIMALS.multiply(_to_decimal(value), 10000).to_integral_value(rounding=decimal.ROUND_HALF_UP,
                                                                               context=DECIMALS))
    if size == 4:
        _range_check(units, -2 ** 31, 2 ** 31 - 1, "SMALLMONEY")
        return struct.pack("<i", units)
    _range_check(units, -2 ** 63, 2 ** 63 - 1, "MONEY")
    return struct.pack("<iI", units >> 32, units & 0xFFFFFFFF)


def encode_numeric(value, precision, scale):
    """Sign byte (0 positive, 1 negative) and the magnitude big-endian."""
    d = _to_decimal(value)
    q = d.scaleb(scale, context=DECIMALS).to_integral_value(rounding=decimal.ROUND_HALF_UP, context=DECIMALS)
    n = int(q)
    if abs(n) >= 10 ** precision:
        raise TypeError_(3606, "Arithmetic overflow occurred.")
    length = numeric_length(precision)
    return bytes([1 if n < 0 else 0]) + abs(n).to_bytes(length - 1, "big")


def _text_bytes(value):
    if isinstance(value, bytes):
        return value
    if isinstance(value, float):
        value = repr(value)
    return str(value).encode(text_codec(), "replace")


def _fit(b, length, filler, pad, cut):
    """b filled up to length with whole fillers when pad, cut to length when cut; an empty
    value goes out as one filler (a zero length would read as NULL)."""
    if pad and len(b) < length:
        b = b + filler * ((length - len(b)) // len(filler))
    if cut and len(b) > length:
        b = b[:length]
    return b if b else filler


def _fixed_bytes(spec, value):
    """The bytes of a non-null value without any length prefix."""
    t = spec.tds
    kind = spec.kind
    if kind in ("int", "smallint", "tinyint", "bigint"):
        size = {"int": 4, "smallint": 2, "tinyint": 1, "bigint": 8}[kind]
        v = _to_int(value)
        lo, hi, fmt = _INT_RANGES[size]
        _range_check(v, lo, hi, kind.upper())
        return struct.pack(fmt, v)
    if kind.startswith("unsigned"):
        size = {"unsigned smallint": 2, "unsigned int": 4, "unsigned bigint": 8}[kind]
        v = _to_int(value)
        _range_check(v, 0, 2 ** (8 * size) - 1, kind.upper())
        return struct.pack(_UINT_PACK[size], v)
    if kind == "float":
        return struct.pack("<d", float(value))
    if kind == "real":
        return struct.pack("<f", float(value))
    if kind == "money":
        return _encode_money(value, 8)
    if kind == "smallmoney":
        return _encode_money(value, 4)
    if kind == "datetime":
        return encode_datetime8(to_datetime(value))
    if kind == "smalldatetime":
        return encode_datetime4(to_datetime(value))
    if kind == "date":
        return struct.pack("<i", (to_datetime(value).date() - BASE_DATE).days)
    if kind == "time":
        return struct.pack("<I", time_ticks(to_datetime(value)))
    if kind == "bigdatetime":
        dt = to_datetime(value)
        days = dt.toordinal() + EPOCH_0000
        secs = days * 86400 + dt.hour * 3600 + dt.minute * 60 + dt.second
        return struct.pack("<Q", secs * 1000000 + dt.microsecond)
    if kind == "bigtime":
        dt = to_datetime(value)
        return struct.pack("<Q", (dt.hour * 3600 + dt.minute * 60 + dt.second) * 1000000 + dt.microsecond)
    if kind == "bit":
        return bytes([1 if _to_int(value) else 0])
    if kind in ("numeric", "decimal"):
        return encode_numeric(value, spec.precision, spec.scale)
    if kind in ("char", "varchar", "text"):
        return _fit(_text_bytes(value), spec.length, b" ", kind == "char", kind != "text")
    if kind == "unitext" and isinstance(value, bytes):
        return value if value else " ".encode("utf-16-le")   # already UTF-16 (cut by textsize)
    if kind in ("unichar", "univarchar", "unitext"):
        s = value.decode("utf-8", "replace") if isinstance(value, bytes) else str(value)
        return _fit(s.encode("utf-16-le"), spec.length, " ".encode("utf-16-le"), kind == "unichar",
                    kind != "unitext")
    if kind in ("binary", "varbinary", "image"):
        b = value if isinstance(value, bytes) else _text_bytes(value)
        return _fit(b, spec.length, b"\x00", kind == "binary", kind != "image")
    raise ValueError("cannot encode %s (type 0x%02X)" % (kind, t))


def value_bytes(spec, value):
    """The bytes of a non-null value as its type carries them (text as UTF-8 or UTF-16)."""
    return _fixed_bytes(spec, value)


TEXT_POINTER_BYTES = bytes(range(1, 17))
TEXT_TIMESTAMP = b"\x00" * 7 + b"\x01"


def encode_value(spec, value):
    """A value as it travels in ROW or PARAMS for that format (None is NULL)."""
    t = spec.tds
    if value is None:
        if t in FIXED_SIZES:
            raise TypeError_(233, "The column does not allow nulls.")
        if t in TEXT_POINTER:
            return b"\x00"
        if t in FOUR_BYTE_LENGTH:
            return b"\x00\x00\x00\x00"
        return b"\x00"
    body = _fixed_bytes(spec, value)
    if t in FIXED_SIZES:
        return body
    if t in TEXT_POINTER:
        return bytes([16]) + TEXT_POINTER_BYTES + TEXT_TIMESTAMP + struct.pack("<I", len(body)) + body
    if t in FOUR_BYTE_LENGTH:
        return struct.pack("<I", len(body)) + body
    return bytes([len(body)]) + body


# ---------------------------------------------------------------- what clients send

class ParamFormat:
    """One entry of a client's PARAMFMT."""

    __slots__ = ("name", "status", "usertype", "tds", "length", "precision", "scale", "blob_type")

    def __init__(self):
        self.name = ""
        self.status = 0
        self.usertype = 0
        self.tds = 0
        self.length = 0
        self.precision = 0
        self.scale = 0
        self.blob_type = 0

    @property
    def is_output(self):
        return bool(self.status & 0x01)

    def describe(self):
        t = TYPE_NAMES.get(self.tds, "0x%02X" % self.tds)
        extra = ""
        if self.tds in (DECN, NUMN):
            extra = "(%d,%d)" % (self.precision, self.scale)
        elif self.tds not in FIXED_SIZES:
            extra = "(%d)" % self.length
        return "%s%s ut=%d%s" % (t, extra, self.usertype, " out" if self.is_output else "")


def read_param_format(r, wide):
    """One PARAMFMT/PARAMFMT2 entry (wide: 4-byte status)."""
    f = ParamFormat()
    f.name = r.bstr1().decode("utf-8", "replace")
    f.status = r.u32() if wide else r.u8()
    f.usertype = r.u32()
    f.tds = r.u8()
    t = f.tds
    if t in FIXED_SIZES:
        f.length = FIXED_SIZES[t]
    elif t in (DECN, NUMN):
        f.length = r.u8()
        f.precision = r.u8()
        f.scale = r.u8()
    elif t in (BIGDATETIMEN, BIGTIMEN):
        f.length = r.u8()
        f.scale = r.u8()
    elif t in ONE_BYTE_LENGTH:
        f.length = r.u8()
    elif t in FOUR_BYTE_LENGTH:
        f.length = r.u32()
        if t in TEXT_POINTER:
            r.bstr2()
    elif t == BLOB:
        f.blob_type = r.u8()
        r.bstr2()  # class id
    elif t == VOID:
        return f
    else:
        raise ProtocolError("parameter type 0x%02X not supported" % t)
    r.bstr1()  # locale
    if t in NULLABLE_FIXED_LENGTHS and f.length not in NULLABLE_FIXED_LENGTHS[t]:
        raise ProtocolError("%s format of parameter %s declares length %d (allowed: %s)" % (
            TYPE_NAMES[t], f.name or "?", f.length, ", ".join(map(str, NULLABLE_FIXED_LENGTHS[t]))))
    return f


def _length_fault(f, n, what):
    return ProtocolError("%s value of %d bytes for parameter %s declared %s(%d)%s" % (
        TYPE_NAMES.get(f.tds, "0x%02X" % f.tds), n, f.name or "?", TYPE_NAMES.get(f.tds, "0x%02X" % f.tds),
        f.length, what))


def _decode_blob(r):
    """A BLOB value: [00][class id length 00 00] then chunks (4-byte length, bit 31 = more),
    ended by a zero length. A leading long-value prefix (1 null, 2 empty, 0 value) is taken."""
    start = r.pos
    first = r.u8()
    if first == 1:
        return None
    if first == 2:
        return b""

    def chunks():
        parts = []
        for _ in range(1 << 20):
            n = r.u32()
            if n == 0:
                return b"".join(parts)
            size = n & 0x7FFFFFFF
            parts.append(r.take(size))
            if not n & 0x80000000:
                return b"".join(parts)
        raise ProtocolError("too many blob chunks")

    # form with no prefix: 00, class id length 0000, chunks
    r.pos = start + 1
    try:
        if r.u16() == 0:
            peek = Reader(r.data, r.pos).u32()
            if peek == 0 or peek & 0x80000000:
                return chunks()
    except ProtocolError:
        pass
    # prefix 0 before the value
    r.pos = start + 1
    r.u8()
    r.u16()
    return chunks()


def _decode_text(f, b):
    if f.usertype in (UT_UNICHAR, UT_UNIVARCHAR, UT_UNITEXT):
        return b.decode("utf-16-le", "replace")
    return b.decode(text_codec(), "replace")


def decode_datetime8(b):
    days, ticks = struct.unpack("<iI", b)
    if ticks >= 300 * 86400:
        raise ValueError("datetime time of day beyond one day")
    us = (ticks * 20 + 3) // 6 * 1000  # ticks of 1/300 s -> milliseconds, rounded
    return datetime.datetime.combine(BASE_DATE + datetime.timedelta(days=days), datetime.time()) + \
        datetime.timedelta(microseconds=us)


def decode_value(r, f):
    """One parameter value of format f from PARAMS; returns a Python value or None."""
    t = f.tds
    if t == VOID:
        return None
    if t == BLOB:
        b = _decode_blob(r)
        if b is None:
            return None
        if f.blob_type in (3,) or f.usertype in (UT_CHAR, UT_VARCHAR, UT_TEXT):
            return b.decode("utf-8", "replace")
        if f.blob_type == 5 or f.usertype in (UT_UNICHAR, UT_UNIVARCHAR, UT_UNITEXT):
            return b.decode("utf-16-le", "replace")
        return b
    if t in TEXT_POINTER:
        n = r.u8()
        if n == 0:
            return None
        r.take(n)
        r.take(8)
        b = r.take(r.u32())
        return b if t == IMAGE and f.usertype != UT_UNITEXT else _decode_text(f, b)
    if t in FIXED_SIZES:
        b = r.take(FIXED_SIZES[t])
    elif t in FOUR_BYTE_LENGTH:
        n = r.u32()
        if n > f.length and t in BOUNDED_LENGTH:
            raise _length_fault(f, n, ": longer than declared")
        b = r.take(n)
        if n == 0:
            return None
    else:
        n = r.u8()
        if n == 0:
            return None
        if t in NULLABLE_FIXED_LENGTHS:
            if n != f.length:
                raise _length_fault(f, n, ": a value carries 0 (NULL) or the declared length")
        elif n > f.length and (t in BOUNDED_LENGTH or t in (DECN, NUMN)):
            raise _length_fault(f, n, ": longer than declared")
        b = r.take(n)
    return _decode_bytes(f, t, b)


def _decode_bytes(f, t, b):
    n = len(b)
    if t in (INT1, UINT1):
        return b[0]
    if t == SINT1:
        return struct.unpack("<b", b)[0]
    if t in (INT2, INT4, INT8) or t == INTN:
        if n not in (1, 2, 4, 8):
            raise ProtocolError("INTN of %d bytes" % n)
        if n == 1:
            return b[0]
        # INTN with an unsigned user type carries unsigned smallint, int and bigint
        return int.from_bytes(b, "little", signed=f.usertype not in UNSIGNED_USERTYPES)
    if t in (UINT2, UINT4, UINT8, UINTN):
        return int.from_bytes(b, "little", signed=False)
    if t in (FLT4, FLT8, FLTN):
        if n == 4:
            return struct.unpack("<f", b)[0]
        if n == 8:
            return struct.unpack("<d", b)[0]
        raise ProtocolError("FLTN of %d bytes" % n)
    if t in (MONEY, MONEY4, MONEYN):
        if n == 4:
            units = struct.unpack("<i", b)[0]
        elif n == 8:
            hi, lo = struct.unpack("<iI", b)
            units = (hi << 32) | lo
        else:
            raise ProtocolError("MONEY of %d bytes" % n)
        return decimal.Decimal(units).scaleb(-4, context=DECIMALS)
    try:
        return _decode_temporal(t, n, b)
    except (ValueError, OverflowError, struct.error):
        raise TypeError_(517, "A %s parameter holds a value outside the range of dates and times "
                              "(%s)." % (TYPE_NAMES.get(t, "date"), b.hex()))
    except _NotTemporal:
        pass
    if t in (BIT, BITN):
        return 1 if b[0] else 0
    if t in (DECN, NUMN):
        if n < 1:
            raise ProtocolError("NUMERIC of %d bytes" % n)
        sign = b[0]
        mag = int.from_bytes(b[1:], "big")
        d = decimal.Decimal(mag).scaleb(-f.scale, context=DECIMALS)
        # negated in the wide context: the default one keeps only 28 digits
        return DECIMALS.minus(d) if sign else d
    if t in (CHAR, VARCHAR, LONGCHAR, XML):
        return _decode_text(f, b)
    if t in (BINARY, VARBINARY, LONGBINARY):
        if f.usertype in (UT_UNICHAR, UT_UNIVARCHAR):
            return b.decode("utf-16-le", "replace")
        return b
    raise ProtocolError("parameter type 0x%02X not supported" % t)


class _NotTemporal(Exception):
    pass


def _decode_temporal(t, n, b):
    """A date or time value; ValueError or OverflowError when Python cannot represent it."""
    if t in (DATETIME, DATETIME4, DATETIMN):
        if n == 8:
            return decode_datetime8(b)
        if n == 4:
            days, minutes = struct.unpack("<HH", b)
            return datetime.datetime.combine(BASE_DATE + datetime.timedelta(days=days),
                                             datetime.time()) + datetime.timedelta(minutes=minutes)
        raise ProtocolError("DATETIMN of %d bytes" % n)
    if t in (DATE, DATEN):
        return BASE_DATE + datetime.timedelta(days=struct.unpack("<i", b[:4])[0])
    if t in (TIME, TIMEN):
        ticks = struct.unpack("<I", b[:4])[0]
        if ticks >= 300 * 86400:
            raise ValueError("time beyond one day")
        ms = ticks * 10 // 3
        return (datetime.datetime(1900, 1, 1) + datetime.timedelta(milliseconds=ms)).time()
    if t == BIGDATETIMEN:
        us = struct.unpack("<Q", b)[0]
        days, rest = divmod(us, 86400 * 1000000)
        return datetime.datetime.fromordinal(days - EPOCH_0000) + datetime.timedelta(microseconds=rest)
    if t == BIGTIMEN:
        us = struct.unpack("<Q", b)[0]
        if us >= 86400 * 1000000:
            raise ValueError("bigtime beyond one day")
        return (datetime.datetime(1900, 1, 1) + datetime.timedelta(microseconds=us)).time()
    raise _NotTemporal()


def spec_for_python_value(value):
    """A result type for an expression column, from its values (no declared type)."""
    if isinstance(value, bool):
        return parse_declared("int")
    if isinstance(value, int):
        if -2 ** 31 <= value < 2 ** 31:
            return parse_declared("int")
        return parse_declared("bigint")
    if isinstance(value, float):
        return parse_declared("float")
    if isinstance(value, decimal.Decimal):
        digits = max(len(value.as_tuple().digits), 1)
        scale = max(-value.as_tuple().exponent, 0)
        return parse_declared("numeric(%d,%d)" % (max(digits, scale, 1), scale))
    if isinstance(value, datetime.datetime):
        return parse_declared("datetime")
    if isinstance(value, datetime.date):
        return parse_declared("date")
    if isinstance(value, datetime.time):
        return parse_declared("time")
    if isinstance(value, bytes):
        return parse_declared("varbinary(%d)" % max(len(value), 1))
    return parse_declared("varchar(%d)" % max(len(_text_bytes(value)), 1))


def spec_for_param(f):
    """A result type that describes a value sent with client format f (for output params)."""
    t = f.tds
    base = {INT1: "tinyint", INT2: "smallint", INT4: "int", INT8: "bigint", UINT2: "unsigned smallint",
            UINT4: "unsigned int", UINT8: "unsigned bigint", FLT4: "real", FLT8: "float",
            MONEY: "money", MONEY4: "smallmoney", DATETIME: "datetime", DATETIME4: "smalldatetime",
            DATE: "date", TIME: "time", DATEN: "date", TIMEN: "time", BIT: "bit", BITN: "bit",
            BIGDATETIMEN: "bigdatetime", BIGTIMEN: "bigtime"}.get(t)
    if base is None and t == INTN and f.usertype in UNSIGNED_USERTYPES:
        base = {1: "tinyint", 2: "unsigned smallint", 4: "unsigned int", 8: "unsigned bigint"}.get(f.length, "unsigned int")
    if base is None and t == INTN:
        base = {1: "tinyint", 2: "smallint", 4: "int", 8: "bigint"}.get(f.length, "int")
    if base is None and t == UINTN:
        base = {2: "unsigned smallint", 4: "unsigned int", 8: "unsigned bigint"}.get(f.length, "unsigned int")
    if base is None and t == FLTN:
        base = "real" if f.length == 4 else "float"
    if base is None and t == MONEYN:
        base = "smallmoney" if f.length == 4 else "money"
    if base is None and t == DATETIMN:
        base = "smalldatetime" if f.length == 4 else "datetime"
    if base is not None:
        spec = parse_declared(base, True)
        if t in FIXED_SIZES or t in (BIT,):
            spec = parse_declared(base, False) if t in (BIT,) else spec
        return spec
    if t in (DECN, NUMN):
        p = f.precision or 18
        return parse_declared("%s(%d,%d)" % ("decimal" if t == DECN else "numeric", p, f.scale))
    if f.usertype in (UT_UNICHAR, UT_UNIVARCHAR):
        return parse_declared("univarchar(%d)" % max(f.length // 2, 1))
    if t in (CHAR, VARCHAR, LONGCHAR, BLOB, TEXT, XML):
        n = f.length if 0 < f.length <= 255 and t in (CHAR, VARCHAR) else 255
        if t in (LONGCHAR, TEXT, BLOB) and f.blob_type != 4:
            return TypeSpec("varchar", LONGCHAR, 0x7FFFFFFF if f.length <= 0 else min(f.length, 0x7FFFFFFF),
                            0, 0, UT_VARCHAR, True)
        return parse_declared("varchar(%d)" % max(n, 1))
    if t in (BINARY, VARBINARY):
        return parse_declared("varbinary(%d)" % max(min(f.length, 255), 1))
    return TypeSpec("varbinary", LONGBINARY, max(f.length, 1), 0, 0, UT_VARBINARY, True)


def encoder(spec):
    """A function value -> bytes for one column, with fast paths for the common kinds
    (the rows of large results go through it once per value)."""
    t = spec.tds
    if spec.kind in ("int", "smallint", "bigint") and t in (INT2, INT4, INT8, INTN):
        size = {"int": 4, "smallint": 2, "bigint": 8}[spec.kind]
        lo, hi, fmt = _INT_RANGES[size]
        packer = struct.Struct(fmt).pack
        prefix = bytes([size]) if t == INTN else b""

        def encode_int(v):
            if v is None or not isinstance(v, int) or not lo <= v <= hi:
                return encode_value(spec, v)
            return prefix + packer(v)
        return encode_int
    if spec.kind == "varchar" and t == VARCHAR:
        limit = spec.length

        def encode_varchar(v):
            if isinstance(v, str):
                b = v.encode(text_codec(), "replace")
                if 0 < len(b) <= limit:
                    return bytes([len(b)]) + b
            return encode_value(spec, v)
        return encode_varchar
    return lambda v: encode_value(spec, v)

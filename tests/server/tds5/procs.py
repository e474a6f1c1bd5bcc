"""Procedures written in SQL: CREATE PROCEDURE parsed into a definition (parameters with their
declared types, defaults and OUTPUT, the body as a statement tree), values converted to a
declared type, and the catalog procedures that describe procedure parameters."""

import decimal
import re

from . import batch as B
from . import sqltext as Q
from . import types as T
from .catalog import ProcResult


class Param:
    __slots__ = ("name", "spec", "default", "has_default", "is_output")

    def __init__(self, name, spec, default, has_default, is_output):
        self.name = name              # without the @
        self.spec = spec
        self.default = default        # the default's SQL literal text
        self.has_default = has_default
        self.is_output = is_output


class ProcDef:
    __slots__ = ("name", "owner", "database", "params", "nodes", "text")

    def __init__(self, name, owner, database, params, nodes, text):
        self.name = name
        self.owner = owner
        self.database = database
        self.params = params
        self.nodes = nodes
        self.text = text

    def param(self, name):
        key = name.lstrip("@").lower()
        return next((p for p in self.params if p.name.lower() == key), None)


_HEAD = re.compile(r"\s*create\s+proc(?:edure)?\s+((?:[\w$#]+\s*\.\s*)?[\w$#]+)(?:\s*;\s*\d+)?", re.I)
_PARAM = re.compile(r"^\s*@(\w+)\s+(?:as\s+)?(.+?)(?:\s*=\s*(.+?))?(\s+out(?:put)?)?\s*$", re.I | re.S)


def parse_create(text, database):
    """A ProcDef from 'create proc[edure] [owner.]name [@p type [= default] [output], ...] as body'.
    Errors are T.TypeError_ with ASE's numbers."""
    masked = Q.code_only(text)
    head = _HEAD.match(masked)
    if not head:
        raise T.TypeError_(102, "Incorrect syntax near 'create'.")
    name = re.sub(r"\s+", "", text[head.start(1):head.end(1)])
    owner, _dot, short = name.rpartition(".")
    as_word = None
    depth = 0
    pos = head.end()
    for m in re.finditer(r"[()]|\bas\b", masked[head.end():], re.I):
        start = head.end() + m.start()
        depth += masked.count("(", pos, start) - masked.count(")", pos, start)
        pos = start
        if m.group().lower() == "as" and depth == 0:
            as_word = start
            break
    if as_word is None:
        raise T.TypeError_(102, "Incorrect syntax near '%s': a procedure needs AS and a body." % short)
    listed = text[head.end():as_word].strip()
    listed = re.sub(r"(?i)\s*with\s+recompile\s*$", "", listed)
    if listed.startswith("(") and listed.endswith(")"):
        listed = listed[1:-1]
    params = []
    for piece in Q.split_top(listed) if listed.strip() else []:
        m = _PARAM.match(piece)
        spec = T.parse_declared(m.group(2)) if m else None
        if m is None or spec is None:
            word = m.group(2).strip() if m else piece.strip()
            raise T.TypeError_(2715 if m else 102, "Can't find type '%s'." % word if m else
                               "Incorrect syntax near '%s'." % word[:30])
        if any(p.name.lower() == m.group(1).lower() for p in params):
            raise T.TypeError_(132, "The parameter name '@%s' is used more than once." % m.group(1))
        params.append(Param(m.group(1), spec, m.group(3), m.group(3) is not None, bool(m.group(4))))
    body_start = as_word + 2
    try:
        nodes = B.parse(text[body_start:])
    except B.BatchSyntaxError as e:
        raise T.TypeError_(156, e.text)
    offset = len(re.findall(r"\r\n|\r|\n", text[:body_start]))
    _shift_lines(nodes, offset)
    return ProcDef(short, owner or "dbo", database, params, nodes, text)


def _shift_lines(nodes, offset):
    for n in nodes:
        n.line += offset
        for child in (n.body, n.orelse):
            if isinstance(child, list):
                _shift_lines(child, offset)
            elif child is not None:
                _shift_lines([child], offset)


def coerce(spec, value):
    """A value converted to a declared type, as an assignment to a variable or parameter does;
    T.TypeError_ when it cannot be."""
    if value is None or spec is None:
        return value
    try:
        return _convert(spec, value)
    except (ValueError, TypeError, ArithmeticError) as e:
        raise T.TypeError_(257, "Implicit conversion of %r to %s is not allowed (%s)." % (value, spec.declared(), e))


def _convert(spec, value):
    kind = spec.kind
    if kind in ("int", "smallint", "tinyint", "bigint", "unsigned smallint", "unsigned int",
                "unsigned bigint", "bit"):
        if isinstance(value, (bytes, bytearray)):
            value = int.from_bytes(value, "big")
        v = T._to_int(value)
        T.value_bytes(spec, v)   # range check
        return (1 if v else 0) if kind == "bit" else v
    if kind in ("numeric", "decimal", "money", "smallmoney"):
        scale = spec.scale if kind in ("numeric", "decimal") else 4
        d = T._to_decimal(value)
        q = d.quantize(decimal.Decimal(1).scaleb(-scale), rounding=decimal.ROUND_HALF_UP, context=T.DECIMALS)
        T.value_bytes(spec, q)   # precision check
        return q
    if kind in ("float", "real"):
        return float(value if not isinstance(value, str) else value.strip())
    if kind in ("datetime", "smalldatetime", "bigdatetime"):
        return T.to_datetime(value)
    if kind == "date":
        return T.to_datetime(value).date()
    if kind in ("time", "bigtime"):
        return T.to_datetime(value).time()
    if kind in ("binary", "varbinary", "image"):
        b = value if isinstance(value, bytes) else str(value).encode("utf-8")
        return b[:spec.length] if kind != "image" else b
    s = value.decode("utf-8", "replace") if isinstance(value, bytes) else \
        (repr(value) if isinstance(value, float) else str(value))
    if kind in ("char", "varchar"):
        return s.encode("utf-8")[:spec.length].decode("utf-8", "ignore")
    if kind in ("unichar", "univarchar"):
        return s[:spec.length // 2]
    return s


# ---------------------------------------------------------------- catalog procedures

# ASE type -> (ODBC data type, size in digits or characters, bytes, decimal digits, radix)
_ODBC = {
    "bit": (-7, 1, 1, None, None), "tinyint": (-6, 3, 1, 0, 10), "smallint": (5, 5, 2, 0, 10),
    "int": (4, 10, 4, 0, 10), "bigint": (-5, 19, 8, 0, 10), "unsigned smallint": (4, 5, 2, 0, 10),
    "unsigned int": (-5, 10, 4, 0, 10), "unsigned bigint": (2, 20, 8, 0, 10),
    "real": (7, 7, 4, None, 10), "float": (8, 15, 8, None, 10), "money": (3, 19, 21, 4, 10),
    "smallmoney": (3, 10, 12, 4, 10), "datetime": (93, 23, 16, 3, None), "smalldatetime": (93, 16, 16, 0, None),
    "bigdatetime": (93, 26, 16, 6, None), "date": (91, 10, 6, None, None), "time": (92, 12, 6, 3, None),
    "bigtime": (92, 15, 6, 6, None), "text": (-1, 2147483647, 2147483647, None, None),
    "image": (-4, 2147483647, 2147483647, None, None), "unitext": (-10, 1073741823, 2147483646, None, None),
}
_DATETIME_SUB = {91: 1, 92: 2, 93: 3}

PROCEDURE_COLUMNS = [
    ("PROCEDURE_CAT", "varchar(32)"), ("PROCEDURE_SCHEM", "varchar(32)"), ("PROCEDURE_NAME", "varchar(255)"),
    ("COLUMN_NAME", "varchar(255)"), ("COLUMN_TYPE", "smallint"), ("DATA_TYPE", "smallint"),
    ("TYPE_NAME", "varchar(30)"), ("COLUMN_SIZE", "int"), ("BUFFER_LENGTH", "int"), ("DECIMAL_DIGITS", "smallint"),
    ("NUM_PREC_RADIX", "smallint"), ("NULLABLE", "smallint"), ("REMARKS", "varchar(255)"),
    ("COLUMN_DEF", "varchar(255)"), ("SQL_DATA_TYPE", "smallint"), ("SQL_DATETIME_SUB", "smallint"),
    ("CHAR_OCTET_LENGTH", "int"), ("ORDINAL_POSITION", "int"), ("IS_NULLABLE", "varchar(3)"),
]
COLUMN_IN, COLUMN_OUT, COLUMN_RETURN = 1, 4, 5


def odbc_type(spec):
    """(DATA_TYPE, TYPE_NAME, COLUMN_SIZE, BUFFER_LENGTH, DECIMAL_DIGITS, NUM_PREC_RADIX, CHAR_OCTET_LENGTH)."""
    kind = spec.kind
    if kind in ("numeric", "decimal"):
        return (2 if kind == "numeric" else 3), kind, spec.precision, spec.precision + 2, spec.scale, 10, None
    if kind in ("char", "varchar", "binary", "varbinary"):
        code = {"char": 1, "varchar": 12, "binary": -2, "varbinary": -3}[kind]
        return code, kind, spec.length, spec.length, None, None, spec.length
    if kind in ("unichar", "univarchar"):
        chars = spec.length // 2
        return (-8 if kind == "unichar" else -9), kind, chars, spec.length, None, None, spec.length
    code, size, length, digits, radix = _ODBC[kind]
    octets = length if code in (-1, -4, -10) else None
    return code, kind, size, length, digits, radix, octets


def _like(pattern):
    """A LIKE pattern (% and _) as a case-insensitive regex; None or '' matches everything."""
    if pattern is None or pattern == "":
        return re.compile(r".*", re.S)
    out = "".join(".*" if ch == "%" else "." if ch == "_" else re.escape(ch) for ch in str(pattern))
    return re.compile(out + r"\Z", re.I | re.S)


_PROCS_TEXT = ("SELECT so.id, su.name, so.name FROM [{db}].dbo.sysobjects so, [{db}].dbo.sysusers su "
               "WHERE so.uid = su.uid AND so.type = 'P' AND so.name LIKE {name} AND su.name LIKE {owner} "
               "ORDER BY so.name, su.name")
_PARAMS_TEXT = ("SELECT sc.id, sc.name, sc.status2, st.usertype, sc.length, sc.prec, sc.scale "
                "FROM [{db}].dbo.sysobjects so, [{db}].dbo.syscolumns sc, [{db}].dbo.systypes st "
                "WHERE so.type = 'P' AND so.id = sc.id AND sc.usertype = st.usertype ORDER BY sc.id, sc.colid")


class _Stored:
    """A parameter's type as syscolumns stores it: its kind, storage length, precision, scale."""
    __slots__ = ("kind", "length", "precision", "scale")

    def __init__(self, kind, length, precision, scale):
        self.kind, self.length, self.precision, self.scale = kind, length, precision, scale


def _column_rows(session, qualifier, owner, name, column):
    """The procedure columns (RETURN_VALUE, then the parameters) read from the system tables of
    a database; the defaults from the procedures' definitions (the server keeps their text)."""
    from . import systables as SYS
    database = session.db.find_database(qualifier or getattr(session, "call_database", None) or session.database)
    if database is None:
        return []

    def pattern(value):
        return "'%s'" % ("%" if value is None or value == "" else str(value).replace("'", "''"))
    procs = SYS.evaluate(session, _PROCS_TEXT.format(db=database, name=pattern(name), owner=pattern(owner)))[1]
    params = {}
    if procs:
        for oid, pname, status2, usertype, length, prec, scale in SYS.evaluate(
                session, _PARAMS_TEXT.format(db=database))[1]:
            params.setdefault(oid, []).append((pname, status2, SYS.USERTYPE_KINDS[usertype], length, prec, scale))
    columns = _like(column)
    rows = []
    for oid, proc_owner, proc_name in procs:
        definition = session.db.find_sql_procedure(database, proc_name)
        defaults = {("@" + p.name).lower(): p.default for p in definition.params} if definition else {}
        entries = [("RETURN_VALUE", COLUMN_RETURN, _Stored("int", 4, None, None), None)]
        entries += [(pname, COLUMN_OUT if status2 == 2 else COLUMN_IN,
                     _Stored(kind, length, prec, scale), defaults.get(pname.lower()))
                    for pname, status2, kind, length, prec, scale in params.get(oid, [])]
        for ordinal, (cname, ctype, spec, default) in enumerate(entries):
            if ordinal and not columns.match(cname) and not columns.match(cname.lstrip("@")):
                continue
            code, type_name, size, length, digits, radix, octets = odbc_type(spec)
            rows.append((database, proc_owner, proc_name, cname, ctype, code, type_name, size, length,
                         digits, radix, 1, None, default, 9 if code in _DATETIME_SUB else code,
                         _DATETIME_SUB.get(code), octets, ordinal, "YES"))
    return rows


def _named(args, names):
    """Argument values by parameter name (positional ones in the order of names)."""
    values = dict.fromkeys(names)
    position = 0
    for a in args:
        if a.name:
            key = a.name.lstrip("@").lower()
            if key in values:
                values[key] = a.value
        elif position < len(names):
            values[names[position]] = a.value
            position += 1
    return values


def sp_odbc_getprocedurecolumns(session, args):
    v = _named(args, ["procedure_name", "procedure_owner", "procedure_qualifier", "column_name"])
    result = ProcResult()
    result.add_result(PROCEDURE_COLUMNS, _column_rows(session, v["procedure_qualifier"], v["procedure_owner"],
                                                      v["procedure_name"], v["column_name"]))
    return result


def sp_jdbc_getfunctioncolumns(session, args):
    v = _named(args, ["fn_qualifier", "fn_owner", "fn_name", "column_name"])
    result = ProcResult()
    result.add_result(PROCEDURE_COLUMNS, _column_rows(session, v["fn_qualifier"], v["fn_owner"], v["fn_name"],
                                                      v["column_name"]))
    return result


def register(procedures):
    procedures.register("sp_odbc_getprocedurecolumns", sp_odbc_getprocedurecolumns)
    procedures.register("sp_jdbc_getfunctioncolumns", sp_jdbc_getfunctioncolumns)


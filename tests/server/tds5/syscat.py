"""The system tables as the ODBC driver's catalog queries read them.

The driver answers SQLTables, SQLColumns, SQLProcedures and SQLProcedureColumns with SELECTs
over sysusers, sysobjects, syscolumns, systypes, sysprocedures and
sybsystemprocs.dbo.spt_datatype_info. sqlite has no such tables, so those SELECTs are
recognised by their FROM lists and answered here, from sqlite's tables and views (owner dbo)
and the procedures created in SQL, with the values ASE's system tables give: the type table's
ODBC 2 codes (float 6, datetime 11), sizes of unichar and univarchar in bytes, storage lengths.
Only the LIKE conditions on names and the object-type list of the query are applied.
`sp_odbc_databases` lists the server's databases.
"""

import re
import sqlite3

from . import tokens as K
from . import types as T

_PREFIX = r"(?:\[(?:[^\]]|\]\])*\]\.dbo\.)?"
_TABLES = re.compile(r"\bFROM\s+" + _PREFIX + r"sysusers\s+su\s*,\s*" + _PREFIX + r"sysobjects\s+so\s+WHERE", re.I)
_COLUMNS = re.compile(r"\bFROM\s+" + _PREFIX + r"sysusers\s+su\s*,\s*" + _PREFIX + r"sysobjects\s+so\s*,\s*"
                      + _PREFIX + r"syscolumns\s+sc\b", re.I)
_PROCEDURES = re.compile(r"\bFROM\s+" + _PREFIX + r"sysobjects\s+o\s*,\s*" + _PREFIX + r"sysprocedures\s+p\s*,\s*"
                         + _PREFIX + r"sysusers\s+u\b", re.I)
_PROCEDURE_COLUMNS = re.compile(r"\bFROM\s+" + _PREFIX + r"syscolumns\s+c\s*,\s*" + _PREFIX + r"sysobjects\s+o\s*,",
                                re.I)
_SCHEMAS = re.compile(r"\bFROM\s+sysusers\s+WHERE\s+uid\s*<\s*16384\b", re.I)
_LIKE = re.compile(r"(su\.name|so\.name|sc\.name|o\.name|c\.name|user_name\(o\.uid\)|'RETURN_VALUE')"
                   r"\s+LIKE\s+N'((?:[^']|'')*)'", re.I)
_TYPE_LIST = re.compile(r"\bso\.type\s+in\s*\(([^)]*)\)", re.I)
_TABLE_CAT = re.compile(r"^\s*SELECT\s+'((?:[^']|'')*)'\s+as\s+TABLE_CAT\b", re.I)
_PROCEDURE_CAT = re.compile(r"^\s*SELECT\s+(?:N'((?:[^']|'')*)'|db_name\(\))\s+as\s+PROCEDURE_CAT\b", re.I)

SYSTEM_TABLES = ("sysusers", "sysobjects", "syscolumns", "systypes", "sysprocedures")
OWNER = "dbo"

# kind -> (data_type, sql_data_type, data_precision, storage length, numeric_scale, radix)
_TYPES = {
    "bit": (-7, None, 1, 1, 0, 2), "tinyint": (-6, None, 3, 1, 0, 10), "smallint": (5, None, 5, 2, 0, 10),
    "int": (4, None, 10, 4, 0, 10), "bigint": (-5, None, 19, 8, 0, 10),
    "unsigned smallint": (5, None, 5, 2, 0, 10), "unsigned int": (4, None, 10, 4, 0, 10),
    "unsigned bigint": (-5, None, 20, 8, 0, 10), "float": (6, None, 15, 8, None, 2), "real": (7, None, 7, 4, None, 2),
    "money": (3, None, 19, 8, 4, 10), "smallmoney": (3, None, 10, 4, 4, 10),
    "datetime": (11, 9, 23, 8, 3, None), "smalldatetime": (11, 9, 16, 4, 0, None),
    "bigdatetime": (11, 9, 26, 8, 6, None), "date": (9, 9, 10, 4, None, None), "time": (10, 9, 12, 4, 3, None),
    "bigtime": (10, 9, 15, 8, 6, None), "text": (-1, None, 2147483647, 16, None, None),
    "image": (-4, None, 2147483647, 16, None, None), "unitext": (-10, None, 1073741823, 16, None, None),
    "char": (1, None, None, None, None, None), "varchar": (12, None, None, None, None, None),
    "binary": (-2, None, None, None, None, None), "varbinary": (-3, None, None, None, None, None),
    "unichar": (-8, None, None, None, None, None), "univarchar": (-9, None, None, None, None, None),
    "numeric": (2, None, None, None, None, 10), "decimal": (3, None, None, None, None, 10),
}
_TYPE_NAMES = {"unsigned smallint": "usmallint", "unsigned int": "uint", "unsigned bigint": "ubigint"}
_OCTET_KINDS = ("char", "varchar", "binary", "varbinary", "unichar", "univarchar")

TABLES_COLUMNS = [("TABLE_CAT", "varchar(255)"), ("TABLE_SCHEM", "varchar(30)"), ("TABLE_NAME", "varchar(255)"),
                  ("TABLE_TYPE", "varchar(12)"), ("REMARKS", "varchar(30)")]
COLUMNS_COLUMNS = [
    ("TABLE_CAT", "varchar(255)"), ("TABLE_SCHEM", "varchar(30)"), ("TABLE_NAME", "varchar(255)"),
    ("COLUMN_NAME", "varchar(255)"), ("DATA_TYPE", "smallint"), ("TYPE_NAME", "varchar(30)"),
    ("COLUMN_SIZE", "int"), ("BUFFER_LENGTH", "int"), ("DECIMAL_DIGITS", "smallint"),
    ("NUM_PREC_RADIX", "smallint"), ("NULLABLE", "smallint"), ("REMARKS", "varchar(30)"),
    ("COLUMN_DEF", "varchar(30)"), ("SQL_DATA_TYPE", "smallint"), ("SQL_DATETIME_SUB", "smallint"),
    ("CHAR_OCTET_LENGTH", "int"), ("ORDINAL_POSITION", "int"), ("IS_NULLABLE", "varchar(3)"),
]
PROCEDURES_COLUMNS = [
    ("PROCEDURE_CAT", "varchar(255)"), ("PROCEDURE_SCHEM", "varchar(30)"), ("PROCEDURE_NAME", "varchar(255)"),
    ("NUM_INPUT_PARAMS", "int"), ("NUM_OUTPUT_PARAMS", "int"), ("NUM_RESULT_SETS", "int"),
    ("REMARKS", "varchar(254)"), ("PROCEDURE_TYPE", "smallint"),
]
PROCEDURE_COLUMNS_COLUMNS = COLUMNS_COLUMNS[:4] + [("COLUMN_TYPE", "smallint")] + COLUMNS_COLUMNS[4:]
PROCEDURE_COLUMNS_COLUMNS = [("PROCEDURE_" + n[6:] if n.startswith("TABLE_") else n, t)
                             for n, t in PROCEDURE_COLUMNS_COLUMNS]


def raw_type(spec):
    """(DATA_TYPE, TYPE_NAME, COLUMN_SIZE, BUFFER_LENGTH, DECIMAL_DIGITS, NUM_PREC_RADIX,
    SQL_DATA_TYPE, CHAR_OCTET_LENGTH) as the system-table SELECT computes them."""
    kind = spec.kind
    data_type, sql_type, precision, length, scale, radix = _TYPES.get(kind, (12, None, None, None, None, None))
    if kind in ("numeric", "decimal"):
        precision, scale, length = spec.precision, spec.scale, spec.precision // 2 + 2
    if length is None:
        length = spec.length
    size = precision if precision is not None else length
    octets = length if kind in _OCTET_KINDS else 0
    return (data_type, _TYPE_NAMES.get(kind, kind), size, length, scale, radix,
            sql_type if sql_type is not None else data_type, octets)


def _like(pattern):
    """An ASE LIKE pattern (%, _ and [x]) as a case-insensitive regex."""
    out, i = [], 0
    while i < len(pattern):
        ch = pattern[i]
        if ch == "%":
            out.append(".*")
        elif ch == "_":
            out.append(".")
        elif ch == "[" and "]" in pattern[i + 2:i + 3]:
            out.append(re.escape(pattern[i + 1]))
            i += 2
        else:
            out.append(re.escape(ch))
        i += 1
    return re.compile("".join(out) + r"\Z", re.I | re.S)


def _conditions(text):
    """The LIKE conditions of a query part: column -> compiled pattern."""
    return {m.group(1).lower(): _like(m.group(2).replace("''", "'")) for m in _LIKE.finditer(text)}


def _matches(conditions, **values):
    return all(conditions[column].match(value) for column, value in values.items() if column in conditions)


def _objects(session):
    """(name, type) of the tables ('U'), views ('V') and system tables ('S')."""
    rows = session.conn.execute("SELECT name, type FROM sqlite_master WHERE type IN ('table', 'view') "
                                "AND name NOT LIKE 'sqlite%' ORDER BY name").fetchall()
    objects = [(name, "U" if kind == "table" else "V") for name, kind in rows]
    return objects + [(name, "S") for name in SYSTEM_TABLES]


def _table_columns(session, table):
    try:
        info = session.conn.execute('PRAGMA table_info("%s")' % table.replace('"', '')).fetchall()
    except sqlite3.Error:
        return []
    columns = []
    for row in info:
        spec = session.db.catalog.spec_for_decltype(row[2]) or T.parse_declared("varchar(255)")
        columns.append((row[0] + 1, row[1], spec))
    return columns


def _tables(session, text):
    cat = _TABLE_CAT.match(text)
    catalog = cat.group(1).replace("''", "'") if cat else session.database
    where = _conditions(text)
    lists = _TYPE_LIST.findall(text)
    kinds = set(re.findall(r"'(\w)'", lists[-1])) if lists else {"S", "U", "V"}
    label = {"S": "SYSTEM TABLE", "U": "TABLE", "V": "VIEW"}
    rows = [(catalog, OWNER, name, label[kind], None) for name, kind in _objects(session)
            if kind in kinds and _matches(where, **{"su.name": OWNER, "so.name": name})]
    rows.sort(key=lambda r: (r[3], r[0], r[1], r[2]))
    return TABLES_COLUMNS, rows


def _columns(session, text):
    cat = _TABLE_CAT.match(text)
    catalog = cat.group(1).replace("''", "'") if cat else session.database
    where = _conditions(text)
    rows = []
    for name, kind in _objects(session):
        if kind == "S" or not _matches(where, **{"su.name": OWNER, "so.name": name}):
            continue
        for ordinal, column, spec in _table_columns(session, name):
            if not _matches(where, **{"sc.name": column}):
                continue
            data_type, type_name, size, length, scale, radix, sql_type, octets = raw_type(spec)
            nullable = 1 if spec.nullable else 0
            rows.append((catalog, OWNER, name, column, data_type, type_name, size, length, scale, radix, nullable,
                         None, None, sql_type, None, octets, ordinal, "YES" if nullable else "NO"))
    rows.sort(key=lambda r: (r[0], r[1], r[2], r[16]))
    return COLUMNS_COLUMNS, rows


def _procedure_catalog(session, text):
    m = _PROCEDURE_CAT.match(text)
    return m.group(1).replace("''", "'") if m and m.group(1) is not None else session.database


def _procedures(session, text):
    catalog = _procedure_catalog(session, text)
    where = _conditions(text)
    rows = [(catalog, proc.owner, proc.name, -1, -1, -1, None, 1) for proc in session.db.sql_procedures(catalog)
            if _matches(where, **{"user_name(o.uid)": proc.owner, "o.name": proc.name})]
    rows.sort(key=lambda r: (r[0], r[1], r[2]))
    return PROCEDURES_COLUMNS, rows


def _procedure_columns(session, text):
    catalog = _procedure_catalog(session, text)
    union = re.search(r"\bUNION\s+SELECT\b", text, re.I)
    parameters, returns = (text[:union.start()], text[union.start():]) if union else (text, "")
    w1, w2 = _conditions(parameters), _conditions(returns)
    rows = []
    for proc in session.db.sql_procedures(catalog):
        names = {"user_name(o.uid)": proc.owner, "o.name": proc.name}
        if _matches(w2, **names) and _matches(w2, **{"'return_value'": "RETURN_VALUE"}):
            rows.append((catalog, proc.owner, proc.name, "RETURN_VALUE", 5, 4, "int", 10, 4, 0, 10, 1, None, None,
                         None, None, None, 0, "YES"))
        if not _matches(w1, **names):
            continue
        for ordinal, p in enumerate(proc.params, 1):
            column = "@" + p.name
            if not _matches(w1, **{"c.name": column}):
                continue
            data_type, type_name, size, length, scale, radix, sql_type, octets = raw_type(p.spec)
            rows.append((catalog, proc.owner, proc.name, column, 4 if p.is_output else 1, data_type, type_name, size,
                         length, scale, radix, 1, None, None, sql_type, None, octets, ordinal, "YES"))
    rows.sort(key=lambda r: (r[1], r[2], r[4], r[17], r[3]))
    return PROCEDURE_COLUMNS_COLUMNS, rows


def _schemas(session, text):
    return TABLES_COLUMNS, [(None, OWNER, None, None, None)]


def answer(session, text):
    """(columns, rows) when text is one of the driver's system-table queries, else None."""
    for pattern, handler in ((_COLUMNS, _columns), (_TABLES, _tables), (_PROCEDURES, _procedures),
                             (_PROCEDURE_COLUMNS, _procedure_columns), (_SCHEMAS, _schemas)):
        if pattern.search(text):
            return handler(session, text)
    return None


def write(session, out, text):
    """(token, status, count) after writing the answer of a system-table query; None for
    another statement."""
    from . import results as R
    answered = answer(session, text)
    if answered is None:
        return None
    columns, rows = answered
    cols = [K.Column(name, T.parse_declared(declared)) for name, declared in columns]
    count = R.write_result(session, out, cols, rows)
    session.last_rowcount = count
    return K.TOK_DONE, (0 if session.nocount else K.DONE_COUNT), count


def sp_odbc_databases(session, args):
    from .catalog import ProcResult
    result = ProcResult()
    result.add_result([("DATABASE_NAME", "varchar(30)")], [(name,) for name in sorted(session.db.databases)])
    return result


def register(procedures):
    procedures.register("sp_odbc_databases", sp_odbc_databases)

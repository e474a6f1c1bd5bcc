"""The system tables as the ODBC driver's catalog queries read them.

The driver answers SQLTables, SQLColumns, SQLProcedures and SQLProcedureColumns with SELECTs
over sysusers, sysobjects, syscolumns, systypes, sysprocedures and
sybsystemprocs.dbo.spt_datatype_info. sqlite has no such tables, so those SELECTs are
recognised by their FROM lists and answered here, from sqlite's tables and views (owner dbo)
and the procedures created in SQL, with the values ASE's system tables give: the type table's
ODBC 2 codes (float 6, datetime 11), sizes of unichar and univarchar in bytes, storage lengths.
Only the LIKE conditions on names and the object-type list of the query are applied.
`sp_odbc_databases` lists the server's databases; the other sp_odbc_* catalog procedures
answer from sqlite's keys, indexes and foreign keys (every privilege is granted by and to the
owner).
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
_LIKE = re.compile(r"(su\.name|so\.name|sc\.name|o\.name|c\.name|u\.name|user_name\(o\.uid\)|'RETURN_VALUE')"
                   r"\s+LIKE\s+N'((?:[^']|'')*)'", re.I)
_TYPE_LIST = re.compile(r"\bso\.type\s+in\s*\(([^)]*)\)", re.I)
_TABLE_CAT = re.compile(r"^\s*SELECT\s+'((?:[^']|'')*)'\s+as\s+TABLE_CAT\b", re.I)
_OWNER_OBJECT = re.compile(r"^\s*select\s+so\.name\s+from\s+sysusers\s+su\s*,\s*sysobjects\s+so\s+where(?:\s+su\.gid\s*=\s*0\s+and)?"
                           r"\s+su\.uid\s*=\s*so\.uid\s+and\s+su\.name\s*=\s*'((?:[^']|'')*)'\s+and\s+so\.name\s*=\s*"
                           r"'((?:[^']|'')*)'\s*$", re.I)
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
            if _matches(where, **{"user_name(o.uid)": proc.owner, "u.name": proc.owner, "o.name": proc.name})]
    rows.sort(key=lambda r: (r[0], r[1], r[2]))
    return PROCEDURES_COLUMNS, rows


def _procedure_columns(session, text):
    catalog = _procedure_catalog(session, text)
    union = re.search(r"\bUNION\s+SELECT\b", text, re.I)
    parameters, returns = (text[:union.start()], text[union.start():]) if union else (text, "")
    w1, w2 = _conditions(parameters), _conditions(returns)
    rows = []
    for proc in session.db.sql_procedures(catalog):
        names = {"user_name(o.uid)": proc.owner, "u.name": proc.owner, "o.name": proc.name}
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


def _owner_object(session, text):
    m = _OWNER_OBJECT.match(text)
    owner, name = m.group(1).replace("''", "'"), m.group(2).replace("''", "'")
    found = owner == OWNER and any(n.lower() == name.lower() for n, kind in _objects(session) if kind != "S")
    return [("name", "varchar(255)")], [(name,)] if found else []


def answer(session, text):
    """(columns, rows) when text is one of the driver's system-table queries, else None."""
    if _OWNER_OBJECT.match(text):
        return _owner_object(session, text)
    for pattern, handler in ((_COLUMNS, _columns), (_TABLES, _tables), (_PROCEDURE_COLUMNS, _procedure_columns),
                             (_PROCEDURES, _procedures), (_SCHEMAS, _schemas)):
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


def _args(args, names):
    from .procs import _named
    return _named(args, names)


def _table(session, name):
    """The table's name as created, or None."""
    if name is None:
        return None
    return next((n for n, kind in _objects(session) if kind != "S" and n.lower() == str(name).lower()), None)


def _key_columns(session, table):
    """(ordinal, name, spec) of the table's primary-key columns in key order."""
    info = session.conn.execute('PRAGMA table_info("%s")' % table.replace('"', '')).fetchall()
    keyed = sorted((r[5], r[1]) for r in info if r[5] > 0)
    columns = {name: (ordinal, spec) for ordinal, name, spec in _table_columns(session, table)}
    return [(columns[name][0], name, columns[name][1]) for _, name in keyed]


def _catalog_of(session, qualifier):
    return qualifier or session.database


def _result(columns, rows):
    from .catalog import ProcResult
    result = ProcResult()
    result.add_result(columns, rows)
    return result


def sp_odbc_primarykey(session, args):
    v = _args(args, ["table_name", "table_owner", "table_qualifier"])
    table = _table(session, v["table_name"])
    rows = []
    if table is not None and v["table_owner"] in (None, OWNER):
        rows = [(_catalog_of(session, v["table_qualifier"]), OWNER, table, name, seq, table + "_pk")
                for seq, (_, name, _spec) in enumerate(_key_columns(session, table), 1)]
    return _result([("TABLE_CAT", "varchar(255)"), ("TABLE_SCHEM", "varchar(30)"), ("TABLE_NAME", "varchar(255)"),
                    ("COLUMN_NAME", "varchar(255)"), ("KEY_SEQ", "smallint"), ("PK_NAME", "varchar(255)")], rows)


def sp_odbc_getversioncolumns(session, args):
    v = _args(args, ["table_name", "table_owner", "table_qualifier", "col_type", "scope", "nullable", "odbc_ver"])
    table = _table(session, v["table_name"])
    rows = []
    # The best row identifier is the primary key; the server keeps no row-version columns.
    if table is not None and v["table_owner"] in (None, OWNER) and str(v["col_type"]).upper() == "R":
        scope = 0 if str(v["scope"]).upper() == "C" else 1
        for _, name, spec in _key_columns(session, table):
            data_type, type_name, size, length, digits, _radix, _sql, _octets = raw_type(spec)
            rows.append((scope, name, data_type, type_name, size, length, digits, 1))
    return _result([("SCOPE", "smallint"), ("COLUMN_NAME", "varchar(255)"), ("DATA_TYPE", "smallint"),
                    ("TYPE_NAME", "varchar(30)"), ("COLUMN_SIZE", "int"), ("BUFFER_LENGTH", "int"),
                    ("DECIMAL_DIGITS", "smallint"), ("PSEUDO_COLUMN", "smallint")], rows)


def sp_odbc_getindexinfo(session, args):
    v = _args(args, ["table_name", "table_owner", "table_qualifier", "index_name", "is_unique", "accuracy"])
    table = _table(session, v["table_name"])
    rows = []
    if table is not None and v["table_owner"] in (None, OWNER):
        names = _like(v["index_name"] or "%")
        only_unique = str(v["is_unique"]).upper() == "Y"
        catalog = _catalog_of(session, v["table_qualifier"])
        for _seq, index, unique, _origin, _partial in session.conn.execute(
                'PRAGMA index_list("%s")' % table.replace('"', '')).fetchall():
            if (only_unique and not unique) or not names.match(index):
                continue
            for seqno, _cid, column in session.conn.execute('PRAGMA index_info("%s")' % index.replace('"', '')):
                rows.append((catalog, OWNER, table, 0 if unique else 1, table, index, 3, seqno + 1, column, "A",
                             None, None, None))
    rows.sort(key=lambda r: (r[3], r[6], r[5], r[7]))
    return _result([("TABLE_CAT", "varchar(255)"), ("TABLE_SCHEM", "varchar(30)"), ("TABLE_NAME", "varchar(255)"),
                    ("NON_UNIQUE", "smallint"), ("INDEX_QUALIFIER", "varchar(255)"), ("INDEX_NAME", "varchar(255)"),
                    ("TYPE", "smallint"), ("ORDINAL_POSITION", "smallint"), ("COLUMN_NAME", "varchar(255)"),
                    ("ASC_OR_DESC", "varchar(1)"), ("CARDINALITY", "int"), ("PAGES", "int"),
                    ("FILTER_CONDITION", "varchar(255)")], rows)


_PRIVILEGES = ("DELETE", "INSERT", "REFERENCES", "SELECT", "UPDATE")


def sp_odbc_gettableprivileges(session, args):
    v = _args(args, ["table_name", "table_owner", "table_qualifier", "odbc_ver"])
    names, owners = _like(v["table_name"] or "%"), _like(v["table_owner"] or "%")
    catalog = _catalog_of(session, v["table_qualifier"])
    rows = [(catalog, OWNER, name, OWNER, OWNER, privilege, "YES")
            for name, kind in _objects(session) if kind != "S" and names.match(name) and owners.match(OWNER)
            for privilege in _PRIVILEGES]
    return _result([("TABLE_CAT", "varchar(255)"), ("TABLE_SCHEM", "varchar(30)"), ("TABLE_NAME", "varchar(255)"),
                    ("GRANTOR", "varchar(30)"), ("GRANTEE", "varchar(30)"), ("PRIVILEGE", "varchar(30)"),
                    ("IS_GRANTABLE", "varchar(3)")], rows)


def sp_odbc_getcolumnprivileges(session, args):
    v = _args(args, ["table_name", "table_owner", "table_qualifier", "column_name"])
    table = _table(session, v["table_name"])
    rows = []
    if table is not None and v["table_owner"] in (None, OWNER):
        columns = _like(v["column_name"] or "%")
        catalog = _catalog_of(session, v["table_qualifier"])
        rows = [(catalog, OWNER, table, column, OWNER, OWNER, privilege, "YES")
                for _, column, _spec in _table_columns(session, table) if columns.match(column)
                for privilege in ("INSERT", "REFERENCES", "SELECT", "UPDATE")]
    return _result([("TABLE_CAT", "varchar(255)"), ("TABLE_SCHEM", "varchar(30)"), ("TABLE_NAME", "varchar(255)"),
                    ("COLUMN_NAME", "varchar(255)"), ("GRANTOR", "varchar(30)"), ("GRANTEE", "varchar(30)"),
                    ("PRIVILEGE", "varchar(30)"), ("IS_GRANTABLE", "varchar(3)")], rows)


def sp_odbc_fkeys(session, args):
    v = _args(args, ["pktable_name", "pktable_owner", "pktable_qualifier", "fktable_name", "fktable_owner",
                     "fktable_qualifier"])
    pk_wanted, fk_wanted = _table(session, v["pktable_name"]), _table(session, v["fktable_name"])
    rows = []
    if (v["pktable_name"] is None or pk_wanted) and (v["fktable_name"] is None or fk_wanted):
        pk_catalog = _catalog_of(session, v["pktable_qualifier"])
        fk_catalog = _catalog_of(session, v["fktable_qualifier"])
        for fk_table, kind in _objects(session):
            if kind != "U" or (fk_wanted and fk_table != fk_wanted):
                continue
            for key, seq, parent, column, target, _upd, _del, _match in session.conn.execute(
                    'PRAGMA foreign_key_list("%s")' % fk_table.replace('"', '')).fetchall():
                pk_table = _table(session, parent)
                if pk_table is None or (pk_wanted and pk_table != pk_wanted):
                    continue
                if target is None:
                    keys = _key_columns(session, pk_table)
                    target = keys[seq][1] if seq < len(keys) else None
                rows.append((pk_catalog, OWNER, pk_table, target, fk_catalog, OWNER, fk_table, column, seq + 1, 1, 1,
                             "%s_fk%d" % (fk_table, key), pk_table + "_pk", 7))
    rows.sort(key=lambda r: (r[6], r[8]) if fk_wanted is None or pk_wanted else (r[2], r[8]))
    return _result([("PKTABLE_CAT", "varchar(255)"), ("PKTABLE_SCHEM", "varchar(30)"),
                    ("PKTABLE_NAME", "varchar(255)"), ("PKCOLUMN_NAME", "varchar(255)"),
                    ("FKTABLE_CAT", "varchar(255)"), ("FKTABLE_SCHEM", "varchar(30)"),
                    ("FKTABLE_NAME", "varchar(255)"), ("FKCOLUMN_NAME", "varchar(255)"), ("KEY_SEQ", "smallint"),
                    ("UPDATE_RULE", "smallint"), ("DELETE_RULE", "smallint"), ("FK_NAME", "varchar(255)"),
                    ("PK_NAME", "varchar(255)"), ("DEFERRABILITY", "smallint")], rows)


def register(procedures):
    procedures.register("sp_odbc_databases", sp_odbc_databases)
    procedures.register("sp_odbc_primarykey", sp_odbc_primarykey)
    procedures.register("sp_odbc_getversioncolumns", sp_odbc_getversioncolumns)
    procedures.register("sp_odbc_getindexinfo", sp_odbc_getindexinfo)
    procedures.register("sp_odbc_gettableprivileges", sp_odbc_gettableprivileges)
    procedures.register("sp_odbc_getcolumnprivileges", sp_odbc_getcolumnprivileges)
    procedures.register("sp_odbc_fkeys", sp_odbc_fkeys)

"""The catalog procedures, answered from the system tables of systables.py.

The ASE ODBC and JDBC procedures (sp_odbc_*, sp_jdbc_stored_procedures) name their columns
as ODBC 3 does; FreeTDS's (sp_tables, sp_columns, sp_pkeys, ...) as ODBC 2 does
(TABLE_QUALIFIER, TABLE_OWNER, PRECISION, ...), which FreeTDS renames itself. A procedure called
with a database prefix (`[db].dbo.sp_odbc_tables`, `db..sp_tables`) reads that database; a
qualifier argument overrides it. A procedure that names one table that does not exist raises
"Object does not exist in this database." (17461), which the driver turns into an empty answer.
"""

from . import catalog as CAT
from . import procs as P
from . import systables as SYS
from . import types as T

OBJECT_MISSING = 17461


def _sql_text(value):
    return "'%s'" % str(value).replace("'", "''")


def _pattern(value):
    return "%" if value is None or value == "" else str(value)


def _database(session, qualifier):
    """The database a call reads: its qualifier argument, the prefix it was called with, or
    the current one. An unknown qualifier is an error, as on the server."""
    name = qualifier or getattr(session, "call_database", None) or session.database
    match = session.db.find_database(name)
    if match is None:
        raise T.TypeError_(18039, "Table qualifier must be name of current database.")
    return match


def _rows(session, database, text):
    """Rows of a SELECT over the system tables; {p} stands for the database prefix."""
    return SYS.evaluate(session, text.replace("{p}", "[%s].dbo." % database))[1]


def _result(columns, rows):
    result = CAT.ProcResult()
    result.add_result(columns, rows)
    return result


def _objects(session, database, name, owner, types):
    """(owner, name, type, id) of the objects whose name and owner match the patterns."""
    return [(o, n, t.strip(), i) for o, n, t, i in _rows(
        session, database,
        "SELECT su.name, so.name, so.type, so.id FROM {p}sysusers su, {p}sysobjects so WHERE su.uid = so.uid "
        "AND so.name LIKE %s AND su.name LIKE %s AND so.type IN (%s) ORDER BY so.type, su.name, so.name"
        % (_sql_text(_pattern(name)), _sql_text(_pattern(owner)), ", ".join(_sql_text(t) for t in types)))]


def _table(session, database, name, owner, must_exist=True):
    """(owner, name, id) of one table or view named exactly; None (or the error) when missing."""
    found = [o for o in _objects(session, database, str(name or "").replace("[", "[[]").replace("_", "[_]")
                                 .replace("%", "[%]"), owner, ("U", "V", "S"))] if name else []
    if owner is None and len(found) > 1:
        found = [o for o in found if o[0] == SYS.current_user(session)] or found[:1]
    if not found:
        if must_exist:
            raise T.TypeError_(OBJECT_MISSING, "Object does not exist in this database.")
        return None
    owner_name, table, _type, oid = found[0]
    return owner_name, table, oid


_TABLE_TYPES = {"S": "SYSTEM TABLE", "U": "TABLE", "V": "VIEW"}


def _type_list(value):
    """The object types of a table-type argument such as "'TABLE','VIEW'"."""
    if value is None or str(value).strip() in ("", "%"):
        return ("S", "U", "V")
    words = {w.strip().strip("'\"").upper() for w in str(value).split(",")}
    return tuple(t for t, label in _TABLE_TYPES.items() if label in words) or ("-",)


def _tables(session, args, names):
    v = P._named(args, ["table_name", "table_owner", "table_qualifier", "table_type"])
    database = _database(session, v["table_qualifier"])
    rows = [(database, owner, name, _TABLE_TYPES[kind], None)
            for owner, name, kind, _id in _objects(session, database, v["table_name"], v["table_owner"],
                                                   _type_list(v["table_type"]))]
    rows.sort(key=lambda r: (r[3], r[1], r[2]))
    return _result(list(zip(names, ["varchar(255)", "varchar(30)", "varchar(255)", "varchar(12)",
                                    "varchar(254)"])), rows)


ODBC_TABLES = ["TABLE_CAT", "TABLE_SCHEM", "TABLE_NAME", "TABLE_TYPE", "REMARKS"]
V2_TABLES = ["TABLE_QUALIFIER", "TABLE_OWNER", "TABLE_NAME", "TABLE_TYPE", "REMARKS"]

_COLUMNS_TEXT = (
    "SELECT su.name, so.name, sc.name, sdti.data_type, st.name, "
    "CASE WHEN sc.prec IS NULL THEN (CASE WHEN sdti.data_precision IS NULL THEN sc.length ELSE sdti.data_precision "
    "END) ELSE sc.prec END, sc.length, CASE WHEN sc.scale IS NULL THEN sdti.numeric_scale ELSE sc.scale END, "
    "sdti.numeric_radix, CASE WHEN sc.status & 8 = 8 THEN 1 ELSE 0 END, "
    "CASE WHEN sdti.sql_data_type IS NULL THEN sdti.data_type ELSE sdti.sql_data_type END, "
    "CASE WHEN sc.type IN (47, 39, 45, 37, 35, 34, 135, 155) THEN sc.length ELSE 0 END, sc.colid, sc.status "
    "FROM {p}sysusers su, {p}sysobjects so, {p}syscolumns sc, sybsystemprocs.dbo.spt_datatype_info sdti, "
    "{p}systypes st WHERE su.uid = so.uid AND so.id = sc.id AND sc.usertype = st.usertype AND "
    "st.type = sdti.ss_dtype AND so.type IN ('S', 'U', 'V') AND so.name LIKE %s AND su.name LIKE %s "
    "AND sc.name LIKE %s ORDER BY su.name, so.name, sc.colid")


def _column_rows(session, database, table, owner, column):
    rows = []
    for (own, name, cname, data_type, type_name, size, length, digits, radix, nullable, sql_type, octets, colid,
         status) in _rows(session, database, _COLUMNS_TEXT % (_sql_text(_pattern(table)), _sql_text(_pattern(owner)),
                                                                _sql_text(_pattern(column)))):
        if status & 0x80:
            type_name += " identity"
        rows.append((database, own, name, cname, data_type, type_name, size, length, digits, radix, nullable, None,
                     None, sql_type, None, octets, colid, "YES" if nullable else "NO"))
    return rows


_COLUMN_TYPES = ["varchar(255)", "varchar(30)", "varchar(255)", "varchar(255)", "smallint", "varchar(30)", "int",
                 "int", "smallint", "smallint", "smallint", "varchar(254)", "varchar(255)", "smallint", "smallint",
                 "int", "int", "varchar(3)"]
ODBC_COLUMNS = ["TABLE_CAT", "TABLE_SCHEM", "TABLE_NAME", "COLUMN_NAME", "DATA_TYPE", "TYPE_NAME", "COLUMN_SIZE",
                "BUFFER_LENGTH", "DECIMAL_DIGITS", "NUM_PREC_RADIX", "NULLABLE", "REMARKS", "COLUMN_DEF",
                "SQL_DATA_TYPE", "SQL_DATETIME_SUB", "CHAR_OCTET_LENGTH", "ORDINAL_POSITION", "IS_NULLABLE"]
V2_COLUMNS = ["TABLE_QUALIFIER", "TABLE_OWNER", "TABLE_NAME", "COLUMN_NAME", "DATA_TYPE", "TYPE_NAME", "PRECISION",
              "LENGTH", "SCALE", "RADIX"] + ODBC_COLUMNS[10:]


def _columns(session, args, names):
    v = P._named(args, ["table_name", "table_owner", "table_qualifier", "column_name"])
    database = _database(session, v["table_qualifier"])
    rows = _column_rows(session, database, v["table_name"], v["table_owner"], v["column_name"])
    return _result(list(zip(names, _COLUMN_TYPES)), rows)


def _indexes(session, database, table):
    """(name, unique, origin, [columns]) of a table's indexes; origin 'pk', 'u' or 'c'."""
    out = []
    for _seq, index, unique, origin, _partial in session.conn.execute(
            'PRAGMA %s.index_list("%s")' % (session.schema(database), table.replace('"', '""'))).fetchall():
        out.append((index, bool(unique), origin, SYS.index_columns(session, index, database)))
    return out


def _stored(session, database, owner, table):
    """The sqlite name of owner's table: its own when another owner's table holds the name."""
    return SYS.directory(session.db).shadow(database, owner, table) or table


def _key(session, database, table):
    """The columns of the primary key, else of the first unique index (the best row id)."""
    indexes = _indexes(session, database, table)
    for wanted in ("pk", None):
        for index, unique, origin, columns in indexes:
            if (wanted is None and unique) or origin == wanted:
                return index, columns
    return None, []


def _primary_keys(session, args, names):
    v = P._named(args, ["table_name", "table_owner", "table_qualifier"])
    database = _database(session, v["table_qualifier"])
    found = _table(session, database, v["table_name"], v["table_owner"], must_exist=names[0] == "TABLE_CAT")
    rows = []
    if found is not None:
        owner, table, _oid = found
        index, columns = next(((i, c) for i, _u, origin, c in _indexes(session, database, _stored(session, database, owner, table))
                               if origin == "pk"), (None, []))
        rows = [(database, owner, table, column, seq, table + "_pk") for seq, column in enumerate(columns, 1)]
    return _result(list(zip(names, ["varchar(255)", "varchar(30)", "varchar(255)", "varchar(255)", "smallint",
                                    "varchar(255)"])), rows)


def _type_of(session, database, owner, table, column):
    """(data_type, type_name, size, length, digits) of one column, from syscolumns."""
    row = next(r for r in _column_rows(session, database, _exact(table), _exact(owner), _exact(column)))
    return row[4], row[5], row[6], row[7], row[8]


def _exact(name):
    return str(name).replace("[", "[[]").replace("_", "[_]").replace("%", "[%]")


def _special_columns(session, args, names):
    keys = ["table_name", "table_owner", "table_qualifier", "col_type", "scope", "nullable", "odbc_ver"]
    v = P._named(args, keys)
    database = _database(session, v["table_qualifier"])
    owner, table, _oid = _table(session, database, v["table_name"], v["table_owner"])
    scope = 0 if str(v["scope"]).upper() == "C" else 1
    if str(v["col_type"]).upper() == "V":
        columns = [c for c in _timestamp_columns(session, database, table)]
        scope = None
    else:
        columns = _key(session, database, _stored(session, database, owner, table))[1]
    rows = []
    for column in columns:
        data_type, type_name, size, length, digits = _type_of(session, database, owner, table, column)
        rows.append((scope, column, data_type, type_name, size, length, digits, 1))
    return _result(list(zip(names, ["smallint", "varchar(255)", "smallint", "varchar(30)", "int", "int", "smallint",
                                    "smallint"])), rows)


def _timestamp_columns(session, database, table):
    return [name for name, in _rows(session, database,
                                    "SELECT sc.name FROM {p}syscolumns sc, {p}sysobjects so WHERE sc.id = so.id AND "
                                    "so.name = %s AND sc.usertype = 80 ORDER BY sc.colid" % _sql_text(table))]


def _statistics(session, args, names):
    v = P._named(args, ["table_name", "table_owner", "table_qualifier", "index_name", "is_unique", "accuracy"])
    database = _database(session, v["table_qualifier"])
    owner, table, _oid = _table(session, database, v["table_name"], v["table_owner"])
    index_names = SYS._like_rx(_pattern(v["index_name"]))
    only_unique = str(v["is_unique"]).upper() == "Y"
    rows = []
    for index, unique, _origin, columns in _indexes(session, database, _stored(session, database, owner, table)):
        if (only_unique and not unique) or not index_names.match(index):
            continue
        for seq, column in enumerate(columns, 1):
            rows.append((database, owner, table, 0 if unique else 1, table, index, 3, seq, column, "A", None, None,
                         None))
    rows.sort(key=lambda r: (r[3], r[6], r[5], r[7]))
    return _result(list(zip(names, ["varchar(255)", "varchar(30)", "varchar(255)", "smallint", "varchar(255)",
                                    "varchar(255)", "smallint", "smallint", "varchar(255)", "char(1)", "int", "int",
                                    "varchar(255)"])), rows)


def _foreign_keys(session, args, names):
    v = P._named(args, ["pktable_name", "pktable_owner", "pktable_qualifier", "fktable_name", "fktable_owner",
                        "fktable_qualifier"])
    pk_db = _database(session, v["pktable_qualifier"])
    fk_db = _database(session, v["fktable_qualifier"])
    pk_wanted = _table(session, pk_db, v["pktable_name"], v["pktable_owner"], False) if v["pktable_name"] else None
    fk_wanted = _table(session, fk_db, v["fktable_name"], v["fktable_owner"], False) if v["fktable_name"] else None
    rows = []
    if (v["pktable_name"] is None or pk_wanted) and (v["fktable_name"] is None or fk_wanted):
        candidates = [fk_wanted] if fk_wanted else [(o, n, i) for o, n, _t, i in _objects(session, fk_db, None, None,
                                                                                         ("U",))]
        for fk_owner, fk_table, _fid in candidates:
            for key, seq, parent, column, target, _upd, _del, _match in session.conn.execute(
                    'PRAGMA %s.foreign_key_list("%s")' % (session.schema(fk_db), fk_table.replace('"', '""'))).fetchall():
                pk = _table(session, pk_db, parent, None, False)
                if pk is None or (pk_wanted and pk[1] != pk_wanted[1]):
                    continue
                if target is None:
                    keys = next((c for _i, _u, origin, c in _indexes(session, pk_db, pk[1]) if origin == "pk"), [])
                    target = keys[seq] if seq < len(keys) else None
                rows.append((pk_db, pk[0], pk[1], target, fk_db, fk_owner, fk_table, column, seq + 1, 1, 1,
                             "%s_fk%d" % (fk_table, key), pk[1] + "_pk", 7))
    rows.sort(key=lambda r: (r[6], r[8]) if fk_wanted is None or pk_wanted else (r[2], r[8]))
    return _result(list(zip(names, ["varchar(255)", "varchar(30)", "varchar(255)", "varchar(255)", "varchar(255)",
                                    "varchar(30)", "varchar(255)", "varchar(255)", "smallint", "smallint", "smallint",
                                    "varchar(255)", "varchar(255)", "smallint"])), rows)


_PRIVILEGES = {151: "REFERENCES", 193: "SELECT", 195: "INSERT", 196: "DELETE", 197: "UPDATE"}


def _privileges(session, database, table, column=None):
    """(grantor, grantee, privilege, grantable) of a table (or one column): the owner holds every
    privilege; others what GRANT gave them (a column grant covers the column only)."""
    owner, name, oid = table
    rows = [(owner, owner, p, "YES") for p in sorted(_PRIVILEGES.values())]
    for grantor, grantee, action, columns, kind in _rows(
            session, database, "SELECT g.name, u.name, p.action, p.columns, p.protecttype FROM {p}sysprotects p, "
                               "{p}sysusers u, {p}sysusers g WHERE p.uid = u.uid AND p.grantor = g.uid AND "
                               "p.id = %d" % oid):
        if columns is not None and (column is None or columns.lower() != column.lower()):
            continue
        rows.append((grantor, grantee, _PRIVILEGES[action], "YES" if kind == 0 else "NO"))
    return sorted(set(rows), key=lambda r: (r[2], r[1]))


def _table_privileges(session, args, names):
    v = P._named(args, ["table_name", "table_owner", "table_qualifier", "odbc_ver"])
    database = _database(session, v["table_qualifier"])
    rows = []
    for owner, name, _kind, oid in _objects(session, database, v["table_name"], v["table_owner"], ("U", "V")):
        rows += [(database, owner, name) + p for p in _privileges(session, database, (owner, name, oid))]
    return _result(list(zip(names, ["varchar(255)", "varchar(30)", "varchar(255)", "varchar(30)", "varchar(30)",
                                    "varchar(30)", "varchar(3)"])), rows)


def _column_privileges(session, args, names):
    v = P._named(args, ["table_name", "table_owner", "table_qualifier", "column_name"])
    database = _database(session, v["table_qualifier"])
    found = _table(session, database, v["table_name"], v["table_owner"])
    rows = []
    for row in _column_rows(session, database, _exact(found[1]), _exact(found[0]), v["column_name"]):
        rows += [(database, found[0], found[1], row[3]) + p for p in _privileges(session, database, found, row[3])
                 if p[2] != "DELETE"]
    return _result(list(zip(names, ["varchar(255)", "varchar(30)", "varchar(255)", "varchar(255)", "varchar(30)",
                                    "varchar(30)", "varchar(30)", "varchar(3)"])), rows)


def _procedures(session, args, names, version=0):
    v = P._named(args, ["sp_name", "sp_owner", "sp_qualifier"])
    database = _database(session, v["sp_qualifier"])
    rows = [(database, owner, name + ";1", -1, -1, -1, None, 2 if version else 1)
            for owner, name, _t, _i in _objects(session, database, v["sp_name"], v["sp_owner"], ("P",))]
    rows.sort(key=lambda r: (r[1], r[2]))
    return _result(list(zip(names, ["varchar(255)", "varchar(30)", "varchar(255)", "int", "int", "int",
                                    "varchar(254)", "smallint"])), rows)


def sp_jdbc_stored_procedures(session, args):
    v = P._named(args, ["sp_qualifier", "sp_owner", "sp_name", "column_name", "is_function"])
    database = _database(session, v["sp_qualifier"])
    if str(v["is_function"]) == "1":   # the server has no SQL functions
        return _result([("FUNCTION_CAT", "varchar(255)"), ("FUNCTION_SCHEM", "varchar(30)"),
                        ("FUNCTION_NAME", "varchar(255)"), ("REMARKS", "varchar(254)"), ("FUNCTION_TYPE", "smallint"),
                        ("SPECIFIC_NAME", "varchar(255)")], [])
    rows = [(database, owner, name + ";1", None, None, None, None, 1)
            for owner, name, _t, _i in _objects(session, database, v["sp_name"], v["sp_owner"], ("P",))]
    return _result([("PROCEDURE_CAT", "varchar(255)"), ("PROCEDURE_SCHEM", "varchar(30)"),
                    ("PROCEDURE_NAME", "varchar(255)"), ("RESERVED1", "int"), ("RESERVED2", "int"),
                    ("RESERVED3", "int"), ("REMARKS", "varchar(254)"), ("PROCEDURE_TYPE", "smallint")], rows)


def _sproc_columns(session, args):
    v = P._named(args, ["procedure_name", "procedure_owner", "procedure_qualifier", "column_name"])
    rows = P._column_rows(session, v["procedure_qualifier"], v["procedure_owner"], v["procedure_name"],
                          v["column_name"])
    names = ["PROCEDURE_QUALIFIER", "PROCEDURE_OWNER", "PROCEDURE_NAME", "COLUMN_NAME", "COLUMN_TYPE", "DATA_TYPE",
             "TYPE_NAME", "PRECISION", "LENGTH", "SCALE", "RADIX", "NULLABLE", "REMARKS", "COLUMN_DEF",
             "SQL_DATA_TYPE", "SQL_DATETIME_SUB", "CHAR_OCTET_LENGTH", "ORDINAL_POSITION", "IS_NULLABLE"]
    return _result([(n, t) for n, (_o, t) in zip(names, P.PROCEDURE_COLUMNS)], rows)


# SQLGetTypeInfo's rows: type name, ODBC data type, precision, literal prefix and suffix, create
# parameters, case sensitive, searchable, unsigned, money, minimum and maximum scale, radix
_TYPE_INFO = [
    ("bit", -7, 1, None, None, None, 0, 2, None, 0, 0, 0, None),
    ("tinyint", -6, 3, None, None, None, 0, 2, 1, 0, 0, 0, 10),
    ("bigint", -5, 19, None, None, None, 0, 2, 0, 0, 0, 0, 10),
    ("ubigint", -5, 20, None, None, None, 0, 2, 1, 0, 0, 0, 10),
    ("image", -4, 2147483647, "0x", None, None, 0, 0, None, 0, None, None, None),
    ("varbinary", -3, 255, "0x", None, "max length", 0, 2, None, 0, None, None, None),
    ("binary", -2, 255, "0x", None, "length", 0, 2, None, 0, None, None, None),
    ("text", -1, 2147483647, "'", "'", None, 1, 1, None, 0, None, None, None),
    ("char", 1, 255, "'", "'", "length", 1, 3, None, 0, None, None, None),
    ("numeric", 2, 38, None, None, "precision,scale", 0, 2, 0, 0, 0, 38, 10),
    ("decimal", 3, 38, None, None, "precision,scale", 0, 2, 0, 0, 0, 38, 10),
    ("money", 3, 19, "$", None, None, 0, 2, 0, 1, 4, 4, 10),
    ("smallmoney", 3, 10, "$", None, None, 0, 2, 0, 1, 4, 4, 10),
    ("int", 4, 10, None, None, None, 0, 2, 0, 0, 0, 0, 10),
    ("uint", 4, 10, None, None, None, 0, 2, 1, 0, 0, 0, 10),
    ("smallint", 5, 5, None, None, None, 0, 2, 0, 0, 0, 0, 10),
    ("usmallint", 5, 5, None, None, None, 0, 2, 1, 0, 0, 0, 10),
    ("float", 6, 15, None, None, None, 0, 2, 0, 0, None, None, 2),
    ("real", 7, 7, None, None, None, 0, 2, 0, 0, None, None, 2),
    ("date", 9, 10, "'", "'", None, 0, 3, None, 0, None, None, None),
    ("time", 10, 12, "'", "'", None, 0, 3, None, 0, None, None, None),
    ("bigtime", 10, 15, "'", "'", None, 0, 3, None, 0, None, None, None),
    ("datetime", 11, 23, "'", "'", None, 0, 3, None, 0, 3, 3, None),
    ("smalldatetime", 11, 16, "'", "'", None, 0, 3, None, 0, 0, 0, None),
    ("bigdatetime", 11, 26, "'", "'", None, 0, 3, None, 0, 6, 6, None),
    ("varchar", 12, 255, "'", "'", "max length", 1, 3, None, 0, None, None, None),
    ("unichar", -8, 255, "'", "'", "length", 1, 3, None, 0, None, None, None),
    ("univarchar", -9, 255, "'", "'", "max length", 1, 3, None, 0, None, None, None),
    ("unitext", -10, 1073741823, "'", "'", None, 1, 1, None, 0, None, None, None),
]
# ODBC 3 codes of the ODBC 2 date and time types, which a client may ask for by either
_ODBC3 = {9: 91, 10: 92, 11: 93}


def sp_datatype_info(session, args):
    v = P._named(args, ["data_type", "odbcver"])
    wanted = v["data_type"]
    rows = []
    for name, code, precision, prefix, suffix, params, case, searchable, unsigned, money, lo, hi, radix in _TYPE_INFO:
        if wanted not in (None, 0) and int(wanted) not in (code, _ODBC3.get(code)):
            continue
        sql_type = 9 if code in _ODBC3 else code
        sub = {9: 1, 10: 2, 11: 3}.get(code)
        rows.append((name, code, precision, prefix, suffix, params, 1, case, searchable, unsigned, money, 0, name, lo,
                     hi, sql_type, sub, radix, None))
    rows.sort(key=lambda r: (r[1], r[0]))
    names = ["TYPE_NAME", "DATA_TYPE", "PRECISION", "LITERAL_PREFIX", "LITERAL_SUFFIX", "CREATE_PARAMS", "NULLABLE",
             "CASE_SENSITIVE", "SEARCHABLE", "UNSIGNED_ATTRIBUTE", "MONEY", "AUTO_INCREMENT", "LOCAL_TYPE_NAME",
             "MINIMUM_SCALE", "MAXIMUM_SCALE", "SQL_DATA_TYPE", "SQL_DATETIME_SUB", "NUM_PREC_RADIX",
             "INTERVAL_PRECISION"]
    types = ["varchar(30)", "smallint", "int", "varchar(32)", "varchar(32)", "varchar(32)", "smallint", "smallint",
             "smallint", "smallint", "smallint", "smallint", "varchar(128)", "smallint", "smallint", "smallint",
             "smallint", "smallint", "smallint"]
    return _result(list(zip(names, types)), rows)


_V2_KEYS = ["TABLE_QUALIFIER", "TABLE_OWNER", "TABLE_NAME", "COLUMN_NAME", "KEY_SEQ", "PK_NAME"]
_ODBC_KEYS = ["TABLE_CAT", "TABLE_SCHEM", "TABLE_NAME", "COLUMN_NAME", "KEY_SEQ", "PK_NAME"]
_FKEYS = ["PKTABLE_%s", "PKTABLE_%s", "PKTABLE_NAME", "PKCOLUMN_NAME", "FKTABLE_%s", "FKTABLE_%s", "FKTABLE_NAME",
          "FKCOLUMN_NAME", "KEY_SEQ", "UPDATE_RULE", "DELETE_RULE", "FK_NAME", "PK_NAME", "DEFERRABILITY"]
_SPECIAL = ["SCOPE", "COLUMN_NAME", "DATA_TYPE", "TYPE_NAME", "%s", "%s", "%s", "PSEUDO_COLUMN"]
_STATISTICS = ["%s", "%s", "TABLE_NAME", "NON_UNIQUE", "INDEX_QUALIFIER", "INDEX_NAME", "TYPE", "%s", "COLUMN_NAME",
               "%s", "CARDINALITY", "PAGES", "FILTER_CONDITION"]
_PRIVS = ["%s", "%s", "TABLE_NAME", "GRANTOR", "GRANTEE", "PRIVILEGE", "IS_GRANTABLE"]
_PROCS = ["%s", "%s", "PROCEDURE_NAME", "NUM_INPUT_PARAMS", "NUM_OUTPUT_PARAMS", "NUM_RESULT_SETS", "REMARKS",
          "PROCEDURE_TYPE"]


def _fill(template, *values):
    values = list(values)
    out = []
    for name in template:
        out.append(name % values.pop(0) if "%s" in name else name)
    return out


def sp_odbc_databases(session, args):
    return _result([("DATABASE_NAME", "varchar(30)")], [(name,) for name in session.db.database_names()])


def register(procedures):
    """The catalog procedures of both drivers."""
    odbc = {
        "sp_odbc_databases": sp_odbc_databases,
        "sp_odbc_tables": lambda s, a: _tables(s, a, ODBC_TABLES),
        "sp_odbc_columns": lambda s, a: _columns(s, a, ODBC_COLUMNS),
        "sp_odbc_primarykey": lambda s, a: _primary_keys(s, a, _ODBC_KEYS),
        "sp_odbc_fkeys": lambda s, a: _foreign_keys(s, a, _fill(_FKEYS, "CAT", "SCHEM", "CAT", "SCHEM")),
        "sp_odbc_getversioncolumns": lambda s, a: _special_columns(
            s, a, _fill(_SPECIAL, "COLUMN_SIZE", "BUFFER_LENGTH", "DECIMAL_DIGITS")),
        "sp_odbc_getindexinfo": lambda s, a: _statistics(
            s, a, _fill(_STATISTICS, "TABLE_CAT", "TABLE_SCHEM", "ORDINAL_POSITION", "ASC_OR_DESC")),
        "sp_odbc_gettableprivileges": lambda s, a: _table_privileges(s, a, _fill(_PRIVS, "TABLE_CAT", "TABLE_SCHEM")),
        "sp_odbc_getcolumnprivileges": lambda s, a: _column_privileges(
            s, a, _fill(["%s", "%s", "TABLE_NAME", "COLUMN_NAME"] + _PRIVS[3:], "TABLE_CAT", "TABLE_SCHEM")),
        "sp_jdbc_stored_procedures": sp_jdbc_stored_procedures,
        # FreeTDS's ODBC driver
        "sp_tables": lambda s, a: _tables(s, a, V2_TABLES),
        "sp_columns": lambda s, a: _columns(s, a, V2_COLUMNS),
        "sp_pkeys": lambda s, a: _primary_keys(s, a, _V2_KEYS),
        "sp_fkeys": lambda s, a: _foreign_keys(s, a, _fill(_FKEYS, "QUALIFIER", "OWNER", "QUALIFIER", "OWNER")),
        "sp_special_columns": lambda s, a: _special_columns(s, a, _fill(_SPECIAL, "PRECISION", "LENGTH", "SCALE")),
        "sp_statistics": lambda s, a: _statistics(
            s, a, _fill(_STATISTICS, "TABLE_QUALIFIER", "TABLE_OWNER", "SEQ_IN_INDEX", "COLLATION")),
        "sp_stored_procedures": lambda s, a: _procedures(s, a, _fill(_PROCS, "PROCEDURE_QUALIFIER",
                                                                     "PROCEDURE_OWNER")),
        "sp_sproc_columns": _sproc_columns,
        "sp_table_privileges": lambda s, a: _table_privileges(s, a, _fill(_PRIVS, "TABLE_QUALIFIER", "TABLE_OWNER")),
        "sp_column_privileges": lambda s, a: _column_privileges(
            s, a, _fill(["%s", "%s", "TABLE_NAME", "COLUMN_NAME"] + _PRIVS[3:], "TABLE_QUALIFIER", "TABLE_OWNER")),
        "sp_datatype_info": sp_datatype_info,
    }
    for name, func in odbc.items():
        procedures.register(name, func)

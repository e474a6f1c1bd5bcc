"""Result sets: rewriting ASE SELECT text for sqlite, typing the columns, and writing
ROWFMT/ROWFMT2, the browse-mode tokens and the rows."""

import itertools
import re
import sqlite3

from . import grants as G
from . import sqltext as Q
from . import tokens as K
from . import types as T

_GLOBAL_RX = r"@@(\w+)"


class Plan:
    """What the rewrite found out about a SELECT."""

    def __init__(self):
        self.browse = False
        self.item_specs = []    # per select item: TypeSpec from convert()/cast(), or None
        self.items = []         # (expression, alias) of the select list
        self.order = ""
        self.tables = []        # (table, alias) of FROM
        self.sources = []       # (database, owner, table, alias) of FROM, as written


def _globals(session):
    return {
        "version": T.parse_declared("varchar(255)"), "spid": T.parse_declared("smallint"),
        "unicharsize": T.parse_declared("int"), "ncharsize": T.parse_declared("int"),
        "servername": T.parse_declared("varchar(30)"), "trancount": T.parse_declared("int"),
        "identity": T.parse_declared("numeric(38,0)"), "rowcount": T.parse_declared("int"),
        "error": T.parse_declared("int"), "textsize": T.parse_declared("int"),
        "isolation": T.parse_declared("int"), "maxcharlen": T.parse_declared("int"),
        "language": T.parse_declared("varchar(30)"), "charset": T.parse_declared("varchar(30)"),
        "nestlevel": T.parse_declared("int"), "client_csname": T.parse_declared("varchar(30)"),
        "max_precision": T.parse_declared("int"), "sqlstatus": T.parse_declared("int"),
        "setrowcount": T.parse_declared("int"), "tranchained": T.parse_declared("int"),
    }


def global_value(session, name):
    from .sqlexec import VERSION_TEXT, SERVER_NAME, SqlError
    values = {
        "version": VERSION_TEXT, "spid": session.spid, "unicharsize": 2, "ncharsize": 1,
        "servername": SERVER_NAME, "trancount": session.trancount,
        "rowcount": session.last_rowcount, "error": session.last_error, "textsize": session.textsize,
        "isolation": session.isolation, "maxcharlen": 1, "language": "us_english", "charset": "utf8",
        "client_csname": "utf8", "nestlevel": session.nest_level, "max_precision": 38, "sqlstatus": 0,
        "setrowcount": session.rowcount_limit, "tranchained": 1 if session.chained else 0,
    }
    key = name.lower()
    if key == "identity":
        return session.conn.execute("select last_insert_rowid()").fetchone()[0]
    if key not in values:
        raise SqlError(137, "Must declare variable '@@%s'." % name)
    return values[key]


def user_name(session):
    """USER and user_name(): the session's user in the current database, as the catalog names
    it ("dbo" for the database owner)."""
    from .systables import current_user
    return current_user(session)


_FUNCS = [(r"\bisnull\s*\(", "ifnull("), (r"\bsum\s*\(", "hv_sum("), (r"\bavg\s*\(", "hv_avg("), (r"\bgetdate\s*\(\s*\)", "hv_getdate()"),
          (r"\bdatalength\s*\(", "length("), (r"\blen\s*\(", "length("),
          (r"\bsubstring\s*\(", "substr("), (r"\bnewid\s*\(\s*\)", "hv_newid()"),
          (r"\bsuser_name\s*\(\s*\)", None), (r"\buser_name\s*\(\s*\)", None), (r"\bdb_name\s*\(\s*\)", None)]


def _convert_to_cast(sql):
    """convert(type, expr[, style]) -> CAST(expr AS affinity); returns text and the types met."""
    for _ in range(1000):
        masked = Q.code_only(sql)
        m = re.search(r"\bconvert\s*\(", masked, re.I)
        if not m:
            break
        open_pos = m.end() - 1
        close = Q.find_close(masked, open_pos)
        if close < 0:
            break
        args = Q.split_top(sql[open_pos + 1:close])
        if len(args) < 2:
            break
        spec = T.parse_declared(args[0].strip())
        if spec is None:
            from .sqlexec import SqlError
            raise SqlError(243, "Type '%s' is not a defined system type." % args[0].strip())
        sql = sql[:m.start()] + "CAST(%s AS %s)" % (args[1].strip(), T.affinity(spec)) + sql[close + 1:]
    return sql


def item_type(expr):
    """The declared type of a select item written as convert(type, ...) or cast(... as type)."""
    m = re.match(r"^\s*convert\s*\(\s*([^,()]+(?:\(\s*\d+\s*(?:,\s*\d+\s*)?\))?)\s*,", expr, re.I)
    if m:
        return T.parse_declared(m.group(1))
    m = re.match(r"^\s*cast\s*\((.*)\s+as\s+([a-z ]+(?:\(\s*\d+\s*(?:,\s*\d+\s*)?\))?)\s*\)\s*$", expr, re.I | re.S)
    if m:
        return T.parse_declared(m.group(2))
    if re.match(r"^\s*getdate\s*\(\s*\)\s*$", expr, re.I):
        return T.parse_declared("datetime")
    return None


def variable_type(session, expr):
    """The declared type of a select item that is one local variable."""
    m = re.match(r"^\s*@(\w+)\s*$", expr)
    spec = session.var_types.get(m.group(1).lower()) if m else None
    return T.parse_declared(spec.declared(), True) if spec is not None else None


def rewrite(session, sql):
    """ASE text to sqlite text, and the Plan of a SELECT."""
    plan = Plan()
    # binary literals first: as quoted blobs they are out of the way of every later rewrite
    sql = Q.sub_code(r"(?<![\w$])0x([0-9a-fA-F]*)\b", lambda mm: "X'%s'" % (("0" if len(mm.group(1)) % 2 else "") + mm.group(1)), sql)
    masked = Q.code_only(sql)
    if re.search(r"\bfor\s+browse\s*$", masked, re.I):
        plan.browse = True
        sql = sql[:re.search(r"\bfor\s+browse\s*$", masked, re.I).start()].rstrip()
    sql = Q.alias_assignments(sql)
    # TOP n goes first: the select list's first item is the column after it (its origin).
    sql, limit = rewrite_top(sql)
    parts = Q.select_parts(sql)
    if parts is not None:
        plan.items = Q.select_items(parts[0])
        plan.item_specs = [item_type(e) or variable_type(session, e) for e, _a in plan.items]
        plan.order = parts[2]
        plan.sources = Q.from_sources(parts[1]) if parts[1] else []
        plan.tables = [(name, alias) for _database, _owner, name, alias in plan.sources]
    sql = Q.sub_code(_GLOBAL_RX, lambda mm: sql_literal(global_value(session, mm.group(1))), sql)
    for rx, repl in _FUNCS:
        if repl is None:
            if "suser" in rx:
                value = session.user
            elif "user" in rx:
                value = user_name(session)
            else:
                value = session.database
            sql = Q.sub_code(rx, sql_literal(value).replace("\\", "\\\\"), sql)
        else:
            sql = Q.sub_code(rx, repl, sql)
    sql = Q.sub_code(r"((?:^|\bselect\s+|,)\s*)user\b(?!\s*[.(\w])", lambda mm: mm.group(1) + sql_literal(user_name(session)), sql)
    sql = _convert_to_cast(sql)
    sql = session._names(sql)
    if limit is not None:
        sql = sql.rstrip() + " LIMIT %d" % limit
    if session.rowcount_limit and parts is not None and limit is None:
        sql = sql.rstrip() + " LIMIT %d" % session.rowcount_limit
    return sql, plan


def rewrite_top(sql):
    """SELECT [DISTINCT] TOP n -> LIMIT n: at the end of the statement for the outer SELECT
    (returned, so that it follows any other rewrite), before the closing parenthesis for a
    subquery."""
    limit = None
    rx = re.compile(r"(\bselect\s+(?:distinct\s+)?)top\s+(\d+)\s+", re.I)
    for _ in range(1000):
        masked = Q.code_only(sql)
        m = rx.search(masked)
        if not m:
            break
        n = int(m.group(2))
        depth = masked.count("(", 0, m.start()) - masked.count(")", 0, m.start())
        head = sql[:m.start() + len(m.group(1))]
        tail = sql[m.end():]
        if depth <= 0:
            limit = n
            sql = head + tail
            continue
        # the parenthesis that encloses the subquery closes at the first ')' at depth 0 of tail
        level = 0
        close = -1
        masked_tail = Q.code_only(tail)
        for i, ch in enumerate(masked_tail):
            if ch == "(":
                level += 1
            elif ch == ")":
                if level == 0:
                    close = i
                    break
                level -= 1
        if close < 0:
            sql = head + tail
            continue
        sql = head + tail[:close].rstrip() + " LIMIT %d" % n + tail[close:]
    return sql, limit


def sql_literal(v):
    if v is None:
        return "NULL"
    if isinstance(v, (int, float)):
        return repr(v)
    return "'" + str(v).replace("'", "''") + "'"


def probe_decltypes(session, sql):
    """Declared types of the result columns (sqlite reports them for column references), via a
    temporary view over the statement with its parameters replaced by NULL."""
    text = Q.sub_code(r"(?<![\w@])@\w+|\?", "NULL", sql)
    # a name the statement does not use: the view would hide a table of that name from it
    words = {w.lower() for w in re.findall(r"\w+", text)}
    name = "hv_probe_%d" % session.spid
    while name in words:
        name += "_"
    conn = session.conn
    try:
        conn.execute("CREATE TEMP VIEW %s AS %s" % (name, text))
    except sqlite3.Error:
        return None
    try:
        return [r[2] for r in conn.execute("PRAGMA temp.table_info(%s)" % name).fetchall()]
    finally:
        conn.execute("DROP VIEW temp.%s" % name)


def _widen(spec, values):
    """A spec inferred from values must hold every one of them."""
    if spec.kind in ("varchar", "varbinary"):
        longest = max((len(v.encode("utf-8") if isinstance(v, str) else v if isinstance(v, bytes)
                           else str(v).encode()) for v in values if v is not None), default=1)
        longest = max(longest, 1)
        if longest > 255:
            tds = T.LONGCHAR if spec.kind == "varchar" else T.LONGBINARY
            return T.TypeSpec(spec.kind, tds, longest, 0, 0, spec.usertype, True)
        return T.parse_declared("%s(%d)" % (spec.kind, longest))
    if spec.kind == "int" and any(isinstance(v, int) and not -2 ** 31 <= v < 2 ** 31 for v in values):
        return T.parse_declared("bigint")
    if spec.kind in ("int", "bigint") and any(isinstance(v, float) for v in values):
        return T.parse_declared("float")
    if spec.kind == "bigint" and any(isinstance(v, int) and not -2 ** 63 <= v < 2 ** 63 for v in values):
        return T.parse_declared("numeric(38,0)")
    return spec


def _open_spec(values):
    """The format of a column typed by its values when more rows follow than the ones seen: numbers
    at their widest kind (bigint, or float once a float was seen), anything else as text or bytes
    of the largest length a LONGCHAR or LONGBINARY declares, so that no later value is cut."""
    present = [v for v in values if v is not None]
    if present and all(isinstance(v, (int, float)) for v in present):
        return T.parse_declared("float" if any(isinstance(v, float) for v in present) else "bigint")
    if present and all(isinstance(v, bytes) for v in present):
        return T.TypeSpec("varbinary", T.LONGBINARY, 0x7FFFFFFF, 0, 0, T.UT_VARBINARY, True)
    return T.TypeSpec("varchar", T.LONGCHAR, 0x7FFFFFFF, 0, 0, T.UT_VARCHAR, True)


def describe(session, names, decltypes, plan, rows, complete=True, from_values=None):
    """Columns (tokens.Column) of a result from declared types, convert() types and values.
    rows are the whole result (complete) or its first rows; in the latter case a column without
    a declared type gets a format every later value fits (_open_spec) and its index goes to the
    list from_values."""
    columns = []
    qualifiers = []   # per column: the table or alias its reference names it by
    use_items = len(plan.items) == len(names) and not any(e.strip().endswith("*") for e, _a in plan.items)
    for i, name in enumerate(names):
        values = [r[i] for r in rows]
        spec = None
        if use_items and plan.item_specs[i] is None:
            plan.item_specs[i] = aggregate_spec(session, plan.items[i][0], plan)
        if use_items and plan.item_specs[i] is not None:
            spec = plan.item_specs[i]
        elif decltypes and i < len(decltypes):
            spec = session.db.catalog.spec_for_decltype(decltypes[i])
        if spec is None and not complete:
            spec = _open_spec(values)
            if from_values is not None:
                from_values.append(i)
        if spec is None:
            first = next((v for v in values if v is not None), None)
            spec = _widen(T.spec_for_python_value(first if first is not None else ""), values)
        if not spec.nullable and any(v is None for v in values):
            spec = T.parse_declared(spec.declared(), True) or spec
        label = name
        column = ""
        expression = False
        qualifier = None
        if use_items:
            expr, alias = plan.items[i]
            base = Q.plain_column(expr)
            if alias is None and base is None:
                label = ""
                expression = True
            elif base is not None:
                column = base
                qualifier = Q.column_qualifier(expr)
            else:
                expression = True
        columns.append(K.Column(label, spec, column=column, expression=expression))
        qualifiers.append(qualifier)
    _origins(session, columns, plan, qualifiers)
    return columns


_AGGREGATE = re.compile(r"^\s*(max|min|sum|avg|count)\s*\(\s*(?:distinct\s+|all\s+)?(.*?)\s*\)\s*$", re.I | re.S)
_SUM_TYPES = {"tinyint": "int", "smallint": "int", "int": "int", "bigint": "bigint",
              "unsigned smallint": "unsigned int", "unsigned int": "unsigned int",
              "unsigned bigint": "unsigned bigint", "money": "money", "smallmoney": "money",
              "float": "float", "real": "float"}


def aggregate_spec(session, expr, plan):
    """The result type of max/min/sum/avg/count over a column, as the server types it: max and
    min keep the column's type, sum and avg of numeric(p,s) give numeric(38,s), count int."""
    m = _AGGREGATE.match(expr)
    if not m:
        return None
    function = m.group(1).lower()
    if function == "count":
        return T.parse_declared("int", True)
    name = Q.plain_column(m.group(2))
    if name is None:
        return None
    column = None
    for table, _alias in plan.tables:
        column = table_column_types(session, table).get(name.lower())
        if column is not None:
            break
    if column is None:
        return None
    if function in ("max", "min"):
        return T.parse_declared(column.declared(), True)
    if column.kind in ("numeric", "decimal"):
        return T.parse_declared("%s(38,%d)" % (column.kind, column.scale), True)
    base = _SUM_TYPES.get(column.kind)
    return T.parse_declared(base, True) if base else None


def table_column_types(session, table):
    """Column name (lower case) -> TypeSpec of a table's declared columns."""
    try:
        info = session.conn.execute('PRAGMA table_info("%s")' % table.replace('"', '')).fetchall()
    except sqlite3.Error:
        return {}
    types = {}
    for row in info:
        spec = session.db.catalog.spec_for_decltype(row[2])
        if spec is not None:
            types[row[1].lower()] = spec
    return types


def _origins(session, columns, plan, qualifiers=None):
    """Where plain column references come from (ROWFMT2 carries each one's database, owner,
    table and column; text columns their table), and the identity column's status bit. A
    qualified reference (a.x) looks in the table it names only."""
    from .systables import identity_column, resolve_table
    if not plan.sources:
        return
    tables = []
    for database, owner, table, alias in plan.sources[:8]:
        try:
            database, owner, stored = resolve_table(session, database, owner, table)
        except sqlite3.Error:
            continue
        schema = session.schema(database) if database and session.db.find_database(database) else None
        tables.append((database, owner, table, alias, stored, table_columns(session, stored, schema)))
    for i, col in enumerate(columns):
        if col.expression:
            continue
        want = (col.column or col.name).lower()
        qualifier = (qualifiers[i] if qualifiers and i < len(qualifiers) else None) or ""
        for database, owner, table, alias, stored, cols in tables:
            if qualifier and qualifier.lower() != (alias or table).lower():
                continue
            match = next((cname for cname, _key in cols if cname.lower() == want), None)
            if match is not None:
                col.table = table
                col.catalog = database
                col.owner = owner
                col.column = match
                col.identity = identity_column(session, stored, database or None) == match.lower()
                break


def table_columns(session, table, schema=None):
    """(name, is key) of a table's columns, from sqlite (in the given schema, else the first that
    has the table)."""
    prefix = schema + "." if schema else ""
    try:
        info = session.conn.execute('PRAGMA %stable_info("%s")' % (prefix, table.replace('"', ''))).fetchall()
    except sqlite3.Error:
        return []
    return [(r[1], r[5] > 0) for r in info]


def browse_tokens(session, columns, plan):
    """TABNAME, COLINFO and ORDERBY for a FOR BROWSE query."""
    out = bytearray()
    tables = []
    for table, _alias in plan.tables:
        tables.append((table, table_columns(session, table)))
    for table, _cols in tables:
        out += K.tabname(table)
    entries = []
    for idx, col in enumerate(columns, start=1):
        tabnum = 0
        status = 0x04 if col.expression else 0
        base = None
        if not col.expression:
            want = (col.column or col.name).lower()
            for t_index, (_table, cols) in enumerate(tables, start=1):
                for cname, is_key in cols:
                    if cname.lower() == want:
                        tabnum = t_index
                        if is_key:
                            status |= 0x08
                        if col.column and col.column != col.name:
                            base = col.column
                        break
                if tabnum:
                    break
        entries.append((idx, tabnum, status, base))
    out += K.colinfo(entries)
    order = []
    for item in Q.split_top(plan.order) if plan.order.strip() else []:
        word = item.strip().split()[0] if item.strip() else ""
        if word.isdigit():
            order.append(int(word))
            continue
        for idx, col in enumerate(columns, start=1):
            if Q.unquote(word).lower() in (col.name.lower(), col.column.lower()):
                order.append(idx)
                break
    if order:
        out += K.orderby(order)
    return bytes(out)


def _text_limited(spec, textsize):
    """TEXT, IMAGE and UNITEXT values are cut to the session's SET TEXTSIZE (bytes), as the server does."""
    limit = max(textsize, 1)

    def encode(v):
        if v is None:
            return T.encode_value(spec, None)
        body = T.value_bytes(spec, v)[:limit]
        return T.encode_value(spec, body)
    return encode


def write_result(session, out, columns, rows, plan=None):
    """ROWFMT (or ROWFMT2), browse tokens, then the rows; returns the row count."""
    columns, rows = G.answer_columns(session.grants, columns, rows)
    out.write(K.rowfmt2(columns) if session.use_rowfmt2 else K.rowfmt(columns))
    if plan is not None and plan.browse:
        out.write(browse_tokens(session, columns, plan))
    count = 0
    if session.fmtonly:
        return 0
    encoders = [T.encoder(c.spec) for c in columns]
    for i, c in enumerate(columns):
        if c.spec.tds in T.TEXT_POINTER:
            encoders[i] = _text_limited(c.spec, session.textsize)
    for r in rows:
        out.write(b"\xd1" + b"".join([e(v) for e, v in zip(encoders, r)]))
        count += 1
    return count


# How many rows of a query the server reads before it sends the column formats: a result that
# ends within them is typed from all its values, a longer one by the rule of write_streamed.
LOOKAHEAD_ROWS = 1000

_NULL_MAKERS = re.compile(r"\b(?:left|right|full)\s+(?:outer\s+)?join\b|\bunion\b|\*=|=\*", re.I)


def _may_add_nulls(session, sql):
    """Whether a query may give NULL in a column whose declared type is NOT NULL: an outer join,
    a union (sqlite reports the first branch's declared types) or a view (not looked into)."""
    code = Q.code_only(sql)
    if _NULL_MAKERS.search(code):
        return True
    try:
        views = session.conn.execute("SELECT name FROM sqlite_master WHERE type = 'view' UNION ALL "
                                     "SELECT name FROM sqlite_temp_master WHERE type = 'view'").fetchall()
    except sqlite3.Error:
        return True
    words = {w.lower() for w in re.findall(r"[\w#]+", code)}
    return any(name.lower() in words for (name,) in views)


def _fitting(rows, columns, indexes, first_number):
    """The rows, checked against the numeric formats chosen from the first rows: a value of
    another kind (a float in a bigint column, text in a number column) is an error, not a value
    silently converted to the format already sent."""
    checks = [(i, columns[i].spec.kind == "float") for i in indexes if columns[i].spec.kind in ("bigint", "float")]
    if not checks:
        return rows

    def checked():
        from .sqlexec import SqlError
        for number, row in enumerate(rows, start=first_number + 1):
            for i, floats in checks:
                v = row[i]
                if v is not None and not (type(v) is int or (floats and type(v) is float)):
                    raise SqlError(7200, "Row %d: value %.40r of column %d does not fit the format %s sent "
                                         "after the first %d rows." % (number, v, i + 1, columns[i].spec.declared(),
                                                                        first_number))
            yield row
    return checked()


def write_streamed(session, out, names, decltypes, plan, rows, sql):
    """A query's result, sent while sqlite produces it (rows is an iterator over the running
    query): ROWFMT from the first LOOKAHEAD_ROWS rows, then every row as it comes. The formats
    never depend on a row not yet read: declared types as declared (NOT NULL ones nullable when
    the first rows hold a NULL, or when more rows follow and the query may add NULLs), types
    from values from the rows read (all of a short result; _open_spec for a long one). A failure
    of sqlite after some rows comes after those rows; returns the row count."""
    first = []
    failure = None
    rows = iter(rows)
    try:
        for row in itertools.islice(rows, LOOKAHEAD_ROWS + 1):
            first.append(row)
    except sqlite3.Error as e:
        failure = e
    complete = failure is not None or len(first) <= LOOKAHEAD_ROWS
    from_values = []
    columns = describe(session, names, decltypes, plan, first, complete, from_values)
    if complete:
        body = first
    else:
        if _may_add_nulls(session, sql):
            for c in columns:
                if not c.spec.nullable:
                    c.spec = T.parse_declared(c.spec.declared(), True) or c.spec
        body = itertools.chain(first, _fitting(rows, columns, from_values, len(first)))
    count = write_result(session, out, columns, body, plan)
    if failure is not None:
        raise failure
    return count

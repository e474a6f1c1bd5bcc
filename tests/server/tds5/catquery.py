"""Evaluation of SELECTs over the system tables.

A query that reads sysobjects, syscolumns, sysusers, systypes, sysprocedures, sysindexes,
sysprotects, master.dbo.sysdatabases or sybsystemprocs.dbo.spt_datatype_info runs on the
system tables of systables.py: the text is read into tokens, its ASE forms become sqlite's
(database prefixes name the tables of that database, `*=` becomes a LEFT JOIN, convert,
isnull, substring, charindex, user_name, ... become functions with ASE's semantics, LIKE
takes ASE's bracket classes) and sqlite evaluates the select list, joins and conditions.
A construct outside that set is refused with an error that names it, never guessed at.
"""

import re

from . import types as T

SYSTEM_TABLES = ("sysobjects", "sysusers", "syscolumns", "systypes", "sysprocedures", "sysindexes",
                 "sysprotects", "sysdatabases", "spt_datatype_info")

_TOKEN = re.compile(r"""
    (?P<space>\s+|--[^\n]*|/\*.*?\*/)
  | (?P<string>[Nn]?'(?:[^']|'')*')
  | (?P<bracket>\[(?:[^\]]|\]\])*\])
  | (?P<quoted>"(?:[^"]|"")*")
  | (?P<number>0x[0-9A-Fa-f]*|\d+(?:\.\d*)?(?:[eE][-+]?\d+)?|\.\d+)
  | (?P<word>[A-Za-z_@#][\w@#$]*)
  | (?P<op>\*=|=\*|<=|>=|<>|!=|!<|!>|\|\||[-+*/%=<>(),.;&|^~])
""", re.X | re.S)

# ASE function -> (sqlite function, result type: a declared type, 'arg' for the type of the
# first argument, 'args' for the combined type of the arguments)
_FUNCTIONS = {
    "convert": ("hv_convert", None), "cast": ("cast", None),
    "isnull": ("ifnull", "args"), "coalesce": ("coalesce", "args"),
    "ascii": ("hv_ascii", "int"), "char": ("hv_char", "char(1)"),
    "substring": ("hv_substring", "arg"), "charindex": ("hv_charindex", "int"),
    "upper": ("upper", "arg"), "lower": ("lower", "arg"), "ltrim": ("ltrim", "arg"), "rtrim": ("rtrim", "arg"),
    "datalength": ("length", "int"), "char_length": ("length", "int"), "abs": ("abs", "arg"),
    "user_name": ("hv_user_name", "varchar(30)"), "user_id": ("hv_user_id", "int"),
    "db_name": ("hv_db_name", "varchar(30)"), "db_id": ("hv_db_id", "int"),
    "object_id": ("hv_object_id", "int"), "object_name": ("hv_object_name", "varchar(255)"),
    "get_xtypename": ("hv_get_xtypename", "varchar(255)"), "index_col": ("hv_index_col", "varchar(255)"),
    "count": ("count", "int"), "max": ("max", "arg"), "min": ("min", "arg"),
}
_KEYWORDS = {"select", "from", "where", "and", "or", "not", "in", "like", "is", "null", "as", "case", "when", "then",
             "else", "end", "union", "all", "order", "by", "group", "having", "asc", "desc", "distinct", "between",
             "exists", "escape"}
_CLAUSE_ENDS = {"where", "group", "having", "order", "union"}


class CatalogError(Exception):
    """A catalog text the server does not evaluate; the text names the construct."""

    def __init__(self, text, number=102):
        super().__init__(text)
        self.number = number
        self.text = text


class Tok:
    __slots__ = ("kind", "text")

    def __init__(self, kind, text):
        self.kind = kind
        self.text = text

    @property
    def low(self):
        return self.text.lower()

    def __repr__(self):
        return "Tok(%s, %r)" % (self.kind, self.text)


def tokenize(text):
    tokens, pos = [], 0
    while pos < len(text):
        m = _TOKEN.match(text, pos)
        if not m:
            raise CatalogError("Incorrect syntax near '%s'." % text[pos:pos + 20])
        if m.lastgroup != "space":
            tokens.append(Tok(m.lastgroup, m.group()))
        pos = m.end()
    return tokens


def name_of(tok):
    """An identifier's name without brackets or quotes."""
    if tok.kind == "bracket":
        return tok.text[1:-1].replace("]]", "]")
    if tok.kind == "quoted":
        return tok.text[1:-1].replace('""', '"')
    return tok.text


def _is_name(tok):
    return tok.kind in ("word", "bracket", "quoted") and (tok.kind != "word" or tok.low not in _KEYWORDS)


def reads_system_tables(text):
    """Whether a statement is a SELECT that names a system table (a quick test on the text)."""
    low = text.lower()
    if not any(name in low for name in SYSTEM_TABLES):
        return False
    try:
        tokens = tokenize(text)
    except CatalogError:
        return False
    if not tokens or tokens[0].low != "select":
        return False
    return any(t.kind in ("word", "bracket") and name_of(t).lower() in SYSTEM_TABLES for t in tokens)


def _split_top(tokens, is_sep):
    """Splits a token list at top-level separators (outside parentheses and CASE)."""
    parts, current, depth = [], [], 0
    for tok in tokens:
        if tok.text == "(" or tok.low == "case":
            depth += 1
        elif tok.text == ")" or (tok.low == "end" and depth > 0):
            depth -= 1
        if depth == 0 and is_sep(tok):
            parts.append(current)
            current = []
            continue
        current.append(tok)
    parts.append(current)
    return parts


class _Select:
    """One SELECT of a (possibly UNIONed) query, split into its clauses."""

    def __init__(self, tokens):
        self.items, self.tables, self.where, self.rest = [], [], [], []
        clause, depth, buckets = "select", 0, {"select": [], "from": [], "where": [], "rest": []}
        for tok in tokens[1:]:
            if tok.text == "(" or tok.low == "case":
                depth += 1
            elif tok.text == ")" or (tok.low == "end" and depth > 0):
                depth -= 1
            if depth == 0 and tok.kind == "word":
                if tok.low == "from" and clause == "select":
                    clause = "from"
                    continue
                if tok.low == "where" and clause in ("select", "from"):
                    clause = "where"
                    continue
                if tok.low in ("group", "having", "order") and clause != "rest":
                    clause = "rest"
                if tok.low in ("into", "compute", "holdlock", "noholdlock", "shared", "readpast") or \
                        (tok.low == "for" and clause != "rest"):
                    raise CatalogError("The catalog evaluation of the test server does not support '%s'." % tok.text)
            buckets[clause].append(tok)
        self.distinct = bool(buckets["select"]) and buckets["select"][0].low == "distinct"
        select = buckets["select"][1:] if self.distinct else buckets["select"]
        for item in _split_top(select, lambda t: t.text == ","):
            self.items.append(_item(item))
        for ref in _split_top(buckets["from"], lambda t: t.text == ",") if buckets["from"] else []:
            self.tables.append(_table_ref(ref))
        self.where = [c for c in _split_top(buckets["where"], lambda t: t.low == "and")] if buckets["where"] else []
        self.rest = buckets["rest"]


def _item(tokens):
    """(expression tokens, alias) of a select item: `expr [as] alias` or `alias = expr`."""
    if not tokens:
        raise CatalogError("Incorrect syntax near ','.")
    if len(tokens) > 2 and tokens[1].text == "=" and _is_name(tokens[0]):
        return tokens[2:], name_of(tokens[0])
    if len(tokens) > 2 and tokens[-2].low == "as":
        return tokens[:-2], name_of(tokens[-1])
    if len(tokens) > 1 and (_is_name(tokens[-1]) or tokens[-1].kind == "string") and tokens[-2].text != "." and \
            tokens[-2].kind in ("word", "bracket", "quoted", "string", "number") or \
            (len(tokens) > 1 and _is_name(tokens[-1]) and tokens[-2].text == ")"):
        if tokens[-2].low not in _KEYWORDS or tokens[-2].low in ("end", "null"):
            return tokens[:-1], name_of(tokens[-1]) if tokens[-1].kind != "string" else tokens[-1].text[1:-1]
    if len(tokens) == 3 and tokens[1].text == "." and _is_name(tokens[2]):
        return tokens, name_of(tokens[2])
    if len(tokens) == 1 and _is_name(tokens[0]):
        return tokens, name_of(tokens[0])
    return tokens, ""


def _table_ref(tokens):
    """(database or None, table, alias) of a FROM entry: [db.[owner].]table [alias]."""
    if any(t.low in ("join", "on", "select", "(") or t.text == "(" for t in tokens):
        raise CatalogError("The catalog evaluation of the test server does not support this FROM clause: '%s'."
                           % " ".join(t.text for t in tokens)[:80])
    names, i = [], 0
    while i < len(tokens):
        if _is_name(tokens[i]) or (tokens[i].kind == "word" and not names):
            names.append(name_of(tokens[i]))
            i += 1
        else:
            names.append("")
        if i < len(tokens) and tokens[i].text == ".":
            i += 1
            continue
        break
    rest = tokens[i:]
    if rest and rest[0].low == "as":
        rest = rest[1:]
    if len(rest) > 1 or (rest and not _is_name(rest[0])):
        raise CatalogError("Incorrect syntax near '%s'." % " ".join(t.text for t in rest)[:40])
    table = names[-1]
    database = names[0] if len(names) == 3 else None
    if len(names) > 3 or not table:
        raise CatalogError("Incorrect syntax near '%s'." % ".".join(names))
    alias = name_of(rest[0]) if rest else table
    return database, table, alias


class Query:
    """A catalog text read into SELECTs; `sql(...)` gives the sqlite text."""

    def __init__(self, text):
        tokens = tokenize(text.strip().rstrip(";"))
        if not tokens or tokens[0].low != "select":
            raise CatalogError("Incorrect syntax near '%s'." % (tokens[0].text if tokens else ""))
        # ORDER BY after the last SELECT of a UNION orders the whole result
        parts = _split_top(tokens, lambda t: t.low == "union")
        self.union_all = []
        self.order = []
        last = parts[-1]
        depth = 0
        for i, tok in enumerate(last):
            depth += (tok.text == "(") - (tok.text == ")")
            if depth == 0 and tok.low == "order" and i + 1 < len(last) and last[i + 1].low == "by":
                self.order, parts[-1] = last[i:], last[:i]
                break
        self.selects = []
        for part in parts:
            all_ = bool(part) and part[0].low == "all"
            self.union_all.append(all_)
            part = part[1:] if all_ else part
            if not part or part[0].low != "select":
                raise CatalogError("Incorrect syntax near 'union'.")
            self.selects.append(_Select(part))

    def expand_stars(self, columns_of):
        """Replaces `*` and `alias.*` in the select lists by the columns of the tables
        (columns_of(table) gives their names in order)."""
        for select in self.selects:
            items = []
            for expr, alias in select.items:
                star = len(expr) == 1 and expr[0].text == "*"
                qualified = len(expr) == 3 and expr[1].text == "." and expr[2].text == "*"
                if not (star or qualified):
                    items.append((expr, alias))
                    continue
                wanted = name_of(expr[0]).lower() if qualified else None
                for _db, table, table_alias in select.tables:
                    if wanted is None or table_alias.lower() == wanted:
                        for column in columns_of(table):
                            items.append(([Tok("quoted", '"%s"' % table_alias), Tok("op", "."),
                                           Tok("word", column)], column))
            select.items = items


def _join_alias(tokens):
    """For a condition `a.x *= b.y` or `b.y =* a.x`: (inner alias, the condition with '=')."""
    for i, tok in enumerate(tokens):
        if tok.text in ("*=", "=*"):
            left, right = tokens[:i], tokens[i + 1:]
            inner = right if tok.text == "*=" else left
            if len(inner) != 3 or inner[1].text != ".":
                raise CatalogError("The catalog evaluation of the test server supports '%s' only between "
                                   "columns." % tok.text)
            return name_of(inner[0]).lower(), left + [Tok("op", "=")] + right
    return None, tokens


def _aliases_in(tokens):
    return {name_of(tokens[i - 1]).lower() for i, t in enumerate(tokens)
            if t.text == "." and i > 0 and _is_name(tokens[i - 1]) and (i < 2 or tokens[i - 2].text != ".")}


_TEXT_KINDS = ("char", "varchar", "nchar", "nvarchar", "unichar", "univarchar", "text", "unitext", "sysname")


def _kind_of_declared(declared):
    """'text', 'number' or None (neither, or not known) for a declared type."""
    spec = T.parse_declared(declared) if declared else None
    if spec is None:
        return None
    if spec.kind in _TEXT_KINDS:
        return "text"
    if spec.kind in ("datetime", "smalldatetime", "date", "time", "binary", "varbinary", "image"):
        return None
    return "number"


def _closing(tokens, start):
    """The index of the parenthesis that closes the one at start."""
    depth = 0
    for j in range(start, len(tokens)):
        depth += (tokens[j].text == "(") - (tokens[j].text == ")")
        if depth == 0:
            return j
    raise CatalogError("Incorrect syntax near '('.")


def _opening(tokens, end):
    """The index of the parenthesis that opens the one closing at end."""
    depth = 0
    for j in range(end, -1, -1):
        depth += (tokens[j].text == ")") - (tokens[j].text == "(")
        if depth == 0:
            return j
    raise CatalogError("Incorrect syntax near ')'.")


class Translator:
    """Turns one Query into sqlite text; table(database, name) gives a system table's sqlite name,
    column_types (table -> {column: TypeSpec}) the system tables' column types, which decide
    whether '+' adds or concatenates."""

    def __init__(self, table, column_types=None):
        self.table = table
        self.column_types = column_types or {}
        self.aliases = {}   # alias (lower case) -> table (lower case) of the SELECT translated

    def _column_kind(self, alias, column):
        tables = [self.aliases[alias]] if alias is not None and alias in self.aliases else \
            (list(self.aliases.values()) if alias is None else [])
        for table in tables:
            spec = self.column_types.get(table, {}).get(column.lower())
            if spec is not None:
                return _kind_of_declared(spec.declared())
        return None

    def _function_kind(self, tokens, name_at, close):
        """The kind of the value of the function call tokens[name_at] ( ... tokens[close])."""
        function = tokens[name_at].low
        args = _split_top(tokens[name_at + 2:close], lambda t: t.text == ",")
        if function in ("convert", "cast"):
            if function == "convert" and args:
                return _kind_of_declared(" ".join(t.text for t in args[0]))
            body = tokens[name_at + 2:close]
            for j, tok in enumerate(body):
                if tok.low == "as":
                    return _kind_of_declared(" ".join(t.text for t in body[j + 1:]))
            return None
        result = _FUNCTIONS.get(function, (None, None))[1]
        if result in ("arg", "args"):
            return self._operand_kind(args[0], 0) if args and args[0] else None
        return _kind_of_declared(result)

    def _operand_kind(self, tokens, i):
        """The kind of the operand that starts at tokens[i]."""
        if i >= len(tokens):
            return None
        tok = tokens[i]
        if tok.kind == "string":
            return "text"
        if tok.kind == "number":
            return None if tok.low.startswith("0x") else "number"
        if tok.text == "-":
            return self._operand_kind(tokens, i + 1)
        if tok.text == "(":
            return self._operand_kind(tokens[i + 1:_closing(tokens, i)], 0)
        if tok.kind == "word" and i + 1 < len(tokens) and tokens[i + 1].text == "(":
            return self._function_kind(tokens, i, _closing(tokens, i + 1))
        if _is_name(tok):
            if i + 2 < len(tokens) and tokens[i + 1].text == ".":
                return self._column_kind(name_of(tok).lower(), name_of(tokens[i + 2]))
            return self._column_kind(None, name_of(tok))
        return None

    def _left_operand_kind(self, tokens, i):
        """The kind of the operand that ends at tokens[i]."""
        if i < 0:
            return None
        tok = tokens[i]
        if tok.text == ")":
            start = _opening(tokens, i)
            if start > 0 and tokens[start - 1].kind == "word" and tokens[start - 1].low not in _KEYWORDS:
                return self._function_kind(tokens, start - 1, i)
            return self._operand_kind(tokens[start + 1:i], 0)
        if i >= 2 and tokens[i - 1].text == "." and _is_name(tok):
            return self._column_kind(name_of(tokens[i - 2]).lower(), name_of(tok))
        if tok.low == "end":
            return None
        return self._operand_kind(tokens, i)

    def _plus(self, tokens, i):
        """sqlite's operator for the '+' at tokens[i]: ASE adds numbers and concatenates texts."""
        left = self._left_operand_kind(tokens, i - 1)
        right = self._operand_kind(tokens, i + 1)
        if "text" in (left, right):
            return "||"
        if "number" in (left, right):
            return "+"
        raise CatalogError("The catalog evaluation of the test server cannot tell whether '+' adds or "
                           "concatenates between '%s' and '%s'." % (tokens[i - 1].text, tokens[i + 1].text))

    def translate(self, query):
        pieces = []
        for i, select in enumerate(query.selects):
            if i:
                pieces.append("UNION ALL" if query.union_all[i] else "UNION")
            pieces.append(self._select(select))
        if query.order:
            pieces.append(self._expr(query.order))
        return " ".join(pieces)

    def _select(self, select):
        self.aliases = {alias.lower(): table.lower() for _database, table, alias in select.tables}
        items = []
        for expr, alias in select.items:
            text = self._expr(expr)
            items.append(text + ' AS "%s"' % alias.replace('"', '""'))   # no name: an empty one, as on the server
        sql = "SELECT " + ("DISTINCT " if select.distinct else "") + ", ".join(items)
        if not select.tables:
            return sql + (" WHERE " + " AND ".join(self._expr(c) for c in select.where) if select.where else "")
        outer_of = {}
        conditions = []
        for cond in select.where:
            inner, plain = _join_alias(cond)
            if inner is not None:
                outer_of.setdefault(inner, []).append(plain)
            else:
                conditions.append(cond)
        # a restriction on an inner table alone belongs to its outer join, as on the server
        kept = []
        for cond in conditions:
            used = _aliases_in(cond)
            if len(used) == 1 and next(iter(used)) in outer_of:
                outer_of[next(iter(used))].append(cond)
            else:
                kept.append(cond)
        froms, joins = [], []
        for database, table, alias in select.tables:
            ref = '%s AS "%s"' % (self.table(database, table), alias.replace('"', '""'))
            if alias.lower() in outer_of:
                joins.append("LEFT JOIN %s ON %s" % (ref, " AND ".join("(%s)" % self._expr(c)
                                                                    for c in outer_of[alias.lower()])))
            else:
                froms.append(ref)
        if not froms:
            raise CatalogError("An outer join '*=' needs an outer table.")
        sql += " FROM " + ", ".join(froms) + ("" if not joins else " " + " ".join(joins))
        if kept:
            sql += " WHERE " + " AND ".join("(%s)" % self._expr(c) for c in kept)
        if select.rest:
            sql += " " + self._expr(select.rest)
        return sql

    def _expr(self, tokens):
        out, i = [], 0
        while i < len(tokens):
            tok = tokens[i]
            nxt = tokens[i + 1] if i + 1 < len(tokens) else None
            prev = tokens[i - 1] if i else None
            i += 1
            if tok.kind == "string":
                out.append(tok.text[1:] if tok.text[0] in "Nn" else tok.text)
            elif tok.kind == "number" and tok.low.startswith("0x"):
                digits = tok.text[2:]
                out.append("X'%s'" % (("0" if len(digits) % 2 else "") + digits))
            elif tok.kind == "word" and tok.low.startswith("@"):
                raise CatalogError("The catalog evaluation of the test server does not support variables ('%s')."
                                   % tok.text)
            elif tok.kind == "word" and nxt is not None and nxt.text == "(" and tok.low not in _KEYWORDS:
                if tok.low not in _FUNCTIONS:
                    raise CatalogError("Function '%s' is not supported by the catalog evaluation of the test "
                                       "server." % tok.text, 14216)
                if tok.low == "convert":
                    declared, i = _type_argument(tokens, i + 1)
                    out.append("hv_convert('%s'," % declared)
                else:
                    out.append(_FUNCTIONS[tok.low][0])
            elif tok.text in ("*=", "=*"):
                raise CatalogError("The catalog evaluation of the test server supports '%s' only as a join "
                                   "condition of WHERE." % tok.text)
            elif tok.text == "+" and prev is not None and nxt is not None and \
                    (prev.text == ")" or prev.kind in ("string", "number", "bracket", "quoted") or
                     (prev.kind == "word" and (prev.low not in _KEYWORDS or prev.low in ("end", "null")))):
                out.append(self._plus(tokens, i - 1))
            elif tok.kind == "bracket":
                out.append('"%s"' % name_of(tok).replace('"', '""'))
            elif tok.text in ("!<", "!>"):
                out.append(">=" if tok.text == "!<" else "<=")
            else:
                out.append(tok.text)
        return " ".join(out)


def _type_argument(tokens, start):
    """convert(type, ...): the declared type from start (after the parenthesis) and the index
    after its comma."""
    end, depth = start, 0
    while end < len(tokens):
        if tokens[end].text == "(":
            depth += 1
        elif tokens[end].text == ")":
            depth -= 1
        elif tokens[end].text == "," and depth == 0:
            break
        end += 1
    declared = " ".join(t.text for t in tokens[start:end])
    spec = T.parse_declared(declared) if end < len(tokens) else None
    if spec is None:
        raise CatalogError("Type '%s' in convert() is not supported by the catalog evaluation of the test "
                           "server." % declared)
    return spec.declared(), end + 1

"""Implicit conversions as ASE does them (server option --strict-conversions).

ASE converts between the numeric types implicitly, and from character values to the date and
time types, but not from a character value to a number: a character value (a quoted literal, a
parameter sent in a character format, a char/varchar/text variable) that is compared with,
assigned to or inserted into an integer, numeric, decimal, float, real, money or smallmoney
column, or passed to a procedure parameter of such a type, fails with error 257. A NULL
passes whatever its type: the rule applies to values.

The checks read the statement as the client wrote it (before it is rewritten for sqlite) and
look at the simple cases: an operand that is exactly one literal, variable or marker beside a
comparison operator, in an IN list or BETWEEN; the values of INSERT ... VALUES and the select
list of INSERT ... SELECT by column; SET col = value of UPDATE. Expressions (convert(), string
concatenation, arithmetic) are left alone.
"""

import functools
import re
import sqlite3

from . import sqltext as Q
from . import types as T

NUMERIC_KINDS = {"int", "smallint", "tinyint", "bigint", "unsigned smallint", "unsigned int",
                 "unsigned bigint", "numeric", "decimal", "float", "real", "money", "smallmoney"}
CHARACTER_KINDS = {"char": "CHAR", "varchar": "VARCHAR", "text": "TEXT"}

_COMPARISONS = {"=", "<>", "!=", "<", ">", "<=", ">=", "!<", "!>"}
_ARITHMETIC = {"+", "-", "*", "/", "%", "&", "|", "^", "~"}
# words after which a name is not a table alias
_NOT_ALIAS = {"where", "join", "on", "inner", "left", "right", "full", "outer", "cross", "set", "group",
              "order", "having", "union", "values", "select", "holdlock", "noholdlock", "readpast",
              "shared", "at", "plan", "for", "from", "into", "as", "and", "or", "not", "exists"}
_CLAUSES = {"select", "from", "where", "set", "values", "on", "having", "group", "order", "into", "update",
            "delete", "insert", "join", "union"}

_TOKEN = re.compile(r"""0x[0-9a-fA-F]*|[Nn]?'[^']*'?|"[^"]*"?|\[[^\]]*\]?|@@\w+|@\w+|\?|
                        (?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?|[A-Za-z_#][\w$#]*|
                        <>|!=|<=|>=|!<|!>|[=<>()\[\],;.+\-*/%&|^~]""", re.X)


def error(source, target):
    from .sqlexec import SqlError
    return SqlError(257, "Implicit conversion from datatype '%s' to '%s' is not allowed.  "
                         "Use the CONVERT function to run this query." % (source, target.kind.upper()))


# ---------------------------------------------------------------- what the client sent

def format_type(f):
    """CHAR, VARCHAR or TEXT for a parameter sent in a character format, else None."""
    if f.tds == T.TEXT:
        return "TEXT"
    if f.tds not in (T.CHAR, T.VARCHAR, T.LONGCHAR):
        return None
    return "CHAR" if f.tds == T.CHAR or f.usertype in (T.UT_CHAR, T.UT_NCHAR) else "VARCHAR"


def request_types(formats, names=None):
    """The character types of a request's parameters: by position (int keys) and, with names,
    by the variable each one is bound to (lower case)."""
    types = {}
    for i, f in enumerate(formats):
        kind = format_type(f)
        if kind is None:
            continue
        types[i] = kind
        name = (f.name.lstrip("@") if f.name else None) or (names[i] if names and i < len(names) else None)
        if name:
            types[name.lower()] = kind
    return types


def language_types(text, formats):
    """request_types of a language request: its parameters bind to names as Session binds them."""
    from .sqlexec import Session
    bound = Session._bind_language(text, formats, [format_type(f) for f in formats])
    return {name.lower(): kind for name, kind in bound.items() if kind is not None}


def variable_type(session, name):
    """The character type of a variable: declared (local variables and procedure parameters)
    or as the client sent it; None for any other type."""
    spec = session.var_types.get(name.lower())
    if spec is not None:
        return CHARACTER_KINDS.get(spec.kind)
    return session.sent_types.get(name.lower())


def expression_type(session, text):
    """The character type of an EXEC argument written as a literal or a variable, else None."""
    text = text.strip()
    if re.match(r"^[Nn]?'.*'$", text, re.S) or (text.startswith('"') and not session.quoted_identifier):
        return "VARCHAR"
    m = re.match(r"^@(\w+)$", text)
    return variable_type(session, m.group(1)) if m else None


def check_argument(session, arg, param):
    """A procedure argument against the declared type of its parameter."""
    if session.db.strict_conversions and arg.value is not None and arg.sent and param.spec.kind in NUMERIC_KINDS:
        raise error(arg.sent, param.spec)


# ---------------------------------------------------------------- statements

class _Tok:
    __slots__ = ("kind", "text", "parts", "depth", "marker")

    def __init__(self, kind, text, depth, parts=None, marker=-1):
        self.kind = kind      # 'string', 'var', 'marker', 'name', 'number', 'op', 'punct', 'word'
        self.text = text      # lower case for words and operators
        self.parts = parts    # a name's dotted parts, unquoted
        self.depth = depth    # parenthesis depth
        self.marker = marker  # position of a '?' marker among the statement's markers


def _tokens(session, stmt):
    """The statement's tokens (read only: they are shared by every statement of the same text)."""
    return _tokens_of(stmt, session.quoted_identifier)


@functools.lru_cache(maxsize=64)
def _tokens_of(stmt, quoted_identifier):
    masked = Q.code_only(stmt)
    out = []
    depth = 0
    markers = 0
    for m in _TOKEN.finditer(masked):
        raw = stmt[m.start():m.end()]
        ch = raw[0]
        if ch == "(":
            out.append(_Tok("punct", "(", depth))
            depth += 1
            continue
        if ch == ")":
            depth -= 1
            out.append(_Tok("punct", ")", depth))
            continue
        if ch in "'" or (ch in "Nn" and raw[1:2] == "'") or (ch == '"' and not quoted_identifier):
            out.append(_Tok("string", raw, depth))
        elif ch == "@" and not raw.startswith("@@"):
            out.append(_Tok("var", raw[1:], depth))
        elif ch == "?":
            out.append(_Tok("marker", "?", depth, marker=markers))
            markers += 1
        elif ch == "." and out and out[-1].kind in ("name", "dotted") and out[-1].parts is not None:
            out[-1].parts.append("")     # continued by the next name (db..table leaves a part empty)
            out[-1].kind = "dotted"
        elif ch.isalpha() or ch in "_#[\"":
            name = Q.unquote(raw)
            if out and out[-1].kind == "dotted":
                out[-1].parts[-1] = name
                out[-1].kind = "name"
                out[-1].text = name.lower()
            else:
                out.append(_Tok("name", name.lower(), depth, [name]))
        elif ch.isdigit() or (ch == "." and raw[1:2].isdigit()):
            out.append(_Tok("number", raw, depth))
        else:
            out.append(_Tok("op", raw, depth))
    return tuple(t for t in out if t.kind != "dotted")


class _Statement:
    """The tokens of one statement, the tables it names and the column types they have."""

    def __init__(self, session, stmt):
        self.session = session
        self.toks = _tokens(session, stmt)
        self.tables = []          # (table name, alias) in the order they appear
        self.pairs = []           # (numeric column type, value token) in the order they are checked
        self._types = {}
        self._known = None

    def known_tables(self):
        if self._known is None:
            try:
                rows = self.session.conn.execute(
                    "select name from sqlite_master where type in ('table', 'view') union all "
                    "select name from sqlite_temp_master where type in ('table', 'view')").fetchall()
            except sqlite3.Error:
                rows = []
            self._known = {r[0].lower() for r in rows}
        return self._known

    def columns(self, table):
        """Column name (lower case) -> TypeSpec, and the names in table order."""
        key = table.lower()
        if key not in self._types:
            from . import results as R
            types = R.table_column_types(self.session, table)
            try:
                info = self.session.conn.execute('PRAGMA table_info("%s")' % table.replace('"', '')).fetchall()
            except sqlite3.Error:
                info = []
            # an identity column takes no value in a VALUES list
            from . import systables
            identity = systables.identity_column(self.session, table)
            order = [(r[1].lower(), r[1].lower() == identity) for r in info]
            self._types[key] = (types, order)
        return self._types[key]

    def find_tables(self):
        """Tables after FROM, JOIN, UPDATE, INTO, DELETE (and in FROM's comma list), with aliases."""
        clause = {}
        toks = self.toks
        for i, t in enumerate(toks):
            if t.kind == "name" and t.text in _CLAUSES:
                clause[t.depth] = t.text
            if t.kind != "name" or i == 0 or t.text in _CLAUSES:
                continue
            prev = toks[i - 1]
            after_comma = prev.text == "," and clause.get(t.depth) == "from"
            if not (prev.kind == "name" and prev.text in ("from", "join", "update", "into", "delete", "insert")) and not after_comma:
                continue
            table = t.parts[-1]
            if table.lower() not in self.known_tables():
                continue
            alias = None
            j = i + 1
            if j < len(toks) and toks[j].text == "as":
                j += 1
            if j < len(toks) and toks[j].kind == "name" and len(toks[j].parts) == 1 and toks[j].text not in _NOT_ALIAS:
                alias = toks[j].parts[0]
            self.tables.append((table, alias))

    def column_spec(self, tok):
        """The declared type of a column reference, or None."""
        if tok.kind != "name" or tok.text in ("null", "user"):
            return None
        column = tok.parts[-1].lower()
        qualifier = tok.parts[-2].lower() if len(tok.parts) > 1 else None
        for table, alias in self.tables:
            if qualifier is not None and qualifier not in (table.lower(), (alias or "").lower()):
                continue
            spec = self.columns(table)[0].get(column)
            if spec is not None:
                return spec
        return None

    def check_pair(self, column_tok, value_tok):
        spec = self.column_spec(column_tok)
        if spec is not None and spec.kind in NUMERIC_KINDS and value_tok.kind in _VALUE_KINDS:
            self.pairs.append((spec, value_tok))

    def check_against(self, spec, item):
        """One value of an INSERT against its column's type: only a value that is one token."""
        if spec is not None and spec.kind in NUMERIC_KINDS and len(item) == 1 and item[0].kind in _VALUE_KINDS:
            self.pairs.append((spec, item[0]))


_VALUE_KINDS = ("string", "var", "marker")


def _char_type(session, tok, bindings, positional):
    """The character type of a value operand that is not NULL: a literal, a variable, a marker."""
    if tok.kind == "string":
        return "VARCHAR"
    if tok.kind == "var":
        name = tok.text
        found = name if name in bindings else next((k for k in bindings if k.lower() == name.lower()), None)
        if found is None or bindings[found] is None:
            return None
        return variable_type(session, name)
    if tok.kind == "marker":
        if positional is None or tok.marker >= len(positional) or positional[tok.marker] is None:
            return None
        return session.sent_types.get(tok.marker)
    return None


def _simple(toks, i, side):
    """Whether the operand at i stands alone on its side of an operator (no arithmetic around it)."""
    j = i - 1 if side == "left" else i + 1
    if 0 <= j < len(toks):
        n = toks[j]
        if n.kind == "op" and n.text in _ARITHMETIC:
            return False
        if side == "right" and n.text == "(":
            return False
    return True


def _items(toks, start):
    """The comma-separated items inside the parentheses opening at start: (items, index after ')')."""
    depth = toks[start].depth
    items = [[]]
    i = start + 1
    while i < len(toks):
        t = toks[i]
        if t.text == ")" and t.depth == depth:
            return items, i + 1
        if t.text == "," and t.depth == depth + 1:
            items.append([])
        else:
            items[-1].append(t)
        i += 1
    return items, i


def _check_comparisons(st):
    toks = st.toks
    clause = {}
    for i, t in enumerate(toks):
        if t.kind == "name" and t.text in _CLAUSES:
            clause[t.depth] = t.text
        if t.kind == "op" and t.text in _COMPARISONS and 0 < i < len(toks) - 1:
            left, right = toks[i - 1], toks[i + 1]
            before = toks[i - 2] if i >= 2 else None
            # ASE's "select label = expression" names a column, it compares nothing
            if t.text == "=" and clause.get(t.depth) == "select" and left.kind == "name" and before is not None and \
                    (before.text in ("select", ",", "distinct", "all") or
                     (before.kind == "number" and i >= 3 and toks[i - 3].text == "top")):
                continue
            if not (_simple(toks, i - 1, "left") and _simple(toks, i + 1, "right")):
                continue
            st.check_pair(left, right)
            st.check_pair(right, left)
        elif t.kind == "name" and t.text == "in" and i >= 1 and i + 1 < len(toks) and toks[i + 1].text == "(":
            column = toks[i - 1] if toks[i - 1].text != "not" else (toks[i - 2] if i >= 2 else None)
            items, _end = _items(toks, i + 1)
            if column is None or not items[0] or items[0][0].text == "select":
                continue
            for item in items:
                if len(item) == 1:
                    st.check_pair(column, item[0])
        elif t.kind == "name" and t.text == "between" and i >= 1 and i + 3 < len(toks) and toks[i + 2].text == "and":
            column = toks[i - 1] if toks[i - 1].text != "not" else (toks[i - 2] if i >= 2 else None)
            if column is not None:
                st.check_pair(column, toks[i + 1])
                if _simple(toks, i + 3, "right"):
                    st.check_pair(column, toks[i + 3])


def _check_insert(st):
    """INSERT [INTO] t [(columns)] VALUES (...)[, (...)] | SELECT list ...: values by column."""
    toks = st.toks
    i = 1
    if i < len(toks) and toks[i].text == "into":
        i += 1
    if i >= len(toks) or toks[i].kind != "name":
        return
    table = toks[i].parts[-1]
    if table.lower() not in st.known_tables():
        return
    types, order = st.columns(table)
    i += 1
    names = None
    if i < len(toks) and toks[i].text == "(":
        items, after = _items(toks, i)
        if after < len(toks) and toks[after].text in ("values", "select"):
            names = [it[0].parts[-1].lower() if it and it[0].kind == "name" else "" for it in items]
            i = after
    if i >= len(toks):
        return
    if toks[i].text == "values":
        rows = []
        i += 1
        while i < len(toks) and toks[i].text == "(":
            items, i = _items(toks, i)
            rows.append(items)
            if i < len(toks) and toks[i].text == ",":
                i += 1
            else:
                break
    elif toks[i].text == "select":
        depth = toks[i].depth
        items = [[]]
        for t in toks[i + 1:]:
            if t.depth == depth and t.kind == "name" and t.text in ("from", "where", "union", "group", "order", "having"):
                break
            if t.depth == depth and t.text == ",":
                items.append([])
            else:
                items[-1].append(t)
        rows = [items]
    else:
        return
    for items in rows:
        if names is not None:
            targets = names
        else:
            targets = [name for name, identity in order if not identity] \
                if len(items) < len(order) else [name for name, _identity in order]
        for name, item in zip(targets, items):
            if item and item[0].text in ("distinct", "all"):
                item = item[1:]
            st.check_against(types.get(name), item)


def _pairs(st, verb):
    st.find_tables()
    if verb == "insert":
        _check_insert(st)
    _check_comparisons(st)
    return st.pairs


def statement_checks(session, stmt):
    """The (numeric column type, value token) pairs of a statement whose value must not be of a
    character type; they depend on the text and the tables' columns only, so a prepared
    statement finds them once (run_checks tests them against each execution's values)."""
    if not session.db.strict_conversions:
        return []
    verb = Q.first_word(stmt)
    if verb not in ("select", "insert", "update", "delete", "with"):
        return []
    st = _Statement(session, stmt)
    if not any(t.kind in _VALUE_KINDS for t in st.toks):
        return []
    return _pairs(st, verb)


def run_checks(session, pairs, bindings, positional=None):
    """Raises error 257 for the first pair whose value is of a character type."""
    for spec, tok in pairs:
        source = _char_type(session, tok, bindings, positional)
        if source is not None:
            raise error(source, spec)


def check_statement(session, stmt, bindings, positional=None):
    """Raises error 257 when a statement gives a character value to a numeric column."""
    if not session.db.strict_conversions:
        return
    verb = Q.first_word(stmt)
    if verb not in ("select", "insert", "update", "delete", "with"):
        return
    st = _Statement(session, stmt)
    if not any(_char_type(session, t, bindings, positional) for t in st.toks if t.kind in _VALUE_KINDS):
        return
    run_checks(session, _pairs(st, verb), bindings, positional)

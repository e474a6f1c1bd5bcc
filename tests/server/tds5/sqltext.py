"""Lexical helpers for the SQL the server receives: rewriting outside
quotes and comments, and the small parses of select lists that typing and browse mode need."""

import functools
import re

# Quotes (a doubled quote inside stays in the quote; an unclosed one runs to the end) and comments.
_SEGMENT = re.compile(r"'[^']*(?:''[^']*)*'?|\"[^\"]*(?:\"\"[^\"]*)*\"?|\[[^\]]*\]?|--[^\n]*|/\*(?:.*?\*/|.*\Z)", re.S)


@functools.lru_cache(maxsize=64)
def _segments(text):
    out = []
    start = 0
    for m in _SEGMENT.finditer(text):
        if m.start() > start:
            out.append(("code", text[start:m.start()]))
        piece = m.group()
        out.append(("comment" if piece[0] in "-/" else "quote", piece))
        start = m.end()
    if start < len(text):
        out.append(("code", text[start:]))
    return tuple(out)


def segments(text):
    """(kind, piece) over the text: kind is 'code', 'quote' or 'comment'. Linear, and cached:
    the text of one statement is looked at many times while it is rewritten."""
    return _segments(text)


@functools.lru_cache(maxsize=64)
def code_only(text):
    """The text with quotes replaced by blanks of the same length and comments removed."""
    out = []
    for kind, piece in segments(text):
        if kind == "code":
            out.append(piece)
        elif kind == "quote":
            out.append(piece[0] + " " * max(len(piece) - 2, 0) + piece[-1:])
        else:
            out.append(" " * len(piece))
    return "".join(out)


def sub_code(pattern, repl, text, flags=re.I):
    """re.sub applied only to code, never inside quotes or comments."""
    rx = re.compile(pattern, flags)
    out = []
    for kind, piece in segments(text):
        out.append(rx.sub(repl, piece) if kind == "code" else piece)
    return "".join(out)


def count_markers(text):
    """The number of '?' parameter markers outside literals, quoted names and comments."""
    return sum(piece.count("?") for kind, piece in segments(text) if kind == "code")


def first_word(text):
    m = re.match(r"\s*([A-Za-z_@#][\w@#$]*)", code_only(text))
    return m.group(1).lower() if m else ""


_PARENS = re.compile(r"[()]")


def find_close(text, open_pos):
    """Position of the parenthesis that closes the one at open_pos (in masked text)."""
    depth = 0
    for m in _PARENS.finditer(text, open_pos):
        if m.group() == "(":
            depth += 1
        else:
            depth -= 1
            if depth == 0:
                return m.start()
    return -1


def split_top(text, sep=","):
    """Splits at top-level separators (outside parentheses and quotes)."""
    masked = code_only(text)
    parts = []
    depth = 0
    start = 0
    for m in re.finditer(r"[()]|" + re.escape(sep), masked):
        ch = m.group()
        if ch == "(":
            depth += 1
        elif ch == ")":
            depth -= 1
        elif depth == 0:
            parts.append(text[start:m.start()])
            start = m.end()
    parts.append(text[start:])
    return parts


_CLAUSE = re.compile(r"\b(from|where|group\s+by|having|order\s+by|union|for\s+browse|limit)\b", re.I)


def _select_marks(sql):
    """(where the select list starts, [(position, clause word)] of the top-level clauses)."""
    masked = code_only(sql)
    m = re.match(r"\s*select\s+(distinct\s+|all\s+)?", masked, re.I)
    if not m:
        return None
    marks = []
    depth = 0
    pos = m.end()
    for cm in _CLAUSE.finditer(masked, m.end()):
        depth += masked.count("(", pos, cm.start()) - masked.count(")", pos, cm.start())
        pos = cm.start()
        if depth == 0:
            marks.append((cm.start(), cm.group(1).lower().split()[0]))
    return m.end(), marks


def alias_assignments(sql):
    """ASE's 'select label = expression' as 'select expression AS label', the form sqlite reads."""
    found = _select_marks(sql)
    if found is None or "=" not in sql:
        return sql
    start, marks = found
    end = marks[0][0] if marks else len(sql)
    items = split_top(sql[start:end])
    out = []
    for item in items:
        m = _ALIAS_ASSIGN.match(item)
        out.append("%s%s AS %s" % (m.group(1), m.group(3), m.group(2)) if m else item)
    if out == items:
        return sql
    return sql[:start] + ", ".join(out) + " " + sql[end:]


def select_list_span(sql):
    """(start, end) of a SELECT's select list."""
    found = _select_marks(sql)
    if found is None:
        return None
    start, marks = found
    return start, (marks[0][0] if marks else len(sql))


def select_parts(sql):
    """For a plain SELECT: (select-list text, from text, order-by text); None when not a SELECT."""
    found = _select_marks(sql)
    if found is None:
        return None
    start, marks = found
    end_list = marks[0][0] if marks else len(sql)
    sel = sql[start:end_list]
    frm = order = ""
    for idx, (pos, word) in enumerate(marks):
        nxt = marks[idx + 1][0] if idx + 1 < len(marks) else len(sql)
        if word == "from":
            frm = sql[pos + 4:nxt]
        elif word == "order":
            order = re.sub(r"^\s*order\s+by", "", sql[pos:nxt], flags=re.I)
    return sel, frm, order


_IDENT = r"(?:\[[^\]]+\]|\"[^\"]+\"|[A-Za-z_#][\w$#]*)"
_ALIAS_ASSIGN = re.compile(r"^(\s*(?:top\s+\d+\s+)?)(" + _IDENT + r")\s*=(?!=)\s*(.*?)\s*$", re.S | re.I)


def unquote(name):
    name = name.strip()
    if len(name) > 1 and name[0] in "[\"" and name[-1] in "]\"":
        return name[1:-1]
    return name


_NOT_ALIAS = {"end", "null", "asc", "desc", "from", "where"}
_OPERATOR_WORDS = {"then", "else", "when", "and", "or", "not", "is", "like", "in", "between", "case",
                   "distinct", "select", "as"}


def select_items(sel):
    """[(expression, alias or None)] of a select list."""
    items = []
    for raw in split_top(sel):
        item = raw.strip()
        m = re.match(r"^(" + _IDENT + r")\s*=(?!=)\s*(.+)$", item, re.S)  # ASE: alias = expression
        if m:
            items.append((m.group(2).strip(), unquote(m.group(1))))
            continue
        m = re.match(r"^(.*\S)\s+as\s+(" + _IDENT + r")$", item, re.S | re.I)
        if m:
            items.append((m.group(1).strip(), unquote(m.group(2))))
            continue
        m = re.match(r"^(.*[\w)\]'\"])\s+(" + _IDENT + r")$", item, re.S)
        if m:
            last = re.search(r"(\w+)$", m.group(1))
            alias = unquote(m.group(2))
            if alias.lower() not in _NOT_ALIAS and not (last and last.group(1).lower() in _OPERATOR_WORDS):
                items.append((m.group(1).strip(), alias))
                continue
        items.append((item, None))
    return items


def plain_column(expr):
    """The column name when expr is a plain (possibly qualified) column reference."""
    m = re.match(r"^(?:" + _IDENT + r"\s*\.\s*){0,2}(" + _IDENT + r")$", expr.strip())
    if not m or expr.strip().startswith(("'", "@")):
        return None
    name = unquote(m.group(1))
    if name.lower() in ("null", "user"):
        return None
    return name


def from_tables(frm):
    """Table names of a FROM clause (comma lists and joins): (table, alias or None)."""
    return [(name, alias) for _database, _owner, name, alias in from_sources(frm)]


def from_sources(frm):
    """The tables of a FROM clause as written: (database, owner, table, alias), the database and
    owner "" where the name does not give them (`db..t` gives the database alone)."""
    tables = []
    cleaned = re.sub(r"\b(inner|left|right|full|outer|cross)\b", " ", frm, flags=re.I)
    for part in split_top(cleaned):
        for sub in re.split(r"\bjoin\b", part, flags=re.I):
            sub = re.split(r"\bon\b", sub, flags=re.I)[0].strip()
            m = re.match(r"^((?:(?:" + _IDENT + r")?\s*\.\s*){0,2})(" + _IDENT + r")(?:\s+(?:as\s+)?(" + _IDENT + r"))?",
                         sub, re.I)
            if m:
                qualifiers = [unquote(q) for q in re.findall(r"(" + _IDENT + r")?\s*\.", m.group(1))]
                qualifiers = [""] * (2 - len(qualifiers)) + qualifiers
                tables.append((qualifiers[0], qualifiers[1], unquote(m.group(2)),
                               unquote(m.group(3)) if m.group(3) else None))
    return tables


def column_qualifier(expr):
    """The table or alias a plain column reference names it by ("a" of a.x, "t" of dbo.t.x); None
    for an unqualified one."""
    m = re.match(r"^(?:" + _IDENT + r"\s*\.\s*)?(" + _IDENT + r")\s*\.\s*" + _IDENT + r"$", expr.strip())
    return unquote(m.group(1)) if m else None

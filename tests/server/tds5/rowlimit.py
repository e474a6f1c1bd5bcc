"""SET ROWCOUNT for UPDATE and DELETE: ASE stops a write after that many rows. sqlite has no
such limit on every build, so the statement is rewritten to touch only the first n rowids its
condition selects."""

import re

from . import sqltext as Q

_NAME = r"(\"(?:[^\"]|\"\")*\"|\[(?:[^\]]|\]\])*\]|[\w#$@]+)"
_UPDATE = re.compile(r"\s*update\s+" + _NAME + r"\s+set\b", re.I)
_DELETE = re.compile(r"\s*delete\s+(?:from\s+)?" + _NAME + r"\s*(?=where\b|$)", re.I)


def _top_level(masked, word):
    """Positions of a keyword outside parentheses (in masked text)."""
    depth = 0
    found = []
    for m in re.finditer(r"[()]|\b" + word + r"\b", masked, re.I):
        if m.group() == "(":
            depth += 1
        elif m.group() == ")":
            depth -= 1
        elif depth == 0:
            found.append(m.start())
    return found


def limit_writes(sql, limit):
    """The UPDATE or DELETE changed to change at most `limit` rows; any other statement, or a
    form this does not read (ASE's UPDATE ... FROM), unchanged."""
    if limit <= 0:
        return sql
    masked = Q.code_only(sql)
    m = _UPDATE.match(masked) or _DELETE.match(masked)
    if not m:
        return sql
    table = sql[m.start(1):m.end(1)]
    if _UPDATE.match(masked) and _top_level(masked, "from"):
        return sql
    wheres = [w for w in _top_level(masked, "where") if w >= m.end(1)]
    if len(wheres) > 1:
        return sql
    body = sql.rstrip().rstrip(";")
    if wheres:
        head, cond = body[:wheres[0]], body[wheres[0] + len("where"):]
    else:
        head, cond = body, ""
    inner = "SELECT rowid FROM %s%s LIMIT %d" % (table, (" WHERE" + cond) if cond else "", limit)
    return "%s WHERE rowid IN (%s)" % (head.rstrip(), inner)

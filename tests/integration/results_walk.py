#!/usr/bin/python3
"""Walks every result of a few batches with pyodbc (execute, then nextset() until it says no
more) through the driver and through FreeTDS's ODBC driver on the same test server.

  results_walk.py HOST PORT USER PASSWORD DRIVER_LIBRARY

Prints the driver's walk of each batch, one line per result: its columns and rows, or its
row count when it has no columns, the informational messages that came with it (SQLSTATE,
native number, text) and, where a call failed, the error's native number. Then one line
"freetds: same", "freetds: missing" (FreeTDS or pyodbc not installed) or the batches whose
walks differ, with FreeTDS's walk. Exit code 1 when they differ.
"""

import os
import re
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "server"))

SETUP = [
    "create table rw_t (i int null)",
    "create procedure rw_two as select 10 as x insert into rw_t values (7) select 20 as y",
    "create procedure rw_out @o int output as select @o = 5 return 7",
    "create procedure rw_inserts as insert into rw_t values (1) insert into rw_t values (2)",
    "create procedure rw_print as print 'in proc' select 1 as a print 'after'",
]

# (batch, compared with FreeTDS)
BATCHES = [
    ("select 1 as a; select 2 as b", True),
    ("insert into rw_t values (1) select count(*) as n from rw_t", True),
    ("insert into rw_t values (1); insert into rw_t values (2); delete from rw_t where i = 99", True),
    ("exec rw_two", True),
    ("declare @o int, @r int exec @r = rw_out @o output select @o as o, @r as r", True),
    ("select 1 as a select * from rw_missing select 3 as c", True),
    ("select 1 as a print 'between' select 2 as b", True),
    ("print 'only'", True),
    ("exec rw_inserts", True),
    ("exec rw_print", True),
    ("select 1 as a where 1 = 0 select 2 as b", True),
    # FreeTDS answers SQL_NO_DATA for a statement without a count, which pyodbc shows as 0
    ("create table rw_u (i int null)", False),
    ("declare @v int select @v = 1 select @v as v", True),
]


def native(text):
    m = re.search(r"\((-?\d+)\)\s*(?:\(SQL\w+\))?\s*$", text)
    return int(m.group(1)) if m else None


def plain(text):
    """A message without the drivers' bracketed prefixes and the trailing native number."""
    text = re.sub(r"^(\[[^\]]*\]\s*)+", "", text)
    return re.sub(r"\s*\(-?\d+\)\s*(\(SQL\w+\))?\s*$", "", text).strip()


def messages(cursor):
    out = []
    for prefix, text in cursor.messages:
        state = re.match(r"\[(\w+)\]", prefix)
        number = re.search(r"\((-?\d+)\)", prefix)
        out.append("%s %s %s" % (state.group(1) if state else "?", number.group(1) if number else "?",
                                 plain(text)))
    return out


def walk(pyodbc, connection, batch):
    lines = []
    cursor = connection.cursor()
    step = "execute"
    try:
        cursor.execute(batch)
        while True:
            if cursor.description:
                result = "%s %s" % ([d[0] for d in cursor.description], [tuple(r) for r in cursor.fetchall()])
            else:
                result = "count %d" % cursor.rowcount
            lines.append("%s: %s %s" % (step, result, messages(cursor)))
            step = "nextset"
            if not cursor.nextset():
                break
    except pyodbc.Error as e:
        lines.append("%s: error %s" % (step, native(e.args[-1])))
    cursor.close()
    return lines


def main():
    if len(sys.argv) != 6:
        print(__doc__, file=sys.stderr)
        return 2
    host, port, user, password, library = sys.argv[1:6]
    try:
        from odbc_checks import freetds_driver
        import pyodbc
    except ImportError:
        freetds_driver, pyodbc = None, None
    if pyodbc is None:
        print("pyodbc is not installed", file=sys.stderr)
        return 77
    freetds = freetds_driver()
    folder = tempfile.mkdtemp(prefix="halvik-walk-")
    with open(os.path.join(folder, "odbcinst.ini"), "w") as f:
        f.write("[HalvikWalk]\nDriver = %s\n" % library)
        if freetds:
            f.write("[FreeTDSWalk]\nDriver = %s\n" % freetds)
    open(os.path.join(folder, "odbc.ini"), "w").close()
    os.environ.update(ODBCSYSINI=folder, ODBCINSTINI="odbcinst.ini", ODBCINI=os.path.join(folder, "odbc.ini"))
    pyodbc.pooling = False
    ours = pyodbc.connect("DRIVER={HalvikWalk};Server=%s;Port=%s;UID=%s;PWD=%s" % (host, port, user, password),
                          autocommit=True)
    for statement in SETUP:
        ours.cursor().execute(statement).close()
    walks = {}
    for batch, _compared in BATCHES:
        walks[batch] = walk(pyodbc, ours, batch)
        print(batch)
        for line in walks[batch]:
            print("  " + line)
    ours.close()
    if not freetds:
        print("freetds: missing")
        return 0
    theirs = pyodbc.connect("DRIVER={FreeTDSWalk};SERVER=%s;PORT=%s;UID=%s;PWD=%s;TDS_Version=5.0;"
                            "ClientCharset=UTF-8" % (host, port, user, password), autocommit=True)
    differ = False
    for batch, compared in BATCHES:
        if not compared:
            continue
        # a batch that writes runs again: the counts are the same, the table's rows are not
        other = walk(pyodbc, theirs, batch)
        if batch.startswith("insert into rw_t values (1) select"):
            other = [re.sub(r"\(\d+,\)", "(N,)", line) for line in other]
            mine = [re.sub(r"\(\d+,\)", "(N,)", line) for line in walks[batch]]
        else:
            mine = walks[batch]
        if other != mine:
            differ = True
            print("freetds differs: " + batch)
            for line in other:
                print("  " + line)
    theirs.close()
    if not differ:
        print("freetds: same")
    return 1 if differ else 0


if __name__ == "__main__":
    sys.exit(main())

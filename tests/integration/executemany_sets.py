#!/usr/bin/python3
"""pyodbc's executemany over a procedure that inserts one row per parameter set, through the
driver, on the test server granting everything and on one granting as ASE 15.0.

  executemany_sets.py DRIVER_LIBRARY [SETS]

For each server, procedure (with no select of its own, one, two), fast_executemany on and off,
and autocommit or pyodbc's default manual commit (committed, then read by another connection),
prints one line: the case, whether executemany (or the commit) raised, the rows the table holds
afterwards and the rows it holds once the writing connection is closed. Procedures whose third
set raises an error before its row come last.
With SETS, instead times SETS sets through fast_executemany, executemany without the fast path
and an INSERT array, printing the seconds each took and the rows each left.
"""

import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "server"))

from serverproc import ServerProcess  # noqa: E402

SETUP = [
    "create table em_t (v varchar(10))",
    "create procedure em_plain @v varchar(10) as insert into em_t values (@v)",
    "create procedure em_select @v varchar(10) as begin insert into em_t values (@v) select @v as x end",
    "create procedure em_two @v varchar(10) as begin insert into em_t values (@v) select @v as x "
    "select @v as y end",
    "create procedure em_third @v varchar(10) as begin if @v = '30' begin raiserror 50030 'third' "
    "return -1 end insert into em_t values (@v) end",
    "create procedure em_two_third @v varchar(10) as begin if @v = '30' begin raiserror 50030 'third' "
    "return -1 end insert into em_t values (@v) select @v as x select @v as y end",
]

PROCEDURES = ("em_plain", "em_select", "em_two", "em_third", "em_two_third")


def connect(pyodbc, server, autocommit):
    return pyodbc.connect("DRIVER={HalvikSets};Server=%s;Port=%s;UID=%s;PWD=%s" % (
        server.host, server.port, server.user, server.password), autocommit=autocommit)


def rows(reader):
    return [r[0] for r in reader.cursor().execute("select v from em_t order by v").fetchall()]


def run_cases(pyodbc, server, name):
    reader = connect(pyodbc, server, True)
    for statement in SETUP:
        reader.cursor().execute(statement).close()
    values = [(str(10 * i),) for i in range(1, 7)]
    for procedure in PROCEDURES:
        for fast in (True, False):
            for autocommit in (True, False):
                reader.cursor().execute("delete from em_t").close()
                writer = connect(pyodbc, server, autocommit)
                cursor = writer.cursor()
                cursor.fast_executemany = fast
                outcome = "ran"
                try:
                    cursor.executemany("{call %s(?)}" % procedure, values)
                except pyodbc.Error:
                    outcome = "raised"
                if not autocommit:
                    try:
                        writer.commit()
                    except pyodbc.Error:
                        outcome += ", commit raised"
                else:
                    cursor.close()  # the application can no longer read the sets' results
                seen = rows(reader)
                writer.close()
                print("%s %s fast=%s %s: %s %s, closed %s" % (name, procedure, fast,
                                                              "autocommit" if autocommit else "manual", outcome,
                                                              seen, rows(reader)))
    reader.close()


def timed(pyodbc, sets):
    with ServerProcess(trace=False) as server:
        reader = connect(pyodbc, server, True)
        for statement in SETUP:
            reader.cursor().execute(statement).close()
        values = [(str(i),) for i in range(sets)]
        for label, text, fast in (("fast_executemany", "{call em_plain(?)}", True),
                                  ("executemany", "{call em_plain(?)}", False),
                                  ("insert array", "insert into em_t values (?)", True)):
            reader.cursor().execute("delete from em_t").close()
            writer = connect(pyodbc, server, True)
            cursor = writer.cursor()
            cursor.fast_executemany = fast
            start = time.monotonic()
            cursor.executemany(text, values)
            cursor.close()
            took = time.monotonic() - start
            count = reader.cursor().execute("select count(*) from em_t").fetchone()[0]
            print("%s: %.2f s, %d rows" % (label, took, count))
            writer.close()
        reader.close()


def main():
    if len(sys.argv) not in (2, 3):
        print(__doc__, file=sys.stderr)
        return 2
    try:
        import pyodbc
    except ImportError:
        print("pyodbc is not installed", file=sys.stderr)
        return 77
    folder = tempfile.mkdtemp(prefix="halvik-sets-")
    with open(os.path.join(folder, "odbcinst.ini"), "w") as f:
        f.write("[HalvikSets]\nDriver = %s\n" % sys.argv[1])
    open(os.path.join(folder, "odbc.ini"), "w").close()
    os.environ.update(ODBCSYSINI=folder, ODBCINSTINI="odbcinst.ini", ODBCINI=os.path.join(folder, "odbc.ini"))
    pyodbc.pooling = False
    if len(sys.argv) == 3:
        timed(pyodbc, int(sys.argv[2]))
        return 0
    for name, extra in (("full", []), ("ase150", ["--grant", "ase150"])):
        with ServerProcess(extra=extra, trace=False) as server:
            run_cases(pyodbc, server, name)
    return 0


if __name__ == "__main__":
    sys.exit(main())

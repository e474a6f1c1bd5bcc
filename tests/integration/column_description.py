#!/usr/bin/python3
"""Prints pyodbc's cursor.description of one query through the driver, then through FreeTDS's
ODBC driver on the same test server.

  column_description.py HOST PORT USER PASSWORD DRIVER_LIBRARY SETUP_FILE QUERY

SETUP_FILE holds the statements that make the tables, one a line; they run through the driver
first, and "drop table" lines listed after a line "--" run at the end. Prints "ours:" and one
line per column (name, Python type, internal size, precision, scale, null_ok), then "theirs:"
and the same through FreeTDS, or "theirs: missing" where FreeTDS is not installed. Exit code 77
without pyodbc.
"""

import os
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "server"))


def describe(connection, query):
    cursor = connection.cursor()
    cursor.execute(query)
    lines = ["  %s %s %s %s %s %s" % (d[0], d[1].__name__, d[3], d[4], d[5], d[6]) for d in cursor.description]
    cursor.fetchall()
    cursor.close()
    return lines


def main():
    if len(sys.argv) != 8:
        print(__doc__, file=sys.stderr)
        return 2
    host, port, user, password, library, setup_file, query = sys.argv[1:8]
    try:
        from odbc_checks import freetds_driver
        import pyodbc
    except ImportError:
        print("pyodbc is not installed", file=sys.stderr)
        return 77
    with open(setup_file) as f:
        text = f.read().split("\n--\n")
    setup = [line for line in text[0].splitlines() if line.strip()]
    cleanup = [line for line in (text[1] if len(text) > 1 else "").splitlines() if line.strip()]
    freetds = freetds_driver()
    folder = tempfile.mkdtemp(prefix="halvik-describe-")
    with open(os.path.join(folder, "odbcinst.ini"), "w") as f:
        f.write("[HalvikDescribe]\nDriver = %s\n" % library)
        if freetds:
            f.write("[FreeTDSDescribe]\nDriver = %s\n" % freetds)
    open(os.path.join(folder, "odbc.ini"), "w").close()
    os.environ.update(ODBCSYSINI=folder, ODBCINSTINI="odbcinst.ini", ODBCINI=os.path.join(folder, "odbc.ini"))
    pyodbc.pooling = False
    ours = pyodbc.connect("DRIVER={HalvikDescribe};Server=%s;Port=%s;UID=%s;PWD=%s" % (host, port, user, password),
                          autocommit=True)
    for statement in setup:
        ours.cursor().execute(statement).close()
    print("ours:")
    print("\n".join(describe(ours, query)))
    if freetds:
        theirs = pyodbc.connect("DRIVER={FreeTDSDescribe};SERVER=%s;PORT=%s;UID=%s;PWD=%s;TDS_Version=5.0;"
                                "ClientCharset=UTF-8" % (host, port, user, password), autocommit=True)
        print("theirs:")
        print("\n".join(describe(theirs, query)))
        theirs.close()
    else:
        print("theirs: missing")
    for statement in cleanup:
        ours.cursor().execute(statement).close()
    ours.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())

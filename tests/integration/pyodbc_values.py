"""Round-trips pyodbc's parameter values through `select ?` and through a table column of their
type, and prints what came back, one line per cell: "name|select|column". Run by
OdbcParamMatrixTest.cpp once through this driver and once through FreeTDS's (each in its own
process), which compares the two.

    pyodbc_values.py CONNECTION-STRING TABLE-PREFIX
"""

import datetime
import decimal
import sys

import pyodbc

D = decimal.Decimal
# name, column type, value
CASES = [
    ("int", "int", 42),
    ("bigint_max", "bigint", 2 ** 63 - 1),
    ("float", "float", -1.5e300),
    ("decimal38", "numeric(38,10)", D("-1234567890123456789012345678.0123456789")),
    ("text", "varchar(40)", "\u017elu\u0165ou\u010dk\u00fd k\u016f\u0148"),
    ("bytes", "varbinary(8)", b"\x00\xff\x10"),
    ("datetime_us", "bigdatetime", datetime.datetime(2024, 2, 29, 23, 59, 59, 123456)),
    ("bool", "bit", True),
    ("none", "int", None),
    # last: FreeTDS 1.3 aborts the process on these where BIGDATETIME is not granted
    ("date", "date", datetime.date(1999, 12, 31)),
    ("time", "time", datetime.time(13, 14, 15)),
]


def show(v):
    if isinstance(v, (bytes, bytearray)):
        return "0x" + bytes(v).hex()
    if isinstance(v, D):
        return "D" + str(v.normalize()) if v == v.to_integral() else "D" + str(v)
    if isinstance(v, bool):
        return "bool %s" % v
    return "%s %r" % (type(v).__name__, v)


def main():
    pyodbc.pooling = False
    conn = pyodbc.connect(sys.argv[1], autocommit=True, timeout=10)
    cur = conn.cursor()
    for i, (name, column, value) in enumerate(CASES):
        try:
            selected = show(cur.execute("select ?", value).fetchone()[0])
        except pyodbc.Error as e:
            selected = "error " + str(e.args[0])
        table = "%s_%d" % (sys.argv[2], i)
        try:
            cur.execute("create table %s (v %s null)" % (table, column))
            cur.execute("insert into %s (v) values (?)" % table, value)
            stored = show(cur.execute("select v from %s" % table).fetchone()[0])
        except pyodbc.Error as e:
            stored = "error " + str(e.args[0])
        print("%s|%s|%s" % (name, selected, stored), flush=True)


main()

#!/usr/bin/python3
"""Prints the rows of a query as FreeTDS reads them, for the engine's cross-check.

  freetds_rows.py HOST PORT USER PASSWORD SQL KIND...

Connects through FreeTDS's ODBC driver (libtdsodbc.so, TDS_Version=5.0) with pyodbc, runs SQL
and prints one line per row, the values separated by tabs, each in the plain form of its KIND
(one KIND per column): int, dec, float, datetime, date, time, text, utext, bin, bit. NULL is
printed as NULL. Exit code 77 when FreeTDS or pyodbc is not installed.
"""

import datetime
import decimal
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "server"))

SKIP = 77


def plain(kind, value):
    if value is None:
        return "NULL"
    if isinstance(value, (bytes, bytearray)) and kind == "utext":
        # FreeTDS's ODBC driver hands unitext over as its UTF-16 bytes
        return bytes(value).decode("utf-16-le")
    if kind == "bin":
        return "0x" + bytes(value).hex()
    if kind == "bit":
        return "1" if value else "0"
    if kind == "dec":
        return format(decimal.Decimal(value), "f")
    if kind == "float":
        return repr(float(value))
    if kind in ("datetime", "date", "time"):
        if isinstance(value, datetime.datetime):
            day, clock = value.date(), value.time()
        elif isinstance(value, datetime.date):
            day, clock = value, datetime.time()
        else:
            day, clock = None, value
        if kind == "date":
            return day.isoformat()
        text = "%02d:%02d:%02d.%03d" % (clock.hour, clock.minute, clock.second, clock.microsecond // 1000)
        return text if kind == "time" else day.isoformat() + " " + text
    return str(value)


def main():
    if len(sys.argv) < 6:
        print(__doc__, file=sys.stderr)
        return 2
    host, port, user, password, sql = sys.argv[1:6]
    kinds = sys.argv[6:]
    try:
        from odbc_checks import _setup_odbc, freetds_driver
        driver = freetds_driver()
        if driver is None:
            print("FreeTDS's ODBC driver (tdsodbc) is not installed", file=sys.stderr)
            return SKIP
        pyodbc = _setup_odbc(driver)
    except ImportError as e:
        print("pyodbc is not installed: %s" % e, file=sys.stderr)
        return SKIP
    cs = "DRIVER={FreeTDS};SERVER=%s;PORT=%s;UID=%s;PWD=%s;TDS_Version=5.0;ClientCharset=UTF-8" % (
        host, port, user, password)
    with pyodbc.connect(cs, autocommit=True, timeout=10) as conn:
        rows = conn.cursor().execute(sql).fetchall()
    out = sys.stdout.buffer
    for row in rows:
        if len(row) != len(kinds):
            print("%d columns, %d kinds" % (len(row), len(kinds)), file=sys.stderr)
            return 1
        out.write("\t".join(plain(k, v) for k, v in zip(kinds, row)).encode("utf-8") + b"\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""FreeTDS's ODBC driver (libtdsodbc.so, TDS_Version=5.0), loaded directly with ctypes (no driver
manager: unixODBC 2.3.11 answers a cancel between calls itself, docs/ODBC.md), cancelled on the
answers odbc_cancel_tests cancels the driver on: the test server sends 5 (or 30) rows, holds 2 s
or 30 s (an attention ends the hold), then the rest of 3,005 rows; and a result of one row, a
hold of 20 s before the next result, that result; a batch of two results held 20 s among the first
result's rows, before its DONE or before the second result (OdbcCancelResultsTest.cpp's). Prints which call got HY008 and when, and
what a cancel between calls leaves. A tool for the comparison in the tests'
comments and docs/STATUS.md, not a test:

    /usr/bin/python3 tests/integration/freetds_cancel.py
"""
import ctypes
import os
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "server"))
from serverproc import ServerProcess  # noqa: E402

ROWS = 3005
SQL_NTS = -3
SQL_HANDLE_ENV, SQL_HANDLE_DBC, SQL_HANDLE_STMT = 1, 2, 3
SQL_C_SLONG = 4


def row_tokens(first, last):
    return "  tokens" + "".join(" d1%02x%02x0000" % (i & 0xFF, (i >> 8) & 0xFF) for i in range(first, last + 1)) + "\n"


def held_rule(table, before, hold_ms):
    """The rule of OdbcCancelTest.cpp's HeldRowsRule."""
    rule = ("rule ^LANGUAGE select a from %s$\n  times always\n  attention\n"
            "  tokens ee 0b00 0100 01 61 00 00000000 38 00\n") % table
    rule += row_tokens(1, before) + "  delay %d\n" % hold_ms + row_tokens(before + 1, ROWS)
    return rule + "  tokens fd 1000 0000 %02x%02x0000\nend\n" % (ROWS & 0xFF, (ROWS >> 8) & 0xFF)


def next_result_held_rule():
    """The rule of OdbcCancelTest.cpp's NextResultHeldRule: one row, 20 s, the second result."""
    return ("rule ^LANGUAGE select a from t_next_held$\n  times always\n  attention\n"
            "  tokens ee 0b00 0100 01 61 00 00000000 38 00\n"
            "  tokens d1 01000000 fd 1100 0000 01000000\n  delay 20000\n"
            "  tokens ee 0b00 0100 01 61 00 00000000 38 00\n"
            "  tokens d1 02000000 fd 1000 0000 01000000\nend\n")


def done_hex(status, count):
    return " fd %02x%02x 0000 %02x%02x0000" % (status & 0xFF, status >> 8, count & 0xFF, (count >> 8) & 0xFF)


def batch_rule(table, hold, hold_ms):
    """The rule of OdbcCancelResultsTest.cpp's BatchRule: a = 1..40, then 101..120, held at `hold`
    ("rows" after row 30, "done" before the first DONE, "second" before the second result); an
    attention there gets what the server still owes before its acknowledgement."""
    fmt = " ee 0b00 0100 01 61 00 00000000 38 00"
    rows = lambda first, last: "".join(" d1%02x%02x0000" % (i & 0xFF, i >> 8) for i in range(first, last + 1))
    end_first = done_hex(0x11, 40)
    second = fmt + rows(101, 120) + done_hex(0x10, 20)
    before, after, on_attention = {
        "rows": (fmt + rows(1, 30), rows(31, 40) + end_first, rows(31, 40) + end_first),
        "done": (fmt + rows(1, 40), end_first, end_first),
        "second": (fmt + rows(1, 40) + end_first, "", fmt + rows(101, 105)),
    }[hold]
    return ("rule ^LANGUAGE select a from %s$\n  times always\n  attention%s\n  tokens%s\n  delay %d\n"
            "  tokens%s\nend\n") % (table, on_attention, before, hold_ms, after + second)


def load_driver():
    for path in ("/usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so", "/usr/lib/odbc/libtdsodbc.so"):
        if os.path.exists(path):
            lib = ctypes.CDLL(path)
            for name in ("SQLAllocHandle", "SQLSetEnvAttr", "SQLDriverConnect", "SQLExecDirect", "SQLFetch",
                         "SQLGetData", "SQLCancel", "SQLFreeStmt", "SQLFreeHandle", "SQLGetDiagRec",
                         "SQLMoreResults"):
                getattr(lib, name).restype = ctypes.c_short
            return lib
    return None


class Driver:
    def __init__(self, lib):
        self.lib = lib

    def state(self, handle_type, handle):
        sqlstate = ctypes.create_string_buffer(6)
        text = ctypes.create_string_buffer(512)
        native = ctypes.c_int()
        length = ctypes.c_short()
        rc = self.lib.SQLGetDiagRec(ctypes.c_short(handle_type), handle, ctypes.c_short(1), sqlstate,
                                    ctypes.byref(native), text, ctypes.c_short(512), ctypes.byref(length))
        return sqlstate.value.decode() if rc in (0, 1) else ""

    def connect(self, server):
        env, dbc = ctypes.c_void_p(), ctypes.c_void_p()
        self.lib.SQLAllocHandle(SQL_HANDLE_ENV, None, ctypes.byref(env))
        self.lib.SQLSetEnvAttr(env, 200, ctypes.c_void_p(3), 0)  # SQL_ATTR_ODBC_VERSION: 3
        self.lib.SQLAllocHandle(SQL_HANDLE_DBC, env, ctypes.byref(dbc))
        keys = "SERVER=%s;PORT=%d;UID=%s;PWD=%s;TDS_Version=5.0" % (server.host, server.port, server.user,
                                                                    server.password)
        rc = self.lib.SQLDriverConnect(dbc, None, keys.encode(), SQL_NTS, None, 0, None, 0)
        if rc not in (0, 1):
            raise RuntimeError("connect: %d %s" % (rc, self.state(SQL_HANDLE_DBC, dbc)))
        return dbc

    def statement(self, dbc):
        stmt = ctypes.c_void_p()
        self.lib.SQLAllocHandle(SQL_HANDLE_STMT, dbc, ctypes.byref(stmt))
        return stmt

    def value(self, stmt):
        value, indicator = ctypes.c_int(), ctypes.c_long()
        rc = self.lib.SQLGetData(stmt, 1, SQL_C_SLONG, ctypes.byref(value), 4, ctypes.byref(indicator))
        return rc, value.value

    def rest(self, stmt):
        rows = 0
        while True:
            rc = self.lib.SQLFetch(stmt)
            if rc not in (0, 1):
                return rows, rc, self.state(SQL_HANDLE_STMT, stmt) if rc == -1 else ""
            rows += 1


def cancel_after(lib, stmt, run, delay=0.3):
    """run on a thread of its own, SQLCancel on stmt delay seconds after it began; returns
    SQLCancel's code and when it returned."""
    caller = threading.Thread(target=run)
    caller.start()
    time.sleep(delay)
    rc = lib.SQLCancel(stmt)
    cancelled = time.monotonic()
    caller.join()
    return rc, cancelled


def cancel_in_a_held_answer(driver, dbc, table):
    """SQLExecDirect and the fetches on a thread of their own, SQLCancel 0.3 s after it began."""
    lib = driver.lib
    stmt = driver.statement(dbc)
    calls = []
    start = time.monotonic()

    def run():
        began = time.monotonic()
        rc = lib.SQLExecDirect(stmt, ("select a from %s" % table).encode(), SQL_NTS)
        calls.append(("SQLExecDirect", rc, driver.state(SQL_HANDLE_STMT, stmt) if rc == -1 else "", began,
                      time.monotonic()))
        row = 0
        while rc in (0, 1):
            began = time.monotonic()
            rc = lib.SQLFetch(stmt)
            row += 1
            if rc not in (0, 1):
                calls.append(("SQLFetch of row %d" % row, rc, driver.state(SQL_HANDLE_STMT, stmt) if rc == -1 else "",
                              began, time.monotonic()))

    rc, cancelled = cancel_after(lib, stmt, run)
    print("%s: SQLCancel at %.0f ms -> %d" % (table, (cancelled - start) * 1000, rc))
    for name, rc, state, began, ended in calls:
        print("  %s -> %d %s (began %.0f ms, returned %.0f ms, %.1f ms after SQLCancel returned)"
              % (name, rc, state, (began - start) * 1000, (ended - start) * 1000, (ended - cancelled) * 1000))
    rc = lib.SQLFetch(stmt)
    print("  the next SQLFetch -> %d %s" % (rc, driver.state(SQL_HANDLE_STMT, stmt)))
    lib.SQLFreeHandle(SQL_HANDLE_STMT, stmt)


def cancel_between_calls(driver, dbc, another):
    lib = driver.lib
    stmt = driver.statement(dbc)
    rc = lib.SQLExecDirect(stmt, b"select a from t_hold_2s", SQL_NTS)
    canceller = threading.Thread(target=lambda: lib.SQLCancel(stmt))
    canceller.start()
    canceller.join()
    if another:
        other = driver.statement(dbc)
        lib.SQLExecDirect(other, b"select 41 + 1", SQL_NTS)
        lib.SQLFetch(other)
        print("  another statement between: %s" % (driver.value(other),))
        lib.SQLFreeHandle(SQL_HANDLE_STMT, other)
    rows, end, state = driver.rest(stmt)
    print("cancel after SQLExecDirect (-> %d)%s: the next SQLFetch calls read %d rows, then %d %s"
          % (rc, ", another statement between" if another else "", rows, end, state))
    lib.SQLFreeHandle(SQL_HANDLE_STMT, stmt)


def cancel_before_getdata(driver, dbc):
    lib = driver.lib
    stmt = driver.statement(dbc)
    lib.SQLExecDirect(stmt, ("select top %d id from bench_rows" % ROWS).encode(), SQL_NTS)
    for _ in range(10):
        lib.SQLFetch(stmt)
    canceller = threading.Thread(target=lambda: lib.SQLCancel(stmt))
    canceller.start()
    canceller.join()
    rc, value = driver.value(stmt)
    print("cancel between the SQLFetch of row 10 and its SQLGetData: SQLGetData -> %d %s (value %d)"
          % (rc, driver.state(SQL_HANDLE_STMT, stmt) if rc == -1 else "", value))
    rows, end, state = driver.rest(stmt)
    print("  then %d more rows, then %d %s" % (rows, end, state))
    lib.SQLFreeHandle(SQL_HANDLE_STMT, stmt)


def cancel_in_more_results(driver, dbc):
    """SQLMoreResults waiting for the held second result, SQLCancel 0.3 s after it began."""
    lib = driver.lib
    stmt = driver.statement(dbc)
    lib.SQLExecDirect(stmt, b"select a from t_next_held", SQL_NTS)
    rows, end, state = driver.rest(stmt)
    outcome = []

    def run():
        rc = lib.SQLMoreResults(stmt)
        outcome.append((rc, driver.state(SQL_HANDLE_STMT, stmt) if rc == -1 else "", time.monotonic()))

    rc, cancelled = cancel_after(lib, stmt, run)
    more, ended = outcome[0][:2], outcome[0][2]
    print("first result: %d rows, then %d %s; SQLCancel during SQLMoreResults -> %d; SQLMoreResults -> %d %s "
          "%.1f ms after SQLCancel returned" % (rows, end, state, rc, more[0], more[1], (ended - cancelled) * 1000))
    rows, end, state = driver.rest(stmt)
    print("  then SQLFetch reads %d rows, then %d %s" % (rows, end, state))
    lib.SQLFreeHandle(SQL_HANDLE_STMT, stmt)


def cancel_in_a_held_batch(driver, dbc, table):
    """The batch read result by result on a thread of its own (SQLFetch, SQLGetData, SQLMoreResults),
    SQLCancel 0.3 s after it began, then SQLFreeStmt(SQL_CLOSE) and the next statement."""
    lib = driver.lib
    stmt = driver.statement(dbc)
    calls = []

    def run():
        rc = lib.SQLExecDirect(stmt, ("select a from %s" % table).encode(), SQL_NTS)
        values = []
        while rc in (0, 1):
            rc = lib.SQLFetch(stmt)
            if rc in (0, 1):
                values.append(driver.value(stmt)[1])
            elif rc == 100:
                rc = lib.SQLMoreResults(stmt)
                values.append("|")
        calls.append((values, rc, driver.state(SQL_HANDLE_STMT, stmt) if rc == -1 else "", time.monotonic()))

    rc, cancelled = cancel_after(lib, stmt, run)
    values, end, state, ended = calls[0]
    close = lib.SQLFreeStmt(stmt, 0)
    lib.SQLExecDirect(stmt, b"select id from bench_rows where id <= 60 order by id", SQL_NTS)
    rows, after, after_state = driver.rest(stmt)
    print("%s: SQLCancel -> %d; %d values read (last %s), then %d %s %.1f ms after SQLCancel returned; "
          "SQL_CLOSE -> %d; the next statement reads %d rows, then %d %s"
          % (table, rc, len([v for v in values if v != "|"]), values[-1] if values else "-", end, state,
             (ended - cancelled) * 1000, close, rows, after, after_state))
    lib.SQLFreeHandle(SQL_HANDLE_STMT, stmt)


def main():
    lib = load_driver()
    if lib is None:
        print("libtdsodbc.so not installed (package tdsodbc)")
        return 77
    driver = Driver(lib)
    script = (held_rule("t_hold_2s", 5, 2000) + held_rule("t_hold_30s", 5, 30000) +
              held_rule("t_late_hold_2s", 30, 2000) + held_rule("t_late_hold_30s", 30, 30000) +
              next_result_held_rule() + batch_rule("t_rows_20s", "rows", 20000) +
              batch_rule("t_done_20s", "done", 20000) + batch_rule("t_second_20s", "second", 20000))
    with ServerProcess(script=script, extra=["--bench-rows", str(ROWS)]) as server:
        dbc = driver.connect(server)
        for table in ("t_hold_2s", "t_hold_30s", "t_late_hold_2s", "t_late_hold_30s"):
            cancel_in_a_held_answer(driver, dbc, table)
        cancel_between_calls(driver, dbc, False)
        cancel_between_calls(driver, dbc, True)
        cancel_before_getdata(driver, dbc)
        cancel_in_more_results(driver, dbc)
        for table in ("t_rows_20s", "t_done_20s", "t_second_20s"):
            cancel_in_a_held_batch(driver, dbc, table)
        print("ATTENTION lines in the server's trace: %d" % server.trace_lines().count("ATTENTION"))
    return 0


if __name__ == "__main__":
    sys.exit(main())

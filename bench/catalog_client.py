"""The catalog benchmark's client (bench/catalog.sh): builds 1,000 tables of 10 columns with keys
and indexes and 100 procedures of 5 parameters on the test server, then times the answers.

    catalog_client.py PORT RUNS TRACE [DRIVER ...]

Server time: the driver's SQLColumns text over every table (10,000 rows) and SQLTables, read as
raw packets by tests/server/tdsclient.py (nothing decoded, so the figure is the server's), the
first run separately (it builds the system tables) from the median of the rest (they reuse
them). Per catalog call and ODBC driver named, through pyodbc (fetchall): the median wall time,
the median CPU time of this client process (getrusage, which holds the driver) and the requests
the server traced for one call (TRACE, the server's --trace file)."""

import os
import resource
import statistics
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "server"))

from tdsclient import Client  # noqa: E402
from tds5 import codec as C  # noqa: E402

TABLES, COLUMNS, PROCEDURES, PARAMETERS = 1000, 10, 100, 5
COLUMNS_TEXT = open(os.path.join(ROOT, "bench", "catalog_columns.sql")).read()


def build(client):
    types = ["int", "varchar(20) null", "numeric(10,2)", "datetime null", "bit", "float null", "char(4)",
             "smallint null", "varbinary(8) null", "bigint"]
    for t in range(TABLES):
        columns = ", ".join("c%d %s" % (c, types[c]) for c in range(COLUMNS))
        text = "create table bench_cat_%d (%s, primary key (c0))\n" % (t, columns)
        text += "create index bench_cat_%d_i on bench_cat_%d (c1, c2)" % (t, t)
        answer = client.language(text)
        assert not answer.eeds, answer.eeds
    for p in range(PROCEDURES):
        params = ", ".join("@p%d %s" % (i, ["int", "varchar(10)", "datetime", "numeric(8,3)", "int output"][i])
                           for i in range(PARAMETERS))
        answer = client.language("create proc bench_proc_%d %s as select @p0" % (p, params))
        assert not answer.eeds, answer.eeds


def server_seconds(client, text, runs):
    times = []
    for _ in range(runs):
        started = time.perf_counter()
        body = b"\x00" + text.encode()
        client.send(C.PKT_REQUEST, b"\x21" + len(body).to_bytes(4, "little") + body)
        client.read_answer(walk=False)
        times.append(time.perf_counter() - started)
    return times[0], statistics.median(times[1:]) if len(times) > 1 else times[0]


def client_seconds(driver, port, runs):
    import pyodbc
    pyodbc.pooling = False
    cs = "DRIVER=%s;SERVER=127.0.0.1;PORT=%d;UID=bench;PWD=benchpw;TDS_Version=5.0" % (driver, port)
    times, count = [], 0
    with pyodbc.connect(cs, autocommit=True, timeout=30) as conn:
        cur = conn.cursor()
        for _ in range(runs):
            started = time.perf_counter()
            count = len(cur.columns(table="bench_cat%").fetchall())
            times.append(time.perf_counter() - started)
    return statistics.median(times), count


# The calls of the per-call table: a label and the pyodbc cursor call.
CALLS = [
    ("SQLTables (all)", lambda cur: cur.tables()),
    ("SQLColumns (one table)", lambda cur: cur.columns(table="bench_cat_7")),
    ("SQLColumns (all tables)", lambda cur: cur.columns(table="bench_cat%")),
    ("SQLPrimaryKeys", lambda cur: cur.primaryKeys("bench_cat_7")),
    ("SQLStatistics", lambda cur: cur.statistics("bench_cat_7")),
    ("SQLProcedureColumns (all)", lambda cur: cur.procedureColumns()),
    ("SQLGetTypeInfo (all)", lambda cur: cur.getTypeInfo()),
]


def cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def requests_traced(trace):
    with open(trace, encoding="utf-8", errors="replace") as f:
        return sum(1 for line in f if line.startswith(("LANGUAGE ", "RPC ", "DYNAMIC ")))


def per_call(driver, port, runs, trace):
    """{label: (median wall s, median client CPU s, requests per call, rows)}."""
    import pyodbc
    pyodbc.pooling = False
    cs = "DRIVER=%s;SERVER=127.0.0.1;PORT=%d;UID=bench;PWD=benchpw;TDS_Version=5.0" % (driver, port)
    out = {}
    with pyodbc.connect(cs, autocommit=True, timeout=30) as conn:
        cur = conn.cursor()
        for label, call in CALLS:
            walls, cpus, rows = [], [], 0
            before = requests_traced(trace)
            rows = len(call(cur).fetchall())
            requests = requests_traced(trace) - before
            for _ in range(runs):
                wall, cpu = time.perf_counter(), cpu_seconds()
                rows = len(call(cur).fetchall())
                cpus.append(cpu_seconds() - cpu)
                walls.append(time.perf_counter() - wall)
            out[label] = (statistics.median(walls), statistics.median(cpus), requests, rows)
    return out


def main():
    port, runs, trace = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    client = Client("127.0.0.1", port, timeout=600)
    client.login("bench", "benchpw")
    started = time.perf_counter()
    build(client)
    print("catalog built: %d tables of %d columns, %d procedures of %d parameters in %.1f s"
          % (TABLES, COLUMNS, PROCEDURES, PARAMETERS, time.perf_counter() - started))
    print("server  system tables built by the first catalog query in %.3f s" % server_seconds(
        client, "select count(*) from sysobjects", 1)[0])
    assert len(client.language(COLUMNS_TEXT.replace("bench[_]cat%", "bench[_]cat[_]0")).rows) == COLUMNS
    for name, text in (("SQLColumns text (%d rows)" % (TABLES * COLUMNS), COLUMNS_TEXT),
                       ("SQLTables text", "SELECT so.name FROM sysusers su, sysobjects so WHERE su.uid = so.uid "
                                          "AND so.type IN ('S','U','V')")):
        first, median = server_seconds(client, text, runs + 1)
        print("server  %-32s first %.3f s, median of the rest %.3f s" % (name, first, median))
    drivers = sys.argv[4:]
    for driver in drivers:
        try:
            seconds, count = client_seconds(driver, port, runs)
            print("client  SQLColumns via %-40s %.3f s (%d rows)" % (os.path.basename(driver), seconds, count))
        except Exception as e:   # a driver that cannot connect is reported, not fatal
            print("client  SQLColumns via %s: not available (%s)" % (driver, str(e)[:120]))
    tables = {}
    for driver in drivers:
        try:
            tables[os.path.basename(driver)] = per_call(driver, port, runs, trace)
        except Exception as e:   # as above
            print("per call via %s: not available (%s)" % (driver, str(e)[:120]))
    if tables:
        names = list(tables)
        print("\n| call | " + " | ".join("%s wall ms | CPU ms | requests | rows" % n for n in names) + " |")
        print("|---|" + "---|---|---|---|" * len(names))
        for label, _call in CALLS:
            cells = []
            for n in names:
                wall, cpu, requests, rows = tables[n][label]
                cells.append("%.1f | %.1f | %d | %d" % (wall * 1000, cpu * 1000, requests, rows))
            print("| %s | %s |" % (label, " | ".join(cells)))


if __name__ == "__main__":
    main()

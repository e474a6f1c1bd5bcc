"""The catalog benchmark's client (bench/catalog.sh): builds 1,000 tables of 10 columns with keys
and indexes and 100 procedures of 5 parameters on the test server, then times the answers.

    catalog_client.py PORT RUNS [DRIVER ...]

Server time: the driver's SQLColumns text over every table (10,000 rows) and SQLTables, read as
raw packets by tests/server/tdsclient.py (nothing decoded, so the figure is the server's), the
first run separately (it builds the system tables) from the median of the rest (they reuse
them). Client time: SQLColumns through pyodbc with each ODBC driver named (fetchall)."""

import os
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


def main():
    port, runs = int(sys.argv[1]), int(sys.argv[2])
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
    for driver in sys.argv[3:]:
        try:
            seconds, count = client_seconds(driver, port, runs)
            print("client  SQLColumns via %-40s %.3f s (%d rows)" % (os.path.basename(driver), seconds, count))
        except Exception as e:   # a driver that cannot connect is reported, not fatal
            print("client  SQLColumns via %s: not available (%s)" % (driver, str(e)[:120]))


if __name__ == "__main__":
    main()

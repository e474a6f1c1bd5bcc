"""pyodbc over the roads on which the server ends a manual-commit transaction by itself: a write
that meets a lock-wait time-out (12205), a procedure's ROLLBACK or COMMIT, the application's own
COMMIT or ROLLBACK. After each road the program writes once more and closes the connection, as a
program does (pyodbc rolls back, then disconnects). Prints one line per road (its error number,
or "-"), then the sockets the process holds beyond those it held before the roads, and the rows
of the last writes another connection sees.

    pyodbc_transaction_roads.py CONNECTION-STRING TABLE
"""

import os
import sys

import pyodbc


def sockets():
    count = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            count += os.readlink("/proc/self/fd/" + fd).startswith("socket:")
        except OSError:
            pass
    return count


def main(connection_string, table):
    pyodbc.pooling = False
    other = pyodbc.connect(connection_string, autocommit=True)
    before = sockets()
    roads = [("lock wait", None), ("procedure rollback", "exec tx_end_rollback"),
             ("procedure commit", "exec tx_end_commit"), ("own commit", "commit"), ("own rollback", "rollback")]
    for n, (name, sql) in enumerate(roads):
        c = pyodbc.connect(connection_string, autocommit=False)
        c.execute("select count(*) from %s" % table).fetchall()
        error = "-"
        if sql is None:
            other.execute("begin tran update %s set v = 'held' where k = 5" % table)
            try:
                c.execute("update %s set v = 'mine' where k = 1" % table)
            except pyodbc.Error as e:
                error = "12205" if "(12205)" in e.args[1] else e.args[1]
            other.execute("rollback")
        else:
            c.execute(sql)
        c.execute("insert into %s values (%d, 'last')" % (table, 100 + n))
        c.close()
        print(name, error)
    print("sockets", sockets() - before)
    print("seen", other.execute("select count(*) from %s where k >= 100" % table).fetchone()[0])
    other.close()


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])

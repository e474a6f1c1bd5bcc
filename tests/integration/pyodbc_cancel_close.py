"""pyodbc closing a connection whose cancelled statement the road never lets finish: the child
process of OdbcCancelPoolTest.cpp's CancelRoadsPyodbcClose, one road each.

    pyodbc_cancel_close.py CONNECTION-STRING FOLDER STATEMENT-BYTES

Connects once and closes (the road's first connection, which the relay passes: what the driver
keeps for the process, its threads and descriptors, is in place after it), counts the process's
threads and descriptors, connects again (pyodbc's default manual commit), inserts a row, prints
"ready" and waits for FOLDER/go; then runs a select padded to STATEMENT-BYTES on a thread of its
own, prints "executing", waits for FOLDER/cancel (the test makes the road hold the statement
first) and cancels it with cursor.cancel() (SQLCancel through the driver manager from another
thread, the driver registered with Threading = 1). Then closes the connection, which rolls back
(no time-out set) and disconnects, and prints:

    cancelled STATE MS      the cancelled call's SQLSTATE (or "answered", "running") and its ms after the cancel
    closed MS               how long close() took (after "close raised STATE" when it raised)
    left THREADS FDS        threads and descriptors more than before the connection, once they
                            stopped going (10 s at most)
"""
import os
import sys
import threading
import time

import pyodbc


def say(line):
    print(line, flush=True)


def wait_for_file(path, seconds=120):
    deadline = time.monotonic() + seconds
    while not os.path.exists(path):
        if time.monotonic() > deadline:
            say("no %s within %d s" % (os.path.basename(path), seconds))
            sys.exit(2)
        time.sleep(0.005)


def counts():
    return len(os.listdir("/proc/self/task")), len(os.listdir("/proc/self/fd"))


def main():
    keys, folder, size = sys.argv[1], sys.argv[2], int(sys.argv[3])
    pyodbc.pooling = False
    first = pyodbc.connect(keys, timeout=10)
    first.cursor().execute("select 1").fetchall()
    first.close()
    before = counts()
    connection = pyodbc.connect(keys, timeout=10)
    cursor = connection.cursor()
    cursor.execute("insert into t values (1)")
    say("ready")
    wait_for_file(os.path.join(folder, "go"))
    head, tail = "select 1 as a /* ", " whole */"
    sql = head + "x" * (size - len(head) - len(tail)) + tail
    outcome = {}

    def execute():
        try:
            cursor.execute(sql)
            outcome["state"] = "answered"
        except pyodbc.Error as error:
            outcome["state"] = error.args[0]
        outcome["ended"] = time.monotonic()

    caller = threading.Thread(target=execute)
    caller.start()
    say("executing")
    wait_for_file(os.path.join(folder, "cancel"))
    cancelled = time.monotonic()
    cursor.cancel()
    caller.join(60)
    if caller.is_alive():
        say("cancelled running -1")
    else:
        say("cancelled %s %d" % (outcome["state"], (outcome["ended"] - cancelled) * 1000))
    started = time.monotonic()
    try:
        connection.close()
    except pyodbc.Error as error:
        say("close raised %s" % error.args[0])
    say("closed %d" % ((time.monotonic() - started) * 1000))
    del cursor, connection
    deadline = time.monotonic() + 10
    while any(now > then for now, then in zip(counts(), before)) and time.monotonic() < deadline:
        time.sleep(0.05)
    now = counts()
    say("left %d %d" % (now[0] - before[0], now[1] - before[1]))
    if caller.is_alive():
        os._exit(0)  # the cancelled call never returned: nothing to wait for
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""FreeTDS's ODBC driver (libtdsodbc.so, TDS_Version=5.0, loaded directly with ctypes) on the cases of
OdbcSendCancelTest.cpp: SQLCancel from another thread while SQLExecDirect sends 8 MB of SQL text through a
relay that stops taking it (TCP, and TLS: FreeTDS through a client-mode stunnel, the relay, then stunnel in
front of the test server), and while it sends 200 KB through a relay that takes 20 KB/s (no cancel, and a
cancel once a third went); and 200 KB cancelled 3 s after the call began through a relay with the system's
socket buffers reading 20 KB/s, 30 KB/s, or 30 KB then 1.5 s of nothing (fwd-*, as SlowLinks). Each case runs in a child process that is killed after 60 s, so that a call that
never returns shows as such. Prints SQLCancel's time, how the statement ended and when, the next call's
answer and SQLDisconnect's time. A tool for the comparison in docs/STATUS.md, not a test:

    /usr/bin/python3 tests/integration/freetds_send_cancel.py
"""
import ctypes
import os
import select
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "server"))
from serverproc import ServerProcess  # noqa: E402

SQL_NTS = -3
SQL_HANDLE_ENV, SQL_HANDLE_DBC, SQL_HANDLE_STMT = 1, 2, 3
CERTS = os.path.join(HERE, "..", "data", "tls", "driver")


class Relay:
    """Connections from 127.0.0.1:port to 127.0.0.1:upstream; the clients' bytes may be held, paced, or taken
    in bursts (`burst` bytes, then nothing for `pause` seconds). The clients' side has a small receive buffer,
    so that a client's sends wait as soon as the relay holds; with small_buffer False it keeps the system's, as
    a local forwarder (ssh -L, stunnel) does."""

    def __init__(self, upstream, small_buffer=True):
        self.upstream = upstream
        self.listener = socket.socket()
        if small_buffer:
            self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.port = self.listener.getsockname()[1]
        self.hold = False
        self.rate = 0
        self.burst = 0
        self.pause = 0.0
        self.up_bytes = 0
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            client, _ = self.listener.accept()
            server = socket.create_connection(("127.0.0.1", self.upstream))
            threading.Thread(target=self.down, args=(server, client), daemon=True).start()
            threading.Thread(target=self.up, args=(client, server), daemon=True).start()

    def up(self, client, server):
        try:
            self.pace(client, server)
        except OSError:
            pass  # the child ends with the relay's sockets open or closed under it

    def pace(self, client, server):
        last = time.monotonic()
        tokens = 0.0
        burst_left = 0
        while True:
            if self.hold:
                time.sleep(0.01)
                continue
            limit = 65536
            if self.burst:
                if burst_left <= 0:
                    burst_left = self.burst
                limit = burst_left
            if self.rate:
                now = time.monotonic()
                tokens = min(self.rate / 20, tokens + self.rate * (now - last))
                last = now
                limit = min(limit, int(tokens))
                if limit <= 0:
                    time.sleep(0.01)
                    continue
            ready, _, _ = select.select([client], [], [], 0.01)
            if not ready:
                continue
            data = client.recv(limit)
            if not data:
                server.close()
                return
            tokens -= len(data)
            self.up_bytes += len(data)
            server.sendall(data)
            if self.burst:
                burst_left -= len(data)
                if burst_left <= 0:
                    time.sleep(self.pause)

    @staticmethod
    def down(server, client):
        while True:
            try:
                data = server.recv(65536)
            except OSError:
                data = b""
            if not data:
                client.close()
                return
            client.sendall(data)


def stunnel(folder, name, accept, connect, client):
    conf = os.path.join(folder, name + ".conf")
    with open(conf, "w") as f:
        f.write("foreground = yes\npid = %s/%s.pid\nsyslog = no\n[peer]\naccept = 127.0.0.1:%d\nconnect = 127.0.0.1:%d\n"
                % (folder, name, accept, connect))
        if client:
            f.write("client = yes\n")
        else:
            f.write("cert = %s\nkey = %s\n" % (os.path.join(CERTS, "localhost.pem"), os.path.join(CERTS, "leaf.key")))
    process = subprocess.Popen(["stunnel4", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", accept), timeout=0.2).close()
            return process
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("stunnel did not start")


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def load_driver():
    for path in ("/usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so", "/usr/lib/odbc/libtdsodbc.so"):
        if os.path.exists(path):
            lib = ctypes.CDLL(path)
            for name in ("SQLAllocHandle", "SQLSetEnvAttr", "SQLDriverConnect", "SQLExecDirect", "SQLFetch",
                         "SQLGetData", "SQLCancel", "SQLFreeStmt", "SQLFreeHandle", "SQLGetDiagRec", "SQLDisconnect"):
                getattr(lib, name).restype = ctypes.c_short
            return lib
    return None


def state(lib, handle_type, handle):
    sqlstate = ctypes.create_string_buffer(6)
    text = ctypes.create_string_buffer(512)
    native, length = ctypes.c_int(), ctypes.c_short()
    rc = lib.SQLGetDiagRec(ctypes.c_short(handle_type), handle, ctypes.c_short(1), sqlstate, ctypes.byref(native),
                           text, ctypes.c_short(512), ctypes.byref(length))
    return sqlstate.value.decode() if rc in (0, 1) else ""


def padded_select(size):
    head, tail = "select 1 as a /* ", " whole */"
    return head + "x" * (size - len(head) - len(tail)) + tail


def run_case(case, server_port, user, password, tls_port):
    """In the child: one case, printed as one line."""
    lib = load_driver()
    folder = tempfile.mkdtemp(prefix="halvik-ftds-")
    forwarder = case.startswith("fwd")
    relay = Relay(tls_port if case.endswith("tls") else server_port, small_buffer=not forwarder)
    port = relay.port
    client_stunnel = None
    if case.endswith("tls"):
        port = free_port()
        client_stunnel = stunnel(folder, "client", port, relay.port, True)
    env, dbc, stmt = ctypes.c_void_p(), ctypes.c_void_p(), ctypes.c_void_p()
    lib.SQLAllocHandle(SQL_HANDLE_ENV, None, ctypes.byref(env))
    lib.SQLSetEnvAttr(env, 200, ctypes.c_void_p(3), 0)
    lib.SQLAllocHandle(SQL_HANDLE_DBC, env, ctypes.byref(dbc))
    keys = "SERVER=127.0.0.1;PORT=%d;UID=%s;PWD=%s;TDS_Version=5.0" % (port, user, password)
    if lib.SQLDriverConnect(dbc, None, keys.encode(), SQL_NTS, None, 0, None, 0) not in (0, 1):
        print("%s: connect failed %s" % (case, state(lib, SQL_HANDLE_DBC, dbc)), flush=True)
        return
    lib.SQLAllocHandle(SQL_HANDLE_STMT, dbc, ctypes.byref(stmt))
    stuck = case.startswith("stuck")
    sql = padded_select(8 << 20 if stuck else 200000)
    if forwarder:
        # fwd-20-*, fwd-30-*: KB/s; fwd-burst-*: 30 KB, then 1.5 s of nothing.
        if "burst" in case:
            relay.burst, relay.pause = 30000, 1.5
        else:
            relay.rate = int(case.split("-")[1]) * 1000
    elif not stuck:
        relay.rate = 20000
    outcome = {}

    def execute():
        rc = lib.SQLExecDirect(stmt, sql.encode(), SQL_NTS)
        outcome["exec"] = (rc, state(lib, SQL_HANDLE_STMT, stmt) if rc == -1 else "", time.monotonic())

    before = relay.up_bytes
    start = time.monotonic()
    caller = threading.Thread(target=execute, daemon=True)
    caller.start()
    line = case
    if case.startswith("slow-nocancel"):
        caller.join()
        rc, st, ended = outcome["exec"]
        line += ": SQLExecDirect %d %s after %.0f ms" % (rc, st, (ended - start) * 1000)
    else:
        if forwarder:
            caller.join(max(0.0, start + 3 - time.monotonic()))  # cancelled 3 s after the call began
        else:
            target = 65536 if stuck else len(sql) // 3
            while relay.up_bytes < before + target and caller.is_alive():
                time.sleep(0.005)
        if stuck:
            relay.hold = True
        print(line + ": SQLCancel called", flush=True)
        began = time.monotonic()
        rc = lib.SQLCancel(stmt)
        cancelled = time.monotonic()
        line += ": SQLCancel %d in %.0f ms" % (rc, (cancelled - began) * 1000)
        print(line, flush=True)
        caller.join(30)
        if caller.is_alive():
            print(line + ", the statement still runs 30 s after it", flush=True)
            os._exit(0)
        rc, st, ended = outcome["exec"]
        line += ", SQLExecDirect %d %s %.0f ms after it" % (rc, st, (ended - began) * 1000)
    relay.rate = relay.burst = 0
    lib.SQLFreeStmt(stmt, 0)
    rc = lib.SQLExecDirect(stmt, b"select 1", SQL_NTS)
    line += "; select 1: %d %s" % (rc, state(lib, SQL_HANDLE_STMT, stmt) if rc == -1 else "")
    lib.SQLFreeHandle(SQL_HANDLE_STMT, stmt)
    began = time.monotonic()
    lib.SQLDisconnect(dbc)
    line += "; SQLDisconnect %.0f ms" % ((time.monotonic() - began) * 1000)
    print(line, flush=True)
    if client_stunnel is not None:
        client_stunnel.kill()
    os._exit(0)


def main():
    if len(sys.argv) == 6:
        run_case(sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], int(sys.argv[5]))
        return 0
    if load_driver() is None:
        print("libtdsodbc.so not installed (package tdsodbc)")
        return 77
    with ServerProcess(extra=["--packet-size", "65535"], trace=False) as server:
        folder = tempfile.mkdtemp(prefix="halvik-ftds-")
        tls_port = free_port()
        terminator = stunnel(folder, "server", tls_port, server.port, False)
        try:
            cases = ["stuck-tcp", "stuck-tls", "slow-nocancel-tcp", "slow-cancel-tcp"]
            cases += ["fwd-%s-%s" % (pace, way) for way in ("tcp", "tls") for pace in ("20", "30", "burst")]
            if len(sys.argv) > 1:
                cases = sys.argv[1:]
            for case in cases:
                child = subprocess.Popen([sys.executable, __file__, case, str(server.port), server.user,
                                          server.password, str(tls_port)], stdout=subprocess.PIPE, text=True)
                try:
                    out, _ = child.communicate(timeout=60)
                    lines = out.strip().splitlines()
                    print(lines[-1] if lines else "%s: no answer (exit %d)" % (case, child.returncode))
                except subprocess.TimeoutExpired:
                    child.kill()
                    out, _ = child.communicate()
                    lines = out.strip().splitlines()
                    print("%s (killed after 60 s: a call never returned)" % (lines[-1] if lines else case))
        finally:
            terminator.kill()
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""FreeTDS's ODBC driver (libtdsodbc.so, TDS_Version=5.0, loaded directly with ctypes) on the cases of
OdbcSendCancelTest.cpp: SQLCancel from another thread while SQLExecDirect sends 8 MB of SQL text through a
relay that stops taking it (TCP, and TLS: FreeTDS through a client-mode stunnel, the relay, then stunnel in
front of the test server), and while it sends 200 KB through a relay that takes 20 KB/s (no cancel, and a
cancel once a third went); and 200 KB cancelled 3 s after the call began through a relay with the system's
socket buffers reading 20 KB/s, 30 KB/s, or 30 KB then 1.5 s of nothing (fwd-*, as SlowLinks). Each case runs in a child process that is killed after 60 s, so that a call that
never returns shows as such. Prints SQLCancel's time, how the statement ended and when, the next call's
answer and SQLDisconnect's time.

The honest roads of OdbcCancelRoadsTest.cpp (road-*, run only when named): in
manual commit a row inserted, then a statement cancelled 3 s after it began, no query time-out, and the road
kept as slow as it was: then `select 1`, SQLEndTran(SQL_COMMIT), and the rows another connection sees
(a child killed after 600 s). road-ssh-RATE: `ssh -L` through a private sshd (needs root), the relay between ssh and sshd; road-stunnel-RATE:
a client stunnel, the relay between it and tls_records_terminator.py in front of the server; road-relay-RATE: a
plain relay; RATE in KB/s, and -BYTES after it for another size than the CI rows' (1 MB at 50 KB/s, 600 KB at
12 KB/s, 200 KB at 5, 250 KB at 10, 300 KB at 15); road-late-12, road-late-30: the server acknowledges the
attention 12 s or 30 s late; road-drip: the acknowledgement comes a byte every 2 s. A tool for the comparison
in docs/STATUS.md, not a test:

    /usr/bin/python3 tests/integration/freetds_send_cancel.py
    /usr/bin/python3 tests/integration/freetds_send_cancel.py road-ssh-50 road-ssh-12 road-stunnel-50 \
        road-relay-5 road-relay-10 road-relay-15 road-late-12 road-late-30 road-drip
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
                         "SQLGetData", "SQLCancel", "SQLFreeStmt", "SQLFreeHandle", "SQLGetDiagRec", "SQLDisconnect",
                         "SQLSetConnectAttr", "SQLEndTran"):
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


# The scripted statements of road-late-* and road-drip.
ROAD_SCRIPT = "".join(
    "rule ^LANGUAGE select '%s'$\n  times always\n  attention\n  %s\n  delay 60000\n  tokens fd 0000 0000 00000000\nend\n"
    % pair for pair in (("acknowledged 12 s late", "ackdelay 12000"), ("acknowledged 30 s late", "ackdelay 30000"),
                        ("acknowledged a byte every 2 s", "drip 2000")))
ROAD_SIZES = {"ssh-50": 1000000, "ssh-12": 600000, "stunnel-50": 1000000, "relay-5": 200000, "relay-10": 250000,
              "relay-15": 300000}


# The peers a road started, ended (in this order) before its child process leaves.
PEERS = []


def leave():
    for process in PEERS:
        process.kill()
        process.wait()
    os._exit(0)


def wait_port(port, process, what):
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline:
        if process.poll() is not None:
            break
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(what + " did not start")


def ssh_forward(folder, relay, server_port):
    """sshd on a free port behind the relay, and `ssh -L` through the relay to the server: the local port."""
    for name in ("host_key", "client_key"):
        subprocess.run(["/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", os.path.join(folder, name)],
                       check=True)
    os.makedirs("/run/sshd", exist_ok=True)
    sshd_port = free_port()
    with open(os.path.join(folder, "authorized_keys"), "w") as keys, \
            open(os.path.join(folder, "client_key.pub")) as key:
        keys.write(key.read())
    config = os.path.join(folder, "sshd_config")
    with open(config, "w") as f:
        f.write("ListenAddress 127.0.0.1\nPort %d\nPidFile %s/sshd.pid\nHostKey %s/host_key\nUsePAM no\n"
                "StrictModes no\nAuthorizedKeysFile %s/authorized_keys\nAllowTcpForwarding yes\n"
                % (sshd_port, folder, folder, folder))
    sshd = subprocess.Popen(["/usr/sbin/sshd", "-D", "-e", "-f", config], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    PEERS.append(sshd)
    wait_port(sshd_port, sshd, "sshd")
    relay.upstream = sshd_port
    local = free_port()
    ssh = subprocess.Popen(["/usr/bin/ssh", "-N", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                            "-o", "BatchMode=yes", "-o", "ExitOnForwardFailure=yes", "-i",
                            os.path.join(folder, "client_key"), "-p", str(relay.port), "-L",
                            "127.0.0.1:%d:127.0.0.1:%d" % (local, server_port), "root@127.0.0.1"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    PEERS.insert(0, ssh)
    wait_port(local, ssh, "ssh -L")
    return local


def run_road(case, server_port, user, password):
    """In the child: one honest road, printed as one line."""
    lib = load_driver()
    folder = tempfile.mkdtemp(prefix="halvik-ftds-road-")
    parts = case.split("-")
    kind = "-".join(parts[1:3])
    relay = Relay(server_port, small_buffer=False)
    port = relay.port
    statement = None
    if parts[1] == "ssh":
        port = ssh_forward(folder, relay, server_port)
    elif parts[1] == "stunnel":
        end = free_port()
        terminator = subprocess.Popen([sys.executable, os.path.join(HERE, "tls_records_terminator.py"),
                                       os.path.join(CERTS, "localhost.pem"), os.path.join(CERTS, "leaf.key"),
                                       str(end), str(server_port)], stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL)
        PEERS.append(terminator)
        wait_port(end, terminator, "the TLS terminator")
        relay.upstream = end
        port = free_port()
        PEERS.insert(0, stunnel(folder, "client", port, relay.port, True))
    elif parts[1] in ("late", "drip"):
        port = server_port
        statement = {"late-12": "acknowledged 12 s late", "late-30": "acknowledged 30 s late"}.get(
            kind, "acknowledged a byte every 2 s")
    env, dbc, stmt = ctypes.c_void_p(), ctypes.c_void_p(), ctypes.c_void_p()
    lib.SQLAllocHandle(SQL_HANDLE_ENV, None, ctypes.byref(env))
    lib.SQLSetEnvAttr(env, 200, ctypes.c_void_p(3), 0)

    def connect(to_port):
        dbc = ctypes.c_void_p()
        lib.SQLAllocHandle(SQL_HANDLE_DBC, env, ctypes.byref(dbc))
        keys = "SERVER=127.0.0.1;PORT=%d;UID=%s;PWD=%s;TDS_Version=5.0" % (to_port, user, password)
        if lib.SQLDriverConnect(dbc, None, keys.encode(), SQL_NTS, None, 0, None, 0) not in (0, 1):
            print("%s: connect failed %s" % (case, state(lib, SQL_HANDLE_DBC, dbc)), flush=True)
            leave()
        return dbc

    dbc = connect(port)
    lib.SQLAllocHandle(SQL_HANDLE_STMT, dbc, ctypes.byref(stmt))
    table = "t_" + case.replace("-", "_")
    lib.SQLExecDirect(stmt, ("create table %s (id int)" % table).encode(), SQL_NTS)
    lib.SQLFreeStmt(stmt, 0)
    lib.SQLSetConnectAttr(dbc, 102, ctypes.c_void_p(0), 0)  # SQL_ATTR_AUTOCOMMIT off
    rc = lib.SQLExecDirect(stmt, ("insert into %s values (1)" % table).encode(), SQL_NTS)
    lib.SQLFreeStmt(stmt, 0)
    line = "%s: insert %d" % (case, rc)
    if statement is None:
        size = int(parts[3]) if len(parts) > 3 else ROAD_SIZES[kind]
        relay.rate = int(parts[2]) * 1000
        sql = padded_select(size)
    else:
        sql = "select '%s'" % statement
    outcome = {}

    def execute():
        rc = lib.SQLExecDirect(stmt, sql.encode(), SQL_NTS)
        outcome["exec"] = (rc, state(lib, SQL_HANDLE_STMT, stmt) if rc == -1 else "", time.monotonic())

    start = time.monotonic()
    caller = threading.Thread(target=execute, daemon=True)
    caller.start()
    caller.join(max(0.0, start + 3 - time.monotonic()))
    began = time.monotonic()
    rc = lib.SQLCancel(stmt)
    line += "; SQLCancel %d in %.0f ms" % (rc, (time.monotonic() - began) * 1000)
    caller.join(540)
    if caller.is_alive():
        print(line + ", the statement still runs 540 s after it", flush=True)
        leave()
    rc, st, ended = outcome["exec"]
    line += ", SQLExecDirect %d %s %.0f ms after it" % (rc, st, (ended - began) * 1000)
    lib.SQLFreeStmt(stmt, 0)
    began = time.monotonic()
    rc = lib.SQLExecDirect(stmt, b"select 1", SQL_NTS)
    line += "; select 1: %d %s after %.0f ms" % (rc, state(lib, SQL_HANDLE_STMT, stmt) if rc == -1 else "",
                                                (time.monotonic() - began) * 1000)
    lib.SQLFreeStmt(stmt, 0)
    rc = lib.SQLEndTran(SQL_HANDLE_DBC, dbc, 0)  # SQL_COMMIT
    line += "; commit %d %s" % (rc, state(lib, SQL_HANDLE_DBC, dbc) if rc == -1 else "")
    other = connect(server_port)
    check = ctypes.c_void_p()
    lib.SQLAllocHandle(SQL_HANDLE_STMT, other, ctypes.byref(check))
    count = ctypes.c_int(-1)
    if lib.SQLExecDirect(check, ("select count(*) from %s" % table).encode(), SQL_NTS) in (0, 1) and \
            lib.SQLFetch(check) in (0, 1):
        lib.SQLGetData(check, 1, 4, ctypes.byref(count), 4, None)  # SQL_C_LONG
    line += "; rows committed %d" % count.value
    print(line, flush=True)
    leave()


def main():
    if sys.argv[1:2] == ["--child"]:
        case, port, user, password, tls_port = sys.argv[2:7]
        if case.startswith("road-"):
            run_road(case, int(port), user, password)
        else:
            run_case(case, int(port), user, password, int(tls_port))
        return 0
    if load_driver() is None:
        print("libtdsodbc.so not installed (package tdsodbc)")
        return 77
    with ServerProcess(extra=["--packet-size", "65535"], trace=False, script=ROAD_SCRIPT) as server:
        folder = tempfile.mkdtemp(prefix="halvik-ftds-")
        tls_port = free_port()
        terminator = stunnel(folder, "server", tls_port, server.port, False)
        try:
            cases = ["stuck-tcp", "stuck-tls", "slow-nocancel-tcp", "slow-cancel-tcp"]
            cases += ["fwd-%s-%s" % (pace, way) for way in ("tcp", "tls") for pace in ("20", "30", "burst")]
            if len(sys.argv) > 1:
                cases = sys.argv[1:]
            for case in cases:
                child = subprocess.Popen([sys.executable, __file__, "--child", case, str(server.port), server.user,
                                          server.password, str(tls_port)], stdout=subprocess.PIPE, text=True)
                limit = 600 if case.startswith("road-") else 60
                try:
                    out, _ = child.communicate(timeout=limit)
                    lines = out.strip().splitlines()
                    print(lines[-1] if lines else "%s: no answer (exit %d)" % (case, child.returncode), flush=True)
                except subprocess.TimeoutExpired:
                    child.kill()
                    out, _ = child.communicate()
                    lines = out.strip().splitlines()
                    print("%s (killed after %d s: a call never returned)" % (lines[-1] if lines else case, limit),
                          flush=True)
        finally:
            terminator.kill()
    return 0


if __name__ == "__main__":
    sys.exit(main())

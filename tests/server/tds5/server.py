"""Sockets, one thread per connection, the packet output with attention handling, the trace."""

import os
import socket
import struct
import sys
import threading
import time
import traceback

from . import codec as C
from . import grants as G
from . import login as L
from . import tokens as K
from . import types as T
from .sqlexec import Session, Cancelled, SqlError
from .script import Script

LOGIN_PACKET_SIZE = 512
LOGIN_WAIT_SECONDS = 30  # a connection that sends no login (or no password reply) is closed
MAX_PACKET_SIZE = 65535


_HEADER = struct.Struct(">BBHHBB")


def attention_done(session):
    """The DONE that acknowledges an attention: like every DONE it says whether the session
    holds a transaction (a cancel ends the statement, not the transaction)."""
    bits, tran = session.done_bits() if session is not None else (0, 0)
    return K.done(K.DONE_ATTN | bits, 0, tran)


class Output:
    """Frames the answer into packets as it is written, checks for an attention between
    packets, and ends the message with the last-packet bit."""

    def __init__(self, conn, packet_size):
        self.conn = conn
        self.packet_size = packet_size
        self.buf = bytearray()
        self.number = 1
        self.cancelled = False
        self.sent = 0          # bytes of token data sent so far
        self.token_end = 0     # where the data written so far ends (always a token boundary)
        self._polled = float("-inf")   # when poll_cancel last looked at the connection

    def write(self, data):
        self.buf += data
        self.token_end += len(data)
        room = self.packet_size - C.HEADER_SIZE
        while len(self.buf) > room:
            self._send(bytes(self.buf[:room]), last=False)
            del self.buf[:room]
            self.sent += room
            if self.poll_cancel():
                raise Cancelled()

    def _send(self, payload, last):
        packet = C.header(C.PKT_RESPONSE, 0x01 if last else 0x00, len(payload) + C.HEADER_SIZE, self.number) + payload
        self.number = (self.number + 1) & 0xFF
        self.conn.send_bytes(packet)

    # A poll this soon after the previous one answers as that one did: each statement of a batch
    # is polled for as it starts and again as it runs, microseconds apart.
    POLL_INTERVAL = 0.0002

    def poll_cancel(self):
        if not self.cancelled:
            now = time.monotonic()
            if now - self._polled >= self.POLL_INTERVAL:
                self._polled = now
                if self.conn.stream.poll_attention():
                    self.cancelled = True
                    self.conn.server.trace("ATTENTION")
        return self.cancelled

    def write_rows(self, table, n):
        """The first n encoded rows of a table (tds5.bench), sent in whole packets, many packets
        per system call. An attention between two sends completes the row in flight and stops."""
        data = memoryview(table.data)
        end = table.offsets[n]
        room = self.packet_size - C.HEADER_SIZE
        header = _HEADER.pack
        pos = 0
        if self.buf and end > room - len(self.buf):
            pos = room - len(self.buf)
            self.conn.send_bytes(header(C.PKT_RESPONSE, 0, self.packet_size, 0, self.number, 0)
                                 + bytes(self.buf) + data[:pos])
            self.number = (self.number + 1) & 0xFF
            self.sent += room
            self.buf = bytearray()
        per_send = max(1, (256 * 1024) // self.packet_size)
        while end - pos > room:     # the last, possibly full, packet stays for what follows
            parts = []
            for _ in range(per_send):
                if end - pos <= room:
                    break
                parts.append(header(C.PKT_RESPONSE, 0, self.packet_size, 0, self.number, 0))
                parts.append(data[pos:pos + room])
                self.number = (self.number + 1) & 0xFF
                pos += room
            self.conn.send_bytes(b"".join(parts))
            self.sent += room * (len(parts) // 2)
            if self.poll_cancel():
                self.buf = bytearray(data[pos:table.row_end(pos)])
                self.token_end = self.sent + len(self.buf)
                raise Cancelled()
        self.buf += data[pos:end]
        self.token_end = self.sent + len(self.buf)

    def finish(self):
        self._send(bytes(self.buf), last=True)
        self.buf = bytearray()

    def acknowledge_cancel(self):
        """Ends the message with the cancel acknowledgement. A token already partly sent is
        completed first (the client must be able to walk the stream to the acknowledgement);
        the tokens after it are dropped."""
        self.end_with(attention_done(getattr(self.conn, "session", None)))

    def end_with(self, tokens):
        """Completes the token in flight, drops the rest and ends the message with tokens
        (in packets of the packet size: the ones added may not fit the packet under way)."""
        self.buf = self.buf[:self.token_end - self.sent] + tokens
        room = self.packet_size - C.HEADER_SIZE
        while len(self.buf) > room:
            self._send(bytes(self.buf[:room]), last=False)
            del self.buf[:room]
            self.sent += room
        self.finish()


class Connection:
    def __init__(self, server, sock, addr):
        self.server = server
        self.sock = sock
        self.addr = addr
        self.sock.settimeout(0.25)
        self.stream = C.PacketStream(sock, server.stop)
        self.packet_size = LOGIN_PACKET_SIZE
        self.session = None
        self.closed = False
        self.send_lock = threading.Lock()  # guards socket writes (stop may close concurrently)

    def send_bytes(self, data):
        """Sends all of data. A client that stops reading is waited for as long as it stays
        connected, as a real server does: only its closing (or breaking) the connection or the
        server stopping ends the wait (the socket timeout just lets a stop be seen)."""
        view = memoryview(data)
        with self.send_lock:
            while view:
                if self.server.stop.is_set():
                    raise C.PeerClosed("server stopping")
                try:
                    n = self.sock.send(view)
                except socket.timeout:
                    continue
                except OSError as e:
                    raise C.PeerClosed(str(e))
                view = view[n:]

    def close(self):
        if not self.closed:
            self.closed = True
            try:
                self.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self.sock.close()

    # ------------------------------------------------------------ scripted answers

    def scripted(self, line):
        if self.server.script is None:
            return False
        rule = self.server.script.take(line)
        if rule is None:
            return False
        payload_size = self.packet_size - C.HEADER_SIZE
        pending = bytearray()
        number = 1
        cancellable = False
        before_ack = b""   # what an attention during a delay gets before its acknowledgement
        ack_delay = 0      # ms between an attention that ends the answer and its acknowledgement
        drip = 0           # ms between two bytes sent (0: whole packets)

        def flush(last):
            nonlocal pending, number
            if not pending and not last:
                return
            packets, number = C.frame(C.PKT_RESPONSE, bytes(pending), payload_size + C.HEADER_SIZE,
                                      last=last, first_number=number)
            for p in packets:
                if drip:
                    for i in range(len(p)):
                        if i > 0:
                            self._pause(drip / 1000.0)
                        self.send_bytes(p[i:i + 1])
                else:
                    self.send_bytes(p)
            pending = bytearray()

        for op, arg in rule.steps:
            if op == "packet":
                flush(False)
                payload_size = arg
            elif op == "tokens":
                pending += arg
            elif op == "flush":
                flush(False)
            elif op == "delay":
                flush(False)
                if not cancellable:
                    time.sleep(arg / 1000.0)
                elif self._attention_within(arg / 1000.0):
                    self.server.trace("ATTENTION")
                    self._pause(ack_delay / 1000.0)
                    pending = bytearray(before_ack + attention_done(self.session))
                    break
            elif op == "attention":
                cancellable = True
                before_ack = arg
            elif op == "ackdelay":
                ack_delay = arg
            elif op == "drip":
                drip = arg
            elif op == "raw":
                flush(False)
                self.send_bytes(arg)
            elif op == "close":
                flush(False)
                self.close()
                raise C.PeerClosed("scripted close")
        flush(True)
        return True

    def _pause(self, seconds):
        """Waits seconds, or until the server stops (a stop then ends the answer)."""
        if seconds > 0 and self.server.stop.wait(seconds):
            raise C.PeerClosed("server stopping")

    def _attention_within(self, seconds):
        """Waits up to seconds; True as soon as an attention arrives (other bytes stay buffered)."""
        end = time.monotonic() + seconds
        while True:
            if self.stream.poll_attention():
                return True
            left = end - time.monotonic()
            if left <= 0:
                return False
            time.sleep(min(left, 0.01))

    # ------------------------------------------------------------ login

    def login(self):
        ptype, payload = self.stream.read_message(idle_seconds=LOGIN_WAIT_SECONDS)
        if ptype != C.PKT_LOGIN:
            raise C.ProtocolError("first packet of type 0x%02X, expected a login" % ptype)
        lr = L.parse_login(payload)
        self.server.trace(lr.trace_line())
        granted = G.Grants(lr.request_caps, self.server.withheld)
        rowfmt2 = self.server.rowfmt == "2" or (self.server.rowfmt == "auto" and granted.wide)
        options = {"rowfmt2": rowfmt2, "grants": granted, "transaction_bit": self.server.transaction_bit}
        if self.scripted(lr.trace_line()):
            # the script answered the login; the connection goes on as a logged-in session
            return Session(self.server.db, lr.user, options)
        refused = L.refusal(payload)
        if refused is not None:
            self.server.trace("BAD %s" % refused)
            out = Output(self, LOGIN_PACKET_SIZE)
            out.write(L.failure_tokens(refused))
            out.finish()
            return None
        cred = self.server.credentials
        want_negotiate = cred.auth == "negotiate" or (cred.auth == "auto" and lr.wants_encryption())
        if want_negotiate:
            ok = False
            if lr.wants_encryption() and lr.user == cred.user and cred.key is not None:
                kind = cred.negotiate_kind(lr)
                nonce = L.new_nonce()
                out = Output(self, LOGIN_PACKET_SIZE)
                out.write(L.negotiation_tokens(cred, kind, nonce, lr))
                out.finish()
                ptype, payload = self.stream.read_message(idle_seconds=LOGIN_WAIT_SECONDS)
                req = K.parse_request(payload)
                self.server.trace(req.trace_line())
                if self.scripted(req.trace_line()):
                    return Session(self.server.db, lr.user, options)
                ok = L.check_encrypted_reply(cred, kind, nonce, req)
            elif lr.wants_encryption() and cred.key is not None:
                # unknown user: still run the exchange so the client learns nothing early
                kind = cred.negotiate_kind(lr)
                out = Output(self, LOGIN_PACKET_SIZE)
                out.write(L.negotiation_tokens(cred, kind, L.new_nonce(), lr))
                out.finish()
                self.stream.read_message(idle_seconds=LOGIN_WAIT_SECONDS)
        else:
            ok = cred.check_plain(lr)
        out = Output(self, LOGIN_PACKET_SIZE)
        if not ok:
            out.write(L.failure_tokens())
            out.finish()
            return None
        requested = lr.packet_size()
        size = self.server.packet_size or min(max(requested, LOGIN_PACKET_SIZE), MAX_PACKET_SIZE)
        out.write(L.success_tokens(self.server.database, size, lr, max(requested, 0), granted.caps))
        out.finish()
        self.packet_size = size
        self.stream.packet_limit = size
        return Session(self.server.db, lr.user, options)

    # ------------------------------------------------------------ requests

    def serve(self):
        try:
            self.session = self.login()
            if self.session is None:
                # a failed login: wait briefly for the client to close
                return
            while not self.server.stop.is_set():
                ptype, payload = self.stream.read_message()
                if ptype == C.PKT_ATTENTION:
                    self.server.trace("ATTENTION")
                    out = Output(self, self.packet_size)
                    out.acknowledge_cancel()
                    continue
                if self.stream.fault is not None:
                    # the whole message was read: it is refused and the session goes on
                    self.server.trace("BAD %s" % self.stream.fault)
                    self.refuse(SqlError(7200, "Malformed request: %s." % self.stream.fault))
                    continue
                if ptype == C.PKT_LANGUAGE:
                    # Text alone, as clients of the older protocol send a command and FreeTDS
                    # sends the later sets of a parameter array; ASE runs it as a language request.
                    payload = K.language_token(payload)
                elif ptype != C.PKT_REQUEST:
                    # the whole message was read: it is refused and the session goes on
                    self.server.trace("BAD packet type 0x%02X" % ptype)
                    out = Output(self, self.packet_size)
                    self.session.out = out
                    self.session.send_error(out, SqlError(7200, "Packet type 0x%02X where a request was "
                                                                "expected." % ptype))
                    bits, tran = self.session.done_bits()
                    out.write(K.done(K.DONE_ERROR | bits, 0, tran))
                    out.finish()
                    continue
                self.handle(payload)
        except C.PeerClosed:
            pass
        except C.ProtocolError as e:
            self.server.log("connection %s: protocol error: %s" % (self.addr, e))
        except Exception:
            self.server.log("connection %s: %s" % (self.addr, traceback.format_exc()))
        finally:
            if self.session is not None:
                self.session.close()
            self.close()

    def refuse(self, error):
        """Answers a message that is not read as a request with an error and DONE."""
        out = Output(self, self.packet_size)
        self.session.out = out
        self.session.send_error(out, error)
        bits, tran = self.session.done_bits()
        out.write(K.done(K.DONE_ERROR | bits, 0, tran))
        out.finish()

    def handle(self, payload):
        out = Output(self, self.packet_size)
        self.session.out = out
        try:
            req = K.parse_request(payload)
        except Exception as e:
            # the whole message has been read: the request is refused, the session goes on
            self.server.trace("BAD %s" % e)
            if isinstance(e, T.TypeError_):
                error = SqlError(e.number, e.text)
            elif isinstance(e, C.ProtocolError):
                error = SqlError(7200, "Malformed request: %s" % e)
            else:
                self.server.log("connection %s: %s" % (self.addr, traceback.format_exc()))
                error = SqlError(7200, "Request the test server cannot read: %s: %s" % (type(e).__name__, e))
            self.session.send_error(out, error)
            bits, tran = self.session.done_bits()
            out.write(K.done(K.DONE_ERROR | bits, 0, tran))
            out.finish()
            return
        if self.server.reads_lines():
            line = req.trace_line()
            self.server.trace(line)
            if self.scripted(line):
                return
        refused = G.refusal(self.session.grants, req)
        if refused is not None:
            # a type or token the session was not granted: refused as a server that does not know it
            self.session.send_error(out, SqlError(*refused))
            bits, tran = self.session.done_bits()
            out.write(K.done(K.DONE_ERROR | bits, 0, tran))
            out.finish()
            return
        if req.kind == "LOGOUT":
            out.write(K.done(0, 0))
            out.finish()
            raise C.PeerClosed("logout")
        try:
            if req.kind == "LANGUAGE":
                self.session.run_language(req.text, req.formats, req.values, out)
            elif req.kind == "RPC":
                self.session.run_rpc(req.name, req.formats, req.values, out)
            elif req.kind == "DYNAMIC":
                self.session.run_dynamic(req, out)
            else:
                self.session.send_error(out, SqlError(7200, "Request kind %s is not supported here." % req.kind))
                bits, tran = self.session.done_bits()
                out.write(K.done(K.DONE_ERROR | bits, 0, tran))
        except Cancelled:
            out.acknowledge_cancel()
            return
        except (C.PeerClosed, C.ProtocolError):
            raise
        except Exception as e:
            # a fault of this server: the client gets an error, the connection stays usable
            self.server.log("connection %s: %s" % (self.addr, traceback.format_exc()))
            bits, tran = self.session.done_bits()
            out.end_with(K.eed(7200, "Internal error of the test server: %s: %s" % (type(e).__name__, e),
                               severity=16, tran_state=tran)
                         + K.done(K.DONE_ERROR | bits, 0, tran))
            return
        if out.cancelled:
            out.acknowledge_cancel()
            return
        out.finish()


class Server:
    def __init__(self, host, port, credentials, db, database, trace_path=None, script_path=None,
                 packet_size=0, rowfmt="auto", withheld=frozenset(), transaction_bit=True):
        self.stop = threading.Event()
        self.transaction_bit = transaction_bit   # False: DONEs never say a transaction is open
        self.withheld = withheld   # request capabilities never granted (tds5/grants.py)
        self.credentials = credentials
        self.db = db
        self.database = database
        self.packet_size = packet_size
        self.rowfmt = rowfmt
        self.script = Script.load(script_path) if script_path else None
        self._trace_lock = threading.Lock()  # guards the trace file
        self._trace = open(trace_path, "a", encoding="utf-8", buffering=1) if trace_path else None
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.listener = socket.socket(family, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((host, port))
        self.listener.listen(64)
        self.listener.settimeout(0.2)
        self.host = host
        self.port = self.listener.getsockname()[1]
        self._conns_lock = threading.Lock()  # guards _conns
        self._conns = []

    def watch_parent(self, parent_pid):
        """Stops the server when its parent process ends (no orphans after a killed test run)."""
        def watch():
            while not self.stop.wait(0.5):
                if os.getppid() != parent_pid:
                    self.stop.set()
        threading.Thread(target=watch, name="tds5-parent", daemon=True).start()

    def reads_lines(self):
        """Whether a request's trace line is wanted: for the trace file or the script's rules."""
        return self._trace is not None or self.script is not None

    def trace(self, line):
        if self._trace is not None:
            with self._trace_lock:
                self._trace.write(line.replace("\n", "\\n") + "\n")

    def log(self, text):
        sys.stderr.write("tds5server: %s\n" % text)
        sys.stderr.flush()

    def serve_forever(self):
        while not self.stop.is_set():
            try:
                sock, addr = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                break
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            conn = Connection(self, sock, addr)
            thread = threading.Thread(target=conn.serve, name="tds5-conn", daemon=True)
            with self._conns_lock:
                self._conns = [(c, t) for c, t in self._conns if t.is_alive()]
                self._conns.append((conn, thread))
            thread.start()
        self.shutdown()

    def shutdown(self):
        self.stop.set()
        try:
            self.listener.close()
        except OSError:
            pass
        with self._conns_lock:
            conns = list(self._conns)
        for conn, _t in conns:
            try:
                conn.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        for _conn, thread in conns:
            thread.join(timeout=2.0)
        if self._trace is not None:
            with self._trace_lock:
                self._trace.close()
                self._trace = None

"""The flow of large answers: the rows of an ordinary select go out while sqlite produces them
(the first one at once, the server's memory bounded), the column formats sent before them hold
every later value, a client that stops reading for a while is waited for, and an attention or a
sqlite error in the middle of a streamed result ends it cleanly."""

import socket
import struct
import time
import unittest

import servercase
from tdsclient import Answer, Client
from test_bench import expected_row
from tds5 import codec as C
from tds5 import server as S
from tds5 import tokens as K
from tds5 import types as T

ROWS = 1000000
LOOKAHEAD = 1000    # rows the server reads before it sends the formats (tds5.results.LOOKAHEAD_ROWS)
SLOW_ROWS = 150000  # about 9 MB: more than the socket buffers of both ends hold


class _Client(Client):
    """A client whose socket may have a small receive buffer (set before it connects, so that
    the window it offers stays small)."""

    def __init__(self, host, port, rcvbuf=None):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.settimeout(60)
        self.sock.connect((host, port))
        self.packet_size = 512

    def request(self, text):
        body = b"\x00" + text.encode()
        self.send(C.PKT_REQUEST, bytes([K.TOK_LANGUAGE]) + struct.pack("<I", len(body)) + body)

    def packet(self):
        """(status, payload) of the next packet of an answer."""
        _t, status, length, _n = C.parse_header(self._exact(8))
        return status, self._exact(length - 8)


def first_row(payload):
    """(formats, first row) of an answer that begins with ROWFMT or ROWFMT2, or None while their
    bytes have not all arrived."""
    if len(payload) < 5:
        return None
    if payload[0] == K.TOK_ROWFMT:
        end = 3 + struct.unpack_from("<H", payload, 1)[0]
    elif payload[0] == K.TOK_ROWFMT2:
        end = 5 + struct.unpack_from("<I", payload, 1)[0]
    else:
        raise AssertionError("answer begins with token 0x%02X" % payload[0])
    if len(payload) <= end:
        return None
    columns = Answer(bytes(payload[:end]), []).columns
    r = C.Reader(payload, end)
    try:
        if r.u8() != K.TOK_ROW:
            raise AssertionError("no row after the formats")
        return columns, [T.decode_value(r, f) for f in columns]
    except C.ProtocolError:
        return None


def peak_rss(pid):
    """The process's peak resident set (VmHWM) in bytes."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmHWM for process %d" % pid)


def unsent_bytes(server_port, client_port):
    """Bytes the server's end of a loopback connection holds that the client has not taken
    (tx_queue of /proc/net/tcp)."""
    want = (":%04X" % server_port, ":%04X" % client_port)
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if fields[1].endswith(want[0]) and fields[2].endswith(want[1]):
                return int(fields[4].split(":")[0], 16)
    return None


class FlowTests(servercase.SharedServerCase):
    SERVER_ARGS = {"trace": False, "extra": ["--bench-rows", str(ROWS)]}
    CLIENT = _Client

    def test_a_million_rows_through_sqlite_begin_at_once_in_bounded_memory(self):
        c = self.connect("4096")
        formats = [(f.tds, f.length) for f in c.language("select top 1 * from bench_rows").columns]
        started = time.monotonic()
        c.request("select * from bench_rows where id > 0")   # not the encoded fast path
        head = bytearray()
        first = None
        tail = b""
        status = 0
        while not status & 1:
            status, body = c.packet()
            if first is None:
                head += body
                first = first_row(head)
                if first is not None:
                    first_after = time.monotonic() - started
            tail = (tail + body)[-9:]
        self.assertLess(first_after, 1.0)
        self.assertEqual(first[1], expected_row(0))
        # the declared NOT NULL types, as on the fast path: nothing in this query adds a NULL
        self.assertEqual([(f.tds, f.length) for f in first[0]], formats)
        self.assertEqual(tail, K.done(K.DONE_COUNT, ROWS))
        self.assertLess(peak_rss(self.server.proc.pid), 200 * 1024 * 1024)
        self.assertEqual(c.language("select id from bench_rows where id < 3").rows, [[1], [2]])

    def test_a_client_that_stops_reading_is_waited_for(self):
        c = self.connect("2048", rcvbuf=4096)
        client_port = c.sock.getsockname()[1]
        c.request("select * from bench_rows where id <= %d" % SLOW_ROWS)
        status, first = c.packet()
        self.assertFalse(status & 1)
        # longer than any send limit a server might have had (30 s): the buffers are full and
        # the server's send waits
        time.sleep(35)
        self.assertGreater(unsent_bytes(self.server.port, client_port) or 0, 0)
        rest = c.read_answer(walk=False)
        a = Answer(first + rest.payload, rest.packets)
        self.assertEqual(len(a.rows), SLOW_ROWS)
        self.assertEqual([a.rows[0], a.rows[-1]], [expected_row(0), expected_row(SLOW_ROWS - 1)])
        self.assertEqual(a.dones, [(K.TOK_DONE, K.DONE_COUNT, SLOW_ROWS)])
        self.assertEqual(c.language("select 5").rows, [[5]])

    def test_attention_in_a_streamed_result_is_acknowledged_once(self):
        # (receive buffer, seconds the client stops reading before it sends the attention)
        for rcvbuf, pause in ((None, 0), (4096, 2)):
            with self.subTest(rcvbuf=rcvbuf, pause=pause):
                c = self.connect(rcvbuf=rcvbuf)
                c.request("select * from bench_rows where id > 0")
                first = b"".join(c.packet()[1] for _ in range(20))
                time.sleep(pause)
                c.send(C.PKT_ATTENTION, b"")
                rest = c.read_answer(walk=False)
                a = Answer(first + rest.payload, rest.packets)   # walks every token: no row is cut
                self.assertEqual(a.dones, [(K.TOK_DONE, K.DONE_ATTN, 0)])
                self.assertGreater(len(a.rows), 20)
                self.assertLess(len(a.rows), ROWS)
                self.assertEqual(a.rows[:3], [expected_row(i) for i in range(3)])
                self.assertEqual(c.language("select id from bench_rows where id < 3").rows, [[1], [2]])

    def test_an_error_after_some_rows_keeps_them(self):
        overflow = "abs(case when id = %d then -9223372036854775807 - 1 else id end)"
        # (select list, rows sent before the error, error number, text in the message); Python's
        # sqlite3 reads one row ahead, so the row before the one sqlite fails on goes with it
        cases = [
            ("id, " + overflow % 10, 8, 7200, "integer overflow"),                     # while the formats wait
            ("id, " + overflow % 3000, 2998, 7200, "integer overflow"),                # while rows stream
            ("id, case when id <= 1500 then id else id / 8.0 end", 1500, 7200, "does not fit the format"),
        ]
        c = self.connect("4096")
        for items, sent, number, text in cases:
            with self.subTest(items):
                a = c.language("select %s from bench_rows where id > 0 and id <= 5000\nselect 7" % items)
                self.assertEqual([r[0] for r in a.rows], list(range(1, sent + 1)) + [7])   # the batch goes on
                self.assertEqual([(e[0], text in e[2]) for e in a.eeds], [(number, True)])
                self.assertEqual(a.tokens[:sent + 3], [K.TOK_ROWFMT2] + [K.TOK_ROW] * sent + [K.TOK_EED, K.TOK_DONE])
                self.assertEqual(a.dones, [(K.TOK_DONE, K.DONE_ERROR | K.DONE_MORE, 0), (K.TOK_DONE, K.DONE_COUNT, 1)])

    def test_long_results_keep_the_forms_of_their_statements(self):
        c = self.connect("4096")
        c.language("create proc p_flow_long as select id from bench_rows where id <= 3000 select 1")
        a = c.language("exec p_flow_long")
        self.assertEqual(a.dones, [(K.TOK_DONEINPROC, K.DONE_MORE | K.DONE_COUNT, 3000),
                                   (K.TOK_DONEINPROC, K.DONE_MORE | K.DONE_COUNT, 1), (K.TOK_DONEPROC, 0, 0)])
        self.assertEqual((len(a.rows), a.rows[2999], a.return_status), (3001, [3000], 0))
        a = c.language("set rowcount 1500\nselect id from bench_rows where id > 0\nset rowcount 0")
        self.assertEqual((len(a.rows), a.dones[1]), (1500, (K.TOK_DONE, K.DONE_MORE | K.DONE_COUNT, 1500)))
        a = c.language("select id, name from bench_rows where id <= 2000 order by id for browse")
        self.assertEqual([t for t in a.tokens if t != K.TOK_ROW],
                         [K.TOK_ROWFMT2, K.TOK_TABNAME, K.TOK_COLINFO, K.TOK_ORDERBY, K.TOK_DONE])
        self.assertEqual((len(a.rows), a.tabnames, a.dones), (2000, ["bench_rows"], [(K.TOK_DONE, K.DONE_COUNT, 2000)]))

    def test_formats_of_a_long_result_hold_its_later_values(self):
        c = self.connect("4096")
        n = 2 * LOOKAHEAD
        # values typed from the first rows grow later; declared NOT NULL columns get NULLs later
        long_text = "select substr('%s', 1, id / 10 + 1) from bench_rows where id <= %d" % ("x" * 400, n)
        a = c.language(long_text)
        self.assertEqual([len(r[0] or "") for r in a.rows], [i // 10 + 1 for i in range(1, n + 1)])
        self.assertEqual([f.tds for f in a.columns], [T.LONGCHAR])
        short = c.language(long_text.replace("<= %d" % n, "<= %d" % LOOKAHEAD))
        self.assertEqual([(f.tds, f.length) for f in short.columns], [(T.VARCHAR, LOOKAHEAD // 10 + 1)])
        numbers = c.language("select id * 4294967296 / 1000, id / 8.0 * 0 + id from bench_rows where id <= %d" % n)
        self.assertEqual([(f.tds, f.length) for f in numbers.columns], [(T.INTN, 8), (T.FLTN, 8)])
        self.assertEqual(numbers.rows[-1], [n * 4294967296 // 1000, float(n)])
        for sql in ("select b.id from bench_rows a left join bench_rows b on b.id = a.id and a.id <= 1500 "
                    "where a.id <= %d order by a.id" % n,
                    "select id from bench_rows where id <= 1500 union all select null"):
            with self.subTest(sql):
                a = c.language(sql)
                self.assertEqual(a.eeds, [])
                self.assertEqual([(f.tds, f.length) for f in a.columns], [(T.INTN, 4)])
                self.assertEqual(a.rows[1499:1501], [[1500], [None]])


class _Sink:
    """The connection an Output writes to: keeps the bytes, sees no attention."""

    def __init__(self):
        self.sent = bytearray()
        self.stream = self
        self.server = self

    def send_bytes(self, data):
        self.sent += data

    def poll_attention(self):
        return False

    def trace(self, line):
        pass


class OutputFramingTests(unittest.TestCase):
    def test_an_answer_ended_by_an_attention_keeps_every_packet_within_the_packet_size(self):
        # Tokens that fill the packet under way to `room - fill` bytes, then the acknowledgement
        # (9 bytes): it must go to a packet of its own where the packet under way cannot hold it.
        size = 512
        room = size - C.HEADER_SIZE
        for fill in (0, 1, 8, 9, 10, 200):
            with self.subTest(fill=fill):
                sink = _Sink()
                out = S.Output(sink, size)
                rows = bytes([K.TOK_ROW]) + bytes(room * 3 - fill - 1)
                out.write(rows)
                out.acknowledge_cancel()
                packets, payload, at = [], bytearray(), 0
                while at < len(sink.sent):
                    _t, status, length, _n = C.parse_header(bytes(sink.sent[at:at + C.HEADER_SIZE]))
                    packets.append((status, length))
                    payload += sink.sent[at + C.HEADER_SIZE:at + length]
                    at += length
                self.assertTrue(all(length <= size for _s, length in packets), packets)
                self.assertEqual([status & 1 for status, _l in packets], [0] * (len(packets) - 1) + [1])
                self.assertEqual(bytes(payload), rows + K.done(K.DONE_ATTN, 0))


if __name__ == "__main__":
    unittest.main()

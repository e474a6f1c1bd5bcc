"""The benchmark table: rows as the formula defines them (computed here with datetime and
decimal), the same through the encoded fast path and through sqlite, whole packets of the
negotiated size, read-only, and an attention in the middle of a drain or racing its end."""

import datetime
import decimal
import unittest

import servercase
from tdsclient import Answer
from tds5 import codec as C
from tds5 import tokens as K
from tds5 import types as T

ROWS = 86402   # the second day starts at row 86400
SUFFIX = "abcdefghijklmnopqrstuvwxyz0"


def expected_row(i):
    units = (i * 7919) % 10 ** 12
    amount = decimal.Decimal(-units if i % 5 == 0 else units).scaleb(-4)
    ticks = (i % 86400) * 300 + i % 300
    ts = datetime.datetime(2024, 1, 1) + datetime.timedelta(days=i // 86400, milliseconds=round(ticks * 10 / 3))
    return [i + 1, "name %07d " % (i + 1) + SUFFIX[:i % 28], (i + 1) / 8.0, ts, amount]


class BenchTableTests(servercase.SharedServerCase):
    SERVER_ARGS = {"trace": False, "extra": ["--bench-rows", str(ROWS)]}

    def test_rows_follow_the_formula_on_both_paths(self):
        c = self.connect()
        fast = c.language("select top 600 * from bench_rows")
        self.assertEqual([(f.name, f.tds, f.length, f.precision, f.scale) for f in fast.columns],
                         [("id", T.INT4, 4, 0, 0), ("name", T.VARCHAR, 40, 0, 0), ("value", T.FLT8, 8, 0, 0),
                          ("ts", T.DATETIME, 8, 0, 0), ("amount", T.NUMN, 9, 18, 4)])
        self.assertEqual(fast.rows, [expected_row(i) for i in range(600)])
        self.assertEqual(fast.dones, [(K.TOK_DONE, K.DONE_COUNT, 600)])
        slow = c.language("select * from bench_rows where id <= 600 order by id")
        self.assertEqual(slow.rows, fast.rows)
        self.assertEqual([(f.tds, f.length) for f in slow.columns], [(f.tds, f.length) for f in fast.columns])
        tail = c.language("select * from bench_rows where id > 86398 order by id").rows
        self.assertEqual(tail, [expected_row(i) for i in range(86398, ROWS)])
        self.assertEqual(c.language("select count(*) from bench_rows").rows, [[ROWS]])

    def test_lists_of_columns_on_both_paths(self):
        # A list of distinct columns is answered from rows encoded for that list (on first use,
        # then shared by the sessions); anything else in the list goes to sqlite.
        c = self.connect()
        names = ["id", "name", "value", "ts", "amount"]
        for selected in ("id, name", "value,id", "AMOUNT , ts , Name", "name"):
            with self.subTest(selected):
                picks = [names.index(n.strip().lower()) for n in selected.split(",")]
                for _ in range(2):   # encoded, then from the cache
                    fast = c.language("select top 300 %s from bench_rows" % selected)
                    self.assertEqual(fast.rows, [[expected_row(i)[k] for k in picks] for i in range(300)])
                    self.assertEqual(fast.dones, [(K.TOK_DONE, K.DONE_COUNT, 300)])
                slow = c.language("select %s from bench_rows where id <= 300 order by id" % selected)
                self.assertEqual(slow.rows, fast.rows)
                self.assertEqual([(f.name.lower(), f.tds, f.length) for f in slow.columns],
                                 [(f.name, f.tds, f.length) for f in fast.columns])
        self.assertEqual(c.language("select top 2 id, id from bench_rows").rows, [[1, 1], [2, 2]])
        self.assertEqual(c.language("select top 2 id, 7 from bench_rows").rows, [[1, 7], [2, 7]])
        self.assertEqual(len(c.language("select nothing from bench_rows").eeds), 1)

    def test_whole_packets_of_the_negotiated_size(self):
        for size in (512, 2048, 16384):
            with self.subTest(size=size):
                c = self.connect(str(size))
                c.send(C.PKT_REQUEST, bytes([K.TOK_LANGUAGE]) + len(b"\x00select * from bench_rows").to_bytes(4, "little")
                       + b"\x00select * from bench_rows", size)
                a = c.read_answer(walk=False)
                self.assertTrue(all(length == size for _s, length, _n in a.packets[:-1]))
                self.assertEqual([n for _s, _l, n in a.packets[:300]], [(i + 1) & 0xFF for i in range(min(300, len(a.packets)))])
                self.assertEqual(a.payload[-9:], K.done(K.DONE_COUNT, ROWS))
                a = c.language("select top 1 * from bench_rows")   # the session goes on
                self.assertEqual(a.rows, [expected_row(0)])

    def test_read_only(self):
        c = self.connect()
        for text in ("insert into bench_rows values (0, 'x', 0, '2024-01-01', 0)", "delete from bench_rows",
                     "update bench_rows set id = 0"):
            with self.subTest(text):
                a = c.language(text)
                self.assertEqual(len(a.eeds), 1)
                self.assertIn("read-only", a.eeds[0][2])
        self.assertEqual(c.language("select count(*) from bench_rows where id > 0").rows, [[ROWS]])

    def test_attention_during_a_drain_ends_at_a_row(self):
        c = self.connect()
        body = b"\x00select * from bench_rows"
        c.send(C.PKT_REQUEST, bytes([K.TOK_LANGUAGE]) + len(body).to_bytes(4, "little") + body)
        _t, _s, length, _n = C.parse_header(c._exact(8))
        first = c._exact(length - 8)   # the answer has begun
        c.send(C.PKT_ATTENTION, b"")
        rest = c.read_answer(walk=False)
        a = Answer(first + rest.payload, rest.packets)   # walks every token: the row in flight is whole
        self.assertEqual(a.dones, [(K.TOK_DONE, K.DONE_ATTN, 0)])
        self.assertLess(len(a.rows), ROWS)
        self.assertEqual(a.rows[:3], [expected_row(i) for i in range(3)])
        self.assertEqual(c.language("select top 2 id from bench_rows").rows, [[1], [2]])

    def test_attention_racing_the_end_of_an_answer_is_acknowledged_once_and_in_order(self):
        # The attention goes out right behind the request: it reaches the server while the answer
        # streams (the answer ends with the acknowledgement) or after it ended (the
        # acknowledgement is a message of its own, after the answer). Either way exactly one
        # DONE with the attention bit ends the exchange, and the next request gets its own answer.
        c = self.connect()
        body = b"\x00select top 300 * from bench_rows"
        seen = set()
        for _ in range(60):
            c.send(C.PKT_REQUEST, bytes([K.TOK_LANGUAGE]) + len(body).to_bytes(4, "little") + body)
            c.send(C.PKT_ATTENTION, b"")
            first = c.read_answer()
            if first.dones[-1][1] & K.DONE_ATTN:
                self.assertEqual(first.dones, [(K.TOK_DONE, K.DONE_ATTN, 0)])
                seen.add("in the answer")
            else:
                self.assertEqual(first.dones, [(K.TOK_DONE, K.DONE_COUNT, 300)])
                self.assertEqual(len(first.rows), 300)
                self.assertEqual(c.read_answer().dones, [(K.TOK_DONE, K.DONE_ATTN, 0)])
                seen.add("after the answer")
            self.assertEqual(c.language("select top 2 id from bench_rows").rows, [[1], [2]])
        self.assertTrue(seen)


if __name__ == "__main__":
    unittest.main()

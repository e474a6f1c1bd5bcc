"""End-to-end requests through the server: batches and DONE bits, errors, transactions,
session statements, dynamic SQL, RPC with output parameters, browse mode, cancel."""

import decimal
import struct
import threading
import time
import unittest

import servercase
from serverproc import ServerProcess
from tdsclient import Answer, Client
from tds5 import codec as C
from tds5 import tokens as K
from tds5 import types as T

D = decimal.Decimal


def counts(answer):
    return [(tok, status & ~K.DONE_INXACT, count) for tok, status, count in answer.dones]


class SessionTests(servercase.ServerTestCase):
    def run_sql(self, text, params=()):
        return self.client.language(text, params)

    def test_batch_separated_by_carriage_returns(self):
        a = self.run_sql("create table %s (i int, s varchar(10) null)\rinsert into %s values (1, 'a')\r"
                         "insert into %s values (2, null)\rselect i, s from %s order by i" % ((self.table,) * 4))
        self.assertEqual(counts(a), [(K.TOK_DONE, K.DONE_MORE, 0), (K.TOK_DONE, K.DONE_MORE | K.DONE_COUNT, 1),
                                     (K.TOK_DONE, K.DONE_MORE | K.DONE_COUNT, 1), (K.TOK_DONE, K.DONE_COUNT, 2)])
        self.assertEqual(a.rows, [[1, "a"], [2, None]])
        self.assertEqual([(f.tds, f.length) for f in a.columns], [(T.INT4, 4), (T.VARCHAR, 10)])

    def test_errors_are_reported_and_the_batch_goes_on(self):
        self.run_sql("create table %s (k int primary key)\ninsert into %s values (1)" % (self.table, self.table))
        cases = [
            ("select nosuch from %s" % self.table, 207, "Invalid column name 'nosuch'."),
            ("select * from no_such_table", 208, "no_such_table not found"),
            ("insert into %s values (1)" % self.table, 2601, "duplicate key"),
            ("selec 1", 102, "Incorrect syntax near 'selec'."),
            ("commit", 3902, "no corresponding BEGIN TRANSACTION"),
            ("use nosuchdb", 911, "nosuchdb"),
            ("exec no_such_proc", 2812, "Stored procedure 'no_such_proc' not found."),
            ("select @undeclared", 137, "Must declare variable '@undeclared'."),
            ("attach database 'x' as y", 156, "'attach'"),
        ]
        for sql, number, text in cases:
            with self.subTest(sql):
                a = self.run_sql(sql + "\nselect 1")
                self.assertEqual(a.eeds[0][0], number)
                self.assertIn(text, a.eeds[0][2])
                self.assertEqual(a.eeds[0][1], 16)
                self.assertEqual(counts(a)[0][1] & K.DONE_ERROR, K.DONE_ERROR)
                self.assertEqual(a.rows, [[1]])   # the next statement still ran

    def test_syntax_errors_of_the_batch_structure_stop_it_before_it_runs(self):
        cases = [("select 1\nbegin\nselect 2", 2, "Incorrect syntax near the keyword 'begin'."),
                 ("select 1\nend", 2, "Incorrect syntax near the keyword 'end'."),
                 ("select 1 else select 2", 1, "Incorrect syntax near the keyword 'else'.")]
        for sql, line, text in cases:
            with self.subTest(sql):
                a = self.run_sql(sql)
                self.assertEqual([(e[0], e[2]) for e in a.eeds], [(156, text)])
                self.assertEqual(a.eed_lines, [(156, line)])
                self.assertEqual(a.rows, [])
                self.assertEqual(counts(a), [(K.TOK_DONE, K.DONE_ERROR, 0)])

    def test_transactions_set_the_in_transaction_bit(self):
        t = self.table
        self.run_sql("create table %s (i int)" % t)
        cases = [
            ("begin tran", True),
            ("insert into %s values (1)" % t, True),
            ("save tran sp1", True),
            ("insert into %s values (2)" % t, True),
            ("rollback tran sp1", True),
            ("commit tran", False),
            ("begin transaction\ninsert into %s values (3)\nrollback" % t, False),
            ("select count(*) from %s" % t, False),
        ]
        for sql, in_tran in cases:
            with self.subTest(sql):
                a = self.run_sql(sql)
                self.assertFalse(a.eeds, a.eeds)
                self.assertEqual(bool(a.dones[-1][1] & K.DONE_INXACT), in_tran)
                self.assertEqual(a.tran_states[-1], 1 if in_tran else 0)
        self.assertEqual(self.run_sql("select i from %s" % t).rows, [[1]])
        self.assertEqual(self.run_sql("select @@trancount").rows, [[0]])

    def test_procedure_tokens_and_the_cancel_acknowledgement_carry_the_bit(self):
        t = self.table
        self.run_sql("create table %s (i int)" % t)
        self.run_sql("create proc p_%s_end @how varchar(10) as\n"
                     "insert into %s values (1)\n"
                     "if @how = 'commit' commit transaction else rollback transaction\n"
                     "select count(*) from %s" % (t, t, t))
        for how in ("commit", "rollback"):
            with self.subTest(how):
                a = self.run_sql("begin tran\nexec p_%s_end '%s'" % (t, how))
                self.assertFalse(a.eeds, a.eeds)
                # begin's DONE, the insert's DONEINPROC inside the transaction; the end's and the
                # select's DONEINPROC, the DONEPROC and the batch's last DONE outside it
                inside = [(tok, bool(status & K.DONE_INXACT), tran)
                          for (tok, status, _count), tran in zip(a.dones, a.tran_states)]
                self.assertEqual(inside[:2], [(K.TOK_DONE, True, 1), (K.TOK_DONEINPROC, True, 1)])
                self.assertIn((K.TOK_DONEPROC, False, 0), inside[2:])
                self.assertTrue(all(not bit and tran == 0 for _tok, bit, tran in inside[2:]), inside)
        # a procedure's statements inside the caller's transaction, and the attention's DONE
        a = self.run_sql("begin tran\nexec sp_halvik_rows 2")
        self.assertEqual({(tok, bool(status & K.DONE_INXACT)) for tok, status, _count in a.dones},
                         {(K.TOK_DONE, True), (K.TOK_DONEINPROC, True), (K.TOK_DONEPROC, True)})
        self.client.send(C.PKT_ATTENTION, b"")
        a = self.client.read_answer()
        self.assertEqual(a.dones, [(K.TOK_DONE, K.DONE_ATTN | K.DONE_INXACT, 0)])
        self.assertEqual(a.tran_states, [1])
        self.run_sql("rollback")

    def test_chained_mode_begins_a_transaction_before_a_data_statement(self):
        t = self.table
        self.run_sql("create table %s (i int)" % t)
        # (statement, error number or None, rows, in a transaction afterwards)
        cases = [
            ("set chained on", None, [], False),
            ("select @@tranchained", None, [[1]], True),
            ("rollback", None, [], False),
            ("insert into %s values (1)" % t, None, [], True),
            ("set chained off", 226, [], True),
            ("rollback", None, [], False),
            ("update %s set i = 2\nsave tran s\ninsert into %s values (3)\nrollback tran s" % (t, t), None, [], True),
            ("commit", None, [], False),
            ("set chained off", None, [], False),
            ("select @@tranchained, count(*) from %s" % t, None, [[0, 0]], False),
        ]
        for sql, error, rows, in_tran in cases:
            with self.subTest(sql):
                a = self.run_sql(sql)
                self.assertEqual([e[0] for e in a.eeds], [error] if error else [])
                self.assertEqual(a.rows, rows)
                self.assertEqual(bool(a.dones[-1][1] & K.DONE_INXACT), in_tran)

    def test_if_runs_its_statement_when_the_condition_holds(self):
        cases = [("if 1 = 1 select 'yes'", [["yes"]]), ("if 1 = 2 select 'yes'\nselect 'next'", [["next"]]),
                 ("if @@trancount > 0 commit begin transaction\nselect @@trancount", [[1]]),
                 ("IF @@TRANCOUNT > 0 ROLLBACK BEGIN TRANSACTION\nselect @@trancount", [[1]]),
                 ("if exists (select 1 where 1 = 0) select 'no'\ncommit\nselect @@trancount", [[0]])]
        for sql, rows in cases:
            with self.subTest(sql):
                a = self.run_sql(sql)
                self.assertFalse(a.eeds, a.eeds)
                self.assertEqual(a.rows, rows)

    def test_open_transaction_hides_its_changes_until_commit(self):
        t = self.table
        self.run_sql("create table %s (i int)" % t)
        self.run_sql("begin tran\ninsert into %s values (1)" % t)
        other = Client(self.server.host, self.server.port)
        other.login("halvik", "halvik-pw")
        self.assertEqual(other.language("select count(*) from %s" % t).rows, [[0]])   # no wait
        self.run_sql("commit")
        self.assertEqual(other.language("select count(*) from %s" % t).rows, [[1]])
        other.close()

    def test_session_statements(self):
        cases = ["set textsize 2147483647", "SET QUOTED_IDENTIFIER ON", "set quoted_identifier off",
                 "SET ANSINULL ON", "SET TRANSACTION ISOLATION LEVEL READ UNCOMMITTED",
                 "SET TRANSACTION ISOLATION LEVEL SERIALIZABLE", "set nocount off", "/* Check connection */"]
        for sql in cases:
            with self.subTest(sql):
                a = self.run_sql(sql)
                self.assertEqual(counts(a), [(K.TOK_DONE, 0, 0)])
                self.assertFalse(a.eeds)
        a = self.run_sql("SET TEXTSIZE 2147483647\rSET QUOTED_IDENTIFIER OFF\rSET TRANSACTION ISOLATION LEVEL REPEATABLE READ\r")
        self.assertEqual(len(a.dones), 3)
        self.assertEqual(self.run_sql("select @@textsize, @@isolation").rows, [[2147483647, 2]])
        self.assertEqual(self.run_sql("SET TRANSACTION ISOLATION LEVEL SOMETIMES").eeds[0][0], 102)

    def test_server_answers(self):
        a = self.run_sql("SELECT @@unicharsize, @@ncharsize")
        self.assertEqual(a.rows, [[2, 1]])
        a = self.run_sql("select USER, db_name(), @@servername")
        # USER is the database user: the login owns the database it uses, so "dbo"
        self.assertEqual(a.rows, [["dbo", "halvik", "HALVIK"]])
        a = self.run_sql("select @@version")
        self.assertTrue(a.rows[0][0].startswith("Adaptive Server Enterprise/"))
        self.assertIsInstance(self.run_sql("select @@spid").rows[0][0], int)
        a = self.run_sql("use master\nselect db_name()\nuse halvik")
        self.assertEqual(a.envchanges[0], (K.ENV_DATABASE, "master", "halvik"))
        self.assertEqual(a.rows, [["master"]])

    def test_dates_and_decimals_compare_by_value(self):
        t = self.table
        self.run_sql("create table %s (d datetime, n numeric(6,2), m money null)\n"
                     "insert into %s values ('2024-01-02', 9.5, 1)\n"
                     "insert into %s values ('2024-01-02 10:00:00.5', 10, 2.5)\n"
                     "insert into %s values ('2023-12-31T23:59:59', -1.25, null)" % (t, t, t, t))
        dt = T.parse_declared("datetime", True)
        cases = [
            ("select n from %s where d = '2024-01-02 00:00:00.000'" % t, (), [[D("9.50")]]),
            ("select n from %s where d = @p" % t, [("", dt, __import__("datetime").datetime(2024, 1, 2, 10, 0, 0, 500000))], [[D("10.00")]]),
            ("select n from %s where n > 9.75" % t, (), [[D("10.00")]]),
            ("select n from %s order by n" % t, (), [[D("-1.25")], [D("9.50")], [D("10.00")]]),
            ("select n from %s order by d" % t, (), [[D("-1.25")], [D("9.50")], [D("10.00")]]),
            ("select n from %s where m >= 2" % t, (), [[D("10.00")]]),
        ]
        for sql, params, rows in cases:
            with self.subTest(sql):
                a = self.run_sql(sql, params)
                self.assertFalse(a.eeds, a.eeds)
                self.assertEqual(a.rows, rows)

    def test_top_fmtonly_and_convert(self):
        t = self.table
        self.run_sql("create table %s (i int, n numeric(6,2))\ninsert into %s values (1, 1.5)\n"
                     "insert into %s values (2, 2.25)" % (t, t, t))
        self.assertEqual(self.run_sql("select top 1 i from %s order by i desc" % t).rows, [[2]])
        a = self.run_sql("set fmtonly on\nselect i, n from %s\nset fmtonly off" % t)
        self.assertEqual(a.rows, [])
        self.assertEqual([(f.tds, f.precision, f.scale) for f in a.columns], [(T.INT4, 0, 0), (T.NUMN, 6, 2)])
        a = self.run_sql("select convert(numeric(10,3), n), cast(i as varchar(5)) from %s where i = 2" % t)
        self.assertEqual(a.rows, [[D("2.250"), "2"]])
        self.assertEqual([c.name for c in a.columns], ["", ""])

    def test_textsize_cuts_text_and_image_values(self):
        t = self.table
        self.run_sql("create table %s (tx text null, im image null, ut unitext null, vc varchar(20) null)\n"
                     "insert into %s values ('abcdefgh', 0x0102030405, 'xyz', 'abcdefgh')" % (t, t))
        # unitext is cut in bytes of UTF-16: 4 bytes are two characters
        cases = [(4, ["abcd", b"\x01\x02\x03\x04", "xy", "abcdefgh"]),
                 (100, ["abcdefgh", b"\x01\x02\x03\x04\x05", "xyz", "abcdefgh"])]
        for size, expected in cases:
            with self.subTest(size=size):
                row = self.run_sql("set textsize %d\nselect * from %s" % (size, t)).rows[0]
                self.assertEqual(row, expected)

    def test_browse_mode(self):
        t = self.table
        self.run_sql("create table %s (k int primary key, v varchar(10) null)\ninsert into %s values (1, 'x')" % (t, t))
        a = self.run_sql("select k, v as label, k + 1 from %s order by v for browse" % t)
        self.assertEqual(a.tabnames, [t])
        # column 1: table 1, key; column 2: table 1, base name "v"; column 3: expression
        self.assertEqual(a.colinfo, bytes([1, 1, 0x08, 2, 1, 0x20, 1]) + b"v" + bytes([3, 0, 0x04]))
        self.assertEqual(a.orderby, bytes([2]))
        self.assertEqual(a.rows, [[1, "x", 2]])
        self.assertLess(a.tokens.index(K.TOK_ROWFMT2 if K.TOK_ROWFMT2 in a.tokens else K.TOK_ROWFMT),
                        a.tokens.index(K.TOK_TABNAME))

    def test_language_parameters_bind_by_position_and_name(self):
        i4 = T.parse_declared("int", True)
        num = T.parse_declared("numeric(10,2)", True)
        a = self.run_sql("select @a + @b, @a", [("", i4, 40), ("", i4, 2)])
        self.assertEqual(a.rows, [[42, 40]])
        a = self.run_sql("select @y, @x", [("@x", i4, 1), ("@y", num, D("-3.50"))])
        self.assertEqual(a.rows[0][1], 1)
        self.assertEqual(D(a.rows[0][0]), D("-3.50"))

    def test_every_type_round_trips_through_parameters(self):
        t = self.table
        rows = [
            ("int", T.parse_declared("int", True), -7),
            ("bigint", T.parse_declared("bigint", True), 2 ** 40),
            ("numeric(20,4)", T.parse_declared("numeric(20,4)", True), D("-1234567890123456.7891")),
            ("money", T.parse_declared("money", True), D("12.3400")),
            ("float", T.parse_declared("float", True), 0.1),
            ("datetime", T.parse_declared("datetime", True), __import__("datetime").datetime(2001, 2, 3, 4, 5, 6, 500000)),
            ("varchar(20)", T.parse_declared("varchar(20)", True), "h\u00e9llo"),
            ("univarchar(10)", T.parse_declared("univarchar(10)", True), "\u017elu\u0165"),
            ("varbinary(8)", T.parse_declared("varbinary(8)", True), b"\x00\xff"),
            ("text", T.parse_declared("text", True), "long " * 100),
        ]
        decls = ", ".join("c%d %s null" % (i, d) for i, (d, _s, _v) in enumerate(rows))
        self.run_sql("create table %s (%s)" % (t, decls))
        marks = ", ".join("@p%d" % i for i in range(len(rows)))
        a = self.run_sql("insert into %s values (%s)" % (t, marks), [("", s, v) for _d, s, v in rows])
        self.assertFalse(a.eeds, a.eeds)
        got = self.run_sql("select * from %s" % t).rows[0]
        for (decl, _s, value), back in zip(rows, got):
            with self.subTest(decl):
                self.assertEqual(back, value)

    def test_dynamic_prepare_execute_deallocate(self):
        t = self.table
        self.run_sql("create table %s (i int, s varchar(5) null)" % t)
        a = self.client.dynamic(K.DYN_PREPARE, "dyn7", "create proc dyn7 as insert into %s values (?, ?)" % t)
        self.assertIn(K.TOK_DYNAMIC, a.tokens)
        i4 = T.parse_declared("int", True)
        vc = T.parse_declared("varchar(5)", True)
        a = self.client.dynamic(K.DYN_EXEC, "dyn7", params=[("", i4, 9), ("", vc, "nine")])
        self.assertEqual(a.dones[0], (K.TOK_DONEINPROC, K.DONE_MORE | K.DONE_COUNT, 1))
        self.assertEqual(a.tokens[-1], K.TOK_DONEPROC)
        self.assertEqual(a.return_status, 0)
        a = self.run_sql("set fmtonly on exec dyn7 set fmtonly off")
        self.assertFalse(a.eeds, a.eeds)
        self.assertEqual(len(a.dones), 3)
        self.assertEqual(self.run_sql("select count(*) from %s" % t).rows, [[1]])  # described, not run
        a = self.client.dynamic(K.DYN_EXEC, "dyn7", "set fmtonly on exec dyn7 set fmtonly off")
        self.assertFalse(a.eeds, a.eeds)
        self.assertEqual(self.run_sql("select count(*) from %s" % t).rows, [[1]])
        a = self.client.dynamic(K.DYN_DEALLOC, "dyn7")
        self.assertFalse(a.eeds)
        a = self.client.dynamic(K.DYN_EXEC, "dyn7", params=[("", i4, 1), ("", vc, "x")])
        self.assertEqual(a.eeds[0][0], 3805)
        self.assertEqual(self.run_sql("select * from %s" % t).rows, [[9, "nine"]])

    def test_rpc_with_output_parameter_and_return_status(self):
        i4 = T.parse_declared("int", True)
        a = self.client.rpc("sp_halvik_double", [("@value", i4, 21), ("@doubled", i4, None)], outputs=(1,))
        self.assertEqual(a.return_status, 21)
        self.assertEqual([f.name for f in a.param_formats], ["@doubled"])
        self.assertTrue(a.param_formats[0].is_output)
        self.assertEqual(a.params, [42])
        self.assertEqual(a.tokens[-3:], [K.TOK_PARAMFMT, K.TOK_PARAMS, K.TOK_DONEPROC])
        a = self.client.rpc("sp_halvik_rows", [("", i4, 3)])
        self.assertEqual(a.rows, [[1, "row 1"], [2, "row 2"], [3, "row 3"]])
        self.assertEqual(a.dones[0], (K.TOK_DONEINPROC, K.DONE_MORE | K.DONE_COUNT, 3))
        a = self.client.rpc("no_such_proc")
        self.assertEqual(a.eeds[0][0], 2812)
        self.assertTrue(a.dones[-1][1] & K.DONE_ERROR)

    def test_cancel_is_acknowledged_once(self):
        def attention():
            self.client.send(C.PKT_ATTENTION, b"")

        # during a statement that waits
        timer = threading.Timer(0.2, attention)
        timer.start()
        started = time.monotonic()
        a = self.run_sql("waitfor delay '00:00:05'")
        self.assertLess(time.monotonic() - started, 3)
        self.assertEqual([d for d in a.dones if d[1] & K.DONE_ATTN], [(K.TOK_DONE, K.DONE_ATTN, 0)])
        # mid-result: read one packet, then cancel
        body = b"\x00exec sp_halvik_rows 99999"
        self.client.send(C.PKT_REQUEST, bytes([K.TOK_LANGUAGE]) + struct.pack("<I", len(body)) + body)
        first = self.client._exact(8)
        self.assertEqual(first[1] & 1, 0)
        first_body = self.client._exact(C.parse_header(first)[2] - 8)
        attention()
        tail = self.client.read_answer(walk=False)
        rest = Answer(first_body + tail.payload, tail.packets)
        self.assertGreater(len(rest.rows), 0)
        self.assertLess(len(rest.rows), 99999)
        self.assertEqual(rest.dones[-1], (K.TOK_DONE, K.DONE_ATTN, 0))
        self.assertEqual(sum(1 for d in rest.dones if d[1] & K.DONE_ATTN), 1)
        # when idle: one acknowledgement all the same
        attention()
        a = self.client.read_answer()
        self.assertEqual(a.dones, [(K.TOK_DONE, K.DONE_ATTN, 0)])
        self.assertEqual(self.run_sql("select 5").rows, [[5]])

    def test_cancel_inside_a_transaction_keeps_it(self):
        # The acknowledgement's DONE says the transaction is still open, as every DONE does,
        # and the row inserted before the cancel is still there to commit.
        self.run_sql("create table t_cancel_tran (i int)")
        self.assertTrue(self.run_sql("begin tran insert into t_cancel_tran values (1)").dones[-1][1] & K.DONE_INXACT)
        timer = threading.Timer(0.2, lambda: self.client.send(C.PKT_ATTENTION, b""))
        timer.start()
        a = self.run_sql("waitfor delay '00:00:05'")
        self.assertEqual(a.dones[-1], (K.TOK_DONE, K.DONE_ATTN | K.DONE_INXACT, 0))
        self.assertEqual(self.run_sql("commit select count(*) from t_cancel_tran").rows, [[1]])

    def test_cancel_after_a_procedures_rollback_tells_it_ended(self):
        # A procedure that rolls the caller's transaction back and then waits: the attention ends
        # the wait at once, and every DONE after the rollback, the acknowledgement's too, says no
        # transaction is open, as ASE's do.
        self.run_sql("create table t_cancel_rb (i int)")
        self.run_sql("create proc p_cancel_rb as rollback transaction waitfor delay '00:00:05'")
        self.assertTrue(self.run_sql("begin tran insert into t_cancel_rb values (1)").dones[-1][1] & K.DONE_INXACT)
        timer = threading.Timer(0.2, lambda: self.client.send(C.PKT_ATTENTION, b""))
        timer.start()
        started = time.monotonic()
        a = self.run_sql("exec p_cancel_rb")
        self.assertLess(time.monotonic() - started, 3)
        self.assertEqual(a.dones[0][0], K.TOK_DONEINPROC)
        self.assertTrue(all(not status & K.DONE_INXACT for _tok, status, _count in a.dones), a.dones)
        self.assertEqual(a.tran_states, [0] * len(a.dones))
        self.assertEqual(a.dones[-1], (K.TOK_DONE, K.DONE_ATTN, 0))
        self.assertEqual(self.run_sql("select @@trancount, count(*) from t_cancel_rb").rows, [[0, 0]])
        self.run_sql("drop proc p_cancel_rb")

    def test_malformed_request_leaves_the_connection_usable(self):
        self.client.send(C.PKT_REQUEST, bytes.fromhex("21ff000000"))
        a = self.client.read_answer()
        self.assertEqual(a.eeds[0][0], 7200)
        self.assertEqual(self.run_sql("select 1").rows, [[1]])

    def test_request_split_into_tiny_packets(self):
        body = b"\x00select 'split'"
        self.client.send(C.PKT_REQUEST, bytes([K.TOK_LANGUAGE]) + struct.pack("<I", len(body)) + body, packet_size=9)
        self.assertEqual(self.client.read_answer().rows, [["split"]])

    def test_concurrent_connections(self):
        errors = []

        def work(n):
            try:
                c = Client(self.server.host, self.server.port)
                c.login("halvik", "halvik-pw")
                for i in range(20):
                    rows = c.language("select %d * %d" % (n, i)).rows
                    if rows != [[n * i]]:
                        errors.append((n, i, rows))
                c.close()
            except Exception as e:  # reported below
                errors.append(repr(e))

        threads = [threading.Thread(target=work, args=(n,)) for n in range(6)]
        for th in threads:
            th.start()
        for th in threads:
            th.join(30)
        self.assertEqual(errors, [])


class NoTransactionBitTests(servercase.ServerTestCase):
    """--no-transaction-bit: a server whose DONEs never say that a transaction is open."""
    SERVER_ARGS = {"extra": ["--no-transaction-bit"]}

    def test_no_done_carries_the_bit_or_the_state(self):
        t = self.table
        self.sql("create table %s (i int)\ncreate proc p_%s as insert into %s values (1)" % (t, t, t))
        a = self.sql("begin tran\ninsert into %s values (1)\nexec p_%s\nselect @@trancount" % (t, t))
        self.assertEqual(a.rows, [[1]])
        self.client.send(C.PKT_ATTENTION, b"")
        ack = self.client.read_answer()
        dones = a.dones + ack.dones
        self.assertEqual({tok for tok, _status, _count in dones},
                         {K.TOK_DONE, K.TOK_DONEINPROC, K.TOK_DONEPROC})
        self.assertEqual([status & K.DONE_INXACT for _tok, status, _count in dones], [0] * len(dones))
        self.assertEqual(a.tran_states + ack.tran_states, [0] * len(dones))
        self.sql("rollback")
        self.assertEqual(self.sql("select count(*) from %s" % t).rows, [[0]])


class FramingTests(unittest.TestCase):
    def test_long_answer_packets_and_numbers(self):
        with ServerProcess(extra=["--packet-size", "512"]) as server:
            c = Client(server.host, server.port)
            c.login("halvik", "halvik-pw", packet_size="512")
            a = c.rpc("sp_halvik_rows", [("", T.parse_declared("int", True), 20000)])
            c.close()
        self.assertEqual(len(a.rows), 20000)
        self.assertGreater(len(a.packets), 256)
        self.assertTrue(all(length == 512 and status == 0 for status, length, _n in a.packets[:-1]))
        self.assertEqual(a.packets[-1][0], 1)
        numbers = [n for _s, _l, n in a.packets]
        self.assertEqual(numbers[:3], [1, 2, 3])
        self.assertEqual(numbers[255:257], [0, 1])

    def test_rowfmt2_carries_table_and_column_names(self):
        with ServerProcess(extra=["--rowfmt", "2"]) as server:
            c = Client(server.host, server.port)
            c.login("halvik", "halvik-pw")
            c.language("create table origin (k int, v varchar(5) null)")
            a = c.language("select v as label, k, k + 1 from origin")
            c.close()
        body = a.payload[a.payload.index(bytes([K.TOK_ROWFMT2])):]
        # label, catalog (the database), schema (the owner), table, column of the first column
        self.assertEqual(body[7:7 + 6], b"\x05label")
        self.assertEqual(body[13:33], b"\x06halvik\x03dbo\x06origin\x01v")
        # an expression comes from no table
        self.assertEqual(a.origins, [("halvik", "dbo", "origin", "v"), ("halvik", "dbo", "origin", "k"),
                                     ("", "", "", "")])

    def test_rowfmt2_when_asked(self):
        for option, token in [("2", K.TOK_ROWFMT2), ("1", K.TOK_ROWFMT)]:
            with self.subTest(option):
                with ServerProcess(extra=["--rowfmt", option]) as server:
                    c = Client(server.host, server.port)
                    c.login("halvik", "halvik-pw")
                    a = c.language("select 1 as one")
                    c.close()
                self.assertIn(token, a.tokens)
                self.assertEqual(a.rows, [[1]])

    def test_sigterm_stops_with_idle_connections(self):
        server = ServerProcess()
        c = Client(server.host, server.port)
        c.login("halvik", "halvik-pw")
        started = time.monotonic()
        code, _err = server.stop()
        self.assertEqual(code, 0)
        self.assertLess(time.monotonic() - started, 3)
        c.close()
        server.__exit__()


if __name__ == "__main__":
    unittest.main()


class PluginTests(unittest.TestCase):
    PLUGIN = '''
from tds5.catalog import ProcResult


def sp_odbc_databases(session, args):
    result = ProcResult()
    result.add_result([("DATABASE_NAME", "varchar(30)")], [(session.database,), ("master",)])
    return result


def sp_noisy(session, args):
    import sys
    for _ in range(400):
        sys.stderr.write("x" * 1000 + "\\n")   # more than a pipe holds
    sys.stderr.flush()
    return ProcResult()


def register(registry):
    registry.sql("create table spt_values (name varchar(30), number int)\\n"
                 "insert into spt_values values ('x', 1)")
    registry.procedure("sp_odbc_databases", sp_odbc_databases)
    registry.procedure("sp_noisy", sp_noisy)
'''

    def test_plugin_registers_procedures_and_tables(self):
        import os
        import tempfile
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "plugin.py")
            with open(path, "w") as f:
                f.write(self.PLUGIN)
            with ServerProcess(extra=["--plugin", path]) as server:
                c = Client(server.host, server.port)
                c.login("halvik", "halvik-pw")
                procs = c.language("exec halvik..sp_odbc_databases")
                table = c.language("select name, number from spt_values")
                c.sock.settimeout(5)
                noisy = c.language("exec sp_noisy")   # answers although nobody reads the log yet
                c.close()
                self.assertGreater(len(server.stderr_text()), 400000)
        self.assertEqual(noisy.dones[-1][0], K.TOK_DONEPROC)
        self.assertEqual(procs.rows, [["halvik"], ["master"]])
        self.assertEqual(procs.tokens[-1], K.TOK_DONEPROC)
        self.assertEqual(table.rows, [["x", 1]])


class BadClientTests(unittest.TestCase):
    def test_broken_first_packets_close_only_that_connection(self):
        import socket
        cases = [("header length below 8", bytes.fromhex("0201000400000100")),
                 ("request before login", C.frame(C.PKT_REQUEST, b"\x21\x01\x00\x00\x00\x00", 512)[0][0]),
                 ("short login record", C.frame(C.PKT_LOGIN, b"\x00" * 100, 512)[0][0])]
        with ServerProcess() as server:
            for name, data in cases:
                with self.subTest(name):
                    s = socket.create_connection((server.host, server.port), timeout=5)
                    s.sendall(data)
                    self.assertEqual(s.recv(100), b"")
                    s.close()
            c = Client(server.host, server.port)
            self.assertEqual(c.login("halvik", "halvik-pw").loginack, K.LOGIN_OK)
            c.close()


class ParentWatchTests(unittest.TestCase):
    def test_server_stops_when_its_parent_ends(self):
        import os
        import signal
        import subprocess
        import sys
        from serverproc import HERE, PYTHON
        # a parent that starts the server, prints the server's pid, and dies
        code = ("import subprocess, sys\n"
                "p = subprocess.Popen([%r, %r, '--port', '0', '--user', 'u', '--password', 'p', '--exit-with-parent'],"
                " stdout=subprocess.PIPE, text=True)\n"
                "p.stdout.readline()\nprint(p.pid, flush=True)\n") % (PYTHON, os.path.join(HERE, "tds5server.py"))
        parent = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=30)
        pid = int(parent.stdout.strip())
        deadline = time.monotonic() + 5
        alive = True
        while alive and time.monotonic() < deadline:
            try:
                os.kill(pid, 0)
                time.sleep(0.1)
            except ProcessLookupError:
                alive = False
        if alive:
            os.kill(pid, signal.SIGKILL)
        self.assertFalse(alive)

"""Procedures written in SQL: CREATE/DROP PROCEDURE, EXEC by language and by RPC with defaults,
output parameters and return status, control flow in bodies and batches, @@rowcount and @@error,
errors inside procedures, and sp_odbc_getprocedurecolumns / sp_jdbc_getfunctioncolumns."""

import decimal
import unittest

import servercase
from tdsclient import Client
from tds5 import tokens as K
from tds5 import types as T

D = decimal.Decimal

PROCEDURES = {
    "p_defaults": "create proc p_defaults @a int, @b varchar(10) = 'dflt', @c numeric(10,2) = 1.5 as\n"
                  "select @a, @b, @c",
    "p_out": "create procedure dbo.p_out (@x int, @y int output, @z varchar(20) output) as\n"
             "begin\n  set @y = @x * 3\n  set @z = upper(@z)\n  return 7\nend",
    "p_loop": "create procedure p_loop @n int as\nbegin\n  declare @i int, @total int\n"
              "  select @i = 0, @total = 0\n  while 1 = 1\n  begin\n    set @i = @i + 1\n"
              "    if @i > @n break\n    if @i % 2 = 0 continue\n    set @total = @total + @i\n  end\n"
              "  select @total as total\n  return @total\nend",
    "p_err": "create proc p_err @code int as\nbegin\n  if @code > 0\n  begin\n"
             "    raiserror 50010 'custom failure'\n    return -1\n  end\n  select 'fine'\nend",
    "p_diag": "create proc p_diag as\nbegin\n  declare @rc int, @er int\n  update p_diag_t set i = i + 1\n"
              "  select @rc = @@rowcount\n  select * from no_such_table\n  select @er = @@error\n"
              "  select @rc, @er\nend",
    "p_nest": "create proc p_nest @d int as\nif @d > 0\nbegin\n  declare @n int\n  set @n = @d - 1\n"
              "  exec p_nest @n\nend\nelse\n  select @@nestlevel",
}


class ProcedureTests(servercase.ServerTestCase):
    SERVER_ARGS = {"trace": False}
    SETUP = ["create table p_diag_t (i int)\ninsert into p_diag_t values (1)\ninsert into p_diag_t values (2)"] + \
        list(PROCEDURES.values())

    def test_language_calls(self):
        cases = [
            # batch, rows, return status, errors (number, line, procedure)
            ("exec p_defaults 1", [[1, "dflt", D("1.50")]], 0, []),
            ("exec p_defaults 2, @c = 3", [[2, "dflt", D("3.00")]], 0, []),
            ("p_defaults @b = 'named', @a = 4", [[4, "named", D("1.50")]], 0, []),
            ("declare @y int, @z varchar(20), @r int\nselect @z = 'abc'\n"
             "exec @r = p_out 5, @y output, @z = @z output\nselect @r, @y, @z", [[7, 15, "ABC"]], 7, []),
            ("exec p_loop 10", [[25]], 25, []),
            ("declare @r int\nexec @r = p_loop 0\nselect @r", [[0], [0]], 0, []),
            ("exec p_err 1", [], -1, [(50010, 5, "p_err")]),
            ("exec p_err 0", [["fine"]], 0, []),
            ("exec p_diag", [[2, 208]], 0, [(208, 6, "p_diag")]),
            ("exec p_nest 3", [[4]], 0, []),
        ]
        # a call from inside a procedure sends no return status of its own
        self.assertEqual(self.client.language("exec p_nest 3").tokens.count(K.TOK_RETURNSTATUS), 1)
        for text, rows, status, errors in cases:
            with self.subTest(text):
                a = self.client.language(text)
                self.assertEqual(a.rows, rows)
                self.assertEqual(a.return_status, status)
                self.assertEqual([(n, line) for n, line in a.eed_lines], [(n, line) for n, line, _p in errors])
                self.assertEqual(a.eed_procs, [p for _n, _l, p in errors])
                self.assertIn(K.TOK_DONEPROC, [t for t, _s, _c in a.dones])
                self.assertEqual(a.dones[-1][1] & K.DONE_MORE, 0)

    def test_rpc_calls(self):
        int_ = T.parse_declared("int")
        vc = T.parse_declared("varchar(20)")
        a = self.client.rpc("p_out", [("@x", int_, 4), ("@y", int_, None), ("@z", vc, "xy")], outputs=(1, 2))
        self.assertEqual(a.return_status, 7)
        self.assertEqual([f.name for f in a.param_formats], ["@y", "@z"])
        self.assertEqual(a.params, [12, "XY"])
        self.assertEqual(a.dones[-1][0], K.TOK_DONEPROC)
        a = self.client.rpc("p_defaults", [("", int_, 9), ("@c", T.parse_declared("numeric(10,2)"), D("2.5"))])
        self.assertEqual(a.rows, [[9, "dflt", D("2.50")]])
        a = self.client.rpc("p_defaults", [])
        self.assertEqual([e[0] for e in a.eeds], [201])
        self.assertEqual(a.dones[-1][1] & K.DONE_ERROR, K.DONE_ERROR)
        self.assertEqual(self.client.language("select 1").rows, [[1]])

    def test_batches_have_control_flow_and_variables(self):
        cases = [
            ("declare @i int, @s varchar(30)\nselect @i = 0, @s = ''\nwhile @i < 3\nbegin\n"
             "  set @i = @i + 1\n  select @s = @s || convert(varchar(5), @i)\nend\nselect @s", [["123"]]),
            ("declare @n numeric(10,2)\nset @n = 1.005\nif @n > 1 select 'big', @n else select 'small', @n",
             [["big", D("1.01")]]),
            ("if exists (select 1 from p_diag_t where i > 100) print 'no'\nelse\nbegin\nselect 'else'\nend",
             [["else"]]),
            ("declare @v varchar(3)\nset @v = 'abcdef'\nselect @v", [["abc"]]),
            ("select 1\nreturn\nselect 2", [[1]]),
        ]
        for text, rows in cases:
            with self.subTest(text):
                a = self.client.language(text)
                self.assertEqual(a.eeds, [])
                self.assertEqual(a.rows, rows)

    def test_create_and_drop(self):
        c = self.client
        self.assertEqual(c.language("create proc p_tmp as select 1").eeds, [])
        self.assertEqual([e[0] for e in c.language("create procedure p_tmp as select 2").eeds], [2714])
        other = Client(self.server.host, self.server.port)
        other.login("halvik", "halvik-pw")
        self.assertEqual(other.language("exec p_tmp").rows, [[1]])   # visible to every session
        other.close()
        self.assertEqual(c.language("drop procedure p_tmp").eeds, [])
        self.assertEqual([e[0] for e in c.language("exec p_tmp").eeds], [2812])
        self.assertEqual([e[0] for e in c.language("drop proc p_tmp").eeds], [3701])
        cases = [("create proc p_bad @a nosuchtype as select 1", 2715),
                 ("create proc p_bad @a int select 1", 102),
                 ("create proc p_bad as begin select 1", 156),
                 ("exec p_nest 20", 217),
                 ("exec p_defaults 1, 'b', 2, 3", 8144),
                 ("exec p_defaults @nosuch = 1", 8145),
                 ("exec p_defaults 'x'", 257),
                 ("declare @f float\nset @f = 'abc'", 257),
                 ("declare @d datetime\nset @d = 'nodate'", 249)]
        for text, number in cases:
            with self.subTest(text):
                self.assertIn(number, [e[0] for e in c.language(text).eeds])

    def test_procedure_columns(self):
        expected = [
            # COLUMN_NAME, COLUMN_TYPE, DATA_TYPE, TYPE_NAME, COLUMN_SIZE, DECIMAL_DIGITS, COLUMN_DEF, ORDINAL_POSITION
            ("RETURN_VALUE", 5, 4, "int", 10, 0, None, 0),
            ("@x", 1, 4, "int", 10, 0, None, 1),
            ("@y", 4, 4, "int", 10, 0, None, 2),
            ("@z", 4, 12, "varchar", 20, None, None, 3),
        ]
        calls = [
            lambda: self.client.language("exec sp_odbc_getprocedurecolumns @procedure_name = 'p_out'"),
            lambda: self.client.language("sp_odbc_getprocedurecolumns 'p_o%', 'dbo', 'halvik'"),
            lambda: self.client.rpc("sp_odbc_getprocedurecolumns",
                                    [("@procedure_name", T.parse_declared("varchar(30)"), "p_out")]),
            lambda: self.client.rpc("sp_jdbc_getfunctioncolumns",
                                    [("@fn_qualifier", T.parse_declared("varchar(30)"), None),
                                     ("@fn_owner", T.parse_declared("varchar(30)"), None),
                                     ("@fn_name", T.parse_declared("varchar(30)"), "p_out")]),
        ]
        for i, call in enumerate(calls):
            with self.subTest(call=i):
                a = call()
                self.assertEqual(a.eeds, [])
                names = [c.name for c in a.columns]
                self.assertEqual(names[:8], ["PROCEDURE_CAT", "PROCEDURE_SCHEM", "PROCEDURE_NAME", "COLUMN_NAME",
                                             "COLUMN_TYPE", "DATA_TYPE", "TYPE_NAME", "COLUMN_SIZE"])
                got = [(r[3], r[4], r[5], r[6], r[7], r[9], r[13], r[17]) for r in a.rows]
                self.assertEqual(got, expected)
                self.assertEqual({(r[0], r[1], r[2]) for r in a.rows}, {("halvik", "dbo", "p_out")})
        a = self.client.language("exec sp_odbc_getprocedurecolumns 'p_defaults', @column_name = '@c'")
        self.assertEqual([(r[3], r[5], r[7], r[9], r[13]) for r in a.rows],
                         [("RETURN_VALUE", 4, 10, 0, None), ("@c", 2, 10, 2, "1.5")])


class _CountingOut:
    """An answer's output that sees an attention at its `cancel_at`-th look and after."""

    def __init__(self, cancel_at=None):
        self.data = bytearray()
        self.polls = 0
        self.cancel_at = cancel_at

    def write(self, data):
        self.data += data

    def poll_cancel(self):
        self.polls += 1
        return self.cancel_at is not None and self.polls >= self.cancel_at


class HeldDoneTests(unittest.TestCase):
    """A batch holds each statement's DONE back until the next statement shows whether the more
    bit belongs on it; an attention between two statements ends the batch with one held."""

    def test_an_rpc_after_a_batch_cut_between_statements_opens_with_its_own_answer(self):
        from tds5 import catalog, sqlexec
        db = sqlexec.Database(catalog.TypeCatalog(), catalog.builtin_procedures(), "halvik")
        self.addCleanup(db.remove)
        session = sqlexec.Session(db, "halvik", {})
        self.addCleanup(session.close)
        session.run_language("create proc p_held as select 3", [], [], _CountingOut())
        # Every moment of a batch of three statements, the ones between two of them included.
        for cancel_at in range(1, 8):
            with self.subTest(cancel_at=cancel_at):
                try:
                    session.run_language("select 1\nselect 2\nselect 3", [], [], _CountingOut(cancel_at))
                except sqlexec.Cancelled:
                    pass
                out = _CountingOut()
                session.run_rpc("p_held", [], [], out)
                self.assertIn(out.data[0], (K.TOK_ROWFMT, K.TOK_ROWFMT2),
                              "the answer opens with token %02x" % out.data[0])


if __name__ == "__main__":
    unittest.main()

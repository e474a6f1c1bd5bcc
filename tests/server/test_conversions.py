"""Implicit conversions as ASE does them (--strict-conversions): a character value given to a
numeric column or procedure parameter fails with error 257; character to date-time, numeric to
numeric and NULL pass; with --lenient-conversions nothing is refused. Parameters are written by hand
(struct) in the formats a client sends; FreeTDS's ODBC driver, which sends typed parameters, is
not affected."""

import datetime
import decimal
import struct
import unittest

import rawreq
import servercase
from serverproc import ServerProcess
from tds5 import codec as C
from tds5 import tokens as K

D = decimal.Decimal

COLUMNS = ("i int null, si smallint null, ti tinyint null, bi bigint null, ui unsigned int null, "
           "n numeric(10,2) null, de decimal(8,3) null, f float null, r real null, m money null, "
           "sm smallmoney null, d datetime null, v varchar(10) null, c char(4) null")


def message(source, target):
    return ("Implicit conversion from datatype '%s' to '%s' is not allowed.  "
            "Use the CONVERT function to run this query." % (source, target))


# ---------------------------------------------------------------- parameters written by hand

def varchar(name, text):
    return rawreq.param(name, 2, b"\x27\xff", b"\x00" if text is None else bytes([len(text)]) + text.encode())


def char(name, text):
    return rawreq.param(name, 1, b"\x2f\x0a", bytes([len(text)]) + text.encode())


def longchar(name, text):
    return rawreq.param(name, 2, b"\xaf" + struct.pack("<I", 1000), struct.pack("<I", len(text)) + text.encode())


def int4(name, value):
    return rawreq.param(name, 7, b"\x38", struct.pack("<i", value))


def numn(name, value, precision=10, scale=2):
    units = int(D(value).scaleb(scale))
    body = bytes([1 if units < 0 else 0]) + abs(units).to_bytes(5, "big")
    return rawreq.param(name, 10, bytes([0x6C, 6, precision, scale]), bytes([len(body)]) + body)


def flt8(name, value):
    return rawreq.param(name, 8, b"\x3e", struct.pack("<d", value))


def datetimn(name, dt):
    days = (dt.date() - datetime.date(1900, 1, 1)).days
    ticks = ((dt.hour * 60 + dt.minute) * 60 + dt.second) * 300
    return rawreq.param(name, 15, b"\x6f\x08", b"\x08" + struct.pack("<iI", days, ticks))


# ---------------------------------------------------------------- SQL text

# statement (T: the table), source type, target type
REFUSED = [
    ("insert into T (i) values ('5')", "VARCHAR", "INT"),
    ("insert into T values (1, 1, 1, 1, 1, 1, 1, 1, 1, '1', 1, null, 'x', 'y')", "VARCHAR", "MONEY"),
    ("insert into T (si, n) values (1, '2.5')", "VARCHAR", "NUMERIC"),
    ("insert into T (f) values ('1e3')", "VARCHAR", "FLOAT"),
    ("insert into T (sm) values ('1')", "VARCHAR", "SMALLMONEY"),
    ("insert into T (ti, de) values (1, 2), (2, '3')", "VARCHAR", "DECIMAL"),
    ("insert into T (bi) select '5'", "VARCHAR", "BIGINT"),
    ("update T set r = '1.5'", "VARCHAR", "REAL"),
    ("update T set v = 'a', ui = '7' where i = 1", "VARCHAR", "UNSIGNED INT"),
    ("select i from T where i = '1'", "VARCHAR", "INT"),
    ("select i from T where '1' < si", "VARCHAR", "SMALLINT"),
    ("delete from T where m <> '1'", "VARCHAR", "MONEY"),
    ("select x.i from T x where x.n in (1, '2')", "VARCHAR", "NUMERIC"),
    ("select count(*) from T where f between 0 and '9'", "VARCHAR", "FLOAT"),
    ("select i from T where exists (select 1 from T t2 where t2.ti = '1')", "VARCHAR", "TINYINT"),
    ("declare @s char(3) select @s = '1' select i from T where i > @s", "CHAR", "INT"),
    ("declare @s varchar(3) select @s = '1' update T set n = @s", "VARCHAR", "NUMERIC"),
]

# statements that stay implicit: character to date-time and character, numeric to numeric, NULL,
# an explicit convert, a select-list label, character columns
ACCEPTED = [
    "insert into T (d, v, c) values ('2024-01-02 03:04:05', '5', 'abc')",
    "insert into T (i, n, f, m, r) values (1.5, 2, 3.25, 4, 5)",
    "insert into T (i) values (convert(int, '6'))",
    "update T set n = i, f = m where d > '2024-01-01'",
    "select i from T where v = '5' and i = convert(int, '5') and d <> '2000-01-01'",
    "select i = '5' from T",
    "select count(*) from T where v in ('a', '1') and c not in ('b')",
    "declare @s varchar(5) select i from T where i = @s",
    "declare @s varchar(5) insert into T (i, v) values (@s, @s)",
]


class StrictLiteralTests(servercase.ServerTestCase):
    SERVER_ARGS = {"extra": ["--strict-conversions"]}

    def test_character_literals_and_variables_to_numeric_columns_fail(self):
        t = self.table
        self.sql("create table %s (%s)" % (t, COLUMNS))
        self.sql("insert into %s (i, ti, n, f, m, v) values (1, 1, 1, 1, 1, 'a')" % t)
        for statement, source, target in REFUSED:
            with self.subTest(statement):
                a = self.client.language(statement.replace("T", t) + "\nselect count(*) from " + t)
                self.assertEqual([(n, s, x) for n, s, x in a.eeds], [(257, 16, message(source, target))])
                failed = [d for d in a.dones if d[1] & K.DONE_ERROR]
                self.assertEqual(len(failed), 1)
                self.assertEqual(a.rows, [[1]])   # the batch went on; nothing was written

    def test_implicit_conversions_that_stay(self):
        t = self.table
        self.sql("create table %s (%s)" % (t, COLUMNS))
        for statement in ACCEPTED:
            with self.subTest(statement):
                self.sql(statement.replace("T", t))
        self.assertEqual(self.sql("select convert(varchar(30), d), i, v, c from %s where d is not null" % t).rows,
                         [["2024-01-02 03:04:05", None, "5", "abc "]])


class StrictParameterTests(servercase.ServerTestCase):
    SERVER_ARGS = {"extra": ["--strict-conversions"]}

    def check(self, a, expected, what):
        """expected: None (no error) or (source, target) of error 257."""
        if expected is None:
            self.assertEqual(a.eeds, [], what)
        else:
            self.assertEqual(a.eeds, [(257, 16, message(*expected))], what)
            self.assertTrue(a.dones[-1][1] & K.DONE_ERROR, what)

    def test_typed_parameters_of_language_and_dynamic_requests(self):
        t = self.table
        self.sql("create table %s (%s)" % (t, COLUMNS))
        when = datetime.datetime(2024, 5, 6, 7, 8, 9)
        # statement, parameter, expected error
        cases = [
            ("insert into T (i) values (@p)", varchar("@p", "5"), ("VARCHAR", "INT")),
            ("insert into T (i) values (@p)", char("@p", "5"), ("CHAR", "INT")),
            ("insert into T (n) values (@p)", longchar("@p", "1.25"), ("VARCHAR", "NUMERIC")),
            ("update T set m = @p", varchar("@p", "1"), ("VARCHAR", "MONEY")),
            ("select i from T where f < @p", varchar("@p", "2"), ("VARCHAR", "FLOAT")),
            ("insert into T (i) values (@p)", varchar("@p", None), None),
            ("insert into T (i) values (@p)", int4("@p", 5), None),
            ("insert into T (i, n) values (@p, @p)", numn("@p", "7.00"), None),
            ("insert into T (n, f) values (@p, @p)", flt8("@p", 2.5), None),
            ("insert into T (d) values (@p)", datetimn("@p", when), None),
            ("insert into T (d, v) values (@p, @p)", varchar("@p", "2024-05-06"), None),
        ]
        for statement, p, expected in cases:
            with self.subTest(statement, param=p):
                a = self.request(rawreq.language(statement.replace("T", t), [p]))
                self.check(a, expected, statement)
        # unnamed parameters bind by position to the @names of the text
        a = self.request(rawreq.language("insert into %s (v, i) values (@a, @b)" % t,
                                         [varchar("", "x"), varchar("", "5")]))
        self.check(a, ("VARCHAR", "INT"), "second unnamed parameter")
        a = self.request(rawreq.language("insert into %s (v, i) values (@a, @b)" % t, [varchar("", "5"), int4("", 5)]))
        self.check(a, None, "unnamed parameters")
        # dynamic statements: '?' markers by position, and a prepared batch (markers as variables)
        for dyn_id, text in (("c1", "insert into %s (v, i) values (?, ?)" % t),
                             ("c2", "declare @x int select @x = 1 insert into %s (v, i) values (?, ?)" % t)):
            with self.subTest(dyn_id):
                self.check(self.request(rawreq.dynamic(K.DYN_PREPARE, dyn_id, "create proc %s as %s" % (dyn_id, text))),
                           None, "prepare")
                a = self.request(rawreq.dynamic(K.DYN_EXEC, dyn_id, pairs=[varchar("", "a"), varchar("", "5")]))
                self.check(a, ("VARCHAR", "INT"), dyn_id)
                a = self.request(rawreq.dynamic(K.DYN_EXEC, dyn_id, pairs=[varchar("", "5"), int4("", 5)]))
                self.check(a, None, dyn_id)

    def test_a_character_parameter_selected_stays_character(self):
        self.assertEqual(self.request(rawreq.dynamic(K.DYN_PREPARE, "s1", "create proc s1 as select ?")).eeds, [])
        for payload in (rawreq.language("select @p", [varchar("@p", "5")]),
                        rawreq.dynamic(K.DYN_EXEC, "s1", pairs=[varchar("", "5")])):
            a = self.request(payload)
            self.assertEqual(a.eeds, [])
            self.assertEqual(a.rows, [["5"]])
            self.assertIn(a.columns[0].tds, (0x27, 0x2F, 0xAF))
        a = self.sql("declare @v varchar(3) select @v = '5' select @v")
        self.assertEqual(a.rows, [["5"]])

    def test_procedure_parameters_by_language_and_rpc(self):
        name = "p_" + self._testMethodName[-20:]
        self.sql("create proc %s @a int, @b numeric(10,2) = null, @d datetime = null as select @a, @b, @d" % name)
        when = datetime.datetime(2024, 1, 2)
        # language EXEC: arguments, expected error
        language = [
            ("'5'", ("VARCHAR", "INT")),
            ("1, '2.5'", ("VARCHAR", "NUMERIC")),
            ("@a = 1, @d = '2024-01-02'", None),
            ("null, null", None),
            ("1, 2.5", None),
        ]
        for args, expected in language:
            with self.subTest(args):
                self.check(self.client.language("exec %s %s" % (name, args)), expected, args)
        self.check(self.client.language("declare @s varchar(3) select @s = '1' exec %s @s" % name),
                   ("VARCHAR", "INT"), "variable")
        self.check(self.request(rawreq.language("exec %s @a = @x" % name, [char("@x", "1")])), ("CHAR", "INT"),
                   "client parameter")
        # RPC: parameters, expected error
        rpc = [
            ([varchar("@a", "5")], ("VARCHAR", "INT")),
            ([char("", "5")], ("CHAR", "INT")),
            ([int4("@a", 1), longchar("@b", "2.5")], ("VARCHAR", "NUMERIC")),
            ([int4("@a", 1), numn("@b", "2.50"), datetimn("@d", when)], None),
            ([varchar("@a", None), varchar("@d", "2024-01-02")], None),
            ([flt8("@a", 3.0), int4("@b", 2)], None),
        ]
        for params, expected in rpc:
            with self.subTest(rpc=params):
                a = self.request(rawreq.dbrpc(name, params))
                self.check(a, expected, "rpc")
                if expected is not None:
                    self.assertEqual(a.dones[-1][0], K.TOK_DONEPROC)
        a = self.request(rawreq.dbrpc(name, [int4("@a", 1), numn("@b", "2.50"), datetimn("@d", when)]))
        self.assertEqual(a.rows, [[1, D("2.50"), when]])


class LenientTests(servercase.ServerTestCase):
    SERVER_ARGS = {"extra": ["--lenient-conversions"]}

    def test_nothing_is_refused(self):
        t = self.table
        self.assertEqual(self.client.language("create table %s (%s)" % (t, COLUMNS)).eeds, [])
        for statement, _source, _target in REFUSED:
            with self.subTest(statement):
                self.assertEqual(self.client.language(statement.replace("T", t)).eeds, [])
        self.client.send(C.PKT_REQUEST, rawreq.language("insert into %s (i) values (@p)" % t, [varchar("@p", "5")]))
        self.assertEqual(self.client.read_answer().eeds, [])
        self.assertEqual(self.client.language("create proc p_plain @a int as select @a").eeds, [])
        self.client.send(C.PKT_REQUEST, rawreq.dbrpc("p_plain", [varchar("@a", "5")]))
        a = self.client.read_answer()
        self.assertEqual((a.eeds, a.rows), ([], [[5]]))


class FreeTdsTypedParameterTests(unittest.TestCase):
    """FreeTDS's ODBC driver sends typed parameters: the strict server takes them."""

    def test_typed_parameters_through_freetds(self):
        try:
            from odbc_checks import freetds_driver, _setup_odbc
            driver = freetds_driver()
            if driver is None:
                raise ImportError("no libtdsodbc.so")
            pyodbc = _setup_odbc(driver)
        except ImportError as e:
            self.skipTest("FreeTDS's ODBC driver or pyodbc missing: %s" % e)
        with ServerProcess(extra=["--strict-conversions"]) as server:
            cs = "DRIVER={FreeTDS};SERVER=%s;PORT=%d;UID=%s;PWD=%s;TDS_Version=5.0;ClientCharset=UTF-8" % (
                server.host, server.port, server.user, server.password)
            with pyodbc.connect(cs, autocommit=True, timeout=10) as conn:
                cur = conn.cursor()
                cur.execute("create table t_freetds (i int null, n numeric(10,2) null, f float null, d datetime null)")
                when = datetime.datetime(2024, 3, 4, 5, 6, 7)
                rows = [(42, D("12.34"), 2.5, when), (-7, D("-0.01"), -1e10, datetime.datetime(1999, 12, 31))]
                for row in rows:
                    cur.execute("insert into t_freetds (i, n, f, d) values (?, ?, ?, ?)", *row)
                got = cur.execute("select i, n, f, d from t_freetds where i = ? or n = ? order by i desc",
                                  42, D("-0.01")).fetchall()
                self.assertEqual([tuple(r) for r in got], rows)
                # a character parameter into an int column is refused, as ASE refuses it
                with self.assertRaises(pyodbc.Error) as caught:
                    cur.execute("insert into t_freetds (i) values (?)", "5")
                self.assertIn("Implicit conversion from datatype", str(caught.exception))


if __name__ == "__main__":
    unittest.main()

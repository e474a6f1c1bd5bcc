"""Statement forms through the running server: the line an error is reported at, EXEC's return
status into a variable, aggregate result types, ASE's 'label = expression', and long literals."""

import datetime
import decimal
import time
import unittest

import servercase
from tds5 import types as T

D = decimal.Decimal


class StatementTests(servercase.ServerTestCase):
    SERVER_ARGS = {"trace": False}

    def test_errors_carry_the_line_where_the_statement_starts(self):
        cases = [
            ("select * from nosuch", [(208, 1)]),
            ("select 1\nselect 2\n\nselect * from nosuch", [(208, 4)]),
            ("select 1\r\nselect\r\n  *\r\nfrom nosuch\r\nselect nosuch2 from nosuch", [(208, 2), (208, 5)]),
            ("select 1\rselect * from nosuch", [(208, 2)]),
            ("/* one\ntwo */ select 1\nraiserror 50001 'x'", [(50001, 3)]),
        ]
        for text, expected in cases:
            with self.subTest(text):
                self.assertEqual(self.client.language(text).eed_lines, expected)

    def test_exec_assigns_the_return_status(self):
        a = self.sql("declare @r int, @d int\nexec @r = sp_halvik_double 21, @d output\nselect @r, @d")
        self.assertEqual(a.rows, [[21, 42]])
        a = self.client.language("declare @r int\nexec @r = sp_halvik_fail 50002, 'no'\nselect @r")
        self.assertEqual(a.rows, [[-6]])

    def test_aggregates_keep_the_argument_type(self):
        t = self.table
        self.sql("create table %s (k int, d datetime, n numeric(30,4), m money, f float, s smallint)\n"
                 "insert into %s values (1, '2024-02-29 10:00:00', 12345678901234567890123456.1234, 1.5, 0.5, 1)\n"
                 "insert into %s values (2, '1999-01-01', -0.0001, 2.25, 0.25, 2)" % (t, t, t))
        a = self.sql("select max(d), min(n), sum(n), avg(n), sum(m), sum(f), sum(s), count(*), min(d) from %s" % t)
        self.assertEqual([(c.tds, c.precision, c.scale) for c in a.columns],
                         [(T.DATETIMN, 0, 0), (T.NUMN, 30, 4), (T.NUMN, 38, 4), (T.NUMN, 38, 4), (T.MONEYN, 0, 0),
                          (T.FLTN, 0, 0), (T.INTN, 0, 0), (T.INTN, 0, 0), (T.DATETIMN, 0, 0)])
        self.assertEqual(a.rows, [[datetime.datetime(2024, 2, 29, 10, 0), D("-0.0001"),
                                   D("12345678901234567890123456.1233"), D("6172839450617283945061728.0617"),
                                   D("3.7500"), 0.75, 3, 2, datetime.datetime(1999, 1, 1)]])

    def test_label_equals_expression(self):
        t = self.table
        self.sql("create table %s (i int, s varchar(5))\ninsert into %s values (3, 'x')" % (t, t))
        cases = [
            ("select total = i * 2, s from %s" % t, ["total", "s"], [[6, "x"]]),
            ("select top 1 [the label] = s, n = 1 from %s where i = 3" % t, ["the label", "n"], [["x", 1]]),
            ("select case when i = 3 then 'y' end as c from %s" % t, ["c"], [["y"]]),
        ]
        for text, names, rows in cases:
            with self.subTest(text):
                a = self.sql(text)
                self.assertEqual([c.name for c in a.columns], names)
                self.assertEqual(a.rows, rows)

    def test_megabyte_literals(self):
        t = self.table
        self.sql("create table %s (i int, im image null, tx text null)" % t)
        cases = [
            ("insert into %s values (1, 0x%s, null)" % (t, "ab" * 1000000), 1),
            ("insert into %s values (2, null, '%s')" % (t, "x''y" * 250000), 2),
        ]
        for text, key in cases:
            with self.subTest(key):
                started = time.monotonic()
                self.sql(text)
                # the text is scanned a bounded number of times (it took seconds when it was not)
                self.assertLess(time.monotonic() - started, 3.0)
        a = self.sql("set textsize 2000000\nselect datalength(im), datalength(tx), substring(tx, 1, 6) from %s "
                     "order by i" % t)
        self.assertEqual(a.rows, [[1000000, None, None], [None, 750000, "x'yx'y"]])


if __name__ == "__main__":
    unittest.main()

"""Character and date comparisons as the server makes them: trailing blanks do not count when
character values are compared (but do in a LIKE pattern), varchar values lose them when
stored, and datetime and smalldatetime values are rounded to their precision when stored and
when a literal is compared with them, so that a value reads back as it compares."""

import datetime
import unittest

import servercase
from tds5 import types as T

DT = datetime.datetime


class ComparisonCase(servercase.ServerTestCase):
    SERVER_ARGS = {"trace": False}

    def count(self, where):
        return self.sql("select count(*) from %s where %s" % (self.table, where)).rows[0][0]


class CharComparisonTests(ComparisonCase):

    def setUp(self):
        super().setUp()
        t = self.table
        self.sql("create table %s (k char(6) not null primary key, n char(6) null, v varchar(6) null)\n"
                 "insert into %s values ('a', 'a', 'a')\n"
                 "insert into %s values ('b  ', 'b  ', 'b  ')\n"
                 "insert into %s values ('c c', null, 'c c ')" % (t, t, t, t))

    def test_trailing_blanks_do_not_count_in_comparisons(self):
        cases = [
            ("k = 'a     '", 1), ("k = 'a'", 1), ("k = 'b'", 1), ("k = 'b '", 1), ("k = ' a'", 0),
            ("n = 'a      '", 1), ("v = 'a   '", 1), ("v = 'b'", 1), ("v = 'c c'", 1), ("v = 'c c  '", 1),
            ("k in ('a     ', 'b ')", 2), ("k < 'b   '", 1), ("k <= 'b   '", 2), ("k > 'b '", 1),
            ("k <> 'a  '", 2), ("v between 'a ' and 'b '", 2),
            ("k = v", 3), ("n = k", 2),
        ]
        for where, expected in cases:
            with self.subTest(where):
                self.assertEqual(self.count(where), expected)

    def test_a_padded_parameter_finds_its_row(self):
        spec = T.parse_declared("char(6)", nullable=True)
        a = self.client.language("select v from %s where k = @k" % self.table, [("@k", spec, "a     ")])
        self.assertEqual(a.eeds, [])
        self.assertEqual(a.rows, [["a"]])

    def test_keys_groups_and_joins_ignore_trailing_blanks(self):
        t = self.table
        a = self.client.language("insert into %s values ('a   ', 'x', 'x')" % t)
        self.assertEqual([e[0] for e in a.eeds], [2601])
        self.assertEqual(self.sql("select count(distinct v) from %s" % t).rows, [[3]])
        self.sql("insert into %s values ('d', 'd', 'a  ')" % t)
        self.assertEqual(self.sql("select v, count(*) from %s group by v order by v" % t).rows,
                         [["a", 2], ["b", 1], ["c c", 1]])
        self.assertEqual(self.sql("select x.k, y.k from %s x, %s y where x.v = y.k order by x.k" % (t, t)).rows,
                         [["a     ", "a     "], ["b     ", "b     "], ["c c   ", "c c   "], ["d     ", "a     "]])

    def test_like_counts_the_trailing_blanks_of_the_pattern_only(self):
        cases = [
            ("k like 'a'", 1), ("k like 'a%'", 1), ("k like 'a '", 0), ("k like 'b'", 1),
            ("v like 'b'", 1), ("v like 'b '", 0), ("v like 'c c'", 1), ("v like '% '", 0),
        ]
        for where, expected in cases:
            with self.subTest(where):
                self.assertEqual(self.count(where), expected)

    def test_values_read_back_as_stored(self):
        # char NOT NULL and char NULL come padded to their length, varchar without trailing blanks
        # (an empty varchar reads as one blank, as the server stores it)
        t = self.table
        self.sql("insert into %s values ('e', '', '')\nupdate %s set v = 'u   ' where k = 'a'" % (t, t))
        self.assertEqual(self.sql("select k, n, v from %s order by k" % t).rows,
                         [["a     ", "a     ", "u"], ["b     ", "b     ", "b"], ["c c   ", None, "c c"],
                          ["e     ", "      ", " "]])
        self.assertEqual(self.sql("select len(v) from %s where k = 'a'" % t).rows, [[1]])


class DatetimeStorageTests(ComparisonCase):

    def setUp(self):
        super().setUp()
        t = self.table
        self.sql("create table %s (k datetime not null primary key, s smalldatetime null)\n"
                 "insert into %s values ('2026-01-01 00:00:00.006', '2026-01-01 10:20:29.998')\n"
                 "insert into %s values ('2026-01-01 00:00:00.001', '2026-01-01 10:20:29.999')\n"
                 "insert into %s values ('2026-01-01 23:59:59.999', '2026-01-01 23:59:30')" % (t, t, t, t))

    def test_values_are_rounded_when_stored(self):
        self.assertEqual(self.sql("select k, s from %s order by k" % self.table).rows, [
            [DT(2026, 1, 1, 0, 0, 0, 0), DT(2026, 1, 1, 10, 21)],
            [DT(2026, 1, 1, 0, 0, 0, 7000), DT(2026, 1, 1, 10, 20)],
            [DT(2026, 1, 2, 0, 0, 0), DT(2026, 1, 2, 0, 0)],
        ])

    def test_a_value_compares_equal_to_what_it_reads_as(self):
        cases = [
            ("k = '2026-01-01 00:00:00.007'", 1), ("k = '2026-01-01 00:00:00.006'", 1),
            ("k = '2026-01-01 00:00:00.005'", 1), ("k = '2026-01-01 00:00:00.004'", 0),
            ("k = '2026-01-01 00:00:00.000'", 1), ("k = '2026-01-02'", 1),
            ("k in ('2026-01-01 00:00:00.001', '2026-01-01 00:00:00.0067')", 2),
            ("k > '2026-01-01 00:00:00.006'", 1), ("k >= '2026-01-01 00:00:00.006'", 2),
            ("s = '2026-01-01 10:21'", 1), ("s = '2026-01-01 10:20:29'", 1), ("s = '2026-01-01 10:20:31'", 1),
            ("s = '2026-01-02 00:00:00'", 1), ("s < '2026-01-01 10:20:40'", 1), ("s <= '2026-01-01 10:20:40'", 2),
        ]
        for where, expected in cases:
            with self.subTest(where):
                self.assertEqual(self.count(where), expected)

    def test_keys_that_round_alike_collide(self):
        a = self.client.language("insert into %s values ('2026-01-01 00:00:00.0068', null)" % self.table)
        self.assertEqual([e[0] for e in a.eeds], [2601])

    def test_time_values_are_rounded_alike(self):
        t = self.table + "_t"
        self.sql("create table %s (k time not null primary key)\n"
                 "insert into %s values ('10:00:00.006')\ninsert into %s values ('23:59:59.999')" % (t, t, t))
        # ticks 10,800,002 and 25,919,999 (the day's last: a time does not round up to midnight),
        # which this client reads as truncated milliseconds
        self.assertEqual(self.sql("select k from %s order by k" % t).rows,
                         [[datetime.time(10, 0, 0, 6000)], [datetime.time(23, 59, 59, 996000)]])
        for literal in ("10:00:00.007", "10:00:00.006", "23:59:59.997", "23:59:59.999"):
            with self.subTest(literal):
                self.assertEqual(self.sql("select count(*) from %s where k = '%s'" % (t, literal)).rows, [[1]])

    def test_updated_and_parameter_values_are_rounded_too(self):
        t = self.table
        self.sql("update %s set k = '2026-01-03 00:00:00.002', s = '2026-01-03 00:00:45' "
                 "where k = '2026-01-01 00:00:00.007'" % t)
        spec = T.parse_declared("datetime", nullable=True)
        a = self.client.language("insert into %s values (@k, null)" % t, [("@k", spec, DT(2026, 1, 4, 0, 0, 0, 6000))])
        self.assertEqual(a.eeds, [])
        self.assertEqual(self.sql("select k, s from %s where k >= '2026-01-03' order by k" % t).rows, [
            [DT(2026, 1, 3, 0, 0, 0, 3000), DT(2026, 1, 3, 0, 1)],
            [DT(2026, 1, 4, 0, 0, 0, 7000), None],
        ])
        self.assertEqual(self.count("k = '2026-01-04 00:00:00.007'"), 1)
        self.assertEqual(self.count("k = '2026-01-03 00:00:00.003'"), 1)


if __name__ == "__main__":
    unittest.main()

"""SET ROWCOUNT limits UPDATE and DELETE as it limits SELECT: a write stops after that many
rows, and SET ROWCOUNT 0 lifts the limit."""

import unittest

import servercase


class RowLimitTests(servercase.ServerTestCase):
    SERVER_ARGS = {"trace": False}

    def setUp(self):
        super().setUp()
        t = self.table
        self.sql("create table %s (k int, v varchar(10))\n" % t +
                 "".join("insert into %s values (%d, 'a')\n" % (t, k % 3) for k in range(6)))

    def values(self, client=None):
        a = self.checked_sql(client or self.client, "select k, v from %s" % self.table)
        return sorted(tuple(r) for r in a.rows)

    def test_writes_stop_at_the_limit(self):
        t = self.table
        cases = [
            # (statement, limit, rows reported, rows with v = 'b' or gone afterwards)
            ("update %s set v = 'b' where k = 1" % t, 1, 1, [(0, "a"), (0, "a"), (1, "a"), (1, "b"), (2, "a"), (2, "a")]),
            ("update %s set v = 'b' where k in (select k from %s where k > 0)" % (t, t), 3, 3, None),
            ("update %s set v = 'b'" % t, 2, 2, None),
            ("delete from %s where k = 2" % t, 1, 1, [(0, "a"), (0, "a"), (1, "a"), (1, "a"), (2, "a")]),
            ("delete from %s" % t, 4, 4, None),
            ("update %s set v = 'b' where k = 1" % t, 0, 2, [(0, "a"), (0, "a"), (1, "b"), (1, "b"), (2, "a"), (2, "a")]),
            ("update %s set v = 'where (' where v = 'a' and k = 0" % t, 5, 2, None),
        ]
        for text, limit, count, after in cases:
            with self.subTest(text=text, limit=limit):
                self.sql("delete from %s\n" % t + "".join("insert into %s values (%d, 'a')\n" % (t, k % 3) for k in range(6)))
                a = self.sql("set rowcount %d\n%s\nset rowcount 0" % (limit, text))
                self.assertEqual([d[2] for d in a.dones if d[1] & 0x10], [count])
                if after is not None:
                    self.assertEqual(self.values(), after)
                self.assertEqual(self.sql("select count(*) from %s where v <> 'a'" % t).rows[0][0]
                                 + 6 - self.sql("select count(*) from %s" % t).rows[0][0], count)

    def test_limit_is_lifted_and_kept_per_session(self):
        t = self.table
        other = self.connect()
        self.sql("set rowcount 1")
        self.checked_sql(other, "update %s set v = 'c'" % t)
        self.assertEqual(self.values(other), [(k, "c") for k in (0, 0, 1, 1, 2, 2)])
        a = self.sql("update %s set v = 'd'" % t)
        self.assertEqual([d[2] for d in a.dones if d[1] & 0x10], [1])
        self.sql("set rowcount 0")
        a = self.sql("update %s set v = 'e'" % t)
        self.assertEqual([d[2] for d in a.dones if d[1] & 0x10], [6])

    def test_setrowcount_reports_the_limit(self):
        for statement, limit in (("set rowcount 7", 7), ("set rowcount 1", 1), ("set rowcount 0", 0)):
            with self.subTest(statement=statement):
                self.sql(statement)
                self.assertEqual(self.sql("select @@setrowcount").rows, [[limit]])
        other = self.connect()
        self.sql("set rowcount 3")
        self.assertEqual(self.checked_sql(other, "select @@setrowcount").rows, [[0]])


if __name__ == "__main__":
    unittest.main()

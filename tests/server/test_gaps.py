"""Two corners of the server's SQL: #temp writes inside a transaction (no false deadlock, the view
of other tables stays read committed, rollback still undoes them), and the argument lists of
PRINT and RAISERROR (%1! .. %20!)."""

import unittest

import servercase


class _TwoSessions(servercase.SessionsTestCase):
    SERVER_ARGS = {"extra": ["--lock-wait", "0.5"]}


class TempWritesInTransactionTests(_TwoSessions):
    def test_temp_write_keeps_the_transaction_read_committed(self):
        # end: how the first session's transaction ends, and the rows #t then holds
        for end, temp_rows in (("commit", [[1], [2]]), ("rollback", [])):
            with self.subTest(end=end):
                first, other = self.connect(), self.connect()
                table = "t_temp_" + end
                self.sql(first, "create table %s (k int)\ncreate table #t (k int)" % table)
                self.sql(first, "begin tran\ninsert into #t values (1)\nselect count(*) from %s" % table)
                self.sql(other, "insert into %s values (10)" % table)
                # the other session's commit is seen, and writing after it is no deadlock
                self.assertEqual(self.sql(first, "select count(*) from %s" % table).rows, [[1]])
                self.sql(first, "insert into #t values (2)")
                self.sql(other, "insert into %s values (11)" % table)
                a = self.sql(first, "insert into %s values (20)\nselect k from %s order by k" % (table, table))
                self.assertEqual(a.rows, [[10], [11], [20]])
                self.sql(first, end)
                self.assertEqual(self.sql(first, "select k from #t order by k").rows, temp_rows)
                expected = [[10], [11], [20]] if end == "commit" else [[10], [11]]
                self.assertEqual(self.sql(other, "select k from %s order by k" % table).rows, expected)

    def test_rollback_undoes_temp_changes_made_before_a_fresh_view(self):
        first, other = self.connect(), self.connect()
        self.sql(first, "create table t_view (k int)\ncreate table #keep (k int)\ninsert into #keep values (1)")
        self.sql(first, "begin tran\nupdate #keep set k = 2\ninsert into #keep values (3)\n"
                        "create table #made (k int)\ninsert into #made values (1)\nselect count(*) from t_view")
        self.sql(other, "insert into t_view values (1)")
        self.sql(first, "delete from #keep where k = 3\nselect count(*) from t_view")
        self.assertEqual([e[0] for e in first.language("create table #keep (k int)").eeds], [2714])
        self.sql(first, "rollback")
        self.assertEqual(self.sql(first, "select k from #keep").rows, [[1]])
        self.assertEqual([e[0] for e in first.language("select * from #made").eeds], [208])
        self.assertEqual(self.sql(first, "select @@trancount").rows, [[0]])

    def test_rollback_keeps_identity_and_timestamp_of_temp_rows(self):
        # the rows put back once tripped the triggers that refuse explicit identity and timestamp
        # values: the rollback failed and left the table empty
        first = self.connect()
        self.sql(first, "create table #idts (k int, id numeric(5,0) identity, ts timestamp)\n"
                        "insert into #idts (k) values (1)\ninsert into #idts (k) values (2)\n"
                        "delete from #idts where k = 1")
        before = self.sql(first, "select k, id, ts from #idts").rows
        self.sql(first, "begin tran\ninsert into #idts (k) values (3)\nupdate #idts set k = 5 where k = 2")
        self.sql(first, "rollback")
        self.assertEqual(self.sql(first, "select k, id, ts from #idts").rows, before)
        self.sql(first, "insert into #idts (k) values (4)")
        self.assertEqual(self.sql(first, "select k, id from #idts order by k").rows, [[2, 2], [4, 3]])

    def test_savepoint_rollback_after_temp_writes(self):
        first, other = self.connect(), self.connect()
        self.sql(first, "create table t_save (k int)\ncreate table #s (k int)")
        self.sql(first, "begin tran\ninsert into #s values (1)\nselect count(*) from t_save")
        self.sql(other, "insert into t_save values (1)")
        self.sql(first, "save tran here\ninsert into #s values (2)\nselect count(*) from t_save")
        self.sql(first, "rollback tran here")
        self.assertEqual(self.sql(first, "select k from #s").rows, [[1]])
        self.sql(first, "commit")
        self.assertEqual(self.sql(first, "select k from #s").rows, [[1]])


class MessageArgumentTests(_TwoSessions):
    def test_print_and_raiserror_take_their_arguments(self):
        c = self.connect()
        twenty = ", ".join("'a%d'" % i for i in range(1, 21))
        # batch, messages as (number, text)
        cases = [
            ("declare @i int select @i = 4 print 'v=%1!', @i", [(0, "v=4")]),
            ("print 'no arguments, %1! stays'", [(0, "no arguments, %1! stays")]),
            ("print '%2! before %1!', 'one', 2", [(0, "2 before one")]),
            ("declare @m varchar(30), @s varchar(5) select @m = 'x=%1!', @s = 'it' print @m, @s", [(0, "x=it")]),
            ("print 'null:%1!.', null", [(0, "null:.")]),
            ("print '%20!%1!', " + twenty, [(0, "a20a1")]),
            ("raiserror 50003 'x %1! y', 'arg'", [(50003, "x arg y")]),
            ("raiserror 50004, 'n=%1!, %2!', 7, 'z'", [(50004, "n=7, z")]),
            ("declare @m varchar(20) select @m = 'v %1!' raiserror 50005 @m, 'w'", [(50005, "v w")]),
            ("raiserror 50006 'plain'", [(50006, "plain")]),
        ]
        for batch, expected in cases:
            with self.subTest(batch):
                a = c.language(batch)
                self.assertEqual([(n, t) for n, _s, t in a.eeds], expected)


if __name__ == "__main__":
    unittest.main()

"""Batch splitting and the rewrites from ASE text to sqlite text."""

import unittest

from tds5 import batch as B
from tds5 import catalog as CAT
from tds5 import results as R
from tds5 import sqltext as Q
from tds5.sqlexec import Database, Session, exact_literals


class SplitTests(unittest.TestCase):
    def test_statements_of_a_batch(self):
        cases = [
            ("SET TEXTSIZE 2147483647\rSET QUOTED_IDENTIFIER OFF\r",
             ["SET TEXTSIZE 2147483647", "SET QUOTED_IDENTIFIER OFF"]),
            ("USE db\rSET TEXTSIZE 1\rSET TRANSACTION ISOLATION LEVEL SERIALIZABLE\r",
             ["USE db", "SET TEXTSIZE 1", "SET TRANSACTION ISOLATION LEVEL SERIALIZABLE"]),
            ("select a\nfrom t\nwhere b = 1", ["select a\nfrom t\nwhere b = 1"]),
            ("select 'x\nselect y'\nselect 2", ["select 'x\nselect y'", "select 2"]),
            ("insert into t\nselect 1\nselect 2", ["insert into t\nselect 1", "select 2"]),
            ("insert into t values (1) select 2", ["insert into t values (1)", "select 2"]),
            ("select 1 union all\nselect 2", ["select 1 union all\nselect 2"]),
            ("select (\nselect 1)", ["select (\nselect 1)"]),
            ("select 1; select 2;", ["select 1", "select 2"]),
            ("select 1 select 2", ["select 1", "select 2"]),
            ("select ';'", ["select ';'"]),
            ("set fmtonly on exec dyn1 set fmtonly off", ["set fmtonly on", "exec dyn1", "set fmtonly off"]),
            ("set rowcount 5 select 1", ["set rowcount 5", "select 1"]),
            ("exec p 'select', 1 select 2", ["exec p 'select', 1", "select 2"]),
            ("-- note\nselect 1 -- select 2\n", ["select 1 -- select 2"]),
            ("/* Check connection */", []),
            ("   \r\n  ", []),
            ("IF @@TRANCOUNT > 0 COMMIT BEGIN TRANSACTION", ["if @@TRANCOUNT > 0", "COMMIT", "BEGIN TRANSACTION"]),
            ("if exists (select 1 from t) rollback tran t1 select 2",
             ["if exists (select 1 from t)", "rollback tran t1", "select 2"]),
            ("commit work begin tran", ["commit work", "begin tran"]),
            ("if 1 = 1 exec p 1 select 2", ["if 1 = 1", "exec p 1", "select 2"]),
            ("update t set a = 1 where b in (select c from u) set rowcount 0",
             ["update t set a = 1 where b in (select c from u)", "set rowcount 0"]),
            ("select case when a = 1 then 'x' else 'y' end from t select 2",
             ["select case when a = 1 then 'x' else 'y' end from t", "select 2"]),
            ("create view v as select 1 as a", ["create view v as select 1 as a"]),
            ("with c(x) as (select 1) select x from c", ["with c(x) as (select 1) select x from c"]),
            ("if @a = 1 begin select 1 select 2 end else if @a = 2 select 3 else begin return 4 end",
             ["if @a = 1", "select 1", "select 2", "else", "if @a = 2", "select 3", "else", "return 4"]),
            ("while @i < 3 begin set @i = @i + 1 if @i = 2 continue break end",
             ["while @i < 3", "set @i = @i + 1", "if @i = 2", "continue", "break"]),
            ("select 1\ncreate procedure p as select 1 select 2", ["select 1", "create procedure p as select 1 select 2"]),
        ]
        for text, expected in cases:
            with self.subTest(text=text):
                self.assertEqual(B.flatten(B.parse(text)), expected)

    def test_batch_structure_errors(self):
        cases = [("begin select 1", "Incorrect syntax near the keyword 'begin'.", 1),
                 ("select 1\nend", "Incorrect syntax near the keyword 'end'.", 2),
                 ("select 1\r\n\r\nelse select 2", "Incorrect syntax near the keyword 'else'.", 3),
                 ("if", "Incorrect syntax near the keyword 'if'.", 1)]
        for text, message, line in cases:
            with self.subTest(text=text):
                with self.assertRaises(B.BatchSyntaxError) as ctx:
                    B.parse(text)
                self.assertEqual((ctx.exception.text, ctx.exception.line), (message, line))

    def test_select_items(self):
        items = Q.select_items("a, b as x, c y, count(*), z = a + 1, t.q, case when a = 1 then 2 end, 'lit', [w x]")
        self.assertEqual(items, [("a", None), ("b", "x"), ("c", "y"), ("count(*)", None), ("a + 1", "z"),
                                 ("t.q", None), ("case when a = 1 then 2 end", None), ("'lit'", None),
                                 ("[w x]", None)])

    def test_from_tables(self):
        self.assertEqual(Q.from_tables(" dbo.t1 a join t2 on a.x = t2.x, db..t3 "),
                         [("t1", "a"), ("t2", None), ("t3", None)])


class RewriteTests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.db = Database(CAT.TypeCatalog(), CAT.builtin_procedures(), "halvik")
        cls.session = Session(cls.db, "sa", {})

    @classmethod
    def tearDownClass(cls):
        cls.session.close()
        cls.db.remove()

    def test_rewrites(self):
        cases = [
            ("select top 3 a from t", "select a from t LIMIT 3"),
            ("select distinct top 1 a from dbo.t", "select distinct a from t LIMIT 1"),
            ("select TOP 0  a from t where b in (select TOP 0  c from u)",
             "select a from t where b in (select c from u LIMIT 0) LIMIT 0"),
            ("select a from (select top 2 b from (select c from v) x) y",
             "select a from (select b from (select c from v) x LIMIT 2) y"),
            ("select a from t for browse", "select a from t"),
            ("select isnull(a, 0), len(b) from halvik..t", "select ifnull(a, 0), length(b) from t"),
            ("select convert(varchar(10), a) from t", "select CAST(a AS TEXT) from t"),
            ("select 0x0a0B, 0x1", "select X'0a0B', X'01'"),
            ("select user, db_name(), @@unicharsize", "select 'dbo', 'halvik', 2"),
            ("select 'user @@spid 0x01' from #tmp", "select 'user @@spid 0x01' from \"#tmp\""),
        ]
        for ase, sqlite in cases:
            with self.subTest(ase):
                self.assertEqual(R.rewrite(self.session, ase)[0], sqlite)

    def test_exact_literals(self):
        cases = [
            ("insert into t values (-12.34, 1, 12345678901234567890, 'a 1.5', 1.5e3)",
             "insert into t values ('-12.34', 1, '12345678901234567890', 'a 1.5', '1.5e3')"),
            ("update t set a = -922337203685477.5807 where b = 2",
             "update t set a = '-922337203685477.5807' where b = 2"),
            ("insert into t values (x1.5)", "insert into t values (x1.5)"),
        ]
        for sql, expected in cases:
            with self.subTest(sql):
                self.assertEqual(exact_literals(sql), expected)


if __name__ == "__main__":
    unittest.main()


class DatabaseFolderTests(unittest.TestCase):
    def test_folders_of_killed_servers_are_removed(self):
        import os
        import subprocess
        db = Database(CAT.TypeCatalog(), CAT.builtin_procedures(), "halvik")
        parent = os.path.dirname(db.dir)
        dead = subprocess.Popen(["/bin/true"])   # a process id that no longer exists
        dead.wait()
        orphan = os.path.join(parent, "halvik-tds5-%d-orphan" % dead.pid)
        os.mkdir(orphan)
        other = Database(CAT.TypeCatalog(), CAT.builtin_procedures(), "halvik")
        self.assertFalse(os.path.exists(orphan))
        self.assertTrue(os.path.exists(db.dir))   # a live server's folder stays
        other.remove()
        db.remove()
        self.assertFalse(os.path.exists(db.dir))

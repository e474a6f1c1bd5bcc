"""User objects whose names look like the server's own helpers (its sqlite functions, triggers,
timestamp counter, probe views, undo copies, attached schemas and statement parameters all
begin with hv_): every legal name is the user's, found by the catalog and never mixed up with
a helper."""

import unittest

import servercase
from tds5 import tokens as K
from tds5 import types as T

DB = "halvik"


class NamesCase(servercase.ServerTestCase):
    SERVER_ARGS = {"trace": False}

    def rows(self, text):
        return [tuple(r) for r in self.sql(text).rows]


class CatalogFindsEveryName(NamesCase):
    # names of the server's own objects, and names that begin the same way
    NAMES = ["hv_t1", "hv_x1", "hv_dbts", "hv_idins_t", "hv_probe_1", "hv_undo_1", "hv_db_61", "hv_param1",
             "HV_upper", "sqlitex"]

    @classmethod
    def setUpClass(cls):
        cls.SETUP = ["create table %s (k int, v varchar(5) null, primary key (k))" % name for name in cls.NAMES]
        super().setUpClass()

    def test_catalog_procedures_and_sysobjects(self):
        for name in self.NAMES:
            with self.subTest(name=name):
                self.assertEqual(self.rows("exec sp_pkeys '%s'" % name), [(DB, "dbo", name, "k", 1, name + "_pk")])
                self.assertEqual(self.rows("exec sp_odbc_getversioncolumns N'%s', NULL, NULL, N'R', N'T', N'U', 3"
                                           % name), [(1, "k", 4, "int", 10, 4, 0, 1)])
                self.assertEqual(self.rows("exec sp_special_columns '%s', NULL, NULL, 'R'" % name)[0][1], "k")
                self.assertEqual([r[3] for r in self.rows("exec sp_columns '%s'" % name)], ["k", "v"])
                self.assertEqual([r[0].strip() for r in self.rows("select type from sysobjects where name = '%s'" % name)],
                                 ["U"])
                self.assertEqual(self.rows("select count(*) from syscolumns c, sysobjects o "
                                           "where c.id = o.id and o.name = '%s'" % name), [(2,)])

    def test_the_server_s_own_objects_stay_out_of_the_catalog(self):
        self.sql("create table ts_any (k int, ts timestamp, id numeric(5,0) identity)")
        self.sql("insert into ts_any (k) values (1)")
        names = {r[0] for r in self.rows("select name from sysobjects where type = 'U'")}
        self.assertEqual(names, set(self.NAMES) | {"ts_any"})


class HelpersLeaveUserTablesAlone(NamesCase):
    def test_a_user_table_named_like_the_timestamp_counter(self):
        # the counter was a table hv_dbts: a user's hv_dbts took its place and got its row
        self.sql("create table hv_dbts (v int)")
        self.sql("create table ts_a (k int, ts timestamp)")
        self.sql("insert into ts_a (k) values (1)")
        self.sql("insert into ts_a (k) values (2)")
        self.assertEqual(self.rows("select * from hv_dbts"), [])
        stamps = [r[0] for r in self.rows("select ts from ts_a order by k")]
        self.assertLess(stamps[0], stamps[1])
        self.sql("insert into hv_dbts values (7)")
        self.sql("update ts_a set k = 3 where k = 1")
        self.assertGreater(self.rows("select ts from ts_a where k = 3")[0][0], stamps[1])
        self.assertEqual(self.rows("select * from hv_dbts"), [(7,)])
        self.assertEqual(self.client.language("update ts_a set ts = 0x01").eeds[0][0], 272)

    def test_timestamps_of_temp_tables_and_after_a_rollback(self):
        self.sql("create table #ts_t (k int, ts timestamp)")
        self.sql("insert into #ts_t (k) values (1)")
        self.sql("insert into #ts_t (k) values (3)")
        stamps = [r[0] for r in self.rows("select ts from #ts_t order by k")]
        self.assertEqual(len(stamps), 2)
        self.assertLess(stamps[0], stamps[1])
        self.sql("create table ts_r (k int, ts timestamp)")
        self.sql("begin tran insert into ts_r (k) values (1) rollback tran")
        self.sql("insert into ts_r (k) values (2)")
        self.sql("update ts_r set k = 3")
        self.assertEqual(len(self.rows("select ts from ts_r")[0][0]), 8)

    def test_tables_whose_names_differ_in_punctuation_keep_their_own_triggers(self):
        # the triggers' names once mapped every non-word character to "_": "a b" and "a_b" clashed
        # (the identity, timestamp and stored-form triggers alike)
        self.sql("create table [id t] (k int, id numeric(5,0) identity, ts timestamp, v varchar(5) null)")
        self.sql("create table id_t (k int, id numeric(5,0) identity, ts timestamp, v varchar(5) null)")
        for table in ("[id t]", "id_t"):
            with self.subTest(table=table):
                self.sql("insert into %s (k, v) values (1, 'a  ')" % table)
                self.assertEqual(self.rows("select id, v from %s" % table), [(1, "a")])
                self.assertEqual(self.client.language("insert into %s (k, id) values (2, 5)" % table).eeds[0][0], 584)

    def test_columns_of_a_table_named_like_the_probe_view(self):
        name = "hv_probe_%d" % self.rows("select @@spid")[0][0]
        self.sql("create table %s (n numeric(7,2), c char(3))" % name)
        self.sql("insert into %s values (1.5, 'ab')" % name)
        # the declared types come from a probe view: numeric(7,2) and char(3), not ones guessed from the values
        answer = self.sql("select n, c from %s" % name)
        self.assertEqual([(c.name, c.precision, c.scale) for c in answer.columns], [("n", 7, 2), ("c", 0, 0)])
        self.assertEqual(answer.columns[1].length, 3)

    def test_a_user_table_named_like_an_undo_copy(self):
        self.sql("create table hv_undo_1 (v int)")
        self.sql("insert into hv_undo_1 values (1)")
        self.sql("create table #tmp (v int)")
        self.sql("insert into #tmp values (10)")
        self.sql("begin tran")
        self.addCleanup(self.client.language, "if @@trancount > 0 rollback tran")
        self.sql("insert into #tmp values (11)")
        self.assertEqual(self.rows("select v from hv_undo_1"), [(1,)])
        self.sql("rollback tran")
        self.assertEqual(self.rows("select v from #tmp"), [(10,)])
        self.assertEqual(self.rows("select v from hv_undo_1"), [(1,)])

    def test_a_variable_named_like_a_marker_s_parameter(self):
        # a prepared batch's ? markers become variables; a declared @hv_param1 is the user's own
        text = "declare @hv_param1 int select @hv_param1 = 5 select @hv_param1, ?, ?"
        a = self.client.dynamic(K.DYN_PREPARE, "hvp", "create proc hvp as " + text)
        self.assertEqual(a.eeds, [])
        int_ = T.parse_declared("int")
        a = self.client.dynamic(K.DYN_EXEC, "hvp", params=[("", int_, 7), ("", int_, 8)])
        self.assertEqual(a.eeds, [])
        self.assertEqual([tuple(r) for r in a.rows], [(5, 7, 8)])

    def test_another_database_s_schema_name_in_a_string(self):
        # another database is reached where a statement names its schema; the same text in a
        # string or comment must not let an unqualified name find that database's table
        self.sql("create database hvn_a")
        self.sql("create table hvn_a..only_there (k int)")
        schema = '"hv_db_%s"' % "hvn_a".encode().hex()
        for text in ("select '%s', * from only_there" % schema, "select * from only_there -- %s." % schema):
            with self.subTest(text=text):
                self.assertEqual(self.client.language(text).eeds[0][0], 208)
        self.assertEqual(self.rows("select count(*) from hvn_a..only_there"), [(0,)])


if __name__ == "__main__":
    unittest.main()

"""Prepared dynamic statements run from what the server worked out at their first execution (the
parsed text, the writes as sqlite runs them, their conversion checks), as a server runs a
prepared statement from its plan. What was worked out must follow everything it depends on:
the table's definition (changed by this session or another), the session's settings (SET
ROWCOUNT, NOCOUNT, the database in use), each execution's values and their types, and the
global variables, whose values change between executions."""

import unittest

import servercase
from tds5 import tokens as K
from tds5 import types as T

INT = T.parse_declared("int")
VARCHAR = T.parse_declared("varchar(20)")


def i(value):
    return ("", INT, value)


def v(value):
    return ("", VARCHAR, value)


class PreparedTests(servercase.SessionsTestCase):
    SERVER_ARGS = {"trace": False}

    def setUp(self):
        self.client = self.connect()
        self.table = "t_%s" % self._testMethodName[-24:]

    def prepare(self, dyn_id, text, client=None):
        a = (client or self.client).dynamic(K.DYN_PREPARE, dyn_id, "create proc %s as %s" % (dyn_id, text))
        self.assertEqual(a.eeds, [], text)

    def execute(self, dyn_id, params, client=None):
        return (client or self.client).dynamic(K.DYN_EXEC, dyn_id, params=params)

    def rows(self, order="1"):
        return self.sql(self.client, "select * from %s order by %s" % (self.table, order)).rows

    def errors(self, answer):
        return [e[0] for e in answer.eeds]

    def test_a_changed_table_definition_is_followed(self):
        # one statement (bound by position) and two (bound as variables of a batch)
        t = self.table
        single = "insert into %s (a, b) values (?, ?)" % t
        double = "insert into %s (a, b) values (?, ?) insert into %s (b, a) values (?, ?)" % (t, t)
        forms = [   # (form, text, values, the same values for the swapped types, errors with the old values)
            ("single", single, [i(1), v("x")], [v("1"), i(2)], [257]),
            ("batch", double, [i(1), v("x"), v("y"), i(2)], [v("1"), i(2), i(3), v("4")], [257, 257]),
        ]
        for form, text, params, swapped, errors in forms:
            with self.subTest(form):
                self.sql(self.client, "create table %s (a int null, b varchar(20) null)" % t)
                self.prepare("p1", text)
                self.assertEqual(self.errors(self.execute("p1", params)), [])
                # the same names with the types swapped: a character value into b is refused now
                self.sql(self.client, "drop table %s create table %s (b int null, a varchar(20) null)" % (t, t))
                self.assertEqual(self.errors(self.execute("p1", params)), errors)
                self.assertEqual(self.errors(self.execute("p1", swapped)), [])
                # an identity column: a VALUES list without names leaves it out
                self.sql(self.client, "drop table %s create table %s (id numeric(9,0) identity, a int null, "
                                      "b varchar(20) null)" % (t, t))
                self.prepare("p2", "insert into %s values (?, ?)" % t)
                self.assertEqual(self.errors(self.execute("p2", [i(7), v("z")])), [])
                self.sql(self.client, "drop table %s create table %s (a int null, b varchar(20) null)" % (t, t))
                self.assertEqual(self.errors(self.execute("p2", [i(8), v("w")])), [])
                self.assertEqual(self.rows(), [[8, "w"]])
                self.sql(self.client, "drop table %s" % t)

    def test_a_definition_changed_inside_the_statement(self):
        # the same write before and after the table is made again with other types
        t = self.table
        write = "insert into %s (a, b) values (1, 'x')" % t
        self.sql(self.client, "create table %s (a int null, b varchar(20) null)" % t)
        self.prepare("p1", "%s drop table %s create table %s (b int null, a varchar(20) null) %s"
                     % (write, t, t, write))
        a = self.execute("p1", [])
        self.assertEqual(self.errors(a), [257])
        self.assertEqual([d[1] & K.DONE_ERROR for d in a.dones if d[0] == K.TOK_DONEINPROC][0], 0)
        self.assertEqual(self.rows(), [])

    def test_another_session_changes_the_table(self):
        t = self.table
        other = self.connect()
        self.sql(self.client, "create table %s (a int null, b varchar(20) null)" % t)
        self.prepare("p1", "insert into %s values (?, ?)" % t)
        self.assertEqual(self.errors(self.execute("p1", [i(1), v("x")])), [])
        self.sql(other, "drop table %s create table %s (id int identity, a int null, b varchar(20) null)" % (t, t))
        self.assertEqual(self.errors(self.execute("p1", [i(2), v("y")])), [])
        self.assertEqual(self.rows(), [[1, 2, "y"]])
        self.sql(other, "drop table %s" % t)
        self.assertEqual(self.errors(self.execute("p1", [i(3), v("z")])), [208])

    def test_each_execution_checks_its_own_values(self):
        t = self.table
        self.sql(self.client, "create table %s (a int null, b varchar(20) null)" % t)
        self.prepare("p1", "insert into %s (a, b) values (?, ?)" % t)
        self.prepare("p2", "update %s set b = ? where a = ? update %s set a = ? where b = ?" % (t, t))
        cases = [   # (statement, values, error)
            ("p1", [i(1), v("x")], None),
            ("p1", [v("2"), v("x")], 257),
            ("p1", [v(None), v("y")], None),
            ("p1", [i(2), i(5)], None),
            ("p2", [v("u"), i(1), i(3), v("u")], None),
            ("p2", [v("u"), v("1"), i(3), v("u")], 257),
            ("p2", [v("w"), i(3), i(4), v("w")], None),
        ]
        for dyn_id, params, error in cases:
            with self.subTest(dyn_id, params=params):
                a = self.execute(dyn_id, params)
                self.assertEqual(self.errors(a), [error] if error else [])
                self.assertEqual(bool(a.dones[-1][1] & K.DONE_ERROR), error is not None)
        self.assertEqual(self.rows("b"), [[2, "5"], [4, "w"], [None, "y"]])

    def test_session_settings_between_executions(self):
        t = self.table
        self.sql(self.client, "create table %s (a int null, b varchar(20) null) "
                              "insert into %s values (1, 'a') insert into %s values (1, 'b')" % (t, t, t))
        self.prepare("p1", "update %s set a = ? where a > 0" % t)
        self.prepare("p2", "update %s set a = ? where a > 0 update %s set a = a + 1 where a > 0" % (t, t))
        cases = [   # (setting, statement, the DONE counts of its statements)
            ("set rowcount 0", "p1", [2]),
            ("set rowcount 1", "p1", [1]),
            ("set rowcount 0", "p1", [2]),
            ("set rowcount 1", "p2", [1, 1]),
            ("set rowcount 0", "p2", [2, 2]),
        ]
        for setting, dyn_id, counts in cases:
            with self.subTest(setting, statement=dyn_id):
                self.sql(self.client, setting)
                a = self.execute(dyn_id, [i(5)])
                self.assertEqual(self.errors(a), [])
                self.assertEqual([d[2] for d in a.dones if d[0] == K.TOK_DONEINPROC], counts)
        self.sql(self.client, "set nocount on")
        a = self.execute("p1", [i(5)])
        self.assertFalse(any(d[1] & K.DONE_COUNT for d in a.dones))
        self.sql(self.client, "set nocount off")
        # another database with its own table of that name
        self.sql(self.client, "create database prep2")
        self.sql(self.client, "use prep2")
        self.addCleanup(self.sql, self.client, "use halvik")
        self.sql(self.client, "create table %s (a int null, b varchar(20) null) insert into %s values (1, 'c')" % (t, t))
        self.prepare("p3", "insert into %s (a, b) values (?, ?)" % t)
        self.assertEqual(self.errors(self.execute("p3", [i(9), v("there")])), [])
        self.sql(self.client, "use halvik")
        self.assertEqual(self.errors(self.execute("p3", [i(9), v("here")])), [])
        self.assertEqual(self.sql(self.client, "select b from prep2..%s where a = 9" % t).rows, [["there"]])
        self.assertEqual(self.sql(self.client, "select b from %s where a = 9" % t).rows, [["here"]])

    def test_global_variables_take_their_value_at_each_execution(self):
        t = self.table
        self.sql(self.client, "create table %s (a int null, b varchar(20) null)" % t)
        self.prepare("p1", "insert into %s (a, b) values (@@rowcount, ?)" % t)
        for rows, name in ((0, "none"), (1, "one"), (2, "two")):
            self.sql(self.client, "select 1 where 1 = 0" if rows == 0 else
                     " union all ".join(["select 1"] * rows))
            self.assertEqual(self.errors(self.execute("p1", [v(name)])), [])
        self.assertEqual(self.rows("a"), [[0, "none"], [1, "one"], [2, "two"]])

    def test_a_statement_prepared_again_runs_its_new_text(self):
        t = self.table
        self.sql(self.client, "create table %s (a int null, b varchar(20) null)" % t)
        self.prepare("p1", "insert into %s (a, b) values (?, ?)" % t)
        self.assertEqual(self.errors(self.execute("p1", [i(1), v("x")])), [])
        self.assertEqual(self.client.dynamic(K.DYN_DEALLOC, "p1").eeds, [])
        self.prepare("p1", "insert into %s (b, a) values (?, ?)" % t)
        self.assertEqual(self.errors(self.execute("p1", [v("y"), i(2)])), [])
        self.assertEqual(self.errors(self.execute("p1", [i(3), v("z")])), [257])
        self.assertEqual(self.rows(), [[1, "x"], [2, "y"]])


class RepeatedBatchTests(servercase.SessionsTestCase):
    """A language batch sent again with the same text and other values (a keyset cursor's data
    statement) reuses what the server worked out for the text: its statements, the names its
    parameters bind to, its tokens and the declared types of its result. Each must follow what
    it depends on and check each batch's own values."""
    SERVER_ARGS = {"trace": False}

    def setUp(self):
        self.client = self.connect()
        self.table = "t_%s" % self._testMethodName[-24:]

    def errors(self, answer):
        return [e[0] for e in answer.eeds]

    def test_the_result_types_follow_the_table(self):
        t = self.table
        other = self.connect()
        query = "select a, b from %s where (a = @p1) or (b = @p2) or (a = @p1)" % t
        cases = [   # (who makes the table, its definition, values, the result's column types)
            (self.client, "a int null, b varchar(20) null", [i(1), v("x")], [(T.INTN, 4), (T.VARCHAR, 20)]),
            (self.client, "a smallint null, b varchar(30) null", [i(1), v("x")], [(T.INTN, 2), (T.VARCHAR, 30)]),
            (other, "b int null, a int null", [i(1), i(2)], [(T.INTN, 4), (T.INTN, 4)]),
            (other, "a float null, b varchar(20) null", [i(1), v("x")], [(T.FLTN, 8), (T.VARCHAR, 20)]),
        ]
        for who, definition, params, tds in cases:
            with self.subTest(definition):
                self.sql(who, "create table %s (%s)" % (t, definition))
                self.sql(who, "insert into %s (a, b) values (1, %s)" % (t, "2" if "b int" in definition else "'x'"))
                for _ in range(2):
                    a = self.client.language(query, params)
                    self.assertEqual(self.errors(a), [])
                    self.assertEqual([(c.tds, c.length) for c in a.columns], tds)
                    self.assertEqual(len(a.rows), 1)
                self.sql(who, "drop table %s" % t)

    def test_each_batch_binds_and_checks_its_own_values(self):
        t = self.table
        self.sql(self.client, "create table %s (a int null, b varchar(20) null)" % t)
        self.sql(self.client, "insert into %s values (1, 'x') insert into %s values (2, 'y')" % (t, t))
        # unnamed values bind by position to the distinct names
        query = "select a from %s where a = @k or a = @other or a = @k order by a" % t
        cases = [   # (values, rows, errors)
            ([i(1), i(2)], [[1], [2]], []),
            ([i(2), i(3)], [[2]], []),
            ([v("1"), i(2)], [], [257]),     # a character value against the int column
            ([i(1), v("2")], [], [257]),
            ([i(1), i(1)], [[1]], []),
        ]
        for params, rows, errors in cases:
            with self.subTest(params=params):
                a = self.client.language(query, params)
                self.assertEqual(self.errors(a), errors)
                self.assertEqual(a.rows, rows)

    def test_quoted_identifier_between_batches(self):
        # the same text reads "a" as a column or as a string, as the session's setting says
        t = self.table
        self.sql(self.client, "create table %s (a int null)" % t)
        self.sql(self.client, "insert into %s values (1)" % t)
        text = 'select a from %s where a = "a" or a = @p' % t
        for setting, errors, rows in (("off", [257], []), ("on", [], [[1]]), ("off", [257], [])):
            with self.subTest(setting):
                self.sql(self.client, "set quoted_identifier %s" % setting)
                a = self.client.language(text, [i(1)])
                self.assertEqual(self.errors(a), errors)
                self.assertEqual(a.rows, rows)


if __name__ == "__main__":
    unittest.main()

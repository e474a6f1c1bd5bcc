"""pyodbc through FreeTDS's ODBC driver (libtdsodbc.so, TDS_Version=5.0) against the test server,
with a private ODBCSYSINI so that no system configuration is touched."""

import datetime
import decimal
import os
import subprocess
import tempfile
import threading
import time
import unittest

import serverproc
from serverproc import ServerProcess


def freetds_driver():
    try:
        out = subprocess.run(["dpkg", "-L", "tdsodbc"], capture_output=True, text=True, timeout=30).stdout
    except (OSError, subprocess.SubprocessError):
        return None
    for line in out.splitlines():
        if line.endswith("/libtdsodbc.so") and os.path.exists(line):
            return line
    return None


_ini_dir = None


def withheld():
    """The request capabilities the servers of this process (serverproc.COMMON_EXTRA) never grant."""
    import argparse
    from tds5 import grants as G
    p = argparse.ArgumentParser(add_help=False)
    p.add_argument("--grant", default="full")
    p.add_argument("--no-grant", default="")
    args, _rest = p.parse_known_args(serverproc.COMMON_EXTRA)
    return G.withheld(args.grant, args.no_grant)


def aborts_on_date_or_time():
    """FreeTDS 1.3 binds a date or time parameter as DATE or TIME when the server grants those
    but not BIGDATETIME, and then aborts the process (assertion in sql2tds.c): ASE 15.0 grants
    exactly that, so a real ASE 15.0 meets the same fault of the client."""
    from tds5 import grants as G
    w = withheld()
    return G.DATA_BIGDATETIME in w and not {G.DATA_DATE, G.DATA_TIME} <= w


def read_back(declared, value):
    """What a value of a declared type reads as through FreeTDS when the server withholds the
    type's capability and sends the nearest granted type (see README, "Grants"): bigdatetime as
    datetime, bigtime as time, date and time as datetime. datetime and time keep 1/300 s, which
    FreeTDS rounds to milliseconds. Unsigned integers read as the same numbers."""
    from tds5 import grants as G
    w = withheld()

    def ticks(t):
        fraction = (t.microsecond * 300 + 500000) // 1000000
        return t.replace(microsecond=(fraction * 10 + 1) // 3 * 1000)
    if declared == "bigdatetime" and G.DATA_BIGDATETIME in w:
        return ticks(value)
    if declared == "bigtime" and G.DATA_BIGTIME in w:
        declared, value = "time", ticks(value)
        if G.DATA_TIME not in w:
            return value
    if declared == "time" and G.DATA_TIME in w:
        return datetime.datetime.combine(datetime.date(1900, 1, 1), value)
    if declared == "date" and G.DATA_DATE in w:
        return datetime.datetime.combine(value, datetime.time())
    return value


def _setup_odbc(driver):
    global _ini_dir
    if _ini_dir is None:
        _ini_dir = tempfile.mkdtemp(prefix="halvik-odbc-")
        with open(os.path.join(_ini_dir, "odbcinst.ini"), "w") as f:
            f.write("[FreeTDS]\nDriver = %s\n" % driver)
        with open(os.path.join(_ini_dir, "odbc.ini"), "w") as f:
            f.write("")
        os.environ["ODBCSYSINI"] = _ini_dir
        os.environ["ODBCINSTINI"] = "odbcinst.ini"
        os.environ["ODBCINI"] = os.path.join(_ini_dir, "odbc.ini")
    import pyodbc
    pyodbc.pooling = False
    return pyodbc


class OdbcChecks(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pyodbc = _setup_odbc(freetds_driver())
        cls.server = ServerProcess()

    @classmethod
    def tearDownClass(cls):
        cls.server.__exit__()

    def connect(self, **extra):
        cs = "DRIVER={FreeTDS};SERVER=%s;PORT=%d;UID=%s;PWD=%s;TDS_Version=5.0;ClientCharset=UTF-8" % (
            self.server.host, self.server.port, self.server.user, self.server.password)
        for k, v in extra.items():
            cs += ";%s=%s" % (k, v)
        return self.pyodbc.connect(cs, autocommit=True, timeout=10)

    def test_connect_and_select(self):
        with self.connect() as conn:
            self.assertEqual(conn.cursor().execute("select 6 * 7").fetchone()[0], 42)

    def test_every_type_fetches_the_right_python_value(self):
        D = decimal.Decimal
        DT = datetime.datetime
        # column, declared type, SQL literal, Python value through FreeTDS's ODBC driver
        cases = [
            ("i", "int", "-5", -5), ("si", "smallint", "300", 300), ("ti", "tinyint", "200", 200),
            ("bi", "bigint", "9000000000", 9000000000), ("us", "unsigned smallint", "65000", 65000),
            # FreeTDS's ODBC driver reports unsigned int as a signed SQL_INTEGER: stay below 2**31
            ("ui", "unsigned int", "2000000000", 2000000000),
            ("ub", "unsigned bigint", "18000000000000000000", 18000000000000000000),
            ("n", "numeric(10,2)", "-12.34", D("-12.34")),
            ("d", "decimal(38,10)", "1234567890123456789012345678.0123456789", D("1234567890123456789012345678.0123456789")),
            ("m", "money", "922337203685477.5807", D("922337203685477.5807")),
            ("sm", "smallmoney", "-214748.3648", D("-214748.3648")),
            ("f", "float", "1.5e300", 1.5e300), ("r", "real", "3.25", 3.25),
            ("dt", "datetime", "'2024-02-29 23:59:59.997'", DT(2024, 2, 29, 23, 59, 59, 997000)),
            ("sdt", "smalldatetime", "'2024-02-29 12:31'", DT(2024, 2, 29, 12, 31)),
            ("da", "date", "'1999-12-31'", datetime.date(1999, 12, 31)),
            ("tm", "time", "'13:14:15.500'", datetime.time(13, 14, 15, 500000)),
            ("bdt", "bigdatetime", "'2024-02-29 23:59:59.123456'", DT(2024, 2, 29, 23, 59, 59, 123456)),
            ("bt", "bigtime", "'01:02:03.456789'", datetime.time(1, 2, 3, 456789)),
            ("c", "char(5)", "'ab'", "ab   "), ("vc", "varchar(20)", "'hello'", "hello"),
            ("uc", "unichar(4)", "'\u00e4\u03b2c'", "\u00e4\u03b2c "),
            ("uvc", "univarchar(10)", "'\u017elu\u0165'", "\u017elu\u0165"),
            ("tx", "text", "'long text'", "long text"),
            ("utx", "unitext", "'uni \u2603'", "uni \u2603".encode("utf-16-le")),
            ("im", "image", "0x0102", b"\x01\x02"), ("b", "binary(4)", "0xdeadbeef", b"\xde\xad\xbe\xef"),
            ("vb", "varbinary(8)", "0x00ff", b"\x00\xff"), ("bit1", "bit", "1", True),
        ]
        with self.connect() as conn:
            cur = conn.cursor()
            cur.execute("create table odbc_all (%s)" % ", ".join(
                "%s %s%s" % (c, t, "" if t == "bit" else " null") for c, t, _l, _v in cases))
            cur.execute("insert into odbc_all values (%s)" % ", ".join(l for _c, _t, l, _v in cases))
            cur.execute("insert into odbc_all (bit1) values (0)")
            rows = cur.execute("select * from odbc_all").fetchall()
        for (column, declared, _literal, value), got, null in zip(cases, rows[0], rows[1]):
            with self.subTest(declared):
                self.assertEqual(bytes(got) if isinstance(got, bytearray) else got, read_back(declared, value))
                if column != "bit1":
                    self.assertIsNone(null)

    def test_parameterised_insert_and_select(self):
        rows = [(1, "one", decimal.Decimal("1.25"), datetime.datetime(2020, 1, 2, 3, 4, 5), None),
                (2, "\u017elu\u0165", decimal.Decimal("-99999999.99"), None, b"\x00\x01")]
        with self.connect() as conn:
            cur = conn.cursor()
            cur.execute("create table odbc_p (a int, b varchar(10) null, c numeric(10,2) null, "
                        "d datetime null, e varbinary(4) null)")
            for r in rows:
                cur.execute("insert into odbc_p values (?, ?, ?, ?, ?)", *r)
            got = cur.execute("select a, b, c, d, e from odbc_p where a >= ? order by a", 1).fetchall()
        self.assertEqual([tuple(bytes(v) if isinstance(v, bytearray) else v for v in g) for g in got], rows)
        trace = self.server.trace_lines()
        self.assertTrue(any(l.startswith("DYNAMIC execute") and "= 'one'" in l for l in trace), trace)

    def test_values_read_back_find_their_rows(self):
        # a char key reads padded and a datetime key rounded to 1/300 s; either, sent back as a
        # parameter, finds its row (as a keyset-driven cursor sends them)
        with self.connect() as conn:
            cur = conn.cursor()
            cur.execute("create table odbc_keys (c char(6) not null, v varchar(6) null, d datetime not null)")
            cur.execute("insert into odbc_keys values ('a', 'a  ', '2024-01-01 00:00:00.006')")
            c, v, d = cur.execute("select c, v, d from odbc_keys").fetchone()
            self.assertEqual((c, v, d), ("a     ", "a", datetime.datetime(2024, 1, 1, 0, 0, 0, 7000)))
            self.assertEqual(cur.execute("select count(*) from odbc_keys where c = ? and v = ? and d = ?",
                                         c, "a ", d).fetchone()[0], 1)

    def test_parameters_of_every_type(self):
        D = decimal.Decimal
        DT = datetime.datetime
        # declared type, value sent as a parameter, value read back (None: the same)
        cases = [
            ("int", -2147483648, None), ("smallint", -32768, None), ("tinyint", 255, None),
            ("bigint", -9223372036854775808, None), ("unsigned smallint", 65535, None),
            ("unsigned int", 4000000000, None), ("unsigned bigint", 9223372036854775807, None),
            ("numeric(38,10)", D("-1234567890123456789012345678.0123456789"), None),
            ("numeric(38,0)", D("-99999999999999999999999999999999999999"), None),
            ("decimal(10,2)", D("-12345678.91"), None), ("money", D("-922337203685477.5808"), None),
            ("smallmoney", D("214748.3647"), None), ("float", -1.5e300, None), ("real", 3.25, None),
            ("datetime", DT(2024, 2, 29, 12, 34, 56, 123000), None),
            ("smalldatetime", DT(2024, 2, 29, 12, 31), None),
            ("date", datetime.date(1999, 12, 31), None), ("time", datetime.time(13, 14, 15), None),
            ("bigdatetime", DT(9999, 12, 31, 23, 59, 59), None), ("bigtime", datetime.time(23, 59, 59), None),
            ("char(5)", "ab", "ab   "), ("varchar(20)", "what?", None), ("unichar(3)", "\u00e4\u03b2", "\u00e4\u03b2 "),
            ("univarchar(10)", "\u017elu\u0165", None), ("text", "long text " * 500, None),
            ("image", b"\x00\x01" * 100, None), ("binary(4)", b"\xde\xad", b"\xde\xad\x00\x00"),
            ("varbinary(8)", b"\x00\xff", None), ("bit", True, None),
            # FreeTDS learns from sp_datatype_info that these types are longer than 255 bytes
            ("varchar(300)", "v" * 299 + "!", None), ("varbinary(300)", bytes(range(256)) + b"\xff" * 44, None),
        ]
        with self.connect() as conn:
            cur = conn.cursor()
            for i, (declared, value, back) in enumerate(cases):
                with self.subTest(declared):
                    if declared in ("date", "time", "bigtime") and aborts_on_date_or_time():
                        self.skipTest("FreeTDS aborts binding a date or time without BIGDATETIME")
                    table = "odbc_every_%d" % i
                    cur.execute("create table %s (k int, v %s null)" % (table, declared))
                    cur.execute("insert into %s values (?, ?)" % table, i, value)
                    if declared.startswith("unsigned"):
                        # FreeTDS's ODBC driver reads unsigned columns as signed: compare their text
                        got = cur.execute("select convert(varchar(30), v) from %s where k = ?" % table, i).fetchone()[0]
                        self.assertEqual(int(got), value)
                        continue
                    got = cur.execute("select v from %s where k = ? and v is not null" % table, i).fetchone()[0]
                    got = bytes(got) if isinstance(got, bytearray) else got
                    self.assertEqual(got, read_back(declared, value if back is None else back))

    def test_parameter_the_server_cannot_represent_fails_alone(self):
        # FreeTDS sends date(1, 1, 1) as a BIGDATETIMEN the server cannot represent
        # (without BIGDATETIME nor DATE it sends a DATETIMN the server cannot represent either)
        if aborts_on_date_or_time():
            self.skipTest("FreeTDS aborts binding a date or time without BIGDATETIME")
        with self.connect() as conn:
            cur = conn.cursor()
            cur.execute("create table odbc_far (k int, d date null)")
            with self.assertRaises(self.pyodbc.Error) as ctx:
                cur.execute("insert into odbc_far values (?, ?)", 1, datetime.date(1, 1, 1))
            self.assertIn("outside the range", str(ctx.exception))
            cur.execute("insert into odbc_far values (?, ?)", 2, datetime.date(9999, 12, 31))
            self.assertEqual(cur.execute("select k from odbc_far where d = ?", datetime.date(9999, 12, 31)).fetchall()[0][0], 2)

    def test_procedures_written_in_sql(self):
        from test_procedures import PROCEDURES
        with self.connect() as conn:
            cur = conn.cursor()
            for name in ("p_defaults", "p_out", "p_loop", "p_err"):
                cur.execute(PROCEDURES[name].replace("p_", "odbc_p_"))
            # by RPC ({call}), positional and with a default
            self.assertEqual([tuple(r) for r in cur.execute("{call odbc_p_defaults(?)}", 3).fetchall()],
                             [(3, "dflt", decimal.Decimal("1.50"))])
            self.assertEqual(cur.execute("{call odbc_p_loop(?)}", 10).fetchall()[0][0], 25)
            # by language, output parameters and return status into variables
            cur.execute("declare @y int, @z varchar(20), @r int\nselect @z = ?\n"
                        "exec @r = odbc_p_out ?, @y output, @z = @z output\nselect @r, @y, @z", "abc", 5)
            while cur.description is None and cur.nextset():
                pass
            self.assertEqual(tuple(cur.fetchone()), (7, 15, "ABC"))
            # an error raised inside a procedure reaches the application with the procedure's text
            with self.assertRaises(self.pyodbc.Error) as ctx:
                cur.execute("{call odbc_p_err(?)}", 1).fetchall()
            self.assertIn("custom failure", str(ctx.exception))
            self.assertEqual(cur.execute("{call odbc_p_err(?)}", 0).fetchall()[0][0], "fine")
            rows = cur.execute("{call sp_odbc_getprocedurecolumns(?)}", "odbc_p_out").fetchall()
            self.assertEqual([(r.COLUMN_NAME, r.COLUMN_TYPE, r.DATA_TYPE) for r in rows],
                             [("RETURN_VALUE", 5, 4), ("@x", 1, 4), ("@y", 4, 4), ("@z", 4, 12)])
        trace = self.server.trace_lines()
        self.assertIn("RPC odbc_p_defaults || ? INTN(4) ut=0 = 3", trace)

    def test_procedure_with_an_output_parameter(self):
        with self.connect() as conn:
            cur = conn.cursor()
            cur.execute("declare @d int\nexec sp_halvik_double 21, @d output\nselect @d")
            while cur.description is None and cur.nextset():
                pass
            self.assertEqual(cur.fetchone()[0], 42)

    def test_manual_commit_and_rollback(self):
        # FreeTDS ends transactions with "IF @@TRANCOUNT > 0 COMMIT BEGIN TRANSACTION"
        conn = self.connect_manual()
        cur = conn.cursor()
        cur.execute("create table odbc_tx (i int)")
        conn.commit()
        cur.execute("insert into odbc_tx values (1)")
        conn.rollback()
        cur.execute("insert into odbc_tx values (2)")
        conn.commit()
        self.assertEqual(cur.execute("select i from odbc_tx").fetchall()[0][0], 2)
        self.assertEqual(len(cur.execute("select i from odbc_tx").fetchall()), 1)
        conn.close()

    def connect_manual(self):
        cs = "DRIVER={FreeTDS};SERVER=%s;PORT=%d;UID=%s;PWD=%s;TDS_Version=5.0" % (
            self.server.host, self.server.port, self.server.user, self.server.password)
        return self.pyodbc.connect(cs, autocommit=False, timeout=10)

    def test_rpc_call_with_a_result_set(self):
        with self.connect() as conn:
            rows = conn.cursor().execute("{call sp_halvik_rows(?)}", 3).fetchall()
        self.assertEqual([tuple(r) for r in rows], [(1, "row 1"), (2, "row 2"), (3, "row 3")])
        self.assertIn("RPC sp_halvik_rows || ? INTN(4) ut=0 = 3", self.server.trace_lines())

    def test_server_error_reaches_the_application(self):
        with self.connect() as conn:
            with self.assertRaises(self.pyodbc.Error) as ctx:
                conn.cursor().execute("select * from no_such_table")
        self.assertIn("no_such_table not found", str(ctx.exception))

    def test_cancel(self):
        statements = ["waitfor delay '00:00:10'",
                      # a statement sqlite itself runs for a long time: the attention interrupts it
                      "with recursive c(x) as (select 1 union all select x + 1 from c where x < 2000000000) "
                      "select count(*) from c"]
        with self.connect() as conn:
            cur = conn.cursor()
            for text in statements:
                with self.subTest(text):
                    timer = threading.Timer(0.3, cur.cancel)
                    timer.start()
                    started = time.monotonic()
                    with self.assertRaises(self.pyodbc.Error) as ctx:
                        cur.execute(text)
                    timer.join()
                    self.assertIn("HY008", str(ctx.exception))
                    self.assertLess(time.monotonic() - started, 5)
                    self.assertEqual(cur.execute("select 7").fetchone()[0], 7)

    def test_catalog_functions(self):
        with self.connect() as conn:
            cur = conn.cursor()
            for text in ("create table odbc_cat_parent (k int, name varchar(10) null, primary key (k))",
                         "create table odbc_cat_child (id int identity, k int, ts timestamp, "
                         "foreign key (k) references odbc_cat_parent (k))",
                         "create index odbc_cat_i on odbc_cat_child (k)",
                         "create proc odbc_cat_p @a int, @b varchar(10) output as select @a"):
                cur.execute(text)
            tables = {(r.table_schem, r.table_name, r.table_type) for r in cur.tables(table="odbc_cat%")}
            self.assertEqual(tables, {("dbo", "odbc_cat_parent", "TABLE"), ("dbo", "odbc_cat_child", "TABLE")})
            columns = [(r.column_name, r.nullable, r.ordinal_position)
                       for r in cur.columns(table="odbc_cat_parent")]
            self.assertEqual(columns, [("k", 0, 1), ("name", 1, 2)])
            self.assertEqual([(r.column_name, r.key_seq) for r in cur.primaryKeys("odbc_cat_parent")], [("k", 1)])
            keys = [(r.pktable_name, r.pkcolumn_name, r.fktable_name, r.fkcolumn_name)
                    for r in cur.foreignKeys(table="odbc_cat_parent")]
            self.assertEqual(keys, [("odbc_cat_parent", "k", "odbc_cat_child", "k")])
            indexes = {(r.index_name, r.column_name) for r in cur.statistics("odbc_cat_child") if r.index_name}
            self.assertEqual(indexes, {("odbc_cat_i", "k")})
            procedures = [r.procedure_name for r in cur.procedures(procedure="odbc_cat%")]
            self.assertEqual(procedures, ["odbc_cat_p;1"])
            parameters = [(r.column_name, r.column_type) for r in cur.procedureColumns(procedure="odbc_cat_p")]
            self.assertEqual(parameters, [("RETURN_VALUE", 5), ("@a", 1), ("@b", 4)])
            types = {r.type_name for r in cur.getTypeInfo()}
            self.assertLessEqual({"int", "varchar", "datetime", "text", "varbinary", "univarchar"}, types)
            self.assertEqual([r.type_name for r in cur.getTypeInfo(self.pyodbc.SQL_VARCHAR)], ["varchar"])


def suite():
    if freetds_driver() is None:
        print("libtdsodbc.so not installed (package tdsodbc)")
        return None
    try:
        import pyodbc  # noqa: F401
    except ImportError:
        print("pyodbc not installed (package python3-pyodbc)")
        return None
    return unittest.defaultTestLoader.loadTestsFromTestCase(OdbcChecks)

#!/usr/bin/python3
"""Cross-checks of the test server with FreeTDS, an independent TDS 5.0 client.

  freetds_check.py tsql [SERVER-OPTION ...]   the tsql command-line client: login, typed SELECT, server errors
  freetds_check.py odbc [SERVER-OPTION ...]   pyodbc through FreeTDS's ODBC driver (libtdsodbc.so)

The options after the mode go to every server the checks start (e.g. --grant ase150,
--strict-conversions): serverproc.COMMON_EXTRA.

Exit code 77 when FreeTDS is not installed.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import serverproc  # noqa: E402
from serverproc import ServerProcess  # noqa: E402

SKIP = 77


def run_tsql(server, script, password=None, quiet=True):
    """tsql's output for a script; quiet=False keeps the lines it prints besides results, such
    as "(return status = N)"."""
    env = dict(os.environ, TDSVER="5.0")
    env.pop("TDSDUMP", None)
    proc = subprocess.run(["tsql", "-H", server.host, "-p", str(server.port), "-U", server.user,
                           "-P", password or server.password] + (["-o", "q"] if quiet else []),
                          input=script, capture_output=True, text=True, env=env, timeout=60)
    return proc.stdout + proc.stderr


def run_tsql_encrypted(server, password):
    """tsql's output for "select 40 + 2" over a login with "encryption = require" (a private
    freetds.conf): FreeTDS then asks for the encrypted-password exchange."""
    with tempfile.TemporaryDirectory() as d:
        conf = os.path.join(d, "freetds.conf")
        with open(conf, "w") as f:
            f.write("[global]\n[halvik]\n\thost = %s\n\tport = %d\n\ttds version = 5.0\n"
                    "\tencryption = require\n" % (server.host, server.port))
        env = dict(os.environ, FREETDSCONF=conf)
        env.pop("TDSDUMP", None)
        proc = subprocess.run(["tsql", "-S", "halvik", "-U", server.user, "-P", password, "-o", "q"],
                              input="select 40 + 2\ngo\nexit\n", capture_output=True, text=True,
                              env=env, timeout=60)
        return proc.stdout + proc.stderr


# Every declared type of the catalog, one column each; the first row holds values, the second NULLs.
ALL_TYPES = [
    # column, declared type, SQL literal, what tsql prints
    ("i", "int", "-5", "-5"),
    ("si", "smallint", "300", "300"),
    ("ti", "tinyint", "200", "200"),
    ("bi", "bigint", "9000000000", "9000000000"),
    ("us", "unsigned smallint", "65000", "65000"),
    ("ui", "unsigned int", "4000000000", "4000000000"),
    ("ub", "unsigned bigint", "18000000000000000000", "18000000000000000000"),
    ("n", "numeric(10,2)", "-12.34", "-12.34"),
    ("d", "decimal(20,5)", "123456789012345.12345", "123456789012345.12345"),
    ("m", "money", "922337203685477.5807", "922337203685477.5807"),
    ("sm", "smallmoney", "-214748.3648", "-214748.3648"),
    ("f", "float", "1.5", "1.5"),
    ("r", "real", "3.25", "3.25"),
    ("dt", "datetime", "'2024-02-29 23:59:59.997'", "Feb 29 2024 11:59PM"),
    ("sdt", "smalldatetime", "'2024-02-29 12:31'", "Feb 29 2024 12:31PM"),
    ("da", "date", "'1999-12-31'", "Dec 31 1999 12:00AM"),
    ("tm", "time", "'13:14:15.500'", "Jan  1 1900 01:14PM"),
    ("bdt", "bigdatetime", "'2024-02-29 23:59:59.123456'", "Feb 29 2024 11:59PM"),
    ("bt", "bigtime", "'01:02:03.456789'", "Jan  1 1900 01:02AM"),
    ("c", "char(5)", "'ab'", "ab   "),
    ("vc", "varchar(20)", "'hello'", "hello"),
    ("uc", "unichar(4)", "'\u00e4\u03b2c'", "\u00e4\u03b2c "),
    ("uvc", "univarchar(10)", "'\u017elu\u0165'", "\u017elu\u0165"),
    ("tx", "text", "'long text'", "long text"),
    ("utx", "unitext", "'uni \u2603'", "75006e0069002000032600"[:20]),
    ("im", "image", "0x0102", "0102"),
    ("b", "binary(4)", "0xdeadbeef", "deadbeef"),
    ("vb", "varbinary(8)", "0x00ff", "00ff"),
    ("bit1", "bit", "1", "1"),
]


def all_types_sql():
    cols = ", ".join("%s %s%s" % (c, t, "" if c == "bit1" else " null") for c, t, _l, _p in ALL_TYPES)
    values = ", ".join(l for _c, _t, l, _p in ALL_TYPES)
    not_null = ", ".join("%s %s not null" % (c, t) for c, t, _l, _p in ALL_TYPES)
    return ("create table alltypes (%s)\ngo\ninsert into alltypes values (%s)\ngo\n"
            "insert into alltypes (bit1) values (0)\ngo\n"
            "create table alltypes_nn (%s)\ngo\ninsert into alltypes_nn values (%s)\ngo\n"
            % (cols, values, not_null, values))


class TsqlChecks(unittest.TestCase):
    def setUp(self):
        self.server = ServerProcess()

    def tearDown(self):
        self.server.__exit__()

    def test_login_and_plain_select(self):
        out = run_tsql(self.server, "select 40 + 2\ngo\nexit\n")
        self.assertIn("42", out)

    def test_wrong_password_is_refused(self):
        out = run_tsql(self.server, "select 1\ngo\nexit\n", password="wrong")
        self.assertIn("Login failed", out)

    def check_printed_row(self, values):
        """tsql's text of every column of ALL_TYPES (the unitext column only by its start)."""
        for (column, declared, _literal, printed), got in zip(ALL_TYPES, values):
            with self.subTest(declared):
                if column == "utx":
                    self.assertTrue(got.startswith(printed), got)
                else:
                    self.assertEqual(got, printed)

    def test_typed_select_of_every_type(self):
        out = run_tsql(self.server, all_types_sql() + "select * from alltypes\ngo\nexit\n")
        lines = [l for l in out.splitlines() if "\t" in l]
        self.assertEqual(lines[0].split("\t"), [c for c, _t, _l, _p in ALL_TYPES])
        values = lines[1].split("\t")
        self.check_printed_row(values)
        self.assertEqual(lines[2].split("\t"), ["NULL"] * (len(ALL_TYPES) - 1) + ["0"])

    def test_typed_select_of_every_type_not_null(self):
        # the fixed-length formats (INT4, FLT8, MONEY, DATETIME, DATE, BIT, ...) instead of the nullable ones
        out = run_tsql(self.server, all_types_sql() + "select * from alltypes_nn\ngo\nexit\n")
        lines = [l for l in out.splitlines() if "\t" in l]
        self.assertEqual(len(lines), 2, out)
        self.check_printed_row(lines[1].split("\t"))

    def test_procedures_written_in_sql(self):
        from test_procedures import PROCEDURES
        setup = "".join(text + "\ngo\n" for name, text in PROCEDURES.items() if name != "p_diag")
        cases = [
            # batch, lines tsql prints (results and return status)
            ("exec p_defaults 1", ["1\tdflt\t1.50", "(return status = 0)"]),
            ("exec p_defaults 2, @c = 3", ["2\tdflt\t3.00"]),
            ("declare @y int, @z varchar(20), @r int\nselect @z = 'abc'\n"
             "exec @r = p_out 5, @y output, @z = @z output\nselect @r, @y, @z", ["(return status = 7)", "7\t15\tABC"]),
            ("exec p_loop 10", ["total", "25", "(return status = 25)"]),
            ("exec p_err 1", ["custom failure", "(return status = -1)"]),
            ("exec p_nest 2", ["3"]),
            ("exec sp_odbc_getprocedurecolumns 'p_out'",
             ["halvik\tdbo\tp_out\tRETURN_VALUE\t5\t4\tint", "halvik\tdbo\tp_out\t@y\t4\t4\tint",
              "halvik\tdbo\tp_out\t@z\t4\t12\tvarchar\t20"]),
        ]
        script = setup + "".join(text + "\ngo\n" for text, _lines in cases) + "exit\n"
        out = run_tsql(self.server, script, quiet=False)
        lines = [l.split("> ")[-1].rstrip() for l in out.splitlines()]
        for text, expected in cases:
            with self.subTest(text):
                for line in expected:
                    self.assertTrue(any(line in l for l in lines), (line, out[-3000:]))
        self.assertNotIn("Msg 2812", out)

    def test_catalog(self):
        # the driver's system-table text and the catalog procedures, read by an independent client
        setup = ("create database tsql_other\ngo\ncreate table tsql_cat (id int identity, k varchar(5), flag bit, "
                 "primary key (k))\ngo\ncreate table tsql_other.bob.tsql_far (x int)\ngo\n")
        cases = [
            ("select so.name, sc.name, sc.status, convert(smallint, convert(bit, sc.status)) from sysobjects so, "
             "syscolumns sc where so.id = sc.id and so.name = 'tsql_cat' order by sc.colid",
             ["tsql_cat\tid\t128\t1", "tsql_cat\tk\t0\t0", "tsql_cat\tflag\t0\t0"]),
            ("select so.name, su.name from [tsql_other].dbo.sysobjects so, [tsql_other].dbo.sysusers su "
             "where su.uid = so.uid and so.type = 'U'", ["tsql_far\tbob"]),
            ("exec sp_pkeys 'tsql_cat'", ["halvik\tdbo\ttsql_cat\tk\t1\ttsql_cat_pk"]),
            ("exec sp_odbc_tables N'tsql%', NULL, NULL, \"'TABLE'\"", ["halvik\tdbo\ttsql_cat\tTABLE"]),
            ("exec sp_datatype_info 12", ["varchar\t12\t255"]),
        ]
        out = run_tsql(self.server, setup + "".join(text + "\ngo\n" for text, _l in cases) + "exit\n", quiet=False)
        lines = [l.split("> ")[-1].rstrip() for l in out.splitlines()]
        for text, expected in cases:
            with self.subTest(text):
                for line in expected:
                    self.assertTrue(any(l.startswith(line) for l in lines), (line, out[-3000:]))
        self.assertNotIn("Msg ", out)

    def test_a_qualified_name_writes_its_owner_s_table(self):
        # logged in as bob, who has a table of the name dbo's table has: `db.owner.t` names that
        # owner's, whichever came first, in the database in use and in another; `db..t` bob's own
        with ServerProcess(user="bob", password="bob-pw") as server:
            setup = ["create database tsql_ow"]
            cases = []
            for db in ("halvik", "tsql_ow"):
                for table, first, second in (("tq_a", "dbo", "bob"), ("tq_b", "bob", "dbo")):
                    for owner in (first, second):
                        setup.append("create table %s.%s.%s (k int, v varchar(10))" % (db, owner, table))
                    setup.append("insert into %s.dbo.%s values (1, 'theirs')" % (db, table))
                    setup.append("insert into %s.bob.%s values (1, 'mine')" % (db, table))
                    setup.append("update %s.bob.%s set v = 'mine2' where k = 1" % (db, table))
                    for name, value in (("%s.dbo.%s", "theirs"), ("%s.bob.%s", "mine2"), ("%s..%s", "mine2")):
                        name = name % (db, table)
                        cases.append(("select '%s', v from %s" % (name, name), "%s\t%s" % (name, value)))
            script = "".join(text + "\ngo\n" for text in setup + [text for text, _line in cases]) + "exit\n"
            out = run_tsql(server, script, quiet=False)
            lines = [l.split("> ")[-1].rstrip() for l in out.splitlines()]
            for text, line in cases:
                with self.subTest(text):
                    self.assertEqual([l for l in lines if l.startswith(line.split("\t")[0] + "\t")], [line],
                                     out[-3000:])
            self.assertNotIn("Msg ", out)

    def test_encrypted_password_login(self):
        # freetds.conf with "encryption = require": FreeTDS asks for the password exchange with its
        # own flags (0xA0) and encrypts the nonce and password with the RSA key the server sends
        for password, expected in ((self.server.password, "42"), ("wrong-pw", "Login failed")):
            with self.subTest(password=password):
                self.assertIn(expected, run_tsql_encrypted(self.server, password))
        trace = self.server.trace_lines()
        self.assertEqual(len([l for l in trace if l.startswith("MSG 31,32")]), 2)
        self.assertTrue(all("seclogin=0xA0" in l for l in trace if l.startswith("LOGIN")), trace)
        self.assertIn("LANGUAGE select 40 + 2\\n", trace)

    def test_encrypted_login_with_each_key_form(self):
        # FreeTDS decodes the server's key only as PKCS#1 PEM ("RSA PUBLIC KEY"), the form a real
        # server sends; with any other form it gives up before its reply (GnuTLS: "Base64
        # unexpected header error") and tsql cannot connect
        cases = [("pkcs1", True), ("spki", False), ("der", False), ("pkcs1-der", False)]
        for form, readable in cases:
            with self.subTest(form), ServerProcess(extra=["--key-form", form]) as server:
                out = run_tsql_encrypted(server, server.password)
                replies = [l for l in server.trace_lines() if l.startswith("MSG 31,32")]
                if readable:
                    self.assertIn("42", out)
                    self.assertEqual(len(replies), 1)
                else:
                    self.assertIn("problem connecting", out)
                    self.assertEqual(replies, [])

    def test_invalid_statement_prints_the_server_message(self):
        out = run_tsql(self.server, "select nosuchcolumn from nosuchtable\ngo\nexit\n")
        self.assertIn("nosuchtable not found", out)


def main():
    mode = sys.argv[1] if len(sys.argv) > 1 else "tsql"
    serverproc.COMMON_EXTRA[:] = sys.argv[2:]
    if mode == "tsql":
        if shutil.which("tsql") is None:
            print("tsql not installed (package freetds-bin)")
            return SKIP
        suite = unittest.defaultTestLoader.loadTestsFromTestCase(TsqlChecks)
    else:
        import odbc_checks  # noqa: F401  (pyodbc through libtdsodbc.so)
        suite = odbc_checks.suite()
        if suite is None:
            return SKIP
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())

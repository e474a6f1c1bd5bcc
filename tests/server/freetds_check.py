#!/usr/bin/python3
"""Cross-checks of the test server with FreeTDS, an independent TDS 5.0 client.

  freetds_check.py tsql    the tsql command-line client: login, typed SELECT, server errors
  freetds_check.py odbc    pyodbc through FreeTDS's ODBC driver (libtdsodbc.so)

Exit code 77 when FreeTDS is not installed.
"""

import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from serverproc import ServerProcess  # noqa: E402

SKIP = 77


def run_tsql(server, script, password=None):
    env = dict(os.environ, TDSVER="5.0")
    env.pop("TDSDUMP", None)
    proc = subprocess.run(["tsql", "-H", server.host, "-p", str(server.port), "-U", server.user,
                           "-P", password or server.password, "-o", "q"],
                          input=script, capture_output=True, text=True, env=env, timeout=60)
    return proc.stdout + proc.stderr


class TsqlChecks(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = ServerProcess()

    @classmethod
    def tearDownClass(cls):
        cls.server.__exit__()

    def test_login_and_plain_select(self):
        out = run_tsql(self.server, "select 40 + 2\ngo\nexit\n")
        self.assertIn("42", out)

    def test_wrong_password_is_refused(self):
        out = run_tsql(self.server, "select 1\ngo\nexit\n", password="wrong")
        self.assertIn("Login failed", out)

    def test_invalid_statement_prints_the_server_message(self):
        out = run_tsql(self.server, "select nosuchcolumn from nosuchtable\ngo\nexit\n")
        self.assertIn("nosuchtable not found", out)


def main():
    mode = sys.argv[1] if len(sys.argv) > 1 else "tsql"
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

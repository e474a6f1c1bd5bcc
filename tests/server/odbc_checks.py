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

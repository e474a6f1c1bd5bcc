"""bench/callgrind_per_row.py, the fetch instruction budget's counter, on small callgrind files:
the counts per row, and a failure when the driver object or the client counted nothing (a
library that no longer goes by the name given would otherwise pass any budget)."""
import os
import subprocess
import sys
import tempfile
import unittest

COUNTER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench",
                       "callgrind_per_row.py")

# The client 100 instructions, the driver 500 (the call's inclusive 5000 is no self cost), the C
# library 200; objects named once, then referred to by their number.
PROFILE = """version: 1
creator: callgrind-3.19.0
events: Ir
ob=(1) /x/client
fn=(1) main
0 100
cob=(2) /x/libhalvikodbcase.so
cfn=(2) SQLFetch
calls=1 0
0 5000
ob=(2)
fn=(2)
0 400
+1 100
ob=(3) /lib/libc.so.6
fn=(3) memcpy
0 200
totals: 800
"""


class CallgrindPerRowTest(unittest.TestCase):
    def run_counter(self, profile, client, driver, rows="100"):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "callgrind.out")
            with open(path, "w") as out:
                out.write(profile)
            return subprocess.run([sys.executable, COUNTER, path, client, driver, rows],
                                  capture_output=True, text=True)

    def test_counts_per_row(self):
        result = self.run_counter(PROFILE, "/x/client", "/x/libhalvikodbcase.so")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.split(), ["7", "5", "1"])

    def test_an_object_that_counted_nothing_fails(self):
        silent_driver = PROFILE.replace("0 400\n+1 100\n", "").replace("totals: 800", "totals: 300")
        cases = [
            ("driver renamed", PROFILE, "/x/client", "/x/libhalvikodbc.so", "driver object"),
            ("client elsewhere", PROFILE, "/y/client", "/x/libhalvikodbcase.so", "client"),
            ("driver loaded, nothing counted", silent_driver,
             "/x/client", "/x/libhalvikodbcase.so", "driver object"),
        ]
        for name, profile, client, driver, role in cases:
            with self.subTest(name):
                result = self.run_counter(profile, client, driver)
                self.assertNotEqual(result.returncode, 0, result.stdout)
                self.assertIn("no instruction counted in the " + role, result.stderr)
                self.assertIn("/lib/libc.so.6", result.stderr)  # the objects it did count
                self.assertEqual(result.stdout, "")

    def test_totals_that_disagree_fail(self):
        result = self.run_counter(PROFILE.replace("totals: 800", "totals: 900"),
                                  "/x/client", "/x/libhalvikodbcase.so")
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("differ", result.stderr)


if __name__ == "__main__":
    unittest.main()

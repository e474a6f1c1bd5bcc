"""The include-direction check: the checkout passes it, and a planted include that points up
the tree (or out of library code into tests), written as a path from the root, a relative path
or in angle brackets, fails it with the file and line named."""

import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CHECKOUT = os.path.dirname(os.path.dirname(HERE))
SCRIPT = os.path.join(CHECKOUT, "tools", "check-includes.py")


def run_check(root, exceptions=None):
    command = [sys.executable, SCRIPT, "--root", root]
    if exceptions is not None:
        command += ["--exceptions", exceptions]
    return subprocess.run(command, capture_output=True, text=True, timeout=60)


def plant(root, files):
    for path, text in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8") as f:
            f.write(text)


def check_planted(files, exception_lines=None):
    """The check's result on GOOD_TREE with files added, and an exceptions file of the given
    lines if any."""
    with tempfile.TemporaryDirectory() as root:
        plant(root, GOOD_TREE)
        plant(root, files)
        exceptions = None
        if exception_lines is not None:
            exceptions = os.path.join(root, "exceptions.txt")
            plant(root, {"exceptions.txt": exception_lines})
        return run_check(root, exceptions)


# A tree that follows the order; each case below adds one file to it.
GOOD_TREE = {
    "base/Exceptions.h": "#pragma once\n#include <string>\n",
    "crypto/ScError.h": '#pragma once\n#include "base/Exceptions.h"\n',
    "crypto/hash/ScHash.h": '#include "crypto/ScError.h"\n#include "base/Exceptions.h"\n',
    "net/CRVio.h": '#include "crypto/hash/ScHash.h"\n',
    "security/Tls.h": '#include "net/CRVio.h"\n',
    "dataaccess/storage/MemData.h": '#include "security/Tls.h"\n#include "base/Exceptions.h"\n',
    "dataaccess/convert/CRDecimal.h": '#include "dataaccess/storage/MemData.h"\n',
    "dataaccess/access/CRCommand.h": '#include "dataaccess/convert/CRDecimal.h"\n#include "../storage/MemData.h"\n',
    "dataaccess/background/CRThread.h": '#include "dataaccess/access/CRCommand.h"\n#include "net/CRVio.h"\n',
    "tds/TdsNet.h": '#include "net/CRVio.h"\n#include "dataaccess/storage/MemData.h"\n'
                    '#include "dataaccess/background/CRThread.h"\n',
    "tests/dataaccess/storage/MemDataTestSupport.h": '#include "dataaccess/access/CRCommand.h"\n',
    "tests/dataaccess/access/DacTestSupport.h": '#include "tests/dataaccess/storage/MemDataTestSupport.h"\n',
    "tests/dataaccess/access/CRCommandTest.cpp": '#include "DacTestSupport.h"\n'
                                                 '#include "../convert/ConvertTestSupport.h"\n',
    "tests/dataaccess/convert/ConvertTestSupport.h": '#include "tests/dataaccess/storage/MemDataTestSupport.h"\n',
    "odbc/ODBC_Base.h": '#include "tds/TdsNet.h"\n#include "crypto/ScError.h"\n',
    "tests/support/TestPaths.h": '#include "base/Exceptions.h"\n',
    "tests/net/LoopbackPeer.h": '#include "tests/support/TestPaths.h"\n',
    "tests/tds/TdsTest.cpp": '#include "tests/net/LoopbackPeer.h"\n#include "odbc/ODBC_Base.h"\n',
    "bench/TdsBench.cpp": '#include "tests/tds/TdsTest.cpp"\n#include "tds/TdsNet.h"\n',
    "tools/sccrypt.cpp": '#include "crypto/hash/ScHash.h"\n',
    # Text that only looks like an include, and paths outside the project's folders.
    "base/Encoding.cpp": '// #include "odbc/ODBC_Base.h"\n#include <sql.h>\n#include "gtest/gtest.h"\n',
    "build-asan/generated/x.cpp": '#include "odbc/ODBC_Base.h"\n',
    "docs/example.cpp": '#include "odbc/ODBC_Base.h"\n',
}

# (name, planted file, its text, the words the failure must show)
UPWARD_CASES = [
    ("crypto includes net", "crypto/ScRNG.cpp", '#include "net/CRVio.h"\n', "net/ stands above crypto/"),
    ("base includes crypto", "base/Base64.cpp", '#include <cstdint>\n#include "crypto/ScError.h"\n',
     "crypto/ stands above base/"),
    ("net includes security", "net/CRVioTcp.cpp", '#include "security/Tls.h"\n', "security/ stands above net/"),
    ("security includes dataaccess", "security/asn1/Asn1.cpp", '  #  include "dataaccess/storage/MemData.h"\n',
     "dataaccess/ stands above security/"),
    ("dataaccess includes tds", "dataaccess/storage/Blob.cpp", '#include "tds/TdsNet.h"\n',
     "tds/ stands above dataaccess/"),
    # inside dataaccess/: storage <- convert <- access <- background
    ("storage includes access", "dataaccess/storage/Blob.cpp", '#include "dataaccess/access/CRCommand.h"\n',
     "dataaccess/access/ stands above dataaccess/storage/"),
    ("convert includes background", "dataaccess/convert/CRMapRules.cpp",
     '#include "dataaccess/storage/MemData.h"\n#include "dataaccess/background/CRThread.h"\n',
     "dataaccess/background/ stands above dataaccess/convert/"),
    ("storage reaches access by a relative path", "dataaccess/storage/SQLInfo.cpp", '#include "../access/CRCommand.h"\n',
     "dataaccess/access/ stands above dataaccess/storage/"),
    ("a file outside the four folders", "dataaccess/Loose.cpp", '#include "dataaccess/storage/MemData.h"\n',
     "this file lies in none of them"),
    ("an include of dataaccess/ outside the four folders", "dataaccess/access/CRLoader.cpp",
     '#include "dataaccess/Loose.h"\n', "dataaccess/Loose.h lies in none of dataaccess/'s folders"),
    ("storage tests include an access test helper", "tests/dataaccess/storage/MemDataTest.cpp",
     '#include "tests/dataaccess/storage/MemDataTestSupport.h"\n#include "tests/dataaccess/access/DacTestSupport.h"\n',
     "tests/dataaccess/access/ stands above tests/dataaccess/storage/"),
    ("convert tests reach an access test helper by a relative path", "tests/dataaccess/convert/NumberTest.cpp",
     '#include "../access/DacTestSupport.h"\n', "tests/dataaccess/access/ stands above tests/dataaccess/convert/"),
    ("tds includes odbc", "tds/TdsReader.h", '#include "odbc/ODBC_Base.h"\n', "odbc/ stands above tds/"),
    ("library includes tests", "odbc/ODBC_Frame.cpp", '#include "tests/support/TestPaths.h"\n',
     "odbc/ is library code and cannot include tests/"),
    ("library includes tools", "crypto/ScUtils.cpp", '#include "tools/sccrypt.cpp"\n',
     "crypto/ is library code and cannot include tools/"),
    ("test area includes a higher one", "tests/base/BcdTest.cpp", '#include "tests/tds/TdsTest.cpp"\n',
     "tests/tds/ stands above tests/base/"),
    ("test helpers include a test area", "tests/support/TestServer.cpp", '#include "tests/net/LoopbackPeer.h"\n',
     "tests/net/ stands above tests/support/"),
    ("tests include a tool", "tests/crypto/CryptoPeerTest.cpp", '#include "tools/sccrypt.cpp"\n',
     "tests/ cannot include tools/"),
]

# Relative and angle-bracket forms are judged by the folder they reach: (name, planted files,
# exception lines or None, exit status, the words the output must show).
FORM_CASES = [
    ("relative path up to tds", {"base/Util.h": '#include "../tds/X.h"\n'}, None, 1,
     'base/Util.h:1: includes "../tds/X.h" (reaches tds/X.h): tds/ stands above base/'),
    ("angle brackets naming odbc", {"odbc/X.h": "#pragma once\n",
                                    "base/Util.h": "#include <vector>\n#include <odbc/X.h>\n"}, None, 1,
     "base/Util.h:2: includes <odbc/X.h>: odbc/ stands above base/"),
    ("down and up again through a subfolder", {"base/Util.h": '#include "sub/../../tds/X.h"\n'}, None, 1,
     "(reaches tds/X.h): tds/ stands above base/"),
    ("relative path from a nested folder into tests",
     {"crypto/hash/ScSha.cpp": '#include "../../tests/support/TestPaths.h"\n'}, None, 1,
     "crypto/ is library code and cannot include tests/"),
    ("relative path to a higher test area", {"tests/base/BcdTest.cpp": '#include "../tds/TdsTest.cpp"\n'}, None, 1,
     "tests/tds/ stands above tests/base/"),
    ("angle brackets naming a higher test area", {"tests/net/NetTest.cpp": "#include <tests/tds/TdsTest.cpp>\n"},
     None, 1, "tests/tds/ stands above tests/net/"),
    ("system headers", {"base/Util.h": "#include <vector>\n#include <sql.h>\n#include <gtest/gtest.h>\n"
                        '#include "sqlext.h"\n'}, None, 0, "every include points down"),
    # a system header under a folder name the checkout also has, but not this file
    ("system header named like a layer", {"base/Socket.cpp": "#include <net/if.h>\n"}, None, 0,
     "every include points down"),
    ("file beside it", {"base/Util.h": '#include "./Exceptions.h"\n#include "Exceptions.h"\n'}, None, 0,
     "every include points down"),
    ("relative and angle-bracket paths down",
     {"tds/TdsReader.h": '#include "../net/CRVio.h"\n#include <base/Exceptions.h>\n'
                         '#include "../crypto/hash/../ScError.h"\n'}, None, 0, "every include points down"),
    # the compiler takes a file beside the including one before the checkout root's
    ("own subfolder named like a higher folder", {"base/odbc/Names.h": "#pragma once\n",
                                                 "base/Util.h": '#include "odbc/Names.h"\n'}, None, 0,
     "every include points down"),
    ("exception names the path as written", {"base/Util.h": '#include "../tds/X.h"\n'},
     "base/Util.h ../tds/X.h the reason\n", 0, "every include points down"),
]


class CheckIncludes(unittest.TestCase):
    def test_the_checkout_passes(self):
        result = run_check(CHECKOUT)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_a_tree_that_points_down_passes(self):
        result = check_planted({})
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("every include points down", result.stdout)

    def test_a_planted_upward_include_fails(self):
        for name, path, text, words in UPWARD_CASES:
            with self.subTest(name):
                result = check_planted({path: text})
                self.assertEqual(result.returncode, 1, result.stdout)
                line = text.count("\n")  # the planted include is the last line
                self.assertIn(f"{path}:{line}: includes", result.stdout)
                self.assertIn(words, result.stdout)
                self.assertIn("1 include(s) against the order", result.stdout)

    def test_relative_and_angle_bracket_includes_are_judged_where_they_land(self):
        for name, files, exception_lines, status, words in FORM_CASES:
            with self.subTest(name):
                result = check_planted(files, exception_lines)
                self.assertEqual(result.returncode, status, result.stdout)
                self.assertIn(words, result.stdout)
                if status:
                    self.assertIn("1 include(s) against the order", result.stdout)

    def test_exceptions_need_a_reason_and_a_use(self):
        planted = {"crypto/ScRNG.cpp": '#include "net/CRVio.h"\n'}
        cases = [
            # (exception lines, exit status, words in the output)
            ("crypto/ScRNG.cpp net/CRVio.h the entropy source reads a socket\n", 0, "every include points down"),
            ("crypto/ScRNG.cpp net/CRVio.h\n", 1, "needs a file, an included path and a reason"),
            ("# a comment\n\ncrypto/ScRNG.cpp net/CRVio.h reason\ncrypto/ScUtils.cpp net/CRVio.h gone\n", 1,
             "crypto/ScUtils.cpp no longer includes net/CRVio.h"),
        ]
        for lines, status, words in cases:
            with self.subTest(lines):
                result = check_planted(planted, lines)
                self.assertEqual(result.returncode, status, result.stdout)
                self.assertIn(words, result.stdout)

    def test_a_missing_root_is_a_usage_error(self):
        with tempfile.TemporaryDirectory() as root:
            result = run_check(os.path.join(root, "absent"))
            self.assertEqual(result.returncode, 2)
            self.assertIn("is not a folder", result.stderr)


if __name__ == "__main__":
    unittest.main()

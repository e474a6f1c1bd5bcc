"""The build-configuration check: the checkout's README hand build and CI's trees agree, and a
planted difference (the unity setting, a part of the build left out, a hand build of one
target, a default changed under an explicit CI option) fails it with the option and the tree
named. The sanitizers and the build type are each tree's own and never fail it."""

import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CHECKOUT = os.path.dirname(os.path.dirname(HERE))
SCRIPT = os.path.join(CHECKOUT, "tools", "check-build-config.py")

CMAKELISTS = """project(x)
set(HALVIK_SANITIZE "" CACHE STRING "Sanitizers")
option(HALVIK_BUILD_TESTS "Tests" ON)
option(HALVIK_BUILD_BENCH "Benchmarks" ON)
option(HALVIK_TSAN_ONLY "Threaded tests only" OFF)
option(HALVIK_UNITY "Unity batches" ON)
"""

README = """# Driver
## Building by hand

```sh
bash tools/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build
# the driver: build/odbc/libdriver.so
```

## Next
"""

TEST_SH = """#!/usr/bin/env bash
cmake -S . -B build-asan -G Ninja -DHALVIK_SANITIZE=address,undefined \\
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-asan -j "$jobs"
CC=clang CXX=clang++ cmake -S . -B build-tsan -G Ninja -DHALVIK_SANITIZE=thread -DHALVIK_TSAN_ONLY=ON >/dev/null
( nice -n 19 cmake --build build-tsan -j "$jobs" --target halvik_tests >build-tsan/build.log 2>&1 ) &
"""

CI_RUN = "#!/usr/bin/env bash\nexec bash tools/test.sh\n"


def run_check(root):
    return subprocess.run([sys.executable, SCRIPT, "--root", root], capture_output=True, text=True,
                          timeout=60)


def check_planted(replacements):
    """The check's result on the planted tree, each (file, old, new) replacement made."""
    files = {"CMakeLists.txt": CMAKELISTS, "README.md": README, "tools/test.sh": TEST_SH,
             ".ci/run": CI_RUN}
    for name, old, new in replacements:
        assert old in files[name], (name, old)
        files[name] = files[name].replace(old, new)
    with tempfile.TemporaryDirectory() as root:
        for name, text in files.items():
            path = os.path.join(root, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
        return run_check(root)


class CheckBuildConfigTest(unittest.TestCase):
    def test_the_checkout_agrees(self):
        result = run_check(CHECKOUT)
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_planted_trees(self):
        asan = "-DHALVIK_SANITIZE=address,undefined"
        cases = [
            # name, replacements, the words the report must hold (none: the check passes)
            ("as shipped", [], None),
            ("each tree's sanitizer and build type",
             [("README.md", "-DCMAKE_BUILD_TYPE=Release", "-DCMAKE_BUILD_TYPE=Debug -DHALVIK_SANITIZE=thread")],
             None),
            ("CI's explicit value equals the default",
             [("tools/test.sh", asan, asan + " -DHALVIK_UNITY=yes")], None),
            ("hand build without unity batches",
             [("README.md", "-DCMAKE_BUILD_TYPE=Release", "-DCMAKE_BUILD_TYPE=Release -DHALVIK_UNITY=OFF")],
             ["HALVIK_UNITY is OFF in the README's hand build but ON in CI's tree build-asan",
              "HALVIK_UNITY is OFF in the README's hand build but ON in CI's tree build-tsan"]),
            ("default changed, CI keeps its explicit value",
             [("CMakeLists.txt", '"Unity batches" ON', '"Unity batches" OFF'),
              ("tools/test.sh", asan, asan + " -DHALVIK_UNITY=ON")],
             ["HALVIK_UNITY is OFF in the README's hand build but ON in CI's tree build-asan"]),
            ("a tree CI builds in part, other unity setting",
             [("tools/test.sh", "-DHALVIK_TSAN_ONLY=ON", "-DHALVIK_TSAN_ONLY=ON -DHALVIK_UNITY=OFF")],
             ["HALVIK_UNITY is ON in the README's hand build but OFF in CI's tree build-tsan"]),
            ("hand build without benchmarks",
             [("README.md", "-DCMAKE_BUILD_TYPE=Release", "-DCMAKE_BUILD_TYPE=Release -DHALVIK_BUILD_BENCH=OFF")],
             ["HALVIK_BUILD_BENCH is OFF in the README's hand build but ON in CI's tree build-asan"]),
            ("hand build of one target",
             [("README.md", "cmake --build build\n", "cmake --build build --target driver\n")],
             ["does not build every target of its tree build"]),
            ("CI builds no tree whole",
             [("tools/test.sh", 'cmake --build build-asan -j "$jobs"', 'cmake --build build-asan --target all_tests')],
             ["tools/test.sh builds no tree whole"]),
            ("CI runs something else",
             [(".ci/run", "tools/test.sh", "tools/other.sh")],
             [".ci/run does not run tools/test.sh"]),
        ]
        for name, replacements, expected in cases:
            with self.subTest(name):
                result = check_planted(replacements)
                if expected is None:
                    self.assertEqual(result.returncode, 0, result.stderr)
                    continue
                self.assertEqual(result.returncode, 1, result.stderr)
                for words in expected:
                    self.assertIn(words, result.stderr)


if __name__ == "__main__":
    unittest.main()

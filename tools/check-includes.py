#!/usr/bin/env python3
"""Checks that #include lines point down the tree, never up.

The source folders form one order, lowest first:

    base <- crypto <- net <- security <- dataaccess <- tds <- odbc

A file may include from its own folder and from the folders below it. tests/, bench/ and
tools/ stand above all of them and may include any source folder; no source folder includes
them, and tests/ includes neither bench/ nor tools/ (benchmarks and tools may use the test
helpers). Inside tests/ the same order holds between the areas' test folders, with tests/support
at the bottom (any test may use it) and the server and integration tests at the top.

An include is judged by the file it reaches, found as the compiler finds it: a quoted path
first beside the including file, then from the checkout root (the one include folder of the
build); an angle-bracket path only from the checkout root. So "../tds/X.h", "./X.h",
"sub/../../tds/X.h" and <odbc/X.h> count as includes of the folder they land in. When one of
these places holds the file, that one is judged. When none does, a quoted path is judged at
every place inside the checkout, while an angle-bracket path is a system header, which the
compiler looks for next (<net/if.h> is not net/). Paths that land outside the checkout's
folders (<vector>, <sql.h>, <gtest/gtest.h>) are not the project's and pass.

Some folders are ordered inside too. dataaccess/ holds its four libraries in four folders,
lowest first:

    dataaccess/storage <- dataaccess/convert <- dataaccess/access <- dataaccess/background

A file in one of them includes from its own folder, from the folders before it and from the
folders below dataaccess/; a file in a lower source folder reaches none of them (dataaccess/
stands above it as a whole). tests/dataaccess/ splits the same way, and its folders follow the
same order between themselves. A file lying in dataaccess/ itself, outside the four, has no place
in the order and is refused.

A line that breaks the order but has a good reason is listed in tools/include-exceptions.txt,
one line each, with the path as written between the quotes or brackets:

    FILE INCLUDED-PATH REASON...

An exception without a reason, or one that no longer matches an include, is an error too,
so that the list stays short and true.

Usage: check-includes.py [--root DIR] [--exceptions FILE]
Exit status: 0 when every include points down, 1 when one does not, 2 on bad usage.
"""

import argparse
import os
import posixpath
import re
import sys

SOURCE_ORDER = ["base", "crypto", "net", "security", "dataaccess", "tds", "odbc"]
TOP_FOLDERS = ["tests", "bench", "tools"]
TEST_ORDER = ["support"] + SOURCE_ORDER + ["server", "integration"]
# Folders ordered inside, lowest first; the same order holds for their test folders.
INNER_ORDER = {"dataaccess": ["storage", "convert", "access", "background"]}

SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp", ".inc")
INCLUDE = re.compile(r'^\s*#\s*include\s*(?:"([^"]+)"|<([^>]+)>)')


def reached_paths(root, rel_path, included, quoted):
    """The checkout paths an include may reach, as the compiler searches: beside the including
    file (quoted form only), then from the checkout root. The first that exists is the one
    reached; when none exists, all that stay inside the checkout for the quoted form, none for
    angle brackets (the compiler goes on to the system folders)."""
    places = [posixpath.join(posixpath.dirname(rel_path), included)] if quoted else []
    places.append(included)
    inside = []
    for place in places:
        place = posixpath.normpath(place)
        if place.startswith(("/", "../")) or place in (".", ".."):
            continue  # absolute, or above the checkout root: not the project's
        if os.path.isfile(os.path.join(root, place)):
            return [place]
        inside.append(place)
    return inside if quoted else []


def inner_folder(folder, rest):
    """The inner folder that REST (the path below FOLDER, split) lies in, or "" when it lies in
    FOLDER itself or in a folder that has no place in its order."""
    if len(rest) > 1 and rest[0] in INNER_ORDER[folder]:
        return rest[0]
    return ""


def inner_verdict(folder, own, parts, shown):
    """None when a file in inner folder OWN of FOLDER may include PARTS (the included path below
    FOLDER, split), else why not. SHOWN is how FOLDER is named in the message."""
    target = inner_folder(folder, parts)
    if not own:
        return f"{shown}/ holds its files in {', '.join(INNER_ORDER[folder])}; this file lies in none of them"
    if not target:
        return f"{shown}/{'/'.join(parts)} lies in none of {shown}/'s folders"
    order = INNER_ORDER[folder]
    if order.index(target) > order.index(own):
        return f"{shown}/{target}/ stands above {shown}/{own}/"
    return None


class Rule:
    """Where a file stands, and whether it may include a path."""

    def __init__(self, rel_path):
        parts = rel_path.split("/")
        self.folder = parts[0]
        self.test_area = parts[1] if self.folder == "tests" and len(parts) > 2 else None
        # The inner folder of an ordered folder (dataaccess/storage/X.cpp: "storage"), or of
        # its test folder (tests/dataaccess/access/X.cpp: "access").
        if self.folder in INNER_ORDER:
            self.inner = inner_folder(self.folder, parts[1:])
        elif self.test_area in INNER_ORDER:
            self.inner = inner_folder(self.test_area, parts[2:])
        else:
            self.inner = None

    def checked(self):
        return self.folder in SOURCE_ORDER or self.folder in TOP_FOLDERS

    def verdict(self, included):
        """None when the include is allowed, else why it is not."""
        parts = included.split("/")
        target = parts[0]
        if target not in SOURCE_ORDER and target not in TOP_FOLDERS:
            return None  # not one of the project's folders (a system or third-party path)
        if self.folder in SOURCE_ORDER:
            if target in TOP_FOLDERS:
                return f"{self.folder}/ is library code and cannot include {target}/"
            if SOURCE_ORDER.index(target) > SOURCE_ORDER.index(self.folder):
                return f"{target}/ stands above {self.folder}/"
            if target == self.folder and target in INNER_ORDER:
                return inner_verdict(target, self.inner, parts[1:], target)
            return None
        # tests/, bench/ and tools/ include any source folder.
        if target in SOURCE_ORDER:
            return None
        if target != "tests":
            if target == self.folder:
                return None
            return f"{self.folder}/ cannot include {target}/"
        # Test helpers: benchmarks and tools may use any; between tests, tests/support from
        # anywhere, otherwise the order of the test areas.
        if self.folder != "tests":
            return None
        area = parts[1] if len(parts) > 2 else None
        if area == "support":
            return None
        if self.test_area not in TEST_ORDER or area not in TEST_ORDER:
            if area == self.test_area:
                return None
            return f"tests/{self.test_area}/ and tests/{area}/ have no place in the order of test areas"
        if TEST_ORDER.index(area) > TEST_ORDER.index(self.test_area):
            return f"tests/{area}/ stands above tests/{self.test_area}/"
        if area == self.test_area and area in INNER_ORDER:
            return inner_verdict(area, self.inner, parts[2:], f"tests/{area}")
        return None


def source_files(root):
    for folder, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if not d.startswith((".", "build")))
        for name in sorted(files):
            if name.endswith(SOURCE_SUFFIXES):
                path = os.path.join(folder, name)
                yield os.path.relpath(path, root).replace(os.sep, "/")


def read_exceptions(path, problems):
    exceptions = {}
    if not os.path.exists(path):
        return exceptions
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            text = line.strip()
            if not text or text.startswith("#"):
                continue
            fields = text.split(None, 2)
            if len(fields) < 3:
                problems.append(f"{path}:{number}: an exception needs a file, an included path and a reason")
                continue
            exceptions[(fields[0], fields[1])] = number
    return exceptions


def check(root, exceptions_path):
    problems = []
    exceptions = read_exceptions(exceptions_path, problems)
    used = set()
    for rel_path in source_files(root):
        rule = Rule(rel_path)
        if not rule.checked():
            continue
        with open(os.path.join(root, rel_path), encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                quoted = match.group(1) is not None
                included = match.group(1) if quoted else match.group(2)
                why = None
                for reached in reached_paths(root, rel_path, included, quoted):
                    why = rule.verdict(reached)
                    if why is not None:
                        break
                if why is None:
                    continue
                if (rel_path, included) in exceptions:
                    used.add((rel_path, included))
                    continue
                written = f'"{included}"' if quoted else f"<{included}>"
                if reached != included:
                    written += f" (reaches {reached})"
                problems.append(f"{rel_path}:{number}: includes {written}: {why}")
    for key, number in sorted(exceptions.items(), key=lambda item: item[1]):
        if key not in used:
            problems.append(f"{exceptions_path}:{number}: {key[0]} no longer includes {key[1]} "
                            "against the order; remove the exception")
    return problems


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description="Checks that includes point down the tree.")
    parser.add_argument("--root", default=os.path.dirname(here), help="the checkout to check")
    parser.add_argument("--exceptions", help="the list of allowed exceptions "
                        "(default: tools/include-exceptions.txt under the root)")
    args = parser.parse_args()
    root = os.path.abspath(args.root)
    if not os.path.isdir(root):
        print(f"check-includes: {root} is not a folder", file=sys.stderr)
        return 2
    exceptions_path = args.exceptions or os.path.join(root, "tools", "include-exceptions.txt")
    problems = check(root, exceptions_path)
    for problem in problems:
        print(problem)
    if problems:
        print(f"check-includes: {len(problems)} include(s) against the order "
              f"{' <- '.join(SOURCE_ORDER)} (see docs/ARCHITECTURE.md)")
        return 1
    print("check-includes: every include points down the tree")
    return 0


if __name__ == "__main__":
    sys.exit(main())

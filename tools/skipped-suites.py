#!/usr/bin/env python3
"""Names every test suite that skipped cases in the CTest logs given, and why.

    skipped-suites.py build-asan/Testing/Temporary/LastTest.log [more logs...]

A suite whose cases all skipped is reported by CTest as skipped (cmake/GTestSuites.cmake); one
with some cases skipped passes. Both are listed, each with the messages its GTEST_SKIP calls
gave (a peer that did not start, a missing tool). Prints nothing when no case skipped. Always
exits 0: the list informs, the tests' own results decide.
"""
import re
import sys


def skipped_suites(text):
    """(test name, skipped cases, all cases, whole suite skipped, reasons) for each test."""
    found = []
    for block in re.split(r'\n(?=\d+/\d+ Testing: )', text):
        head = re.match(r'\d+/\d+ Testing: (.*)', block)
        if not head:
            continue
        lines = block.split('\n')
        skipped = [line for line in lines if re.match(r'\[  SKIPPED \] \S+ \(\d+ ms\)$', line)]
        if not skipped:
            continue
        ran = len([line for line in lines if line.startswith('[ RUN      ] ')])
        reasons = []
        for i, line in enumerate(lines):
            if re.match(r'.*:\d+: Skipped$', line) and i + 1 < len(lines):
                reason = lines[i + 1].strip()
                if reason and not reason.startswith('[') and reason not in reasons:
                    reasons.append(reason)
        whole = 'Skip regular expression found in output' in block
        found.append((head.group(1), len(skipped), ran, whole, reasons))
    return found


def main():
    rows = []
    for path in sys.argv[1:]:
        try:
            with open(path, encoding='utf-8', errors='replace') as log:
                rows.extend(skipped_suites(log.read()))
        except OSError:
            continue
    if not rows:
        print('No test suite skipped a case.')
        return 0
    print(f'{len(rows)} test suite(s) skipped cases:')
    for name, skipped, ran, whole, reasons in rows:
        extent = 'skipped' if whole else f'{skipped} of {ran} cases skipped'
        print(f'  {name}: {extent}: {"; ".join(reasons) or "no reason given"}')
    return 0


if __name__ == '__main__':
    sys.exit(main())

#!/usr/bin/env python3
"""Counts the test cases of JUnit XML reports: ctest's (--output-junit),
GoogleTest's (--gtest_output=xml) and tools/run-whole.py's.

    tools/junit-totals.py REPORT...

Prints "P passed, F failed, S skipped". A case with a <failure> or an <error>
failed; one with <skipped>, or that ctest did not run or disabled, is
skipped; the rest passed. A report that is missing or cannot be read counts
as one failure, so that a runner that died before writing it cannot pass.
"""

import sys
import xml.etree.ElementTree as ET


def count(path):
    passed = failed = skipped = 0
    try:
        root = ET.parse(path).getroot()
    except (OSError, ET.ParseError) as error:
        print(f"junit-totals: {path}: {error}", file=sys.stderr)
        return 0, 1, 0
    for case in root.iter("testcase"):
        if case.find("failure") is not None or case.find("error") is not None or case.get("status") == "fail":
            failed += 1
        elif case.find("skipped") is not None or case.get("status") in ("notrun", "disabled") \
                or case.get("result") == "skipped":
            skipped += 1
        else:
            passed += 1
    return passed, failed, skipped


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    totals = [0, 0, 0]
    for path in sys.argv[1:]:
        totals = [a + b for a, b in zip(totals, count(path))]
    print(f"{totals[0]} passed, {totals[1]} failed, {totals[2]} skipped")


if __name__ == "__main__":
    main()

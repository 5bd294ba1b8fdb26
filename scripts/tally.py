#!/usr/bin/python3
"""Counts what test runs did, from the runs' own records, for the one line
that ends a test or CI log.

  tally.py junit FILE...   ctest JUnit files: prints "passed failed skipped"
  tally.py sum FILE...     tally files of that form: prints their sum

A run that wrote no record counts as nothing: the caller's status says that
it failed.
"""
import sys
import xml.etree.ElementTree as ET


def from_junit(paths):
    passed = failed = skipped = 0
    for path in paths:
        try:
            cases = ET.parse(path).getroot().iter("testcase")
        except (OSError, ET.ParseError):
            continue
        for case in cases:
            status = case.get("status", "")
            if status == "run" and case.find("failure") is None and case.find("error") is None:
                passed += 1
            elif status in ("notrun", "disabled") or case.find("skipped") is not None:
                skipped += 1
            else:
                failed += 1
    return passed, failed, skipped


def from_tallies(paths):
    total = [0, 0, 0]
    for path in paths:
        try:
            with open(path, encoding="utf-8") as f:
                numbers = [int(word) for word in f.read().split()]
        except (OSError, ValueError):
            continue
        for i, n in enumerate(numbers[:3]):
            total[i] += n
    return tuple(total)


def main(argv):
    if len(argv) < 2 or argv[1] not in ("junit", "sum"):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    counts = from_junit(argv[2:]) if argv[1] == "junit" else from_tallies(argv[2:])
    print(*counts)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

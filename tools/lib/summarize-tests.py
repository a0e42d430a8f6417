#!/usr/bin/env python3
"""Prints the closing line "N passed, N failed" of one or more meson test runs.

Arguments come in threes: a pass's name (a build, on one display
backend), its JUnit log and its JSON log. GoogleTest executables count one
per test case (meson merges their results into its JUnit log); any other
test, and a test executable that died before reporting its cases, counts as
one. A GoogleTest executable whose filter selected no case counts as a
failure, as does a pass whose logs are missing (its build did not compile,
its display server did not start). Prints a line per pass (its name
says when its results come from an earlier green run), then the sum.
Exits 1 when anything failed or nothing ran.
"""
import json
import sys
import xml.etree.ElementTree as ElementTree


NOTHING_RAN = "[==========] 0 tests from 0 test suites ran."


def count(junit_path, json_path):
    passed = failed = skipped = 0
    try:
        suites = ElementTree.parse(junit_path).getroot()
    except (OSError, ElementTree.ParseError):
        return 0, 1, 0
    suites_with_failures = set()
    for suite in suites:
        for case in suite.iter("testcase"):
            if case.find("failure") is not None or case.find("error") is not None:
                failed += 1
                suites_with_failures.add(suite.get("name"))
            elif case.find("skipped") is not None:
                skipped += 1
            else:
                passed += 1

    # An executable that crashed or timed out may have no failing case in
    # the JUnit log; count it from meson's own record.
    try:
        with open(json_path, encoding="utf-8") as log:
            for line in log:
                record = json.loads(line)
                # A GoogleTest program whose filter matches no case (one
                # renamed) passes with nothing run: that is a failure.
                if record.get("result") == "OK" and NOTHING_RAN in record.get("stdout", ""):
                    print(f"{record.get('name', '')}: its filter selects no test case", file=sys.stderr)
                    failed += 1
                elif record.get("result") in ("FAIL", "TIMEOUT", "ERROR", "UNEXPECTEDPASS"):
                    name = record.get("name", "")
                    if not any(name in suite_name or suite_name.endswith(name)
                               for suite_name in suites_with_failures):
                        failed += 1
    except OSError:
        pass
    return passed, failed, skipped


def closing_line(passed, failed, skipped):
    line = f"{passed} passed, {failed} failed"
    if skipped:
        line += f", {skipped} skipped"
    return line


def main(arguments):
    if not arguments or len(arguments) % 3 != 0:
        print("0 passed, 1 failed")
        return 1
    total = [0, 0, 0]
    passes = [arguments[i:i + 3] for i in range(0, len(arguments), 3)]
    for name, junit_path, json_path in passes:
        counts = count(junit_path, json_path)
        total = [a + b for a, b in zip(total, counts)]
        print(f"{name}: {closing_line(*counts)}")
    print(closing_line(*total))
    return 1 if total[1] or total[0] == 0 else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

#!/usr/bin/env python3
"""Prints the ninja targets that the named tests of a build need.

Usage: test-targets.py BUILD_DIR TEST_NAME...

A sanitized build runs only some of the tests (the thread build its
threads suite): building what those need, and not every program and
benchmark of the project, saves compiling and linking the rest once more.
"""
import json
import os
import subprocess
import sys


def introspect(build_dir, what):
    return json.loads(subprocess.check_output(["meson", "introspect", build_dir, what]))


def main(arguments):
    if not arguments:
        return 1
    build_dir = os.path.abspath(arguments[0])
    names = set(arguments[1:])
    targets = {target["id"]: target for target in introspect(build_dir, "--targets")}
    outputs = set()
    for test in introspect(build_dir, "--tests"):
        if test["name"] not in names:
            continue
        names.discard(test["name"])
        for target_id in test["depends"]:
            target = targets.get(target_id)
            if target is None:
                continue
            outputs.update(os.path.relpath(path, build_dir) for path in target["filename"])
    if names:
        print(f"no such test: {', '.join(sorted(names))}", file=sys.stderr)
        return 1
    print("\n".join(sorted(outputs)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

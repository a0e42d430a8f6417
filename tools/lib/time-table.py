#!/usr/bin/env python3
"""Prints where a run of the suite spent its time.

Usage: time-table.py PHASES [BUILD_DIR NINJA_LOG_OFFSET]...

PHASES is a file of lines "NAME<TAB>SECONDS" in the order they ran. Each
BUILD_DIR with the size its .ninja_log had before the build adds the
compile and link time of that build's steps since then: ninja writes each
step's start and end, so the sums are the time the steps took side by side
on the machine's cores, beside the wall time of the phase.
"""
import os
import sys


def ninja_steps(build_dir, offset):
    """Seconds spent compiling and linking since `offset`, and the counts."""
    compiling = linking = 0.0
    compiled = linked = 0
    try:
        with open(os.path.join(build_dir, ".ninja_log"), "rb") as log:
            # Ninja may have rewritten the log shorter since (it compacts it
            # now and then): an offset inside a line would read a step's end
            # and its file's time as its start and end.
            if offset > 0:
                log.seek(offset - 1)
                if log.read(1) != b"\n":
                    log.readline()
            for raw in log:
                line = raw.decode("utf-8", "replace")
                if line.startswith("#"):
                    continue
                fields = line.rstrip("\n").split("\t")
                if len(fields) < 4:
                    continue
                seconds = (int(fields[1]) - int(fields[0])) / 1000
                if seconds < 0:
                    continue
                output = fields[3]
                if output.endswith((".o", ".gch", ".pch")):
                    compiling += seconds
                    compiled += 1
                elif output.endswith(".a") or "." not in os.path.basename(output):
                    linking += seconds
                    linked += 1
    except (OSError, ValueError):
        pass
    return compiling, compiled, linking, linked


def main(arguments):
    if not arguments or len(arguments) % 2 != 1:
        return 1
    rows = []
    with open(arguments[0], encoding="utf-8") as phases:
        for line in phases:
            name, _, seconds = line.rstrip("\n").partition("\t")
            if name:
                rows.append((name, float(seconds or 0)))
    builds = [(arguments[i], int(arguments[i + 1])) for i in range(1, len(arguments), 2)]

    width = max([len(name) for name, _ in rows] + [len("total")])
    print("=== where the time went (wall seconds)")
    for name, seconds in rows:
        print(f"{name:<{width}}  {seconds:8.1f}")
    print(f"{'total':<{width}}  {sum(seconds for _, seconds in rows):8.1f}")
    for build_dir, offset in builds:
        compiling, compiled, linking, linked = ninja_steps(build_dir, offset)
        if compiled or linked:
            print(f"{build_dir}: {compiled} objects compiled in {compiling:.1f} s, "
                  f"{linked} programs and libraries linked in {linking:.1f} s "
                  "(the steps' own times, summed over the cores)")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

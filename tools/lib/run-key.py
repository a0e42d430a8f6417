#!/usr/bin/env python3
"""Prints a key for what every test pass's outcome follows from, beside
the pass's own command and its build's options (which run-tests.sh adds).

Usage: run-key.py SOURCE_ROOT

The key is a SHA-256 over:
- every file of the checkout (path, executable bit, contents; a link's
  target), less the build directories, which are made from it, and .git;
- the packages installed where the tests run (dpkg's record of them), so an
  upgraded library or tool is a change;
- the environment, less what only tells a terminal or shell session apart.

Two runs with the same key run the same test programs, built by the same
compiler from the same sources, against the same libraries, in the same
environment. Anything unknown counts as a change: a variable not listed
below, a file the build directories' pattern does not cover.
"""
import hashlib
import os
import stat
import sys

# Top-level names the checkout ignores as build output (see .gitignore).
BUILD_OUTPUT_PREFIXES = ("build", "_build")
SKIPPED_NAMES = {".git", "__pycache__"}
# Variables that differ between terminals and shells but reach no test.
SESSION_VARIABLES = {
    "_", "PWD", "OLDPWD", "SHLVL", "TERM", "COLORTERM", "WINDOWID", "LS_COLORS",
    "SSH_CONNECTION", "SSH_CLIENT", "SSH_TTY", "SSH_AUTH_SOCK", "STY", "TMUX",
    "TMUX_PANE", "XDG_SESSION_ID", "XDG_VTNR", "INVOCATION_ID", "JOURNAL_STREAM",
    # Set by tools/test itself: the set-up's duration, and the request to
    # run everything again.
    "MURMEL_SETUP_SECONDS", "MURMEL_TEST_AGAIN",
}
INSTALLED_PACKAGES = "/var/lib/dpkg/status"


def add_field(digest, value):
    data = value if isinstance(value, bytes) else value.encode("utf-8", "surrogateescape")
    digest.update(len(data).to_bytes(8, "little"))
    digest.update(data)


def add_file(digest, path):
    with open(path, "rb") as source:
        add_field(digest, hashlib.file_digest(source, "sha256").digest())


def add_tree(digest, root):
    for directory, directories, files in os.walk(root):
        relative = os.path.relpath(directory, root)
        directories[:] = sorted(
            name for name in directories
            if name not in SKIPPED_NAMES
            and not (relative == "." and name.startswith(BUILD_OUTPUT_PREFIXES)))
        for name in sorted(files):
            path = os.path.join(directory, name)
            if relative == "." and name.startswith(BUILD_OUTPUT_PREFIXES):
                continue
            add_field(digest, os.path.join(relative, name))
            status = os.lstat(path)
            if stat.S_ISLNK(status.st_mode):
                add_field(digest, "link:" + os.readlink(path))
            elif stat.S_ISREG(status.st_mode):
                add_field(digest, "executable" if status.st_mode & 0o111 else "file")
                add_file(digest, path)
            else:
                add_field(digest, f"special:{stat.S_IFMT(status.st_mode)}")


def main(arguments):
    if len(arguments) != 1:
        print(__doc__, file=sys.stderr)
        return 2
    digest = hashlib.sha256()
    add_tree(digest, arguments[0])
    try:
        add_file(digest, INSTALLED_PACKAGES)
    except OSError:
        add_field(digest, "no package record")
    for name in sorted(os.environ):
        if name not in SESSION_VARIABLES:
            add_field(digest, f"{name}={os.environ[name]}")
    print(digest.hexdigest())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

#!/bin/bash
# Runs inside the build environment; see tools/test.
set -uo pipefail

source "$(dirname "$0")/build.sh"

if ! build_project; then
    echo "build failed"
    echo "0 passed, 1 failed"
    exit 1
fi

rm -f "$builddir/meson-logs/testlog.junit.xml"
xvfb-run --auto-servernum --server-args="-screen 0 1600x1200x24 -nolisten tcp" \
    meson test -C "$builddir" --print-errorlogs "$@"
test_status=$?

python3 "$(dirname "$0")/summarize-tests.py" "$builddir/meson-logs/testlog.junit.xml" "$builddir/meson-logs/testlog.json"
summary_status=$?
if [[ $test_status -ne 0 || $summary_status -ne 0 ]]; then
    exit 1
fi

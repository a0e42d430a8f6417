#!/bin/bash
# Runs inside the build environment; see tools/fuzz.
set -uo pipefail
source "$(dirname "$0")/build.sh"
dir="$builddir-fuzz"

seconds=60
if [[ "${1:-}" =~ ^[0-9]+$ ]]; then
    seconds="$1"; shift
fi
targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
    for seeds in tests/fuzz/*/; do
        targets+=("$(basename "$seeds")")
    done
fi

CC=clang CXX=clang++ configure_in "$dir" -Dfuzzing=true \
    -Db_sanitize=address,undefined -Db_lundef=false || exit 1

export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
status=0
for target in "${targets[@]}"; do
    meson compile -C "$dir" "fuzz-$target" || exit 1
    corpus="$dir/corpus/$target"
    findings="$dir/findings/$target"
    mkdir -p "$corpus" "$findings"
    echo "=== fuzz-$target for $seconds s"
    "$dir/tests/fuzz-$target" -max_total_time="$seconds" -print_final_stats=1 \
        -artifact_prefix="$findings/" "$corpus" "tests/fuzz/$target" 2>&1 \
        | grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb|==[0-9]+==ERROR|SUMMARY|INFO: seed corpus|Done)' \
        || true
    # Crashes, leaks, timeouts and memory blow-ups; inputs that were only
    # slow once (a busy machine) are not findings.
    if compgen -G "$findings/[!s]*" >/dev/null; then
        echo "fuzz-$target: findings in $findings"
        status=1
    fi
done
exit $status

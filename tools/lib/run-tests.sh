#!/bin/bash
# Runs inside the build environment; see tools/test.
#   run-tests.sh [--sanitize none|address|thread|all] [meson test arguments]
# Each build runs the suite in a private X server; the last line sums them.
set -uo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
source "$here/build.sh"
suppressions="$(cd "$here/../../tests" && pwd)"

sanitize=all
case "${1:-}" in
    --sanitize) sanitize="${2:-}"; shift 2 ;;
    --sanitize=*) sanitize="${1#--sanitize=}"; shift ;;
esac
case "$sanitize" in
    none) builds=(normal) ;;
    address) builds=(address) ;;
    thread) builds=(thread) ;;
    all) builds=(normal address thread)
         # Named tests run in the normal and address builds; the thread
         # build runs them only when asked for alone.
         [[ $# -eq 0 ]] || builds=(normal address) ;;
    *) echo "unknown --sanitize \"$sanitize\": none, address, thread or all"; echo "0 passed, 1 failed"; exit 1 ;;
esac

# A sanitizer report ends the test that causes it. Leaks that libraries keep
# on purpose are listed, with reasons, in tests/leak-suppressions.txt. The
# libraries are not built for ThreadSanitizer and GLib locks with futexes it
# cannot see, so it watches only what this program's own code touches.
export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1:fast_unwind_on_malloc=0:malloc_context_size=40:print_summary=1"
export UBSAN_OPTIONS="halt_on_error=1:abort_on_error=1:print_stacktrace=1:print_summary=1"
export LSAN_OPTIONS="suppressions=$suppressions/leak-suppressions.txt:print_suppressions=0"
export TSAN_OPTIONS="halt_on_error=1:abort_on_error=1:second_deadlock_stack=1:ignore_noninstrumented_modules=1"

logs=()
status=0
for build in "${builds[@]}"; do
    tests=("$@")
    case "$build" in
        normal) dir="$builddir"; options=(); slowdown=1; prepare=build_in ;;
        address) dir="$builddir-asan"; options=(-Db_sanitize=address,undefined -Db_lundef=false)
                 slowdown=5; prepare=build_in ;;
        # Only the code with threads of its own: the queues, the service
        # link and the whole program against a separate service; `meson
        # test` brings the build up to date first.
        thread) dir="$builddir-tsan"; options=(-Db_sanitize=thread -Db_lundef=false)
                slowdown=5; prepare=configure_in
                [[ $# -gt 0 ]] || tests=(--suite threads) ;;
    esac
    echo "=== $build build: $dir"
    logs+=("$build" "$dir/meson-logs/testlog.junit.xml" "$dir/meson-logs/testlog.json")
    rm -f "$dir/meson-logs/testlog.junit.xml" "$dir/meson-logs/testlog.json"
    if ! "$prepare" "$dir" "${options[@]}"; then
        echo "$build build failed"
        status=1
        continue
    fi
    xvfb-run --auto-servernum --server-args="-screen 0 1600x1200x24 -nolisten tcp" \
        meson test -C "$dir" --print-errorlogs --timeout-multiplier "$slowdown" "${tests[@]}" || status=1
done

python3 "$here/summarize-tests.py" "${logs[@]}" || status=1
exit $status

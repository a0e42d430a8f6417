#!/bin/bash
# Runs inside the build environment; see tools/test.
#   run-tests.sh [--sanitize none|address|thread|all] [meson test arguments]
# Each build runs the suite in a private X server; the normal build then runs
# the window tests again on a private headless Wayland compositor. The last
# line sums the passes.
set -uo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
source "$here/build.sh"
source_root="$(cd "$here/../.." && pwd)"
suppressions="$source_root/tests"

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
export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1:fast_unwind_on_malloc=0:malloc_context_size=12:print_summary=1"
export UBSAN_OPTIONS="halt_on_error=1:abort_on_error=1:print_stacktrace=1:print_summary=1"
export LSAN_OPTIONS="suppressions=$suppressions/leak-suppressions.txt:print_suppressions=0"
export TSAN_OPTIONS="halt_on_error=1:abort_on_error=1:second_deadlock_stack=1:ignore_noninstrumented_modules=1"

# A private headless weston for a Wayland pass, in a runtime directory of
# its own (mktemp makes it 0700, as Wayland wants).
#   start_weston SCALE: its output has that scale.
weston_pid=""
weston_dir=""
start_weston() {
    local scale="$1"
    weston_dir="$(mktemp -d "${TMPDIR:-/tmp}/murmel-wayland.XXXXXX")"
    weston_socket="wayland-murmel-test"
    XDG_RUNTIME_DIR="$weston_dir" weston --backend=headless --renderer=pixman \
        --no-config --idle-time=0 --width=1600 --height=1200 --scale="$scale" \
        --socket="$weston_socket" --log="$weston_dir/weston.log" \
        >"$weston_dir/output.log" 2>&1 &
    weston_pid=$!
    # The socket appears once the compositor listens; clients that connect
    # from then on are served once its shell is loaded.
    local deadline=$((SECONDS + 30))
    until [[ -S "$weston_dir/$weston_socket" ]]; do
        if ! kill -0 "$weston_pid" 2>/dev/null || ((SECONDS >= deadline)); then
            echo "weston did not start:"
            cat "$weston_dir/weston.log" "$weston_dir/output.log" 2>/dev/null
            stop_weston
            return 1
        fi
        sleep 0.1
    done
}

stop_weston() {
    [[ -n "$weston_pid" ]] || return 0
    kill "$weston_pid" 2>/dev/null
    local deadline=$((SECONDS + 10))
    while kill -0 "$weston_pid" 2>/dev/null && ((SECONDS < deadline)); do
        sleep 0.1
    done
    kill -KILL "$weston_pid" 2>/dev/null
    wait "$weston_pid" 2>/dev/null
    weston_pid=""
    rm -rf "$weston_dir"
}
trap stop_weston EXIT

# The `wayland` setup leaves out what draws no window, what needs X11 and
# the scale-2 tests; a --suite among the arguments would override that, so
# it is said again. The scale-2 tests have a pass of their own, on a
# compositor of scale 2 (setup `waylandscale2`).
wayland_tests=(--setup wayland --no-suite unit --no-suite dbus --no-suite x11 --no-suite scale-2)

# test_names DIR [meson test arguments]: the names of the tests chosen, one
# a line.
test_names() {
    local dir="$1"; shift
    meson test -C "$dir" --list "$@" 2>/dev/null | sed -n 's|^.* / ||p'
}

# wayland_arguments DIR [meson test arguments]: sets `wayland_arguments` to
# the arguments less the names of tests with no Wayland pass (meson refuses
# a name that its setup leaves out); false when that pass has nothing to
# run.
wayland_arguments() {
    local dir="$1"; shift
    local -A window_tests=() all_tests=()
    local name argument named_window=0 named_other=0
    while IFS= read -r name; do window_tests["$name"]=1; done < <(test_names "$dir" "${wayland_tests[@]}")
    while IFS= read -r name; do all_tests["$name"]=1; done < <(test_names "$dir")
    wayland_arguments=()
    for argument in "$@"; do
        if [[ -n "${window_tests[$argument]:-}" ]]; then
            named_window=1
        elif [[ -n "${all_tests[$argument]:-}" ]]; then
            named_other=1
            continue
        fi
        wayland_arguments+=("$argument")
    done
    if ((named_other && !named_window)); then
        wayland_arguments=()
        return 1
    fi
    [[ -n "$(test_names "$dir" "${wayland_tests[@]}" "${wayland_arguments[@]}")" ]]
}

# scale_2_tests DIR [meson test arguments]: the names of the scale-2 tests
# among those chosen, one a line.
scale_2_tests() {
    local dir="$1"; shift
    comm -12 <(test_names "$dir" --suite scale-2 | sort) <(test_names "$dir" "$@" | sort)
}

# Most tests spend most of their time waiting (on a display server, a
# service's silence, a timeout), so a pass runs more of them at once than
# there are cores: three a core, two in the sanitized builds, whose tests
# keep the cores busier. MURMEL_TEST_PROCESSES sets another number.
# set_meson_test PER_CORE: sets `meson_test` to the command of a pass.
set_meson_test() {
    meson_test=(meson test --no-rebuild --print-errorlogs
                --num-processes "${MURMEL_TEST_PROCESSES:-$(($(nproc) * $1))}")
}

# wayland_pass DIR SLOWDOWN SCALE [meson test arguments]: window tests on
# weston with an output of that scale, with no X server in reach.
wayland_pass() {
    local dir="$1" slowdown="$2" scale="$3"; shift 3
    start_weston "$scale" || return 1
    env -u DISPLAY XDG_RUNTIME_DIR="$weston_dir" WAYLAND_DISPLAY="$weston_socket" \
        "${meson_test[@]}" -C "$dir" --timeout-multiplier "$slowdown" "$@"
    local result=$?
    stop_weston
    return $result
}

# Where the time goes: each phase's wall time, and for each build the
# compile and link steps that ninja logged during it.
phases="$(mktemp "${TMPDIR:-/tmp}/murmel-phases.XXXXXX")"
ninja_offsets=()
if [[ -n "${MURMEL_SETUP_SECONDS:-}" ]]; then
    printf 'build environment set-up\t%s\n' "$MURMEL_SETUP_SECONDS" >> "$phases"
fi
phase_started=""
# The clock in seconds with a decimal point, whatever the locale's.
clock() { local now="$EPOCHREALTIME"; echo "${now/,/.}"; }
start_phase() { phase_started="$(clock)"; }
# end_phase NAME: records the time since start_phase.
end_phase() {
    printf '%s\t%s\n' "$1" "$(awk -v from="$phase_started" -v to="$(clock)" 'BEGIN { printf "%.1f", to - from }')" >> "$phases"
}
# build_for_tests DIR EVERYTHING [meson test arguments]: builds what the
# chosen tests need (the locales they generate too, which no default target
# makes), and when EVERYTHING is 1 all the default targets as well.
build_for_tests() {
    local dir="$1" everything="$2" targets
    shift 2
    targets="$(python3 "$here/test-targets.py" "$dir" $(test_names "$dir" "$@"))" || return 1
    if ((everything)); then
        meson compile -C "$dir" || return 1
    fi
    [[ -z "$targets" ]] || ninja -C "$dir" $targets
}
ninja_log_size() { stat -c %s "$1/.ninja_log" 2>/dev/null || echo 0; }

# The sanitized builds compile at -O1 with line tables only (-g1): about
# half the compile time of -O2 with full debug information, and the
# sanitizers' reports still name each frame's function, file and line.
sanitized_code=(-Doptimization=1 -Dc_args=-g1 -Dcpp_args=-g1)

# A pass that was green is not run again while nothing it follows from has
# changed: no file of the checkout, no package where the tests run, nothing
# in the environment, not the pass's command nor its build's options, and
# the build compiled and linked nothing. Its recorded results stand, and
# the output says so. MURMEL_TEST_AGAIN=1 runs every pass. The records live
# in the build directories, so a fresh clone (as CI's) runs everything. The
# key is taken before building: a file edited during the run makes the next
# run a new one.
run_key="$(python3 "$here/run-key.py" "$source_root")" || run_key=""
logs=()
# run_pass DIR SUFFIX WHERE COMMAND...: the build's test pass on WHERE
# ("on X11"), whose meson logs are DIR/meson-logs/testlogSUFFIX.*, run or,
# when it may be, reused.
run_pass() {
    local dir="$1" suffix="$2" where="$3"; shift 3
    local name="$build build $where"
    local record="$dir/meson-logs/testlog$suffix.green" junit="$dir/meson-logs/testlog$suffix.junit.xml"
    local json="$dir/meson-logs/testlog$suffix.json" key=""
    # The build's options too: one set by hand may change no object.
    [[ -z "$run_key" ]] || key="$(cat <(printf '%s\0' "$run_key" "$name" "$@") \
        "$dir/meson-info/intro-buildoptions.json" | sha256sum | cut -d' ' -f1)"
    if [[ -n "$key" && "${MURMEL_TEST_AGAIN:-}" != 1 && "$rebuilt" == 0 && -f "$record" \
          && "$(sed -n 1p "$record")" == "$key" ]]; then
        local when
        when="$(sed -n 2p "$record")"
        echo "=== $name: nothing has changed since its green run of $when, whose results stand (MURMEL_TEST_AGAIN=1 runs it again)"
        logs+=("$name (the green run of $when)" "$junit" "$json")
        printf '%s: results of an earlier green run\t0.0\n' "$build build: tests $where" >> "$phases"
        return 0
    fi
    rm -f "$record" "$junit" "$json"
    echo "=== $name: $dir"
    logs+=("$name" "$junit" "$json")
    start_phase
    "$@"
    local result=$?
    end_phase "$build build: tests $where"
    if ((result == 0)) && [[ -n "$key" ]] \
          && python3 "$here/summarize-tests.py" "$name" "$junit" "$json" >/dev/null 2>&1; then
        printf '%s\n%s\n' "$key" "$(date '+%Y-%m-%d %H:%M')" > "$record"
    fi
    return $result
}

# A build that did not configure or compile fails its first pass, whose logs
# are gone.
build_failed() {
    echo "$build build failed"
    rm -f "$dir"/meson-logs/testlog.{junit.xml,json}
    logs+=("$build build on X11" "$dir/meson-logs/testlog.junit.xml" "$dir/meson-logs/testlog.json")
    status=1
}

status=0
for build in "${builds[@]}"; do
    tests=("$@")
    wayland=0
    case "$build" in
        # The normal build compiles everything, the benchmarks too; the
        # sanitized builds only what the tests they run need.
        normal) dir="$builddir"; options=(); slowdown=1; everything=1; wayland=1; set_meson_test 3 ;;
        # The install test installs the same files as in the normal build.
        address) dir="$builddir-asan"; options=(-Db_sanitize=address,undefined -Db_lundef=false "${sanitized_code[@]}")
                 slowdown=5; everything=0; set_meson_test 2
                 [[ $# -gt 0 ]] || tests=(--no-suite install) ;;
        # Only the code with threads of its own: the queues, the service
        # link and the whole program against a separate service.
        thread) dir="$builddir-tsan"; options=(-Db_sanitize=thread -Db_lundef=false "${sanitized_code[@]}")
                slowdown=5; everything=0; set_meson_test 2
                [[ $# -gt 0 ]] || tests=(--suite threads) ;;
    esac
    # The tests' own waits grow by the same factor (tests/test_support.hh).
    export MURMEL_TEST_SLOWDOWN="$slowdown"
    echo "=== $build build: $dir"
    start_phase
    configure_in "$dir" "${options[@]}"
    configured=$?
    end_phase "$build build: configure"
    if ((configured != 0)); then
        build_failed
        continue
    fi
    log_size="$(ninja_log_size "$dir")"
    ninja_offsets+=("$dir" "$log_size")
    start_phase
    build_for_tests "$dir" "$everything" "${tests[@]}"
    compiled=$?
    end_phase "$build build: compile and link"
    if ((compiled != 0)); then
        build_failed
        continue
    fi
    rebuilt=0
    [[ "$(ninja_log_size "$dir")" == "$log_size" ]] || rebuilt=1
    # Every pass runs on what was built above: `meson test` would build
    # every test program of the project first.
    run_pass "$dir" "" "on X11" \
        xvfb-run --auto-servernum --server-args="-screen 0 1600x1200x24 -nolisten tcp" \
        "${meson_test[@]}" -C "$dir" --timeout-multiplier "$slowdown" "${tests[@]}" || status=1

    # Tests that draw no window have no Wayland pass.
    if ((wayland)) && wayland_arguments "$dir" "${tests[@]}"; then
        run_pass "$dir" -wayland "on Wayland" \
            wayland_pass "$dir" "$slowdown" 1 "${wayland_tests[@]}" "${wayland_arguments[@]}" || status=1
    fi
    if ((wayland)); then
        mapfile -t scale_2 < <(scale_2_tests "$dir" "${tests[@]}")
        if ((${#scale_2[@]} > 0)); then
            run_pass "$dir" -waylandscale2 "on Wayland at scale 2" \
                wayland_pass "$dir" "$slowdown" 2 --setup waylandscale2 "${scale_2[@]}" || status=1
        fi
    fi
done

python3 "$here/time-table.py" "$phases" "${ninja_offsets[@]}"
rm -f "$phases"

python3 "$here/summarize-tests.py" "${logs[@]}" || status=1
exit $status

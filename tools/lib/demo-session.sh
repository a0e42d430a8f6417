#!/bin/bash
# Inside a private session bus: the demo service and the window. The demo's
# performance log and recordings live in a temporary directory that goes,
# with the demo service, when the window closes.
#   demo-session.sh window           until the window is closed
#   demo-session.sh snapshots DIR    the pages saved in DIR by snapshot mode;
#                                    prints the path of each PNG file
set -euo pipefail
source "$(dirname "$0")/build.sh"
mode="$1"

scratch="$(mktemp -d "${TMPDIR:-/tmp}/murmel-demo.XXXXXX")"
export TMPDIR="$scratch"                  # the demo service keeps its recordings below
export XDG_STATE_HOME="$scratch/state"    # where the window reads the performance log

demo_pid=""
clean_up() {
    if [[ -n "$demo_pid" ]]; then
        kill "$demo_pid" 2>/dev/null || true
        wait "$demo_pid" 2>/dev/null || true
    fi
    rm -rf "$scratch"
}
trap clean_up EXIT

coproc DEMO { exec "$builddir/tools/murmel-demo-service" --restart succeeds --dictate-every 8 \
    --state-dir "$XDG_STATE_HOME" --write-recordings; }
demo_pid=$DEMO_PID

# Its first line says it owns its name on the bus; wait for it, 20 s at most.
line=""
if ! IFS= read -r -t 20 line <&"${DEMO[0]}" || [[ "$line" != *"ready on"* ]]; then
    echo "the demo service did not start${line:+: $line}" >&2
    exit 1
fi

if [[ "$mode" == window ]]; then
    "$builddir/src/murmel-gui"
    exit
fi

directory="$2"
mkdir -p "$directory"
rm -f "$directory"/{overview,history,speed,snippets}.png
# Snapshot mode closes the window by itself once the pages are saved; the
# guard only stops a run that hangs. A private X server has no
# accessibility bus to look for.
status=0
GTK_A11Y=none MURMEL_GUI_SNAPSHOT="$directory" timeout 120 "$builddir/src/murmel-gui" \
    2>"$scratch/window.log" || status=$?
failed=0
while IFS= read -r line; do
    case "$line" in
        "snapshot: "*) echo "${line#snapshot: }" ;;
        "snapshot "*) echo "$line" >&2; failed=1 ;;
        *) echo "$line" >&2 ;;
    esac
done <"$scratch/window.log"
if [[ $status -ne 0 ]]; then
    echo "murmel-gui ended with status $status" >&2
    exit 1
fi
exit $failed

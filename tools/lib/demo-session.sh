#!/bin/bash
# Inside a private session bus: the demo service and the window.
#   demo-session.sh window               until the window is closed
#   demo-session.sh screenshot FILE.png  once the window has its data
set -euo pipefail
source "$(dirname "$0")/build.sh"
mode="$1"

coproc DEMO { exec "$builddir/tools/murmel-demo-service" --restart succeeds --dictate-every 8 --log-calls; }
demo_pid=$DEMO_PID
# Stop what was started, and wait, so the bus outlives its clients.
stop_all() {
    kill "$@" 2>/dev/null || true
    wait "$@" 2>/dev/null || true
}
trap 'stop_all $demo_pid' EXIT

# Reads the demo service's lines until one matches, within 20 s.
await_line() {
    local line
    while IFS= read -r -t 20 line <&"${DEMO[0]}"; do
        [[ "$line" == *"$1"* ]] && return 0
    done
    echo "the demo service did not say \"$1\" in time" >&2
    return 1
}

await_line "ready on"

if [[ "$mode" == window ]]; then
    "$builddir/src/murmel-gui"
    exit
fi

# A private X server has no accessibility bus to look for.
GTK_A11Y=none MURMEL_GUI_SNAPSHOT_WIDTH=1080 "$builddir/src/murmel-gui" &
gui_pid=$!
trap 'stop_all $gui_pid $demo_pid' EXIT
# The window's first refresh ends with this call; then let it draw.
await_line "call GetKeepRecordings"
sleep 1
gst-launch-1.0 -q ximagesrc num-buffers=1 use-damage=false show-pointer=false ! videoconvert ! pngenc ! filesink location="$2"

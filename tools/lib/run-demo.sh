#!/bin/bash
# Runs inside the build environment; see tools/demo.
set -euo pipefail
source "$(dirname "$0")/build.sh"
build_project >&2

gui="$builddir/src/murmel-gui"
session="$(dirname "$0")/demo-session.sh"

if [[ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]]; then
    if gdbus call --session --dest org.murmel.Service1 --object-path /org/murmel/Service1 \
            --method org.murmel.Service1.GetStatus >/dev/null 2>&1; then
        echo "murmeld answers on the session bus: showing it" >&2
        exec "$gui"
    fi
    echo "no murmeld on the session bus: showing the demo service" >&2
    exec dbus-run-session -- bash "$session" window
fi

screenshot="$(realpath -m "${1:-$builddir/demo.png}")"
xvfb-run --auto-servernum --server-args="-screen 0 1080x700x24 -nolisten tcp" \
    dbus-run-session -- bash "$session" screenshot "$screenshot"
echo "no desktop here: the window was drawn in a private X server; screenshot: $screenshot"

#!/bin/bash
# Runs inside the build environment; see tools/demo.
set -euo pipefail
source "$(dirname "$0")/build.sh"
build_project >&2

gui="$builddir/src/murmel-gui"
# The build's catalogues, so that the window speaks the desktop's language
# uninstalled.
export MURMEL_GUI_LOCALEDIR="${MURMEL_GUI_LOCALEDIR:-$(realpath "$builddir/po")}"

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

snapshots="$(realpath -m "${1:-$builddir/demo-snapshots}")"
echo "no desktop here: drawing the window in a private X server" >&2
xvfb-run --auto-servernum --server-args="-screen 0 1280x1024x24 -nolisten tcp" \
    dbus-run-session -- bash "$session" snapshots "$snapshots"

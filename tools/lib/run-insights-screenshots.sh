#!/bin/bash
# Runs inside the build environment; see tools/insights-screenshots.
set -euo pipefail
source "$(dirname "$0")/build.sh"
configure_in "$builddir" >&2
# Only what the pictures need: the window, the demo service, the German
# catalogue and a German locale (generated, as for the tests).
meson compile -C "$builddir" src/murmel-gui tools/murmel-demo-service murmel-gui-gmo tests/de_DE.UTF-8 >&2

pictures="$1"
mkdir -p "$pictures"
export MURMEL_GUI_LOCALEDIR="$(realpath "$builddir/po")"
export LOCPATH="$(realpath "$builddir/tests")"
# Two pages first, so that the history has arrived when Insights is drawn.
export MURMEL_GUI_SNAPSHOT_PAGES=overview,history,insights
session="$(dirname "$0")/demo-session.sh"
scratch="$(mktemp -d "${TMPDIR:-/tmp}/murmel-insights.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT

# picture NAME [VARIABLE=VALUE...]: one run of snapshot mode.
picture() {
    local name="$1"; shift
    rm -f "$scratch/insights.png"
    env "$@" xvfb-run --auto-servernum --server-args="-screen 0 1280x1024x24 -nolisten tcp" \
        dbus-run-session -- bash "$session" snapshots "$scratch" >/dev/null
    mv "$scratch/insights.png" "$pictures/$name"
    echo "$pictures/$name"
}

picture insights.png LC_ALL=C.UTF-8
picture insights-dark.png LC_ALL=C.UTF-8 ADW_DEBUG_COLOR_SCHEME=prefer-dark
picture insights-de.png LC_ALL=de_DE.UTF-8

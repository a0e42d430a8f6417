#!/bin/bash
# Installs the build into a scratch root and checks that it holds what a
# desktop needs (program, launcher entry, software-centre metadata, both
# icons, the German catalogue), that the launcher entry and the description
# are translated, and that both pass their validators without a remark.
#   check_install.sh BUILD_DIR
set -euo pipefail
build="$1"
root="$(mktemp -d)"
trap 'rm -rf "$root"' EXIT

meson install -C "$build" --destdir "$root" --no-rebuild --quiet >/dev/null

status=0
installed() {
    local found
    found="$(find "$root" -path "*/$1" -print -quit)"
    if [[ -z "$found" ]]; then
        echo "not installed: $1" >&2
        status=1
    fi
    printf '%s' "$found"
}

installed bin/murmel-gui >/dev/null
desktop="$(installed share/applications/org.murmel.gui.desktop)"
metainfo="$(installed share/metainfo/org.murmel.gui.metainfo.xml)"
installed share/icons/hicolor/scalable/apps/org.murmel.gui.svg >/dev/null
installed share/icons/hicolor/symbolic/apps/org.murmel.gui-symbolic.svg >/dev/null
installed share/locale/de/LC_MESSAGES/murmel-gui.mo >/dev/null
[[ $status -eq 0 ]] || exit 1

# The launcher entry and the description carry the translations.
for translated in 'GenericName[de]=Diktat' 'Comment[de]=Den murmel-Diktatdienst beobachten und steuern' 'Keywords[de]='; do
    if ! grep -qF "$translated" "$desktop"; then
        echo "the launcher entry lacks $translated" >&2
        status=1
    fi
done
if ! grep -qF '<summary xml:lang="de">Ihren lokalen Diktatdienst beobachten und steuern</summary>' "$metainfo"; then
    echo "the software-centre description has no German summary" >&2
    status=1
fi


# desktop-file-validate exits 0 on hints and warnings; any remark fails here.
remarks="$(desktop-file-validate "$desktop" 2>&1)" || status=1
if [[ -n "$remarks" ]]; then
    echo "$remarks" >&2
    status=1
fi
appstreamcli validate --no-net --pedantic "$metainfo" >&2 || status=1
exit $status

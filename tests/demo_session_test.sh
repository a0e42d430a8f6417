#!/bin/bash
# The demo command's session without a desktop, as tools/demo runs it: the
# paths of the four snapshots printed, PNG files there, and neither a process
# nor a temporary file of the session left once it has ended.
#   demo_session_test.sh SOURCE_ROOT BUILD_DIR
set -euo pipefail
source_root="$1"
build_dir="$2"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir "$work/tmp"

fail() {
    echo "FAIL: $*"
    echo "--- standard error of the session:"
    cat "$work/stderr"
    exit 1
}

printed="$(cd "$source_root" && TMPDIR="$work/tmp" MURMEL_BUILDDIR="$build_dir" \
    dbus-run-session -- bash tools/lib/demo-session.sh snapshots "$work/shots" 2>"$work/stderr")" \
    || fail "the session failed"

expected="$(printf '%s\n' "$work/shots/overview.png" "$work/shots/history.png" \
    "$work/shots/speed.png" "$work/shots/snippets.png")"
[[ "$printed" == "$expected" ]] || fail "printed: $printed"

for page in overview history speed snippets; do
    file="$work/shots/$page.png"
    [[ "$(head -c 8 "$file" | od -An -tx1 | tr -d ' \n')" == 89504e470d0a1a0a ]] || fail "$file is no PNG file"
done

leftovers="$(ls -A "$work/tmp")"
[[ -z "$leftovers" ]] || fail "left in the temporary directory: $leftovers"
# The demo service was started with paths below $work/tmp.
if pgrep -f "$work/tmp" >/dev/null; then
    fail "processes of the session still run: $(pgrep -af "$work/tmp")"
fi
echo "ok: four snapshots, nothing left behind"

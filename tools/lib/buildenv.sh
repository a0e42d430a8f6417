# Sourced by the commands under tools/. Decides where the project builds:
# directly on the host when it has everything, otherwise inside a Debian 13
# root created once with mmdebstrap and entered with chroot in a private
# mount namespace.
#
# After `buildenv_prepare`, `buildenv_exec CMD...` runs CMD in the build
# environment with the working directory unchanged.

set -euo pipefail

TOOLS_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
SOURCE_ROOT="$(cd "$TOOLS_DIR/.." && pwd)"
PACKAGE_LIST="$TOOLS_DIR/buildroot-packages.txt"
BUILDROOT="${MURMEL_BUILDROOT:-/var/cache/murmel-gui/buildroot}"
BUILDROOT_STAMP=".murmel-gui-packages.sha256"

say() { printf '%s: %s\n' "$(basename "$0")" "$*" >&2; }
die() { say "$*"; exit 1; }

buildroot_packages() {
    grep -v -e '^[[:space:]]*#' -e '^[[:space:]]*$' "$PACKAGE_LIST"
}

package_list_hash() {
    sha256sum "$PACKAGE_LIST" | cut -d' ' -f1
}

# The host is enough when it has the libraries at the minimum versions, the
# build tools and what the tests start (Xvfb, weston, dbus-daemon, GoogleTest).
host_is_enough() {
    [[ "${MURMEL_FORCE_BUILDROOT:-}" == 1 ]] && return 1
    command -v pkg-config >/dev/null || return 1
    pkg-config --atleast-version=4.10 gtk4 2>/dev/null || return 1
    pkg-config --atleast-version=1.4 libadwaita-1 2>/dev/null || return 1
    pkg-config --exists gio-2.0 gstreamer-1.0 cairo pangocairo gtest gmock nlohmann_json simdjson benchmark xtst 2>/dev/null || return 1
    local tool
    for tool in meson ninja c++ Xvfb xvfb-run xauth weston dbus-daemon pulseaudio desktop-file-validate appstreamcli; do
        command -v "$tool" >/dev/null || return 1
    done
    echo 'int main() { return __cplusplus >= 202002L ? 0 : 1; }' \
        | c++ -std=c++20 -x c++ -o /dev/null - 2>/dev/null || return 1
}

ensure_mmdebstrap() {
    command -v mmdebstrap >/dev/null && return
    say "installing mmdebstrap on the host"
    apt-get update -q >&2
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q mmdebstrap >&2
}

create_buildroot() {
    ensure_mmdebstrap
    local staging="$BUILDROOT.new" hash
    # The list as it was when the root was made, should it change meanwhile.
    hash="$(package_list_hash)"
    rm -rf "$staging"
    mkdir -p "$(dirname "$BUILDROOT")"
    say "creating the Debian 13 build root in $BUILDROOT (a few minutes, once)"
    mmdebstrap --variant=apt --include="$(buildroot_packages | paste -sd,)" \
        trixie "$staging" >&2
    echo "$hash" > "$staging/$BUILDROOT_STAMP"
    mv "$staging" "$BUILDROOT"
}

# Brings an existing root to exactly the listed packages (plus what they
# need): the listed ones are installed and marked manual, everything else
# becomes removable.
update_buildroot() {
    say "package list changed: updating the build root"
    local packages
    packages="$(buildroot_packages | paste -sd' ')"
    run_in_buildroot / sh -ec "
        export DEBIAN_FRONTEND=noninteractive
        apt-get update -q
        apt-get install -y -q $packages
        apt-mark showmanual | xargs -r apt-mark auto >/dev/null
        apt-mark manual $packages >/dev/null
        apt-get autoremove -y -q --purge
        apt-get clean" >&2
    package_list_hash > "$BUILDROOT/$BUILDROOT_STAMP"
}

prepare_buildroot() {
    [[ $(id -u) -eq 0 ]] || die "this host lacks GTK >= 4.10 or libadwaita >= 1.4 (or the build tools); creating the Debian 13 build root needs root"
    if [[ ! -f "$BUILDROOT/$BUILDROOT_STAMP" ]]; then
        create_buildroot
    elif [[ "$(cat "$BUILDROOT/$BUILDROOT_STAMP")" != "$(package_list_hash)" ]]; then
        update_buildroot
    fi
    # A session bus refuses to start without a machine id.
    run_in_buildroot / dbus-uuidgen --ensure
}

# run_in_buildroot DIR CMD... — CMD inside the root, in DIR. The mounts live
# in a private namespace, so none outlives the command. The host's desktop
# (X11 and Wayland sockets, session bus) stays outside unless
# MURMEL_SHARE_DESKTOP=1 asks to let the command show a window there.
# Compilers run through ccache (Meson picks it up); its cache lives in the
# root, shared by every checkout, whose paths it takes relative to the
# checkout, so a fresh clone compiles what an earlier one did from the cache.
run_in_buildroot() {
    local workdir="$1"; shift
    local -a shared=() keep=()
    if [[ "${MURMEL_SHARE_DESKTOP:-}" == 1 ]]; then
        [[ -n "${DISPLAY:-}" && -d /tmp/.X11-unix ]] && shared+=(/tmp/.X11-unix)
        [[ -n "${XAUTHORITY:-}" && -f "$XAUTHORITY" ]] && shared+=("$XAUTHORITY")
        [[ -n "${XDG_RUNTIME_DIR:-}" && -d "$XDG_RUNTIME_DIR" ]] && shared+=("$XDG_RUNTIME_DIR")
        keep=(DISPLAY WAYLAND_DISPLAY XDG_RUNTIME_DIR XAUTHORITY DBUS_SESSION_BUS_ADDRESS)
    fi
    local -a unset_desktop=()
    local variable
    for variable in DBUS_SESSION_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY XDG_RUNTIME_DIR XAUTHORITY; do
        [[ " ${keep[*]} " == *" $variable "* ]] || unset_desktop+=(-u "$variable")
    done
    unshare --mount --propagation private -- /bin/bash -ec '
        root="$1"; src="$2"; workdir="$3"; shared="$4"; unset_flags="$5"; shift 5
        mount --rbind /proc "$root/proc"
        mount --rbind /dev "$root/dev"
        mount --rbind /sys "$root/sys"
        mkdir -p "$root$src"
        mount --bind "$src" "$root$src"
        while IFS= read -r path; do
            [[ -n "$path" ]] || continue
            if [[ -d "$path" ]]; then mkdir -p "$root$path"; else mkdir -p "$(dirname "$root$path")"; touch "$root$path"; fi
            mount --bind "$path" "$root$path"
        done <<< "$shared"
        exec chroot "$root" /usr/bin/env $unset_flags \
            PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
            HOME=/root LANG=C.UTF-8 LC_ALL=C.UTF-8 \
            CCACHE_DIR=/var/cache/ccache CCACHE_BASEDIR="$src" CCACHE_NOHASHDIR=1 \
            CCACHE_MAXSIZE=8G \
            /bin/sh -c "cd \"\$0\" && exec \"\$@\"" "$workdir" "$@"
    ' buildenv "$BUILDROOT" "$SOURCE_ROOT" "$workdir" "$(printf '%s\n' "${shared[@]}")" "${unset_desktop[*]}" "$@"
}

BUILDENV_KIND=""

buildenv_prepare() {
    if host_is_enough; then
        BUILDENV_KIND=host
    else
        BUILDENV_KIND=buildroot
        prepare_buildroot
    fi
}

buildenv_exec() {
    case "$BUILDENV_KIND" in
        host) "$@" ;;
        buildroot)
            case "$PWD/" in
                "$SOURCE_ROOT"/*) ;;
                *) die "run this from inside the checkout ($SOURCE_ROOT)" ;;
            esac
            run_in_buildroot "$PWD" "$@" ;;
        *) die "buildenv_prepare was not called" ;;
    esac
}

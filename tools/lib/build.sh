# Sourced inside the build environment: configures a build directory once
# and brings it up to date. Sets `builddir`, the normal build's directory.
builddir="${MURMEL_BUILDDIR:-build}"

# configure_in DIR [MESON SETUP OPTIONS...]: once per build directory.
configure_in() {
    local dir="$1"; shift
    [[ -f "$dir/build.ninja" ]] || meson setup "$dir" "$@"
}

# build_in DIR [MESON SETUP OPTIONS...]
build_in() {
    configure_in "$@" && meson compile -C "$1"
}

build_project() {
    build_in "$builddir"
}

# Sourced inside the build environment: configures the build directory once
# and brings the build up to date. Sets `builddir`.
builddir="${MURMEL_BUILDDIR:-build}"

build_project() {
    if [[ ! -f "$builddir/build.ninja" ]]; then
        meson setup "$builddir" || return 1
    fi
    meson compile -C "$builddir"
}

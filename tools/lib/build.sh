# Sourced inside the build environment: configures a build directory once
# and brings it up to date. Sets `builddir`, the normal build's directory.
builddir="${MURMEL_BUILDDIR:-build}"

# Whether a configured build directory turns warnings into errors.
warnings_are_errors() {
    python3 -c 'import json, sys
options = {option["name"]: option["value"] for option in json.load(open(sys.argv[1]))}
sys.exit(0 if options.get("werror") else 1)' "$1/meson-info/intro-buildoptions.json" 2>/dev/null
}

# configure_in DIR [MESON SETUP OPTIONS...]: once per build directory. The
# project's own code builds without a warning: every build here treats them
# as errors, also one configured before it did.
configure_in() {
    local dir="$1"; shift
    if [[ ! -f "$dir/build.ninja" ]]; then
        meson setup "$dir" --werror "$@"
    elif ! warnings_are_errors "$dir"; then
        meson configure "$dir" -Dwerror=true
    fi
}

# build_in DIR [MESON SETUP OPTIONS...]
build_in() {
    configure_in "$@" && meson compile -C "$1"
}

build_project() {
    build_in "$builddir"
}

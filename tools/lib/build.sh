# Sourced inside the build environment: configures a build directory once
# and brings it up to date. Sets `builddir`, the normal build's directory.
builddir="${MURMEL_BUILDDIR:-build}"

# Whether a configured build directory has every -Dname=value given.
has_options() {
    local dir="$1"; shift
    python3 -c 'import json, sys
options = {option["name"]: option["value"] for option in json.load(open(sys.argv[1]))}
def same(name, wanted):
    value = options.get(name)
    if isinstance(value, list):
        return value == [part for part in wanted.split(",") if part]
    if isinstance(value, bool):
        return value == (wanted == "true")
    return str(value) == wanted
sys.exit(0 if all(same(*argument[2:].split("=", 1)) for argument in sys.argv[2:]) else 1)' \
        "$dir/meson-info/intro-buildoptions.json" "$@" 2>/dev/null
}

# configure_in DIR [MESON SETUP OPTIONS...]: once per build directory, and
# again when the options asked for have changed. The project's own code
# builds without a warning: every build here treats them as errors, also
# one configured before it did.
configure_in() {
    local dir="$1"; shift
    if [[ ! -f "$dir/build.ninja" ]]; then
        meson setup "$dir" --werror "$@"
        return
    fi
    if ! has_options "$dir" -Dwerror=true "$@"; then
        meson configure "$dir" -Dwerror=true "$@"
    fi
}

# build_in DIR [MESON SETUP OPTIONS...]
build_in() {
    configure_in "$@" && meson compile -C "$1"
}

build_project() {
    build_in "$builddir"
}

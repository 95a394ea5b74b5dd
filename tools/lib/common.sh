# shellcheck shell=sh disable=SC2034,SC2154
# What the commands in tools/ share; sourced, never run, from the top of
# the checkout (each command cd's there first):
#   jobs, tjobs          build jobs, and test jobs, twice as many (the end-to-end tests wait
#                        on one-second timers, not on the CPU)
#   tests_python         the interpreter the tests run under
#   cache_value DIR NAME a value from a build's CMake cache
#   step NAME CMD...     one step: its log, one line, the log's tail on failure
#   arches               the architectures there are cross presets for
#   cross_configure ARCH the package build for ARCH, configured
#   debian_flags ARCH    Debian's build flags for ARCH, in the environment

jobs=$(nproc 2>/dev/null || echo 2)
tjobs=$((jobs * 2 < 8 ? 8 : jobs * 2))

# The system's python3, which tools/setup installs, not one a version manager
# put first on PATH; CMake's rule for the end-to-end tests is the same, and
# a build configured with -DCFGPROBE_PYTHON=PATH names another.
tests_python() {
    chosen=$(cache_value build/ci CFGPROBE_PYTHON)
    if [ -n "$chosen" ] && [ -x "$chosen" ]; then
        echo "$chosen"
    elif [ -x /usr/bin/python3 ]; then
        echo /usr/bin/python3
    else
        command -v python3 || echo python3
    fi
}

# cache_value BUILD-DIR NAME: a value from that build's CMake cache, or nothing.
cache_value() {
    sed -n "s/^$2:[A-Z]*=//p" "$1/CMakeCache.txt" 2>/dev/null || true
}

# step NAME COMMAND...: runs COMMAND with its output in $step_logs/NAME.log
# and prints one line, led by $step_prefix (and named $step_label when set,
# NAME otherwise): "ok (N s)", with the line COMMAND left in
# $step_logs/NAME.note if any; "skipped (N s): REASON" when COMMAND exits 77
# (its last "SKIP: " line); "FAILED (N s)" and the log's last lines, which
# sets step_status to 1 and returns 1.
step_status=0
step() {
    step_name=$1
    shift
    step_start=$(date +%s)
    rm -f "$step_logs/$step_name.note"
    step_rc=0
    "$@" >"$step_logs/$step_name.log" 2>&1 </dev/null || step_rc=$?
    step_secs=$(($(date +%s) - step_start))
    step_what="$step_prefix${step_label:-$step_name}"
    step_label=
    if [ "$step_rc" -eq 0 ]; then
        step_note=
        [ -s "$step_logs/$step_name.note" ] && step_note=", $(cat "$step_logs/$step_name.note")"
        echo "$step_what: ok ($step_secs s)$step_note"
    elif [ "$step_rc" -eq 77 ]; then
        echo "$step_what: skipped ($step_secs s): $(sed -n 's/^SKIP: //p' "$step_logs/$step_name.log" | tail -n 1)"
    else
        echo "$step_what: FAILED, exit $step_rc ($step_secs s); last lines of $step_logs/$step_name.log:"
        tail -n 15 "$step_logs/$step_name.log" | sed 's/^/    | /'
        step_status=1
        return 1
    fi
}

# The architectures cross builds are made for, with their presets in
# CMakePresets.json and their compilers and emulator in cmake/cross.cmake.
arches="s390x armhf arm64"

# cross_configure ARCH [CMAKE-ARGS...]: configures build/package-ARCH
# afresh from the ARCH preset (cmake/cross.cmake), with the flags Debian's
# own build for ARCH uses, and sets cross_dir, triplet and emulator (empty
# where qemu-user is missing). Where a cross compiler is missing it fails
# with the one line saying so.
cross_configure() {
    cross_dir=build/package-$1
    mkdir -p "$cross_dir"
    debian_flags "$1"
    rm -f "$cross_dir/CMakeCache.txt"
    if ! cmake --preset "$@" >"$cross_dir/configure.log" 2>&1; then
        sed -n 's/^ *\(cross: .*\)/\1/p' "$cross_dir/configure.log" | grep . >&2 ||
            tail -n 15 "$cross_dir/configure.log" >&2
        return 1
    fi
    triplet=$(cache_value "$cross_dir" CFGPROBE_TRIPLET)
    emulator=$(cache_value "$cross_dir" CFGPROBE_EMULATOR)
}

# debian_flags ARCH: the compiler and linker flags dpkg-buildflags gives a
# package build for ARCH (_FORTIFY_SOURCE, stack protector, RELRO...), in
# the environment where CMake takes them from on a first configure.
debian_flags() {
    CXXFLAGS="$(DEB_HOST_ARCH=$1 dpkg-buildflags --get CPPFLAGS) $(DEB_HOST_ARCH=$1 dpkg-buildflags --get CXXFLAGS)"
    LDFLAGS="$(DEB_HOST_ARCH=$1 dpkg-buildflags --get LDFLAGS)"
    export CXXFLAGS LDFLAGS
}

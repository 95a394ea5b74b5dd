#!/bin/sh
# tools/test-kernel refuses what it cannot run before it makes anything:
# a release it has no kernel for, a missing or extra argument, a case count
# or seed that is not a number; each with exit status 2 and one line.
#   test_kernel_test.sh SOURCE-DIR
set -eu
src=$(cd "$1" && pwd)
scratch=$(mktemp -d)
# dash runs no EXIT trap when a signal ends it: each signal has its own.
trap 'rm -rf "$scratch"' EXIT
trap 'trap - EXIT; rm -rf "$scratch"; exit 130' INT
trap 'trap - EXIT; rm -rf "$scratch"; exit 143' TERM
trap 'trap - EXIT; rm -rf "$scratch"; exit 129' HUP
fail() {
    echo "FAIL: $*"
    exit 1
}
# Only what the script needs to refuse: were a bad call taken, it would
# stop at its missing qemu (exit 1), never boot a VM from the test suite.
mkdir "$scratch/bin"
for tool in sh dirname nproc sed id cat; do
    ln -s "$(command -v "$tool")" "$scratch/bin/$tool"
done
usage="usage: tools/test-kernel 12|13|forky | --drop-cache"
# refused WANT-LINE [VAR=VALUE...] -- ARGS...: exit 2, WANT-LINE alone on
# stderr, nothing on stdout, no log directory made.
refused() {
    want=$1
    shift
    vars=
    while [ "$1" != -- ]; do vars="$vars $1"; shift; done
    shift
    rc=0
    # shellcheck disable=SC2086
    env PATH="$scratch/bin" $vars "$src/tools/test-kernel" "$@" >"$scratch/out" 2>"$scratch/err" || rc=$?
    [ "$rc" -eq 2 ] || fail "test-kernel $* ($vars): exit $rc, not 2: $(cat "$scratch/out" "$scratch/err")"
    [ "$(cat "$scratch/err")" = "$want" ] || fail "test-kernel $* ($vars) said '$(cat "$scratch/err")', not '$want'"
    [ ! -s "$scratch/out" ] || fail "test-kernel $* ($vars) printed: $(cat "$scratch/out")"
}
for r in 11 14 testing sid "" -h; do
    [ ! -e "$src/build/test-kernel-$r" ] || continue
    refused "$usage" -- "$r"
    [ ! -e "$src/build/test-kernel-$r" ] || fail "test-kernel '$r' made build/test-kernel-$r"
done
refused "$usage" --
refused "$usage" -- 12 13
refused "test-kernel: CFGPROBE_DIFF_CASES is not a number: 3e2" CFGPROBE_DIFF_CASES=3e2 -- 12
refused "test-kernel: CFGPROBE_DIFF_CASES is not a number: 0x10" CFGPROBE_DIFF_CASES=0x10 -- 13
refused "test-kernel: CFGPROBE_DIFF_SEED is not a number: -1" CFGPROBE_DIFF_SEED=-1 -- forky
echo "test-kernel: refused each bad call with its one line"

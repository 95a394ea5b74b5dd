#!/bin/sh
# The package builds whatever version debian/changelog's newest entry
# gives it: a binNMU, an NMU, a backport or a stable update of the
# checkout's commit each builds (dpkg-buildpackage -b, without the tests,
# from the upstream tarball tools/release makes and debian/ with that entry
# on top, all at once), names its .deb after that version, and installs a
# cfgprobe whose version line is the upstream version, CMake's project().
#   changelog_test.sh SOURCE-DIR
set -eu
src=$(cd "$1" && pwd)
for tool in dpkg-buildpackage dpkg-deb dh git timeout; do
    command -v "$tool" >/dev/null 2>&1 || { echo "SKIP: $tool missing (tools/setup test installs dpkg-dev, debhelper and git)"; exit 77; }
done
git -C "$src" rev-parse --verify -q HEAD >/dev/null || { echo "SKIP: $src is no git checkout"; exit 77; }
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
upstream=$(sed -n 's/^project(cfgprobe VERSION \([0-9][0-9.]*\) .*/\1/p' "$src/CMakeLists.txt")
base=$(git -C "$src" show HEAD:debian/changelog | dpkg-parsechangelog -l- -S Version)
arch=$(dpkg --print-architecture)
tarball=$("$src/tools/release" HEAD "$scratch") || fail "tools/release"

# What each kind of upload puts on top: "what;version;distribution;options;text".
entries() {
    cat <<EOF
binNMU;$base+b1;unstable;urgency=low, binary-only=yes;Binary-only non-maintainer upload for $arch; no source changes.
NMU;${base%-*}-${base##*-}.1;unstable;urgency=medium;Non-maintainer upload.
NMU, as +nmu1;$base+nmu1;unstable;urgency=medium;Non-maintainer upload.
backport;$base~bpo12+1;bookworm-backports;urgency=medium;Rebuild for bookworm-backports.
stable update;$base+deb13u1;trixie;urgency=medium;A stable update for trixie.
EOF
}
# build N VERSION DIST OPTIONS TEXT: the tree with that entry, built.
build() {
    tree=$scratch/$1/cfgprobe-$upstream
    mkdir -p "$scratch/$1"
    tar -C "$scratch/$1" -xzf "$tarball"
    git -C "$src" archive --format=tar HEAD debian | tar -C "$tree" -xf -
    {
        printf 'cfgprobe (%s) %s; %s\n\n  * %s\n\n -- A Tester <tester@example.org>  %s\n\n' \
            "$2" "$3" "$4" "$5" "$(date -R -d @1798243200)"
        git -C "$src" show HEAD:debian/changelog
    } >"$tree/debian/changelog"
    cd "$tree"
    DEB_BUILD_OPTIONS="nocheck parallel=4" timeout 600 dpkg-buildpackage -us -uc -b -Pnocheck
}
n=0
entries >"$scratch/entries"
while IFS=';' read -r what version dist options text; do
    n=$((n + 1))
    (build "$n" "$version" "$dist" "$options" "$text") >"$scratch/$n.log" 2>&1 &
    echo "$!" >"$scratch/$n.pid"
done <"$scratch/entries"
status=0
n=0
while IFS=';' read -r what version dist options text; do
    n=$((n + 1))
    rc=0
    wait "$(cat "$scratch/$n.pid")" || rc=$?
    deb=$scratch/$n/cfgprobe_${version}_$arch.deb
    if [ "$rc" -ne 0 ] || [ ! -f "$deb" ]; then
        tail -n 20 "$scratch/$n.log"
        echo "FAIL: the $what entry, $version, does not build (exit $rc)"
        status=1
        continue
    fi
    got=$(dpkg-deb -f "$deb" Version)
    [ "$got" = "$version" ] || { echo "FAIL: the $what build is version $got, not $version"; status=1; continue; }
    dpkg-deb -x "$deb" "$scratch/$n/root"
    line=$("$scratch/$n/root/usr/bin/cfgprobe" 2>&1 | head -n 1) || true
    [ "$line" = "cfgprobe: version $upstream" ] ||
        { echo "FAIL: the $what build's cfgprobe says '$line', not 'cfgprobe: version $upstream'"; status=1; continue; }
    zcat "$scratch/$n/root/usr/share/doc/cfgprobe/changelog.Debian"*.gz | grep -q "^cfgprobe ($version) " ||
        { echo "FAIL: the $what build's installed changelog has no $version entry"; status=1; continue; }
    echo "ok: $what, $version ($dist): built, and its cfgprobe says version $upstream"
done <"$scratch/entries"
[ "$status" -eq 0 ] || exit 1
echo "changelog entries: $n kinds of upload each build, the version line the upstream $upstream"

#!/bin/sh
# The Debian package tools/package made, checked: its contents, metadata,
# maintainer scripts (sh -n, shellcheck) and lintian's verdict on its
# .changes (source and binary, pedantic), the binary it installs run from a
# scratch root; then the same commit built twice more, both of which must
# succeed and give the same bytes (the .deb, the .dsc and the upstream
# tarball): once by dpkg-buildpackage in a clone's own tree beside the
# tarball tools/release made there (its build/ left out of the source
# package), once by tools/package from another clone, in other
# directories, at other times, with other umasks, time zones, locales and
# job counts. Where the checkout has no uncommitted change, the package
# tools/package made must be those bytes too.
#   package_test.sh SOURCE-DIR DEB
set -eu
src=$(cd "$1" && pwd)
deb=$2
for tool in dpkg-buildpackage dpkg-deb dh lintian git shellcheck; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "SKIP: $tool missing (tools/setup test installs dpkg-dev, debhelper, lintian, git and shellcheck)"
        exit 77
    fi
done
scratch=$(mktemp -d)
# dash runs no EXIT trap when a signal ends it: each signal has its own.
trap 'rm -rf "$scratch"' EXIT
trap 'rm -rf "$scratch"; exit 130' INT
trap 'rm -rf "$scratch"; exit 143' TERM
trap 'rm -rf "$scratch"; exit 129' HUP
# lintian leaves its own scratch directories in TMPDIR.
export TMPDIR="$scratch"
fail() {
    echo "FAIL: $*"
    exit 1
}

dpkg-deb -c "$deb" >"$scratch/contents"
for f in ./usr/bin/cfgprobe ./usr/bin/cfgprobe-mktemplate ./usr/share/man/man1/cfgprobe.1.gz \
    ./usr/share/man/man1/cfgprobe-mktemplate.1.gz ./usr/share/doc/cfgprobe/copyright \
    ./usr/share/doc/cfgprobe/changelog.Debian.gz ./usr/share/cfgprobe/templates/dhcp-inform.bin; do
    grep -q " $f\$" "$scratch/contents" || { cat "$scratch/contents"; fail "missing from package: $f"; }
done
# The templates are data, not documentation that minimal images drop.
if grep -q '/usr/share/doc/cfgprobe/templates/' "$scratch/contents"; then
    fail "templates under /usr/share/doc"
fi
for field in Package Version Architecture Maintainer Description Depends Section; do
    dpkg-deb -f "$deb" "$field" | grep -q . || fail "empty control field: $field"
done
[ "$(dpkg-deb -f "$deb" Multi-Arch)" = foreign ] || fail "Multi-Arch: $(dpkg-deb -f "$deb" Multi-Arch)"
# Depends: setcap, which the postinst runs; the template builder's
# interpreter; the C library at the version dpkg-shlibdeps found the
# binary needs.
depends=$(dpkg-deb -f "$deb" Depends)
echo "$depends" | grep -Eq '^libcap2-bin, python3, libc6 \(>= [0-9.]+\)$' || fail "Depends: $depends"
dpkg-deb -e "$deb" "$scratch/control"
# The post-install step gives the one capability to the binary the package
# ships (tests/postinst_test.sh runs it); every maintainer script is sh.
# shellcheck disable=SC2016
grep -q 'setcap cap_net_bind_service=+ep "$binary"' "$scratch/control/postinst" &&
    grep -qx 'binary=/usr/bin/cfgprobe' "$scratch/control/postinst" || fail "postinst sets no cap_net_bind_service on /usr/bin/cfgprobe"
for script in preinst postinst prerm postrm; do
    [ -f "$scratch/control/$script" ] || continue
    sh -n "$scratch/control/$script" || fail "$script: sh -n"
    shellcheck -s sh "$scratch/control/$script" || fail "$script: shellcheck"
done
dpkg-deb -x "$deb" "$scratch/root"
file "$scratch/root/usr/bin/cfgprobe" | grep -q ', stripped' || fail "binary not stripped"
zcat "$scratch/root/usr/share/man/man1/cfgprobe.1.gz" | grep -q '^\.I /usr/share/cfgprobe/templates/$' ||
    fail "man page FILES does not name /usr/share/cfgprobe/templates"
zcat "$scratch/root/usr/share/doc/cfgprobe/changelog.Debian.gz" | head -n 1 | grep -q "^cfgprobe ($(dpkg-deb -f "$deb" Version))" ||
    fail "the installed changelog is not debian/changelog"
set +e
out=$("$scratch/root/usr/bin/cfgprobe" 2>&1)
rc=$?
set -e
# The upstream version: no Debian revision.
version=$(dpkg-deb -f "$deb" Version)
upstream=$(echo "$version" | sed 's/^[0-9]*://; s/-[^-]*$//')
expected="cfgprobe: version $upstream
missing server name.
cfgprobe [-h] server-name [vendor-data-template-file]"
[ "$out" = "$expected" ] || fail "unexpected output: $out"
[ "$rc" -eq 1 ] || fail "exit status $rc, not 1"
# Errors and warnings fail; lintian's exit status alone would pass warnings.
# Every tag it shows, pedantic and informational ones too, is counted (the
# overridden ones, each with its reason, are in debian/source/lintian-overrides).
changes=${deb%.deb}.changes
lintian --pedantic -I --fail-on error,warning "$changes" >"$scratch/lintian" 2>&1 || { cat "$scratch/lintian"; fail "lintian"; }
# (Its note that it runs as root, and its N: lines, are no tags.)
grep -v -e '^running with root privileges' -e '^N: ' "$scratch/lintian" >"$scratch/tags" || true
echo "lintian on $(basename "$changes"): $(wc -l <"$scratch/tags") tags$(sed 's/^/; /' "$scratch/tags" | tr -d '\n')"

# Two more builds of the checkout's commit, without the tests (nocheck
# changes nothing in what is built).
git -C "$src" rev-parse --verify -q HEAD >/dev/null || { echo "SKIP: $src is no git checkout"; exit 77; }
commit=$(git -C "$src" rev-parse --short HEAD)
a=$scratch/a/cfgprobe
b=$scratch/another/deeper/path/cfgprobe-b
mkdir -p "$scratch/a" "$scratch/another/deeper/path" "$scratch/home-a" "$scratch/home-b"
(
    umask 022
    git clone -q "$src" "$a"
    cd "$a"
    # A build tree in the checkout is no source.
    mkdir -p build/ci && echo stale >build/ci/left-over
    export HOME="$scratch/home-a" TZ=UTC LC_ALL=C.UTF-8
    tools/release HEAD ..
    DEB_BUILD_OPTIONS="nocheck parallel=1" dpkg-buildpackage -us -uc -Pnocheck
) >"$scratch/a.log" 2>&1 || { tail -n 30 "$scratch/a.log"; fail "the build in a clone's own tree failed"; }
sleep 2  # a later time stamp for anything that takes one
(
    umask 077
    git clone -q "$src" "$b"
    cd "$b"
    env HOME="$scratch/home-b" TZ=Pacific/Kiritimati LC_ALL=C DEB_BUILD_OPTIONS="nocheck parallel=4" \
        tools/package
) >"$scratch/b.log" 2>&1 || { tail -n 30 "$scratch/b.log"; fail "tools/package in another clone failed"; }
name=$(basename "$deb")
deb_a=$scratch/a/$name
deb_b=$b/build/deb/$name
[ -f "$deb_a" ] && [ -f "$deb_b" ] || fail "a build made no $name"
for part in "cfgprobe_$upstream.orig.tar.gz" "cfgprobe_${version#*:}.debian.tar.xz"; do
    [ -f "$scratch/a/$part" ] || fail "the build in a clone's own tree made no $part"
    if tar -tf "$scratch/a/$part" | grep -q '^[^/]*/build/\|^build/'; then
        fail "the checkout's build/ is in the source package's $part"
    fi
done
# The upstream tarball is upstream's: no debian/ in it.
if tar -tzf "$scratch/a/cfgprobe_$upstream.orig.tar.gz" | grep -q '^[^/]*/debian/'; then
    fail "debian/ is in the upstream tarball"
fi
[ -z "$(git -C "$b" status --porcelain)" ] || fail "tools/package changed the checkout: $(git -C "$b" status --porcelain)"
same() {
    cmp -s "$1" "$2" && return 0
    echo "$1 and $2 differ"
    if command -v diffoscope >/dev/null 2>&1; then
        diffoscope --text - "$1" "$2" | head -n 80
    else
        echo "(diffoscope, where installed, says where)"
    fi
    return 1
}
dsc=cfgprobe_${version#*:}.dsc
orig=cfgprobe_$upstream.orig.tar.gz
same "$deb_a" "$deb_b" || fail "two builds of $commit differ"
# The source package: the .dsc names the two tarballs by their checksums.
same "$scratch/a/$dsc" "$b/build/deb/$dsc" || fail "the .dsc of two builds of $commit differ"
same "$scratch/a/$orig" "$b/build/deb/$orig" || fail "the upstream tarballs of two builds of $commit differ"
# Its debug symbols too, where the build makes them (not with noautodbgsym).
dbgsym=$(echo "$name" | sed 's/^cfgprobe_/cfgprobe-dbgsym_/')
if [ -f "$b/build/deb/$dbgsym" ]; then
    same "$scratch/a/$dbgsym" "$b/build/deb/$dbgsym" || fail "the debug symbols of two builds of $commit differ"
fi
sums=
for f in "$name" "$dsc" "$orig"; do
    sums="$sums; $f $(sha256sum <"$scratch/a/$f" | cut -d" " -f1)"
done
note=
if [ -z "$(git -C "$src" status --porcelain --untracked-files=no)" ]; then
    same "$deb_a" "$deb" || fail "tools/package's build of $commit (with the tests) differs from these"
    same "$scratch/a/$dsc" "${deb%/*}/$dsc" || fail "tools/package's .dsc of $commit differs from these"
    same "$scratch/a/$orig" "${deb%/*}/$orig" || fail "tools/package's upstream tarball of $commit differs from these"
    note=", and the same as tools/package's build with the tests"
else
    note=" (the checkout has changes: its own build not compared)"
fi
echo "reproducible: built twice from $commit (clone tree, umask 022, UTC; tools/package, umask 077, UTC+14), the same bytes$note: sha256${sums#;}"
echo "package ok: $name"

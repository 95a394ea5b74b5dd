#!/bin/sh
# Build the Debian package from this build directory, check its contents,
# metadata and lintian's verdict, and run the binary it installs (unpacked
# into a scratch root).
#   package_test.sh BUILD-DIR PREFIX
# A build for any other prefix than /usr must make no package at all.
set -eu
build=$1
prefix=${2:-/usr}
if ! command -v dpkg-deb >/dev/null 2>&1 || ! command -v dpkg-shlibdeps >/dev/null 2>&1; then
    echo "SKIP: dpkg-deb or dpkg-shlibdeps missing (tools/setup test installs dpkg-dev)"
    exit 77
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# lintian leaves its own scratch directories in TMPDIR.
export TMPDIR="$scratch"
if [ "$prefix" != /usr ]; then
    if (cd "$build" && cpack -G DEB -B "$scratch/out" >"$scratch/cpack.log" 2>&1); then
        echo "cpack made a package of a build for $prefix"; exit 1
    fi
    grep -q 'build the Debian package with tools/package' "$scratch/cpack.log" || { cat "$scratch/cpack.log"; exit 1; }
    if ls "$scratch"/out/*.deb >/dev/null 2>&1; then echo "a package was left"; exit 1; fi
    echo "cpack refused the $prefix build: $(grep tools/package "$scratch/cpack.log" | sed 's/^ *//')"
    exit 0
fi
(cd "$build" && cpack -G DEB -B "$scratch/out" >"$scratch/cpack.log" 2>&1) || { cat "$scratch/cpack.log"; exit 1; }
deb=$(ls "$scratch"/out/*.deb)
dpkg-deb -c "$deb" >"$scratch/contents"
for f in ./usr/bin/cfgprobe ./usr/bin/cfgprobe-mktemplate ./usr/share/man/man1/cfgprobe.1.gz \
    ./usr/share/man/man1/cfgprobe-mktemplate.1.gz ./usr/share/doc/cfgprobe/copyright \
    ./usr/share/doc/cfgprobe/changelog.gz ./usr/share/cfgprobe/templates/dhcp-inform.bin; do
    grep -q " $f\$" "$scratch/contents" || { echo "missing from package: $f"; cat "$scratch/contents"; exit 1; }
done
# The templates are data, not documentation that minimal images drop.
if grep -q '/usr/share/doc/cfgprobe/templates/' "$scratch/contents"; then
    echo "templates under /usr/share/doc"
    exit 1
fi
for field in Package Version Architecture Maintainer Description Depends Section; do
    dpkg-deb -f "$deb" "$field" | grep -q . || { echo "empty control field: $field"; exit 1; }
done
dpkg-deb -e "$deb" "$scratch/control"
# The post-install step gives the capability to the binary the package ships.
target=$(sed -n 's/^ *setcap cap_net_bind_service=+ep \([^ ]*\) .*/\1/p' "$scratch/control/postinst")
[ "$target" = /usr/bin/cfgprobe ] || { echo "postinst sets the capability on '$target'"; exit 1; }
grep -q " .$target\$" "$scratch/contents" || { echo "postinst names $target, which the package lacks"; exit 1; }
dpkg-deb -x "$deb" "$scratch/root"
file "$scratch/root/usr/bin/cfgprobe" | grep -q ', stripped' || { echo "binary not stripped"; exit 1; }
zcat "$scratch/root/usr/share/man/man1/cfgprobe.1.gz" | grep -q '^\.I /usr/share/cfgprobe/templates/$' ||
    { echo "man page FILES does not name /usr/share/cfgprobe/templates"; exit 1; }
set +e
out=$("$scratch/root/usr/bin/cfgprobe" 2>&1)
rc=$?
set -e
expected="cfgprobe: version $(dpkg-deb -f "$deb" Version)
missing server name.
cfgprobe [-h] server-name [vendor-data-template-file]"
[ "$out" = "$expected" ] || { echo "unexpected output: $out"; exit 1; }
[ "$rc" -eq 1 ] || { echo "exit status $rc, not 1"; exit 1; }
if command -v lintian >/dev/null 2>&1; then
    # Errors and warnings fail; lintian's exit status alone would pass warnings.
    lintian --fail-on error,warning "$deb" >"$scratch/lintian" 2>&1 || { cat "$scratch/lintian"; exit 1; }
    echo "lintian: $(wc -l <"$scratch/lintian") lines: $(cat "$scratch/lintian")"
else
    echo "lintian not installed (tools/setup test installs it): not checked"
fi
echo "package ok: $(basename "$deb")"

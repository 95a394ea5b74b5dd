#!/bin/sh
# Build the Debian package from this build directory, check its contents and
# metadata, and run the binary it installs (unpacked into a scratch root).
set -eu
build=$1
if ! command -v dpkg-deb >/dev/null 2>&1 || ! command -v dpkg-shlibdeps >/dev/null 2>&1; then
    echo "SKIP: dpkg-deb or dpkg-shlibdeps missing (tools/setup installs dpkg-dev)"
    exit 77
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
(cd "$build" && cpack -G DEB -B "$scratch/out" >"$scratch/cpack.log" 2>&1) || { cat "$scratch/cpack.log"; exit 1; }
deb=$(ls "$scratch"/out/*.deb)
dpkg-deb -c "$deb" >"$scratch/contents"
for f in ./usr/bin/cfgprobe ./usr/share/man/man1/cfgprobe.1 ./usr/share/doc/cfgprobe/templates/dhcp-inform.bin; do
    grep -q " $f\$" "$scratch/contents" || { echo "missing from package: $f"; cat "$scratch/contents"; exit 1; }
done
for field in Package Version Architecture Maintainer Description Depends Section; do
    dpkg-deb -f "$deb" "$field" | grep -q . || { echo "empty control field: $field"; exit 1; }
done
dpkg-deb -e "$deb" "$scratch/control"
grep -q "setcap cap_net_bind_service=+ep /usr/bin/cfgprobe" "$scratch/control/postinst"
dpkg-deb -x "$deb" "$scratch/root"
set +e
out=$("$scratch/root/usr/bin/cfgprobe" 2>&1)
rc=$?
set -e
expected="cfgprobe: version 2.4.3
missing server name.
cfgprobe [-h] server-name [vendor-data-template-file]"
[ "$out" = "$expected" ] || { echo "unexpected output: $out"; exit 1; }
[ "$rc" -eq 1 ] || { echo "exit status $rc, not 1"; exit 1; }
echo "package ok: $(basename "$deb")"

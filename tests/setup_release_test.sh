#!/bin/sh
# tools/setup on a release that lacks a package: testing named by its
# codename; a server package with no candidate left out of 'test' with a
# line, any other still asked for; 'demo dhcpd' refused plainly; 'demo'
# turned to Kea. apt-get, apt-cache and dpkg-query are fakes (nothing is
# installed, every package but those listed has a candidate), and
# /etc/os-release and /usr/sbin are replaced in a private mount namespace
# only, so the machine's own are never read or written.
#   setup_release_test.sh SOURCE-DIR
set -u
src=$1
if [ "${CFGPROBE_PACKAGE_BUILD:-}" = 1 ]; then
    echo "SKIP: a package build (debian/rules) makes no namespaces and needs no root"
    exit 77
fi
if ! unshare --mount true 2>/dev/null; then
    echo "SKIP: mount namespaces are not permitted here"
    exit 77
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
trap 'trap - EXIT; rm -rf "$scratch"; exit 130' INT
trap 'trap - EXIT; rm -rf "$scratch"; exit 141' PIPE
trap 'trap - EXIT; rm -rf "$scratch"; exit 143' TERM
fail=0
mkdir -p "$scratch/bin"
# Nothing is installed but the C library, at 2.36-9; dpkg takes no
# architecture of the machine's (it notes what it was asked for).
cat >"$scratch/bin/dpkg-query" <<EOF
#!/bin/sh
[ "\$3" = "libc6:\$(dpkg --print-architecture)" ] && [ "\$2" = "-f=\\\${Version}" ] && echo 2.36-9 && exit 0
exit 1
EOF
cat >"$scratch/bin/dpkg" <<EOF
#!/bin/sh
case "\$1" in
    --print-foreign-architectures) ;;
    --add-architecture) echo "\$2" >>"$scratch/arches" ;;
    *) exec /usr/bin/dpkg "\$@" ;;
esac
EOF
# With $scratch/nofetch, an install that asks for another architecture's
# package fails, as where the mirror lacks it at the machine's version.
cat >"$scratch/bin/apt-get" <<EOF
#!/bin/sh
[ "\$1" = install ] || exit 0
echo " \$* " >"$scratch/install"
case " \$* " in *:*) [ -e "$scratch/nofetch" ] && exit 100 ;; esac
exit 0
EOF
cat >"$scratch/bin/apt-cache" <<EOF
#!/bin/sh
echo "\$2:"
echo "  Installed: (none)"
if grep -qxF "\$2" "$scratch/none"; then echo "  Candidate: (none)"; else echo "  Candidate: 1.0-1"; fi
EOF
chmod 755 "$scratch/bin/"*

# case NAME OS-RELEASE NO-CANDIDATE PURPOSE...: runs tools/setup; sets rc,
# and leaves its output in $scratch/out, apt-get install's words in
# $scratch/install.
case_() {
    name=$1
    printf '%s\n' "$2" >"$scratch/os-release"
    printf '%s\n' $3 >"$scratch/none"
    shift 3
    rm -f "$scratch/install"
    mkdir -p "$scratch/t"
    # The overlay's upper directory on a tmpfs: it cannot be on overlayfs.
    timeout 60 unshare --mount --propagation private sh -c '
        mount -t tmpfs tmpfs "$1/t" && mkdir "$1/t/upper" "$1/t/work" || exit 99
        mount -t overlay overlay -o "lowerdir=/usr/sbin,upperdir=$1/t/upper,workdir=$1/t/work" /usr/sbin || exit 99
        rm -f /usr/sbin/policy-rc.d
        mount --bind "$1/os-release" /etc/os-release || exit 99
        s=$1 src=$2
        shift 2
        PATH=$s/bin:$PATH exec "$src/tools/setup" "$@"' sh "$scratch" "$src" "$@" >"$scratch/out" 2>&1 </dev/null
    rc=$?
    [ -e "$scratch/install" ] || : >"$scratch/install"
}

check() {
    if ! eval "$2"; then
        echo "FAIL: $name: $1"
        sed 's/^/  | /' "$scratch/out"
        echo "  install:$(cat "$scratch/install")"
        fail=1
    fi
}
has() { grep -qxF -- "$1" "$scratch/out"; }
asked() { grep -qF -- " $1 " "$scratch/install"; }

d12='ID=debian
VERSION_ID="12"
VERSION_CODENAME=bookworm'
forky='ID=debian
VERSION_CODENAME=forky'
ldhcpd="setup: isc-dhcp-server left out: debian forky has no installation candidate for it (the tests that need it skip)"
nodhcpd="debian forky has no ISC dhcpd (apt has no installation candidate for isc-dhcp-server)"

rm -f "$scratch/arches"
case_ "Debian 12, test" "$d12" "" test
check "status $rc" '[ "$rc" -eq 0 ]'
check "the cross builds' architectures taken" '[ "$(sort "$scratch/arches" | tr "\n" " ")" = "arm64 armhf s390x " ]'
check "their C library at the machine's version" 'asked libc6:s390x=2.36-9 && asked libc6:armhf=2.36-9'
check "every server asked for" 'asked isc-dhcp-server && asked dnsmasq && asked kea-dhcp4-server && asked tshark'
check "nothing left out, no release line" '! grep -q "left out\|tested on" "$scratch/out"'

touch "$scratch/nofetch"
case_ "Debian 12, test, the other architectures' C library not to be had" "$d12" "" test
rm -f "$scratch/nofetch"
check "status $rc" '[ "$rc" -eq 0 ]'
check "one line for what is left out" '[ "$(grep -c "libc6:.* left out: apt could not install it at this machine.s version" "$scratch/out")" -eq 1 ]'
check "the rest installed without it" 'asked g++ && asked tshark && ! grep -q ":" "$scratch/install"'

case_ "forky without dhcpd, test" "$forky" "isc-dhcp-server" test
check "status $rc" '[ "$rc" -eq 0 ]'
check "named by its codename" 'has "setup: tested on Debian 12 and 13; this is '\''debian forky'\'': trying the same package names"'
check "one line for the server left out" 'has "$ldhcpd" && [ "$(grep -c "left out" "$scratch/out")" -eq 1 ]'
check "the rest asked for" '! asked isc-dhcp-server && asked dnsmasq && asked kea-dhcp4-server && asked tshark && asked g++'

# A package the tests cannot do without is not dropped: apt says why.
case_ "forky without dhcpd and tshark, test" "$forky" "isc-dhcp-server tshark" test
check "tshark still asked for" 'asked tshark && ! asked isc-dhcp-server && [ "$(grep -c "left out" "$scratch/out")" -eq 1 ]'

case_ "forky, demo dhcpd" "$forky" "isc-dhcp-server" demo dhcpd
check "status $rc, non-zero" '[ "$rc" -ne 0 ] && [ "$rc" -ne 99 ] && [ "$rc" -ne 124 ]'
check "said plainly" 'has "setup: $nodhcpd"'
check "nothing installed" '[ ! -s "$scratch/install" ]'

case_ "forky, demo" "$forky" "isc-dhcp-server" demo
check "status $rc" '[ "$rc" -eq 0 ]'
check "turned to Kea in one line" 'has "setup: $nodhcpd: the demo runs with Kea and a template it answers"'
check "Kea asked for, not dhcpd" 'asked kea-dhcp4-server && asked g++ && ! asked isc-dhcp-server'

case_ "Debian 12, demo" "$d12" "" demo
check "status $rc" '[ "$rc" -eq 0 ]'
check "dhcpd asked for, not Kea" 'asked isc-dhcp-server && ! asked kea-dhcp4-server && ! grep -q "Kea" "$scratch/out"'

[ "$fail" -eq 0 ] && echo "setup: other architectures taken, their C library at the machine's version; forky named by codename; a server it lacks left out of test in one line; demo dhcpd refused, demo turned to Kea; Debian 12 unchanged"
exit "$fail"

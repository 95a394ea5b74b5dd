#!/bin/sh
# The package's maintainer scripts in a chroot, installed there by dpkg
# --root (they run chrooted): a scratch root made of the machine's own
# programs and libraries (those the scripts call, and dpkg's), with a dpkg
# database that has libc6, python3 and, where the case says, libcap2-bin
# (their entries from the machine's), in a private mount namespace:
#   - no libcap2-bin: dpkg refuses to configure cfgprobe (the postinst never
#     runs without setcap);
#   - libcap2-bin: the capability is set, and nothing is printed; removed and
#     purged;
#   - the administrator's override (dpkg-statoverride, then setcap -r): an
#     install over it (an upgrade) leaves the capability off;
#   - the root on a file system without extended attributes (ramfs): the
#     install succeeds, with one line saying why there is no capability.
# As root; skips where it cannot make the namespace.
#   postinst_test.sh DEB
set -eu
if [ "${1:-}" != --inner ]; then
    deb=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
    for tool in dpkg dpkg-statoverride setcap getcap unshare ldd; do
        command -v "$tool" >/dev/null 2>&1 || { echo "SKIP: $tool missing (tools/setup test installs libcap2-bin)"; exit 77; }
    done
    [ "$(id -u)" -eq 0 ] || { echo "SKIP: not root (dpkg --root, chroot and a mount namespace need it)"; exit 77; }
    unshare --mount true 2>/dev/null || { echo "SKIP: no mount namespace can be made here"; exit 77; }
    scratch=$(mktemp -d)
    # dash runs no EXIT trap when a signal ends it: each signal has its own.
    # The mounts are the namespace's and go with it.
    trap 'rm -rf --one-file-system "$scratch"' EXIT
    trap 'trap - EXIT; rm -rf --one-file-system "$scratch"; exit 130' INT
    trap 'trap - EXIT; rm -rf --one-file-system "$scratch"; exit 143' TERM
    trap 'trap - EXIT; rm -rf --one-file-system "$scratch"; exit 129' HUP
    unshare --mount --propagation private sh "$0" --inner "$scratch" "$deb"
    exit
fi
scratch=$2
deb=$3
fail() {
    echo "FAIL: $*"
    exit 1
}
binary=/usr/bin/cfgprobe

# The programs the maintainer scripts call, and what dpkg wants in PATH.
programs="sh dash sed tr tail cat rm dpkg-statoverride ldconfig start-stop-daemon"
# make_root DIR [PACKAGE...]: the scratch root, with those packages (and
# libcap2-bin's setcap where it is one of them) in its dpkg database.
make_root() {
    root=$1
    shift
    mkdir -p "$root"/usr/bin "$root"/usr/sbin "$root"/usr/lib "$root"/usr/lib64 "$root"/etc "$root"/tmp \
        "$root"/var/lib/dpkg/info "$root"/var/lib/dpkg/updates "$root"/var/lib/dpkg/triggers
    for d in bin sbin lib lib64; do ln -s "usr/$d" "$root/$d"; done
    want=$programs
    case " $* " in *" libcap2-bin "*) want="$want setcap getcap" ;; esac
    for p in $want; do
        path=$(command -v "$p")
        real=$(readlink -f "$path")
        target=$root/usr/${path#/usr}
        target=$root/usr/${target#"$root"/usr/}
        case "$path" in /bin/* | /sbin/*) target=$root/usr$path ;; esac
        cp "$real" "$target"
        # Its libraries, where the machine has them.
        for lib in $(ldd "$real" 2>/dev/null | sed -n 's/.*=> \(\/[^ ]*\).*/\1/p; s/^[[:space:]]*\(\/[^ ]*\) .*/\1/p'); do
            dest=$root/usr/${lib#/usr/}
            case "$lib" in /lib/* | /lib64/*) dest=$root/usr$lib ;; esac
            mkdir -p "$(dirname "$dest")"
            cp -n "$(readlink -f "$lib")" "$dest"
        done
    done
    mkdir "$root/dev"
    mknod -m 666 "$root/dev/null" c 1 3
    printf 'root:x:0:0:root:/root:/bin/sh\n' >"$root/etc/passwd"
    printf 'root:x:0:\n' >"$root/etc/group"
    : >"$root/var/lib/dpkg/available"
    for pkg; do
        dpkg-query -s "$pkg" || fail "this machine has no $pkg"
        echo
        # Their files are the machine's, not the root's: none listed.
        : >"$root/var/lib/dpkg/info/$pkg.list"
    done >"$root/var/lib/dpkg/status"
}
install_deb() {
    dpkg --root="$1" --log=/dev/null --force-unsafe-io -i "$deb" >"$scratch/out" 2>"$scratch/err"
}
status_of() {
    dpkg-query --root="$1" -W -f='${Status}' cfgprobe 2>/dev/null || true
}
caps_of() {
    getcap "$1$binary" 2>/dev/null | sed 's/^[^ ]* //'
}
arch=$(dpkg --print-architecture)
base="libc6:$arch python3"

# No libcap2-bin: dpkg leaves cfgprobe unpacked, unconfigured.
make_root "$scratch/no-libcap" $base
if install_deb "$scratch/no-libcap"; then fail "installed without libcap2-bin"; fi
grep -q 'cfgprobe depends on libcap2-bin' "$scratch/err" || { cat "$scratch/err"; fail "dpkg said no word of libcap2-bin"; }
[ "$(status_of "$scratch/no-libcap")" = "install ok unpacked" ] || fail "without libcap2-bin: status '$(status_of "$scratch/no-libcap")'"
[ -z "$(caps_of "$scratch/no-libcap")" ] || fail "a capability without libcap2-bin"
echo "ok: without libcap2-bin, dpkg leaves cfgprobe unconfigured"

# libcap2-bin: the capability, silently; removed and purged cleanly.
make_root "$scratch/plain" $base libcap2-bin
install_deb "$scratch/plain" || { cat "$scratch/err"; fail "install"; }
[ "$(caps_of "$scratch/plain")" = cap_net_bind_service=ep ] || fail "capability '$(caps_of "$scratch/plain")'"
[ ! -s "$scratch/err" ] || { cat "$scratch/err"; fail "the install printed on stderr"; }
dpkg --root="$scratch/plain" --log=/dev/null --remove cfgprobe >"$scratch/out" 2>&1 || fail "remove"
dpkg --root="$scratch/plain" --log=/dev/null --purge cfgprobe >"$scratch/out" 2>&1 || fail "purge"
[ ! -e "$scratch/plain$binary" ] || fail "the binary outlives the purge"
echo "ok: installed with cap_net_bind_service=ep and nothing printed; removed and purged"

# The administrator's override: an install over it gives no capability.
make_root "$scratch/override" $base libcap2-bin
install_deb "$scratch/override" || { cat "$scratch/err"; fail "install"; }
dpkg-statoverride --root="$scratch/override" --add root root 0755 "$binary"
setcap -r "$scratch/override$binary"
install_deb "$scratch/override" || { cat "$scratch/err"; fail "install over the override"; }
[ -z "$(caps_of "$scratch/override")" ] || fail "capability '$(caps_of "$scratch/override")' despite the override"
[ "$(stat -c %a "$scratch/override$binary")" = 755 ] || fail "mode $(stat -c %a "$scratch/override$binary")"
echo "ok: with a dpkg-statoverride entry, an upgrade leaves the capability off"

# No extended attributes: the install succeeds, and says so in one line.
mkdir "$scratch/noxattr"
mount -t ramfs cfgprobe-noxattr "$scratch/noxattr"
make_root "$scratch/noxattr" $base libcap2-bin
install_deb "$scratch/noxattr" || { cat "$scratch/err"; fail "install on a file system without extended attributes"; }
[ "$(status_of "$scratch/noxattr")" = "install ok installed" ] || fail "status '$(status_of "$scratch/noxattr")'"
expected="cfgprobe: $binary has no cap_net_bind_service capability (the file system of $binary keeps no extended attributes): only root can send from port 68"
[ "$(cat "$scratch/err")" = "$expected" ] || fail "on stderr: '$(cat "$scratch/err")', not '$expected'"
echo "ok: on a file system without extended attributes, installed with one line: $expected"

#!/bin/sh
# tools/release: the upstream tarball of a commit is the same bytes from
# two clones in other folders (one with a blank in its path), at other
# umasks, time zones and locales, with a git configuration of its own
# (tar.umask 077, and core.autocrlf in the clone's); it holds the commit's files, none of debian/, each
# owned by root with mode 644 or 755, under cfgprobe-VERSION/; a later
# commit that changes only debian/ (a new Debian revision) makes the same
# bytes, and one that changes a file outside it other bytes.
#   release_test.sh SOURCE-DIR
set -eu
src=$(cd "$1" && pwd)
command -v git >/dev/null 2>&1 || { echo "SKIP: git missing (tools/setup test installs it)"; exit 77; }
# A package build's tree is an unpacked tarball, or a checkout the build
# must leave alone: the release is checked from the checkout.
[ -z "${CFGPROBE_PACKAGE_BUILD:-}" ] || { echo "SKIP: a package build (debian/rules) checks no release"; exit 77; }
[ -e "$src/.git" ] || { echo "SKIP: $src is no git checkout"; exit 77; }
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
version=$(git -C "$src" show HEAD:CMakeLists.txt | sed -n 's/^project(cfgprobe VERSION \([0-9][0-9.]*\) .*/\1/p')
name=cfgprobe_$version.orig.tar.gz
a=$scratch/a/cfgprobe
b="$scratch/an other/deeper/cfgprobe-b"
mkdir -p "$scratch/a" "$scratch/an other/deeper" "$scratch/home-b"
printf '[tar]\n\tumask = 077\n[core]\n\tautocrlf = true\n' >"$scratch/home-b/.gitconfig"
(umask 022 && git clone -q "$src" "$a" && cd "$a" && TZ=UTC LC_ALL=C.UTF-8 tools/release HEAD "$scratch/out-a") >"$scratch/a.log" 2>&1 ||
    { cat "$scratch/a.log"; fail "tools/release in a clone"; }
(umask 077 && git clone -q "$src" "$b" && cd "$b" && git config core.autocrlf true &&
    HOME=$scratch/home-b TZ=Pacific/Kiritimati LC_ALL=C tools/release HEAD "$scratch/out b") >"$scratch/b.log" 2>&1 ||
    { cat "$scratch/b.log"; fail "tools/release in another clone"; }
tarball=$scratch/out-a/$name
[ "$(tail -n 1 "$scratch/a.log")" = "$tarball" ] || fail "tools/release printed '$(tail -n 1 "$scratch/a.log")', not $tarball"
cmp -s "$tarball" "$scratch/out b/$name" || fail "two clones of $(git -C "$src" rev-parse --short HEAD) make different tarballs"

# Its contents: the commit's files but debian/, as git has them.
tar -tvzf "$tarball" >"$scratch/list"
if grep -v " cfgprobe-$version/" "$scratch/list"; then fail "entries outside cfgprobe-$version/"; fi
if grep -q " cfgprobe-$version/debian/" "$scratch/list"; then fail "debian/ is in the upstream tarball"; fi
if grep -v '^\(-rw-r--r--\|-rwxr-xr-x\|drwxr-xr-x\|lrwxrwxrwx\) root/root ' "$scratch/list"; then
    fail "entries not root's with mode 644 or 755"
fi
mkdir "$scratch/unpacked"
tar -C "$scratch/unpacked" -xzf "$tarball"
git -C "$a" ls-files | grep -v '^debian/' | sort >"$scratch/want"
(cd "$scratch/unpacked/cfgprobe-$version" && find . ! -type d | sed 's|^\./||' | sort) >"$scratch/have"
cmp -s "$scratch/want" "$scratch/have" || { diff "$scratch/want" "$scratch/have" | head; fail "the tarball's files are not the commit's"; }
cmp -s "$a/CMakeLists.txt" "$scratch/unpacked/cfgprobe-$version/CMakeLists.txt" || fail "CMakeLists.txt differs from the commit's"

# A new Debian revision makes the same tarball; an upstream change another.
commit() {
    git -C "$a" -c user.name=Tester -c user.email=tester@example.org commit -q -a -m "$1"
}
echo " " >>"$a/debian/changelog"
commit "a Debian revision"
(cd "$a" && tools/release HEAD "$scratch/out-debian") >/dev/null
cmp -s "$tarball" "$scratch/out-debian/$name" || fail "a commit that changes only debian/ makes another tarball"
echo "#" >>"$a/README.md"
commit "an upstream change"
(cd "$a" && tools/release HEAD "$scratch/out-upstream") >/dev/null
if cmp -s "$tarball" "$scratch/out-upstream/$name"; then fail "a commit that changes README.md makes the same tarball"; fi
echo "release ok: $name of $(git -C "$src" rev-parse --short HEAD) the same bytes from two clones, $(wc -l <"$scratch/want") files but debian/, the same again after a debian/-only commit, sha256 $(sha256sum <"$tarball" | cut -d' ' -f1)"

#!/bin/sh
# tools/setup and what it leaves on the machine: the policy-rc.d it puts in
# place while it installs is gone when it ends, whether the install ends
# as it should or is stopped by a signal (the whole process group, as a
# service manager or a closed terminal does); a file a killed run left is
# taken away by the next run; one of the owner's own is left alone; two
# runs at once take turns, each installing with the file in place; and a
# server package it installs stays off at boot unless it was enabled
# before. apt-get and dpkg-query are fakes (the fake install enables the
# service as a package's own scripts would, with deb-systemd-helper), and
# /usr/sbin, /etc, /var/lib/systemd and /usr/lib/systemd/system are
# overlays on a tmpfs in a private mount namespace, so nothing of the
# machine's own is ever written.
#   setup_test.sh SOURCE-DIR
set -u
src=$1
mark="# cfgprobe tools/setup: no service starts while it installs"
overlays="/usr/sbin /etc /var/lib/systemd /usr/lib/systemd/system"

if [ "${CFGPROBE_SETUP_TEST_NS:-}" != 1 ]; then
    if [ "${CFGPROBE_PACKAGE_BUILD:-}" = 1 ]; then
        echo "SKIP: a package build (debian/rules) makes no namespaces and needs no root"
        exit 77
    fi
    if ! unshare --mount true 2>/dev/null; then
        echo "SKIP: mount namespaces are not permitted here"
        exit 77
    fi
    scratch=$(mktemp -d)
    # dash runs no EXIT trap when a signal ends it: each signal has its own.
    trap 'rm -rf "$scratch"' EXIT
    trap 'rm -rf "$scratch"; exit 130' INT
    trap 'rm -rf "$scratch"; exit 143' TERM
    trap 'rm -rf "$scratch"; exit 129' HUP
    CFGPROBE_SETUP_TEST_NS=1 unshare --mount --propagation private sh "$0" "$src" "$scratch"
    exit $?
fi

# Inside the namespace: everything the test writes is on this tmpfs (an
# overlay's upper directory cannot be on overlayfs, a container's root).
scratch=$2
mount -t tmpfs tmpfs "$scratch" || exit 1
fail=0
for dir in $overlays; do
    if [ ! -d "$dir" ]; then
        echo "SKIP: no $dir here"
        exit 77
    fi
done

# fakes INSTALLED: dpkg-query says every package is (yes) or none is (no).
# apt-get install does what $scratch/mode says: "hang" (as a long install
# does), or "quick" (two seconds), which also installs dnsmasq's unit and
# enables it as its package's scripts do. Either notes whether our policy
# file is in place at the end of its install, a line in $scratch/seen.
fakes() {
    mkdir -p "$scratch/bin"
    printf '#!/bin/sh\n[ %s = yes ] && echo "install ok installed"\nexit 0\n' "$1" >"$scratch/bin/dpkg-query"
    cat >"$scratch/bin/apt-get" <<EOF
#!/bin/sh
[ "\$1" = install ] || exit 0
if [ "\$(cat "$scratch/mode")" = hang ]; then
    grep -qxF "$mark" /usr/sbin/policy-rc.d 2>/dev/null && echo marked >>"$scratch/seen"
    sleep 30
    exit 0
fi
sleep 2
printf '[Service]\nExecStart=/bin/true\n[Install]\nWantedBy=multi-user.target\n' >/usr/lib/systemd/system/dnsmasq.service
DPKG_MAINTSCRIPT_PACKAGE=dnsmasq DPKG_MAINTSCRIPT_NAME=postinst deb-systemd-helper enable dnsmasq.service >/dev/null 2>&1
if grep -qxF "$mark" /usr/sbin/policy-rc.d 2>/dev/null; then echo marked >>"$scratch/seen"; else echo none >>"$scratch/seen"; fi
EOF
    chmod 755 "$scratch/bin/dpkg-query" "$scratch/bin/apt-get"
}

# fresh [POLICY-FILE]: new overlays whose changes land in $scratch/upper
# (a file removed there shows as a whiteout, not a regular file); no
# policy-rc.d (or the one given) and dnsmasq neither installed nor enabled.
fresh() {
    for dir in $overlays; do umount "$dir" 2>/dev/null; done
    rm -rf "$scratch/upper" "$scratch/work" "$scratch/seen" "$scratch"/out.*
    for dir in $overlays; do
        d=$(echo "$dir" | tr / _)
        mkdir -p "$scratch/upper/$d" "$scratch/work/$d"
        if ! mount -t overlay overlay -o "lowerdir=$dir,upperdir=$scratch/upper/$d,workdir=$scratch/work/$d" "$dir"; then
            echo "SKIP: an overlay on $dir cannot be mounted here"
            exit 77
        fi
    done
    rm -f /usr/sbin/policy-rc.d /etc/init.d/dnsmasq /usr/lib/systemd/system/dnsmasq.service \
        /etc/systemd/system/multi-user.target.wants/dnsmasq.service
    rm -rf /var/lib/systemd/deb-systemd-helper-enabled /etc/rc?.d/[SK]??dnsmasq
    [ -n "${1:-}" ] && printf '%s' "$1" >/usr/sbin/policy-rc.d
    touch "$scratch/seen"
}

# run NAME MODE: tools/setup demo dnsmasq in its own session, in the
# background; sets pid to the session's. Its output goes to $scratch/out.NAME.
run() {
    echo "$2" >"$scratch/mode"
    # A background job starts with SIGINT ignored; a terminal's job does not.
    PATH=$scratch/bin:$PATH setsid env --default-signal=INT "$src/tools/setup" demo dnsmasq \
        >"$scratch/out.$1" 2>&1 </dev/null &
    pid=$!
}

check() {
    if ! eval "$2"; then
        echo "FAIL: $1"
        for out in "$scratch"/out.*; do
            echo "  $out:"
            sed 's/^/    | /' "$out"
        done
        fail=1
    fi
}

# until_seen N: waits (at most 60 s: a loaded machine) for N installs to have noted the file.
until_seen() {
    i=0
    while [ "$(wc -l <"$scratch/seen")" -lt "$1" ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i + 1)); done
}

gone='[ ! -f /usr/sbin/policy-rc.d ] && [ ! -f "$scratch/upper/_usr_sbin/policy-rc.d" ]'
# shellcheck disable=SC2034  # used in the checks' eval
link=/etc/systemd/system/multi-user.target.wants/dnsmasq.service

fakes no
for sig in INT TERM HUP; do
    fresh
    run "$sig" hang
    until_seen 1
    check "SIG$sig: the policy file was in place during the install" 'grep -qx marked "$scratch/seen"'
    kill -s "$sig" -- "-$pid"
    wait "$pid"
    rc=$?
    check "SIG$sig: exit status $rc" '[ "$rc" -ne 0 ]'
    check "SIG$sig: the policy file is gone" "$gone"
done

# The ordinary end: the install succeeds, the file goes, and the server it
# installed is off at boot.
fresh
run end quick
wait "$pid"
rc=$?
check "an install that succeeds: exit status $rc" '[ "$rc" -eq 0 ]'
check "an install that succeeds: the policy file was in place" '[ "$(cat "$scratch/seen")" = marked ]'
check "an install that succeeds: the policy file is gone" "$gone"
check "a server installed here is off at boot" '[ ! -e "$link" ] && grep -q "dnsmasq left disabled at boot" "$scratch/out.end"'

# One that was enabled before stays enabled.
fresh
printf '[Service]\nExecStart=/bin/true\n[Install]\nWantedBy=multi-user.target\n' >/usr/lib/systemd/system/dnsmasq.service
DPKG_MAINTSCRIPT_PACKAGE=dnsmasq DPKG_MAINTSCRIPT_NAME=postinst deb-systemd-helper enable dnsmasq.service >/dev/null 2>&1
run enabled quick
wait "$pid"
check "a server enabled before stays enabled at boot" '[ -L "$link" ]'

# Two runs at once: the second waits for the first, and each installs
# with the file in place; none is left.
fresh
run first quick
i=0
while ! grep -q installing "$scratch/out.first" && [ $i -lt 600 ]; do sleep 0.1; i=$((i + 1)); done
run second quick
second=$pid
wait "$second"
wait
check "two runs at once: both installed with the policy file in place" '[ "$(cat "$scratch/seen")" = "marked
marked" ]'
check "two runs at once: the second waited for the first" 'grep -q "waiting for it" "$scratch/out.second"'
check "two runs at once: the policy file is gone" "$gone"
check "two runs at once: the server is off at boot" '[ ! -e "$link" ]'

# A marked file a killed run left behind, with everything installed.
fakes yes
fresh "$(printf '#!/bin/sh\n%s\nexit 101\n' "$mark")"
run stale quick
wait "$pid"
check "a left-behind file of ours goes" "$gone"
# The owner's own file stays as it was, whatever setup does.
owner=$(printf '#!/bin/sh\nexit 0\n')
fresh "$owner"
run owner quick
wait "$pid"
check "the owner's file is kept" '[ "$(cat /usr/sbin/policy-rc.d)" = "$owner" ]'
fakes no
fresh "$owner"
run owner-install hang
i=0
while ! grep -q installing "$scratch/out.owner-install" && [ $i -lt 600 ]; do sleep 0.1; i=$((i + 1)); done
sleep 0.3
kill -s TERM -- "-$pid"
wait "$pid"
check "the owner's file is kept through an install" '[ "$(cat /usr/sbin/policy-rc.d)" = "$owner" ]'

for dir in $overlays; do umount "$dir"; done
[ "$fail" -eq 0 ] && echo "setup: policy-rc.d gone at the end and on SIGINT, SIGTERM and SIGHUP; a stale one of ours goes; the owner's stays; two runs take turns; a server it installs is off at boot, one enabled before stays on"
exit "$fail"

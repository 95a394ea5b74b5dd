#!/bin/sh
# tools/setup and the policy-rc.d it puts in place while it installs:
# stopped by a signal in the middle of its install (the whole process
# group, as a service manager or a closed terminal does), it removes the
# file and exits non-zero; a file an earlier run could not remove is taken
# away by the next run; one of the owner's own is left alone. apt-get and
# dpkg-query are fakes, and /usr/sbin is an overlay in a private mount
# namespace, so the machine's own /usr/sbin is never written.
#   setup_test.sh SOURCE-DIR
set -u
src=$1
if ! unshare --mount true 2>/dev/null; then
    echo "SKIP: mount namespaces are not permitted here"
    exit 77
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mark="# cfgprobe tools/setup: no service starts while it installs"
fail=0

# fakes INSTALLED: dpkg-query says every package is (yes) or none is (no);
# apt-get install keeps a copy of the policy file and then hangs.
fakes() {
    mkdir -p "$scratch/bin"
    printf '#!/bin/sh\n[ %s = yes ] && echo "install ok installed"\nexit 0\n' "$1" >"$scratch/bin/dpkg-query"
    cat >"$scratch/bin/apt-get" <<EOF
#!/bin/sh
[ "\$1" = install ] || exit 0
cp /usr/sbin/policy-rc.d "$scratch/seen" 2>/dev/null
sleep 30
EOF
    chmod 755 "$scratch/bin/dpkg-query" "$scratch/bin/apt-get"
}

# run PURPOSE: tools/setup in its own session, /usr/sbin an overlay whose
# changes land in $scratch/upper (a file removed there shows as a
# whiteout, not a regular file). Sets pid to the session's.
run() {
    rm -rf "$scratch/upper" "$scratch/work" "$scratch/seen"
    mkdir -p "$scratch/upper" "$scratch/work"
    [ -n "${preset:-}" ] && printf '%s' "$preset" >"$scratch/upper/policy-rc.d"
    # A background job starts with SIGINT ignored; a terminal's job does not.
    setsid env --default-signal=INT unshare --mount --propagation private sh -c '
        mount -t overlay overlay -o "lowerdir=/usr/sbin,upperdir=$1/upper,workdir=$1/work" /usr/sbin || exit 99
        # Without a file of the case, none (this machine may have its own).
        [ -f "$1/upper/policy-rc.d" ] || rm -f /usr/sbin/policy-rc.d
        PATH=$1/bin:$PATH exec "$2/tools/setup" "$3"' sh "$scratch" "$src" "$1" \
        >"$scratch/out" 2>&1 </dev/null &
    pid=$!
}

check() {
    if ! eval "$2"; then
        echo "FAIL: $1"
        cat "$scratch/out"
        fail=1
    fi
}

fakes no
preset=
for sig in INT TERM HUP; do
    run build
    i=0
    while [ ! -e "$scratch/seen" ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
    check "SIG$sig: the policy file was in place during the install" 'grep -qxF "$mark" "$scratch/seen"'
    kill -s "$sig" -- "-$pid"
    wait "$pid"
    rc=$?
    check "SIG$sig: exit status $rc" '[ "$rc" -ne 0 ] && [ "$rc" -ne 99 ]'
    check "SIG$sig: the policy file is gone" '[ ! -f "$scratch/upper/policy-rc.d" ]'
done

# A marked file a killed run left behind, with everything installed.
fakes yes
preset=$(printf '#!/bin/sh\n%s\nexit 101\n' "$mark")
run build
wait "$pid"
check "a left-behind file of ours goes" '[ ! -f "$scratch/upper/policy-rc.d" ]'
# The owner's own file stays as it was, whatever setup does.
preset=$(printf '#!/bin/sh\nexit 0\n')
run build
wait "$pid"
check "the owner's file is kept" '[ "$(cat "$scratch/upper/policy-rc.d")" = "$preset" ]'
fakes no
run build
i=0
while [ ! -e "$scratch/seen" ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
kill -s TERM -- "-$pid"
wait "$pid"
check "the owner's file is kept through an install" '[ "$(cat "$scratch/upper/policy-rc.d")" = "$preset" ]'

[ "$fail" -eq 0 ] && echo "setup: policy-rc.d removed on SIGINT, SIGTERM and SIGHUP; a stale one of ours goes; the owner's stays"
exit "$fail"

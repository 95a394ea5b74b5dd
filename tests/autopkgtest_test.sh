#!/bin/sh
# Every end-to-end suite runs under autopkgtest too: each tests/e2e/test_*.py
# has a stanza in debian/tests/control (but test_faults.py, which tests the
# fault library of the build tree, not the program), and the interoperability stanzas
# name the servers tests/CMakeLists.txt tests against (the host clients'
# runner reads its cases from there itself).
#   autopkgtest_test.sh SOURCE-DIR
set -eu
src=$1
control=$src/debian/tests/control
status=0
for f in "$src"/tests/e2e/test_*.py; do
    name=${f##*/}
    if [ "$name" = test_faults.py ]; then
        continue
    elif [ "$name" = test_host_clients.py ]; then
        grep -q '^Test-Command: debian/tests/host-clients "" .nobody$' "$control" &&
            grep -q '^Test-Command: debian/tests/host-clients .dhcpd$' "$control" && continue
    elif grep -q "^Test-Command: debian/tests/e2e $name\\( \\|\$\\)" "$control"; then
        continue
    fi
    echo "tests/e2e/$name has no stanza in debian/tests/control"
    status=1
done
want=$(sed -n 's/^foreach(server \(.*\))$/\1/p' "$src/tests/CMakeLists.txt")
have=$(sed -n 's/^Test-Command: debian\/tests\/e2e test_interop.py \(.*\)$/\1/p' "$control" | tr '\n' ' ')
if [ "$(echo $want)" != "$(echo $have)" ]; then
    echo "debian/tests/control tests against '$(echo $have)', tests/CMakeLists.txt against '$want'"
    status=1
fi
[ "$status" -eq 0 ] && echo "$(grep -c '^Test-Command:' "$control") autopkgtest stanzas, every e2e suite among them"
exit "$status"

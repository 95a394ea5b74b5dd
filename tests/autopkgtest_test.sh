#!/bin/sh
# debian/tests/control says what its tests need, and runs them all:
#  - every tests/e2e/test_*.py has a stanza (but test_faults.py, which tests
#    the fault library of the build tree, not the program), and the
#    interoperability stanzas name the servers tests/CMakeLists.txt tests
#    against (the host clients' runner reads its cases from there itself);
#  - Restrictions: needs-root (every suite makes namespaces), skippable
#    (each exits 77 where it cannot run), one of isolation-container and
#    isolation-machine, isolation-machine where a test runs
#    systemd-networkd, NetworkManager or a system bus, none deprecated or
#    unknown;
#  - Depends: the package of every program a test runs, read from the
#    suite's file and the modules of tests/e2e it imports but the shared
#    namespace tools (netns.py, lab.py: python3, iproute2, util-linux and
#    mount, which every stanza names), and of the server its arguments
#    name; dnsmasq-base, never the dnsmasq service package.
# Then each rule is shown to catch what it is for: a copy of the control
# file with one fault (a setcap without libcap2-bin...) must fail it.
#   autopkgtest_test.sh SOURCE-DIR
set -eu
src=$(cd "$1" && pwd)
control=$src/debian/tests/control
if [ ! -f "$control" ]; then
    # The upstream tarball has no debian/: its source package adds it.
    echo "SKIP: $src has no debian/tests/control (an upstream tarball)"
    exit 77
fi
scratch=$(mktemp -d)
# dash runs no EXIT trap when a signal ends it: each signal has its own.
trap 'rm -rf "$scratch"' EXIT
trap 'trap - EXIT; rm -rf "$scratch"; exit 130' INT
trap 'trap - EXIT; rm -rf "$scratch"; exit 143' TERM
trap 'trap - EXIT; rm -rf "$scratch"; exit 129' HUP

# The program a test runs, and the package that has it.
package_of() {
    case "$1" in
        setcap) echo libcap2-bin ;;
        tshark) echo tshark ;;
        dhcpd) echo isc-dhcp-server ;;
        dnsmasq) echo dnsmasq-base ;;
        kea-dhcp4) echo kea-dhcp4-server ;;
        dhclient) echo isc-dhcp-client ;;
        dhcpcd) echo dhcpcd-base ;;
        udhcpc) echo udhcpc ;;
        systemd-networkd) echo systemd ;;
        NetworkManager) echo network-manager ;;
        dbus-daemon) echo dbus-daemon ;;
    esac
}
scanned="setcap tshark dhclient dhcpcd udhcpc systemd-networkd NetworkManager dbus-daemon"
machine_programs="systemd-networkd NetworkManager dbus-daemon"
known_restrictions="allow-stderr breaks-testbed build-needed flaky hint-testsuite-triggers isolation-container
    isolation-machine needs-internet needs-reboot needs-root needs-sudo rw-build-tree skippable
    skip-foreign-architecture superficial"
deprecated_restrictions="skip-not-installable needs-recommends"

# stanzas CONTROL: one line a stanza, "name;command;depends;restrictions",
# continuation lines joined, comments left out.
stanzas() {
    awk 'BEGIN { RS = ""; FS = "\n" }
    {
        n = ""; c = ""; d = ""; r = ""; key = ""
        for (i = 1; i <= NF; i++) {
            line = $i
            if (line ~ /^#/) continue
            if (line ~ /^[ \t]/) { v[key] = v[key] " " line; continue }
            key = tolower(substr(line, 1, index(line, ":") - 1))
            v[key] = substr(line, index(line, ":") + 1)
        }
        n = v["features"]; sub(/.*test-name=/, "", n); sub(/[ ,].*/, "", n)
        if (v["test-command"] != "")
            printf "%s;%s;%s;%s\n", n, v["test-command"], v["depends"], v["restrictions"]
        delete v
    }' "$1" | sed 's/; */;/g; s/  */ /g'
}

# programs_of COMMAND: the programs the stanza's test runs.
programs_of() {
    # shellcheck disable=SC2086
    set -- $1
    case "$1" in
        debian/tests/e2e)
            suite=$2
            shift 2
            case "$suite $*" in
                "test_interop.py dhcpd") echo dhcpd ;;
                "test_interop.py dnsmasq") echo dnsmasq ;;
                "test_interop.py kea") echo kea-dhcp4 ;;
            esac ;;
        debian/tests/host-clients)
            suite=test_host_clients.py
            shift
            for kind; do
                case "$kind" in .dhcpd) echo dhcpd ;; *) echo dnsmasq ;; esac
            done ;;
        *) return ;;
    esac
    # The files as positional parameters: the checkout's path may hold a space.
    set -- "$src/tests/e2e/$suite"
    # shellcheck disable=SC2013
    for module in $(sed -n 's/^import \([a-z_]*\).*/\1/p' "$src/tests/e2e/$suite"); do
        case "$module" in netns | lab) ;; *) [ -f "$src/tests/e2e/$module.py" ] && set -- "$@" "$src/tests/e2e/$module.py" ;; esac
    done
    for program in $scanned; do
        # An argument vector's first word: sh("setcap", ...), ["dhclient", ...].
        grep -qE "(sh\\(|\\[)\"([^\" ]*/)?$program\"" "$@" && echo "$program"
    done
    true
}

# has WORD LIST: LIST (words, on one line or more) has WORD.
has() {
    # shellcheck disable=SC2086,SC2116
    case " $(echo $2) " in *" $1 "*) return 0 ;; esac
    return 1
}

# check CONTROL: prints what is wrong, one line each; fails if anything is.
check() {
    status=0
    for f in "$src"/tests/e2e/test_*.py; do
        name=${f##*/}
        if [ "$name" = test_faults.py ]; then
            continue
        elif [ "$name" = test_host_clients.py ]; then
            # Every kind of host-client case tests/CMakeLists.txt has (beside
            # the client, .dhcpd, ...), in some host-clients stanza.
            kinds=$(sed -n 's/^ *list(APPEND host_client_cases \(.*\))$/\1/p' "$src/tests/CMakeLists.txt" |
                sed 's/\${client}//g')
            stanzas=$(sed -n 's/^Test-Command: debian\/tests\/host-clients //p' "$1" | tr '\n' ' ')
            missing=
            for kind in $kinds; do
                has "$kind" "$stanzas" || missing="$missing $kind"
            done
            # The case beside the client itself: an empty kind, "".
            has '""' "$stanzas" || missing="$missing (beside the client)"
            [ -n "$kinds" ] && [ -z "$missing" ] && continue
            echo "the host-client cases$missing have no host-clients stanza in debian/tests/control"
            status=1
            continue
        elif grep -q "^Test-Command: debian/tests/e2e $name\\( \\|\$\\)" "$1"; then
            continue
        fi
        echo "tests/e2e/$name has no stanza in debian/tests/control"
        status=1
    done
    want=$(sed -n 's/^foreach(server \(.*\))$/\1/p' "$src/tests/CMakeLists.txt")
    have=$(sed -n 's/^Test-Command: debian\/tests\/e2e test_interop.py \(.*\)$/\1/p' "$1" | tr '\n' ' ')
    # shellcheck disable=SC2086,SC2116
    if [ "$(echo $want)" != "$(echo $have)" ]; then
        echo "debian/tests/control tests against '$(echo $have)', tests/CMakeLists.txt against '$want'"
        status=1
    fi
    stanzas "$1" >"$scratch/stanzas"
    while IFS=';' read -r name command depends restrictions; do
        # Each alternative of each relation, its version and architecture left out.
        packages=$(echo "$depends" | tr ',|' '\n' | sed 's/[([].*//; s/^ *//; s/ *$//' | tr '\n' ' ')
        restrictions=$(echo "$restrictions" | tr ',' ' ')
        for r in $restrictions; do
            if has "$r" "$deprecated_restrictions"; then
                echo "$name: the restriction $r is deprecated"
                status=1
            elif ! has "$r" "$known_restrictions"; then
                echo "$name: no such restriction: $r"
                status=1
            fi
        done
        for r in needs-root skippable; do
            has "$r" "$restrictions" || { echo "$name: no $r restriction"; status=1; }
        done
        if has isolation-container "$restrictions" && has isolation-machine "$restrictions"; then
            echo "$name: both isolation-container and isolation-machine"
            status=1
        elif ! has isolation-container "$restrictions" && ! has isolation-machine "$restrictions"; then
            echo "$name: neither isolation-container nor isolation-machine (its namespaces need one)"
            status=1
        fi
        if has dnsmasq "$packages"; then
            echo "$name: Depends names dnsmasq, the service: dnsmasq-base is the program alone"
            status=1
        fi
        for program in $(programs_of "$command"); do
            package=$(package_of "$program")
            has "$package" "$packages" || { echo "$name: its test runs $program, and Depends lacks $package"; status=1; }
            if has "$program" "$machine_programs" && ! has isolation-machine "$restrictions"; then
                echo "$name: its test runs $program: isolation-machine, not a container"
                status=1
            fi
        done
    done <"$scratch/stanzas"
    return "$status"
}

if ! check "$control"; then
    echo "FAIL: debian/tests/control"
    exit 1
fi

# fault NAME FROM TO: the control file with FROM replaced by TO (literally,
# once) in the stanza of test-name=NAME.
fault() {
    awk -v name="$1" -v from="$2" -v to="$3" 'BEGIN { RS = ""; ORS = "\n\n" }
    {
        if (index($0, "test-name=" name "\n") && (i = index($0, from)))
            $0 = substr($0, 1, i - 1) to substr($0, i + length(from))
        print
    }' "$control"
}
# What a fault must make it say.
faults() {
    cat <<'EOF'
sharing;, libcap2-bin;;sharing: its test runs setcap, and Depends lacks libcap2-bin
host-clients;, libcap2-bin;;host-clients: its test runs setcap, and Depends lacks libcap2-bin
interop-dnsmasq;dnsmasq-base;dnsmasq;interop-dnsmasq: Depends names dnsmasq, the service
interop-dnsmasq;dnsmasq-base;base-files;interop-dnsmasq: its test runs dnsmasq, and Depends lacks dnsmasq-base
interop-kea;kea-dhcp4-server;base-files;interop-kea: its test runs kea-dhcp4, and Depends lacks kea-dhcp4-server
interop-dhcpd;, tshark;;interop-dhcpd: its test runs tshark, and Depends lacks tshark
host-clients-dhcpd;isc-dhcp-server | base-files;base-files;host-clients-dhcpd: its test runs dhcpd, and Depends lacks isc-dhcp-server
host-clients;, dbus-daemon,;, base-files,;host-clients: its test runs dbus-daemon, and Depends lacks dbus-daemon
host-clients;isolation-machine, skippable;isolation-container, skippable;host-clients: its test runs NetworkManager: isolation-machine
cli;isolation-container;isolation-container, isolation-machine;cli: both isolation-container
cli;, isolation-container;;cli: neither isolation-container nor isolation-machine
exchange;, skippable;;exchange: no skippable restriction
hostile;needs-root, ;needs-rot, ;hostile: no such restriction: needs-rot
interop-kea;skippable;skippable, skip-not-installable;interop-kea: the restriction skip-not-installable is deprecated
EOF
}
n=0
faults >"$scratch/faults"
while IFS=';' read -r name from to message; do
    n=$((n + 1))
    fault "$name" "$from" "$to" >"$scratch/control.$n"
    if cmp -s "$scratch/control.$n" "$control"; then
        echo "FAIL: fault $n ($name: '$from' to '$to') changes nothing in the control file"
        exit 1
    fi
    if out=$(check "$scratch/control.$n"); then
        echo "FAIL: $name with '$from' made '$to' passes the checks"
        exit 1
    fi
    case "$out" in
        *"$message"*) ;;
        *) echo "FAIL: $name with '$from' made '$to' says: $out (not: $message)"; exit 1 ;;
    esac
done <"$scratch/faults"
echo "$(grep -c '^Test-Command:' "$control") autopkgtest stanzas, every e2e suite among them, each with the restrictions and Depends its test needs; $n faults each caught"

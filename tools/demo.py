"""The demo behind tools/demo: one real server, one run of the client."""

import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import lab  # noqa: E402

TEMPLATES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "templates")
# What each server answers (see the README's table).
DEFAULT_TEMPLATE = {"dhcpd": None, "dnsmasq": "dhcp-inform.bin", "kea": "bootp-clientid.bin"}


def main():
    kind, extra = sys.argv[1], sys.argv[2:]
    lab.enter()
    args = list(extra) + [lab.SERVER]
    if DEFAULT_TEMPLATE[kind] and not extra:
        args.append(os.path.join(TEMPLATES, DEFAULT_TEMPLATE[kind]))
    print("== lab: client %s (host name %s) --veth-- server %s, in private namespaces"
          % (lab.CLIENT_OWN, "probe-client", lab.SERVER))
    with lab.Server(kind) as srv:
        print("== %s running (pid %d); cfgprobe %s" % (kind, srv.proc.pid, " ".join(args)), flush=True)
        rc = subprocess.run([os.environ["CFGPROBE"]] + args).returncode
        print("== cfgprobe exit status %d" % rc)
        if rc != 0:
            print("== server log:\n" + srv.logtext()[-3000:])
    sys.exit(rc)


if __name__ == "__main__":
    main()

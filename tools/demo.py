"""The demo behind tools/demo: one real server, one run of the client."""

import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import lab  # noqa: E402

TEMPLATES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "templates")
# What each server answers by default (see the README's table).
DEFAULT_TEMPLATE = {"dhcpd": None, "dnsmasq": "dhcp-inform.bin", "kea": "bootp-clientid.bin"}


def client_args(kind, extra):
    """Options (and the values of -f and -m) go before the server's
    address, anything else (a template) after it; with no arguments, the
    template the server answers."""
    before, after = [], []
    words = list(extra)
    while words:
        w = words.pop(0)
        if w.startswith("-"):
            before.append(w)
            if w[1:2] in ("f", "m") and words:
                before.append(words.pop(0))
        else:
            # A path as the user typed it, from where tools/demo was run.
            after.append(os.path.join(os.environ.get("CFGPROBE_DEMO_CWD", ""), w))
    if not extra and DEFAULT_TEMPLATE[kind]:
        after.append(os.path.join(TEMPLATES, DEFAULT_TEMPLATE[kind]))
    return before + [lab.SERVER] + after


def main():
    kind = sys.argv[1]
    args = client_args(kind, sys.argv[2:])
    if os.environ.get("CFGPROBE_E2E_NETNS") != "1":
        problem = lab.netns.namespace_problem()
        if problem:
            print("demo: cannot run here: " + problem, file=sys.stderr)
            sys.exit(1)
    lab.enter()
    print("== lab: client %s (host name %s) --veth-- server %s, in private namespaces"
          % (lab.CLIENT_OWN, "probe-client", lab.SERVER))
    try:
        srv = lab.Server(kind).__enter__()
    except lab.ServerFailed as e:
        print("demo: %s; its own error lines:" % e, file=sys.stderr)
        for line in e.lines:
            print("  " + line, file=sys.stderr)
        sys.exit(1)
    try:
        print("== %s running (pid %d); cfgprobe %s" % (kind, srv.proc.pid, " ".join(args)), flush=True)
        rc = subprocess.run([os.environ["CFGPROBE"]] + args).returncode
        print("== cfgprobe exit status %d" % rc)
        if rc != 0:
            print("== server log:\n" + srv.logtext()[-3000:])
    finally:
        srv.__exit__(None, None, None)
    sys.exit(rc)


if __name__ == "__main__":
    main()

"""Start-up, exit and footprint of a whole exchange, beside the least a
BOOTP client can do (bench/minimal_client.cpp).

Runs inside private namespaces (netns.py): a scripted server on loopback
answers every request at once. For each client, over RUNS runs: the time
from exec to the first request reaching the server, the time from the
reply to the client's exit (for cfgprobe, beyond its one quiet second), and
the peak RSS as /usr/bin/time -v reports it (in separate runs, so that
time's own exec does not count in the start-up figure)."""

import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import netns  # noqa: E402
from netns import FakeServer, SERVER_ADDR, make_reply  # noqa: E402

RUNS = int(os.environ.get("RUNS", "20"))


def measure(argv, quiet_wait):
    sent = {}

    def handler(i, req, addr):
        sent.setdefault("reply", time.monotonic())
        return [(0, make_reply(req))]

    starts, exits, rss = [], [], []
    for _ in range(RUNS):
        sent.clear()
        with FakeServer(handler) as srv:
            devnull = os.open(os.devnull, os.O_WRONLY)
            t0 = time.monotonic()
            pid = os.posix_spawn(argv[0], argv, os.environ,
                                 file_actions=[(os.POSIX_SPAWN_DUP2, devnull, 1), (os.POSIX_SPAWN_DUP2, devnull, 2)])
            _, status = os.waitpid(pid, 0)
            t_exit = time.monotonic()
            os.close(devnull)
            if not srv.requests:
                raise SystemExit("%s sent nothing (status %d)" % (argv[0], status))
            starts.append(srv.requests[0][0] - t0)
            exits.append(t_exit - sent["reply"] - quiet_wait)
    for _ in range(5):
        with FakeServer(handler):
            r = subprocess.run(["/usr/bin/time", "-v"] + argv, capture_output=True, text=True)
        rss += [int(line.split(":")[1]) for line in r.stderr.splitlines() if "Maximum resident set size" in line]
    return statistics.median(starts) * 1e3, statistics.median(exits) * 1e3, max(rss)


def main():
    netns.enter_namespace()
    cfgprobe = os.environ["CFGPROBE"]
    rows = [("cfgprobe", measure([cfgprobe, SERVER_ADDR], 1.0))]
    minimal = os.environ.get("MINIMAL_CLIENT")
    if minimal:
        rows.append(("minimal", measure([minimal, SERVER_ADDR], 0.0)))
    print("%-10s %22s %26s %14s" % ("client", "exec to request (ms)", "reply to exit (ms)", "peak RSS (KiB)"))
    for name, (start, exit_, rss) in rows:
        print("%-10s %22.3f %26.3f %14d" % (name, start, exit_, rss))
    print("(medians of %d runs; cfgprobe's exit time is counted beyond its one quiet second)" % RUNS)


if __name__ == "__main__":
    main()

"""The client on a host whose network a real DHCP client configures.

  test_host_clients.py CLIENT[.dhcpd|.nobody]
  test_host_clients.py udhcpc-renewal

CLIENT is dhclient, dhcpcd, systemd-networkd, NetworkManager or udhcpc, each
run as its package runs it (hostclients.py has the namespaces and each
client's command line).

CLIENT: an INFORM to dnsmasq gets dnsmasq's ACK beside it, whatever the DHCP
client holds on port 68 (a client that holds it makes ours say so), and runs
back to back across the DHCP client's renewal at T1 (60 s) leave it
answered once: no REQUEST sent again, the lease renewed.

CLIENT.dhcpd: the host leased from ISC dhcpd, whose BOOTP reply to the
default request goes to the address it gives (not the host's) at the
broadcast MAC: printed and counted.

CLIENT.nobody: the renewal case for an unprivileged run of a copy with the
package's capability only: refused (the port held) or harmless, never
taking the renewal's answer.

udhcpc-renewal: udhcpc holds nothing between renewals, and binds port 68
when it renews; a run across that moment must let it (udhcpc dies of
"bind: Address already in use" otherwise, and the host keeps an address
nothing renews), and must still hear every reply sent to it meanwhile,
although the kernel gives them to udhcpc's newer socket.

Each case prints what it measured (the DHCP client's version, its port 68
sockets, our reply, the renewal) on standard error.
"""

import os
import re
import subprocess
import sys
import tempfile
import time
import unittest

import hostclients as hc
import netns

CASE = sys.argv[1] if len(sys.argv) > 1 else ""
KIND, _, MODE = CASE.partition(".")
# The host name resolves to the leased address, or, as Debian's installer
# writes the hosts file, to 127.0.1.1 (then the client takes the address
# its route to the server leaves from).
HOST_ADDR = {"dhclient": hc.LEASED, "dhcpcd": hc.DEBIAN_HOSTS_ADDR, "systemd-networkd": hc.LEASED,
             "NetworkManager": hc.DEBIAN_HOSTS_ADDR, "udhcpc": hc.LEASED, "udhcpc-renewal": hc.DEBIAN_HOSTS_ADDR}
HELD = r"^cfgprobe: port 68 is held by .*\(pid \d+\): sending from it through a raw socket, listening at the link$"
NEEDS_ROOT = "Sharing port 68 with it needs root (CAP_NET_RAW)"
RENEW_BY = 100  # seconds after the lease: T1 is 60, T2 (rebinding, broadcast) 105
NOBODY = 65534


def note(fmt, *args):
    sys.stderr.write(("  %s: " % CASE) + (fmt % args) + "\n")
    sys.stderr.flush()


class HostBase(unittest.TestCase):
    client_kind = None
    foreground = False
    lease_server = hc.Dnsmasq

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="cfgprobe-hc-")
        kind = hc.CLIENTS[self.client_kind]
        self.client = kind(self.dir, foreground=True) if self.foreground else kind(self.dir)
        program = "dhcpd" if self.lease_server is hc.Dhcpd else "dnsmasq"
        why = self.client.missing() or ("%s is not installed (tools/setup test installs it)" % program
                                        if hc.lab.missing(program) else None)
        if why:
            self.skipTest(why)
        self.server = self.lease_server(self.dir).__enter__()
        self.addCleanup(self._cleanup)
        self.client.start()
        self.leased_at = hc.wait_lease(self.client, self.server)
        if self.leased_at is None:
            self.fail("%s got no lease within 30 s.\n--- %s:\n%s\n--- server:\n%s"
                      % (self.client.name, self.client.name, self.client.output()[-3000:],
                         self.server.log.events()[-3000:]))
        sys.stderr.write("\n")
        note("%s %s leased %s (valid_lft %s)", self.client.name, self.client.version(), hc.LEASED,
             hc.address_lifetime())

    def _cleanup(self):
        self.client.stop()
        self.server.__exit__(None, None, None)
        hc.end_leftovers()
        left = hc.processes_here()
        if left:
            note("left running after cleanup: %s", left)

    def diagnostics(self, p=None):
        text = ""
        if p is not None:
            text += "--- cfgprobe status %s\nstdout:\n%s\nstderr:\n%s\n" % (p.returncode, p.stdout, p.stderr)
        text += "--- port 68 now:\n%s\n" % "\n".join(hc.port68_holders())
        text += "--- %s:\n%s\n--- server:\n%s" % (self.client.name, self.client.output()[-4000:],
                                                   self.server.log.events()[-3000:])
        return text

    def wait_renewal(self, after):
        """The time of the server's ACK of the renewal that comes after the
        monotonic time after, and the address's lifetime just after the
        DHCP client took it (the ACK reached the client, not only the link)."""
        deadline = self.leased_at + RENEW_BY
        while time.monotonic() < deadline:
            acks = self.server.acks(after)
            if acks:
                break
            if not self.client.running():
                self.fail("%s exited before its renewal\n%s" % (self.client.name, self.diagnostics()))
            time.sleep(0.2)
        else:
            self.fail("no renewal ACKed within %d s of the lease\n%s" % (RENEW_BY, self.diagnostics()))
        return acks[0], self.renewed_lifetime()

    def renewed_lifetime(self):
        # The client takes its ACK and sets the address's new lifetime.
        lifetime = None
        settle = time.monotonic() + 5
        while time.monotonic() < settle:
            lifetime = hc.address_lifetime()
            if lifetime is not None and lifetime > hc.LEASE - 15:
                break
            time.sleep(0.1)
        return lifetime

    def holders_after_lease(self):
        """Who holds port 68 once the lease is taken. Each client but udhcpc
        held it after its lease as measured on Debian 12 and 13
        (systemd-networkd 262 no longer does); dhcpcd binds it a moment after
        it reports the lease, so give it that moment."""
        holders = hc.port68_holders()
        deadline = time.monotonic() + 10
        while self.client_kind != "udhcpc" and not holders and time.monotonic() < deadline:
            time.sleep(0.1)
            holders = hc.port68_holders()
        note("holds port 68: %s; packet sockets: %s", "; ".join(holders) or "nothing",
             ", ".join(hc.packet_sockets()) or "none")
        return holders

    def check_held_line(self, p, holders):
        held = [ln for ln in p.stderr.splitlines() if re.match(HELD, ln)]
        self.assertEqual(len(held), 1 if holders else 0, self.diagnostics(p))

    def runs_across_renewal(self, **run):
        """Runs with the default request to the server that gave the lease
        (dnsmasq does not answer it: each run lasts its 11 s), back to back
        from 18 s before T1 until a few seconds after the DHCP client's
        renewal was ACKed; then checks that the renewal was asked for once,
        and reached the client. The runs, for the caller to judge."""
        renewal = r"DHCPREQUEST\(vs\) %s %s" % (re.escape(hc.LEASED), hc.MAC)
        runs = []
        # dhclient renewed 4 and 8 s before T1 (it draws its renewal time).
        wait = self.leased_at + hc.LEASE / 2 - 18 - time.monotonic()
        if wait > 0:
            time.sleep(wait)
        acked = None
        while time.monotonic() < self.leased_at + RENEW_BY and len(runs) < 200:
            p = hc.cfgprobe(hc.SERVER, template=None, **run)
            runs.append(p)
            acks = self.server.acks(self.leased_at + 1)
            acked = acks[0] if acks else None
            if acked is not None and time.monotonic() > acked + 8:
                break
            if not self.client.running():
                self.fail("%s exited before its renewal\n%s" % (self.client.name, self.diagnostics(p)))
            if p.ended - p.started < 1:
                time.sleep(0.5)  # refused at once: try again in a moment
        if acked is None:
            self.fail("no renewal ACKed within %d s of the lease\n%s" % (RENEW_BY, self.diagnostics()))
        # The lifetime the renewal set, less the time since.
        lifetime, since = hc.address_lifetime(), time.monotonic() - acked
        requests = [t for t, ln in self.server.log.since(self.leased_at + 1) if re.search(renewal, ln)]
        statuses = sorted(set(p.returncode for p in runs))
        note("%d runs from %.1f s to %.1f s after the lease (status %s); REQUESTs at %s s; ACKed at %.1f s; "
             "valid_lft then %s; holds port 68: %s", len(runs), runs[0].started - self.leased_at,
             runs[-1].ended - self.leased_at, statuses, ", ".join("%.1f" % (t - self.leased_at) for t in requests),
             acked - self.leased_at, lifetime, "; ".join(hc.port68_holders()) or "nothing")
        for line in sorted(set(ln for p in runs for ln in p.stderr.splitlines() if "unknown service" not in ln)):
            note("  run stderr: %s", line)
        last = runs[-1]
        self.assertTrue(self.client.running(), "%s is gone\n%s" % (self.client.name, self.diagnostics(last)))
        self.assertEqual(len(requests), 1, "the renewal was asked for again\n" + self.diagnostics(last))
        spanned = any(p.started < requests[0] < p.ended for p in runs)
        self.assertTrue(spanned or all(p.ended - p.started < 1 for p in runs),  # else it proved nothing
                        "no run was on at the renewal\n" + self.diagnostics(last))
        self.assertGreater(lifetime or 0, hc.LEASE - since - 10, "the renewal did not reach %s\n%s"
                           % (self.client.name, self.diagnostics(last)))
        return runs


class BesideClient(HostBase):
    client_kind = KIND

    def test_reply_arrives_and_runs_across_the_renewal_leave_it_answered_once(self):
        holders = self.holders_after_lease()
        p = hc.cfgprobe(hc.SERVER)
        recvd = [ln for ln in p.stdout.splitlines() if ln.startswith("Recvd from " + hc.SERVER)]
        note("cfgprobe status %d in %.1f s; stderr: %s", p.returncode, p.ended - p.started,
             " | ".join(p.stderr.splitlines()) or "(nothing)")
        for ln in recvd:
            note("%s", ln)
        self.assertEqual(p.returncode, 0, self.diagnostics(p))
        self.assertTrue(any(" DHCPtype:05" in ln for ln in recvd), self.diagnostics(p))
        self.check_held_line(p, holders)

        for run in self.runs_across_renewal():
            self.assertEqual(run.returncode, 1, self.diagnostics(run))
            self.assertIn("no response from " + hc.SERVER, run.stderr, self.diagnostics(run))
            self.check_held_line(run, holders)


class DhcpdBesideClient(HostBase):
    client_kind = KIND
    lease_server = hc.Dhcpd

    def test_dhcpd_reply_to_the_address_it_gives_is_heard_and_counted(self):
        holders = self.holders_after_lease()
        p = hc.cfgprobe(hc.SERVER, template=None)
        own = [ln for ln in p.stdout.splitlines() if ln.startswith("Recvd from ") and " xid:%d " % p.pid in ln]
        note("cfgprobe status %d in %.1f s; stderr: %s", p.returncode, p.ended - p.started,
             " | ".join(p.stderr.splitlines()) or "(nothing)")
        for ln in own:
            note("%s", ln)
        self.assertEqual(p.returncode, 0, self.diagnostics(p))
        self.assertEqual(len(own), 1, self.diagnostics(p))
        self.assertTrue(own[0].startswith("Recvd from %s (reply)" % hc.SERVER), own[0])
        self.assertIn(" Y:%s " % hc.BOOTP_POOL, own[0])
        self.assertEqual(p.stdout.count("Sending to"), 1, self.diagnostics(p))  # counted at the first try
        self.check_held_line(p, holders)
        self.assertTrue(self.client.running(), "%s is gone\n%s" % (self.client.name, self.diagnostics(p)))
        self.assertIsNotNone(hc.address_lifetime(), "the address is gone\n" + self.diagnostics(p))


class UnprivilegedBesideClient(HostBase):
    client_kind = KIND

    def test_unprivileged_runs_across_the_renewal_take_nothing(self):
        program = netns.binary_for_anyone()
        hc.lab.sh("setcap", "cap_net_bind_service=+ep", program)
        holders = self.holders_after_lease()
        runs = self.runs_across_renewal(program=program, preexec_fn=lambda: (os.setgid(NOBODY), os.setuid(NOBODY)))
        for run in runs:
            refused = NEEDS_ROOT in run.stderr
            self.assertEqual(run.returncode, 1, self.diagnostics(run))
            self.assertEqual(refused, bool(holders), self.diagnostics(run))
            if refused:
                self.assertNotIn("Sending to", run.stdout, self.diagnostics(run))
            else:
                self.assertIn("no response from " + hc.SERVER, run.stderr, self.diagnostics(run))


def icmp_unreachables_sent():
    """How many ICMP destination-unreachables the server's side has sent."""
    # -s: nstat keeps no history file (it would stay in /tmp).
    out = subprocess.run(["ip", "netns", "exec", hc.SRV_NS, "nstat", "-asz", "IcmpOutDestUnreachs"],
                         capture_output=True, text=True).stdout
    m = re.search(r"IcmpOutDestUnreachs\s+(\d+)", out)
    return int(m.group(1)) if m else 0


class ClosedPortBesideClient(HostBase):
    """A run against the client's own server with nothing on its port 67
    (the DHCP service down, what an administrator would check): each
    request draws an ICMP port-unreachable back to port 68, which the
    kernel hands to a holder connected to that server (NetworkManager's
    client connects) or one that asked for such errors."""
    client_kind = KIND

    def test_the_unreachables_of_a_run_hurt_no_client(self):
        holders = self.holders_after_lease()
        before = len(self.client.output())
        self.server.__exit__(None, None, None)  # nothing on port 67 now
        sent = icmp_unreachables_sent()
        p = hc.cfgprobe(hc.SERVER, template=None)
        unreachables = icmp_unreachables_sent() - sent
        said = self.client.output()[before:]
        note("cfgprobe beside %s to its server with port 67 closed: status %d, %d requests, %d ICMP "
             "port-unreachables back; %s said meanwhile: %s", self.client.name, p.returncode,
             p.stdout.count("Sending to"), unreachables, self.client.name,
             " | ".join(ln.strip() for ln in said.splitlines() if ln.strip()) or "(nothing)")
        self.assertEqual(p.returncode, 1, self.diagnostics(p))
        self.check_held_line(p, holders)
        self.assertGreaterEqual(unreachables, 11, self.diagnostics(p))
        self.assertTrue(self.client.running(), "%s is gone\n%s" % (self.client.name, self.diagnostics(p)))
        self.assertIsNotNone(hc.address_lifetime(), "the lease is gone\n" + self.diagnostics(p))
        self.assertNotRegex(said, r"(?i)error|refused|unreachable|fail", self.diagnostics(p))
        # The service back: the renewal at T1 is asked for once, answered,
        # and nothing started afresh (no DISCOVER).
        self.server = hc.Dnsmasq(self.dir).__enter__()
        back = time.monotonic()
        acked, lifetime = self.wait_renewal(back)
        renewal = r"DHCPREQUEST\(vs\) %s %s" % (re.escape(hc.LEASED), hc.MAC)
        requests = [t for t, ln in self.server.log.since(back) if re.search(renewal, ln)]
        discovers = [ln for t, ln in self.server.log.since(back) if "DHCPDISCOVER" in ln]
        note("renewal ACKed %.1f s after the lease (%d requests, %d discovers); valid_lft then %s",
             acked - self.leased_at, len(requests), len(discovers), lifetime)
        self.assertEqual(len(requests), 1, "the renewal was asked for again\n" + self.diagnostics(p))
        self.assertEqual(discovers, [], "the client started afresh\n" + self.diagnostics(p))
        self.assertGreater(lifetime or 0, hc.LEASE - 15, "the renewal did not reach the client\n" + self.diagnostics())


class UdhcpcRenewsWhileHeld(HostBase):
    client_kind = "udhcpc"
    foreground = True  # its messages on our pipe, its exit that of our process
    T1 = hc.LEASE / 2

    def test_udhcpc_binds_beside_a_run_that_holds_the_port(self):
        # The server streams replies to the run, one every 10 ms, across
        # udhcpc's renewal: whenever udhcpc binds port 68 it is the newest
        # socket there, and the kernel gives it what is sent to the host's
        # address; the run hears every reply at the link all the same.
        renewal = r"DHCPREQUEST\(vs\) %s %s" % (re.escape(hc.LEASED), hc.MAC)
        replies = 1200

        def stream(i, req, addr):
            return [(k * 0.01, netns.make_reply(req, yiaddr=hc.LEASED, siaddr=hc.SILENT)) for k in range(replies)] \
                if i == 0 else []
        with netns.FakeServer(stream, addr=hc.SILENT, netns_path="/run/netns/" + hc.SRV_NS):
            # Start so that the run (about 13 s of replies) spans T1.
            wait = self.leased_at + self.T1 - 5 - time.monotonic()
            if wait > 0:
                time.sleep(wait)
            run = hc.start_cfgprobe(hc.SILENT)
            # Who holds the port once udhcpc has renewed, the run still on
            # (udhcpc's own socket lasts from its request to the ACK).
            seen = self.server.log.wait_for(renewal, t0=self.leased_at + 1, timeout=15)
            during = hc.port68_holders() if seen and run.poll() is None else []
            p = hc.finish_cfgprobe(run)
        ours = [ln for ln in p.stdout.splitlines() if ln.startswith("Recvd from %s (reply)" % hc.SILENT)
                and " xid:%d " % p.pid in ln]
        note("port 68 just after udhcpc's renewal: %s", "; ".join(during) or "(the run had ended)")
        note("cfgprobe, %d replies streamed to it: status %d, %.1f s to %.1f s after the lease, %d printed; stderr: %s",
             replies, p.returncode, p.started - self.leased_at, p.ended - self.leased_at, len(ours),
             " | ".join(p.stderr.splitlines()))
        self.assertEqual(p.returncode, 0, self.diagnostics(p))
        self.assertEqual(len(ours), replies, "replies lost while udhcpc renewed\n" + self.diagnostics(p))
        acked, lifetime = self.wait_renewal(self.leased_at + 1)
        events = open(self.client.events).read().split("\n")
        note("renewal ACKed %.1f s after the lease; udhcpc's events: %s; valid_lft then %s",
             acked - self.leased_at, " ".join(e.split()[0] for e in events if e), lifetime)
        self.assertNotIn("Address already in use", self.client.output(), self.diagnostics(p))
        self.assertTrue(self.client.running(), "udhcpc exited\n" + self.diagnostics(p))
        # The renewal came while the run held the port (else this proved nothing).
        request = self.server.log.wait_for(renewal, t0=self.leased_at + 1, timeout=0)
        self.assertIsNotNone(request)
        self.assertTrue(p.started < request[0] < p.ended,
                        "the renewal came %.1f s after the lease, the run held the port from %.1f to %.1f s"
                        % (request[0] - self.leased_at, p.started - self.leased_at, p.ended - self.leased_at))
        self.assertGreater(lifetime or 0, hc.LEASE - 15, "the renewal did not reach udhcpc\n" + self.diagnostics(p))
        requests = [t for t, ln in self.server.log.since(self.leased_at + 1) if re.search(renewal, ln)]
        self.assertEqual(len(requests), 1, "the renewal was asked for again\n" + self.diagnostics(p))


def main():
    tests = {"": BesideClient, "dhcpd": DhcpdBesideClient, "nobody": UnprivilegedBesideClient,
             "icmp": ClosedPortBesideClient}
    if KIND not in HOST_ADDR or MODE not in tests or (MODE and KIND == "udhcpc-renewal"):
        raise SystemExit(__doc__)
    hc.enter(HOST_ADDR[KIND])
    hc.link_up()
    test = UdhcpcRenewsWhileHeld if KIND == "udhcpc-renewal" else tests[MODE]
    t0 = time.monotonic()
    result = unittest.TextTestRunner(verbosity=2).run(unittest.defaultTestLoader.loadTestsFromTestCase(test))
    note("%.1f s", time.monotonic() - t0)
    if result.wasSuccessful() and result.skipped and not result.testsRun - len(result.skipped):
        for _, why in result.skipped:
            print("SKIP: " + why)
        sys.exit(netns.SKIP)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()

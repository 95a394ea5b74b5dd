"""The client on a host whose network a real DHCP client configures.

  test_host_clients.py dhclient|dhcpcd|systemd-networkd|NetworkManager|udhcpc
  test_host_clients.py udhcpc-renewal

For each DHCP client of the host, run as its package runs it (hostclients.py
has the namespaces and each client's command line): an INFORM to dnsmasq gets
dnsmasq's ACK beside it, whatever the DHCP client holds on port 68, and the
DHCP client keeps its lease and renews it at T1 (60 s) afterwards. A client
that holds the port makes ours say that it shares it.

udhcpc-renewal: udhcpc holds nothing between renewals, and binds port 68
when it renews; a run waiting on a silent server across that moment must
let it (udhcpc dies of "bind: Address already in use" otherwise, and the
host keeps an address nothing renews).

Each case prints what it measured (the DHCP client's version, its port 68
sockets, our reply, the renewal) on standard error.
"""

import os
import re
import sys
import tempfile
import time
import unittest

import hostclients as hc
import netns

CASE = sys.argv[1] if len(sys.argv) > 1 else ""
# The host name resolves to the leased address, or, as Debian's installer
# writes the hosts file, to 127.0.1.1 (then the client takes the address
# its route to the server leaves from).
HOST_ADDR = {"dhclient": hc.LEASED, "dhcpcd": hc.DEBIAN_HOSTS_ADDR, "systemd-networkd": hc.LEASED,
             "NetworkManager": hc.DEBIAN_HOSTS_ADDR, "udhcpc": hc.LEASED, "udhcpc-renewal": hc.DEBIAN_HOSTS_ADDR}
SHARED = r"port 68 is shared"
RENEW_BY = 100  # seconds after the lease: T1 is 60, T2 (rebinding, broadcast) 105


def note(fmt, *args):
    sys.stderr.write(("  %s: " % CASE) + (fmt % args) + "\n")
    sys.stderr.flush()


class HostBase(unittest.TestCase):
    client_kind = None
    foreground = False

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="cfgprobe-hc-")
        kind = hc.CLIENTS[self.client_kind]
        self.client = kind(self.dir, foreground=True) if self.foreground else kind(self.dir)
        why = self.client.missing() or ("dnsmasq is not installed (tools/setup test installs it)"
                                        if hc.lab.missing("dnsmasq") else None)
        if why:
            self.skipTest(why)
        self.dnsmasq = hc.Dnsmasq(self.dir).__enter__()
        self.addCleanup(self._cleanup)
        self.client.start()
        self.leased_at = hc.wait_lease(self.client, self.dnsmasq)
        if self.leased_at is None:
            self.fail("%s got no lease from dnsmasq within 30 s.\n--- %s:\n%s\n--- dnsmasq:\n%s"
                      % (self.client.name, self.client.name, self.client.output()[-3000:],
                         self.dnsmasq.log.events()[-3000:]))
        sys.stderr.write("\n")
        note("%s %s leased %s (valid_lft %s)", self.client.name, self.client.version(), hc.LEASED,
             hc.address_lifetime())

    def _cleanup(self):
        self.client.stop()
        self.dnsmasq.__exit__(None, None, None)
        hc.end_leftovers()
        left = hc.processes_here()
        if left:
            note("left running after cleanup: %s", left)

    def diagnostics(self, p=None):
        text = ""
        if p is not None:
            text += "--- cfgprobe status %s\nstdout:\n%s\nstderr:\n%s\n" % (p.returncode, p.stdout, p.stderr)
        text += "--- port 68 now:\n%s\n" % "\n".join(hc.port68_holders())
        text += "--- %s:\n%s\n--- dnsmasq:\n%s" % (self.client.name, self.client.output()[-4000:],
                                                   self.dnsmasq.log.events()[-3000:])
        return text

    def wait_renewal(self, after):
        """The time of dnsmasq's ACK of the renewal that comes after the
        monotonic time after, and the address's lifetime just after the
        DHCP client took it (the ACK reached the client, not only the link)."""
        deadline = self.leased_at + RENEW_BY
        while time.monotonic() < deadline:
            acks = self.dnsmasq.acks(after)
            if acks:
                break
            if not self.client.running():
                self.fail("%s exited before its renewal\n%s" % (self.client.name, self.diagnostics()))
            time.sleep(0.2)
        else:
            self.fail("no renewal ACKed by dnsmasq within %d s of the lease\n%s" % (RENEW_BY, self.diagnostics()))
        # The client takes its ACK and sets the address's new lifetime.
        lifetime = None
        settle = time.monotonic() + 5
        while time.monotonic() < settle:
            lifetime = hc.address_lifetime()
            if lifetime is not None and lifetime > hc.LEASE - 15:
                break
            time.sleep(0.1)
        return acks[0], lifetime


class BesideClient(HostBase):
    client_kind = CASE

    def test_reply_arrives_and_the_lease_is_renewed(self):
        # Each but udhcpc held the port after its lease as measured on Debian
        # 12 and 13 (systemd-networkd 262 no longer does); dhcpcd binds it a
        # moment after it reports the lease, so give it that moment.
        holds = CASE != "udhcpc"
        holders = hc.port68_holders()
        deadline = time.monotonic() + 10
        while holds and not holders and time.monotonic() < deadline:
            time.sleep(0.1)
            holders = hc.port68_holders()
        note("holds port 68: %s; packet sockets: %s", "; ".join(holders) or "nothing",
             ", ".join(hc.packet_sockets()) or "none")
        p = hc.cfgprobe(hc.SERVER)
        recvd = [ln for ln in p.stdout.splitlines() if ln.startswith("Recvd from " + hc.SERVER)]
        note("cfgprobe status %d in %.1f s; stderr: %s", p.returncode, p.ended - p.started,
             " | ".join(p.stderr.splitlines()) or "(nothing)")
        for ln in recvd:
            note("%s", ln)
        self.assertEqual(p.returncode, 0, self.diagnostics(p))
        self.assertTrue(any(" DHCPtype:05" in ln for ln in recvd), self.diagnostics(p))
        if holders:
            self.assertRegex(p.stderr, SHARED, self.diagnostics(p))
        else:
            self.assertNotRegex(p.stderr, SHARED, self.diagnostics(p))

        acked, lifetime = self.wait_renewal(p.ended)
        note("renewed %.1f s after the lease; valid_lft then %s; holds port 68: %s", acked - self.leased_at,
             lifetime, "; ".join(hc.port68_holders()) or "nothing")
        self.assertTrue(self.client.running(), "%s is gone\n%s" % (self.client.name, self.diagnostics()))
        self.assertIsNotNone(lifetime, "the address is gone after the renewal\n" + self.diagnostics())
        self.assertGreater(lifetime, hc.LEASE - 15, "the renewal did not reach %s\n%s"
                           % (self.client.name, self.diagnostics()))


class UdhcpcRenewsWhileHeld(HostBase):
    client_kind = "udhcpc"
    foreground = True  # its messages on our pipe, its exit that of our process
    T1 = hc.LEASE / 2

    def test_udhcpc_binds_beside_a_run_that_holds_the_port(self):
        renewal = r"DHCPREQUEST\(vs\) %s %s" % (re.escape(hc.LEASED), hc.MAC)
        with netns.FakeServer(addr=hc.SILENT, netns_path="/run/netns/" + hc.SRV_NS) as silent:
            # Start so that the run (about 12 s unanswered) spans T1.
            wait = self.leased_at + self.T1 - 5 - time.monotonic()
            if wait > 0:
                time.sleep(wait)
            run = hc.start_cfgprobe(hc.SILENT)
            # Who holds the port once udhcpc has renewed, the run still on
            # (udhcpc's own socket lasts from its request to the ACK).
            seen = self.dnsmasq.log.wait_for(renewal, t0=self.leased_at + 1, timeout=15)
            during = hc.port68_holders() if seen and run.poll() is None else []
            p = hc.finish_cfgprobe(run)
        note("port 68 just after udhcpc's renewal: %s", "; ".join(during) or "(the run had ended)")
        note("cfgprobe to the silent server: status %d, %.1f s to %.1f s after the lease, %d requests; stderr: %s",
             p.returncode, p.started - self.leased_at, p.ended - self.leased_at, len(silent.requests),
             " | ".join(p.stderr.splitlines()))
        self.assertIn("no response from " + hc.SILENT, p.stderr, self.diagnostics(p))
        acked, lifetime = self.wait_renewal(self.leased_at + 1)
        events = open(self.client.events).read().split("\n")
        note("renewal ACKed %.1f s after the lease; udhcpc's events: %s; valid_lft then %s",
             acked - self.leased_at, " ".join(e.split()[0] for e in events if e), lifetime)
        self.assertNotIn("Address already in use", self.client.output(), self.diagnostics(p))
        self.assertTrue(self.client.running(), "udhcpc exited\n" + self.diagnostics(p))
        # The renewal came while the run held the port (else this proved nothing).
        request = self.dnsmasq.log.wait_for(renewal, t0=self.leased_at + 1, timeout=0)
        self.assertIsNotNone(request)
        self.assertTrue(p.started < request[0] < p.ended,
                        "the renewal came %.1f s after the lease, the run held the port from %.1f to %.1f s"
                        % (request[0] - self.leased_at, p.started - self.leased_at, p.ended - self.leased_at))
        self.assertGreater(lifetime or 0, hc.LEASE - 15, "the renewal did not reach udhcpc\n" + self.diagnostics(p))


def main():
    if CASE not in HOST_ADDR:
        raise SystemExit(__doc__)
    hc.enter(HOST_ADDR[CASE])
    hc.link_up()
    test = UdhcpcRenewsWhileHeld if CASE == "udhcpc-renewal" else BesideClient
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

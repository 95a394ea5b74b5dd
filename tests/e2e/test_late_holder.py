"""A program that binds port 68 during a run, and host settings that once
made the run misjudge which addresses are the host's, against scripted
servers in the lab of test_sharing.py (its scenes and holders).

A DHCP client that starts or renews during a run binds the port beside it
and, being the newest socket there, is given what is sent to the host: as
root the run still hears its reply at the link, and the holder gets what
the kernel gives it; without root the run says who took the port.
"""

import socket
import time

import lab
import netns
from netns import expected_request, make_reply, run
from test_sharing import (HOLDERS, NOBODY, OTHER, OWN, SCENES, SERVER, InLab, heard, holder_process, lab_server,
                          messages, nobody, recvd, xid_of)

BOUND_DURING = ("Port 68 was bound by %s during the run; replies to this host may have gone to it "
                "(as root, cfgprobe hears them at the link)\n")
ONLY_ROOT = ("Replies sent to an address this host does not hold (ISC dhcpd sends its BOOTP replies to the "
             "address it assigns) are heard only as root\n")


class LateHolder(InLab):
    """A program that binds port 68 one second into a run, before the
    reply (a DHCP client that starts or renews meanwhile): it is the newest
    socket there, and the kernel gives it what is sent to the host."""

    def test_a_root_run_still_counts_its_reply_and_the_holder_gets_its_own(self):
        for holder, make_holder, gets in HOLDERS[1:]:
            for what, answer in SCENES[:5]:
                with self.subTest(holder=holder, scene=what):
                    sent, sockets = [], []

                    def late(i, req, addr):
                        if i == 0:
                            time.sleep(1.3)  # after the first re-send
                            sockets.extend(make_holder())
                            sent.extend(answer(srv, req))
                        return []
                    try:
                        with lab_server(late) as srv:
                            r = run([SERVER])
                        got = heard(sockets[0]) if sockets else []
                    finally:
                        for s in sockets:
                            s.close()
                    self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                    self.assertEqual(messages(r.stderr), "")  # the port was free when the run began
                    lines = [ln for ln in recvd(r.stdout) if " xid:%d " % xid_of(sent[0][2]) in ln]
                    self.assertEqual(len(lines), 1, r.stdout)
                    self.assertEqual(r.stdout.count("Sending to"), 2, r.stdout)  # counted at the reply
                    self.assertEqual(got, [m for src, dst, m in sent if gets(src, dst)], "what the holder was sent")

    def test_without_root_a_holder_that_came_meanwhile_is_named_after_no_response(self):
        # The unicast reply goes to the newer holder: the unprivileged run
        # hears nothing, and says who bound the port meanwhile.
        for user, named in ((NOBODY, "dhcp-holder (pid %d)"), (None, "another program")):
            with self.subTest(holder_user=user):
                holder = []

                def late(i, req, addr):
                    if i == 0:
                        time.sleep(1.0)
                        ctx = holder_process("0.0.0.0", user=user)
                        holder.append((ctx, ctx.__enter__()))
                        srv.sock.sendto(make_reply(req, yiaddr=OWN, siaddr=SERVER), (OWN, 68))
                    return []
                try:
                    with lab_server(late) as srv:
                        r = run([SERVER], **nobody(self.program))
                    pid = holder[0][1].pid
                finally:
                    for ctx, _ in holder:
                        ctx.__exit__(None, None, None)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(recvd(r.stdout), [])
                self.assertEqual(messages(r.stderr), "no response from %s\n" % SERVER +
                                 BOUND_DURING % (named % pid if "%" in named else named) + ONLY_ROOT)

    def test_without_root_an_unanswered_run_says_what_only_root_hears(self):
        # ISC dhcpd's way: the reply to an address the host does not hold.
        def to_yiaddr(i, req, addr):
            srv.sock.sendto(make_reply(req, yiaddr=OTHER, siaddr=SERVER), (OTHER, 68))
            return []
        with lab_server(to_yiaddr) as srv:
            r = run([SERVER], **nobody(self.program))
        self.assertEqual(r.returncode, 1)
        self.assertEqual(messages(r.stderr), "no response from %s\n" % SERVER + ONLY_ROOT)
        with lab_server(to_yiaddr) as srv:
            r = run([SERVER])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(len(recvd(r.stdout)), 1, r.stdout)


class HostSettings(InLab):
    """Host settings that made a bind probe lie about which addresses are
    the host's: the link asks the kernel's tables instead."""

    def scenes_hold(self):
        for holder, make_holder, gets in HOLDERS[:2]:
            for what, answer in (SCENES[0], SCENES[3]):  # to the host's address, to yiaddr
                with self.subTest(holder=holder, scene=what):
                    p, out, err, srv, _, _, _ = self.scene(answer, make_holder)
                    self.assertEqual(p.returncode, 0, out + err)
                    self.assertEqual(len(recvd(out)), 1, out)
                    self.assertEqual(out.count("Sending to"), 1, out)
                    # Received by a UDP socket: its checksum was right.
                    self.assertEqual(srv.requests[0][1], expected_request(p.pid, ciaddr=OWN))

    def test_nonlocal_bind_on(self):
        lab.sysctl("net.ipv4.ip_nonlocal_bind", 1)
        self.addCleanup(lab.sysctl, "net.ipv4.ip_nonlocal_bind", 0)
        self.scenes_hold()

    def test_ephemeral_ports_used_up(self):
        before = lab.sysctl("net.ipv4.ip_local_port_range")
        lab.sysctl("net.ipv4.ip_local_port_range", "40000 40000")
        self.addCleanup(lab.sysctl, "net.ipv4.ip_local_port_range", before)
        taken = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(taken.close)
        taken.bind(("0.0.0.0", 40000))
        probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        with self.assertRaises(OSError):  # no port for a connect to take
            probe.connect((SERVER, 67))
        probe.close()
        self.scenes_hold()



if __name__ == "__main__":
    netns.main()

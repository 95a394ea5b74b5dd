// The link layer: the IPv4 and UDP parser against frames that lie, IP
// options as the host reads them, the intake rules (which frames the host's
// IP layer would see, where a destination lies, what is taken), fragment
// reassembly by the host's rules, the duplicate filter, the UDP header we
// send, and, on real sockets, the kernel filter and the host view.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <linux/if_ether.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "link.h"
#include "test_util.h"

namespace {

in_addr addr(const char *dotted)
{
    in_addr a{};
    inet_aton(dotted, &a);
    return a;
}

std::uint16_t ones_sum(const bytes &b, std::size_t from, std::size_t n)
{
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < n; i += 2)
        sum += static_cast<std::uint32_t>(b[from + i] << 8 | b[from + i + 1]);
    if (n % 2 == 1)
        sum += static_cast<std::uint32_t>(b[from + n - 1] << 8);
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(sum);
}

struct ip_fields {
    const char *src = "198.51.100.1";
    const char *dst = "198.51.100.51";
    std::uint8_t protocol = 17;
    std::uint8_t tos = 0;
    std::uint16_t id = 0x1234;
    std::uint16_t frag = 0;  // flags and offset in 8-byte units, as on the wire
    bytes options;           // a multiple of 4 bytes
};

// An IPv4 packet around data, its header checksum right.
bytes make_ip(const bytes &data, const ip_fields &f = {})
{
    const std::size_t ihl = 20 + f.options.size();
    bytes p(20, 0);
    p.insert(p.end(), f.options.begin(), f.options.end());
    p[0] = static_cast<std::uint8_t>(0x40 | ihl / 4);
    p[1] = f.tos;
    const std::size_t total = ihl + data.size();
    p[2] = static_cast<std::uint8_t>(total >> 8);
    p[3] = static_cast<std::uint8_t>(total);
    p[4] = static_cast<std::uint8_t>(f.id >> 8);
    p[5] = static_cast<std::uint8_t>(f.id);
    p[6] = static_cast<std::uint8_t>(f.frag >> 8);
    p[7] = static_cast<std::uint8_t>(f.frag);
    p[8] = 64;
    p[9] = f.protocol;
    const in_addr s = addr(f.src), d = addr(f.dst);
    std::memcpy(&p[12], &s, 4);
    std::memcpy(&p[16], &d, 4);
    const std::uint16_t sum = static_cast<std::uint16_t>(~ones_sum(p, 0, ihl));
    p[10] = static_cast<std::uint8_t>(sum >> 8);
    p[11] = static_cast<std::uint8_t>(sum);
    p.insert(p.end(), data.begin(), data.end());
    return p;
}

// The header checksum made right again over the IHL the header claims, so
// that a test sees the lie it plants and not a bad checksum.
void reseal(bytes &p)
{
    const std::size_t ihl = std::min(static_cast<std::size_t>(p[0] & 0x0f) * 4, p.size());
    p[10] = p[11] = 0;
    const std::uint16_t sum = static_cast<std::uint16_t>(~ones_sum(p, 0, ihl & ~std::size_t{1}));
    p[10] = static_cast<std::uint8_t>(sum >> 8);
    p[11] = static_cast<std::uint8_t>(sum);
}

// A UDP datagram 67 -> 68 with its checksum, as build_udp makes it.
bytes make_udp(const bytes &payload, const char *src = "198.51.100.1", const char *dst = "198.51.100.51")
{
    bytes out(8 + payload.size());
    const std::size_t n =
        build_udp(out.data(), out.size(), payload.data(), payload.size(), addr(src), addr(dst), 67, 68);
    out.resize(n);
    return out;
}

constexpr std::uint32_t our_xid = 0x01020304;

bytes reply_payload(std::size_t n, std::uint8_t op = 2)
{
    bytes b = make_msg(op, our_xid);
    b.resize(n, 0);
    for (std::size_t i = 300; i < n; ++i)
        b[i] = static_cast<std::uint8_t>(i);
    return b;
}

// parse_ipv4 over an exact-size heap copy: a read past the frame is a
// sanitizer report. The copy lives until the next call.
bool parse(const bytes &frame, ipv4_packet *ip, std::size_t len = SIZE_MAX)
{
    const std::size_t n = std::min(len, frame.size());
    static bytes copy;
    copy.assign(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(n));
    copy.shrink_to_fit();
    return parse_ipv4(copy.data(), n, ip);
}

}  // namespace

TEST(LinkParse, HeadersThatLie)
{
    const bytes good = make_ip(make_udp(reply_payload(300)));
    struct lie_case {
        const char *what;
        std::function<void(bytes &)> change;
        std::size_t cut;  // frame length handed in
        bool ok;
    };
    const std::vector<lie_case> cases = {
        {"a whole packet", [](bytes &) {}, SIZE_MAX, true},
        {"padding after the packet", [](bytes &p) { p.resize(p.size() + 18, 0); }, SIZE_MAX, true},
        {"fewer bytes than a header", [](bytes &) {}, 19, false},
        {"exactly a header, the rest cut", [](bytes &) {}, 20, false},
        {"total length one past the frame", [](bytes &) {}, good.size() - 1, false},
        {"version 6", [](bytes &p) { p[0] = 0x65; }, SIZE_MAX, false},
        {"IHL of 4 words", [](bytes &p) { p[0] = 0x44; }, SIZE_MAX, false},
        {"IHL of 15 words past a 20-byte frame",
         [](bytes &p) {
             p[0] = 0x4f;
             p.resize(20);
         },
         SIZE_MAX, false},
        {"total length shorter than the header",
         [](bytes &p) {
             p[2] = 0;
             p[3] = 19;
         },
         SIZE_MAX, false},
        {"header checksum wrong", [](bytes &p) { p[10] ^= 1; }, SIZE_MAX, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        bytes frame = good;
        c.change(frame);
        if (std::string(c.what) != "header checksum wrong" && frame.size() >= 12)
            reseal(frame);
        ipv4_packet ip{};
        EXPECT_EQ(parse(frame, &ip, c.cut), c.ok);
        if (c.ok) {
            EXPECT_EQ(ip.data_len, good.size() - 20);  // padding is not data
            EXPECT_EQ(ip.protocol, 17);
            EXPECT_FALSE(is_fragment(ip));
        }
    }
}

// Each option list as the host's IP layer takes or refuses it: a malformed
// option, a second record-route, timestamp or source route, and CIPSO cost
// the whole packet. A sound source route is read; whether it is taken is
// the device's setting (below).
TEST(LinkParse, OptionsAsTheHostReadsThem)
{
    struct option_case {
        const char *what;
        bytes options;  // padded to a multiple of 4 here
        bool ok;
    };
    const std::vector<option_case> cases = {
        {"no-ops", {1, 1, 1, 1}, true},
        {"end of list, then anything", {0, 0x44, 0x99, 0x07}, true},
        {"router alert", {148, 4, 0, 0}, true},
        {"router alert of 3 bytes", {148, 3, 0, 0}, false},
        {"security option (kept, ignored)", {130, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, true},
        {"an option whose length is 1", {7, 1, 0, 0}, false},
        {"an option longer than what is left", {148, 5, 0, 0}, false},
        {"a length byte missing: the type is the last byte", {1, 1, 1, 148}, false},
        {"record route, pointer at its first slot", {7, 7, 4, 0, 0, 0, 0, 0}, true},
        {"record route, pointer past a slot (full)", {7, 7, 8, 0, 0, 0, 0, 0}, true},
        {"record route, pointer 3 short of its end", {7, 7, 5, 0, 0, 0, 0, 0}, false},
        {"record route, pointer below 4", {7, 7, 3, 0, 0, 0, 0, 0}, false},
        {"two record routes", {7, 3, 4, 7, 3, 4, 0, 0}, false},
        {"timestamp, room for one", {68, 8, 5, 0, 0, 0, 0, 0}, true},
        {"timestamp with addresses, room for half", {68, 8, 5, 1, 0, 0, 0, 0}, false},
        {"timestamp with addresses, room for one", {68, 12, 5, 1, 0, 0, 0, 0, 0, 0, 0, 0}, true},
        {"timestamp full, overflow count 14", {68, 4, 5, 0xe0}, true},
        {"timestamp full, overflow count 15", {68, 4, 5, 0xf0}, false},
        {"timestamp pointer below 5", {68, 8, 4, 0, 0, 0, 0, 0}, false},
        {"two timestamps", {68, 4, 5, 0, 68, 4, 5, 0}, false},
        {"loose source route", {131, 7, 4, 10, 0, 0, 1, 0}, true},
        {"strict source route", {137, 7, 4, 10, 0, 0, 1, 0}, true},
        {"two source routes", {131, 3, 4, 137, 3, 4, 0, 0}, false},
        {"source route, pointer below 4", {131, 7, 3, 10, 0, 0, 1, 0}, false},
        {"source route of 2 bytes", {131, 2, 0, 0}, false},
        {"CIPSO", {134, 8, 0, 0, 0, 1, 0, 0}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ip_fields f;
        f.options = c.options;
        f.options.resize((c.options.size() + 3) / 4 * 4, 0);
        ipv4_packet ip{};
        EXPECT_EQ(parse(make_ip(make_udp(reply_payload(300)), f), &ip), c.ok);
        if (c.ok) {
            EXPECT_EQ(ip.header_len, 20 + f.options.size());
            EXPECT_EQ(ip.source_route != nullptr, c.options[0] == 131 || c.options[0] == 137);
            udp_datagram d{};
            ASSERT_TRUE(parse_udp(ip, true, &d));
            EXPECT_EQ(d.payload[0], 2);  // the data starts after the options
        }
    }
}

TEST(LinkParse, UdpLengthsAndChecksums)
{
    struct udp_case {
        const char *what;
        std::function<void(bytes &)> change;  // on the UDP datagram
        bool check_sum;
        bool ok;
        int length;
    };
    const std::vector<udp_case> cases = {
        {"a good datagram", [](bytes &) {}, true, true, 300},
        {"no checksum (0)",
         [](bytes &u) {
             u[6] = 0;
             u[7] = 0;
         },
         true, true, 300},
        {"checksum wrong", [](bytes &u) { u[7] ^= 1; }, true, false, 0},
        {"checksum wrong but left to offload", [](bytes &u) { u[7] ^= 1; }, false, true, 300},
        {"a payload byte changed", [](bytes &u) { u[100] ^= 0x40; }, true, false, 0},
        {"UDP length 7", [](bytes &u) { u[4] = 0, u[5] = 7; }, false, false, 0},
        {"UDP length one past the packet", [](bytes &u) { u[4] = 0x01, u[5] = 0x35; }, false, false, 0},
        {"UDP length short of the packet (trailer cut)", [](bytes &u) { u[4] = 0x01, u[5] = 0x2c; }, false, true, 292},
        {"only a UDP header", [](bytes &u) { u.resize(8), u[4] = 0, u[5] = 8; }, false, true, 0},
        {"7 bytes: no room for a header", [](bytes &u) { u.resize(7); }, false, false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        bytes u = make_udp(reply_payload(300));
        c.change(u);
        ipv4_packet ip{};
        ASSERT_TRUE(parse(make_ip(u), &ip));
        udp_datagram d{};
        EXPECT_EQ(parse_udp(ip, c.check_sum, &d), c.ok);
        if (c.ok) {
            EXPECT_EQ(d.length, c.length);
            EXPECT_EQ(d.sport, 67);
            EXPECT_EQ(d.dport, 68);
            EXPECT_EQ(d.dst.s_addr, addr("198.51.100.51").s_addr);
        }
    }

    // The checksum covers the UDP length only, not a trailer past it.
    bytes trailer = make_udp(reply_payload(292));
    trailer.resize(trailer.size() + 8, 0x5a);
    ipv4_packet ip{};
    ASSERT_TRUE(parse(make_ip(trailer), &ip));
    udp_datagram d{};
    EXPECT_TRUE(parse_udp(ip, true, &d));
    EXPECT_EQ(d.length, 292);

    ip_fields not_udp;
    not_udp.protocol = 6;
    ASSERT_TRUE(parse(make_ip(make_udp(reply_payload(300)), not_udp), &ip));
    EXPECT_FALSE(parse_udp(ip, true, &d));
}

TEST(LinkSend, UdpHeaderAndChecksum)
{
    const bytes payload = reply_payload(301);  // odd: the checksum pads it
    bytes out(8 + payload.size());
    ASSERT_EQ(
        build_udp(out.data(), out.size(), payload.data(), payload.size(), addr("10.1.2.3"), addr("10.4.5.6"), 68, 67),
        out.size());
    EXPECT_EQ(bytes(out.begin(), out.begin() + 6), (bytes{0, 68, 0, 67, 0x01, 0x35}));
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), out.begin() + 8));
    // The receiver's sum over the pseudo header and the datagram is all ones.
    bytes pseudo{10, 1, 2, 3, 10, 4, 5, 6, 0, 17, 0x01, 0x35};
    pseudo.insert(pseudo.end(), out.begin(), out.end());
    EXPECT_EQ(ones_sum(pseudo, 0, pseudo.size()), 0xffff);
    // A sum that comes out as 0 goes on the wire as all ones: 0 would say
    // "no checksum". The last two payload bytes are chosen to make it so.
    bytes zero_sum = payload;
    zero_sum.resize(300);
    zero_sum[298] = zero_sum[299] = 0;
    bytes probe(8 + 300);
    build_udp(probe.data(), probe.size(), zero_sum.data(), zero_sum.size(), addr("10.1.2.3"), addr("10.4.5.6"), 68, 67);
    const unsigned want = static_cast<unsigned>(probe[6] << 8 | probe[7]);  // ~S with the last word 0
    zero_sum[298] = static_cast<std::uint8_t>(want >> 8);
    zero_sum[299] = static_cast<std::uint8_t>(want);
    build_udp(probe.data(), probe.size(), zero_sum.data(), zero_sum.size(), addr("10.1.2.3"), addr("10.4.5.6"), 68, 67);
    EXPECT_EQ(bytes(probe.begin() + 6, probe.begin() + 8), (bytes{0xff, 0xff}));
    EXPECT_EQ(build_udp(out.data(), out.size() - 1, payload.data(), payload.size(), addr("10.1.2.3"), addr("10.4.5.6"),
                        68, 67),
              0u);
}

// The pseudo header's sum against one written out here: each address word,
// the protocol and the length, below and above 255 (its high byte counts).
TEST(LinkSend, PseudoHeaderSum)
{
    const struct {
        const char *src;
        const char *dst;
        std::size_t len;
    } cases[] = {
        {"10.1.2.3", "10.4.5.6", 308}, {"10.4.5.6", "10.1.2.3", 308},         {"192.0.2.1", "0.0.0.0", 8},
        {"0.0.0.0", "192.0.2.1", 255}, {"255.255.255.255", "1.2.3.4", 65535},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.src) + " " + c.dst + " " + std::to_string(c.len));
        const std::uint32_t s = ntohl(addr(c.src).s_addr), d = ntohl(addr(c.dst).s_addr);
        std::uint32_t want =
            (s >> 16) + (s & 0xffff) + (d >> 16) + (d & 0xffff) + 17 + static_cast<std::uint32_t>(c.len);
        EXPECT_EQ(fold_sum(pseudo_header_sum(addr(c.src), addr(c.dst), c.len)), fold_sum(want));
    }
}

namespace {

// A host view: eth0 (2) with 198.51.100.51/24, its VLAN eth0.7 (3), an
// ipvlan on eth0.7 (4), a bridge (5) with its port (6), a VRF (7) with its
// slave (8), a macvlan on eth0 (9), and the loopback device (1). Built
// once; its copies share its tables (copy_of for one to add to).
host_view test_view()
{
    static host_view v;
    if (v.generation != 0)
        return v;
    const net_device_info devices[] = {
        {1, IFF_UP | IFF_LOOPBACK, 0, 0, false, false},
        {2, IFF_UP, 0, 0, false, false},
        {3, IFF_UP, 0, 2, false, false},
        {4, IFF_UP, 0, 3, false, true},
        {5, IFF_UP, 0, 0, false, false},
        {6, IFF_UP, 5, 0, false, false},
        {7, IFF_UP, 0, 0, true, false},
        {8, IFF_UP, 7, 0, false, false},
        {9, IFF_UP, 0, 2, false, false},
    };
    for (const auto &d : devices)
        add_device(v, d);
    const struct {
        const char *dst;
        std::uint8_t len;
        std::uint8_t type;
    } routes[] = {
        {"198.51.100.51", 32, RTN_LOCAL}, {"198.51.100.255", 32, RTN_BROADCAST},  {"127.0.0.0", 8, RTN_LOCAL},
        {"127.0.0.1", 32, RTN_LOCAL},     {"127.255.255.255", 32, RTN_BROADCAST},
    };
    for (const auto &r : routes)
        add_local_route(v, local_route{addr(r.dst), r.len, r.type});
    v.generation = 1;
    return v;
}

// A view's tables given back; a copy made by assignment shares them.
void release(host_view &v)
{
    std::free(v.routes);
    std::free(v.devices);
    v = host_view{};
}

// A view of its own: adding to it leaves v as it was.
host_view copy_of(const host_view &v)
{
    host_view c{};
    for (int i = 0; i < v.route_count; ++i)
        add_local_route(c, v.routes[i]);
    for (int i = 0; i < v.device_count; ++i)
        add_device(c, v.devices[i]);
    c.generation = v.generation;
    return c;
}

link_frame frame_on(int ifindex, std::uint8_t pkttype = PACKET_HOST)
{
    link_frame f{};
    f.ifindex = ifindex;
    f.pkttype = pkttype;
    f.checksum_ready = true;
    return f;
}

}  // namespace

TEST(LinkRules, FramesTheHostsIpLayerSees)
{
    const host_view v = test_view();
    struct seen_case {
        const char *what;
        link_frame frame;
        bool seen;
    };
    link_frame tagged = frame_on(2);
    tagged.vlan_tagged = true;
    link_frame cut = frame_on(2);
    cut.truncated = true;
    const std::vector<seen_case> cases = {
        {"to our MAC", frame_on(2), true},
        {"the link's broadcast", frame_on(2, PACKET_BROADCAST), true},
        {"a multicast MAC", frame_on(2, PACKET_MULTICAST), true},
        {"sent by this host", frame_on(2, PACKET_OUTGOING), true},
        {"another host's MAC", frame_on(2, PACKET_OTHERHOST), false},
        {"in a VLAN tag no device took off", tagged, false},
        {"longer than was read", cut, false},
        {"on a VLAN device", frame_on(3), true},
        {"on an ipvlan", frame_on(4), true},
        {"on the bridge", frame_on(5), true},
        {"on the bridge's port", frame_on(6), false},
        {"on the VRF's slave", frame_on(8), true},
        {"on a device the view does not know", frame_on(42), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(frame_reaches_ip(v, c.frame), c.seen);
    }
    // No bound on the devices: the last of many is known as the first.
    host_view many = copy_of(v);
    for (int i = 100; i < 2100; ++i)
        add_device(many, net_device_info{i, IFF_UP, i == 2099 ? 5 : 0, 0, false, false});
    EXPECT_TRUE(frame_reaches_ip(many, frame_on(2098)));
    EXPECT_FALSE(frame_reaches_ip(many, frame_on(2099)));  // a bridge's port
    release(many);
}

TEST(LinkRules, WhereADestinationLies)
{
    host_view v = copy_of(test_view());
    const struct {
        const char *dst;
        destination where;
    } cases[] = {
        {"198.51.100.51", destination::local},       {"198.51.100.255", destination::broadcast},
        {"255.255.255.255", destination::broadcast}, {"224.0.0.1", destination::multicast},
        {"239.255.255.250", destination::multicast}, {"127.0.0.1", destination::local},
        {"127.8.9.10", destination::local},          {"127.255.255.255", destination::broadcast},
        {"198.51.100.50", destination::elsewhere},   {"198.51.100.52", destination::elsewhere},
        {"0.0.0.0", destination::broadcast},  // the routing takes it from 0.0.0.0 only
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.dst);
        EXPECT_EQ(destination_of(v, addr(c.dst)), c.where);
    }
    // No bound on the routes: the last of 3,000 (past what a small table
    // held) still counts, and the rest stay elsewhere.
    for (std::uint32_t i = 0; i < 3000; ++i)
        add_local_route(v, local_route{in_addr{htonl(0x0a000000u + i)}, 32, RTN_LOCAL});
    EXPECT_EQ(destination_of(v, addr("10.0.11.183")), destination::local);
    EXPECT_EQ(destination_of(v, addr("10.0.11.184")), destination::elsewhere);
    EXPECT_EQ(destination_of(v, addr("198.51.100.50")), destination::elsewhere);
    release(v);
}

TEST(LinkRules, WhatIsTaken)
{
    const host_view v = test_view();
    std::uint32_t xid = htonl(our_xid);  // as the request carries it
    struct take_case {
        const char *what;
        const char *dst;
        link_frame frame;
        std::uint16_t dport;
        bytes payload;
        intake result;
    };
    const bytes ours = reply_payload(300);
    const bytes other = make_msg(2, 77);
    const bytes request = reply_payload(300, 1);
    bytes ours_short(ours.begin(), ours.begin() + 8);    // op and the xid exactly
    bytes ours_shorter(ours.begin(), ours.begin() + 7);  // the xid's last byte missing
    const std::vector<take_case> cases = {
        {"ours, to our address", "198.51.100.51", frame_on(2), 68, ours, intake::deliver},
        {"another's, to our address", "198.51.100.51", frame_on(2), 68, other, intake::deliver},
        {"another's, broadcast", "255.255.255.255", frame_on(2, PACKET_BROADCAST), 68, other, intake::deliver},
        {"to a subnet's broadcast", "198.51.100.255", frame_on(2, PACKET_BROADCAST), 68, other, intake::deliver},
        {"to a group (the routing says if joined)", "224.0.0.1", frame_on(2, PACKET_MULTICAST), 68, other,
         intake::deliver},
        {"ours, to yiaddr at our MAC", "198.51.100.50", frame_on(2), 68, ours, intake::ours_elsewhere},
        {"ours, to yiaddr at the broadcast MAC", "198.51.100.50", frame_on(2, PACKET_BROADCAST), 68, ours,
         intake::ours_elsewhere},
        {"ours, to yiaddr at a multicast MAC", "198.51.100.50", frame_on(2, PACKET_MULTICAST), 68, ours, intake::drop},
        {"ours with 8 bytes: op and xid", "198.51.100.50", frame_on(2), 68, ours_short, intake::ours_elsewhere},
        {"ours with 7 bytes", "198.51.100.50", frame_on(2), 68, ours_shorter, intake::drop},
        {"another's, to yiaddr", "198.51.100.50", frame_on(2), 68, other, intake::drop},
        {"a request with our xid, to yiaddr", "198.51.100.50", frame_on(2), 68, request, intake::drop},
        {"ours, to another port", "198.51.100.51", frame_on(2), 69, ours, intake::drop},
        {"this host's broadcast", "198.51.100.255", frame_on(2, PACKET_OUTGOING), 68, other, intake::deliver},
        {"this host's unicast out", "198.51.100.51", frame_on(2, PACKET_OUTGOING), 68, ours, intake::drop},
        {"this host's reply to yiaddr", "198.51.100.50", frame_on(2, PACKET_OUTGOING), 68, ours, intake::drop},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        udp_datagram d{};
        d.src = addr("198.51.100.1");
        d.dst = addr(c.dst);
        d.sport = 67;
        d.dport = c.dport;
        d.payload = c.payload.data();
        d.length = static_cast<int>(c.payload.size());
        EXPECT_EQ(classify_datagram(v, c.frame, d, xid, 68), c.result);
    }
}

// The first look at a batch, before any rule: only a whole datagram that
// shows op 2 and our xid within the frame.
TEST(LinkRules, AFirstLookForOurReplies)
{
    std::uint32_t xid = htonl(our_xid);  // as the request carries it
    const bytes ours = make_ip(make_udp(reply_payload(300)));
    const auto with = [](auto set) {
        ip_fields f;
        set(f);
        return make_ip(make_udp(reply_payload(300)), f);
    };
    const bytes with_options = with([](ip_fields &f) { f.options = {1, 1, 1, 0}; });
    struct look_case {
        const char *what;
        bytes frame;
        std::size_t len;  // of the frame given
        bool result;
    };
    const std::vector<look_case> cases = {
        {"ours", ours, ours.size(), true},
        {"ours behind IP options", with_options, with_options.size(), true},
        {"the xid's last byte cut off", ours, 20 + 8 + off_xid + 3, false},
        {"op and xid exactly", ours, 20 + 8 + off_xid + 4, true},
        {"another's xid", make_ip(make_udp(make_msg(2, 77))), 328, false},
        {"a request with our xid", make_ip(make_udp(reply_payload(300, 1))), 328, false},
        // Pieces keep their order: which copy of a piece makes a datagram
        // whole is the host's arrival order.
        {"a first piece", with([](ip_fields &f) { f.frag = 0x2000; }), 328, false},
        {"a later piece", with([](ip_fields &f) { f.frag = 0x0001; }), 328, false},
        {"not UDP", with([](ip_fields &f) { f.protocol = 6; }), 328, false},
        {"a header too short", ours, 19, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const bytes copy(c.frame.begin(), c.frame.begin() + static_cast<std::ptrdiff_t>(c.len));
        EXPECT_EQ(looks_like_our_reply(copy.data(), copy.size(), xid), c.result);
    }
    bytes bad_ihl = ours;
    bad_ihl[0] = 0x44;  // shorter than a header: never read past the frame for it
    EXPECT_FALSE(looks_like_our_reply(bad_ihl.data(), bad_ihl.size(), xid));
}

// At most a burst at once, then as many a second as the rate gives.
TEST(LinkRules, QuestionsBoundedInNumberASecond)
{
    question_budget b{};
    int asked = 0;
    for (int i = 0; i < 3 * static_cast<int>(questions_burst); ++i)
        asked += take_question(b, 100.0) ? 1 : 0;
    EXPECT_EQ(asked, static_cast<int>(questions_burst));
    EXPECT_FALSE(take_question(b, 100.0));
    asked = 0;
    for (int i = 0; i < 1000; ++i)
        asked += take_question(b, 100.1) ? 1 : 0;
    EXPECT_EQ(asked, static_cast<int>(questions_per_second / 10));
    // A long quiet time fills it to the burst, never beyond.
    asked = 0;
    for (int i = 0; i < 3 * static_cast<int>(questions_burst); ++i)
        asked += take_question(b, 200.0) ? 1 : 0;
    EXPECT_EQ(asked, static_cast<int>(questions_burst));
}

namespace {

// The datagram u cut into fragments at the given IP payload offsets.
std::vector<bytes> fragments_of(const bytes &u, const std::vector<std::size_t> &cuts, ip_fields f = {})
{
    std::vector<bytes> out;
    std::vector<std::size_t> at = cuts;
    at.insert(at.begin(), 0);
    at.push_back(u.size());
    for (std::size_t i = 0; i + 1 < at.size(); ++i) {
        f.frag = static_cast<std::uint16_t>(at[i] / 8 | (i + 2 < at.size() ? 0x2000 : 0));
        out.push_back(make_ip(
            bytes(u.begin() + static_cast<std::ptrdiff_t>(at[i]), u.begin() + static_cast<std::ptrdiff_t>(at[i + 1])),
            f));
    }
    return out;
}

// One fragment by hand: data at a byte offset (a multiple of 8), more set
// or not.
bytes fragment(const bytes &data, std::size_t offset, bool more, ip_fields f = {})
{
    f.frag = static_cast<std::uint16_t>(offset / 8 | (more ? 0x2000 : 0));
    return make_ip(data, f);
}

// At the kernel's default bounds, whatever the host running the tests has.
reassembly &fresh_reassembly(frag_bounds bounds = kernel_frag_defaults)
{
    static reassembly r;
    r.bounds = bounds;
    r.bounds_read = true;
    clear_reassembly(r);  // the store is made anew where the bound differs
    return r;
}

fragment_result feed_one(reassembly &r, const bytes &frame, udp_datagram *d, double now = 1.0, bool local = true)
{
    ipv4_packet ip{};
    EXPECT_TRUE(parse(frame, &ip));
    const fragment_info info{2, PACKET_HOST, ip.tos, static_cast<std::uint8_t>(ip.header_len), local, true};
    return add_fragment(r, ip, info, now, d);
}

// Feed the frames in the order given; the results, one letter each: p(ending),
// c(omplete), d(ropped), e(nded).
std::string feed(reassembly &r, const std::vector<bytes> &frames, const std::vector<int> &order, udp_datagram *d,
                 double now = 1.0)
{
    std::string out;
    for (const int i : order)
        switch (feed_one(r, frames[static_cast<std::size_t>(i)], d, now)) {
        case fragment_result::pending:
            out += 'p';
            break;
        case fragment_result::complete:
            out += 'c';
            break;
        case fragment_result::dropped:
            out += 'd';
            break;
        case fragment_result::ended:
            out += 'e';
            break;
        }
    return out;
}

bytes slice(const bytes &u, std::size_t from, std::size_t to)
{
    return bytes(u.begin() + static_cast<std::ptrdiff_t>(from), u.begin() + static_cast<std::ptrdiff_t>(to));
}

}  // namespace

TEST(LinkFragments, PutTogetherInAnyOrder)
{
    const bytes payload = reply_payload(600);
    const bytes u = make_udp(payload);
    const auto frames = fragments_of(u, {200, 400});
    const struct {
        const char *what;
        std::vector<int> order;
        std::string results;
    } cases[] = {
        {"in order", {0, 1, 2}, "ppc"},
        {"backwards", {2, 1, 0}, "ppc"},
        {"the middle last", {0, 2, 1}, "ppc"},
        {"a copy of the middle one on the way", {0, 1, 1, 2}, "pppc"},
        {"a copy of the last one on the way", {2, 2, 0, 1}, "pppc"},
        {"one missing", {0, 2}, "pp"},
        {"only the first", {0}, "p"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        reassembly &r = fresh_reassembly();
        udp_datagram d{};
        ASSERT_EQ(feed(r, frames, c.order, &d), c.results);
        if (c.results.back() == 'c') {
            ASSERT_EQ(d.length, 600);
            EXPECT_TRUE(std::equal(payload.begin(), payload.end(), d.payload));
            EXPECT_EQ(d.dport, 68);
            EXPECT_EQ(d.src.s_addr, addr("198.51.100.1").s_addr);
            EXPECT_EQ(r.queue_count, 0);  // nothing kept after it
        }
    }
}

// A datagram in pieces keeps its bytes while others come and go: more
// than the whole store passes through before its last piece, and what it
// holds is still its own.
TEST(LinkFragments, APendingDatagramKeepsItsBytes)
{
    reassembly &r = fresh_reassembly();
    bytes reply = reply_payload(600);
    for (std::size_t i = 300; i < reply.size(); ++i)
        reply[i] = static_cast<std::uint8_t>(i * 7);
    ip_fields ours;
    ours.id = 0x5000;
    const auto pieces = fragments_of(make_udp(reply), {304}, ours);
    udp_datagram d{};
    ASSERT_EQ(feed_one(r, pieces[0], &d), fragment_result::pending);
    const bytes other = make_udp(reply_payload(1400), "198.51.100.9");
    ip_fields theirs;
    theirs.src = "198.51.100.9";
    for (std::uint16_t id = 0; id < 4000; ++id) {  // 4000 x 1,428 bytes: past the store's 4 MiB
        theirs.id = id;
        const auto two = fragments_of(other, {704}, theirs);
        ASSERT_EQ(feed_one(r, two[0], &d), fragment_result::pending) << id;
        ASSERT_EQ(feed_one(r, two[1], &d), fragment_result::complete) << id;
    }
    ASSERT_EQ(feed_one(r, pieces[1], &d), fragment_result::complete);
    ASSERT_EQ(d.length, 600);
    EXPECT_TRUE(std::equal(reply.begin(), reply.end(), d.payload));
}

// Pieces in 8-byte units: a non-last piece is cut to whole units, the last
// may end anywhere, and an empty piece ends the queue.
TEST(LinkFragments, UnitArithmetic)
{
    for (std::size_t rest = 0; rest < 8; ++rest) {
        SCOPED_TRACE("the last piece ends at a remainder of " + std::to_string(rest));
        const bytes u = make_udp(reply_payload(600 + rest - 8));  // 600 + rest bytes of UDP
        reassembly &r = fresh_reassembly();
        udp_datagram d{};
        EXPECT_EQ(feed(r, fragments_of(u, {296}), {1, 0}, &d), "pc");
        EXPECT_EQ(d.length, static_cast<int>(600 + rest - 8));
    }
    const bytes u = make_udp(reply_payload(600));
    for (std::size_t over = 1; over < 8; ++over) {
        SCOPED_TRACE("a non-last piece " + std::to_string(over) + " bytes past a unit");
        reassembly &r = fresh_reassembly();
        udp_datagram d{};
        // [0, 296 + over) is cut to [0, 296): the piece from 296 completes it.
        EXPECT_EQ(feed_one(r, fragment(slice(u, 0, 296 + over), 0, true), &d), fragment_result::pending);
        EXPECT_EQ(feed_one(r, fragment(slice(u, 296, u.size()), 296, false), &d), fragment_result::complete);
    }
    const struct {
        const char *what;
        bytes frame;
    } ending[] = {
        {"an empty piece with more to come", fragment({}, 0, true)},
        {"an empty last piece", fragment({}, 296, false)},
        {"a first piece shorter than a unit", fragment(slice(u, 0, 7), 0, true)},
    };
    for (const auto &c : ending) {
        SCOPED_TRACE(c.what);
        reassembly &r = fresh_reassembly();
        udp_datagram d{};
        EXPECT_EQ(feed_one(r, fragment(slice(u, 296, u.size()), 296, false), &d), fragment_result::pending);
        EXPECT_EQ(feed_one(r, c.frame, &d), fragment_result::ended);
        EXPECT_EQ(r.queue_count, 0);
    }
}

// What ends a queue, as the host ends it, and what it keeps: a copy lying
// inside a run is dropped alone, whatever its bytes.
TEST(LinkFragments, ContradictionsEndTheQueue)
{
    bytes patterned = reply_payload(600);
    for (std::size_t i = 8; i < patterned.size(); ++i)
        patterned[i] = static_cast<std::uint8_t>(i * 7 + 1);
    const bytes u = make_udp(patterned);
    const auto frames = fragments_of(u, {200, 400});
    const auto shifted = fragments_of(u, {192, 400});
    const auto shorter = fragments_of(slice(u, 0, 500), {200, 400});
    bytes changed = slice(u, 200, 400);
    changed[5] ^= 0xff;
    const struct {
        const char *what;
        std::vector<bytes> frames;
        std::string results;
    } cases[] = {
        {"a piece that overlaps the one before", {frames[0], shifted[1]}, "pe"},
        {"overlapping, then the rest: a new queue that lacks its first piece",
         {frames[0], shifted[1], frames[1], frames[2]},
         "pepp"},
        {"a second, different end", {frames[2], shorter[2]}, "pe"},
        {"a piece past the known end", {frames[2], fragment(slice(u, 200, 400), 504, true)}, "pe"},
        {"an end short of what came", {frames[1], fragment(slice(u, 8, 300), 8, false)}, "pe"},
        {"a copy with other bytes inside a run: dropped alone",
         {frames[0], frames[1], fragment(changed, 200, true), frames[2]},
         "pppc"},
        {"a piece over two runs that came apart", {frames[1], frames[0], fragment(slice(u, 0, 400), 0, true)}, "ppe"},
        {"a piece inside the last run's end",
         {frames[0], frames[1], fragment(slice(u, 208, 400), 208, true), frames[2]},
         "pppc"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        reassembly &r = fresh_reassembly();
        udp_datagram d{};
        std::vector<int> order(c.frames.size());
        for (std::size_t i = 0; i < order.size(); ++i)
            order[i] = static_cast<int>(i);
        EXPECT_EQ(feed(r, c.frames, order, &d), c.results);
        if (c.results.back() == 'c') {
            EXPECT_TRUE(std::equal(patterned.begin(), patterned.end(), d.payload));  // the first copy's bytes
        }
    }
}

TEST(LinkFragments, TheDatagramsOwnTests)
{
    const bytes u = make_udp(reply_payload(600));
    reassembly &r = fresh_reassembly();
    udp_datagram d{};

    // A payload changed on the way: the checksum over all pieces fails.
    bytes bad = u;
    bad[450] ^= 1;
    EXPECT_EQ(feed(r, fragments_of(bad, {200, 400}), {0, 1, 2}, &d), "ppd");

    // Bytes past the UDP length: cut, and the checksum tested over the
    // UDP length alone, right or wrong.
    bytes trailer = make_udp(reply_payload(590));
    trailer.resize(trailer.size() + 10, 0xee);
    EXPECT_EQ(feed(r, fragments_of(trailer, {200, 400}), {2, 0, 1}, &d), "ppc");
    EXPECT_EQ(d.length, 590);
    trailer[300] ^= 0x10;
    EXPECT_EQ(feed(r, fragments_of(trailer, {200, 400}), {2, 0, 1}, &d), "ppd");

    // A UDP length past the datagram.
    bytes long_len = u;
    long_len[4] = 0x03;
    long_len[5] = 0x00;
    EXPECT_EQ(feed(r, fragments_of(long_len, {200}), {0, 1}, &d), "pd");

    // ECN marks that cannot be one datagram's; CE beside ECT can.
    ip_fields not_ect, ect, ce;
    ect.tos = 2;
    ce.tos = 3;
    EXPECT_EQ(feed(r, {fragments_of(u, {200}, not_ect)[0], fragments_of(u, {200}, ect)[1]}, {0, 1}, &d), "pe");
    EXPECT_EQ(feed(r, {fragments_of(u, {200}, ce)[0], fragments_of(u, {200}, ect)[1]}, {0, 1}, &d), "pc");

    // Longer than the largest IP packet, header included: the whole of it
    // comes, and is given up.
    bytes first = slice(u, 0, 64);
    first.resize(32768, 0);
    EXPECT_EQ(feed_one(r, fragment(bytes(8, 0), 65528, false), &d), fragment_result::pending);
    EXPECT_EQ(feed_one(r, fragment(bytes(65528 - 32768, 0), 32768, true), &d), fragment_result::pending);
    EXPECT_EQ(feed_one(r, fragment(first, 0, true), &d), fragment_result::ended);
    EXPECT_EQ(r.queue_count, 0);

    // A datagram longer than our buffer keeps what is printed.
    clear_reassembly(r);
    const bytes big = make_udp(reply_payload(1400));
    EXPECT_EQ(feed(r, fragments_of(big, {504, 1008}), {1, 2, 0}, &d), "ppc");
    EXPECT_EQ(d.length, bootp_max_len);
}

TEST(LinkFragments, LifetimeAndTheFirstPiece)
{
    const bytes u = make_udp(reply_payload(600));
    reassembly &r = fresh_reassembly();
    udp_datagram d{};
    EXPECT_EQ(feed(r, fragments_of(u, {200}), {0}, &d, 1.0), "p");
    EXPECT_FALSE(take_expired_queue(r, 1.0 + r.bounds.lifetime - 0.01));
    ASSERT_TRUE(take_expired_queue(r, 1.0 + r.bounds.lifetime));
    EXPECT_EQ(r.ended_head_len, 16u);
    EXPECT_EQ(r.ended_head[3], 68);            // the UDP header's port
    EXPECT_EQ(r.ended_head[8], 2);             // op
    EXPECT_FALSE(take_expired_queue(r, 1e9));  // given up once
    EXPECT_EQ(r.queue_count, 0);

    // Without the first piece, nothing says whom it was for.
    EXPECT_EQ(feed(r, fragments_of(u, {200}), {1}, &d), "p");
    ASSERT_TRUE(take_expired_queue(r, 1e9));
    EXPECT_EQ(r.ended_head_len, 0u);

    // A first piece of exactly 8 bytes of UDP data shows op and xid; the
    // head runs on through the next piece where it came in order.
    const struct {
        std::vector<std::size_t> cuts;
        std::size_t known;
    } heads[] = {{{16}, 16}, {{8, 16}, 16}, {{8}, 8}};
    for (const auto &h : heads) {
        SCOPED_TRACE(h.cuts.size());
        const auto frames = fragments_of(u, h.cuts);
        for (std::size_t i = 0; i + 1 < frames.size(); ++i)
            feed_one(r, frames[i], &d);
        ASSERT_TRUE(take_expired_queue(r, 1e9));
        EXPECT_EQ(r.ended_head_len, h.known);
        if (h.known == 16) {
            EXPECT_EQ(std::memcmp(r.ended_head + 8, reply_payload(300).data(), 8), 0);
        }
    }
}

// However many other senders' datagrams are in pieces, none pushes out the
// pieces of a reply: the bound is memory, as the host's.
TEST(LinkFragments, NoHandfulOfPiecesPushesOutAReply)
{
    const bytes u = make_udp(reply_payload(600));
    reassembly &r = fresh_reassembly();
    udp_datagram d{};
    const auto reply = fragments_of(u, {200});
    EXPECT_EQ(feed_one(r, reply[0], &d), fragment_result::pending);
    std::vector<std::string> sources;
    for (int i = 0; i < 4000; ++i)
        sources.push_back("10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1));
    for (std::uint16_t id = 1; id <= 4000; ++id) {
        ip_fields junk;
        junk.id = id;
        junk.src = sources[id - 1u].c_str();
        ASSERT_EQ(feed_one(r, fragment(bytes(64, 0xaa), 0, true, junk), &d), fragment_result::pending) << id;
    }
    EXPECT_EQ(feed_one(r, reply[1], &d), fragment_result::complete);

    // Datagrams to addresses the host does not hold may fill half the
    // store at most; the host's own still fit then.
    clear_reassembly(r);
    int kept = 0;
    for (int id = 0; id < 70000; ++id) {
        ip_fields junk;
        junk.id = static_cast<std::uint16_t>(id);
        junk.dst = id < 65536 ? "198.51.100.77" : "198.51.100.78";
        if (feed_one(r, fragment(bytes(1480, 0xbb), 0, true, junk), &d, 1.0, false) == fragment_result::pending)
            ++kept;
    }
    EXPECT_LT(kept, 70000);
    EXPECT_LE(r.chunks_other, static_cast<long>(frag_default_pool / frag_chunk / 2));
    EXPECT_EQ(feed(r, reply, {0, 1}, &d), "pc");
}

// The host's ipfrag_max_dist: a queue whose source sent max_dist pieces or
// more of other datagrams since its last piece starts again from the new
// piece (the kernel's count, per source); other sources count nothing.
TEST(LinkFragments, TooManyPiecesFromTheSourceBetweenTwo)
{
    const bytes u = make_udp(reply_payload(600));
    const auto reply = fragments_of(u, {200, 400});
    const struct {
        const char *what;
        unsigned max_dist;
        int between;  // other datagrams' pieces between the first piece and the rest
        bool other_source;
        bool between_elsewhere;  // to an address the host does not hold: the kernel queues none
        std::string results;     // of the reply's last two pieces
    } cases[] = {
        {"63 of the source's between, max_dist 64", 64, 63, false, false, "pc"},
        {"64 of the source's between, max_dist 64", 64, 64, false, false, "ep"},
        {"64 from another source between", 64, 64, true, false, "pc"},
        {"64 of the source's to another host between", 64, 64, false, true, "pc"},
        {"max_dist 0: no bound", 0, 5000, false, false, "pc"},
        {"max_dist 1, one between", 1, 1, false, false, "ep"},
        {"max_dist 1, none between", 1, 0, false, false, "pc"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        frag_bounds b = kernel_frag_defaults;
        b.max_dist = c.max_dist;
        reassembly &r = fresh_reassembly(b);
        udp_datagram d{};
        ASSERT_EQ(feed_one(r, reply[0], &d), fragment_result::pending);
        for (int i = 0; i < c.between; ++i) {
            ip_fields junk;
            junk.id = static_cast<std::uint16_t>(i + 1);
            junk.dst = "198.51.100.52";
            if (c.other_source)
                junk.src = "198.51.100.2";
            ASSERT_EQ(feed_one(r, fragment(bytes(64, 0xaa), 0, true, junk), &d, 1.0, !c.between_elsewhere),
                      fragment_result::pending)
                << i;
        }
        EXPECT_EQ(feed(r, reply, {1, 2}, &d), c.results);
        if (c.results == "ep") {
            // The restart gave up the first piece, which said whom it was for.
            EXPECT_EQ(r.ended_head_len, 16u);
            EXPECT_EQ(feed(r, reply, {0}, &d), "c");  // the rest came again after it
        }
    }
}

// The host's ipfrag_time, from a queue's first piece; a piece that comes
// later starts a new queue, as the host's timer already ended the old one.
TEST(LinkFragments, TheHostsLifetime)
{
    const bytes u = make_udp(reply_payload(600));
    const auto reply = fragments_of(u, {200});
    frag_bounds b = kernel_frag_defaults;
    b.lifetime = 2;
    reassembly &r = fresh_reassembly(b);
    udp_datagram d{};
    ASSERT_EQ(feed_one(r, reply[0], &d, 1.0), fragment_result::pending);
    EXPECT_EQ(feed_one(r, reply[1], &d, 2.99), fragment_result::complete);
    ASSERT_EQ(feed_one(r, reply[0], &d, 1.0), fragment_result::pending);
    EXPECT_EQ(feed_one(r, reply[1], &d, 3.0), fragment_result::ended);
    EXPECT_EQ(r.ended_head_len, 16u);
    EXPECT_EQ(r.queue_count, 1);  // the late piece, waiting for the rest
    EXPECT_FALSE(take_expired_queue(r, 4.99));
    EXPECT_TRUE(take_expired_queue(r, 5.0));
}

// The host's ipfrag_high_thresh: while what is held for the host's own
// addresses counts more than it, no piece to them is taken, not even one of
// a queue begun; each piece counts its packet's bytes. Pieces to addresses
// the host does not hold count nothing there.
TEST(LinkFragments, TheHostsMemoryBound)
{
    const bytes u = make_udp(reply_payload(600));
    const auto reply = fragments_of(u, {200});
    const long piece = 20 + 1480;
    const struct {
        const char *what;
        long thresh;
        bool local;
        std::string results;
    } cases[] = {
        {"held bytes at the bound", 11 * piece + 220, true, "pc"},
        {"held bytes one past it", 11 * piece + 219, true, "pd"},
        {"to an address the host does not hold", 11 * piece + 219, false, "pc"},
        {"a bound of 0: nothing is taken", 0, true, "dd"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        frag_bounds b = kernel_frag_defaults;
        b.high_thresh = c.thresh;
        reassembly &r = fresh_reassembly(b);
        udp_datagram d{};
        // The reply's first piece (20 + 200 bytes), then eleven others.
        std::string got(1, "pcde"[static_cast<int>(feed_one(r, reply[0], &d, 1.0, c.local))]);
        for (int i = 0; i < 11 && c.thresh > 0; ++i) {
            ip_fields junk;
            junk.id = static_cast<std::uint16_t>(i + 1);
            junk.src = "198.51.100.2";
            feed_one(r, fragment(bytes(1480, 0xbb), 0, true, junk), &d, 1.0, c.local);
        }
        got += "pcde"[static_cast<int>(feed_one(r, reply[1], &d, 1.0, c.local))];
        EXPECT_EQ(got, c.results);
        // What the queues held is counted no more once they are given up.
        while (take_expired_queue(r, 100.0)) {
        }
        if (c.thresh > 0) {
            EXPECT_EQ(feed(r, reply, {0, 1}, &d, 100.0), "pc");
        }
    }
}

// The store follows the host's ipfrag_high_thresh: bytes as the bound,
// queues and pieces in the default's proportion, the default the least,
// the host's memory and the 32-bit indexes the most.
TEST(LinkFragments, TheStoreIsSizedByTheHostsBound)
{
    // Sizes as a 64-bit host has them; where size_t has 32 bits, they end
    // at what it counts, and the store at its own ceiling.
    constexpr std::uint64_t mib = std::uint64_t{1} << 20, gib = mib << 10;
    const auto as_size = [](std::uint64_t n) { return static_cast<std::size_t>(std::min<std::uint64_t>(n, SIZE_MAX)); };
    const auto as_pool = [](std::uint64_t n) {
        return static_cast<std::size_t>(std::min<std::uint64_t>(n, frag_pool_most));
    };
    constexpr long huge = std::numeric_limits<long>::max();
    const struct {
        const char *what;
        long thresh;
        std::uint64_t memory;
        std::uint64_t pool;
    } pools[] = {
        {"the kernel's default", 4 << 20, 64 * gib, 4 * mib},
        {"raised", 16 << 20, 64 * gib, 16 * mib},
        {"lowered: the default still", 1 << 20, 64 * gib, 4 * mib},
        {"0: the default still", 0, 64 * gib, 4 * mib},
        {"past the host's memory", huge, 512 * mib, 512 * mib},
        {"past the indexes", huge, 1024 * gib, 32 * gib},
        {"a host of less memory than the default", 16 << 20, 2 * mib, 4 * mib},
    };
    for (const auto &c : pools) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(frag_pool_for(c.thresh, as_size(c.memory)), as_pool(c.pool));
    }
    const struct {
        const char *what;
        std::size_t pool;
        frag_store_size size;
    } stores[] = {
        {"the default", 4 * mib, {4 * mib, 8192, 65536, 4096}},
        {"16 MiB", 16 * mib, {16 * mib, 32768, 262144, 16384}},
        {"not a whole map word: rounded up", 5000000, {5001216, 9768, 78144, 4884}},
        {"the most",
         as_size(64 * gib),
         {frag_pool_most, static_cast<int>(frag_pool_most / 512), static_cast<int>(frag_pool_most / 64),
          static_cast<int>(frag_pool_most / 1024)}},
    };
    for (const auto &c : stores) {
        SCOPED_TRACE(c.what);
        const frag_store_size got = frag_store_for(c.pool);
        EXPECT_EQ(got.pool, c.size.pool);
        EXPECT_EQ(got.queues, c.size.queues);
        EXPECT_EQ(got.pieces, c.size.pieces);
        EXPECT_EQ(got.buckets, c.size.buckets);
    }
}

// More than the default store's 4 MiB of pieces, or 8,192 queues, wait
// for their datagrams' rest where the host's bound holds them, and all
// complete; at the default bound the default store's limits hold.
TEST(LinkFragments, ARaisedBoundKeepsMorePieces)
{
    const bytes u = make_udp(reply_payload(2000));
    const struct {
        const char *what;
        long thresh;
        std::size_t first;  // bytes of UDP in each datagram's first piece
        int datagrams;
        int kept;
    } cases[] = {
        {"16 MiB, 5.1 MiB of pieces", 16 << 20, 1480, 3600, 3600},
        {"the default: as many as 4 MiB of chunks hold", 4 << 20, 1480, 3600, 65536 / 24},
        {"16 MiB, 10,000 queues", 16 << 20, 64, 10000, 10000},
        {"the default: 8,192 queues", 4 << 20, 64, 10000, 8192},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        frag_bounds b = kernel_frag_defaults;
        b.high_thresh = c.thresh;
        b.max_dist = 0;  // one source sends them all
        reassembly &r = fresh_reassembly(b);
        udp_datagram d{};
        std::vector<bytes> last;
        int kept = 0;
        for (int i = 0; i < c.datagrams; ++i) {
            ip_fields f;
            f.id = static_cast<std::uint16_t>(i);
            const auto two = fragments_of(u, {c.first}, f);
            kept += feed_one(r, two[0], &d) == fragment_result::pending ? 1 : 0;
            last.push_back(two[1]);
        }
        EXPECT_EQ(kept, c.kept);
        int complete = 0;
        for (const bytes &frame : last)
            complete += feed_one(r, frame, &d) == fragment_result::complete ? 1 : 0;
        EXPECT_EQ(complete, c.kept);
        EXPECT_EQ(r.queue_count, c.datagrams - c.kept);  // each lone last piece waits
    }
}

// Where the store the bound asks for cannot be mapped, a smaller one is:
// the default first, less only where even that is too much, none where
// nothing is left; the run goes on with it. Each row runs in a child whose
// address space has only the room given.
TEST(LinkFragments, AStoreThatCannotBeMappedFallsBack)
{
    SKIP_WHERE_EMULATED("an address-space limit (RLIMIT_AS) on the program's own mappings");
    reassembly &r = fresh_reassembly();
    ASSERT_TRUE(make_frag_store(r, frag_default_pool));
    const std::size_t default_bytes = r.store_bytes;
    free_frag_store(r);
    const bytes u = make_udp(reply_payload(600));
    const auto two = fragments_of(u, {200});
    const struct {
        const char *what;
        std::size_t room;
        std::size_t pool;  // 0: none
        fragment_result last;
    } cases[] = {
        {"room for the default store", default_bytes + (1 << 20), frag_default_pool, fragment_result::complete},
        {"room for half of it", default_bytes / 2 + (512 << 10), frag_default_pool / 2, fragment_result::complete},
        {"no room", 0, 0, fragment_result::dropped},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        long pages = 0;
        std::FILE *f = std::fopen("/proc/self/statm", "re");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fscanf(f, "%ld", &pages), 1);
        std::fclose(f);
        const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + c.room;
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // No allocation here: the child's address space is full.
            const rlimit lim{limit, limit};
            std::size_t got[2] = {0, 9};
            if (setrlimit(RLIMIT_AS, &lim) == 0) {
                make_frag_store(r, std::size_t{1} << 30);
                got[0] = r.store != nullptr ? r.size.pool : 0;
                udp_datagram d{};
                for (const bytes &frame : two) {
                    ipv4_packet ip{};
                    parse_ipv4(frame.data(), frame.size(), &ip);
                    const fragment_info info{2, PACKET_HOST, 0, 20, true, true};
                    got[1] = static_cast<std::size_t>(add_fragment(r, ip, info, 1.0, &d));
                }
            }
            _exit(write(fds[1], got, sizeof got) == sizeof got ? 0 : 1);
        }
        close(fds[1]);
        std::size_t got[2] = {};
        const ssize_t n = read(fds[0], got, sizeof got);
        close(fds[0]);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        ASSERT_EQ(n, static_cast<ssize_t>(sizeof got));
        EXPECT_EQ(got[0], c.pool);
        EXPECT_EQ(got[1], static_cast<std::size_t>(c.last));
    }
}

// A source route as the kernel takes it: only with accept_source_route set
// (the device's and all), at this host's MAC, to one of its addresses, and
// only where every address left in the route is the host's own, the last
// of which the datagram is then delivered to; a reply to us sent elsewhere
// only with its route used up.
TEST(LinkParse, SourceRoutesAsTheKernelTakesThem)
{
    const host_view v = test_view();
    const struct {
        const char *what;
        bytes options;
        const char *dst;
        std::uint8_t pkttype;
        bool accepted;
        const char *delivered_to;  // or null
    } cases[] = {
        {"loose, used up", {131, 7, 8, 10, 0, 0, 1, 0}, "198.51.100.51", PACKET_HOST, true, "198.51.100.51"},
        {"loose, used up, the setting off", {131, 7, 8, 10, 0, 0, 1, 0}, "198.51.100.51", PACKET_HOST, false, nullptr},
        {"strict, used up", {137, 7, 8, 10, 0, 0, 1, 0}, "198.51.100.51", PACKET_HOST, true, "198.51.100.51"},
        {"another host's address left", {131, 7, 4, 10, 0, 0, 1, 0}, "198.51.100.51", PACKET_HOST, true, nullptr},
        {"the host's own address left", {131, 7, 4, 127, 0, 0, 1, 0}, "198.51.100.51", PACKET_HOST, true, "127.0.0.1"},
        {"the host's own, then another's",
         {131, 11, 4, 127, 0, 0, 1, 10, 0, 0, 1, 0},
         "198.51.100.51",
         PACKET_HOST,
         true,
         nullptr},
        {"a piece of an address left", {131, 6, 4, 127, 0, 0, 0, 0}, "198.51.100.51", PACKET_HOST, true, nullptr},
        {"used up, at the broadcast MAC",
         {131, 7, 8, 10, 0, 0, 1, 0},
         "198.51.100.51",
         PACKET_BROADCAST,
         true,
         nullptr},
        {"used up, to the subnet's broadcast",
         {131, 7, 8, 10, 0, 0, 1, 0},
         "198.51.100.255",
         PACKET_HOST,
         true,
         nullptr},
        {"used up, to a group", {131, 7, 8, 10, 0, 0, 1, 0}, "224.0.0.1", PACKET_HOST, true, nullptr},
        {"an address left, to an address the host does not hold",
         {131, 7, 4, 127, 0, 0, 1, 0},
         "198.51.100.77",
         PACKET_HOST,
         true,
         nullptr},
        {"used up, to an address the host does not hold",
         {131, 7, 8, 10, 0, 0, 1, 0},
         "198.51.100.77",
         PACKET_HOST,
         true,
         "198.51.100.77"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ip_fields f;
        f.dst = c.dst;
        f.options = c.options;
        f.options.resize((c.options.size() + 3) / 4 * 4, 0);
        ipv4_packet ip{};
        ASSERT_TRUE(parse(make_ip(make_udp(reply_payload(300)), f), &ip));
        ASSERT_NE(ip.source_route, nullptr);
        EXPECT_EQ(source_route_delivers(v, frame_on(2, c.pkttype), c.accepted, &ip), c.delivered_to != nullptr);
        if (c.delivered_to != nullptr) {
            EXPECT_EQ(ip.dst.s_addr, addr(c.delivered_to).s_addr);
        }
    }
}

TEST(LinkDuplicates, SameBytesOnAStackedDevice)
{
    const host_view v = test_view();
    const bytes frame = make_ip(make_udp(reply_payload(300)));
    ip_fields other_id;
    other_id.id = 99;
    const bytes other = make_ip(make_udp(reply_payload(300)), other_id);  // same length, other bytes
    struct dup_case {
        const char *what;
        int first_dev;
        int again_dev;
        double after;
        const bytes *again;
        bool dropped;
    };
    const std::vector<dup_case> cases = {
        {"on the ipvlan above its lower device", 3, 4, 0.001, &frame, true},
        {"on its lower device after the ipvlan", 4, 3, 0.001, &frame, true},
        {"on the ipvlan two levels up", 2, 4, 0.001, &frame, true},
        {"on a macvlan above (both deliver a broadcast)", 2, 9, 0.001, &frame, false},
        {"on the VLAN device above (a tagged copy below is no copy)", 2, 3, 0.001, &frame, false},
        {"on the same device: the server sent it again", 2, 2, 0.5, &frame, false},
        {"on an unrelated device (two links)", 2, 5, 0.001, &frame, false},
        {"other bytes of one length and id", 2, 3, 0.001, &other, false},
        {"long after", 2, 3, duplicate_window, &frame, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        static link_history h;
        h = link_history{};
        EXPECT_FALSE(seen_on_stacked_device(h, v, frame.data(), frame.size(), c.first_dev, 1.0));
        EXPECT_EQ(seen_on_stacked_device(h, v, c.again->data(), c.again->size(), c.again_dev, 1.0 + c.after),
                  c.dropped);
    }
    // The history holds its last link_history_size frames, the oldest going
    // first: a copy is still known after size - 1 others, not after size.
    for (int between = 0; between <= link_history_size; ++between) {
        SCOPED_TRACE(between);
        static link_history h;
        h = link_history{};
        EXPECT_FALSE(seen_on_stacked_device(h, v, frame.data(), frame.size(), 3, 1.0));
        for (int i = 0; i < between; ++i) {
            ip_fields f;
            f.id = static_cast<std::uint16_t>(500 + i);
            const bytes filler = make_ip(make_udp(reply_payload(300)), f);
            seen_on_stacked_device(h, v, filler.data(), filler.size(), 3, 1.0);
        }
        EXPECT_EQ(seen_on_stacked_device(h, v, frame.data(), frame.size(), 4, 1.0), between < link_history_size);
    }
}

namespace {

// A netlink message body: the fixed part and attributes, as the kernel
// lays them out.
void add_rtattr(bytes &b, std::uint16_t type, const bytes &value)
{
    rtattr a{};  // in the host's byte order, as the kernel writes it
    a.rta_len = static_cast<std::uint16_t>(4 + value.size());
    a.rta_type = type;
    const auto *h = reinterpret_cast<const std::uint8_t *>(&a);
    b.insert(b.end(), h, h + sizeof a);
    b.insert(b.end(), value.begin(), value.end());
    b.resize((b.size() + 3) & ~std::size_t{3}, 0);
}

bytes u32(std::uint32_t v)
{
    bytes b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
}

bytes route_message(std::uint8_t type, std::uint8_t table, const char *dst, std::uint8_t len)
{
    rtmsg rtm{};
    rtm.rtm_family = AF_INET;
    rtm.rtm_dst_len = len;
    rtm.rtm_table = table;
    rtm.rtm_type = type;
    bytes b(sizeof rtm);
    std::memcpy(b.data(), &rtm, sizeof rtm);
    const in_addr a = addr(dst);
    add_rtattr(b, RTA_DST,
               bytes(reinterpret_cast<const std::uint8_t *>(&a), reinterpret_cast<const std::uint8_t *>(&a) + 4));
    return b;
}

bytes link_message(int index, unsigned flags)
{
    ifinfomsg ifi{};
    ifi.ifi_family = AF_UNSPEC;
    ifi.ifi_index = index;
    ifi.ifi_flags = flags;
    bytes b(sizeof ifi);
    std::memcpy(b.data(), &ifi, sizeof ifi);
    return b;
}

}  // namespace

TEST(LinkHostView, MessagesReadAsTheKernelWritesThem)
{
    local_route lr{};
    const bytes local = route_message(RTN_LOCAL, RT_TABLE_LOCAL, "10.1.2.3", 32);
    EXPECT_TRUE(parse_local_route_message(local.data(), local.size(), &lr));
    EXPECT_EQ(lr.dst.s_addr, addr("10.1.2.3").s_addr);
    EXPECT_EQ(lr.type, RTN_LOCAL);
    const struct {
        const char *what;
        bytes message;
        bool taken;
    } routes[] = {
        {"a broadcast route", route_message(RTN_BROADCAST, RT_TABLE_LOCAL, "10.1.2.255", 32), true},
        {"a unicast route", route_message(RTN_UNICAST, RT_TABLE_LOCAL, "10.1.2.0", 24), false},
        {"the main table's", route_message(RTN_LOCAL, RT_TABLE_MAIN, "10.1.2.3", 32), false},
        {"a prefix of 33", route_message(RTN_LOCAL, RT_TABLE_LOCAL, "10.1.2.3", 33), false},
        {"cut inside its fixed part", bytes(local.begin(), local.begin() + 8), false},
    };
    for (const auto &c : routes) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(parse_local_route_message(c.message.data(), c.message.size(), &lr), c.taken);
    }
    // A table past 255 comes as an attribute.
    bytes big_table = route_message(RTN_LOCAL, RT_TABLE_COMPAT, "10.1.2.3", 32);
    add_rtattr(big_table, RTA_TABLE, u32(1000));
    EXPECT_FALSE(parse_local_route_message(big_table.data(), big_table.size(), &lr));
    // An attribute claiming more than is left: a route that says so is
    // refused; a device keeps what came before it (qemu-user leaves a link
    // message's last attribute unconverted).
    bytes lying = route_message(RTN_LOCAL, RT_TABLE_LOCAL, "10.1.2.3", 32);
    rtattr big{60, RTA_DST};
    std::memcpy(&lying[sizeof(rtmsg)], &big, sizeof big);
    EXPECT_FALSE(parse_local_route_message(lying.data(), lying.size(), &lr));

    net_device_info d{};
    bytes vlan = link_message(3, IFF_UP);
    add_rtattr(vlan, IFLA_LINK, u32(2));
    ASSERT_TRUE(parse_link_message(vlan.data(), vlan.size(), &d));
    EXPECT_EQ(d.lower, 2);
    EXPECT_EQ(d.master, 0);
    bytes veth = link_message(3, IFF_UP);
    add_rtattr(veth, IFLA_LINK, u32(9));
    add_rtattr(veth, IFLA_LINK_NETNSID, u32(0));
    ASSERT_TRUE(parse_link_message(veth.data(), veth.size(), &d));
    EXPECT_EQ(d.lower, 0);  // a peer in another namespace
    bytes port = link_message(6, IFF_UP);
    add_rtattr(port, IFLA_MASTER, u32(5));
    ASSERT_TRUE(parse_link_message(port.data(), port.size(), &d));
    EXPECT_EQ(d.master, 5);
    bytes garbled = port;
    const rtattr tail{1024, 0x4180};
    garbled.insert(garbled.end(), reinterpret_cast<const std::uint8_t *>(&tail),
                   reinterpret_cast<const std::uint8_t *>(&tail) + sizeof tail);
    d = net_device_info{};
    ASSERT_TRUE(parse_link_message(garbled.data(), garbled.size(), &d));
    EXPECT_EQ(d.master, 5);
    for (const char *kind : {"vrf", "vrfx", "bridge", "ipvlan", "ipvla"}) {
        SCOPED_TRACE(kind);
        bytes master = link_message(7, IFF_UP | IFF_MASTER);
        bytes info;
        add_rtattr(info, IFLA_INFO_KIND, bytes(kind, kind + std::strlen(kind) + 1));
        add_rtattr(master, IFLA_LINKINFO, info);
        ASSERT_TRUE(parse_link_message(master.data(), master.size(), &d));
        EXPECT_EQ(d.is_vrf, std::strcmp(kind, "vrf") == 0);
        EXPECT_EQ(d.is_ipvlan, std::strcmp(kind, "ipvlan") == 0);
    }
    EXPECT_FALSE(parse_link_message(vlan.data(), 4, &d));
}

TEST(LinkHostView, LongestPrefixAndStacking)
{
    host_view v = copy_of(test_view());
    add_local_route(v, local_route{addr("10.9.0.0"), 16, RTN_LOCAL});  // an AnyIP range
    add_local_route(v, local_route{addr("10.9.255.255"), 32, RTN_BROADCAST});
    EXPECT_EQ(local_route_type(v, addr("10.9.3.4")), RTN_LOCAL);
    EXPECT_EQ(local_route_type(v, addr("10.9.255.255")), RTN_BROADCAST);
    EXPECT_EQ(local_route_type(v, addr("10.8.255.255")), 0);
    EXPECT_TRUE(devices_stacked(v, 4, 2));
    EXPECT_TRUE(devices_stacked(v, 2, 4));
    EXPECT_TRUE(devices_stacked(v, 3, 4));
    EXPECT_FALSE(devices_stacked(v, 2, 3));  // a VLAN
    EXPECT_FALSE(devices_stacked(v, 2, 9));  // a macvlan
    EXPECT_FALSE(devices_stacked(v, 6, 5));  // a bridge's port shows nothing the host delivers
    EXPECT_FALSE(devices_stacked(v, 4, 42));
    release(v);
}

TEST(LinkHostView, AnAnswerEndsWhereTheKernelSays)
{
    const auto header = [](std::uint16_t type, std::uint16_t flags, std::uint32_t seq) {
        nlmsghdr h{};
        h.nlmsg_type = type;
        h.nlmsg_flags = flags;
        h.nlmsg_seq = seq;
        return h;
    };
    const struct {
        const char *what;
        nlmsghdr h;
        reply_part part;
    } cases[] = {
        {"a dump's part", header(RTM_NEWLINK, NLM_F_MULTI, 7), reply_part::more},
        {"a dump's end", header(NLMSG_DONE, NLM_F_MULTI, 7), reply_part::done},
        {"a single answer", header(RTM_NEWROUTE, 0, 7), reply_part::whole},
        {"an error", header(NLMSG_ERROR, 0, 7), reply_part::failed},
        {"an earlier question's", header(RTM_NEWLINK, NLM_F_MULTI, 6), reply_part::other},
        {"an earlier question's end", header(NLMSG_DONE, NLM_F_MULTI, 6), reply_part::other},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(reply_part_of(c.h, 7), c.part);
    }
}

TEST(LinkHostView, NewsOfWhatDeliveryDependsOn)
{
    const bytes local = route_message(RTN_LOCAL, RT_TABLE_LOCAL, "10.1.2.3", 32);
    const bytes main = route_message(RTN_UNICAST, RT_TABLE_MAIN, "10.1.2.0", 24);
    const bytes other = route_message(RTN_UNICAST, 100, "10.1.2.0", 24);
    const bytes none;
    const struct {
        const char *what;
        std::uint16_t type;
        const bytes &body;
        view_news news;
    } cases[] = {
        {"a device", RTM_NEWLINK, none, view_news::view},
        {"a device gone", RTM_DELLINK, none, view_news::view},
        {"a local route", RTM_NEWROUTE, local, view_news::view},
        {"a local route gone", RTM_DELROUTE, local, view_news::view},
        {"a main table's route", RTM_NEWROUTE, main, view_news::routing},
        {"another table's route gone", RTM_DELROUTE, other, view_news::routing},
        {"an address", RTM_NEWADDR, none, view_news::routing},
        {"an address gone", RTM_DELADDR, none, view_news::routing},
        {"a rule", RTM_NEWRULE, none, view_news::routing},
        {"a rule gone", RTM_DELRULE, none, view_news::routing},
        {"a setting", RTM_NEWNETCONF, none, view_news::routing},
        {"a neighbour", RTM_NEWNEIGH, none, view_news::none},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        nlmsghdr h{};
        h.nlmsg_type = c.type;
        EXPECT_EQ(news_of(h, c.body.data(), c.body.size()), c.news);
    }
    const unsigned groups = netlink_watch_groups();
    for (const unsigned group :
         {RTNLGRP_LINK, RTNLGRP_IPV4_IFADDR, RTNLGRP_IPV4_ROUTE, RTNLGRP_IPV4_RULE, RTNLGRP_IPV4_NETCONF}) {
        SCOPED_TRACE(group);
        EXPECT_NE(groups & (1u << (group - 1)), 0u);
    }
}

TEST(LinkRules, AVerdictAnswersForItsOwnDatagramOnly)
{
    const route_verdict v{addr("10.1.0.1"), addr("198.51.100.51"), 2, 0x10, intake::deliver, 5, true};
    const struct {
        const char *what;
        const char *src;
        const char *dst;
        int ifindex;
        std::uint8_t tos;
        intake kind;
        unsigned generation;
        bool holds;
    } cases[] = {
        {"the same", "10.1.0.1", "198.51.100.51", 2, 0x10, intake::deliver, 5, true},
        {"its ECN bits aside", "10.1.0.1", "198.51.100.51", 2, 0x13, intake::deliver, 5, true},
        {"another device", "10.1.0.1", "198.51.100.51", 3, 0x10, intake::deliver, 5, false},
        {"another source", "10.1.0.2", "198.51.100.51", 2, 0x10, intake::deliver, 5, false},
        {"another destination", "10.1.0.1", "198.51.100.52", 2, 0x10, intake::deliver, 5, false},
        {"another DSCP", "10.1.0.1", "198.51.100.51", 2, 0x14, intake::deliver, 5, false},
        {"another kind", "10.1.0.1", "198.51.100.51", 2, 0x10, intake::ours_elsewhere, 5, false},
        {"after a change", "10.1.0.1", "198.51.100.51", 2, 0x10, intake::deliver, 6, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(verdict_holds(v, addr(c.src), addr(c.dst), c.ifindex, c.tos, c.kind, c.generation), c.holds);
    }
    // What depends on news the kernel never sends is never kept.
    const host_view h = test_view();
    const struct {
        const char *src;
        const char *dst;
        bool kept;
    } keep[] = {
        {"10.1.0.1", "198.51.100.51", true},       {"10.1.0.1", "198.51.100.255", true},
        {"10.1.0.1", "224.0.0.1", false},           // a group any socket may join or leave
        {"198.51.100.51", "198.51.100.51", false},  // accept_local
        {"127.0.0.1", "198.51.100.51", false},      // route_localnet
        {"10.1.0.1", "127.0.0.1", false},
    };
    for (const auto &c : keep) {
        SCOPED_TRACE(std::string(c.src) + " to " + c.dst);
        EXPECT_EQ(verdict_keepable(h, addr(c.src), addr(c.dst)), c.kept);
    }
}

namespace {

int udp_socket_on(const char *address, std::uint16_t port)
{
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr = addr(address);
    const int on = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(s, reinterpret_cast<const sockaddr *>(&sin), sizeof sin) < 0) {
        close(s);
        return -1;
    }
    return s;
}

bool readable(int fd, int ms)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) > 0;
}

// Takes frames off link_fd for up to ms: the first datagram for us, or -1.
int take_within(std::uint32_t xid, int ms)
{
    for (int waited = 0; waited < ms; waited += 10) {
        if (link_pending() || readable(link_fd, 10)) {  // as the run's wait does
            const int n = link_take(xid, 1.0);
            if (n != -1)
                return n;
        }
    }
    return -1;
}

// The buffers the driver gives the link once its packet socket is open.
void give_link_buffers()
{
    static std::uint8_t frames[link_batch * link_frame_max];
    static std::uint8_t replies[bootp_max_len];
    framebuf = frames;
    rcvbuf = replies;
}

// On a real packet socket: the kernel filter and the rules let through
// UDP to our port only, each datagram once (not the loopback's outgoing
// copy), a batch at a time; and what the raw socket sends arrives at a UDP
// socket whole, so its checksum was right.
int filter_and_raw_send()
{
    bootpc_port = 68;
    link_fd = link_open();
    if (link_fd == -1)
        return 2;
    give_link_buffers();
    std::uint32_t xid = htonl(our_xid);  // as the request carries it
    if (link_fd < 0 || !link_listen(link_fd, 68) || netlink_open() < 0 || netlink_watch() < 0 || load_host_view() < 0 ||
        !link_refilter(host, xid))
        return 3;
    const int sender = udp_socket_on("127.0.0.1", 67);
    const auto send_to = [&](std::uint16_t port, std::size_t len) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr = addr("127.0.0.2");
        const bytes b = reply_payload(len);
        return sendto(sender, b.data(), b.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to) ==
               static_cast<ssize_t>(len);
    };
    if (!send_to(69, 300) || !send_to(68, 300))
        return 4;
    if (take_within(xid, 1000) != 300 || ntohs(sin_from.sin_port) != 67)
        return 5;
    if (take_within(xid, 200) != -1)
        return 6;  // the outgoing copy, or port 69's
    // More than one batch holds, and one far larger than a frame on a wire:
    // each read whole, once.
    for (int i = 0; i < link_batch + 3; ++i)
        if (!send_to(68, 300))
            return 7;
    for (int i = 0; i < link_batch + 3; ++i)
        if (take_within(xid, 1000) != 300)
            return 13;
    if (link_pending() || take_within(xid, 200) != -1)
        return 14;
    if (!send_to(68, 5000) || take_within(xid, 1000) != bootp_max_len || rcvbuf[0] != 2)
        return 15;

    // From port 68 without a socket on it, as beside a holder.
    const int raw = raw_open(addr("127.0.0.2"), false);
    const int server = udp_socket_on("127.0.0.1", 67);
    if (raw < 0 || server < 0)
        return 8;
    bytes dgram(8 + 300);
    const bytes req = make_msg(1, 0x0a0b0c0d);
    build_udp(dgram.data(), dgram.size(), req.data(), req.size(), addr("127.0.0.2"), addr("127.0.0.1"), 68, 67);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr = addr("127.0.0.1");
    if (sendto(raw, dgram.data(), dgram.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to) < 0)
        return 9;
    if (!readable(server, 1000))
        return 10;
    std::uint8_t got[1024];
    sockaddr_in from{};
    socklen_t fromlen = sizeof from;
    const ssize_t m = recvfrom(server, got, sizeof got, 0, reinterpret_cast<sockaddr *>(&from), &fromlen);
    if (m != 300 || std::memcmp(got, req.data(), 300) != 0)
        return 11;
    if (ntohs(from.sin_port) != 68 || from.sin_addr.s_addr != addr("127.0.0.2").s_addr)
        return 12;
    return 0;
}

}  // namespace

namespace {

// An Ethernet frame from the peer: the destination MAC, an 802.1Q tag or
// none, and an IP packet.
bytes ethernet(const std::uint8_t *dst_mac, int vlan, const bytes &packet)
{
    bytes f(dst_mac, dst_mac + 6);
    f.insert(f.end(), {0x02, 0, 0, 0, 0, 0x42});
    if (vlan >= 0)
        f.insert(f.end(), {0x81, 0x00, static_cast<std::uint8_t>(vlan >> 8), static_cast<std::uint8_t>(vlan)});
    f.insert(f.end(), {0x08, 0x00});
    f.insert(f.end(), packet.begin(), packet.end());
    return f;
}

// A device's MAC, as ip shows it.
bool mac_of(const char *device, std::uint8_t *mac)
{
    FILE *m = popen((std::string("ip -o link show ") + device).c_str(), "r");
    char line[512] = "";
    const bool got = m != nullptr && std::fgets(line, sizeof line, m) != nullptr;
    if (m != nullptr)
        pclose(m);
    const char *at = got ? std::strstr(line, "link/ether ") : nullptr;
    unsigned b[6];
    if (at == nullptr || std::sscanf(at + 11, "%x:%x:%x:%x:%x:%x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) != 6)
        return false;
    for (int i = 0; i < 6; ++i)
        mac[i] = static_cast<std::uint8_t>(b[i]);
    return true;
}

// What the kernel filter alone lets onto the packet socket's queue, of
// frames that reach f0 from its peer f1: which IP ids come, on f0. With
// many routes the filter's ends lie beyond a short jump's reach, and it is
// built the long way; under a flood, the flood's filter is on, and after
// its while the host view's is again.
enum class flood_state { none, on, over };
int kernel_filter_keeps_out(bool many_routes, flood_state flood)
{
    if (system("ip link add f0 type veth peer name f1 && ip addr add 10.66.0.2/24 dev f0 && "
               "ip link set f0 up && ip link set f1 up") != 0)
        return 20;
    link_fd = link_open();
    if (link_fd == -1)
        return 2;
    if (link_fd < 0 || !link_listen(link_fd, 68))
        return 21;
    const int f0 = static_cast<int>(if_nametoindex("f0"));
    std::uint8_t ours[6];
    if (!mac_of("f0", ours))
        return 22;
    const std::uint8_t broadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    const std::uint8_t other[6] = {0x02, 0, 0, 0, 0, 0x99};
    const std::uint8_t multicast[6] = {0x01, 0x00, 0x5e, 0, 0, 1};
    const auto packet = [](std::uint16_t id, std::uint8_t protocol = 17, std::uint16_t dport = 68,
                           std::uint16_t frag = 0, const char *dst = "10.66.0.2", std::size_t len = 300,
                           std::uint8_t op = 2, std::uint32_t xid = our_xid) {
        ip_fields f;
        f.dst = dst;
        f.id = id;
        f.protocol = protocol;
        f.frag = frag;
        bytes payload = make_msg(op, xid);
        payload.resize(len);
        bytes u = make_udp(payload, f.src, f.dst);
        u[3] = static_cast<std::uint8_t>(dport);
        return make_ip(u, f);
    };
    bytes v6 = packet(9);
    v6[0] = 0x65;
    const struct {
        bytes frame;
        bool queued;
        bool in_flood;  // with the flood's filter on
    } cases[] = {
        {ethernet(ours, -1, packet(1)), true, true},
        {ethernet(other, -1, packet(2)), false, false},  // another host's
        {ethernet(broadcast, -1, packet(3)), true, true},
        {ethernet(ours, 9, packet(4)), false, false},  // a VLAN no device takes off
        {ethernet(ours, 0, packet(5)), true, true},    // a priority tag: VLAN 0
        {ethernet(ours, -1, packet(6, 6)), false, false},
        {ethernet(ours, -1, packet(7, 17, 69)), false, false},
        {ethernet(ours, -1, packet(8, 17, 99, 0x0001)), true, true},  // a later fragment shows no port
        {ethernet(ours, -1, v6), false, false},
        {ethernet(multicast, -1, packet(10)), true, true},
        // At the broadcast MAC, with the host view: only what may be for us.
        {ethernet(broadcast, -1, packet(11, 17, 68, 0, "10.66.0.77", 300, 2, 77)), false, false},
        {ethernet(broadcast, -1, packet(12, 17, 68, 0, "10.66.0.77")), true, true},  // a reply to us
        // At our MAC the rules decide; under a flood, strays stay out.
        {ethernet(ours, -1, packet(13, 17, 68, 0, "10.66.0.77", 300, 2, 77)), true, false},
        {ethernet(ours, -1, packet(14, 17, 68, 0, "10.66.0.2", 300, 2, 77)), true, false},
        {ethernet(broadcast, -1, packet(15, 17, 68, 0, "10.66.0.255", 300, 2, 77)), true, false},
        {ethernet(broadcast, -1, packet(16, 17, 68, 0, "255.255.255.255", 300, 2, 77)), true, false},
        {ethernet(broadcast, -1, packet(17, 17, 68, 0, "10.66.0.77", 300, 1)), false, false},  // a request
        {ethernet(broadcast, -1, packet(18, 17, 68, 0, "10.66.0.77", 4)), false, false},       // too short to be one
        {ethernet(multicast, -1, packet(19, 17, 68, 0, "224.0.0.1", 300, 2, 77)), true, false},
        // A first fragment shows its port and xid: another's, then ours.
        {ethernet(broadcast, -1, packet(20, 17, 68, 0x2000, "10.66.0.77", 296, 2, 77)), false, false},
        {ethernet(broadcast, -1, packet(21, 17, 68, 0x2000, "10.66.0.77", 296)), true, true},
        {ethernet(ours, -1, packet(22, 17, 68, 0x2000, "10.66.0.2", 296, 2, 77)), true, false},
    };
    std::uint32_t xid = htonl(our_xid);  // as the request carries it
    bootpc_port = 68;
    if (netlink_open() < 0 || load_host_view() < 0)
        return 26;
    static host_view padded;
    padded = copy_of(host);
    // 100 routes take 300 instructions, past a short jump's 255, and still
    // fit the 20,480 bytes of option memory Debian 12's kernel allows.
    for (int i = 0; many_routes && i < 100; ++i)
        add_local_route(padded,
                        local_route{in_addr{htonl(0x0ac80000u | static_cast<std::uint32_t>(i))}, 32, RTN_LOCAL});
    if (!link_refilter(padded, xid))
        return 27;
    if (flood != flood_state::none && !link_keep_strays_out(1.0, xid))
        return 28;
    if (flood_hold_over(1.5))
        return 29;  // too soon
    if (flood == flood_state::over && (!flood_hold_over(2.5) || !link_refilter(padded, xid)))
        return 29;
    const int inject = socket(AF_PACKET, SOCK_RAW, 0);
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_ifindex = static_cast<int>(if_nametoindex("f1"));
    for (const auto &c : cases)
        if (sendto(inject, c.frame.data(), c.frame.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to) < 0)
            return 23;
    // Over the loopback device: its outgoing copy is kept out, its
    // incoming one comes.
    const int sender = udp_socket_on("127.0.0.1", 67);
    sockaddr_in lo{};
    lo.sin_family = AF_INET;
    lo.sin_port = htons(68);
    lo.sin_addr = addr("127.0.0.1");
    const bytes b = reply_payload(300);
    sendto(sender, b.data(), b.size(), 0, reinterpret_cast<const sockaddr *>(&lo), sizeof lo);
    usleep(200000);
    std::string got;
    int loopback_in = 0, loopback_out = 0;
    static std::uint8_t frame[link_frame_max];
    for (int i = 0; i < 100; ++i) {
        link_frame fr{};
        const ssize_t n = link_receive(link_fd, frame, sizeof frame, &fr);
        if (n < 0)
            break;
        if (fr.ifindex == 1)
            ++(fr.pkttype == PACKET_OUTGOING ? loopback_out : loopback_in);
        if (fr.ifindex == f0 && n >= 6)
            got += std::to_string(frame[4] << 8 | frame[5]) + " ";
    }
    std::string want;  // the ids of the rows marked queued
    for (std::size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
        if (flood == flood_state::on ? cases[i].in_flood : cases[i].queued)
            want += std::to_string(i + 1) + " ";
    if (got != want) {
        std::fprintf(stderr, "queued on f0: %s; wanted: %s\n", got.c_str(), want.c_str());
        return 24;
    }
    return loopback_in == 1 && loopback_out == 0 ? 0 : 25;
}

}  // namespace

TEST(LinkSockets, TheKernelFilterKeepsOutWhatCanNeverMatter)
{
    REQUIRE_NETNS();
    const struct {
        const char *what;
        bool many_routes;
        flood_state flood;
    } filters[] = {
        {"short jumps", false, flood_state::none},
        {"100 routes more: long jumps", true, flood_state::none},
        {"under a flood", true, flood_state::on},
        {"after a flood", true, flood_state::over},
    };
    for (const auto &c : filters) {
        SCOPED_TRACE(c.what);
        const int status = in_child_netns([=] { return kernel_filter_keeps_out(c.many_routes, c.flood); });
        if (status == -1)
            GTEST_SKIP() << "network namespaces are not permitted here; socket test skipped";
        if (status == 2)
            GTEST_SKIP() << "no packet sockets here (CAP_NET_RAW needed); socket test skipped";
        EXPECT_EQ(status, 0);
    }
}

namespace {

// The same frame with a second 802.1Q tag outside its first.
bytes outer_tag(int vlan, bytes frame)
{
    const std::uint8_t tag[] = {0x81, 0x00, static_cast<std::uint8_t>(vlan >> 8), static_cast<std::uint8_t>(vlan)};
    frame.insert(frame.begin() + 12, tag, tag + 4);
    return frame;
}

// A frame off a packet socket of the test, as its address and auxiliary
// data describe it; row is its IP id's, or -1 where it is no IPv4.
struct tapped {
    int row;
    int ifindex;
    int pkttype;
    bool aux;     // the auxiliary data came
    bool tagged;  // and carried a tag
    int vlan;
};

bool tap_one(int fd, tapped *t)
{
    std::uint8_t buf[2048];
    sockaddr_ll from{};
    iovec iov{buf, sizeof buf};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(tpacket_auxdata))];
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT);
    if (n < 0)
        return false;
    *t = tapped{-1, from.sll_ifindex, from.sll_pkttype, false, false, 0};
    if (n >= 20 && (buf[0] >> 4) == 4)
        t->row = (buf[4] << 8 | buf[5]) % 100;
    for (const cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, const_cast<cmsghdr *>(c)))
        if (c->cmsg_level == SOL_PACKET && c->cmsg_type == PACKET_AUXDATA &&
            c->cmsg_len >= CMSG_LEN(sizeof(tpacket_auxdata))) {
            tpacket_auxdata aux{};
            std::memcpy(&aux, CMSG_DATA(c), sizeof aux);
            t->aux = true;
            t->tagged = (aux.tp_status & TP_STATUS_VLAN_VALID) != 0;
            t->vlan = aux.tp_vlan_tci & 0x0fff;
        }
    return true;
}

// Frames in VLAN tags reaching f0 from its peer f1, with f0.9 on f0 where
// the kernel makes a VLAN device, against the kernel's own UDP socket on
// 0.0.0.0:68: each is queued on the device the row says, untagged, and
// the intake takes what that socket gets (and a reply to us sent
// elsewhere). No frame for this host comes to an ETH_P_IP packet socket
// with a tag, though a socket for every protocol on f0 sees one: the
// filter tests none. 40 where no VLAN device could be made, the rows that
// need none passed.
int vlan_frames_as_the_kernel_delivers()
{
    if (system("ip link add f0 type veth peer name f1 && ip addr add 10.66.0.2/24 dev f0 && "
               "ip link set f0 up && ip link set f1 up") != 0)
        return 20;
    const bool vlan_device = system("ip link add link f0 name f0.9 type vlan id 9 2>/dev/null") == 0;
    if (vlan_device && system("ip addr add 10.69.0.2/24 dev f0.9 && ip link set f0.9 up") != 0)
        return 20;
    link_fd = link_open();
    if (link_fd == -1)
        return 2;
    give_link_buffers();
    bootpc_port = 68;
    const std::uint32_t xid = htonl(our_xid);  // as the request carries it
    if (link_fd < 0 || !link_listen(link_fd, 68) || netlink_open() < 0 || load_host_view() < 0 ||
        !link_refilter(host, xid))
        return 21;
    const int f0 = static_cast<int>(if_nametoindex("f0"));
    const int kernel = udp_socket_on("0.0.0.0", 68);
    const int bare = socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_IP));  // no filter
    const int every = socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_ALL));
    sockaddr_ll on_f0{};
    on_f0.sll_family = AF_PACKET;
    on_f0.sll_protocol = htons(ETH_P_ALL);
    on_f0.sll_ifindex = f0;
    const int on = 1;
    std::uint8_t ours[6];
    // Without the auxiliary data (qemu-user has none) no tag shows, and
    // the tag checks below are left out.
    const auto aux_on = [&](int fd) {
        return setsockopt(fd, SOL_PACKET, PACKET_AUXDATA, &on, sizeof on) == 0 || errno == ENOPROTOOPT;
    };
    if (kernel < 0 || bare < 0 || every < 0 || !mac_of("f0", ours) ||
        bind(every, reinterpret_cast<const sockaddr *>(&on_f0), sizeof on_f0) != 0 || !aux_on(bare) || !aux_on(every))
        return 22;
    const std::uint8_t broadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    const std::uint8_t other[6] = {0x02, 0, 0, 0, 0, 0x99};
    const struct {
        const char *what;
        const std::uint8_t *mac;
        int outer;  // a tag outside the next, or -1
        int tag;    // or -1
        const char *src, *dst;
        const char *queued_on;  // the device the packet socket shows it on, or none
        bool delivered;         // to the kernel's UDP socket
        bool taken;             // by the intake
        bool on_vlan_device;    // needs f0.9
    } cases[] = {
        {"untagged", ours, -1, -1, "10.66.0.1", "10.66.0.2", "f0", true, true, false},
        {"tagged 9, to f0.9's address", ours, -1, 9, "10.69.0.1", "10.69.0.2", "f0.9", true, true, true},
        {"tagged 9, to f0.9's broadcast", broadcast, -1, 9, "10.69.0.1", "10.69.0.255", "f0.9", true, true, true},
        {"tagged 9, to 255.255.255.255", broadcast, -1, 9, "10.69.0.1", "255.255.255.255", "f0.9", true, true, true},
        {"tagged 9, a reply to us elsewhere", ours, -1, 9, "10.69.0.1", "10.69.0.77", "f0.9", false, true, true},
        {"tagged 9, another host's", other, -1, 9, "10.69.0.1", "10.69.0.2", nullptr, false, false, false},
        {"tagged 7, which no device takes", ours, -1, 7, "10.66.0.1", "10.66.0.2", nullptr, false, false, false},
        {"a priority tag (VLAN 0)", ours, -1, 0, "10.66.0.1", "10.66.0.2", "f0", true, true, false},
        {"a priority tag outside tag 9", ours, 0, 9, "10.69.0.1", "10.69.0.2", "f0.9", true, true, true},
        {"tag 9 outside tag 7, which no device takes", ours, 9, 7, "10.69.0.1", "10.69.0.2", nullptr, false, false,
         false},
    };
    constexpr int rows = sizeof cases / sizeof cases[0];
    const int inject = socket(AF_PACKET, SOCK_RAW, 0);
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_ifindex = static_cast<int>(if_nametoindex("f1"));
    // Round 0 is read off the queue as it is, round 1 by the intake; the
    // row is in the IP id and in the payload.
    const auto send_round = [&](int round) {
        for (int i = 0; i < rows; ++i) {
            const auto &c = cases[i];
            if (c.on_vlan_device && !vlan_device)
                continue;
            ip_fields f;
            f.src = c.src;
            f.dst = c.dst;
            f.id = static_cast<std::uint16_t>(100 * round + i);
            bytes payload = make_msg(2, our_xid);
            payload[off_sname] = static_cast<std::uint8_t>(i);
            bytes frame = ethernet(c.mac, c.tag, make_ip(make_udp(payload, c.src, c.dst), f));
            if (c.outer >= 0)
                frame = outer_tag(c.outer, frame);
            if (sendto(inject, frame.data(), frame.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to) < 0)
                return false;
        }
        return true;
    };
    int delivered[rows] = {}, taken[rows] = {};
    const auto drain_kernel = [&] {
        std::uint8_t got[1024];
        for (int k = 0; k < 100; ++k) {
            const ssize_t m = recv(kernel, got, sizeof got, MSG_DONTWAIT);
            if (m < 0)
                break;
            if (m > static_cast<ssize_t>(off_sname) && got[off_sname] < rows)
                ++delivered[got[off_sname]];
        }
    };
    tapped t{};
    for (int k = 0; k < 100 && tap_one(every, &t); ++k) {
    }
    if (!send_round(0))
        return 23;
    usleep(300000);
    std::string queued[rows];
    static std::uint8_t frame[link_frame_max];
    for (int k = 0; k < 100; ++k) {
        link_frame fr{};
        const ssize_t n = link_receive(link_fd, frame, sizeof frame, &fr);
        if (n < 0)
            break;
        char name[IF_NAMESIZE] = "?";
        if_indextoname(static_cast<unsigned>(fr.ifindex), name);
        const int row = n >= 6 ? (frame[4] << 8 | frame[5]) % 100 : -1;
        if (row >= 0 && row < rows)
            queued[row] += std::string(name) + (fr.vlan_tagged ? " tagged" : "");
    }
    bool aux = false, tag_seen = false;
    std::string tags_for_us;
    for (int k = 0; k < 100 && tap_one(bare, &t); ++k) {
        aux = aux || t.aux;
        if (t.tagged && t.pkttype != PACKET_OTHERHOST)
            tags_for_us += " row " + std::to_string(t.row) + " VLAN " + std::to_string(t.vlan);
    }
    for (int k = 0; k < 100 && tap_one(every, &t); ++k)
        tag_seen = tag_seen || (t.row == 6 && t.tagged && t.vlan == 7 && t.pkttype != PACKET_OUTGOING);
    drain_kernel();

    if (!send_round(1))
        return 23;
    for (int waited = 0; waited < 1000; waited += 10)
        if ((link_pending() || readable(link_fd, 10)) && link_take(xid, 1.0) > static_cast<int>(off_sname) &&
            rcvbuf[off_sname] < rows)
            ++taken[rcvbuf[off_sname]];
    drain_kernel();

    bool right = true;
    for (int i = 0; i < rows; ++i) {
        const auto &c = cases[i];
        if (c.on_vlan_device && !vlan_device)
            continue;
        const std::string want = c.queued_on != nullptr ? c.queued_on : "";
        if (queued[i] != want || delivered[i] != (c.delivered ? 2 : 0) || taken[i] != (c.taken ? 1 : 0)) {
            std::fprintf(stderr, "%s: queued on '%s', the kernel's socket got %d of 2, the intake took %d of 1\n",
                         c.what, queued[i].c_str(), delivered[i], taken[i]);
            right = false;
        }
    }
    if (!right)
        return 24;
    if (aux && !tags_for_us.empty()) {
        std::fprintf(stderr, "tagged frames for this host on an ETH_P_IP socket:%s\n", tags_for_us.c_str());
        return 25;
    }
    if (aux && !tag_seen)
        return 26;  // the tag of row 6 was never on the wire
    return vlan_device ? 0 : 40;
}

}  // namespace

TEST(LinkSockets, FramesInVlanTagsAsTheKernelDeliversThem)
{
    REQUIRE_NETNS();
    SKIP_WHERE_EMULATED("the routing questions the intake asks of each frame (a big-endian program's RTA_IIF)");
    const int status = in_child_netns(vlan_frames_as_the_kernel_delivers);
    if (status == -1)
        GTEST_SKIP() << "network namespaces are not permitted here; socket test skipped";
    if (status == 2)
        GTEST_SKIP() << "no packet sockets here (CAP_NET_RAW needed); socket test skipped";
    if (status == 40)
        GTEST_SKIP() << "this kernel makes no VLAN device (no 802.1Q): the rows on f0.9 skipped, the others passed";
    EXPECT_EQ(status, 0);
}

TEST(LinkSockets, FilterRulesAndRawSend)
{
    REQUIRE_NETNS();
    const int status = in_child_netns(filter_and_raw_send);
    if (status == -1)
        GTEST_SKIP() << "network namespaces are not permitted here; socket test skipped";
    if (status == 2)
        GTEST_SKIP() << "no packet sockets here (CAP_NET_RAW needed); socket test skipped";
    EXPECT_EQ(status, 0);
}

// The host view and the route questions against a real kernel: the local
// table, the devices, the route to a server, and what the host's input
// routing says of a datagram.
TEST(LinkSockets, HostViewAndRoutes)
{
    REQUIRE_NETNS();
    const int status = in_child_netns([] {
        if (netlink_open() < 0 || load_host_view() < 0)
            return 1;
        if (local_route_type(host, addr("127.0.0.1")) != RTN_LOCAL ||
            local_route_type(host, addr("127.3.4.5")) != RTN_LOCAL ||
            local_route_type(host, addr("127.255.255.255")) != RTN_BROADCAST ||
            local_route_type(host, addr("10.0.0.1")) != 0)
            return 2;
        const net_device_info *lo = find_device(host, 1);
        if (lo == nullptr || (lo->flags & IFF_LOOPBACK) == 0)
            return 3;
        server_route r{};
        if (route_to(addr("127.0.0.7"), &r) != 0 || !r.known || r.source.s_addr != addr("127.0.0.1").s_addr)
            return 4;
        if (route_to(addr("10.9.8.7"), &r) != -ENETUNREACH)
            return 5;
        if (system("ip link add cf0 type veth peer name cf1 && ip addr add 10.77.0.2/24 dev cf0 && "
                   "ip link set cf0 up && ip link set cf1 up && ip route add prohibit 10.30.0.0/16") != 0)
            return 6;
        if (route_to(addr("10.77.0.255"), &r) != 0 || !r.broadcast || r.source.s_addr != addr("10.77.0.2").s_addr)
            return 7;
        if (route_to(addr("10.30.0.1"), &r) != -EACCES)
            return 8;
        if (load_host_view() < 0 || local_route_type(host, addr("10.77.0.2")) != RTN_LOCAL)
            return 9;
        const int cf0 = static_cast<int>(if_nametoindex("cf0"));
        // qemu-user hands the kernel a big-endian program's device index
        // unconverted: the kernel knows no such device.
        if (input_route(addr("10.77.0.1"), addr("10.77.0.2"), cf0, 0) == -ENODEV)
            return 50;
        const struct {
            const char *src;
            const char *dst;
            int want;
        } inputs[] = {
            {"10.77.0.1", "10.77.0.2", RTN_LOCAL},           {"10.77.0.1", "10.77.0.255", RTN_BROADCAST},
            {"10.77.0.1", "255.255.255.255", RTN_BROADCAST}, {"127.0.0.1", "10.77.0.2", -EINVAL},  // a martian source
            {"10.77.0.2", "255.255.255.255", -EINVAL},   // our own address as source
            {"10.77.0.1", "10.77.0.50", -EHOSTUNREACH},  // not ours, and no forwarding
        };
        for (const auto &c : inputs)
            if (input_route(addr(c.src), addr(c.dst), cf0, 0) != c.want)
                return 10;
        return 0;
    });
    if (status == -1)
        GTEST_SKIP() << "network namespaces are not permitted here; socket test skipped";
    if (status == 50)
        GTEST_SKIP() << "the kernel gets a device index it does not know (qemu-user passes a big-endian program's "
                        "RTA_IIF unconverted): input routes untested here";
    EXPECT_EQ(status, 0);
}

namespace {

// Reads the news a change brings: false when none came within a second.
bool news_arrives()
{
    if (!readable(rtnl_watch_fd, 1000))
        return false;
    do
        if (refresh_host_view() < 0)
            return false;
    while (readable(rtnl_watch_fd, 100));
    return true;
}

// Every change the host's delivery depends on brings news to the watch
// socket and ends what was decided before it: a change of the view reads
// it again; one of what the routing answers from drops the verdicts only.
int watch_hears_every_change()
{
    if (netlink_open() < 0 || netlink_watch() < 0 || load_host_view() < 0)
        return 1;
    if (system("ip link add cw0 type veth peer name cw1 && ip addr add 10.78.0.2/24 dev cw0 && "
               "ip link set cw0 up && ip link set cw1 up") != 0)
        return 2;
    news_arrives();
    const struct {
        const char *command;
        bool view;
    } changes[] = {
        {"ip route add 10.1.0.0/16 via 10.78.0.1", false},
        {"ip route add 10.2.0.0/16 via 10.78.0.1 table 100", false},
        {"ip route del 10.2.0.0/16 table 100", false},
        {"ip rule add from 10.3.0.0/16 table 100", false},
        {"echo 1 > /proc/sys/net/ipv4/conf/all/rp_filter", false},
        {"echo 2 > /proc/sys/net/ipv4/conf/cw0/rp_filter", false},
        {"echo 1 > /proc/sys/net/ipv4/conf/all/forwarding", false},
        {"ip addr add 10.79.0.2/24 dev cw0", true},
        {"ip link set cw1 down", true},
    };
    for (const auto &c : changes) {
        const unsigned view = host.generation, routing = routing_generation;
        if (system(c.command) != 0)
            return 3;
        if (!news_arrives() || routing_generation == routing || (host.generation != view) != c.view) {
            std::fprintf(stderr, "after %s: view %u -> %u, verdicts %u -> %u\n", c.command, view, host.generation,
                         routing, routing_generation);
            return 4;
        }
    }
    return 0;
}

// News lost to a full receive buffer (ENOBUFS) reads the view again, even
// where what is left of the news would not.
int lost_news_reads_the_view_again()
{
    if (netlink_open() < 0 || netlink_watch() < 0 || load_host_view() < 0)
        return 1;
    if (system("ip link add cw0 type veth peer name cw1 && ip addr add 10.78.0.2/24 dev cw0 && "
               "ip link set cw0 up && ip link set cw1 up") != 0)
        return 2;
    news_arrives();
    const int small = 1;  // the least the kernel allows
    if (setsockopt(rtnl_watch_fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small) < 0)
        return 3;
    if (system("for i in $(seq 1 300); do echo route add 10.5.$((i / 256)).$((i % 256))/32 via 10.78.0.1 table 100;"
               " done | ip -batch -") != 0)
        return 4;
    const unsigned view = host.generation;
    if (!news_arrives())
        return 5;
    return host.generation != view ? 0 : 6;
}

// The instructions of the filter on fd.
int attached_filter_length(int fd)
{
    socklen_t len = 0;
    return getsockopt(fd, SOL_SOCKET, SO_GET_FILTER, nullptr, &len) == 0 ? static_cast<int>(len) : -1;
}

// net.core.optmem_max as this namespace sees it; -1 where it has none
// (before 6.9 only the first namespace has one).
long optmem_max()
{
    FILE *f = std::fopen("/proc/sys/net/core/optmem_max", "r");
    if (f == nullptr)
        return -1;
    long v = -1;
    if (std::fscanf(f, "%ld", &v) != 1)
        v = -1;
    std::fclose(f);
    return v;
}

// A filter for a host with many addresses outgrows a small optmem_max: a
// shorter one takes its place, and the rules here still take what the
// long one would have let through.
// Before 6.9 the setting is the machine's, which a namespace cannot see or
// set (machine_optmem, read outside it): the small case runs where the
// machine's is small already (Debian 12's 20,480), and it decides which
// filter fits.
int filter_within_option_memory(bool small, long machine_optmem)
{
    bootpc_port = 68;
    const bool own_setting = optmem_max() > 0;
    if (small && own_setting && system("echo 20480 > /proc/sys/net/core/optmem_max") != 0)
        return 30;
    // Where no namespace of ours can read it, either filter may be the one
    // that fits: the reply must come all the same.
    const bool unknown = !own_setting && machine_optmem <= 0;
    if (!own_setting && !unknown) {
        if (small && machine_optmem > 20480)
            return 36;
        small = machine_optmem <= 20480;
    }
    link_fd = link_open();
    if (link_fd == -1)
        return 2;
    give_link_buffers();
    std::uint32_t xid = htonl(our_xid);  // as the request carries it
    if (link_fd < 0 || !link_listen(link_fd, 68) || netlink_open() < 0 || load_host_view() < 0)
        return 31;
    static host_view padded;
    padded = copy_of(host);
    for (std::uint32_t i = 0; i < 1000; ++i)  // three instructions each, with long jumps
        add_local_route(padded, local_route{in_addr{htonl(0x0ac80000u + i)}, 32, RTN_LOCAL});
    if (!link_refilter(padded, xid))
        return 32;
    const int length = attached_filter_length(link_fd);
    if (unknown ? length > 100 && length < 2000 : small ? length > 100 : length < 2000) {
        std::fprintf(stderr, "optmem_max %s: a filter of %d instructions\n", small ? "20480" : "as set", length);
        return 33;
    }
    const int sender = udp_socket_on("127.0.0.1", 67);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(68);
    to.sin_addr = addr("127.0.0.2");
    const bytes b = reply_payload(300);
    if (sendto(sender, b.data(), b.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to) != 300)
        return 34;
    return take_within(xid, 1000) == 300 ? 0 : 35;
}

}  // namespace

TEST(LinkSockets, TheWatchHearsEveryChangeDeliveryDependsOn)
{
    REQUIRE_NETNS();
    SKIP_WHERE_EMULATED("rtnetlink's news");
    for (const auto &test : {watch_hears_every_change, lost_news_reads_the_view_again}) {
        const int status = in_child_netns(test);
        if (status == -1)
            GTEST_SKIP() << "network namespaces are not permitted here; socket test skipped";
        EXPECT_EQ(status, 0);
    }
}

TEST(LinkSockets, AShorterFilterWhereTheKernelRefusesTheLong)
{
    REQUIRE_NETNS();
    SKIP_WHERE_EMULATED("SO_GET_FILTER");
    for (const bool small : {false, true}) {
        SCOPED_TRACE(small ? "optmem_max 20480" : "optmem_max as set");
        const long machine = optmem_max();
        const int status = in_child_netns([=] { return filter_within_option_memory(small, machine); });
        if (status == -1)
            GTEST_SKIP() << "network namespaces are not permitted here; socket test skipped";
        if (status == 2)
            GTEST_SKIP() << "no packet sockets here (CAP_NET_RAW needed); socket test skipped";
        if (status == 36)
            GTEST_SKIP() << "optmem_max is the machine's here, and larger than 20480: the small case skipped";
        EXPECT_EQ(status, 0);
    }
}

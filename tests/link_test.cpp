// The link layer: the IPv4 and UDP parser against frames that lie about
// their lengths, fragment reassembly, the duplicate filter, the UDP header
// we send, and the kernel filter on a real packet socket.
#include <algorithm>
#include <cstring>
#include <string>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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
    std::uint16_t id = 0x1234;
    std::uint16_t frag = 0;  // flags and offset in 8-byte units, as on the wire
    int options = 0;         // 32-bit words of IP options
};

// An IPv4 packet around data, its header checksum right.
bytes make_ip(const bytes &data, const ip_fields &f = {})
{
    const std::size_t ihl = 20 + 4 * static_cast<std::size_t>(f.options);
    bytes p(ihl, 0);
    p[0] = static_cast<std::uint8_t>(0x40 | ihl / 4);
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
    for (std::size_t i = 20; i < ihl; ++i)
        p[i] = 1;  // NOP options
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

bytes reply_payload(std::size_t n)
{
    bytes b = make_msg(2, 0x01020304);
    b.resize(n, 0);
    for (std::size_t i = 300; i < n; ++i)
        b[i] = static_cast<std::uint8_t>(i);
    return b;
}

// parse_ipv4 over an exact-size heap copy: a read past the frame is a
// sanitizer report.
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

    ipv4_packet ip{};
    ip_fields with_options;
    with_options.options = 3;
    ASSERT_TRUE(parse(make_ip(make_udp(reply_payload(300)), with_options), &ip));
    udp_datagram d{};
    ASSERT_TRUE(parse_udp(ip, true, &d));
    EXPECT_EQ(d.length, 300);
    EXPECT_EQ(d.payload[0], 2);  // the data starts after the options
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
        {"UDP length short of the packet (trailer ignored)", [](bytes &u) { u[4] = 0x01, u[5] = 0x2c; }, false, true,
         292},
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

    ip_fields not_udp;
    not_udp.protocol = 6;
    ipv4_packet ip{};
    ASSERT_TRUE(parse(make_ip(make_udp(reply_payload(300)), not_udp), &ip));
    udp_datagram d{};
    EXPECT_FALSE(parse_udp(ip, true, &d));
}

namespace {

// The datagram u cut into fragments at the given IP payload offsets.
std::vector<bytes> fragments_of(const bytes &u, const std::vector<std::size_t> &cuts, std::uint16_t id = 0x1234)
{
    std::vector<bytes> out;
    std::vector<std::size_t> at = cuts;
    at.insert(at.begin(), 0);
    at.push_back(u.size());
    for (std::size_t i = 0; i + 1 < at.size(); ++i) {
        ip_fields f;
        f.id = id;
        f.frag = static_cast<std::uint16_t>(at[i] / 8 | (i + 2 < at.size() ? 0x2000 : 0));
        out.push_back(make_ip(
            bytes(u.begin() + static_cast<std::ptrdiff_t>(at[i]), u.begin() + static_cast<std::ptrdiff_t>(at[i + 1])),
            f));
    }
    return out;
}

// Feed the frames in the order given; the result of the last.
fragment_result feed(reassembly &r, const std::vector<bytes> &frames, const std::vector<int> &order, udp_datagram *d,
                     double now = 1.0)
{
    fragment_result last = fragment_result::dropped;
    for (const int i : order) {
        ipv4_packet ip{};
        EXPECT_TRUE(parse(frames[static_cast<std::size_t>(i)], &ip));
        last = add_fragment(r, ip, true, now, d);
    }
    return last;
}

}  // namespace

TEST(LinkFragments, Reassembly)
{
    const bytes payload = reply_payload(600);
    const bytes u = make_udp(payload);
    const auto frames = fragments_of(u, {200, 400});
    struct order_case {
        const char *what;
        std::vector<int> order;
        fragment_result result;
    };
    const std::vector<order_case> cases = {
        {"in order", {0, 1, 2}, fragment_result::complete},
        {"backwards", {2, 1, 0}, fragment_result::complete},
        {"a copy of the middle one on the way", {0, 1, 1, 2}, fragment_result::complete},
        {"a copy of the last one on the way", {2, 2, 0, 1}, fragment_result::complete},
        {"one missing", {0, 2}, fragment_result::pending},
        {"only the first", {0}, fragment_result::pending},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        static reassembly r;
        r = reassembly{};
        udp_datagram d{};
        ASSERT_EQ(feed(r, frames, c.order, &d), c.result);
        if (c.result == fragment_result::complete) {
            ASSERT_EQ(d.length, 600);
            EXPECT_TRUE(std::equal(payload.begin(), payload.end(), d.payload));
            EXPECT_EQ(d.dport, 68);
            EXPECT_EQ(d.src.s_addr, addr("198.51.100.1").s_addr);
        }
    }
}

TEST(LinkFragments, ContradictionsAndLimits)
{
    bytes patterned = reply_payload(600);
    for (std::size_t i = 8; i < patterned.size(); ++i)
        patterned[i] = static_cast<std::uint8_t>(i * 7 + 1);  // a byte counted twice shows in the sum
    const bytes u = make_udp(patterned);
    auto frames = fragments_of(u, {200, 400});
    static reassembly r;
    udp_datagram d{};

    // Pieces that overlap: never put together, whatever comes after.
    r = reassembly{};
    auto overlapping = fragments_of(u, {192, 400});
    EXPECT_EQ(feed(r, frames, {0}, &d), fragment_result::pending);
    EXPECT_EQ(feed(r, overlapping, {1}, &d), fragment_result::pending);
    EXPECT_EQ(feed(r, frames, {2}, &d), fragment_result::pending);
    EXPECT_EQ(feed(r, frames, {1}, &d), fragment_result::pending);

    // Two different ends.
    r = reassembly{};
    auto shorter = fragments_of(bytes(u.begin(), u.begin() + 500), {200, 400});
    EXPECT_EQ(feed(r, frames, {2}, &d), fragment_result::pending);
    EXPECT_EQ(feed(r, shorter, {2, 0, 1}, &d), fragment_result::pending);

    // A non-final fragment whose data is not a whole number of 8-byte
    // units, or that would reach past the largest IP packet.
    r = reassembly{};
    ip_fields odd;
    odd.frag = 0x2000;
    ipv4_packet ip{};
    ASSERT_TRUE(parse(make_ip(bytes(u.begin(), u.begin() + 100), odd), &ip));
    EXPECT_EQ(add_fragment(r, ip, true, 1.0, &d), fragment_result::dropped);
    ip_fields far;
    far.frag = 0x1fff;
    ASSERT_TRUE(parse(make_ip(bytes(u.begin(), u.begin() + 16), far), &ip));
    EXPECT_EQ(add_fragment(r, ip, true, 1.0, &d), fragment_result::dropped);

    // A payload changed on the way: the checksum over all pieces fails.
    r = reassembly{};
    bytes bad = u;
    bad[450] ^= 1;
    EXPECT_EQ(feed(r, fragments_of(bad, {200, 400}), {0, 1, 2}, &d), fragment_result::dropped);

    // A reassembled datagram longer than our buffer keeps what is printed.
    r = reassembly{};
    const bytes big = make_udp(reply_payload(1400));
    ASSERT_EQ(feed(r, fragments_of(big, {504, 1008}), {1, 2, 0}, &d), fragment_result::complete);
    EXPECT_EQ(d.length, bootp_max_len);
}

TEST(LinkFragments, ExpiryEvictionAndTheFirstPiece)
{
    const bytes u = make_udp(reply_payload(600));
    static reassembly r;
    r = reassembly{};
    udp_datagram d{};
    EXPECT_EQ(feed(r, fragments_of(u, {200}), {0}, &d, 1.0), fragment_result::pending);
    EXPECT_EQ(expired_fragments(r, 1.9), nullptr);
    const fragment_slot *lost = expired_fragments(r, 2.0);
    ASSERT_NE(lost, nullptr);
    udp_datagram head{};
    ASSERT_TRUE(fragment_head(*lost, &head));
    EXPECT_EQ(head.dport, 68);
    EXPECT_EQ(head.length, 192);  // the first piece's 200 bytes less the header
    EXPECT_EQ(head.payload[0], 2);
    EXPECT_EQ(expired_fragments(r, 9.0), nullptr);  // taken off once

    // Without the first piece, nothing says whom it was for.
    r = reassembly{};
    EXPECT_EQ(feed(r, fragments_of(u, {200}), {1}, &d), fragment_result::pending);
    lost = expired_fragments(r, 5.0);
    ASSERT_NE(lost, nullptr);
    EXPECT_FALSE(fragment_head(*lost, &head));

    // Four datagrams in pieces at once fit; a fifth pushes out the oldest.
    r = reassembly{};
    for (std::uint16_t id = 1; id <= 5; ++id) {
        ipv4_packet ip{};
        ASSERT_TRUE(parse(fragments_of(u, {200}, id)[0], &ip));
        EXPECT_EQ(add_fragment(r, ip, true, id, &d), fragment_result::pending);
        EXPECT_EQ(r.evicted.used, id == 5);
        if (id == 5) {
            EXPECT_EQ(r.evicted.id, 1);
        }
    }
    ipv4_packet ip{};
    ASSERT_TRUE(parse(fragments_of(u, {200}, 2)[1], &ip));
    EXPECT_EQ(add_fragment(r, ip, true, 6.0, &d), fragment_result::complete);
}

TEST(LinkDuplicates, OneFrameSeenOnTwoDevices)
{
    static link_history h;
    h = link_history{};
    ipv4_packet ip{};
    const bytes frame = make_ip(make_udp(reply_payload(300)));
    ASSERT_TRUE(parse(frame, &ip));
    EXPECT_FALSE(seen_elsewhere(h, ip, 3, 1.0));
    EXPECT_TRUE(seen_elsewhere(h, ip, 4, 1.5));   // the bridge above it
    EXPECT_FALSE(seen_elsewhere(h, ip, 3, 1.6));  // the server sent it again
    EXPECT_FALSE(seen_elsewhere(h, ip, 5, 3.0));  // long after: a new one
    ip_fields other;
    other.id = 99;
    ASSERT_TRUE(parse(make_ip(make_udp(reply_payload(300)), other), &ip));
    EXPECT_FALSE(seen_elsewhere(h, ip, 4, 3.1));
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

}  // namespace

// On a real packet socket, in a namespace of its own: the kernel filter
// lets through UDP to our port only, and what the raw socket sends arrives
// at a UDP socket whole, so its checksum was right.
TEST(LinkSockets, FilterAndRawSend)
{
    const int status = in_child_netns([] {
        const int link = link_open(68);
        if (link < 0)
            return 2;
        const int sender = udp_socket_on("127.0.0.1", 67);
        const auto send_to = [&](std::uint16_t port) {
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(port);
            to.sin_addr = addr("127.0.0.2");
            const bytes b = reply_payload(300);
            return sendto(sender, b.data(), b.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to) == 300;
        };
        if (!send_to(69) || !send_to(68))
            return 3;
        static std::uint8_t frame[link_frame_max];
        link_frame fr{};
        if (!readable(link, 1000))
            return 4;
        const ssize_t n = link_receive(link, frame, sizeof frame, &fr);
        ipv4_packet ip{};
        udp_datagram d{};
        if (n <= 0 || !parse_ipv4(frame, static_cast<std::size_t>(n), &ip) || !parse_udp(ip, fr.checksum_ready, &d))
            return 5;
        if (d.dport != 68 || d.length != 300)
            return 6;  // the one to port 69 was let through
        if (readable(link, 200))
            return 7;  // the outgoing copy, or port 69's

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
    });
    if (status == -1)
        GTEST_SKIP() << "network namespaces are not permitted here; socket test skipped";
    if (status == 2)
        GTEST_SKIP() << "no packet sockets here (CAP_NET_RAW needed); socket test skipped";
    EXPECT_EQ(status, 0);
}

TEST(LinkSockets, LocalAddresses)
{
    const int status = in_child_netns([] {
        const struct {
            const char *a;
            bool local;
        } cases[] = {
            {"127.0.0.1", true}, {"127.0.0.2", true},      {"255.255.255.255", true},
            {"0.0.0.0", false},  {"198.51.100.51", false},
        };
        for (const auto &c : cases)
            if (address_is_local(addr(c.a)) != c.local)
                return 1;
        return 0;
    });
    if (status == -1)
        GTEST_SKIP() << "network namespaces are not permitted here; socket test skipped";
    EXPECT_EQ(status, 0);
}

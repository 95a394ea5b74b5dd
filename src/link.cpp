// The link layer: as root, every datagram the run hears comes off the
// interfaces through a packet socket, but for what the host loops back to
// itself of its own broadcasts and multicasts, which no packet socket is
// given and a raw socket hears; and a request leaves from the client port
// through a raw socket where another program holds that port.
//
// What the link gives is more than the host's UDP layer would: frames for
// other hosts, frames on a bridge's ports, frames whose headers lie. So a
// frame is taken by the rules the host's IP layer applies on its way to a
// socket bound to 0.0.0.0 at the client port: a frame for this host, on a
// device that hands it to IP, with a sound header, put together from its
// fragments, from a source the host's routing accepts, to one of its
// addresses, a broadcast or a group joined there, with a right UDP
// checksum. Beyond that it takes one thing the host drops: a reply to our
// request sent to an address the host does not hold (ISC dhcpd answers to
// the address it assigns), at our MAC or the link's broadcast. A socket of
// ours never takes what another program is sent, and nothing is taken
// twice. A flood from new sources asks the host's routing a bounded number
// of times a second, replies to us first, and past that is kept out in the
// kernel for a while. Every header byte read here
// comes from the network and is bounds-tested against the frame's end
// first.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include "link.h"

namespace {

constexpr std::size_t ip_min_header = 20;
constexpr std::size_t udp_header = 8;
constexpr std::uint16_t ip_more_fragments = 0x2000;
constexpr std::uint16_t ip_offset_mask = 0x1fff;

// IP options (RFC 791) as the host's IP layer reads them.
constexpr std::uint8_t ipopt_end = 0, ipopt_noop = 1, ipopt_sec = 130, ipopt_lsrr = 131, ipopt_ts = 68,
                       ipopt_cipso = 134, ipopt_rr = 7, ipopt_ssrr = 137, ipopt_ra = 148;
constexpr std::uint8_t ipopt_ts_tsandaddr = 1, ipopt_ts_prespec = 3;

// Frames are read off the packet socket a batch at a time: one call for
// all that are queued.
struct frame_batch {
    mmsghdr msgs[link_batch];
    iovec iov[link_batch];
    sockaddr_ll from[link_batch];
    alignas(cmsghdr) char control[link_batch][CMSG_SPACE(sizeof(tpacket_auxdata))];
    int order[link_batch];  // replies to us first
    int count;
    int next;
} batch;

bool is_multicast(in_addr a)
{
    return (ntohl(a.s_addr) >> 28) == 0xe;
}

bool is_limited_broadcast(in_addr a)
{
    return a.s_addr == htonl(INADDR_BROADCAST);
}

// A record route: once, its pointer at a slot with room for an address,
// or past the last one (full).
bool record_route_option(const std::uint8_t *o, std::size_t len, bool *seen)
{
    if (*seen || len < 3 || o[2] < 4)
        return false;
    *seen = true;
    return o[2] > len || o[2] + 3u <= len;
}

// A timestamp: once, its pointer at room for what its flag asks to record,
// or past it with an overflow count that can count one more.
bool timestamp_option(const std::uint8_t *o, std::size_t len, bool *seen)
{
    if (*seen || len < 4 || o[2] < 5)
        return false;
    *seen = true;
    const unsigned pointer = o[2];
    const unsigned flag = o[3] & 0x0f;
    if (pointer <= len) {
        if (pointer + 3 > len)
            return false;
        if ((flag == ipopt_ts_tsandaddr || flag == ipopt_ts_prespec) && pointer + 7 > len)
            return false;
        return true;
    }
    // Full: the overflow count must have room to count one more.
    return flag == ipopt_ts_prespec || (o[3] >> 4) != 15;
}

std::uint32_t verdict_key_hash(in_addr src, in_addr dst, int ifindex)
{
    return (src.s_addr * 0x9e3779b1u) ^ dst.s_addr ^ static_cast<std::uint32_t>(ifindex) * 0x85ebca77u;
}

}  // namespace

bool ip_options_valid(const std::uint8_t *opt, std::size_t len, const std::uint8_t **source_route)
{
    bool rr = false, ts = false;
    *source_route = nullptr;
    while (len > 0) {
        if (opt[0] == ipopt_end)
            return true;  // the rest is padding
        if (opt[0] == ipopt_noop) {
            ++opt;
            --len;
            continue;
        }
        if (len < 2 || opt[1] < 2 || opt[1] > len)
            return false;
        const std::size_t olen = opt[1];
        switch (opt[0]) {
        case ipopt_lsrr:
        case ipopt_ssrr:
            // Once, its pointer at or past the first address; whether the
            // host takes it is the device's setting (source_route_delivers).
            if (*source_route != nullptr || olen < 3 || opt[2] < 4)
                return false;
            *source_route = opt;
            break;
        case ipopt_rr:
            if (!record_route_option(opt, olen, &rr))
                return false;
            break;
        case ipopt_ts:
            if (!timestamp_option(opt, olen, &ts))
                return false;
            break;
        case ipopt_ra:
            if (olen < 4)
                return false;
            break;
        case ipopt_cipso:
            return false;  // no labelling domain is set up for it
        case ipopt_sec:
        default:
            break;  // kept and ignored
        }
        opt += olen;
        len -= olen;
    }
    return true;
}

bool parse_ipv4(const std::uint8_t *p, std::size_t len, ipv4_packet *out)
{
    if (len < ip_min_header || (p[0] >> 4) != 4)
        return false;
    const std::size_t ihl = static_cast<std::size_t>(p[0] & 0x0f) * 4;
    const std::size_t total = get16(p + 2);
    // A frame may carry padding after the packet, never less than it.
    if (ihl < ip_min_header || total < ihl || total > len)
        return false;
    if (fold_sum(ip_sum(p, ihl, 0)) != 0xffff)
        return false;
    if (!ip_options_valid(p + ip_min_header, ihl - ip_min_header, &out->source_route))
        return false;
    const std::uint16_t frag = get16(p + 6);
    out->tos = p[1];
    out->protocol = p[9];
    out->id = get16(p + 4);
    out->more_fragments = (frag & ip_more_fragments) != 0;
    out->frag_offset = static_cast<std::size_t>(frag & ip_offset_mask) * 8;
    std::memcpy(&out->src.s_addr, p + 12, 4);
    std::memcpy(&out->dst.s_addr, p + 16, 4);
    out->header_len = ihl;
    out->data = p + ihl;
    out->data_len = total - ihl;
    return true;
}

bool source_route_delivers(const host_view &v, const link_frame &f, bool accepted, ipv4_packet *ip)
{
    if (!accepted || f.pkttype != PACKET_HOST)
        return false;
    // A route to a broadcast or group is refused; one to another host is
    // forwarded (loose) or refused (strict): never delivered here.
    const destination where = destination_of(v, ip->dst);
    if (where != destination::local && where != destination::elsewhere)
        return false;
    // Every address left must be the host's own: the host takes each as
    // the next destination in turn, and delivers to the last. A reply to
    // us sent elsewhere is taken only with its route used up.
    const std::uint8_t *o = ip->source_route;
    const unsigned len = o[1];
    in_addr last = ip->dst;
    if (where == destination::elsewhere && o[2] <= len)
        return false;
    for (unsigned at = o[2]; at <= len; at += 4) {
        if (at + 3 > len)
            return false;
        std::memcpy(&last.s_addr, o + at - 1, 4);
        if (destination_of(v, last) != destination::local)
            return false;
    }
    ip->dst = last;
    return true;
}

bool is_fragment(const ipv4_packet &ip)
{
    return ip.more_fragments || ip.frag_offset != 0;
}

bool parse_udp_header(const ipv4_packet &ip, udp_datagram *out)
{
    if (ip.protocol != ipproto_udp || is_fragment(ip) || ip.data_len < udp_header)
        return false;
    const std::size_t udp_len = get16(ip.data + 4);
    // The host cuts what lies past the UDP length, and drops a UDP length
    // short of its header or past the packet.
    if (udp_len < udp_header || udp_len > ip.data_len)
        return false;
    out->src = ip.src;
    out->dst = ip.dst;
    out->sport = get16(ip.data);
    out->dport = get16(ip.data + 2);
    out->payload = ip.data + udp_header;
    out->length = static_cast<int>(udp_len - udp_header);
    return true;
}

bool udp_checksum_ok(const ipv4_packet &ip, const udp_datagram &d)
{
    const std::size_t udp_len = static_cast<std::size_t>(d.length) + udp_header;
    return get16(ip.data + 6) == 0 ||
           fold_sum(ip_sum(ip.data, udp_len, pseudo_header_sum(ip.src, ip.dst, udp_len))) == 0xffff;
}

bool parse_udp(const ipv4_packet &ip, bool check_sum, udp_datagram *out)
{
    return parse_udp_header(ip, out) && (!check_sum || udp_checksum_ok(ip, *out));
}

bool frame_reaches_ip(const host_view &v, const link_frame &f)
{
    if (f.vlan_tagged || f.truncated)
        return false;  // a tag no device of ours took off (the kernel leaves none)
    switch (f.pkttype) {
    case PACKET_HOST:
    case PACKET_BROADCAST:
    case PACKET_MULTICAST:
    case PACKET_OUTGOING:
        break;
    default:
        return false;  // another host's
    }
    return device_delivers(v, f.ifindex);
}

destination destination_of(const host_view &v, in_addr dst)
{
    // 0.0.0.0 too: the host's routing takes a datagram from 0.0.0.0 to it
    // as a broadcast, and refuses any other.
    if (is_limited_broadcast(dst) || dst.s_addr == htonl(INADDR_ANY))
        return destination::broadcast;
    if (is_multicast(dst))
        return destination::multicast;
    switch (local_route_type(v, dst)) {
    case RTN_LOCAL:
        return destination::local;
    case RTN_BROADCAST:
        return destination::broadcast;
    default:
        return destination::elsewhere;
    }
}

bool is_our_reply(const std::uint8_t *payload, int length, std::uint32_t xid)
{
    return length >= static_cast<int>(off_xid + 4) && payload[0] == 2 && std::memcmp(payload + off_xid, &xid, 4) == 0;
}

bool looks_like_our_reply(const std::uint8_t *p, std::size_t n, std::uint32_t xid)
{
    // Never a piece: which copy of a piece makes a datagram whole follows
    // the order the host saw them in.
    if (n < ip_min_header || (p[0] >> 4) != 4 || p[9] != ipproto_udp ||
        (get16(p + 6) & (ip_more_fragments | ip_offset_mask)) != 0)
        return false;
    const std::size_t at = static_cast<std::size_t>(p[0] & 0x0f) * 4 + udp_header;
    return at >= ip_min_header + udp_header && n >= at + off_xid + 4 &&
           is_our_reply(p + at, static_cast<int>(off_xid + 4), xid);
}

bool take_question(question_budget &b, double now)
{
    if (now > b.at) {
        b.tokens = std::min(questions_burst, b.tokens + (now - b.at) * questions_per_second);
        b.at = now;
    }
    if (b.tokens < 1)
        return false;
    b.tokens -= 1;
    return true;
}

intake classify_datagram(const host_view &v, const link_frame &f, const udp_datagram &d, std::uint32_t xid,
                         std::uint16_t port)
{
    if (d.dport != port)
        return intake::drop;
    // Cheapest first: the reply to us, wherever it goes.
    const bool ours = is_our_reply(d.payload, d.length, xid);
    const destination where = destination_of(v, d.dst);
    if (f.pkttype == PACKET_OUTGOING)
        // Sent by this host: it keeps a copy of a broadcast for itself.
        return where == destination::broadcast ? intake::deliver : intake::drop;
    if (where != destination::elsewhere)
        return intake::deliver;
    if (ours && (f.pkttype == PACKET_HOST || f.pkttype == PACKET_BROADCAST))
        return intake::ours_elsewhere;
    return intake::drop;
}

bool verdict_holds(const route_verdict &v, in_addr src, in_addr dst, int ifindex, std::uint8_t tos, intake kind,
                   unsigned generation)
{
    return v.generation == generation && v.src.s_addr == src.s_addr && v.dst.s_addr == dst.s_addr &&
           v.ifindex == ifindex && v.tos == (tos & 0xfc) && v.kind == kind;
}

bool verdict_keepable(const host_view &v, in_addr src, in_addr dst)
{
    // The kernel sends no news of what these verdicts depend on: a group
    // another socket joins or leaves, accept_local (a source that is one of
    // the host's own addresses) and route_localnet (127/8 off the loopback
    // device). Reading those settings for each datagram would cost more
    // than the question itself, and such datagrams are rare: they are
    // asked each time instead.
    const bool localnet = (ntohl(src.s_addr) >> 24) == 127 || (ntohl(dst.s_addr) >> 24) == 127;
    return !is_multicast(dst) && !localnet && local_route_type(v, src) != RTN_LOCAL;
}

bool seen_on_stacked_device(link_history &h, const host_view &v, const std::uint8_t *p, std::size_t len, int ifindex,
                            double now)
{
    if (len > link_history_bytes)
        return false;  // nothing so long is kept: it is taken each time
    for (const seen_frame &s : h.recent)
        if (s.at > 0 && now - s.at < duplicate_window && s.ifindex != ifindex && s.len == len &&
            std::memcmp(s.bytes, p, len) == 0 && devices_stacked(v, s.ifindex, ifindex))
            return true;
    seen_frame &s = h.recent[h.next];
    s.ifindex = ifindex;
    s.at = now;
    s.len = len;
    std::memcpy(s.bytes, p, len);
    h.next = (h.next + 1) % link_history_size;
    return false;
}

std::size_t build_udp(std::uint8_t *out, std::size_t size, const std::uint8_t *payload, std::size_t len, in_addr src,
                      in_addr dst, std::uint16_t sport, std::uint16_t dport)
{
    const std::size_t udp_len = udp_header + len;
    if (udp_len > size || udp_len > 0xffff)
        return 0;
    out[0] = static_cast<std::uint8_t>(sport >> 8);
    out[1] = static_cast<std::uint8_t>(sport);
    out[2] = static_cast<std::uint8_t>(dport >> 8);
    out[3] = static_cast<std::uint8_t>(dport);
    out[4] = static_cast<std::uint8_t>(udp_len >> 8);
    out[5] = static_cast<std::uint8_t>(udp_len);
    out[6] = out[7] = 0;
    std::memcpy(out + udp_header, payload, len);
    std::uint16_t sum =
        static_cast<std::uint16_t>(~fold_sum(ip_sum(out, udp_len, pseudo_header_sum(src, dst, udp_len))));
    if (sum == 0)
        sum = 0xffff;  // 0 would mean "no checksum"
    out[6] = static_cast<std::uint8_t>(sum >> 8);
    out[7] = static_cast<std::uint8_t>(sum);
    return udp_len;
}

namespace {

// The kernel filter, built as a list of instructions whose jumps to the
// two ends are filled in last. A jump's offsets count from the next
// instruction, and a conditional one reaches 255 at most: where an end is
// further, the filter is built again with each test jumping over an
// unconditional jump, which reaches any distance. Each instruction costs
// time when the filter is attached (the kernel compiles it), so the short
// form is the one used where it fits.
constexpr std::size_t filter_max = BPF_MAXINSNS;
struct filter_fixup {
    std::uint32_t at;    // the instruction
    std::uint8_t field;  // 0: k (BPF_JA), 1: jt, 2: jf
    bool accept;         // else drop
};
struct filter_code {
    sock_filter code[filter_max];
    std::size_t n;
    filter_fixup fixups[filter_max];
    std::size_t fixup_count;
    bool long_jumps;  // tests jump over a BPF_JA
    bool far;         // an end lay out of a short jump's reach
    bool full;
};

constexpr std::uint32_t ad(std::int32_t which)
{
    return static_cast<std::uint32_t>(SKF_AD_OFF + which);
}

void op(filter_code &f, sock_filter insn)
{
    if (f.n < filter_max)
        f.code[f.n++] = insn;
    else
        f.full = true;
}

void load(filter_code &f, std::uint16_t how, std::uint32_t k)
{
    op(f, sock_filter{how, 0, 0, k});
}

void fixup(filter_code &f, std::uint8_t field, bool accept)
{
    if (f.n > 0 && f.fixup_count < filter_max)
        f.fixups[f.fixup_count++] = filter_fixup{static_cast<std::uint32_t>(f.n - 1), field, accept};
}

// Goes to the end given.
void go(filter_code &f, bool accept)
{
    op(f, sock_filter{BPF_JMP | BPF_JA, 0, 0, 0});
    fixup(f, 0, accept);
}

// Goes to the end given when the test holds (or fails, with on_false),
// on to the next instruction otherwise.
void jump_if(filter_code &f, std::uint16_t test, std::uint32_t k, bool accept, bool on_false = false)
{
    const auto code = static_cast<std::uint16_t>(BPF_JMP | test | BPF_K);
    if (f.long_jumps) {
        op(f, sock_filter{code, static_cast<std::uint8_t>(on_false ? 1 : 0),
                          static_cast<std::uint8_t>(on_false ? 0 : 1), k});
        go(f, accept);
        return;
    }
    op(f, sock_filter{code, 0, 0, k});
    fixup(f, on_false ? 2 : 1, accept);
}

void finish(filter_code &f)
{
    const std::size_t accept_at = f.n;
    op(f, sock_filter{BPF_RET | BPF_K, 0, 0, 0x40000});
    const std::size_t drop_at = f.n;
    op(f, sock_filter{BPF_RET | BPF_K, 0, 0, 0});
    for (std::size_t i = 0; i < f.fixup_count && !f.full; ++i) {
        const filter_fixup &x = f.fixups[i];
        const std::size_t distance = (x.accept ? accept_at : drop_at) - x.at - 1;
        if (x.field == 0)
            f.code[x.at].k = static_cast<std::uint32_t>(distance);
        else if (distance > 255)
            f.far = true;
        else
            (x.field == 1 ? f.code[x.at].jt : f.code[x.at].jf) = static_cast<std::uint8_t>(distance);
    }
}

filter_code filter;

// UDP to port, and every later fragment of a UDP datagram (whose port only
// its first fragment shows): on to what follows; the rest dropped. X then
// holds the IP header's length.
void emit_port_test(filter_code &f, std::uint16_t port)
{
    load(f, BPF_LD | BPF_B | BPF_ABS, 9);
    jump_if(f, BPF_JEQ, ipproto_udp, false, true);
    load(f, BPF_LD | BPF_H | BPF_ABS, 6);
    jump_if(f, BPF_JSET, ip_offset_mask, true);
    load(f, BPF_LDX | BPF_B | BPF_MSH, 0);
    load(f, BPF_LD | BPF_H | BPF_IND, 2);
    jump_if(f, BPF_JEQ, port, false, true);
}

// A reply to us: op 2 and our xid, after the UDP header (X holds the IP
// header's length). A shorter datagram ends the filter at its end, which
// drops it.
void emit_reply_test(filter_code &f, std::uint32_t xid)
{
    load(f, BPF_LD | BPF_B | BPF_IND, 8);
    jump_if(f, BPF_JEQ, 2, false, true);
    load(f, BPF_LD | BPF_W | BPF_IND, 8 + static_cast<std::uint32_t>(off_xid));
    jump_if(f, BPF_JEQ, ntohl(xid), true);
    go(f, false);
}

// This host's frames, IPv4: not another host's, not the loopback device's
// outgoing copy.
void emit_frame_tests(filter_code &f)
{
    constexpr std::uint32_t loopback_ifindex = 1;  // in every namespace
    load(f, BPF_LD | BPF_W | BPF_ABS, ad(SKF_AD_PKTTYPE));
    jump_if(f, BPF_JEQ, PACKET_OTHERHOST, false);
    jump_if(f, BPF_JGT, PACKET_OUTGOING, false);
    // Not outgoing: past the loopback test (a load, and a test of one or two).
    op(f, BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, PACKET_OUTGOING, 0, static_cast<std::uint8_t>(f.long_jumps ? 3 : 2)));
    load(f, BPF_LD | BPF_W | BPF_ABS, ad(SKF_AD_IFINDEX));
    jump_if(f, BPF_JEQ, loopback_ifindex, false);
    load(f, BPF_LD | BPF_B | BPF_ABS, 0);
    load(f, BPF_ALU | BPF_AND | BPF_K, 0xf0);
    jump_if(f, BPF_JEQ, 0x40, false, true);
}

// IPv4 and UDP to port, and every later fragment of a UDP datagram, whose
// port only its first fragment shows; on this host's frames only (never
// another host's, not the loopback device's outgoing copy of what it then
// delivers). No tag is tested: the kernel takes a frame's tag off before
// it hands the frame to a socket of one protocol, and one in a VLAN that
// no device of ours takes is another host's by then. With the host view
// and the request's xid, a frame at the link's broadcast or a multicast
// MAC passes only when it may be for us: to a broadcast or group address,
// to one of the host's own or broadcast addresses, or a reply to us; a
// busy link's broadcasts for other hosts then never wake the run.
// The offsets are the IP header's: a SOCK_DGRAM packet socket hands over no
// link header.
void emit_link_filter(filter_code &f, std::uint16_t port, const host_view *v, std::uint32_t xid)
{
    f.n = f.fixup_count = 0;
    f.far = f.full = false;
    emit_frame_tests(f);
    emit_port_test(f, port);
    if (v != nullptr) {
        load(f, BPF_LD | BPF_W | BPF_ABS, ad(SKF_AD_PKTTYPE));
        jump_if(f, BPF_JEQ, PACKET_HOST, true);
        jump_if(f, BPF_JEQ, PACKET_OUTGOING, true);
        load(f, BPF_LD | BPF_W | BPF_ABS, 16);  // the destination
        jump_if(f, BPF_JEQ, INADDR_BROADCAST, true);
        jump_if(f, BPF_JEQ, INADDR_ANY, true);
        jump_if(f, BPF_JGE, 0xe0000000, true);  // multicast, and the reserved range above
        for (int i = 0; i < v->route_count; ++i) {
            const local_route &r = v->routes[i];
            const std::uint32_t mask = r.prefix_len == 0 ? 0 : ~std::uint32_t{0} << (32 - r.prefix_len);
            load(f, BPF_LD | BPF_W | BPF_ABS, 16);
            if (mask != ~std::uint32_t{0})
                load(f, BPF_ALU | BPF_AND | BPF_K, mask);
            jump_if(f, BPF_JEQ, ntohl(r.dst.s_addr) & mask, true);
        }
        emit_reply_test(f, xid);
    }
    go(f, true);
    finish(f);
}

// Under a flood, the host view's tests give way to the reply test alone:
// only replies to us and the later pieces of a datagram come in.
void emit_flood_filter(filter_code &f, std::uint16_t port, std::uint32_t xid)
{
    f.long_jumps = false;  // short enough for short jumps
    f.n = f.fixup_count = 0;
    f.far = f.full = false;
    emit_frame_tests(f);
    emit_port_test(f, port);
    emit_reply_test(f, xid);
    finish(f);
}

void build_link_filter(filter_code &f, std::uint16_t port, const host_view *v, std::uint32_t xid)
{
    f.long_jumps = false;
    emit_link_filter(f, port, v, xid);
    if (f.far) {
        f.long_jumps = true;
        emit_link_filter(f, port, v, xid);
    }
}

bool attach_filter(int fd, const filter_code &f)
{
    const sock_fprog prog{static_cast<unsigned short>(f.n), const_cast<sock_filter *>(f.code)};
    return setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) == 0;
}

}  // namespace

int link_open()
{
    // No protocol, so nothing is queued until link_listen binds it.
    const int fd = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return errno == EPERM || errno == EACCES ? -1 : -2;
    return fd;
}

bool link_listen(int fd, std::uint16_t port)
{
    const int on = 1;
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(ETH_P_IP);
    // The filter before the bind: nothing unfiltered is queued. It is the
    // shortest that keeps out what is not UDP to port, since the kernel
    // compiles it while the request waits; link_refilter's follows at
    // once. Without the auxiliary data (qemu-user has none) no checksum
    // can be told from one left to the sender's offload: none is tested.
    filter.n = filter.fixup_count = 0;
    filter.long_jumps = filter.far = filter.full = false;
    emit_port_test(filter, port);
    go(filter, true);
    finish(filter);
    // Room for some milliseconds of a flood to our address, which the
    // filter cannot keep out: a moment's lag then drops none of our
    // replies. Where the limit cannot be passed, the default is kept.
    const int room = link_queue_bytes;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room);
    return attach_filter(fd, filter) &&
           (setsockopt(fd, SOL_PACKET, PACKET_AUXDATA, &on, sizeof on) == 0 || errno == ENOPROTOOPT) &&
           bind(fd, reinterpret_cast<const sockaddr *>(&sll), sizeof sll) == 0;
}

namespace {

// What a received frame's address and auxiliary data say of it.
void read_frame_info(const msghdr &msg, const sockaddr_ll &from, ssize_t n, std::size_t size, link_frame *frame)
{
    *frame = link_frame{};
    frame->ifindex = from.sll_ifindex;
    frame->pkttype = from.sll_pkttype;
    frame->truncated = static_cast<std::size_t>(n) > size || (msg.msg_flags & MSG_TRUNC) != 0;
    // A checksum left to the sending device's offload is not filled in yet;
    // without the auxiliary data that says so, none is taken as ready.
    for (const cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr;
         c = CMSG_NXTHDR(const_cast<msghdr *>(&msg), const_cast<cmsghdr *>(c)))
        if (c->cmsg_level == SOL_PACKET && c->cmsg_type == PACKET_AUXDATA &&
            c->cmsg_len >= CMSG_LEN(sizeof(tpacket_auxdata))) {
            tpacket_auxdata aux{};
            std::memcpy(&aux, CMSG_DATA(c), sizeof aux);
            frame->checksum_ready = (aux.tp_status & TP_STATUS_CSUMNOTREADY) == 0;
            frame->vlan_tagged = (aux.tp_status & TP_STATUS_VLAN_VALID) != 0 && (aux.tp_vlan_tci & 0x0fff) != 0;
        }
}

}  // namespace

ssize_t link_receive(int fd, std::uint8_t *buf, std::size_t size, link_frame *frame)
{
    sockaddr_ll from{};
    iovec iov{buf, size};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(tpacket_auxdata))];
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(fd, &msg, MSG_TRUNC | MSG_DONTWAIT);
    if (n < 0)
        return n;
    read_frame_info(msg, from, n, size, frame);
    return std::min(n, static_cast<ssize_t>(size));
}

int raw_open(in_addr source, bool broadcast)
{
    const int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, ipproto_udp);
    if (fd < 0)
        return -1;
    // The socket sends only: every UDP datagram to the host would be
    // queued on it otherwise.
    sock_filter drop_all[] = {BPF_STMT(BPF_RET | BPF_K, 0)};
    const sock_fprog prog{1, drop_all};
    const int on = 1;
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr = source;
    if (setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) < 0 ||
        (broadcast && setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) < 0) ||
        bind(fd, reinterpret_cast<const sockaddr *>(&sin), sizeof sin) < 0) {
        const int err = errno;
        close(fd);
        errno = err;
        return -2;
    }
    return fd;
}

namespace {

// Under a flood from new sources the budget of questions runs dry: for a
// while the kernel filter then lets in only replies to us and the later
// pieces of datagrams, so what a flood costs the run is a burst of
// questions each while, not the flood's rate. What it keeps out is never
// read, nor counted.
constexpr double flood_hold = 1.0;
double flood_since = -1;  // when strays were last kept out, or -1
double flood_seconds;     // how long they were kept out before that

}  // namespace

bool link_keep_strays_out(double now, std::uint32_t xid)
{
    if (flood_since >= 0)
        return true;
    emit_flood_filter(filter, bootpc_port, xid);
    if (!attach_filter(link_fd, filter))
        return false;
    flood_since = now;
    return true;
}

bool flood_hold_over(double now)
{
    if (flood_since < 0 || now - flood_since < flood_hold)
        return false;
    flood_seconds += now - flood_since;
    flood_since = -1;
    return true;
}

double strays_kept_out(double now)
{
    return flood_seconds + (flood_since >= 0 ? now - flood_since : 0);
}

bool link_refilter(const host_view &v, std::uint32_t xid)
{
    // The flood's filter does not follow the view: it stays until its
    // while is over.
    if (flood_since >= 0)
        return true;
    build_link_filter(filter, bootpc_port, &v, xid);
    // Past the instructions a filter may hold: every broadcast goes on to
    // the rules here, as without a host view.
    if (filter.full)
        build_link_filter(filter, bootpc_port, nullptr, 0);
    if (attach_filter(link_fd, filter))
        return true;
    // The kernel charges a filter to the socket's option memory
    // (optmem_max, 20,480 bytes on some releases), the old one with the new
    // until the new is on: a host with many addresses outgrows it. The
    // filter only spares the rules here work, so a shorter one does, and
    // at last none.
    build_link_filter(filter, bootpc_port, nullptr, 0);
    if (attach_filter(link_fd, filter))
        return true;
    const int unused = 0;
    if (setsockopt(link_fd, SOL_SOCKET, SO_DETACH_FILTER, &unused, sizeof unused) < 0 && errno != ENOENT)
        return false;
    attach_filter(link_fd, filter);
    return true;
}

bool drop_everything(int fd)
{
    sock_filter drop_all[] = {BPF_STMT(BPF_RET | BPF_K, 0)};
    const sock_fprog prog{1, drop_all};
    return setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) == 0;
}

namespace {

// The route checks of one datagram, asked once for each source,
// destination, device and kind, until anything they depend on changes.
constexpr int verdict_slots = 256;
route_verdict verdicts[verdict_slots];

// Each question costs about 6 us: a flood from ever new sources would take
// the run's whole time and let the socket overflow with our replies in it.
question_budget questions;

// What the host's routing says of a datagram from src to dst arriving on
// the device: for one it would deliver, a local, broadcast or multicast
// route; for a reply to us sent elsewhere, no martian source or
// destination, and a source it would take a broadcast from. -1 when
// netlink itself failed.
int ask_routing(intake kind, in_addr src, in_addr dst, int ifindex, std::uint8_t tos)
{
    const int got = input_route(src, dst, ifindex, tos);
    if (got == netlink_broken)
        return -1;
    if (kind == intake::deliver)
        return got == RTN_LOCAL || got == RTN_BROADCAST || got == RTN_MULTICAST ? 1 : 0;
    if (got < 0 && got != -EHOSTUNREACH && got != -ENETUNREACH)
        return 0;
    const int as_broadcast = input_route(src, in_addr{htonl(INADDR_BROADCAST)}, ifindex, tos);
    if (as_broadcast == netlink_broken)
        return -1;
    return as_broadcast == RTN_BROADCAST ? 1 : 0;
}

// 1 when the host's routing takes the datagram, 0 when it does not, -1
// when netlink failed (errno says why). A stray (not ours) that would need
// a question past the budget is left unjudged: not taken, and counted.
int route_accepts(intake kind, in_addr src, in_addr dst, int ifindex, std::uint8_t tos, bool ours, double now)
{
    const net_device_info *dev = find_device(host, ifindex);
    // What the loopback device carries the host routed on its way out.
    if (dev != nullptr && (dev->flags & IFF_LOOPBACK) != 0)
        return kind == intake::deliver && !is_multicast(dst) ? 1 : 0;
    const std::uint32_t slot = verdict_key_hash(src, dst, ifindex) % verdict_slots;
    route_verdict &v = verdicts[slot];
    if (verdict_holds(v, src, dst, ifindex, tos, kind, routing_generation))
        return v.accepted ? 1 : 0;
    if (!ours && !take_question(questions, now)) {
        ++unjudged_strays;
        return 0;
    }
    const int got = ask_routing(kind, src, dst, ifindex, tos);
    if (got < 0)
        return -1;
    if (verdict_keepable(host, src, dst))
        v = route_verdict{src, dst, ifindex, static_cast<std::uint8_t>(tos & 0xfc), kind, routing_generation, got == 1};
    return got;
}

// A datagram given up in pieces is named, where its first piece shows it
// was for us: to one of the host's addresses (which the host could not
// put together either), or a reply to us.
void report_lost_fragments(const reassembly &r, std::uint32_t xid)
{
    if (r.ended_head_len < udp_header || get16(r.ended_head + 2) != bootpc_port)
        return;
    const int known = static_cast<int>(r.ended_head_len - udp_header);
    const bool maybe_ours =
        known < static_cast<int>(off_xid + 4) || is_our_reply(r.ended_head + udp_header, known, xid);
    if (r.ended.local || maybe_ours)
        std::printf("received IP fragments from %s that could not be reassembled\n", inet_ntoa(r.ended.src));
}

// Replies to us go first in a batch, before the strays that may each
// cost a question to the host's routing.
void order_batch(std::uint32_t xid)
{
    int k = 0;
    for (int pass = 0; pass < 2; ++pass)
        for (int i = 0; i < batch.count; ++i) {
            const std::size_t n = std::min(static_cast<std::size_t>(batch.msgs[i].msg_len), link_frame_max);
            if (looks_like_our_reply(framebuf + static_cast<std::size_t>(i) * link_frame_max, n, xid) == (pass == 0))
                batch.order[k++] = i;
        }
}

// Reads what is queued, a batch at a time: how many, or -1 on a failure.
int fill_batch(std::uint32_t xid)
{
    for (int i = 0; i < link_batch; ++i) {
        batch.iov[i] = iovec{framebuf + static_cast<std::size_t>(i) * link_frame_max, link_frame_max};
        msghdr &m = batch.msgs[i].msg_hdr;
        m = msghdr{};
        m.msg_name = &batch.from[i];
        m.msg_namelen = sizeof batch.from[i];
        m.msg_iov = &batch.iov[i];
        m.msg_iovlen = 1;
        m.msg_control = batch.control[i];
        m.msg_controllen = sizeof batch.control[i];
    }
    batch.next = batch.count = 0;
    const int n = recvmmsg(link_fd, batch.msgs, link_batch, MSG_TRUNC | MSG_DONTWAIT, nullptr);
    if (n < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
    batch.count = n;
    order_batch(xid);
    return n;
}

// One frame of the batch: its bytes at *data, its length; -1 when none is
// queued, -2 on a failure.
ssize_t next_frame(std::uint32_t xid, const std::uint8_t **data, link_frame *frame)
{
    if (batch.next == batch.count) {
        const int n = fill_batch(xid);
        if (n <= 0)
            return n == 0 ? -1 : -2;
    }
    const int i = batch.order[batch.next++];
    const ssize_t n = batch.msgs[i].msg_len;
    read_frame_info(batch.msgs[i].msg_hdr, batch.from[i], n, link_frame_max, frame);
    *data = framebuf + static_cast<std::size_t>(i) * link_frame_max;
    return std::min(n, static_cast<ssize_t>(link_frame_max));
}

// A datagram whole: copied into rcvbuf, its sender into sin_from.
int deliver(const udp_datagram &d)
{
    const int len = std::min(d.length, bootp_max_len);  // as a receive into rcvbuf cuts it
    std::memcpy(rcvbuf, d.payload, static_cast<std::size_t>(len));
    sin_from = sockaddr_in{};
    sin_from.sin_family = AF_INET;
    sin_from.sin_port = htons(d.sport);
    sin_from.sin_addr = d.src;
    return len;
}

// The device's accept_source_route and the host's (conf/all), read when a
// source route comes: the host takes one only where both are set.
bool source_routes_accepted(int ifindex)
{
    char name[IF_NAMESIZE];
    if (if_indextoname(static_cast<unsigned>(ifindex), name) == nullptr)
        return false;
    char device[64];
    std::snprintf(device, sizeof device, "conf/%s/accept_source_route", name);
    return read_ipv4_setting("conf/all/accept_source_route", 0) > 0 && read_ipv4_setting(device, 0) > 0;
}

// What the host's routing answered, as a step's result: 0 to go on, -1
// when it refused, -2 when netlink failed.
int routing_step(int accepted)
{
    return accepted > 0 ? 0 : accepted < 0 ? -2 : -1;
}

// The packet of a frame: a sound IPv4 header that carries UDP.
bool read_udp_packet(const std::uint8_t *p, std::size_t n, ipv4_packet *ip)
{
    return parse_ipv4(p, n, ip) && ip->protocol == ipproto_udp;
}

// A source route followed as the host follows it, to the destination it
// delivers to: 0 to go on, -1 to drop, -2 when netlink failed.
int follow_source_route(const std::uint8_t *p, std::size_t n, const link_frame &fr, std::uint32_t xid, double now,
                        ipv4_packet *ip)
{
    if (ip->source_route == nullptr)
        return 0;
    const in_addr first = ip->dst;
    if (!source_route_delivers(host, fr, source_routes_accepted(fr.ifindex), ip))
        return -1;
    // The host routed it to its first destination before it read the
    // route: the datagram's own route is asked of the last.
    if (ip->dst.s_addr == first.s_addr)
        return 0;
    const bool may_be_ours = is_fragment(*ip) || looks_like_our_reply(p, n, xid);
    return routing_step(route_accepts(intake::deliver, ip->src, first, fr.ifindex, ip->tos, may_be_ours, now));
}

bool is_unicast(destination where)
{
    return where == destination::local || where == destination::elsewhere;
}

// A piece the host would queue: only for the host, or a piece of what may
// be a reply to us, not a second sighting, and routed before any is put
// together (a piece it refuses never joins, nor spoils, a datagram). 0 to
// go on, -1 to drop, -2 when netlink failed.
int admit_piece(const std::uint8_t *p, const link_frame &fr, const ipv4_packet &ip, destination where, double now)
{
    if (where == destination::elsewhere && fr.pkttype != PACKET_HOST && fr.pkttype != PACKET_BROADCAST)
        return -1;
    if (fr.pkttype == PACKET_OUTGOING && where != destination::broadcast)
        return -1;
    if (is_unicast(where) && seen_on_stacked_device(link_seen, host, p, ip.header_len + ip.data_len, fr.ifindex, now))
        return -1;
    if (fr.pkttype == PACKET_OUTGOING)
        return 0;
    const intake as = where == destination::elsewhere ? intake::ours_elsewhere : intake::deliver;
    // A piece may belong to a reply to us: it is always asked.
    return routing_step(route_accepts(as, ip.src, ip.dst, fr.ifindex, ip.tos, true, now));
}

// The datagram a piece completes, with the frame of its first piece as
// the one it came by; false while it is not whole, or when it is given up.
bool reassemble(const ipv4_packet &ip, const link_frame &fr, destination where, std::uint32_t xid, double now,
                udp_datagram *d, link_frame *from)
{
    const fragment_info info{
        fr.ifindex,       fr.pkttype, ip.tos, static_cast<std::uint8_t>(ip.header_len), where != destination::elsewhere,
        fr.checksum_ready};
    const fragment_result r = add_fragment(fragments, ip, info, now, d);
    if (r == fragment_result::ended)
        report_lost_fragments(fragments, xid);
    if (r != fragment_result::complete)
        return false;
    *from = fr;
    from->ifindex = fragments.done.info.ifindex;
    from->pkttype = fragments.done.info.pkttype;
    return true;
}

// A datagram in pieces: each piece admitted, the whole put together, then
// the intake's rules (its pieces were each routed on their way in).
int take_piece(const std::uint8_t *p, const link_frame &fr, const ipv4_packet &ip, std::uint32_t xid, double now)
{
    const destination where = destination_of(host, ip.dst);
    if (const int got = admit_piece(p, fr, ip, where, now); got != 0)
        return got;
    udp_datagram d{};
    link_frame from{};
    if (!reassemble(ip, fr, where, xid, now, &d, &from))
        return -1;
    if (classify_datagram(host, from, d, xid, bootpc_port) == intake::drop)
        return -1;
    return deliver(d);
}

// The verdict on a whole datagram: the intake's rules, not a second
// sighting, its checksum, then the host's routing.
int judge_whole(const std::uint8_t *p, const link_frame &fr, const ipv4_packet &ip, const udp_datagram &d,
                std::uint32_t xid, double now)
{
    const intake kind = classify_datagram(host, fr, d, xid, bootpc_port);
    if (kind == intake::drop)
        return -1;
    if (is_unicast(destination_of(host, ip.dst)) &&
        seen_on_stacked_device(link_seen, host, p, ip.header_len + ip.data_len, fr.ifindex, now))
        return -1;
    if (fr.checksum_ready && !udp_checksum_ok(ip, d))
        return -1;
    if (fr.pkttype == PACKET_OUTGOING)
        return 0;
    return routing_step(
        route_accepts(kind, d.src, d.dst, fr.ifindex, ip.tos, is_our_reply(d.payload, d.length, xid), now));
}

// A datagram that came whole: its UDP header, then the verdict.
int take_whole(const std::uint8_t *p, const link_frame &fr, const ipv4_packet &ip, std::uint32_t xid, double now)
{
    udp_datagram d{};
    if (!parse_udp_header(ip, &d))
        return -1;
    if (const int got = judge_whole(p, fr, ip, d, xid, now); got != 0)
        return got;
    return deliver(d);
}

// One frame taken by the host's rules: the datagram it is or completes,
// its length in rcvbuf; -1 for none; -2 when netlink failed.
int take_frame(const std::uint8_t *p, std::size_t n, const link_frame &fr, std::uint32_t xid, double now)
{
    ipv4_packet ip{};
    if (!frame_reaches_ip(host, fr) || !read_udp_packet(p, n, &ip))
        return -1;
    if (const int got = follow_source_route(p, n, fr, xid, now, &ip); got != 0)
        return got;
    return is_fragment(ip) ? take_piece(p, fr, ip, xid, now) : take_whole(p, fr, ip, xid, now);
}

}  // namespace

int link_take(std::uint32_t xid, double now)
{
    // A few frames at a time: the caller's wait comes back at once while
    // more are queued.
    for (int i = 0; i < 64; ++i) {
        const std::uint8_t *p = nullptr;
        link_frame fr{};
        const ssize_t n = next_frame(xid, &p, &fr);
        if (n == -1)
            return -1;
        if (n == -2)
            return -2;
        const unsigned long unjudged = unjudged_strays;
        const int got = take_frame(p, static_cast<std::size_t>(n), fr, xid, now);
        // Where the kernel refuses the flood's filter, the budget alone
        // holds.
        if (unjudged_strays != unjudged)
            link_keep_strays_out(now, xid);
        if (got != -1)
            return got;
    }
    return -1;
}

bool link_pending()
{
    return batch.next < batch.count;
}

void link_expire(double now, std::uint32_t xid)
{
    while (take_expired_queue(fragments, now))
        report_lost_fragments(fragments, xid);
}

namespace {

// Read whole: the largest IPv4 datagram. Only what is written is touched.
std::uint8_t loop_copy[link_frame_max];

}  // namespace

int loop_copies_open(std::uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, ipproto_udp);
    if (fd < 0)
        return -1;
    // A looped-back copy, whole (the host puts pieces together before it
    // delivers), to port; the rest dropped. The host gives this socket
    // every UDP datagram it delivers, and the packet socket already hears
    // all but these.
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, ad(SKF_AD_PKTTYPE)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, PACKET_LOOPBACK, 0, 4),
        BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0),
        BPF_STMT(BPF_LD | BPF_H | BPF_IND, 2),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, port, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, 0x40000),
        BPF_STMT(BPF_RET | BPF_K, 0),
    };
    const sock_fprog prog{sizeof code / sizeof code[0], code};
    if (setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) < 0) {
        const int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    // Queued before the filter was on, and before the request: no reply.
    for (int i = 0; i < max_queued && recv(fd, loop_copy, 1, MSG_TRUNC) >= 0; ++i) {
    }
    return fd;
}

int loop_copy_take()
{
    const ssize_t n = recv(loop_fd, loop_copy, sizeof loop_copy, MSG_TRUNC | MSG_DONTWAIT);
    ipv4_packet ip{};
    udp_datagram d{};
    // The host judged it: its UDP checksum may be left to an offload that
    // never ran, as the host's own copies are.
    if (n < 0 || static_cast<std::size_t>(n) > sizeof loop_copy ||
        !parse_ipv4(loop_copy, static_cast<std::size_t>(n), &ip) || !parse_udp_header(ip, &d) || d.dport != bootpc_port)
        return -1;
    return deliver(d);
}

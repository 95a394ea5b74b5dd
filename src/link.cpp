// The link layer: replies read off the interfaces through a packet socket,
// and requests sent from the client port through a raw socket, with no
// socket of ours bound to that port.
//
// A reply addressed to an address this host does not hold (ISC dhcpd
// answers to yiaddr) never reaches a UDP socket; a reply to one that the
// host's DHCP client holds port 68 for reaches only that client. A packet
// socket sees both and takes neither. Every header byte read here comes
// from the network and is bounds-tested against the frame's end first.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cfgprobe.h"

namespace {

constexpr int ip_min_header = 20;
constexpr int udp_header = 8;
constexpr std::uint16_t ip_more_fragments = 0x2000;
constexpr std::uint16_t ip_offset_mask = 0x1fff;
constexpr std::uint8_t ipproto_udp = 17;
// Two sightings of one packet this close together, on two interfaces, are
// one frame that a stacked device showed twice.
constexpr double duplicate_window = 1.0;
// A datagram whose fragments have not all come within this is given up.
constexpr double fragment_timeout = 1.0;

std::uint16_t get16(const std::uint8_t *p)
{
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

// The one's-complement sum of n bytes, begun at an even offset.
std::uint32_t sum_bytes(const std::uint8_t *p, std::size_t n, std::uint32_t sum)
{
    for (; n >= 2; p += 2, n -= 2)
        sum += get16(p);
    if (n == 1)
        sum += static_cast<std::uint32_t>(p[0] << 8);
    return sum;
}

std::uint16_t fold(std::uint32_t sum)
{
    while ((sum >> 16) != 0)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(sum);
}

std::uint32_t pseudo_header_sum(in_addr src, in_addr dst, std::size_t udp_len)
{
    std::uint8_t ph[12];
    std::memcpy(ph, &src.s_addr, 4);
    std::memcpy(ph + 4, &dst.s_addr, 4);
    ph[8] = 0;
    ph[9] = ipproto_udp;
    ph[10] = static_cast<std::uint8_t>(udp_len >> 8);
    ph[11] = static_cast<std::uint8_t>(udp_len);
    return sum_bytes(ph, sizeof ph, 0);
}

// The UDP header at head, and as much of the payload as follows it.
bool read_udp_header(const std::uint8_t *head, std::size_t have, std::size_t ip_data_len, udp_datagram *out)
{
    if (have < udp_header)
        return false;
    const std::size_t udp_len = get16(head + 4);
    if (udp_len < udp_header || udp_len > ip_data_len)
        return false;
    out->sport = get16(head);
    out->dport = get16(head + 2);
    out->payload = head + udp_header;
    out->length = static_cast<int>(std::min(udp_len, have) - udp_header);
    return true;
}

bool same_fragment_key(const fragment_slot &f, const ipv4_packet &ip)
{
    return f.src.s_addr == ip.src.s_addr && f.dst.s_addr == ip.dst.s_addr && f.id == ip.id;
}

bool bit(const std::uint8_t *map, std::size_t i)
{
    return (map[i / 8] >> (i % 8) & 1) != 0;
}

// Fragment data comes in units of 8 bytes: [first, last) of them.
bool units_free(const fragment_slot &f, std::size_t first, std::size_t last)
{
    for (std::size_t i = first; i < last; ++i)
        if (bit(f.covered, i))
            return false;
    return true;
}

bool units_taken(const fragment_slot &f, std::size_t first, std::size_t last)
{
    for (std::size_t i = first; i < last; ++i)
        if (!bit(f.covered, i))
            return false;
    return true;
}

void take_units(fragment_slot &f, std::size_t first, std::size_t last)
{
    for (std::size_t i = first; i < last; ++i)
        f.covered[i / 8] = static_cast<std::uint8_t>(f.covered[i / 8] | 1 << (i % 8));
}

fragment_slot *slot_for(reassembly &r, const ipv4_packet &ip, double now)
{
    for (fragment_slot &f : r.slots)
        if (f.used && same_fragment_key(f, ip))
            return &f;
    fragment_slot *oldest = &r.slots[0];
    for (fragment_slot &f : r.slots) {
        if (!f.used) {
            oldest = &f;
            break;
        }
        if (f.started < oldest->started)
            oldest = &f;
    }
    if (oldest->used)
        r.evicted = *oldest;  // the caller reports it
    std::memset(oldest, 0, sizeof *oldest);
    oldest->used = true;
    oldest->src = ip.src;
    oldest->dst = ip.dst;
    oldest->id = ip.id;
    oldest->started = now;
    oldest->sum_valid = true;
    return oldest;
}

bool complete(const fragment_slot &f)
{
    return f.total_known && units_taken(f, 0, (static_cast<std::size_t>(f.total) + 7) / 8);
}

}  // namespace

bool parse_ipv4(const std::uint8_t *p, std::size_t len, ipv4_packet *out)
{
    if (len < ip_min_header || (p[0] >> 4) != 4)
        return false;
    const std::size_t ihl = static_cast<std::size_t>(p[0] & 0x0f) * 4;
    const std::size_t total = get16(p + 2);
    // A frame may carry padding after the packet, never less than it.
    if (ihl < ip_min_header || total < ihl || total > len)
        return false;
    if (fold(sum_bytes(p, ihl, 0)) != 0xffff)
        return false;
    const std::uint16_t frag = get16(p + 6);
    out->protocol = p[9];
    out->id = get16(p + 4);
    out->more_fragments = (frag & ip_more_fragments) != 0;
    out->frag_offset = static_cast<std::size_t>(frag & ip_offset_mask) * 8;
    std::memcpy(&out->src.s_addr, p + 12, 4);
    std::memcpy(&out->dst.s_addr, p + 16, 4);
    out->data = p + ihl;
    out->data_len = total - ihl;
    return true;
}

bool is_fragment(const ipv4_packet &ip)
{
    return ip.more_fragments || ip.frag_offset != 0;
}

bool parse_udp(const ipv4_packet &ip, bool check_sum, udp_datagram *out)
{
    if (ip.protocol != ipproto_udp || is_fragment(ip) || !read_udp_header(ip.data, ip.data_len, ip.data_len, out))
        return false;
    const std::size_t udp_len = get16(ip.data + 4);
    const std::uint16_t wire_sum = get16(ip.data + 6);
    if (check_sum && wire_sum != 0 &&
        fold(sum_bytes(ip.data, udp_len, pseudo_header_sum(ip.src, ip.dst, udp_len))) != 0xffff)
        return false;
    out->src = ip.src;
    out->dst = ip.dst;
    return true;
}

fragment_result add_fragment(reassembly &r, const ipv4_packet &ip, bool check_sum, double now, udp_datagram *out)
{
    r.evicted.used = false;
    if (ip.protocol != ipproto_udp || !is_fragment(ip))
        return fragment_result::dropped;
    // Every fragment but the last carries a whole number of 8-byte units.
    if (ip.more_fragments && (ip.data_len == 0 || ip.data_len % 8 != 0))
        return fragment_result::dropped;
    const std::size_t end = ip.frag_offset + ip.data_len;
    if (end > max_ip_data)
        return fragment_result::dropped;
    fragment_slot &f = *slot_for(r, ip, now);
    if (f.broken)
        return fragment_result::pending;
    const std::size_t first = ip.frag_offset / 8;
    const std::size_t last = (end + 7) / 8;
    const bool same_end = ip.more_fragments || (f.total_known && static_cast<std::size_t>(f.total) == end);
    if (same_end && (first == last ? f.total_known : units_taken(f, first, last)))
        return fragment_result::pending;  // a copy of one we have
    if (!units_free(f, first, last) || (f.total_known && end > static_cast<std::size_t>(f.total)) ||
        (!ip.more_fragments && f.total_known)) {
        f.broken = true;  // overlapping or contradicting fragments
        return fragment_result::pending;
    }
    if (!ip.more_fragments) {
        // Nothing may lie past the last fragment's end.
        for (std::size_t i = last; i < (max_ip_data + 7) / 8; ++i)
            if (bit(f.covered, i)) {
                f.broken = true;
                return fragment_result::pending;
            }
        f.total_known = true;
        f.total = static_cast<int>(end);
    }
    take_units(f, first, last);
    f.sum = sum_bytes(ip.data, ip.data_len, f.sum);
    f.sum_valid = f.sum_valid && check_sum;
    if (ip.frag_offset < sizeof f.head) {
        const std::size_t n = std::min(static_cast<std::size_t>(ip.data_len), sizeof f.head - ip.frag_offset);
        std::memcpy(f.head + ip.frag_offset, ip.data, n);
        if (ip.frag_offset == 0)
            f.have_first = true;
    }
    if (!complete(f))
        return fragment_result::pending;
    f.used = false;
    const std::size_t total = static_cast<std::size_t>(f.total);
    if (!read_udp_header(f.head, std::min(total, sizeof f.head), total, out))
        return fragment_result::dropped;
    const std::size_t udp_len = get16(f.head + 4);
    // Trailing bytes past the UDP length leave the sum unverifiable.
    if (f.sum_valid && udp_len == total && get16(f.head + 6) != 0 &&
        fold(f.sum + pseudo_header_sum(f.src, f.dst, udp_len)) != 0xffff)
        return fragment_result::dropped;
    out->src = f.src;
    out->dst = f.dst;
    return fragment_result::complete;
}

bool fragment_head(const fragment_slot &f, udp_datagram *out)
{
    if (!f.have_first)
        return false;
    std::size_t units = 0;
    while (units * 8 < sizeof f.head && bit(f.covered, units))
        ++units;
    std::size_t known = std::min(units * 8, sizeof f.head);
    if (f.total_known)
        known = std::min(known, static_cast<std::size_t>(f.total));
    if (known < udp_header)
        return false;
    out->sport = get16(f.head);
    out->dport = get16(f.head + 2);
    out->payload = f.head + udp_header;
    out->length = static_cast<int>(known - udp_header);
    return true;
}

const fragment_slot *expired_fragments(reassembly &r, double now)
{
    for (fragment_slot &f : r.slots)
        if (f.used && now - f.started >= fragment_timeout) {
            f.used = false;
            return &f;
        }
    return nullptr;
}

bool seen_elsewhere(link_history &h, const ipv4_packet &ip, int ifindex, double now)
{
    const std::uint32_t hash = fold(sum_bytes(ip.data, ip.data_len, 0)) | static_cast<std::uint32_t>(ip.data_len) << 16;
    for (const seen_packet &s : h.recent)
        if (s.at > 0 && now - s.at < duplicate_window && s.ifindex != ifindex && s.src.s_addr == ip.src.s_addr &&
            s.dst.s_addr == ip.dst.s_addr && s.id == ip.id && s.frag_offset == ip.frag_offset && s.hash == hash)
            return true;
    h.recent[h.next] = seen_packet{ip.src, ip.dst, ip.id, ip.frag_offset, hash, ifindex, now};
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
        static_cast<std::uint16_t>(~fold(sum_bytes(out, udp_len, pseudo_header_sum(src, dst, udp_len))));
    if (sum == 0)
        sum = 0xffff;  // 0 would mean "no checksum"
    out[6] = static_cast<std::uint8_t>(sum >> 8);
    out[7] = static_cast<std::uint8_t>(sum);
    return udp_len;
}

bool address_is_local(in_addr a)
{
    if (a.s_addr == htonl(INADDR_ANY))
        return false;
    // The system binds only an address it would deliver to itself: its own,
    // a broadcast or a multicast one, which is what a UDP socket bound to
    // all addresses hears.
    const int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0)
        return false;
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr = a;
    const bool local = bind(probe, reinterpret_cast<const sockaddr *>(&sin), sizeof sin) == 0;
    close(probe);
    return local;
}

int link_open(std::uint16_t port)
{
    // No protocol until the filter is on: nothing unfiltered is queued.
    const int fd = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // IPv4 and UDP to port, and every later fragment of a UDP datagram,
    // whose port only its first fragment shows. The offsets are the IP
    // header's: a SOCK_DGRAM packet socket hands over no link header.
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 0),
        BPF_STMT(BPF_ALU | BPF_AND | BPF_K, 0xf0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0x40, 0, 8),
        BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 9),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ipproto_udp, 0, 6),
        BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 6),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, ip_offset_mask, 3, 0),
        BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0),
        BPF_STMT(BPF_LD | BPF_H | BPF_IND, 2),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, port, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, 0x40000),
        BPF_STMT(BPF_RET | BPF_K, 0),
    };
    const sock_fprog prog{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    const int on = 1;
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(ETH_P_IP);
    // Without the auxiliary data (qemu-user has none) no checksum can be
    // told from one left to the sender's offload: none is tested.
    if (setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) < 0 ||
        (setsockopt(fd, SOL_PACKET, PACKET_AUXDATA, &on, sizeof on) < 0 && errno != ENOPROTOOPT) ||
        bind(fd, reinterpret_cast<const sockaddr *>(&sll), sizeof sll) < 0) {
        const int err = errno;
        close(fd);
        errno = err;
        return -2;
    }
    return fd;
}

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
    const ssize_t n = recvmsg(fd, &msg, MSG_TRUNC);
    if (n < 0)
        return n;
    frame->ifindex = from.sll_ifindex;
    frame->truncated = static_cast<std::size_t>(n) > size || (msg.msg_flags & MSG_TRUNC) != 0;
    // A checksum left to the sending device's offload is not filled in yet;
    // without the auxiliary data that says so, none is taken as ready.
    frame->checksum_ready = false;
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c))
        if (c->cmsg_level == SOL_PACKET && c->cmsg_type == PACKET_AUXDATA &&
            c->cmsg_len >= CMSG_LEN(sizeof(tpacket_auxdata))) {
            tpacket_auxdata aux{};
            std::memcpy(&aux, CMSG_DATA(c), sizeof aux);
            frame->checksum_ready = (aux.tp_status & TP_STATUS_CSUMNOTREADY) == 0;
        }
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
        (source.s_addr != htonl(INADDR_ANY) && bind(fd, reinterpret_cast<const sockaddr *>(&sin), sizeof sin) < 0)) {
        const int err = errno;
        close(fd);
        errno = err;
        return -2;
    }
    return fd;
}

namespace {

// What the link shows that a UDP socket of ours on all addresses would
// hear, unless ours does hear it, and a reply to us wherever it is
// addressed. With bytes_known short of a BOOTP header, it may be a reply.
bool link_datagram_for_us(in_addr dst, std::uint16_t dport, const std::uint8_t *payload, int bytes_known,
                          std::uint32_t xid)
{
    if (dport != bootpc_port)
        return false;
    if (address_is_local(dst))
        return !port_bound;
    if (bytes_known < 8)
        return true;
    return payload[0] == 2 && std::memcmp(payload + off_xid, &xid, 4) == 0;
}

// A datagram given up in pieces is named, where its first piece shows it
// was for us.
void report_lost_fragments(const fragment_slot &f, std::uint32_t xid)
{
    udp_datagram head{};
    if (fragment_head(f, &head) && link_datagram_for_us(f.dst, head.dport, head.payload, head.length, xid))
        std::printf("received IP fragments from %s that could not be reassembled\n", inet_ntoa(f.src));
}

}  // namespace

void link_expire(double now, std::uint32_t xid)
{
    for (const fragment_slot *f; (f = expired_fragments(fragments, now)) != nullptr;)
        report_lost_fragments(*f, xid);
}

namespace {

// One packet off the link: a whole datagram, or the piece that completes
// one; fragments the host reassembles for our own socket are its business.
bool link_datagram(ssize_t n, const link_frame &fr, std::uint32_t xid, double now, udp_datagram *d)
{
    ipv4_packet ip{};
    if (n <= 0 || fr.truncated || !parse_ipv4(framebuf, static_cast<std::size_t>(n), &ip))
        return false;
    if (seen_elsewhere(link_seen, ip, fr.ifindex, now))
        return false;
    if (!is_fragment(ip))
        return parse_udp(ip, fr.checksum_ready, d);
    if (port_bound && address_is_local(ip.dst))
        return false;
    const fragment_result r = add_fragment(fragments, ip, fr.checksum_ready, now, d);
    if (fragments.evicted.used)
        report_lost_fragments(fragments.evicted, xid);
    return r == fragment_result::complete;
}

}  // namespace

int link_take(std::uint32_t xid, double now)
{
    link_frame fr{};
    const ssize_t n = link_receive(link_fd, framebuf, link_frame_max, &fr);
    udp_datagram d{};
    if (!link_datagram(n, fr, xid, now, &d) || !link_datagram_for_us(d.dst, d.dport, d.payload, d.length, xid))
        return -1;
    const int len = std::min(d.length, bootp_max_len);  // as a receive into rcvbuf cuts it
    std::memcpy(rcvbuf, d.payload, static_cast<std::size_t>(len));
    sin_from = sockaddr_in{};
    sin_from.sin_family = AF_INET;
    sin_from.sin_port = htons(d.sport);
    sin_from.sin_addr = d.src;
    return len;
}

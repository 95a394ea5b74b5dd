// The host as its kernel describes it, read over rtnetlink: which
// addresses are its own or its broadcast addresses (the local routing
// table), which devices deliver what they receive to the IP layer, and,
// for one datagram, what the host's own routing says of it.
//
// Asking the kernel costs no port and no descriptor beyond two netlink
// sockets, so it holds where a bind probe fails: with ip_nonlocal_bind set,
// with the ephemeral ports used up. Every length in a netlink message is
// read once and tested against what is left of the buffer.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "link.h"

namespace {

// Kernels before 4.20 know no strict checking; the dump is then filtered
// here.
#ifndef NETLINK_GET_STRICT_CHK
#define NETLINK_GET_STRICT_CHK 12
#endif

constexpr std::size_t nl_align(std::size_t n)
{
    return (n + 3) & ~std::size_t{3};
}

std::uint8_t nl_buf[32768];  // one receive; a dump takes several
std::uint32_t nl_seq;

in_addr addr_at(const std::uint8_t *p)
{
    in_addr a{};
    std::memcpy(&a.s_addr, p, 4);
    return a;
}

std::uint32_t u32_at(const std::uint8_t *p)
{
    std::uint32_t v = 0;
    std::memcpy(&v, p, 4);
    return v;
}

// Calls f(type, value, length) for each attribute in [p, p + len); false
// when one claims more than is left.
template <class F> bool each_attribute(const std::uint8_t *p, std::size_t len, F &&f)
{
    while (len >= sizeof(rtattr)) {
        rtattr a{};
        std::memcpy(&a, p, sizeof a);
        if (a.rta_len < sizeof a || a.rta_len > len)
            return false;
        f(static_cast<unsigned>(a.rta_type & NLA_TYPE_MASK), p + sizeof a, a.rta_len - sizeof a);
        const std::size_t step = std::min(len, nl_align(a.rta_len));
        p += step;
        len -= step;
    }
    return true;
}

// Calls f(header, body, body length) for each message in one receive;
// false when one claims more than is left.
template <class F> bool each_message(const std::uint8_t *p, std::size_t len, F &&f)
{
    while (len >= sizeof(nlmsghdr)) {
        nlmsghdr h{};
        std::memcpy(&h, p, sizeof h);
        if (h.nlmsg_len < sizeof h || h.nlmsg_len > len)
            return false;
        if (!f(h, p + sizeof h, h.nlmsg_len - sizeof h))
            return true;
        const std::size_t step = std::min(len, nl_align(h.nlmsg_len));
        p += step;
        len -= step;
    }
    return true;
}

// A request: the header, a fixed part and attributes, in buf.
struct nl_request {
    std::uint8_t buf[256];
    std::size_t len;
};

void begin_request(nl_request &r, std::uint16_t type, std::uint16_t flags, const void *fixed, std::size_t fixed_len)
{
    std::memset(r.buf, 0, sizeof r.buf);
    nlmsghdr h{};
    h.nlmsg_type = type;
    h.nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | flags);
    h.nlmsg_seq = ++nl_seq;
    std::memcpy(r.buf + sizeof h, fixed, fixed_len);
    r.len = sizeof h + nl_align(fixed_len);
    std::memcpy(r.buf, &h, sizeof h);
}

void add_attribute(nl_request &r, std::uint16_t type, const void *value, std::size_t len)
{
    rtattr a{};
    a.rta_type = type;
    a.rta_len = static_cast<std::uint16_t>(sizeof a + len);
    std::memcpy(r.buf + r.len, &a, sizeof a);
    std::memcpy(r.buf + r.len + sizeof a, value, len);
    r.len += nl_align(sizeof a + len);
}

bool send_request(int fd, nl_request &r)
{
    nlmsghdr h{};
    std::memcpy(&h, r.buf, sizeof h);
    h.nlmsg_len = static_cast<std::uint32_t>(r.len);
    std::memcpy(r.buf, &h, sizeof h);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    for (;;) {
        const ssize_t n = sendto(fd, r.buf, r.len, 0, reinterpret_cast<const sockaddr *>(&kernel), sizeof kernel);
        if (n >= 0)
            return true;
        if (errno != EINTR)
            return false;
    }
}

ssize_t receive(int fd, int flags)
{
    for (;;) {
        const ssize_t n = recv(fd, nl_buf, sizeof nl_buf, flags);
        if (n >= 0 || errno != EINTR)
            return n;
    }
}

int open_route_socket(unsigned groups)
{
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0)
        return -1;
    // The kernel answers at once; a bound on the wait all the same.
    const timeval limit{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (groups == 0)
        return fd;  // bound by its first send
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = groups;
    if (bind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof local) < 0) {
        const int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

// The reply to the request of sequence seq: f sees each message of it
// until f returns false, or the dump's end. 0 when done; the kernel's
// refusal (an NLMSG_ERROR) as a negative errno; netlink_broken, errno set,
// when the socket failed or a message lies about its length.
template <class F> int read_reply(int fd, std::uint32_t seq, F &&f)
{
    for (int reads = 0; reads < 100000; ++reads) {
        const ssize_t n = receive(fd, 0);
        if (n < 0)
            return netlink_broken;
        int result = 1;  // 1: more to come
        const bool whole = each_message(nl_buf, static_cast<std::size_t>(n),
                                        [&](const nlmsghdr &h, const std::uint8_t *body, std::size_t len) {
                                            switch (reply_part_of(h, seq)) {
                                            case reply_part::other:
                                                return true;
                                            case reply_part::done:
                                                result = 0;
                                                return false;
                                            case reply_part::failed: {
                                                int err = -EIO;
                                                if (len >= sizeof(int))
                                                    std::memcpy(&err, body, sizeof err);
                                                result = err > 0 ? -err : err;  // 0: an acknowledgement
                                                return false;
                                            }
                                            case reply_part::more:
                                                if (f(h, body, len))
                                                    return true;
                                                break;
                                            case reply_part::whole:
                                                f(h, body, len);
                                                break;
                                            }
                                            result = 0;
                                            return false;
                                        });
        if (!whole) {
            errno = EIO;
            return netlink_broken;
        }
        if (result <= 0)
            return result;
    }
    errno = EIO;
    return netlink_broken;
}

// Room for one more entry in table, which holds count of room.
template <class T> bool make_room(T *&table, int count, int &room)
{
    if (count < room)
        return true;
    const int more = room == 0 ? 64 : room * 2;
    void *p = std::realloc(table, static_cast<std::size_t>(more) * sizeof(T));
    if (p == nullptr)
        return false;
    table = static_cast<T *>(p);
    room = more;
    return true;
}

int dump_devices(host_view &h)
{
    ifinfomsg ifi{};
    ifi.ifi_family = AF_UNSPEC;
    nl_request r{};
    begin_request(r, RTM_GETLINK, NLM_F_DUMP, &ifi, sizeof ifi);
    if (!send_request(rtnl_fd, r))
        return netlink_broken;
    bool room = true;
    const int err = read_reply(rtnl_fd, nl_seq, [&](const nlmsghdr &hdr, const std::uint8_t *body, std::size_t len) {
        net_device_info d{};
        if (hdr.nlmsg_type == RTM_NEWLINK && parse_link_message(body, len, &d))
            room = add_device(h, d);
        return room;
    });
    return err == 0 && !room ? -ENOMEM : err;
}

int dump_local_routes(host_view &h, bool strict)
{
    rtmsg rtm{};
    rtm.rtm_family = AF_INET;
    rtm.rtm_table = strict ? static_cast<std::uint8_t>(RT_TABLE_LOCAL) : std::uint8_t{0};
    nl_request r{};
    begin_request(r, RTM_GETROUTE, NLM_F_DUMP, &rtm, sizeof rtm);
    if (!send_request(rtnl_fd, r))
        return netlink_broken;
    bool room = true;
    const int err = read_reply(rtnl_fd, nl_seq, [&](const nlmsghdr &hdr, const std::uint8_t *body, std::size_t len) {
        local_route lr{};
        if (hdr.nlmsg_type == RTM_NEWROUTE && parse_local_route_message(body, len, &lr))
            room = add_local_route(h, lr);
        return room;
    });
    return err == 0 && !room ? -ENOMEM : err;
}

bool strict_dumps;

// A device kind attribute, with or without its NUL.
bool kind_is(const std::uint8_t *v, std::size_t n, const char *kind)
{
    const std::size_t len = std::strlen(kind);
    return (n == len || (n > len && v[len] == '\0')) && std::memcmp(v, kind, len) == 0;
}

}  // namespace

reply_part reply_part_of(const nlmsghdr &h, std::uint32_t seq)
{
    if (h.nlmsg_seq != seq)
        return reply_part::other;  // a late answer to an earlier question
    if (h.nlmsg_type == NLMSG_DONE)
        return reply_part::done;
    if (h.nlmsg_type == NLMSG_ERROR)
        return reply_part::failed;
    return (h.nlmsg_flags & NLM_F_MULTI) != 0 ? reply_part::more : reply_part::whole;
}

view_news news_of(const nlmsghdr &h, const std::uint8_t *body, std::size_t len)
{
    switch (h.nlmsg_type) {
    case RTM_NEWLINK:
    case RTM_DELLINK:
        return view_news::view;
    case RTM_NEWROUTE:
    case RTM_DELROUTE: {
        // A route of the local table is in the view; one of any other
        // table changes only what the routing answers.
        local_route lr{};
        return parse_local_route_message(body, len, &lr) || len < sizeof(rtmsg) ? view_news::view : view_news::routing;
    }
    case RTM_NEWADDR:
    case RTM_DELADDR:
    case RTM_NEWRULE:
    case RTM_DELRULE:
    case RTM_NEWNETCONF:
    case RTM_DELNETCONF:
        return view_news::routing;
    default:
        return view_news::none;
    }
}

bool parse_link_message(const std::uint8_t *body, std::size_t len, net_device_info *out)
{
    if (len < sizeof(ifinfomsg))
        return false;
    ifinfomsg ifi{};
    std::memcpy(&ifi, body, sizeof ifi);
    net_device_info d{};
    d.ifindex = ifi.ifi_index;
    d.flags = ifi.ifi_flags;
    bool other_netns = false;
    const std::uint8_t *info = nullptr;
    std::size_t info_len = 0;
    // The kernel writes no attribute that runs past its message; qemu-user
    // leaves the last of a link message unconverted. What came before it
    // is kept: every read below stays within the message.
    each_attribute(body + nl_align(sizeof ifi), len - std::min(len, nl_align(sizeof ifi)),
                   [&](unsigned type, const std::uint8_t *v, std::size_t n) {
                       if (type == IFLA_MASTER && n >= 4)
                           d.master = static_cast<int>(u32_at(v));
                       else if (type == IFLA_LINK && n >= 4)
                           d.lower = static_cast<int>(u32_at(v));
                       else if (type == IFLA_LINK_NETNSID)
                           other_netns = true;
                       else if (type == IFLA_LINKINFO) {
                           info = v;
                           info_len = n;
                       }
                   });
    if (d.ifindex <= 0)
        return false;
    // A veth's peer, say, is another namespace's device of that number.
    if (other_netns || d.lower == d.ifindex)
        d.lower = 0;
    if (info != nullptr)
        each_attribute(info, info_len, [&](unsigned type, const std::uint8_t *v, std::size_t n) {
            if (type == IFLA_INFO_KIND) {
                d.is_vrf = kind_is(v, n, "vrf");
                d.is_ipvlan = kind_is(v, n, "ipvlan");
            }
        });
    *out = d;
    return true;
}

bool parse_local_route_message(const std::uint8_t *body, std::size_t len, local_route *out)
{
    if (len < sizeof(rtmsg))
        return false;
    rtmsg rtm{};
    std::memcpy(&rtm, body, sizeof rtm);
    if (rtm.rtm_family != AF_INET || (rtm.rtm_type != RTN_LOCAL && rtm.rtm_type != RTN_BROADCAST) ||
        rtm.rtm_dst_len > 32)
        return false;
    std::uint32_t table = rtm.rtm_table;
    local_route r{};
    r.prefix_len = rtm.rtm_dst_len;
    r.type = rtm.rtm_type;
    const bool whole = each_attribute(body + nl_align(sizeof rtm), len - std::min(len, nl_align(sizeof rtm)),
                                      [&](unsigned type, const std::uint8_t *v, std::size_t n) {
                                          if (type == RTA_DST && n >= 4)
                                              r.dst = addr_at(v);
                                          else if (type == RTA_TABLE && n >= 4)
                                              table = u32_at(v);
                                      });
    if (!whole || table != RT_TABLE_LOCAL)
        return false;
    *out = r;
    return true;
}

bool add_local_route(host_view &h, const local_route &r)
{
    if (!make_room(h.routes, h.route_count, h.route_room))
        return false;
    h.routes[h.route_count++] = r;
    return true;
}

bool add_device(host_view &h, const net_device_info &d)
{
    if (!make_room(h.devices, h.device_count, h.device_room))
        return false;
    h.devices[h.device_count++] = d;
    return true;
}

int local_route_type(const host_view &h, in_addr dst)
{
    const std::uint32_t a = ntohl(dst.s_addr);
    int best_len = -1;
    int type = 0;
    for (int i = 0; i < h.route_count; ++i) {
        const local_route &r = h.routes[i];
        const std::uint32_t mask = r.prefix_len == 0 ? 0 : ~std::uint32_t{0} << (32 - r.prefix_len);
        if ((a & mask) == (ntohl(r.dst.s_addr) & mask) && r.prefix_len > best_len) {
            best_len = r.prefix_len;
            type = r.type;
        }
    }
    return type;
}

const net_device_info *find_device(const host_view &h, int ifindex)
{
    for (int i = 0; i < h.device_count; ++i)
        if (h.devices[i].ifindex == ifindex)
            return &h.devices[i];
    return nullptr;
}

bool device_delivers(const host_view &h, int ifindex)
{
    const net_device_info *d = find_device(h, ifindex);
    if (d == nullptr)
        return false;  // too new to be in the view: its news is on the way
    if (d->master == 0)
        return true;
    // A bridge's port, a bond's or a team's slave hands what it receives to
    // its master, which delivers it; a VRF's slave delivers it itself.
    const net_device_info *m = find_device(h, d->master);
    return m != nullptr && m->is_vrf;
}

bool devices_stacked(const host_view &h, int a, int b)
{
    for (int upper : {a, b}) {
        const int lower = upper == a ? b : a;
        const net_device_info *d = find_device(h, upper);
        if (d == nullptr || !d->is_ipvlan)
            continue;
        for (int depth = 0; depth < 4 && d != nullptr && d->lower != 0; ++depth) {
            if (d->lower == lower)
                return true;
            d = find_device(h, d->lower);
        }
    }
    return false;
}

int netlink_open()
{
    rtnl_fd = open_route_socket(0);
    return rtnl_fd < 0 ? -1 : 0;
}

unsigned netlink_watch_groups()
{
    // Everything the host's delivery to a socket on 0.0.0.0 depends on and
    // the kernel announces: devices, addresses, the routes of every table,
    // the rules, and the per-device and 'all' settings it sends netconf
    // news of (rp_filter, forwarding). Multicast memberships and
    // accept_local and route_localnet come with no news: the verdicts that
    // depend on them are not kept (src/link.cpp).
    constexpr unsigned netconf = 1u << (RTNLGRP_IPV4_NETCONF - 1);
    return RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV4_RULE | netconf;
}

int netlink_watch()
{
    rtnl_watch_fd = open_route_socket(netlink_watch_groups());
    return rtnl_watch_fd < 0 ? -1 : 0;
}

int load_host_view()
{
    static bool strict_asked;
    if (!strict_asked) {
        const int on = 1;
        strict_dumps = setsockopt(rtnl_fd, SOL_NETLINK, NETLINK_GET_STRICT_CHK, &on, sizeof on) == 0;
        strict_asked = true;
    }
    // The tables' memory is kept for the next reading.
    host.route_count = host.device_count = 0;
    int err = dump_devices(host);
    if (err == 0)
        err = dump_local_routes(host, strict_dumps);
    host.generation = ++host_generation;
    ++routing_generation;
    if (err == netlink_broken)
        return -1;
    if (err < 0) {
        errno = -err;
        return -1;
    }
    return 0;
}

int refresh_host_view()
{
    view_news most = view_news::none;
    for (int reads = 0; reads < 1000; ++reads) {
        const ssize_t n = receive(rtnl_watch_fd, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                break;
            if (errno != ENOBUFS)  // ENOBUFS: news was lost; read all again
                return -1;
            most = view_news::view;
            continue;
        }
        each_message(nl_buf, static_cast<std::size_t>(n),
                     [&](const nlmsghdr &h, const std::uint8_t *body, std::size_t len) {
                         most = std::max(most, news_of(h, body, len));
                         return true;
                     });
    }
    if (most == view_news::view)
        return load_host_view();
    if (most == view_news::routing)
        ++routing_generation;
    return 0;
}

int route_to(in_addr dst, server_route *out)
{
    rtmsg rtm{};
    rtm.rtm_family = AF_INET;
    rtm.rtm_dst_len = 32;
    nl_request r{};
    begin_request(r, RTM_GETROUTE, 0, &rtm, sizeof rtm);
    add_attribute(r, RTA_DST, &dst.s_addr, 4);
    if (!send_request(rtnl_fd, r))
        return netlink_broken;
    *out = server_route{};
    return read_reply(rtnl_fd, nl_seq, [&](const nlmsghdr &h, const std::uint8_t *body, std::size_t len) {
        if (h.nlmsg_type != RTM_NEWROUTE || len < sizeof(rtmsg))
            return true;
        rtmsg got{};
        std::memcpy(&got, body, sizeof got);
        out->broadcast = got.rtm_type == RTN_BROADCAST;
        each_attribute(body + nl_align(sizeof got), len - std::min(len, nl_align(sizeof got)),
                       [&](unsigned type, const std::uint8_t *v, std::size_t n) {
                           if (type == RTA_PREFSRC && n >= 4)
                               out->source = addr_at(v);
                       });
        out->known = out->source.s_addr != htonl(INADDR_ANY);
        return false;
    });
}

int input_route(in_addr src, in_addr dst, int ifindex, std::uint8_t tos)
{
    rtmsg rtm{};
    rtm.rtm_family = AF_INET;
    rtm.rtm_dst_len = 32;
    rtm.rtm_src_len = 32;
    rtm.rtm_tos = static_cast<std::uint8_t>(tos & 0xfc);  // the DSCP; ECN bits are no route's business
    nl_request r{};
    begin_request(r, RTM_GETROUTE, 0, &rtm, sizeof rtm);
    const std::uint32_t iif = static_cast<std::uint32_t>(ifindex);
    const std::uint8_t proto = IPPROTO_UDP;
    add_attribute(r, RTA_DST, &dst.s_addr, 4);
    add_attribute(r, RTA_SRC, &src.s_addr, 4);
    add_attribute(r, RTA_IIF, &iif, 4);
    add_attribute(r, RTA_IP_PROTO, &proto, 1);
    if (!send_request(rtnl_fd, r))
        return netlink_broken;
    int type = 0;
    const int err = read_reply(rtnl_fd, nl_seq, [&](const nlmsghdr &h, const std::uint8_t *body, std::size_t len) {
        if (h.nlmsg_type == RTM_NEWROUTE && len >= sizeof(rtmsg)) {
            rtmsg got{};
            std::memcpy(&got, body, sizeof got);
            type = got.rtm_type;
        }
        return false;
    });
    return err < 0 ? err : type;
}

long read_ipv4_setting(const char *name, long fallback)
{
    char path[128];
    std::snprintf(path, sizeof path, "/proc/sys/net/ipv4/%s", name);
    std::FILE *f = std::fopen(path, "re");
    if (f == nullptr)
        return fallback;
    long value = 0;
    const bool ok = std::fscanf(f, "%ld", &value) == 1 && value >= 0;
    std::fclose(f);
    return ok ? value : fallback;
}

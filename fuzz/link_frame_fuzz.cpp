// Fuzz target: the link layer's intake, fed a run of frames as they would
// come off a packet socket: each frame led by two bytes of length (big
// endian), the top bit of the first saying whether its checksum is ready,
// then a byte whose low bits choose the device and the packet type. Every
// frame and every datagram put together is read in full from an
// exact-size copy, so one byte read past either is a sanitizer report.
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include "link.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);

namespace {

unsigned touch(const std::uint8_t *p, int n)
{
    unsigned sum = 0;
    for (int i = 0; i < n; ++i)
        sum += p[i];
    return sum;
}

// A host with the addresses the corpus uses: 198.51.100.51/24 on a device
// with a VLAN above it, and the loopback device.
const host_view &view()
{
    static host_view v;
    if (v.generation == 0) {
        add_device(v, net_device_info{1, IFF_UP | IFF_LOOPBACK, 0, 0, false, false});
        add_device(v, net_device_info{2, IFF_UP, 0, 0, false, false});
        add_device(v, net_device_info{3, IFF_UP, 0, 2, false, false});
        in_addr a{};
        inet_aton("198.51.100.51", &a);
        add_local_route(v, local_route{a, 32, RTN_LOCAL});
        inet_aton("198.51.100.255", &a);
        add_local_route(v, local_route{a, 32, RTN_BROADCAST});
        v.generation = 1;
    }
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static reassembly r;
    static link_history h;
    clear_reassembly(r);
    h = link_history{};
    const std::uint32_t xid = htonl(0x01020304);
    volatile unsigned sink = 0;
    double now = 0;
    for (std::size_t at = 0; at + 3 <= size;) {
        const bool ready = (data[at] & 0x80) != 0;
        const std::size_t len = static_cast<std::size_t>((data[at] & 0x7f) << 8 | data[at + 1]);
        const std::uint8_t how = data[at + 2];
        at += 3;
        const std::size_t n = len < size - at ? len : size - at;
        auto *frame = static_cast<std::uint8_t *>(std::malloc(n == 0 ? 1 : n));
        if (n != 0)
            std::memcpy(frame, data + at, n);
        at += n;
        now += 0.25;
        link_frame fr{};
        fr.ifindex = 1 + how % 3;
        fr.pkttype = static_cast<std::uint8_t>(how >> 2 & 7);
        fr.checksum_ready = ready;
        ipv4_packet ip{};
        udp_datagram d{};
        if (frame_reaches_ip(view(), fr) && parse_ipv4(frame, n, &ip) &&
            !seen_on_stacked_device(h, view(), frame, n, fr.ifindex, now)) {
            bool whole = false;
            if (is_fragment(ip)) {
                const fragment_info info{fr.ifindex,
                                         fr.pkttype,
                                         ip.tos,
                                         static_cast<std::uint8_t>(ip.header_len),
                                         destination_of(view(), ip.dst) != destination::elsewhere,
                                         ready};
                const fragment_result got = add_fragment(r, ip, info, now, &d);
                whole = got == fragment_result::complete;
                if (got == fragment_result::ended)
                    sink = sink + touch(r.ended_head, static_cast<int>(r.ended_head_len));
            } else {
                whole = parse_udp(ip, ready, &d);
            }
            if (whole) {
                sink = sink + touch(d.payload, d.length);
                sink = sink + static_cast<unsigned>(classify_datagram(view(), fr, d, xid, 68));
            }
        }
        std::free(frame);
        while (take_expired_queue(r, now))
            sink = sink + touch(r.ended_head, static_cast<int>(r.ended_head_len));
    }
    (void)sink;
    return 0;
}

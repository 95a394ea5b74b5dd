// Fuzz target: the link layer's intake, fed a run of frames as they would
// come off a packet socket: each frame led by two bytes of length (big
// endian), the top bit of the first saying whether its checksum is ready.
// Every frame and every datagram put together is read in full from an
// exact-size copy, so one byte read past either is a sanitizer report.
#include <cstdlib>
#include <cstring>

#include "cfgprobe.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);

namespace {

unsigned touch(const std::uint8_t *p, int n)
{
    unsigned sum = 0;
    for (int i = 0; i < n; ++i)
        sum += p[i];
    return sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static reassembly r;
    static link_history h;
    r = reassembly{};
    h = link_history{};
    volatile unsigned sink = 0;
    double now = 0;
    for (std::size_t at = 0; at + 2 <= size;) {
        const bool ready = (data[at] & 0x80) != 0;
        const std::size_t len = static_cast<std::size_t>((data[at] & 0x7f) << 8 | data[at + 1]);
        at += 2;
        const std::size_t n = len < size - at ? len : size - at;
        auto *frame = static_cast<std::uint8_t *>(std::malloc(n == 0 ? 1 : n));
        if (n != 0)
            std::memcpy(frame, data + at, n);
        at += n;
        now += 0.25;
        ipv4_packet ip{};
        udp_datagram d{};
        if (parse_ipv4(frame, n, &ip) && !seen_elsewhere(h, ip, static_cast<int>(n % 3), now)) {
            const bool whole = is_fragment(ip) ? add_fragment(r, ip, ready, now, &d) == fragment_result::complete
                                               : parse_udp(ip, ready, &d);
            if (whole)
                sink = sink + touch(d.payload, d.length);
            if (r.evicted.used && fragment_head(r.evicted, &d))
                sink = sink + touch(d.payload, d.length);
        }
        std::free(frame);
        for (const fragment_slot *f; (f = expired_fragments(r, now)) != nullptr;)
            if (fragment_head(*f, &d))
                sink = sink + touch(d.payload, d.length);
    }
    (void)sink;
    return 0;
}

// The one's-complement arithmetic of IP and UDP checksums (RFC 1071), which
// the link's header checks and the reassembly's whole-datagram check share.
#include <cstring>

#include "link.h"

std::uint32_t ip_sum(const std::uint8_t *p, std::size_t n, std::uint32_t sum)
{
    for (; n >= 2; p += 2, n -= 2)
        sum += get16(p);
    if (n == 1)
        sum += static_cast<std::uint32_t>(p[0] << 8);
    return sum;
}

std::uint16_t fold_sum(std::uint32_t sum)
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
    return ip_sum(ph, sizeof ph, 0);
}

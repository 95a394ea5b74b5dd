// Choose the local interface whose IPv4 address shares the longest run of
// leading bits with the server's: the one that would face it.
#include <cstring>

#include <netinet/in.h>
#include <sys/ioctl.h>

#include "cfgprobe.h"

// Ten records of this platform's size (40 bytes on 64-bit Linux), fetched
// once and kept for the life of the process.
namespace {
ifreq ifconf_buf[10];
}
struct ifconf ifc;

int addr_match_bits(const unsigned char *a, const unsigned char *b)
{
    int count = 0;
    for (int i = 0; i < 4; ++i, count += 8) {
        if (a[i] == b[i])
            continue;
        for (unsigned mask = 0x80; mask != 0 && (a[i] & mask) == (b[i] & mask); mask >>= 1)
            ++count;
        return count;
    }
    return 32;
}

struct ifreq *getif(int s, const struct in_addr *addr)
{
    if (addr == nullptr)
        return nullptr;

    if (ifc.ifc_len == 0) {
        ifc.ifc_len = sizeof ifconf_buf;
        ifc.ifc_buf = reinterpret_cast<char *>(ifconf_buf);
        if (ioctl(s, SIOCGIFCONF, &ifc) < 0 || ifc.ifc_len <= 0) {
            ifc.ifc_len = 0;  // nothing cached: a later call asks again
            report(3, "ioctl SIOCGIFCONF");
            return nullptr;
        }
    }

    // A record must match at least the whole first byte; on equal counts
    // the first in the list wins.
    int best = 7;
    ifreq *chosen = nullptr;
    const auto *want = reinterpret_cast<const unsigned char *>(&addr->s_addr);
    const int records = ifc.ifc_len / static_cast<int>(sizeof(ifreq));
    for (int i = 0; i < records; ++i) {
        sockaddr_in sin;
        std::memcpy(&sin, &ifconf_buf[i].ifr_addr, sizeof sin);
        const int m = addr_match_bits(want, reinterpret_cast<const unsigned char *>(&sin.sin_addr.s_addr));
        if (m > best) {
            best = m;
            chosen = &ifconf_buf[i];
        }
    }
    return chosen;
}

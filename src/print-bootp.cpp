// One-line decoder of a BOOTP message and its vendor area.
//
// Every read of message bytes is tested first against snapend (the header
// fields) or against the end of the area handed in (the vendor decoders):
// whatever a server sends, nothing past the valid bytes is read.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include <arpa/inet.h>

#include "cfgprobe.h"

namespace {

constexpr std::string_view trunc_marker = " [|bootp]";

// Is [off, off + len) inside the n valid bytes?
constexpr bool have(std::ptrdiff_t n, std::size_t off, std::size_t len)
{
    return n >= 0 && off + len <= static_cast<std::size_t>(n);
}

void put(std::string_view s)
{
    std::fwrite(s.data(), 1, s.size(), stdout);
}

void mark_truncated()
{
    put(trunc_marker);
}

constexpr bool printable_ascii(std::uint8_t c)
{
    return c >= 0x20 && c <= 0x7e;
}

std::uint32_t get32(const std::uint8_t *p)
{
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return ntohl(v);
}

std::uint16_t get16(const std::uint8_t *p)
{
    std::uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return ntohs(v);
}

bool all_zero4(const std::uint8_t *p)
{
    return (p[0] | p[1] | p[2] | p[3]) == 0;
}

}  // namespace

int printfn(const std::uint8_t *s, const std::uint8_t *ep)
{
    std::putchar('"');
    for (; s < ep; ++s) {
        unsigned c = *s;
        if (c == 0) {
            std::putchar('"');
            return 0;
        }
        if (c >= 0x80) {
            std::putchar('M');
            std::putchar('-');
            c &= 0x7f;
        }
        if (!printable_ascii(static_cast<std::uint8_t>(c))) {
            std::putchar('^');
            c ^= 0x40;  // 0x01 -> A, 0x7f -> ?
        }
        std::putchar(static_cast<int>(c));
    }
    std::putchar('"');
    return 1;
}

const char *ipaddr_string(const void *p)
{
    static char buf[sizeof "255.255.255.255"];
    const auto *b = static_cast<const std::uint8_t *>(p);
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return buf;
}

void hex_print(const std::uint8_t *p, int count)
{
    for (int i = 0; i < count; ++i)
        std::printf(i == 0 ? "%02X" : ".%02X", p[i]);
}

void bootp_print(const std::uint8_t *bp, int length, int sport, int dport)
{
    const std::ptrdiff_t n = snapend - bp;  // read once

    if (length != bootp_min_len)
        std::printf(" [len=%d]", length);

    // op through secs are read untested by design; a caller that cannot
    // promise even those ten bytes gets the marker instead of a wild read.
    if (!have(n, 0, off_secs + 2))
        return mark_truncated();

    const std::uint8_t op = bp[0], htype = bp[1], hlen = bp[2], hops = bp[3];
    sport &= 0xffff;
    dport &= 0xffff;
    switch (op) {
    case 1:
        if (!(sport == ipport_bootpc && dport == ipport_bootps))
            put(" (request)");
        break;
    case 2:
        if (!(sport == ipport_bootps && dport == ipport_bootpc))
            put(" (reply)");
        break;
    default:
        std::printf(" bootp-#%d", op);
        break;
    }
    if (htype != 1)
        std::printf(" htype:%d", htype);
    if (hlen != 6)
        std::printf(" hlen:%d", hlen);

    if (hlen != 0) {
        if (!have(n, off_chaddr, std::max<std::size_t>(6, hlen)))
            return mark_truncated();
        // Only requests and replies are compared with our own address, and
        // only its six bytes, whatever hlen says.
        const std::uint8_t *own = (op == 1 || op == 2) ? packetp : nullptr;
        if (own == nullptr || std::memcmp(bp + off_chaddr, own, 6) != 0)
            hex_print(bp + off_chaddr, hlen);  // may run on into sname, file
    }

    if (hops != 0)
        std::printf(" hops:%d", hops);
    if (const std::uint32_t xid = get32(bp + off_xid); xid != 0)
        std::printf(" xid:%d", static_cast<std::int32_t>(xid));
    if (const std::uint16_t s = get16(bp + off_secs); s != 0)
        std::printf(" secs:%u", s);

    struct addr_item {
        std::size_t off;
        std::string_view label;
    };
    static constexpr addr_item addrs[] = {
        {off_ciaddr, " C:"},
        {off_yiaddr, " Y:"},
        {off_siaddr, " S:"},
        {off_giaddr, " G:"},
    };
    for (const auto &a : addrs) {
        if (!have(n, a.off, 4))
            return mark_truncated();
        if (!all_zero4(bp + a.off)) {
            put(a.label);
            put(ipaddr_string(bp + a.off));
        }
    }

    struct text_item {
        std::size_t off, len;
        std::string_view label;
    };
    static constexpr text_item texts[] = {
        {off_sname, 64, " sname:"},
        {off_file, 128, " file:"},
    };
    for (const auto &t : texts) {
        if (!have(n, t.off, t.len))
            return mark_truncated();
        if (bp[t.off] != 0) {
            put(t.label);
            // An unterminated field runs on, as far as snapend at most.
            if (printfn(bp + t.off, snapend) != 0)
                return put(trunc_marker.substr(1));
        }
    }

    if (vflag <= 0)
        return;

    const int vlen = std::max<std::ptrdiff_t>(vend_fixed_len, n - static_cast<std::ptrdiff_t>(off_vend));
    if (!have(n, off_vend, static_cast<std::size_t>(vlen)))
        return mark_truncated();
    put(" vend");
    const std::uint8_t *vp = bp + off_vend;
    if (std::memcmp(vp, vm_rfc1048.data(), 4) == 0)
        rfc1048_print(vp, vlen);
    else if (std::memcmp(vp, vm_orb.data(), 4) == 0)
        orb_print(vp, vlen);
    else
        raw_vendor_print(vp, vlen);
}

// RFC 1048/1395 options. Each row: type letter, then the printed name.
// a text, i addresses, l signed 32-bit, s unsigned 16-bit, b/? hex bytes.
// Declared extern in the header, so this constexpr definition has external
// linkage and can still be checked at compile time.
constexpr const char *const rfc1048_opts[55] = {
    /*  0 */ "?PAD",
    /*  1 */ "iSM",
    /*  2 */ "lTZ",
    /*  3 */ "iGW",
    /*  4 */ "iTS",
    /*  5 */ "iINS",
    /*  6 */ "iDNS",
    /*  7 */ "iLOG",
    /*  8 */ "iCS",
    /*  9 */ "iLPR",
    /* 10 */ "iIPS",
    /* 11 */ "iRLP",
    /* 12 */ "aHN",
    /* 13 */ "sBFS",
    /* 14 */ "aDUMP",
    /* 15 */ "aDNAM",
    /* 16 */ "iSWAP",
    /* 17 */ "aROOT",
    /* 18 */ "aEXTF",
    /* 19 */ "bIP-forward",
    /* 20 */ "bIP-srcroute",
    /* 21 */ "iIP-filters",
    /* 22 */ "sIP-maxudp",
    /* 23 */ "bIP-ttlive",
    /* 24 */ "lIP-pmtuage",
    /* 25 */ "sIP-pmtutab",
    /* 26 */ "sIP-mtu-sz",
    /* 27 */ "bIP-mtu-sl",
    /* 28 */ "bIP-bcast1",
    /* 29 */ "bIP-mask-d",
    /* 30 */ "bIP-mask-s",
    /* 31 */ "bIP-rt-dsc",
    /* 32 */ "iIP-rt-sa",
    /* 33 */ "iIP-routes",
    /* 34 */ "bLL-trailer",
    /* 35 */ "lLL-arp-tmo",
    /* 36 */ "bLL-ether2",
    /* 37 */ "bTCP-def-ttl",
    /* 38 */ "lTCP-KA-tmo",
    /* 39 */ "bTCP-KA-junk",
    /* 40 */ "aNISDOM",
    /* 41 */ "iNISSRV",
    /* 42 */ "iNTPSRV",
    /* 43 */ "?VSINFO",
    /* 44 */ "iNBiosNS",
    /* 45 */ "iNBiosDD",
    /* 46 */ "bNBiosNT",
    /* 47 */ "?NBiosS",
    /* 48 */ "iXW-FS",
    /* 49 */ "iXW-DM",
    /* 50 */ "iDHCPreq",
    /* 51 */ "lDHCPlease",
    /* 52 */ "bDHCPooptol",
    /* 53 */ "bDHCPtype",
    /* 54 */ "iDHCPSid",
};

namespace {
constexpr bool row_ok(const char *row)
{
    return row != nullptr && row[0] != '\0' && row[1] != '\0';
}
}  // namespace
static_assert(std::ranges::all_of(rfc1048_opts, row_ok), "every tag 0..54 needs a type and a name");

void rfc1048_print(const std::uint8_t *bp, int length)
{
    put("-rfc1395");
    const std::size_t end = length > 0 ? static_cast<std::size_t>(length) : 0;
    std::size_t i = 4;  // past the magic cookie

    while (i < end) {
        const std::uint8_t tag = bp[i++];
        if (tag == 0)  // pad
            continue;
        if (tag == 255)  // end of options; what follows is not ours to show
            return;

        char type = '?';
        if (tag < std::size(rfc1048_opts)) {
            type = rfc1048_opts[tag][0];
            std::printf(" %s:", rfc1048_opts[tag] + 1);
        } else {
            std::printf(" T%d:", tag);
        }
        if (i >= end)  // the tag was the area's last byte: no length byte
            return;

        const std::size_t len = bp[i++];
        if (len > end - i) {
            std::printf(" |(%zu>%zu)", len, end - i);
            return;
        }

        std::size_t count = len;
        switch (type) {
        case 'a':
            printfn(bp + i, bp + i + len);
            i += len;
            count = 0;
            break;
        case 'i':
            for (; count >= 4; i += 4) {
                std::fputs(ipaddr_string(bp + i), stdout);
                count -= 4;
                if (count != 0)
                    std::putchar(',');
            }
            break;
        case 'l':
            for (; count >= 4; i += 4) {
                std::printf("%d", static_cast<std::int32_t>(get32(bp + i)));
                count -= 4;
                if (count != 0)
                    std::putchar(',');
            }
            break;
        case 's':
            for (; count >= 2; i += 2) {
                std::printf("%u", get16(bp + i));
                count -= 2;
                if (count != 0)
                    std::putchar(',');
            }
            break;
        default:
            break;
        }
        if ((type == 'i' || type == 'l' || type == 's') && count != 0)
            std::printf("(junk=%zu)", count);

        if (count != 0) {
            hex_print(bp + i, static_cast<int>(count));
            // Only the first leftover byte decides whether a text form helps.
            if (printable_ascii(bp[i])) {
                std::putchar('(');
                printfn(bp + i, bp + i + count);
                std::putchar(')');
            }
            i += count;
        }
    }
}

void orb_print(const std::uint8_t *bp, int length)
{
    put("-orb");
    if (length < vend_fixed_len) {
        std::printf(" |L=%d", length);
        return;
    }
    // The subnet-mask flag is the low bit of the flags word's first byte.
    if ((bp[4] & 0x01) != 0)
        std::printf(" SM:%s", ipaddr_string(bp + 8));

    struct orb_field {
        std::size_t off;
        std::string_view label;
    };
    static constexpr orb_field fields[] = {
        {12, " GW:"}, {16, " DNS1:"}, {20, " DNS2:"}, {24, " INS1:"}, {28, " INS2:"}, {32, " TS1:"}, {36, " TS2:"},
    };
    for (const auto &f : fields) {
        if (!all_zero4(bp + f.off)) {
            put(f.label);
            put(ipaddr_string(bp + f.off));
        }
    }
}

void raw_vendor_print(const std::uint8_t *bp, int length)
{
    const std::size_t end = length > 0 ? static_cast<std::size_t>(length) : 0;
    std::size_t mark = end;
    while (mark > 0 && bp[mark - 1] == 0)
        --mark;
    if (mark == 0) {
        put("-all-zero");
        return;
    }
    put("-unknown");
    if (mark + 2 > end)  // a single trailing zero is shown like any byte
        mark = end;
    for (std::size_t i = 0; i < mark; ++i)
        std::printf(".%02X", bp[i]);
    if (mark < end)
        put(".00...");
}

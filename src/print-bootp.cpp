// One-line decoder of a BOOTP message and its vendor area.
//
// Every read of message bytes is tested first against snapend (the header
// fields) or against the end of the area handed in (the vendor decoders):
// whatever a server sends, nothing past the valid bytes is read.
#include <algorithm>
#include <array>
#include <charconv>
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

// The decode is built here and handed to stdout in one write: formatted
// printing item by item costs several times the decode itself. Every
// public entry point flushes before it returns, so output stays in order
// with what callers print around it.
struct line_buffer {
    std::array<char, 16384> buf;
    std::size_t len;
};
line_buffer out;

void write_stdout(const char *p, std::size_t n)
{
#ifdef __GLIBC__
    fwrite_unlocked(p, 1, n, stdout);  // single-threaded: the lock buys nothing
#else
    std::fwrite(p, 1, n, stdout);
#endif
}

void flush_out()
{
    if (out.len != 0)
        write_stdout(out.buf.data(), out.len);
    out.len = 0;
}

// Room for n more characters; n is at most a quarter of the buffer.
char *room(std::size_t n)
{
    if (out.buf.size() - out.len < n)
        flush_out();
    return out.buf.data() + out.len;
}

// Labels, markers and option names: all short.
void put(std::string_view s)
{
    std::memcpy(room(s.size()), s.data(), s.size());
    out.len += s.size();
}

void put_char(char c)
{
    *room(1) = c;
    ++out.len;
}

template <typename T> void put_num(T v)
{
    char *p = room(24);
    out.len += static_cast<std::size_t>(std::to_chars(p, p + 24, v).ptr - p);
}

constexpr char hex_digits[] = "0123456789ABCDEF";

// A dotted quad from four bytes in memory order.
void put_ip(const std::uint8_t *b)
{
    char *p = room(15);
    char *q = p;
    for (int i = 0; i < 4; ++i) {
        if (i != 0)
            *q++ = '.';
        q = std::to_chars(q, p + 15, static_cast<unsigned>(b[i])).ptr;
    }
    out.len += static_cast<std::size_t>(q - p);
}

void mark_truncated()
{
    put(trunc_marker);
}

constexpr bool printable_ascii(std::uint8_t c)
{
    return c >= 0x20 && c <= 0x7e;
}

// One byte made printable, at most four characters: M- for the high bit,
// ^ for a control character (0x01 -> ^A, 0x7f -> ^?).
char *put_escaped(unsigned c, char *p)
{
    if (c >= 0x80) {
        *p++ = 'M';
        *p++ = '-';
        c &= 0x7f;
    }
    if (!printable_ascii(static_cast<std::uint8_t>(c))) {
        *p++ = '^';
        c ^= 0x40;
    }
    *p++ = static_cast<char>(c);
    return p;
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

// Quoted and made printable, up to the first zero byte or ep. Room is
// taken a chunk at a time: at most four characters per byte.
int print_quoted(const std::uint8_t *s, const std::uint8_t *ep)
{
    constexpr std::ptrdiff_t chunk = 1024;
    put_char('"');
    while (s < ep) {
        const std::uint8_t *stop = ep - s > chunk ? s + chunk : ep;
        char *const start = room(4 * static_cast<std::size_t>(stop - s));
        char *p = start;
        for (; s < stop; ++s) {
            unsigned c = *s;
            if (c == 0) {
                out.len += static_cast<std::size_t>(p - start);
                put_char('"');
                return 0;
            }
            p = put_escaped(c, p);
        }
        out.len += static_cast<std::size_t>(p - start);
    }
    put_char('"');
    return 1;
}

// Bytes as HH.HH...; with lead set, every byte is led by a dot.
void print_hex_run(const std::uint8_t *bp, std::size_t count, bool lead)
{
    constexpr std::size_t chunk = 1024;
    while (count > 0) {
        const std::size_t n = std::min(count, chunk);
        char *const start = room(3 * n);
        char *p = start;
        for (std::size_t i = 0; i < n; ++i) {
            if (lead || i != 0)
                *p++ = '.';
            *p++ = hex_digits[bp[i] >> 4];
            *p++ = hex_digits[bp[i] & 0x0f];
        }
        out.len += static_cast<std::size_t>(p - start);
        bp += n;
        count -= n;
        lead = true;
    }
}

void print_hex(const std::uint8_t *p, int count)
{
    if (count > 0)
        print_hex_run(p, static_cast<std::size_t>(count), false);
}

}  // namespace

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

namespace {
// The printed names, with their lengths worked out once, at compile time.
constexpr auto opt_names = [] {
    std::array<std::string_view, std::size(rfc1048_opts)> names{};
    for (std::size_t t = 0; t < names.size(); ++t)
        names[t] = std::string_view(rfc1048_opts[t]).substr(1);
    return names;
}();
}  // namespace

namespace {

void print_rfc1048(const std::uint8_t *bp, int length)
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
        put_char(' ');
        if (tag < std::size(rfc1048_opts)) {
            type = rfc1048_opts[tag][0];
            put(opt_names[tag]);
        } else {
            put_char('T');
            put_num(static_cast<unsigned>(tag));
        }
        put_char(':');
        if (i >= end)  // the tag was the area's last byte: no length byte
            return;

        const std::size_t len = bp[i++];
        if (len > end - i) {
            put(" |(");
            put_num(len);
            put_char('>');
            put_num(end - i);
            put_char(')');
            return;
        }

        std::size_t count = len;
        switch (type) {
        case 'a':
            print_quoted(bp + i, bp + i + len);
            i += len;
            count = 0;
            break;
        case 'i':
            for (; count >= 4; i += 4) {
                put_ip(bp + i);
                count -= 4;
                if (count != 0)
                    put_char(',');
            }
            break;
        case 'l':
            for (; count >= 4; i += 4) {
                put_num(static_cast<std::int32_t>(get32(bp + i)));
                count -= 4;
                if (count != 0)
                    put_char(',');
            }
            break;
        case 's':
            for (; count >= 2; i += 2) {
                put_num(static_cast<unsigned>(get16(bp + i)));
                count -= 2;
                if (count != 0)
                    put_char(',');
            }
            break;
        default:
            break;
        }
        if ((type == 'i' || type == 'l' || type == 's') && count != 0) {
            put("(junk=");
            put_num(count);
            put_char(')');
        }

        if (count != 0) {
            print_hex(bp + i, static_cast<int>(count));
            // Only the first leftover byte decides whether a text form helps.
            if (printable_ascii(bp[i])) {
                put_char('(');
                print_quoted(bp + i, bp + i + count);
                put_char(')');
            }
            i += count;
        }
    }
}

void print_orb(const std::uint8_t *bp, int length)
{
    put("-orb");
    if (length < vend_fixed_len) {
        put(" |L=");
        put_num(length);
        return;
    }
    // The subnet-mask flag is the low bit of the flags word's first byte.
    if ((bp[4] & 0x01) != 0) {
        put(" SM:");
        put_ip(bp + 8);
    }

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
            put_ip(bp + f.off);
        }
    }
}

void print_raw_vendor(const std::uint8_t *bp, int length)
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
    print_hex_run(bp, mark, true);
    if (mark < end)
        put(".00...");
}

void print_message(const std::uint8_t *bp, int length, int sport, int dport)
{
    const std::ptrdiff_t n = snapend - bp;  // read once

    if (length != bootp_min_len) {
        put(" [len=");
        put_num(length);
        put_char(']');
    }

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
        put(" bootp-#");
        put_num(static_cast<unsigned>(op));
        break;
    }
    if (htype != 1) {
        put(" htype:");
        put_num(static_cast<unsigned>(htype));
    }
    if (hlen != 6) {
        put(" hlen:");
        put_num(static_cast<unsigned>(hlen));
    }

    if (hlen != 0) {
        if (!have(n, off_chaddr, std::max<std::size_t>(6, hlen)))
            return mark_truncated();
        // Only requests and replies are compared with our own address, and
        // only its six bytes, whatever hlen says.
        const std::uint8_t *own = (op == 1 || op == 2) ? packetp : nullptr;
        if (own == nullptr || std::memcmp(bp + off_chaddr, own, 6) != 0)
            print_hex(bp + off_chaddr, hlen);  // may run on into sname, file
    }

    if (hops != 0) {
        put(" hops:");
        put_num(static_cast<unsigned>(hops));
    }
    if (const std::uint32_t xid = get32(bp + off_xid); xid != 0) {
        put(" xid:");
        put_num(static_cast<std::int32_t>(xid));
    }
    if (const std::uint16_t s = get16(bp + off_secs); s != 0) {
        put(" secs:");
        put_num(static_cast<unsigned>(s));
    }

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
            put_ip(bp + a.off);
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
            if (print_quoted(bp + t.off, snapend) != 0)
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
        print_rfc1048(vp, vlen);
    else if (std::memcmp(vp, vm_orb.data(), 4) == 0)
        print_orb(vp, vlen);
    else
        print_raw_vendor(vp, vlen);
}

}  // namespace

int printfn(const std::uint8_t *s, const std::uint8_t *ep)
{
    const int truncated = print_quoted(s, ep);
    flush_out();
    return truncated;
}

void escape_text(const char *s, char *dest, std::size_t size)
{
    if (size == 0)
        return;
    char *p = dest;
    for (; *s != '\0'; ++s) {
        char one[4];
        const auto n = static_cast<std::size_t>(put_escaped(static_cast<unsigned char>(*s), one) - one);
        if (static_cast<std::size_t>(p - dest) + n >= size)
            break;
        std::memcpy(p, one, n);
        p += n;
    }
    *p = '\0';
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
    print_hex(p, count);
    flush_out();
}

void bootp_print(const std::uint8_t *bp, int length, int sport, int dport)
{
    print_message(bp, length, sport, dport);
    flush_out();
}

void rfc1048_print(const std::uint8_t *bp, int length)
{
    print_rfc1048(bp, length);
    flush_out();
}

void orb_print(const std::uint8_t *bp, int length)
{
    print_orb(bp, length);
    flush_out();
}

void raw_vendor_print(const std::uint8_t *bp, int length)
{
    print_raw_vendor(bp, length);
    flush_out();
}

// The vendor-area decoders, each run over an exact-size copy of its area.
#include "test_util.h"

namespace {

// These are the bytes 99, 130, 83 and 99 that the message tests write in decimal.
constexpr std::uint8_t C0 = 0x63, C1 = 0x82, C2 = 0x53, C3 = 0x63;  // the RFC 1048 cookie

// The wanted text starts at the dash because the decoders are called directly, without the "vend"
// that the message printer puts before them.
struct area_case {
    const char *what;
    bytes area;
    const char *want;
};

TEST(Rfc1048Print, OptionTable)
{
    const area_case cases[] = {
        {"cookie only", {C0, C1, C2, C3}, "-rfc1395"},
        {"cookie and end", {C0, C1, C2, C3, 0xff}, "-rfc1395"},
        {"cookie and pads", bytes{C0, C1, C2, C3, 0, 0, 0, 0, 0, 0, 0, 0}, "-rfc1395"},
        {"pads between options print nothing",
         {C0, C1, C2, C3, 0x01, 0x04, 0xff, 0xff, 0xff, 0x00,  // SM 255.255.255.0
          0x00, 0x00,                                          // pads
          0x03, 0x04, 0xc0, 0x00, 0x02, 0x01,                  // GW 192.0.2.1
          0xff},
         "-rfc1395 SM:255.255.255.0 GW:192.0.2.1"},
        {"nothing after the end tag is shown",
         {C0, C1, C2, C3,
          0xff,                        // end
          0x0c, 0x03, 'a', 'b', 'c'},  // HN, never reached
         "-rfc1395"},
        {"tag 54 is the last named one", {C0, C1, C2, C3, 54, 4, 10, 0, 0, 1}, "-rfc1395 DHCPSid:10.0.0.1"},
        {"tag 55 by number, unprintable first byte: hex only",
         {C0, C1, C2, C3, 55, 3, 0x01, 0x03, 0x06},
         "-rfc1395 T55:01.03.06"},
        {"tag 254 by number, with its text form", {C0, C1, C2, C3, 254, 2, 'h', 'i'}, "-rfc1395 T254:68.69(\"hi\")"},
        {"address option of length 0", {C0, C1, C2, C3, 0x01, 0x00}, "-rfc1395 SM:"},
        {"text option of length 0", {C0, C1, C2, C3, 0x0c, 0x00}, "-rfc1395 HN:\"\""},
        {"l: all ones is -1", {C0, C1, C2, C3, 0x02, 4, 0xff, 0xff, 0xff, 0xff}, "-rfc1395 TZ:-1"},
        {"l: largest positive", {C0, C1, C2, C3, 0x33, 4, 0x7f, 0xff, 0xff, 0xff}, "-rfc1395 DHCPlease:2147483647"},
        {"s: unsigned 65535", {C0, C1, C2, C3, 0x0d, 2, 0xff, 0xff}, "-rfc1395 BFS:65535"},
        {"s: network order 258", {C0, C1, C2, C3, 0x16, 2, 0x01, 0x02}, "-rfc1395 IP-maxudp:258"},
        {"s: two items", {C0, C1, C2, C3, 0x19, 4, 0x00, 0x44, 0x05, 0xdc}, "-rfc1395 IP-pmtutab:68,1500"},
        {"i: two addresses, no trailing comma",
         {C0, C1, C2, C3, 0x06, 8, 10, 0, 0, 1, 10, 0, 0, 2},
         "-rfc1395 DNS:10.0.0.1,10.0.0.2"},
        {"i: 6 bytes leave junk, shown in hex and text",
         {C0, C1, C2, C3, 0x03, 6, 10, 0, 0, 1, 'A', 'B'},
         "-rfc1395 GW:10.0.0.1,(junk=2)41.42(\"AB\")"},
        {"i: shorter than one item", {C0, C1, C2, C3, 0x01, 3, 1, 2, 3}, "-rfc1395 SM:(junk=3)01.02.03"},
        {"s: odd length", {C0, C1, C2, C3, 0x0d, 3, 0x00, 0x01, 'z'}, "-rfc1395 BFS:1,(junk=1)7A(\"z\")"},
        {"l: one byte too many, high byte", {C0, C1, C2, C3, 0x02, 5, 0, 0, 0, 1, 0x80}, "-rfc1395 TZ:1,(junk=1)80"},
        {"b: printable first byte adds the text",
         {C0, C1, C2, C3, 0x13, 2, 'A', 'B'},
         "-rfc1395 IP-forward:41.42(\"AB\")"},
        {"b: high first byte, hex only", {C0, C1, C2, C3, 0x13, 2, 0x80, 'A'}, "-rfc1395 IP-forward:80.41"},
        {"b: control first byte, hex only", {C0, C1, C2, C3, 0x13, 2, 0x0a, 'A'}, "-rfc1395 IP-forward:0A.41"},
        {"b: text form stops at a zero byte",
         {C0, C1, C2, C3, 0x13, 3, 'A', 0x00, 'B'},
         "-rfc1395 IP-forward:41.00.42(\"A\")"},
        {"b: DHCP message type", {C0, C1, C2, C3, 53, 1, 5}, "-rfc1395 DHCPtype:05"},
        {"?: a tag with no format", {C0, C1, C2, C3, 43, 2, 1, 2}, "-rfc1395 VSINFO:01.02"},
        {"a: zero byte ends the text, not the option",
         {C0, C1, C2, C3, 0x0c, 5, 'a', 'b', 0, 'c', 'd',  // HN "ab"
          0x03, 4, 10, 0, 0, 9},                           // GW still decoded
         "-rfc1395 HN:\"ab\" GW:10.0.0.9"},
        {"a: terminal escapes come out escaped",
         {C0, C1, C2, C3, 0x0f, 5, 0x1b, '[', '2', 'J', 0x9b},
         "-rfc1395 DNAM:\"^[[2JM-^[\""},
        {"option ending exactly at the end of the area",
         {C0, C1, C2, C3, 0x0c, 3, 'a', 'b', 'c'},
         "-rfc1395 HN:\"abc\""},
        {"overrun by one byte ends decoding", {C0, C1, C2, C3, 0x01, 4, 1, 2, 3}, "-rfc1395 SM: |(4>3)"},
        {"length 10 with 9 left", {C0, C1, C2, C3, 0x0c, 10, 1, 2, 3, 4, 5, 6, 7, 8, 9}, "-rfc1395 HN: |(10>9)"},
        {"length 255 with none left", {C0, C1, C2, C3, 0x0c, 255}, "-rfc1395 HN: |(255>0)"},
        {"named tag in the last byte", {C0, C1, C2, C3, 0x06, 4, 1, 2, 3, 4, 0x01}, "-rfc1395 DNS:1.2.3.4 SM:"},
        {"numbered tag in the last byte", {C0, C1, C2, C3, 200}, "-rfc1395 T200:"},
        {"area shorter than the cookie", {C0, C1}, "-rfc1395"},
        {"area of one byte", {C0}, "-rfc1395"},
        {"empty area", {}, "-rfc1395"},
    };
    // The rows share no state: decode_area() makes a new copy for each one, exactly as long as the
    // area, so the rows that end early also check that nothing past the end is needed.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(decode_area(rfc1048_print, c.area), c.want);
    }
}

TEST(Rfc1048Print, TableRowsHaveTypeAndName)
{
    // The index is the tag. The first letter of a row picks the format and the rest is the name
    // printed, so "iSM" shows tag 1 as SM: with addresses.
    EXPECT_STREQ(rfc1048_opts[1], "iSM");
    EXPECT_STREQ(rfc1048_opts[54], "iDHCPSid");
    for (const char *row : rfc1048_opts)
        EXPECT_NE(std::string_view("?ilsab").find(row[0]), std::string_view::npos) << row;
}

// The fourth byte stays 0, as the ORB magic needs. len must be at least 3 for the letters to fit.
bytes orb_area(std::size_t len = 64)
{
    bytes a(len, 0);
    a[0] = 'O', a[1] = 'R', a[2] = 'B';
    return a;
}

// The caller must keep off + 3 inside a; the indexing is unchecked.
void set4(bytes &a, std::size_t off, std::uint8_t x, std::uint8_t y, std::uint8_t z, std::uint8_t w)
{
    a[off] = x, a[off + 1] = y, a[off + 2] = z, a[off + 3] = w;
}

TEST(OrbPrint, FieldsFlagAndLength)
{
    bytes mask_flag = orb_area();
    // The flag alone brings the SM item, even though the mask at offset 8 is still zero.
    mask_flag[4] = 0x01;

    bytes low_bit_of_last_byte = orb_area();
    // Byte 7 is where bit 0 would be if the four flag bytes were read as one number in network
    // order. The mask set next must stay hidden, which shows that only byte 4 counts.
    low_bit_of_last_byte[7] = 0x01;
    set4(low_bit_of_last_byte, 8, 255, 255, 255, 0);

    bytes gw_ts2 = orb_area();
    set4(gw_ts2, 12, 10, 0, 0, 1);
    // Offset 36 holds the last of the eight addresses; the zero ones between it and the gateway at
    // 12 print nothing.
    set4(gw_ts2, 36, 10, 0, 0, 8);

    bytes every = orb_area(100);
    // Bit 1 is set along with bit 0 and must change nothing.
    every[4] = 0x03;
    for (std::uint8_t i = 0; i < 8; ++i)
        set4(every, 8 + 4u * i, 10, 0, 0, static_cast<std::uint8_t>(i + 1));
    std::fill(every.begin() + 40, every.end(), 0xff);  // not examined

    // Below 64 bytes no field is decoded at all; the line gives only the length found, as in
    // |L=63. The empty and one-byte rows show that the letters are not needed to get this far.
    const area_case cases[] = {
        {"flag set, zero mask still shown", mask_flag, "-orb SM:0.0.0.0"},
        {"flag is bit 0 of the first flags byte only", low_bit_of_last_byte, "-orb"},
        {"nothing set", orb_area(), "-orb"},
        {"gateway and second time server", gw_ts2, "-orb GW:10.0.0.1 TS2:10.0.0.8"},
        {"every field in order", every,
         "-orb SM:10.0.0.1 GW:10.0.0.2 DNS1:10.0.0.3 DNS2:10.0.0.4 INS1:10.0.0.5 INS2:10.0.0.6 TS1:10.0.0.7 "
         "TS2:10.0.0.8"},
        {"63 bytes are too few", orb_area(63), "-orb |L=63"},
        {"empty", {}, "-orb |L=0"},
        {"one byte", {'O'}, "-orb |L=1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(decode_area(orb_print, c.area), c.want);
    }
}

TEST(RawVendorPrint, HexAndTrailingZeros)
{
    // The 61 zeros after the three values come out as a single 00 and dots.
    bytes three = bytes(64, 0);
    three[0] = 1, three[1] = 2, three[2] = 3;
    // The dump runs to the last nonzero byte. One zero after it is printed as it is; two or more
    // become one 00 and "...", so 01 00 00 gives .01.00... while 07 00 gives .07.00. Zeros before
    // a nonzero byte are never shortened, and an area without a nonzero byte, even an empty one,
    // is called all-zero.
    const area_case cases[] = {
        {"all zero", bytes(64, 0), "-all-zero"},
        {"empty", {}, "-all-zero"},
        {"one zero byte", {0x00}, "-all-zero"},
        {"one nonzero byte", {0x07}, "-unknown.07"},
        {"two bytes, the last zero", {0x07, 0x00}, "-unknown.07.00"},
        {"last byte nonzero", {0x01, 0x02, 0xab, 0xff}, "-unknown.01.02.AB.FF"},
        {"one trailing zero is kept", {0x01, 0x02, 0x00}, "-unknown.01.02.00"},
        {"two trailing zeros are abbreviated", {0x01, 0x00, 0x00}, "-unknown.01.00..."},
        {"three bytes then zeros", three, "-unknown.01.02.03.00..."},
        {"leading zeros are shown", {0x00, 0x00, 0x05, 0x00, 0x00}, "-unknown.00.00.05.00..."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(decode_area(raw_vendor_print, c.area), c.want);
    }
}

}  // namespace

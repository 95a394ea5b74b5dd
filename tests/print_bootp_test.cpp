// The message printer: items, their conditions, bounds and escapes.
#include <algorithm>
#include <cstring>

#include <arpa/inet.h>

#include "test_util.h"

namespace {

// The fatal ASSERT only works in a void function, and it leaves just this helper: after a bad
// address the caller goes on with m unchanged. The caller must keep off + 4 within m.
void put_addr(bytes &m, std::size_t off, const char *dotted)
{
    in_addr a{};
    ASSERT_EQ(inet_pton(AF_INET, dotted, &a), 1);
    std::memcpy(m.data() + off, &a, 4);
}

// The client's first request: op 1, hlen 0, xid the pid, ciaddr set.
bytes first_request()
{
    // 417 is 0x1A1, so bytes 4 to 7 become 00 00 01 A1. The five vendor bytes are followed by
    // zeros up to 300.
    bytes m = make_msg(1, 417, {99, 130, 83, 99, 255});
    put_addr(m, off_ciaddr, "192.0.2.1");
    return m;
}

TEST(BootpPrint, FirstRequestLineInFull)
{
    reset_printer_state();
    // decode() passes both ports as 0 here, which keeps the "(request)" label, and a full 300
    // bytes brings no length note.
    EXPECT_EQ(decode(first_request()), " (request) htype:0 hlen:0 xid:417 C:192.0.2.1 vend-rfc1395");
}

TEST(BootpPrint, ItemsAndTheirConditions)
{
    // This points packetp at sixteen zero bytes. A message with a zero chaddr therefore matches
    // the comparison address, and the rows below rely on that to hide the item.
    reset_printer_state();
    // A row holds only its difference from a blank request: edit changes the message in place. The
    // wanted text is a std::string because some rows build it from 64 or 128 repeated characters.
    struct item_case {
        const char *what;
        std::function<void(bytes &)> edit;
        // The ports are plain ints so that a row can go beyond 16 bits: 0x10044 cut to its low
        // half is 0x44 or 68, and 0x20043 is 67, which drops the label just as 68 to 67 does.
        int sport, dport;
        std::string want;
    };
    const item_case cases[] = {
        {"request from 68 to 67 has no label", [](bytes &) {}, 68, 67, " htype:0 hlen:0 vend-all-zero"},
        {"request from 67 to 68 keeps it", [](bytes &) {}, 67, 68, " (request) htype:0 hlen:0 vend-all-zero"},
        {"only the low 16 bits of a port count", [](bytes &) {}, 0x10044, 0x20043, " htype:0 hlen:0 vend-all-zero"},
        {"request from 68 to another port keeps it", [](bytes &) {}, 68, 0, " (request) htype:0 hlen:0 vend-all-zero"},
        {"request to 67 from another port keeps it", [](bytes &) {}, 0, 67, " (request) htype:0 hlen:0 vend-all-zero"},
        {"reply from 67 to 68 has no label", [](bytes &m) { m[0] = 2; }, 67, 68, " htype:0 hlen:0 vend-all-zero"},
        {"reply, other ports", [](bytes &m) { m[0] = 2; }, 67, 0, " (reply) htype:0 hlen:0 vend-all-zero"},
        {"reply to 68 from another port", [](bytes &m) { m[0] = 2; }, 0, 68, " (reply) htype:0 hlen:0 vend-all-zero"},
        {"op 3 is numbered", [](bytes &m) { m[0] = 3; }, 0, 0, " bootp-#3 htype:0 hlen:0 vend-all-zero"},
        {"op 255", [](bytes &m) { m[0] = 255; }, 0, 0, " bootp-#255 htype:0 hlen:0 vend-all-zero"},
        {"ethernet, own address: nothing shown",
         [](bytes &m) {
             // Type 1 and length 6 are the values whose items are left out, and the zero chaddr
             // equals the comparison bytes, so only the label and the vendor item remain.
             m[1] = 1;
             m[2] = 6;
         },
         0, 0, " (request) vend-all-zero"},
        {"other chaddr dumped right after the label",
         [](bytes &m) {
             // Any byte that differs from the zero comparison address brings the dump. It follows
             // the label with no space between, so the wanted text has none either.
             m[0] = 2, m[1] = 1, m[2] = 6;
             const std::uint8_t ch[] = {0x08, 0x00, 0x2b, 0x01, 0x02, 0x03};
             std::copy(std::begin(ch), std::end(ch), m.begin() + 28);
         },
         0, 0, " (reply)08.00.2B.01.02.03 vend-all-zero"},
        {"hlen 16: only six bytes are compared",
         [](bytes &m) {
             m[1] = 1, m[2] = 16;
             // This is the eleventh byte of chaddr, inside the 16 that hlen claims but past the
             // six that are compared, so the address still counts as equal and stays hidden.
             m[28 + 10] = 0xee;
         },
         0, 0, " (request) hlen:16 vend-all-zero"},
        {"hlen 20 runs on into sname",
         [](bytes &m) {
             // Twenty bytes from offset 28 end at 47, four bytes into sname, which starts at 44.
             // Op 3 makes the dump unconditional.
             m[0] = 3, m[1] = 1, m[2] = 20;
             m[28] = 0xaa;
             // A zero first byte keeps the sname item itself out of the line, while the 0x5a at 47
             // must still show as the last byte of the dump.
             m[44] = 0;
             m[47] = 0x5a;
         },
         0, 0, " bootp-#3 hlen:20AA.00.00.00.00.00.00.00.00.00.00.00.00.00.00.00.00.00.00.5A vend-all-zero"},
        {"reply, ethernet, zero chaddr: hidden, it matches the comparison bytes",
         [](bytes &m) { m[0] = 2, m[1] = 1, m[2] = 6; }, 0, 0, " (reply) vend-all-zero"},
        {"chaddr that differs in its sixth byte only",
         [](bytes &m) {
             m[0] = 2, m[1] = 1, m[2] = 6;
             // Offset 33 is the last of the six compared bytes; a comparison that stopped at five
             // would hide this address.
             m[28 + 5] = 0x01;
         },
         0, 0, " (reply)00.00.00.00.00.01 vend-all-zero"},
        {"op 3 always dumps, even a zero chaddr", [](bytes &m) { m[0] = 3, m[1] = 1, m[2] = 6; }, 0, 0,
         " bootp-#300.00.00.00.00.00 vend-all-zero"},
        {"hlen 0 hides chaddr whatever htype is",
         [](bytes &m) {
             // The nonzero chaddr byte would be dumped under any op if hlen were not 0, so its
             // absence shows that the length is tested first.
             m[1] = 6;
             m[28] = 0xff;
         },
         0, 0, " (request) htype:6 hlen:0 vend-all-zero"},
        {"hops, xid with the high bit, secs",
         [](bytes &m) {
             m[3] = 2;
             // The xid is printed as a signed 32-bit number, so all ones gives -1, while secs is
             // unsigned: 0xfffe gives 65534.
             m[4] = m[5] = m[6] = m[7] = 0xff;
             m[8] = 0xff, m[9] = 0xfe;
         },
         0, 0, " (request) htype:0 hlen:0 hops:2 xid:-1 secs:65534 vend-all-zero"},
        {"the four addresses in order",
         [](bytes &m) {
             // The four addresses all differ, so a field read from the wrong offset or printed
             // under the wrong letter changes the line.
             put_addr(m, off_giaddr, "10.0.0.4");
             put_addr(m, off_ciaddr, "10.0.0.1");
             put_addr(m, off_siaddr, "10.0.0.3");
             put_addr(m, off_yiaddr, "255.255.255.255");
         },
         0, 0, " (request) htype:0 hlen:0 C:10.0.0.1 Y:255.255.255.255 S:10.0.0.3 G:10.0.0.4 vend-all-zero"},
        {"one nonzero byte anywhere makes a field nonzero",
         [](bytes &m) {
             // The single set bit sits at a different byte position in the four addresses, so a
             // zero test that looked at only part of a field would lose one of these items.
             m[4 + 1] = 0x01;  // xid 65536
             put_addr(m, off_ciaddr, "0.0.1.0");
             put_addr(m, off_yiaddr, "0.1.0.0");
             put_addr(m, off_siaddr, "0.0.0.1");
             put_addr(m, off_giaddr, "1.0.0.0");
         },
         0, 0, " (request) htype:0 hlen:0 xid:65536 C:0.0.1.0 Y:0.1.0.0 S:0.0.0.1 G:1.0.0.0 vend-all-zero"},
        {"a full file before a zero vendor area: all 128 characters",
         [](bytes &m) { std::memset(m.data() + off_file, 'x', 128); }, 0, 0,
         " (request) htype:0 hlen:0 file:\"" + std::string(128, 'x') + "\" vend-all-zero"},
        {"a full sname before an empty file: all 64 characters",
         [](bytes &m) { std::memset(m.data() + off_sname, 's', 64); }, 0, 0,
         " (request) htype:0 hlen:0 sname:\"" + std::string(64, 's') + "\" vend-all-zero"},
        {"sname and file quoted",
         [](bytes &m) {
             // The count of 8 takes in the 0x01 byte but no terminator; the zeros that make_msg()
             // left behind it end the string. The same holds for the 7 bytes of file.
             std::memcpy(m.data() + off_sname, "boot\x01srv", 8);
             std::memcpy(m.data() + off_file, "/tftp/x", 7);
         },
         0, 0, " (request) htype:0 hlen:0 sname:\"boot^Asrv\" file:\"/tftp/x\" vend-all-zero"},
        {"an sname led by a zero byte is not shown",
         [](bytes &m) { std::memcpy(m.data() + off_sname + 1, "hidden", 6); }, 0, 0,
         " (request) htype:0 hlen:0 vend-all-zero"},
        {"full sname runs on into file",
         [](bytes &m) {
             // With no zero in its 64 bytes, sname is read on into file and ends at the zero after
             // "ff". The file item then starts at its own offset, so "ff" appears twice.
             std::memset(m.data() + off_sname, 's', 64);
             std::memcpy(m.data() + off_file, "ff", 2);
         },
         0, 0, " (request) htype:0 hlen:0 sname:\"" + std::string(64, 's') + "ff\" file:\"ff\" vend-all-zero"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A new message for each row keeps one edit from leaking into the next. Its vendor area is
        // all zero, hence the same last item in the wanted lines.
        bytes m = make_msg(1);
        c.edit(m);
        // The two -1 arguments stand for the whole message and its own length, so only the edit
        // and the ports vary.
        EXPECT_EQ(decode(m, -1, -1, c.sport, c.dport), c.want);
    }
}

TEST(BootpPrint, UnterminatedFileRunsIntoTheVendorArea)
{
    reset_printer_state();
    bytes m = first_request();
    // With all 128 bytes filled, the string goes on through the five vendor bytes: 99 is c, 130 is
    // M-^B, 83 is S, 99 is c and 255 is M-^?. The zero after them ends it, and the vendor area is
    // still decoded afterwards.
    std::memset(m.data() + off_file, 'x', 128);
    EXPECT_EQ(decode(m), " (request) htype:0 hlen:0 xid:417 C:192.0.2.1 file:\"" + std::string(128, 'x') +
                             "cM-^BScM-^?\" vend-rfc1395");
}

TEST(BootpPrint, StringReachingTheEndIsMarked)
{
    reset_printer_state();
    bytes m = make_msg(2);
    // That is 192 bytes from offset 108, covering file and the whole vendor area. The closing
    // quote comes before the truncation mark, and no vendor item follows.
    std::memset(m.data() + off_file, 'f', 300 - off_file);  // no zero byte up to the end
    EXPECT_EQ(decode(m), " (reply) htype:0 hlen:0 file:\"" + std::string(300 - off_file, 'f') + "\"[|bootp]");
}

TEST(BootpPrint, EndsAtFirstFailedBoundsTest)
{
    reset_printer_state();
    // One message serves all the rows; only htype, hlen and the number of valid bytes change
    // between them.
    bytes m = make_msg(2, 0);
    put_addr(m, off_ciaddr, "192.0.2.1");
    std::memcpy(m.data() + off_sname, "srv", 3);  // shown only when all of sname is there
    struct trunc_case {
        const char *what;
        // decode() uses this as the snapshot length and, with no length given, as the message
        // length too, so rows other than 300 also carry the length note.
        int valid;
        std::uint8_t hlen;
        const char *want;
    };
    // A field is printed only if its last byte is there. With 16 bytes, ciaddr at 12 to 15 fits
    // and C is shown, but yiaddr needs 20, so the mark follows. Zero fields are tested as well,
    // though they print nothing: at 19 and 27 the line ends in the same way.
    const trunc_case cases[] = {
        {"9 bytes: not even the fixed fields", 9, 0, " [len=9] [|bootp]"},
        {"0 bytes", 0, 0, " [len=0] [|bootp]"},
        {"10 bytes: op..secs, then C fails", 10, 0, " [len=10] (reply) htype:0 hlen:0 [|bootp]"},
        {"chaddr 6 needs 34: 33", 33, 6, " [len=33] (reply) [|bootp]"},
        {"chaddr 6 needs 34: 34", 34, 6, " [len=34] (reply) C:192.0.2.1 [|bootp]"},
        {"chaddr 20 needs 48: 47", 47, 20, " [len=47] (reply) hlen:20 [|bootp]"},
        {"chaddr 20 needs 48: 48", 48, 20, " [len=48] (reply) hlen:20 C:192.0.2.1 [|bootp]"},
        {"ciaddr: 15", 15, 0, " [len=15] (reply) htype:0 hlen:0 [|bootp]"},
        {"ciaddr: 16, Y fails", 16, 0, " [len=16] (reply) htype:0 hlen:0 C:192.0.2.1 [|bootp]"},
        {"yiaddr: 19", 19, 0, " [len=19] (reply) htype:0 hlen:0 C:192.0.2.1 [|bootp]"},
        {"giaddr: 27", 27, 0, " [len=27] (reply) htype:0 hlen:0 C:192.0.2.1 [|bootp]"},
        {"sname: 107", 107, 0, " [len=107] (reply) htype:0 hlen:0 C:192.0.2.1 [|bootp]"},
        {"sname: 108", 108, 0, " [len=108] (reply) htype:0 hlen:0 C:192.0.2.1 sname:\"srv\" [|bootp]"},
        {"file: 235", 235, 0, " [len=235] (reply) htype:0 hlen:0 C:192.0.2.1 sname:\"srv\" [|bootp]"},
        {"vend: 299", 299, 0, " [len=299] (reply) htype:0 hlen:0 C:192.0.2.1 sname:\"srv\" [|bootp]"},
        {"vend: 300", 300, 0, " (reply) htype:0 hlen:0 C:192.0.2.1 sname:\"srv\" vend-all-zero"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Type 1 goes with a nonzero hlen to keep the htype item out of those rows; with hlen 0
        // both zeros are shown.
        m[1] = c.hlen != 0 ? 1 : 0;
        m[2] = c.hlen;
        EXPECT_EQ(decode(m, c.valid), c.want);
    }
    // Below six, hlen still asks for six bytes of chaddr: the comparison
    // reads them all.
    for (std::uint8_t hlen = 1; hlen <= 5; ++hlen) {
        // The cast makes the trace show a number; a uint8_t would be streamed as a character.
        SCOPED_TRACE(int(hlen));
        m[1] = 1;
        m[2] = hlen;
        // Six bytes from offset 28 end at 34, so 33 is one short even for hlen 1.
        EXPECT_EQ(decode(m, 33), " [len=33] (reply) hlen:" + std::to_string(hlen) + " [|bootp]");
        EXPECT_EQ(decode(m, 34), " [len=34] (reply) hlen:" + std::to_string(hlen) + " C:192.0.2.1 [|bootp]");
    }
}

TEST(BootpPrint, LinesLongerThanTheOutputBuffer)
{
    // Messages longer than the client ever hands over make lines of more
    // than 16 KiB: the output must come out whole and in order.
    reset_printer_state();
    auto long_msg = [](std::size_t size) {
        bytes m = make_msg(2);
        m.resize(size);
        // Nonzero filling leaves no terminator for a string that reaches this area, and four 0x01
        // bytes are a magic that no decoder claims.
        std::fill(m.begin() + off_vend, m.end(), 0x01);
        return m;
    };
    bytes quoted = long_msg(12000);
    std::memset(quoted.data() + off_file, 'f', 128);  // runs on to the end
    std::string want = " [len=12000] (reply) htype:0 hlen:0 file:\"" + std::string(128, 'f');
    // The 11764 bytes from offset 236 to the end take two characters each as ^A, so this part
    // alone is 23528 characters long.
    for (std::size_t i = off_vend; i < quoted.size(); ++i)
        want += "^A";
    want += "\"[|bootp]";
    std::string got = decode(quoted);
    // Comparing inside EXPECT_TRUE keeps a failure down to the two sizes instead of printing both
    // long strings.
    EXPECT_TRUE(got == want) << got.size() << " characters, not " << want.size();

    want = " [len=8192] (reply) htype:0 hlen:0 vend-unknown";
    // Here file is empty, so the bytes come from the hex dump: 7956 of them at three characters
    // each, 23868 in all.
    for (std::size_t i = off_vend; i < 8192; ++i)
        want += ".01";
    got = decode(long_msg(8192));
    EXPECT_TRUE(got == want) << got.size() << " characters, not " << want.size();
}

TEST(BootpPrint, VendorAreaRulesAndLengthNote)
{
    reset_printer_state();
    // An unknown magic with a nonzero last byte shows every byte of the area,
    // so the number of bytes shown is the vendor length handed over.
    for (const std::size_t total : {300u, 336u, 548u, 1024u}) {
        SCOPED_TRACE(total);
        bytes m(total, 0);
        m[0] = 2;
        m[off_vend] = 0x01;
        // Without this last nonzero byte the trailing zeros would be cut to "...", whose dots
        // would also upset the count below.
        m[total - 1] = 0x7e;
        const std::string out = decode(m);
        const std::string note = total == 300 ? "" : " [len=" + std::to_string(total) + "]";
        EXPECT_TRUE(out.starts_with(note + " (reply) htype:0 hlen:0 vend-unknown.01.00")) << out;
        // A dumped byte brings one dot, and no address is set that could add more. For 300 bytes
        // that makes 64 dots, for 1024 it makes 788.
        EXPECT_EQ(static_cast<std::size_t>(std::count(out.begin(), out.end(), '.')), total - off_vend);
    }
    vflag = 0;
    EXPECT_EQ(decode(make_msg(2, 0, {99, 130, 83, 99, 255})), " (reply) htype:0 hlen:0");
    EXPECT_EQ(decode(make_msg(2), 250), " [len=250] (reply) htype:0 hlen:0");  // no vend test at all
    // vflag is a global that outlives this test, so it is put back.
    vflag = 1;
}

TEST(BootpPrint, DispatchesOnTheMagicWord)
{
    reset_printer_state();
    EXPECT_EQ(decode(make_msg(2, 0, {99, 130, 83, 99})), " (reply) htype:0 hlen:0 vend-rfc1395");
    EXPECT_EQ(decode(make_msg(2, 0, {'O', 'R', 'B', 0})), " (reply) htype:0 hlen:0 vend-orb");
    // The fourth byte belongs to the magic: with 1 in place of 0 the area falls through to the hex
    // dump, where the 60 zeros after it shrink to one 00 and dots.
    EXPECT_EQ(decode(make_msg(2, 0, {'O', 'R', 'B', 1})), " (reply) htype:0 hlen:0 vend-unknown.4F.52.42.01.00...");
}

TEST(Printfn, EscapesAndBounds)
{
    struct esc_case {
        std::uint8_t in;
        const char *out;
    };
    // A set high bit gives M- and is then dropped; a control character is shown as ^ and the byte
    // with 0x40 flipped. So 0x0a gives ^J, 0x7f gives ^?, and 0x80 gives M-^@.
    constexpr esc_case cases[] = {
        {0x41, "\"A\""},  {0x20, "\" \""},    {0x0a, "\"^J\""},  {0x01, "\"^A\""},   {0x1f, "\"^_\""},
        {0x7f, "\"^?\""}, {0x80, "\"M-^@\""}, {0xc1, "\"M-A\""}, {0xff, "\"M-^?\""}, {0xa0, "\"M- \""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(int{c.in});
        const std::uint8_t buf[1] = {c.in};
        // The start value is neither of the two results, 0 for a zero byte found and 1 for the end
        // reached first.
        int r = -1;
        EXPECT_EQ(capture([&] { r = printfn(buf, buf + 1); }), c.out);
        EXPECT_EQ(r, 1);
    }
    const std::uint8_t z[2] = {0, 'x'};
    int r = -1;
    // The range is empty although z[0] is a zero byte: the result 1 shows that the bound is tested
    // before the byte.
    EXPECT_EQ(capture([&] { r = printfn(z, z); }), "\"\"");
    EXPECT_EQ(r, 1);
    EXPECT_EQ(capture([&] { r = printfn(z, z + 2); }), "\"\"");
    EXPECT_EQ(r, 0);
    const std::uint8_t ab[3] = {'a', 'b', 0};
    EXPECT_EQ(capture([&] { r = printfn(ab, ab + 3); }), "\"ab\"");
    EXPECT_EQ(r, 0);
}

TEST(HexPrint, CountsAndSeparators)
{
    const std::uint8_t b[3] = {0x00, 0xab, 0x0f};
    EXPECT_EQ(capture([&] { hex_print(b, 1); }), "00");
    EXPECT_EQ(capture([&] { hex_print(b, 3); }), "00.AB.0F");
    EXPECT_EQ(capture([&] { hex_print(b, 0); }), "");
    // A negative count prints nothing, just like 0.
    EXPECT_EQ(capture([&] { hex_print(b, -5); }), "");
}

TEST(IpaddrString, MatchesInetNtopAndIsOverwritten)
{
    const std::uint8_t addrs[][4] = {{0, 0, 0, 0}, {192, 0, 2, 1}, {255, 255, 255, 255}, {10, 200, 3, 99}};
    for (const auto &a : addrs) {
        char want[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, a, want, sizeof want);
        EXPECT_STREQ(ipaddr_string(a), want);
    }
    // The returned text lives in storage that the next call reuses, so first shows the second
    // address afterwards. Callers must print or copy one result before asking for another.
    const char *first = ipaddr_string(addrs[1]);
    ipaddr_string(addrs[2]);
    EXPECT_STREQ(first, "255.255.255.255");
    // Any alignment will do.
    const std::uint8_t odd[5] = {0, 198, 51, 100, 7};
    EXPECT_STREQ(ipaddr_string(odd + 1), "198.51.100.7");
}

}  // namespace

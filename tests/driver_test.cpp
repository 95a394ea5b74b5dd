// The driver's pure steps: the exchange loop's decisions, address parsing,
// the choice of ciaddr and the request builder.
#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <utility>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "link.h"
#include "test_util.h"

namespace {

// Four different byte values, so a byte order mix-up shows: ComposeRequest passes htonl(our_xid)
// and expects 1, 2, 3, 4 in bytes 4 to 7 of the record.
constexpr std::uint32_t our_xid = 0x01020304;

// The defaults describe a datagram that answers our request, so each row of the Decide table
// spells out only what it changes. Its time, 5.0, lies before the deadline of 10.0 that the table
// uses.
loop_event datagram(int length, std::uint8_t op = 2, std::uint32_t xid = our_xid)
{
    return loop_event{false, length, op, xid, 5.0};
}

// An event with no datagram behind it: length, op and xid are zero, and only the time can matter
// to decide().
loop_event timeout_at(double now)
{
    return loop_event{true, 0, 0, 0, now};
}

// For well-formed literals only: the result of inet_aton is not looked at, and text it refuses
// would leave 0.0.0.0.
in_addr addr(const char *dotted)
{
    in_addr a{};
    inet_aton(dotted, &a);
    return a;
}

}  // namespace

TEST(Decide, DatagramsAndTimeouts)
{
    struct decide_case {
        const char *what;
        loop_event e;
        int replies, secs;
        next_step want;
    };
    // The rows sit on both sides of each bound: 299 and 300 bytes, 9.999 and 10.0 for the
    // deadline, 9 and 10 re-sends. Once the deadline has passed, a reply count above zero means
    // done even after the tenth re-send; without a reply it is resend below ten and give_up at
    // ten.
    const decide_case cases[] = {
        {"failed receive", datagram(-1), 0, 0, next_step::ignore},
        {"empty datagram", datagram(0), 0, 0, next_step::ignore},
        {"1 byte is short", datagram(1), 0, 0, next_step::short_packet},
        {"299 bytes are short", datagram(299), 0, 0, next_step::short_packet},
        {"300 bytes, op 2, our xid", datagram(300), 0, 0, next_step::count_reply},
        {"1024 bytes after a reply", datagram(1024), 1, 0, next_step::count_reply},
        {"another xid", datagram(300, 2, our_xid + 1), 0, 0, next_step::print_stray},
        {"xid differing in its first byte", datagram(300, 2, our_xid ^ 0x80), 0, 0, next_step::print_stray},
        {"our own request echoed", datagram(300, 1), 0, 0, next_step::print_stray},
        {"op 3", datagram(300, 3), 0, 0, next_step::print_stray},
        // The deadline is 10.0 in every row.
        {"woke a little early", timeout_at(9.999), 0, 0, next_step::wait},
        {"woke early after a reply", timeout_at(9.999), 1, 0, next_step::wait},
        {"quiet second, no reply", timeout_at(10.0), 0, 0, next_step::resend},
        {"ninth re-send done", timeout_at(10.5), 0, 9, next_step::resend},
        {"tenth re-send done", timeout_at(10.0), 0, 10, next_step::give_up},
        {"quiet second after a reply", timeout_at(10.0), 1, 0, next_step::done},
        {"reply after the last re-send", timeout_at(10.0), 2, 10, next_step::done},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The fields are the xid, the replies so far, the re-sends so far and the deadline.
        const loop_state st{our_xid, c.replies, c.secs, 10.0};
        EXPECT_EQ(decide(c.e, st), c.want);
    }
}

TEST(ParseAddress, WholeTextOnly)
{
    struct parse_case {
        const char *text;
        bool ok;
        const char *dotted;
    };
    // The accepted forms are those of inet_aton. 0x63825363 is one 32-bit number whose bytes are
    // 99, 130, 83 and 99; in 010.1 the leading zero makes 010 octal 8, and the last part fills the
    // remaining three bytes, giving 8.0.0.1. The rows with a blank or newline after the address
    // matter because glibc's inet_aton accepts those by itself.
    const parse_case cases[] = {
        {"127.0.0.1", true, "127.0.0.1"}, {"0x63825363", true, "99.130.83.99"},
        {"0", true, "0.0.0.0"},           {"010.1", true, "8.0.0.1"},
        {"1.2.3.4 junk", false, nullptr}, {"1.2.3.4 ", false, nullptr},
        {"1.2.3.4\n", false, nullptr},    {"1.2.3.4x", false, nullptr},
        {"10.0.0.300", false, nullptr},   {"", false, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        in_addr got{};
        ASSERT_EQ(parse_address(c.text, &got), c.ok);
        // Rejected rows carry a null dotted text, which must not reach EXPECT_STREQ.
        if (c.ok) {
            EXPECT_STREQ(inet_ntoa(got), c.dotted);
        }
    }
}

TEST(UseRouteAddress, OnlyForLoopbackNameAndRemoteServer)
{
    struct route_case {
        const char *own, *server;
        bool want;
    };
    const route_case cases[] = {
        {"127.0.1.1", "198.51.100.1", true},  // Debian's own-name entry
        {"127.0.0.1", "10.0.0.1", true},
        {"127.255.255.254", "128.0.0.1", true},
        {"127.0.1.1", "127.0.0.1", false},  // a server on loopback gets loopback
        {"127.0.1.1", "127.9.9.9", false},
        {"198.51.100.20", "198.51.100.1", false},
        {"126.255.255.255", "198.51.100.1", false},
        {"198.51.100.20", "127.0.0.1", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.own) + " -> " + c.server);
        EXPECT_EQ(use_route_address(addr(c.own), addr(c.server)), c.want);
    }
}

TEST(ComposeRequest, FieldsMagicAndEndTag)
{
    alignas(std::max_align_t) std::array<std::uint8_t, bootp_max_len> buf{};  // as malloc gives the client
    // Filled with a nonzero byte so that any byte of the record the builder forgets to clear
    // differs from the zeros in want.
    buf.fill(0xee);
    options opt;
    opt.bootfile = "pxelinux.0";
    compose_request(buf.data(), opt, htonl(our_xid), addr("198.51.100.20"));
    // The whole 300-byte record is compared, not just the fields set below, so a stray write
    // anywhere in it fails too.
    bytes want(300, 0);
    want[0] = 1;
    want[4] = 1, want[5] = 2, want[6] = 3, want[7] = 4;
    want[12] = 198, want[13] = 51, want[14] = 100, want[15] = 20;
    std::copy_n("pxelinux.0", 10, want.begin() + off_file);
    want[off_vend] = 99, want[off_vend + 1] = 130, want[off_vend + 2] = 83, want[off_vend + 3] = 99;
    want[off_vend + 4] = 255;
    EXPECT_EQ(bytes(buf.begin(), buf.begin() + 300), want);
    EXPECT_EQ(buf[300], 0xee);  // only a template reaches past the record

    // -m 0 leaves the vendor area all zero; hardware mode leaves ciaddr 0.
    opt.vmagic = {0, 0, 0, 0};
    // The second request goes into the same buffer without a refill. The address at byte 12 and
    // the magic and end tag from the first call are still there, so the zeros expected below show
    // that they are cleared.
    opt.hw_mode = true;
    compose_request(buf.data(), opt, htonl(our_xid), addr("198.51.100.20"));
    // In a BOOTP record bytes 1 and 2 are the hardware type and address length: 1 is Ethernet,
    // with 6-byte addresses. The first request left both at zero.
    EXPECT_EQ(buf[1], 1);
    EXPECT_EQ(buf[2], 6);
    EXPECT_EQ(bytes(buf.begin() + 12, buf.begin() + 16), bytes(4, 0));
    EXPECT_EQ(bytes(buf.begin() + off_vend, buf.begin() + 300), bytes(64, 0));
}

TEST(RequestLength, FixedUpTo64Bytes)
{
    // Past 64 vendor bytes the length is 236 plus n: 65 gives 301, 100 gives 336 and 788 gives
    // 1024. Up to 64 it stays at 300, since 236 + 64 is 300.
    const std::pair<ssize_t, int> cases[] = {{0, 300}, {2, 300}, {64, 300}, {65, 301}, {100, 336}, {788, 1024}};
    for (const auto &[n, want] : cases)
        EXPECT_EQ(request_length(n), want) << n;
}

TEST(ComposeRequest, EndTagFollowsAnyNonzeroMagic)
{
    // Each byte of the magic counts on its own.
    const std::array<std::uint8_t, 4> magics[] = {{0, 0, 0, 1}, {0, 0, 1, 0}, {0, 1, 0, 0}, {1, 0, 0, 0}};
    for (const auto &m : magics) {
        // Starts out zeroed, so the 255 checked below can only have been written by
        // compose_request.
        alignas(std::max_align_t) std::array<std::uint8_t, bootp_max_len> buf{};
        options opt;
        opt.vmagic = m;
        compose_request(buf.data(), opt, 0, in_addr{});
        // The casts to int make the failure text show numbers; a uint8_t would be streamed as a
        // character.
        EXPECT_EQ(buf[off_vend + 4], 255) << int(m[0]) << "." << int(m[1]) << "." << int(m[2]) << "." << int(m[3]);
    }
}

TEST(ReadTemplate, PiecesFromAPipeStopAtTheCap)
{
    // Pieces that together pass the cap: exactly vend_max_len bytes land,
    // in order, in a buffer of exactly that size.
    for (const std::size_t piece : {1UL, 100UL, 787UL, 789UL}) {
        SCOPED_TRACE(piece);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        // The writer is a process of its own so that the reader meets the data in pieces, with
        // pauses, as from a slow program at the other end of a pipe.
        const pid_t writer = fork();
        ASSERT_GE(writer, 0);
        if (writer == 0) {
            // The parent must hold the only read end. Once it closes that end, a further write
            // here fails or ends this process by SIGPIPE; either way the writer stops.
            close(fds[0]);
            std::uint8_t chunk[1000];
            std::size_t sent = 0;
            while (sent < 1000) {
                // The last piece is cut to what is left of the 1000 bytes: with pieces of 787 the
                // second one is 213 long.
                const std::size_t len = std::min(piece, 1000 - sent);
                // The byte at stream position i is i * 7 modulo 256, counted across pieces, so a
                // piece stored at the wrong offset shows in the check below.
                for (std::size_t i = 0; i < len; ++i)
                    chunk[i] = static_cast<std::uint8_t>((sent + i) * 7);
                if (write(fds[1], chunk, len) != static_cast<ssize_t>(len))
                    _exit(0);  // the reader stopped at the cap
                sent += len;
                usleep(200);
            }
            // _exit rather than a return, or the child would go on to run the rest of the tests as
            // a second test program.
            _exit(0);
        }
        // With the parent's copy of the write end closed, the child's is the last, so the reader
        // would see end of file if the writer ended early.
        close(fds[1]);
        // On the heap at exactly the cap, so that a memory checker can catch even one byte written
        // past it.
        auto *vend = new std::uint8_t[vend_max_len];
        const ssize_t got = read_template(fds[0], vend);
        // Closed before the wait, so that a writer still sending ends early instead of sending out
        // its 1000 bytes.
        close(fds[0]);
        waitpid(writer, nullptr, 0);
        EXPECT_EQ(got, vend_max_len);
        bool in_order = true;
        for (int i = 0; i < vend_max_len; ++i)
            in_order = in_order && vend[i] == static_cast<std::uint8_t>(i * 7);
        EXPECT_TRUE(in_order);
        delete[] vend;
    }
}

TEST(PortHolders, ProcNetUdpLines)
{
    struct line_case {
        const char *line;
        bool ok;
        int port;
        unsigned long inode;
    };
    // Ports are hexadecimal: 0044 is 68 and 0035 is 53. The port wanted is the local one, so the
    // row connected to 0043 (67) must still give 68. The inode comes after the uid and the
    // timeout; the row with uid 101 and inode 99 tells those columns apart. The heading, a line
    // cut off before the inode and an empty line are refused.
    const line_case cases[] = {
        {"   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref "
         "pointer drops\n",
         false, 0, 0},
        {"  523: 00000000:0044 00000000:0000 07 00000000:00000000 00:00000000 00000000     0        0 40213 2 "
         "0000000000000000 0\n",
         true, 68, 40213},
        // dhcpcd: the leased address; NetworkManager: connected to the server's port 67.
        {" 1190: 1464A8C6:0044 0164A8C6:0043 01 00000000:00000000 00:00000000 00000000     0        0 7 2 "
         "0000000000000000 0\n",
         true, 68, 7},
        {"   12: 0100007F:0035 00000000:0000 07 00000000:00000000 00:00000000 00000000   101        0 99 2 "
         "0000000000000000 0\n",
         true, 53, 99},
        // /proc/net/udp6: an IPv6 socket on [::]:68 takes IPv4 datagrams too.
        {"  301: 00000000000000000000000000000000:0044 00000000000000000000000000000000:0000 07 "
         "00000000:00000000 00:00000000 00000000     0        0 5150 2 0000000000000000 0\n",
         true, 68, 5150},
        {"  523: 00000000:0044 00000000:0000\n", false, 0, 0},
        {"", false, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        // Start values that no accepted row expects, so a result that was never stored cannot
        // pass.
        int port = -1;
        unsigned long inode = 1;
        ASSERT_EQ(parse_udp_socket_line(c.line, &port, &inode), c.ok);
        if (c.ok) {
            EXPECT_EQ(port, c.port);
            EXPECT_EQ(inode, c.inode);
        }
    }
}

// A loop that fell behind reads what is queued before it acts on its
// deadline, and no more than its bound: a flood cannot hold it off.
TEST(TakeQueued, ReadsWhatIsQueuedUpToItsBound)
{
    REQUIRE_NETNS();
    for (const int queued : {0, 1, max_queued - 1, max_queued, max_queued + 1}) {
        SCOPED_TRACE(queued);
        const int s = socket(AF_INET, SOCK_DGRAM, 0);
        const int out = socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(s, 0);
        // 16 MiB, so that the kernel drops none of the datagrams before the loop reads them.
        // SO_RCVBUFFORCE may go past the system-wide limit but needs the network admin capability.
        const int room = 16 << 20;
        ASSERT_EQ(setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room), 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(s, reinterpret_cast<const sockaddr *>(&sin), sizeof sin), 0);
        // The socket was bound to port 0, so the kernel picked the port; sin is read back to learn
        // where to send.
        socklen_t len = sizeof sin;
        ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr *>(&sin), &len), 0);
        for (int i = 0; i < queued; ++i)  // empty datagrams: read and ignored
            ASSERT_EQ(sendto(out, "", 0, 0, reinterpret_cast<const sockaddr *>(&sin), sizeof sin), 0);
        // Static because the global rcvbuf still points here after the test has ended.
        static std::uint8_t buf[bootp_max_len];
        rcvbuf = buf;
        port_bound = true;
        link_fd = -1;
        loop_state st{0, 0, 0, 0};
        EXPECT_EQ(take_queued(s, st), std::min(queued, max_queued));
        std::uint8_t left = 0;
        // An empty datagram still waiting makes recv return 0, and an empty queue makes it return
        // -1. Only the round with max_queued + 1 leaves one behind.
        EXPECT_EQ(recv(s, &left, 1, MSG_DONTWAIT), queued > max_queued ? 0 : -1);  // the rest waits
        // A global, put back so that later tests do not start with the port marked as bound.
        port_bound = false;
        close(s);
        close(out);
    }
}

TEST(PortHolders, DescribedWithinTheBuffer)
{
    // The second holder has no name, which is described as "a program".
    const port_holder two[] = {{412, "dhclient"}, {9, ""}};
    char text[64];
    describe_holders(two, 2, text, sizeof text);
    EXPECT_STREQ(text, "dhclient (pid 412), a program (pid 9)");
    describe_holders(two, 0, text, sizeof text);
    EXPECT_STREQ(text, "another program");
    // Cut short, still a NUL-ended text.
    std::array<char, 12> small{};
    // The call is told of only 11 of the 12 bytes, so the last one must keep its 'x'. Ten
    // characters, "dhclient (", and the NUL fill those 11.
    small.fill('x');
    describe_holders(two, 2, small.data(), small.size() - 1);
    EXPECT_EQ(small.back(), 'x');
    EXPECT_STREQ(small.data(), "dhclient (");
}

// A process names itself (prctl, or the name of a link to its binary): on
// a root run's terminal its bytes would be commands.
TEST(PortHolders, NamesFromProcAreEscaped)
{
    // Control bytes become a caret and the byte with 0x40 flipped: 0x1b gives ^[, 0x07 gives ^G
    // and 0x7f gives ^?. Bytes from 0x80 up get M- and then the byte less 0x80: 0xc3 gives M-C and
    // 0xa9 gives M-).
    const port_holder odd[] = {{7, "\x1b]0;pwn\x07x"}, {8, "caf\xc3\xa9\x7f"}};
    char text[160];
    describe_holders(odd, 2, text, sizeof text);
    EXPECT_STREQ(text, "^[]0;pwn^Gx (pid 7), cafM-CM-)^? (pid 8)");
    // Cut only at a whole escape.
    char small[4];
    // 'a', the two characters of the escape and the NUL fill the 4 bytes exactly. With "ab" in
    // front the escape would need a fifth byte, so it is left out whole rather than leaving a lone
    // caret.
    escape_text("a\x1b", small, sizeof small);
    EXPECT_STREQ(small, "a^[");
    escape_text("ab\x1b", small, sizeof small);
    EXPECT_STREQ(small, "ab");
}

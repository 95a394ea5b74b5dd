// The report facility and the system-log client, against a UDP listener on
// port 514 inside the test program's private network namespace.
#include <cerrno>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_util.h"

namespace {

struct log_listener {
    int fd = -1;
    log_listener()
    {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(514);
        if (bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~log_listener()
    {
        if (fd >= 0)
            close(fd);
    }
    // Every datagram that arrives within a short wait.
    std::vector<std::string> take()
    {
        std::vector<std::string> got;
        pollfd p{fd, POLLIN, 0};
        while (poll(&p, 1, 100) == 1) {
            char buf[4096];
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n < 0)
                break;
            got.emplace_back(buf, static_cast<std::size_t>(n));
        }
        return got;
    }
};

// The log client and report facility as they are at program start.
void reset_diag()
{
    if (log_file >= 0)
        close(log_file);
    log_file = -1;
    log_stat = 0;
    log_tag = "syslog";
    log_facility = log_fac_user;
    log_mask = 0xff;
    log_connected = 0;
    std::memset(&syslog_addr, 0, sizeof syslog_addr);
    stderr_only = 1;
    debug = 1;
    progname = "cfgprobe";
}

std::string capture_stderr(const std::function<void()> &fn)
{
    testing::internal::CaptureStderr();
    fn();
    return testing::internal::GetCapturedStderr();
}

// "<pri>Mmm dd hh:mm:ss " then the rest.
const std::regex header_re(R"(<(\d+)>[A-Z][a-z]{2} [ 1-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-5][0-9] (.*))");

std::string after_header(const std::string &dgram, int want_pri)
{
    std::smatch m;
    if (!std::regex_match(dgram, m, header_re))
        return "bad header: " + dgram;
    if (std::stoi(m[1]) != want_pri)
        return "priority " + m[1].str();
    return m[2];
}

TEST(Report, LabelsAndClamping)
{
    reset_diag();
    struct label_case {
        int level;
        const char *label;
    };
    constexpr label_case cases[] = {
        {-1, "level(?): "}, {0, "emerg(0): "}, {1, "alert(1): "}, {2, "crit(2):  "},
        {3, "error(3): "},  {4, "warn(4):  "}, {5, "note(5):  "}, {6, "info(6):  "},
        {7, "debug(7): "},  {8, "level(?): "}, {9, "level(?): "}, {1000, "level(?): "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.level);
        EXPECT_EQ(capture_stderr([&] { report(c.level, "ioctl %s", "SIOCGIFCONF"); }),
                  std::string("cfgprobe: ") + c.label + " ioctl SIOCGIFCONF\n");
    }
}

TEST(Report, CutsAt127Characters)
{
    reset_diag();
    const std::string long_text(200, 'r');
    EXPECT_EQ(capture_stderr([&] { report(6, "%s", long_text.c_str()); }),
              "cfgprobe: info(6):   " + std::string(127, 'r') + "\n");
    EXPECT_EQ(std::strlen(report_buf), 127u);
}

TEST(Report, StderrOnlyAtStart)
{
    REQUIRE_NETNS();
    reset_diag();
    log_listener l;
    ASSERT_GE(l.fd, 0);
    debug = 0;
    EXPECT_EQ(capture_stderr([] { report(3, "x"); }), "cfgprobe: error(3):  x\n");
    EXPECT_TRUE(l.take().empty());
    EXPECT_EQ(log_file, -1);
}

TEST(Report, SystemLogMode)
{
    REQUIRE_NETNS();
    reset_diag();
    log_listener l;
    ASSERT_GE(l.fd, 0);
    report_init(0);
    EXPECT_GE(log_file, 0);  // LOG_NDELAY: made and connected at once
    EXPECT_EQ(log_connected, 1);
    const std::string tag = "cfgprobe[" + std::to_string(getpid()) + "]: ";

    debug = 2;
    EXPECT_EQ(capture_stderr([] { report(3, "50%% done %s", "%d%n"); }), "");
    debug = 3;
    EXPECT_EQ(capture_stderr([] { report(1000, "both"); }), "cfgprobe: level(?):  both\n");
    const auto got = l.take();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(after_header(got[0], 27), tag + "50% done %d%n");  // '%' arrives as it is
    EXPECT_EQ(after_header(got[1], 0x18), tag + "both");         // 8 | 0x18 is 0x18

    report_init(1);
    EXPECT_EQ(capture_stderr([] { report(3, "back"); }), "cfgprobe: error(3):  back\n");
    EXPECT_TRUE(l.take().empty());
    EXPECT_STREQ(get_errmsg(), std::strerror(errno));
}

TEST(Syslog, PrioritiesAndMask)
{
    REQUIRE_NETNS();
    reset_diag();
    log_listener l;
    ASSERT_GE(l.fd, 0);

    syslog(0x400, "invalid");
    syslog(0x3 | 0x800, "invalid");
    EXPECT_EQ(log_file, -1);  // dropped before any socket was made
    syslog(3, "three");
    syslog(0x1b, "daemon three");
    auto got = l.take();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(after_header(got[0], 11), "syslog: three");
    EXPECT_EQ(after_header(got[1], 27), "syslog: daemon three");

    EXPECT_EQ(setlogmask(0), 0xff);
    EXPECT_EQ(setlogmask(0x08), 0xff);
    EXPECT_EQ(setlogmask(0), 0x08);
    syslog(4, "masked");
    syslog(3, "kept");
    got = l.take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(after_header(got[0], 11), "syslog: kept");
}

TEST(Syslog, OpenlogRules)
{
    REQUIRE_NETNS();
    reset_diag();
    log_listener l;
    ASSERT_GE(l.fd, 0);

    openlog("probe", log_opt_pid, log_fac_daemon);
    EXPECT_EQ(log_file, -1);  // no LOG_NDELAY: no socket yet
    openlog(nullptr, 0, 7);   // level bits only: facility kept
    openlog(nullptr, 0, 0x400);
    openlog(nullptr, 0, 0);
    EXPECT_STREQ(log_tag, "probe");
    EXPECT_EQ(log_facility, log_fac_daemon);
    EXPECT_EQ(log_stat, 0);
    EXPECT_EQ(log_file, -1);

    syslog(6, "first");
    EXPECT_GE(log_file, 0);
    EXPECT_EQ(log_connected, 1);
    EXPECT_EQ(log_stat, log_opt_ndelay);  // kept from the first message on
    syslog(6, "second");
    closelog();
    EXPECT_EQ(log_file, -1);
    syslog(6, "after close");
    const auto got = l.take();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(after_header(got[0], 30), "probe: first");
    EXPECT_EQ(after_header(got[2], 30), "probe: after close");
    EXPECT_GE(log_file, 0);
}

TEST(Syslog, PercentMUsesTheErrnoAtEntry)
{
    reset_diag();
    // A descriptor that is not open: connecting it inside the call sets
    // errno to EBADF, but %m must still show the caller's error.
    log_file = 900;
    log_stat = log_opt_perror;
    errno = ENOENT;
    const std::string echo = capture_stderr([] { syslog(3, "open: %m (%d)", 7); });
    EXPECT_TRUE(echo.ends_with("syslog: open: No such file or directory (7)\r\n")) << echo;
    log_file = -1;
}

TEST(Syslog, PerrorEchoAndBounds)
{
    REQUIRE_NETNS();
    reset_diag();
    log_listener l;
    ASSERT_GE(l.fd, 0);
    openlog("t", log_opt_perror | log_opt_pid, 0);
    const std::string echo = capture_stderr([] { syslog(5, "hello %s", "world"); });
    auto got = l.take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(echo, got[0] + "\r\n");  // exactly the datagram, then CR LF
    EXPECT_EQ(after_header(got[0], 13), "t[" + std::to_string(getpid()) + "]: hello world");

    openlog("t", 0, 0);
    const std::string huge(3000, 'h');
    syslog(5, "%s", huge.c_str());
    const std::string long_fmt(1100, 'f');
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    syslog(5, long_fmt.c_str());
#pragma GCC diagnostic pop
    got = l.take();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].size(), 2047u);
    EXPECT_TRUE(got[0].ends_with("hhhh"));
    EXPECT_EQ(after_header(got[1], 13), "t: " + std::string(1023, 'f'));
}

TEST(Syslog, BufferLimits)
{
    REQUIRE_NETNS();
    reset_diag();
    log_listener l;
    ASSERT_GE(l.fd, 0);
    openlog("t", 0, 0);
    // "<13>", the 15-character time stamp and a blank, "t: ".
    constexpr std::size_t header = 4 + 16 + 3;
    for (const std::size_t total : {2046UL, 2047UL, 2048UL}) {
        const std::string text = std::string(total - header - 1, 'a') + "z";
        syslog(5, "%s", text.c_str());
    }
    // %m expanded into the last room of the 1024-byte format buffer.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    for (const std::size_t lead : {1020UL, 1023UL}) {
        errno = ENOENT;
        syslog(5, (std::string(lead, 'f') + "%m").c_str());
    }
#pragma GCC diagnostic pop
    const auto got = l.take();
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0].size(), 2046u);
    EXPECT_TRUE(got[0].ends_with("az"));
    EXPECT_EQ(got[1].size(), 2047u);  // the most a datagram holds
    EXPECT_TRUE(got[1].ends_with("az"));
    EXPECT_EQ(got[2].size(), 2047u);
    EXPECT_TRUE(got[2].ends_with("aa"));
    EXPECT_EQ(after_header(got[3], 13), "t: " + std::string(1020, 'f') + "No ");
    EXPECT_EQ(after_header(got[4], 13), "t: " + std::string(1023, 'f'));
}

// Each part of the header (tag, "[pid]", ": ") and the text ending one
// byte before, at and one byte after the last byte a datagram holds: the
// datagram is the whole message cut at 2047, with no NUL in it.
TEST(Syslog, EachPartAtTheLengthBound)
{
    REQUIRE_NETNS();
    reset_diag();
    log_listener l;
    ASSERT_GE(l.fd, 0);
    constexpr std::size_t max_len = 2047;
    constexpr std::size_t header = 4 + 16;  // "<13>", the time stamp and a blank
    const std::string text = "xyz";
    for (const bool with_pid : {false, true}) {
        const std::string pid = with_pid ? "[" + std::to_string(getpid()) + "]" : "";
        // Where each part ends, counted from the end of the tag.
        const std::size_t part_ends[] = {0, pid.size(), pid.size() + 2, pid.size() + 2 + text.size()};
        for (const std::size_t part_end : part_ends) {
            for (const std::size_t total : {max_len - 1, max_len, max_len + 1}) {
                const std::string tag(total - header - part_end, 't');
                SCOPED_TRACE("pid " + std::to_string(with_pid) + ", tag of " + std::to_string(tag.size()));
                openlog(tag.c_str(), with_pid ? log_opt_pid : 0, 0);
                syslog(5, "%s", text.c_str());
                const auto got = l.take();
                ASSERT_EQ(got.size(), 1u);
                const std::string whole = tag + pid + ": " + text;
                EXPECT_EQ(after_header(got[0], 13), whole.substr(0, max_len - header));
                EXPECT_EQ(got[0].find('\0'), std::string::npos);
            }
        }
    }
    closelog();
}

// The log client's state as the program starts: constant-initialised, so
// already in place when this is read, before any test changes it.
struct log_state {
    int mask, stat, facility, file, connected;
    const char *tag;
};
const log_state at_start{log_mask, log_stat, log_facility, log_file, log_connected, log_tag};

TEST(Syslog, AtStartLogsEveryPriorityAndKeepsALongTagInBounds)
{
    REQUIRE_NETNS();
    reset_diag();
    log_mask = at_start.mask;
    log_stat = at_start.stat;
    log_facility = at_start.facility;
    log_file = at_start.file;
    log_connected = at_start.connected;
    log_tag = at_start.tag;
    log_listener l;
    ASSERT_GE(l.fd, 0);
    for (int pri = 0; pri <= 7; ++pri)
        syslog(pri, "p%d", pri);
    auto got = l.take();
    ASSERT_EQ(got.size(), 8u);
    for (int pri = 0; pri <= 7; ++pri)
        EXPECT_EQ(after_header(got[static_cast<std::size_t>(pri)], 8 + pri), "syslog: p" + std::to_string(pri));

    // A tag that fills the message: "[pid]" and ": " find no room left.
    const std::string tag(2100, 't');
    openlog(tag.c_str(), log_opt_pid, 0);
    syslog(5, "lost");
    got = l.take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].size(), 2047u);
    EXPECT_TRUE(got[0].ends_with("tttt"));
    closelog();
}

TEST(Syslog, CloselogClosesAndAFailedConnectIsTriedAgain)
{
    REQUIRE_NETNS();
    reset_diag();
    openlog("t", log_opt_ndelay, 0);
    const int fd = log_file;
    ASSERT_GE(fd, 0);
    closelog();
    errno = 0;
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);

    // With loopback down the connect fails and the message is lost; once
    // it is up, the next message connects and arrives.
    const int rc = in_child_netns(
        [] {
            reset_diag();
            openlog("t", log_opt_ndelay, 0);
            if (log_file < 0 || log_connected != 0)
                return 10;
            syslog(5, "lost");
            if (log_connected != 0 || !loopback_up())
                return 11;
            log_listener l;
            syslog(5, "kept");
            const auto got = l.take();
            if (log_connected != 1 || got.size() != 1 || !got[0].ends_with("t: kept"))
                return 12;
            return 0;
        },
        false);
    EXPECT_EQ(rc, 0);
}

// With no descriptor to be had the socket cannot be made and the message
// is lost; the next message, once one can be had, makes it and arrives.
TEST(Syslog, AFailedSocketIsMadeAtTheNextMessage)
{
    REQUIRE_NETNS();
    const int rc = in_child_netns([] {
        reset_diag();
        log_listener l;
        rlimit was{};
        getrlimit(RLIMIT_NOFILE, &was);
        const int lowest = dup(0);
        close(lowest);
        const rlimit none{static_cast<rlim_t>(lowest), was.rlim_max};  // every descriptor number taken
        setrlimit(RLIMIT_NOFILE, &none);
        openlog("t", 0, 0);
        syslog(5, "lost");
        const bool lost = log_file == -1 && log_connected == 0;
        setrlimit(RLIMIT_NOFILE, &was);
        if (!lost)
            return 10;
        syslog(5, "kept");
        const auto got = l.take();
        if (log_file < 0 || log_connected != 1 || got.size() != 1 || !got[0].ends_with("t: kept"))
            return 11;
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

TEST(AddrMatchBits, CountsLeadingBits)
{
    struct match_case {
        std::uint8_t a[4], b[4];
        int bits;
    };
    constexpr match_case cases[] = {
        {{192, 0, 2, 200}, {192, 0, 2, 200}, 32}, {{192, 0, 2, 200}, {192, 0, 2, 201}, 31},
        {{192, 0, 2, 200}, {192, 0, 2, 202}, 30}, {{10, 0, 0, 1}, {10, 255, 255, 255}, 8},
        {{11, 1, 2, 3}, {10, 1, 2, 3}, 7},        {{10, 0, 0, 1}, {127, 0, 0, 1}, 1},
        {{0, 0, 0, 0}, {255, 0, 0, 0}, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(addr_match_bits(c.a, c.b), c.bits);
        EXPECT_EQ(addr_match_bits(c.b, c.a), c.bits);
    }
}

// A child holding count sockets on port 68 (beside each other), running
// this executable or, with program, that one: its pid, once they are bound.
pid_t hold_port_68(int count, const char *program = nullptr)
{
    int ready[2];
    if (pipe(ready) != 0)
        return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        for (int i = 0; i < count; ++i) {
            const int s = socket(AF_INET, SOCK_DGRAM, 0);
            const int one = 1;
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(68);
            if (s < 0 || setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
                bind(s, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0)
                _exit(1);
        }
        (void)!write(ready[1], "x", 1);
        if (program != nullptr)
            execl(program, program, "30", static_cast<char *>(nullptr));
        pause();
        _exit(0);
    }
    close(ready[1]);
    char c = 0;
    const bool bound = pid > 0 && read(ready[0], &c, 1) == 1;
    close(ready[0]);
    usleep(100000);  // past the exec
    return bound ? pid : -1;
}

void end_child(pid_t pid)
{
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// More sockets on the port than the list holds: as many as it holds, and
// their one holder; our own executable is another run, another program is
// not.
int port_holders_found()
{
    const pid_t ours = hold_port_68(20);
    if (ours < 0)
        return 10;
    const int sockets = find_port_holders(68, 0);
    const bool one_run = holder_count == 1 && holders[0].pid == ours && holder_is_run(holders[0]);
    end_child(ours);
    if (sockets != 16)
        return 11;
    if (!one_run)
        return 12;
    const pid_t other = hold_port_68(1, "/bin/sleep");
    if (other < 0)
        return 13;
    find_port_holders(68, 0);
    const bool another_program = holder_count == 1 && holders[0].pid == other && !holder_is_run(holders[0]);
    end_child(other);
    return another_program ? 0 : 14;
}

TEST(PortHolders, AsManySocketsAsTheListHoldsAndWhoRunsThem)
{
    REQUIRE_NETNS();
    SKIP_WHERE_EMULATED("another process's /proc/PID/exe (the emulator's own)");
    const int status = in_child_netns(port_holders_found);
    if (status == -1)
        GTEST_SKIP() << "network namespaces are not permitted here; socket test skipped";
    EXPECT_EQ(status, 0);
}

TEST(Getether, FailsAndTouchesNothing)
{
    unsigned char buf[16];
    std::memset(buf, 0xa5, sizeof buf);
    EXPECT_EQ(getether("lo", buf), -1);
    EXPECT_EQ(getether(nullptr, buf), -1);
    for (unsigned char c : buf)
        EXPECT_EQ(c, 0xa5);
}

}  // namespace

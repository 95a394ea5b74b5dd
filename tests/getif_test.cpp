// Interface lookup against interfaces made in a fresh namespace per case.
#include <cstdlib>
#include <cstring>
#include <string>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include "test_util.h"

namespace {

// In a new namespace: run the ip commands, then getif for each server in
// turn on one socket (an empty server means a null address; a leading '!'
// means an unusable socket). Returns "name|name|...;stderr".
std::string lookup(const std::string &ip_cmds, const std::vector<std::string> &servers)
{
    int fds[2];
    if (pipe(fds) != 0)
        return "pipe failed";
    const int rc = in_child_netns([&] {
        close(fds[0]);
        ifc.ifc_len = 0;
        if (!ip_cmds.empty() && std::system((ip_cmds + " >/dev/null 2>&1").c_str()) != 0)
            return 2;
        const int s = socket(AF_INET, SOCK_DGRAM, 0);
        progname = "cfgprobe";
        testing::internal::CaptureStderr();
        std::string out;
        for (const auto &server : servers) {
            const bool bad_socket = server.starts_with("!");
            in_addr a{};
            inet_pton(AF_INET, server.c_str() + (bad_socket ? 1 : 0), &a);
            const ifreq *r = getif(bad_socket ? -1 : s, server.empty() ? nullptr : &a);
            out += (r != nullptr ? r->ifr_name : "(null)");
            out += "|";
        }
        out += ";" + testing::internal::GetCapturedStderr();
        (void)!write(fds[1], out.data(), out.size());
        return 0;
    });
    close(fds[1]);
    std::string got;
    char buf[512];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
        got.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    if (rc == -1)
        return "no namespace";
    return rc == 0 ? got : "child failed " + std::to_string(rc);
}

// if1 and if2, listed in that order: the peer made by "peer name" gets the
// lower interface index.
std::string veths(const char *a1, const char *a2)
{
    return std::string("ip link add if2 type veth peer name if1 && ip addr add ") + a1 + "/24 dev if1 && ip addr add " +
           a2 + "/24 dev if2 && ip link set if1 up && ip link set if2 up";
}

// lo's own 127.0.0.1, then addresses on lo labelled lo:2, lo:3 ... in
// that order, so that the list holds 1 + addrs.size() records.
std::string records(const std::vector<std::string> &addrs)
{
    std::string cmds = "true";
    for (std::size_t i = 0; i < addrs.size(); ++i)
        cmds += " && ip addr add " + addrs[i] + "/24 dev lo label lo:" + std::to_string(i + 2);
    return cmds;
}

// Record k of `total`: the only one to share 10.0.0.2's first byte unless
// another is given; the rest are 172.16.x.1.
std::string list_with(int total, int k, const char *addr, int k2 = 0, const char *addr2 = nullptr)
{
    std::vector<std::string> addrs;
    for (int r = 2; r <= total; ++r)
        addrs.push_back(r == k ? addr : r == k2 ? addr2 : "172.16." + std::to_string(r) + ".1");
    return records(addrs);
}

TEST(Getif, TheListHoldsTenRecords)
{
    REQUIRE_NETNS();
    struct bound_case {
        const char *what;
        std::string cmds;
        const char *want;
    };
    const bound_case cases[] = {
        {"9 records: the ninth is seen", list_with(9, 9, "10.0.0.1"), "lo:9|;"},
        {"10 records: the tenth is seen", list_with(10, 10, "10.0.0.1"), "lo:10|;"},
        {"11 records: the eleventh is not", list_with(11, 11, "10.0.0.1"), "(null)|;"},
        {"11 records: the tenth's 15 bits win over the unseen eleventh's 31",
         list_with(11, 10, "10.1.0.1", 11, "10.0.0.3"), "lo:10|;"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(lookup(c.cmds, {"10.0.0.2"}), c.want);
    }
}

TEST(Getif, ChoosesTheLongestMatch)
{
    REQUIRE_NETNS();
    struct getif_case {
        const char *what;
        std::string cmds;
        std::vector<std::string> servers;
        const char *want;
    };
    const getif_case cases[] = {
        {"31 bits beat 30", veths("198.51.100.201", "198.51.100.202"), {"198.51.100.200"}, "if1|;"},
        {"in either order", veths("198.51.100.202", "198.51.100.201"), {"198.51.100.200"}, "if2|;"},
        {"an exact match scores 32", veths("198.51.100.201", "198.51.100.202"), {"198.51.100.202"}, "if2|;"},
        {"equal counts: the first record wins", veths("10.128.0.1", "10.192.0.1"), {"10.0.0.1"}, "if1|;"},
        {"equal counts, other order", veths("10.192.0.1", "10.128.0.1"), {"10.0.0.1"}, "if1|;"},
        {"8 bits are enough", veths("10.255.255.255", "172.16.0.1"), {"10.0.0.1"}, "if1|;"},
        {"7 bits are not", veths("10.1.2.3", "172.16.0.1"), {"11.1.2.3"}, "(null)|;"},
        {"loopback alone never matches 10.0.0.1", "", {"10.0.0.1", "127.0.0.1"}, "(null)|lo|;"},
        {"null address: no fetch, no report; a later call still fetches", "", {"", "127.0.0.1"}, "(null)|lo|;"},
        {"the list is fetched once and kept",
         veths("198.51.100.201", "198.51.100.202"),
         {"198.51.100.202", "!198.51.100.202", "!198.51.100.201"},
         "if2|if2|if1|;"},
        {"a failed fetch is reported; the next call asks again",
         "",
         {"!127.0.0.1", "127.0.0.1"},
         "(null)|lo|;cfgprobe: error(3):  ioctl SIOCGIFCONF\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(lookup(c.cmds, c.servers), c.want);
    }
}

}  // namespace

/*
 * Builds test messages, runs functions in separate network namespaces and starts the test program.
 * main() sets netns_ready before any test runs, and REQUIRE_NETNS reads it to skip socket tests. A
 * new namespace has its loopback down, so both main() and in_child_netns() call loopback_up()
 * after unshare().
 */
#include "test_util.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

bool netns_ready = false;
const char *netns_missing = "network namespaces are not permitted here";

bytes make_msg(std::uint8_t op, std::uint32_t xid, const bytes &vend)
{
    // A vendor area longer than 64 bytes makes the message longer than 300.
    bytes m(std::max<std::size_t>(300, off_vend + vend.size()), 0);
    m[0] = op;
    m[4] = static_cast<std::uint8_t>(xid >> 24);
    m[5] = static_cast<std::uint8_t>(xid >> 16);
    m[6] = static_cast<std::uint8_t>(xid >> 8);
    m[7] = static_cast<std::uint8_t>(xid);
    std::copy(vend.begin(), vend.end(), m.begin() + off_vend);
    return m;
}

bool loopback_up()
{
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0)
        return false;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", sizeof ifr.ifr_name - 1);
    // The flags are read first because setting them replaces the whole set.
    bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    ok = ok && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    close(s);
    return ok;
}

int in_child_netns(const std::function<int()> &fn, bool lo_up)
{
    // Text still buffered at the fork could otherwise be written by both processes.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        if (unshare(CLONE_NEWNET) != 0 || (lo_up && !loopback_up()))
            _exit(111);
        _exit(fn());
    }
    int status = 0;
    if (waitpid(pid, &status, 0) < 0 || !WIFEXITED(status))
        return -1;
    // 111 is reserved for a failed setup, so fn must not return it.
    return WEXITSTATUS(status) == 111 ? -1 : WEXITSTATUS(status);
}

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    // One private network namespace for the whole test program: sockets
    // opened by the tests can reach nothing but this namespace's loopback.
    // A package build makes none: it is not root on a build daemon.
    const char *package_build = std::getenv("CFGPROBE_PACKAGE_BUILD");
    if (package_build != nullptr && std::strcmp(package_build, "1") == 0)
        netns_missing = "a package build (debian/rules) makes no namespaces";
    else
        netns_ready = unshare(CLONE_NEWNET) == 0 && loopback_up();
    return RUN_ALL_TESTS();
}

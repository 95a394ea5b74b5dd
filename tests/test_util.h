// Helpers shared by the unit tests.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cfgprobe.h"
#include "hex.h"

using bytes = std::vector<std::uint8_t>;

// True when main() moved the test process into a private network namespace
// with loopback up; tests that open sockets skip otherwise, saying why.
extern bool netns_ready;
extern const char *netns_missing;
#define REQUIRE_NETNS()                                                                                                \
    do {                                                                                                               \
        if (!netns_ready)                                                                                              \
            GTEST_SKIP() << netns_missing << "; socket test skipped";                                                  \
    } while (0)

// Under an emulator (tools/test-arch sets CFGPROBE_EMULATED), where what the
// test asks of the kernel does not come back as the kernel gives it.
#define SKIP_WHERE_EMULATED(what)                                                                                      \
    do {                                                                                                               \
        if (const char *emulator = std::getenv("CFGPROBE_EMULATED"))                                                   \
            GTEST_SKIP() << emulator << " does not pass on " << what << " as the kernel gives it: test skipped";       \
    } while (0)

// Run fn with stdout captured and return what it printed.
inline std::string capture(const std::function<void()> &fn)
{
    testing::internal::CaptureStdout();
    fn();
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// The printer state as the driver leaves it before printing a message.
inline void reset_printer_state()
{
    static const std::uint8_t zero_eaddr[16]{};
    vflag = 1;
    packetp = zero_eaddr;
}

// Decode msg from an exact-size heap copy, so that a one-byte over-read is
// caught by the sanitizer build. valid < 0 means the whole message.
inline std::string decode(const bytes &msg, int valid = -1, int length = -1, int sport = 0, int dport = 0)
{
    const std::size_t n = valid < 0 ? msg.size() : static_cast<std::size_t>(valid);
    auto *copy = new std::uint8_t[n == 0 ? 1 : n];
    std::copy(msg.begin(), msg.begin() + static_cast<std::ptrdiff_t>(n), copy);
    snaplen = static_cast<int>(n);
    snapend = copy + n;
    const int len = length < 0 ? static_cast<int>(n) : length;
    std::string out = capture([&] { bootp_print(copy, len, sport, dport); });
    delete[] copy;
    return out;
}

// Run a vendor decoder over an exact-size copy of area.
inline std::string decode_area(void (*decoder)(const std::uint8_t *, int), const bytes &area)
{
    auto *copy = new std::uint8_t[area.empty() ? 1 : area.size()];
    std::copy(area.begin(), area.end(), copy);
    std::string out = capture([&] { decoder(copy, static_cast<int>(area.size())); });
    delete[] copy;
    return out;
}

// A 300-byte message with op, xid and the given vendor area (padded to 64).
bytes make_msg(std::uint8_t op = 2, std::uint32_t xid = 0, const bytes &vend = {});

// Run fn in a child process inside a fresh network namespace, with its
// loopback up unless lo_up is false; the child's exit status is returned
// (or -1 if the namespace could not be made).
int in_child_netns(const std::function<int()> &fn, bool lo_up = true);
// Bring this namespace's loopback up.
bool loopback_up();

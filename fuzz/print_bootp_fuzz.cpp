// Fuzz target: the whole printer, fed any message of up to 1024 bytes.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cfgprobe.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static bool once = [] {
        // The decode itself is what is under test, not the terminal.
        if (std::getenv("CFGPROBE_FUZZ_STDOUT") == nullptr && std::freopen("/dev/null", "w", stdout) == nullptr)
            std::abort();
        return true;
    }();
    (void)once;
    static const std::uint8_t own_eaddr[16]{};

    if (size > static_cast<std::size_t>(bootp_max_len))
        return 0;
    // An exact-size copy: one byte read past the message is a sanitizer report.
    auto *msg = static_cast<std::uint8_t *>(std::malloc(size == 0 ? 1 : size));
    if (size != 0)
        std::memcpy(msg, data, size);
    vflag = 1;
    packetp = own_eaddr;
    snaplen = static_cast<int>(size);
    snapend = msg + size;
    bootp_print(msg, static_cast<int>(size), 0, 0);
    std::putchar('\n');
    std::free(msg);
    return 0;
}

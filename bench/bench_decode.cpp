// Decode cost per reply: bootp_print over representative replies, with
// standard output sent to /dev/null. Results go to stderr (or
// --benchmark_out); --count N [LABEL] instead decodes each reply (or the
// one named) N times and exits, for instruction counting under callgrind.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "cfgprobe.h"
#include "hex.h"

namespace {

std::vector<std::uint8_t> load_hex(const std::string &name)
{
    // A failed open is not tested here: it leaves the text empty, and the check on the parsed
    // bytes then ends the process with status 2.
    std::ifstream in(std::filesystem::path(FIXTURE_DIR) / (name + ".hex"));
    std::stringstream ss;
    ss << in.rdbuf();
    const auto out = parse_hex(ss.str());
    if (out.empty()) {
        std::cerr << "fixture " << name << " not found in " << FIXTURE_DIR << "\n";
        std::exit(2);
    }
    return out;
}

struct sample {
    const char *label;
    const char *fixture;
};
// Each label serves both as the benchmark's name and as the LABEL that --count matches exactly.
constexpr sample samples[] = {
    {"bootp_300", "bootp-reply-isc-style"},
    {"dhcp_548", "dhcp-ack-548"},
    {"extended_1024", "extended-1024-tag-in-last-byte"},
    {"orb_300", "orb-reply"},
    {"raw_300", "raw-vendor-reply"},
    {"malformed_300", "malformed-option-overrun"},
};

const std::uint8_t own_eaddr[16]{};

// The printer takes its bounds and the address to compare from globals, so they are set before
// each call; snapend points into msg, which must outlive the print.
void decode_one(const std::vector<std::uint8_t> &msg)
{
    vflag = 1;
    packetp = own_eaddr;
    snaplen = static_cast<int>(msg.size());
    snapend = msg.data() + msg.size();
    std::fputs("Recvd from 198.51.100.1", stdout);
    bootp_print(msg.data(), static_cast<int>(msg.size()), 0, 0);
    std::putchar('\n');
}

void bm_decode(benchmark::State &state, const char *fixture)
{
    const auto msg = load_hex(fixture);
    // The fixture is loaded before this loop, so file reading and hex parsing stay out of the
    // timing.
    for (auto _ : state)
        decode_one(msg);
    state.SetItemsProcessed(state.iterations());
    // For a 300-byte message, 1000 iterations count as 300000 bytes.
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(msg.size()));
}

}  // namespace

int main(int argc, char **argv)
{
    if (std::freopen("/dev/null", "w", stdout) == nullptr)
        return 2;
    // Static because stdout keeps using the buffer until it is flushed at exit; setvbuf must come
    // after the reopening and before any output.
    static char outbuf[1 << 16];
    std::setvbuf(stdout, outbuf, _IOFBF, sizeof outbuf);

    if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "--count") == 0) {
        // Text that is not a number gives 0: fixtures are still loaded, but nothing is decoded.
        const long n = std::strtol(argv[2], nullptr, 10);
        for (const auto &s : samples) {
            if (argc == 4 && std::strcmp(argv[3], s.label) != 0)
                continue;
            const auto msg = load_hex(s.fixture);
            for (long i = 0; i < n; ++i)
                decode_one(msg);
        }
        return 0;
    }

    for (const auto &s : samples)
        benchmark::RegisterBenchmark(s.label, bm_decode, s.fixture);
    benchmark::Initialize(&argc, argv);
    benchmark::ConsoleReporter console(benchmark::ConsoleReporter::OO_Tabular);
    // The reporter would otherwise write to stdout, which now discards everything.
    console.SetOutputStream(&std::cerr);
    console.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&console);
    benchmark::Shutdown();
    return 0;
}

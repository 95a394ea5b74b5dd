// Without libFuzzer: run the fuzz target over files and directories given on
// the command line. Files ending in .hex hold the message as hex text ('#'
// starts a comment); anything else is the raw message.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <cstdint>

#include "hex.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);

namespace {

std::vector<std::uint8_t> load(const std::filesystem::path &p)
{
    std::ifstream in(p, std::ios::binary);
    std::vector<std::uint8_t> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (p.extension() != ".hex")
        return raw;
    return parse_hex(std::string_view(reinterpret_cast<const char *>(raw.data()), raw.size()));
}

}  // namespace

int main(int argc, char **argv)
{
    std::vector<std::filesystem::path> files;
    for (int i = 1; i < argc; ++i) {
        const std::filesystem::path arg(argv[i]);
        if (std::filesystem::is_directory(arg)) {
            // Expected-output files and dot files beside the inputs are not inputs.
            for (const auto &e : std::filesystem::directory_iterator(arg))
                if (e.is_regular_file() && e.path().extension() != ".out" &&
                    !e.path().filename().string().starts_with("."))
                    files.push_back(e.path());
        } else {
            files.push_back(arg);
        }
    }
    // Directory order is the file system's: sorted, the output of two runs
    // (two builds, two machines) can be compared line for line.
    std::sort(files.begin(), files.end());
    if (files.empty()) {
        std::fprintf(stderr, "usage: %s file-or-directory...\n", argc > 0 ? argv[0] : "replay");
        return 2;
    }
    for (const auto &f : files) {
        const auto data = load(f);
        LLVMFuzzerTestOneInput(data.data(), data.size());
    }
    std::fprintf(stderr, "replayed %zu inputs\n", files.size());
    return 0;
}

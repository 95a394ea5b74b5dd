// Whole replies replayed through the printer: each fixtures/NAME.hex holds a
// message, NAME.out the exact text that follows "Recvd from ADDRESS".
#include <filesystem>
#include <fstream>
#include <sstream>

#include "test_util.h"

namespace {

std::string slurp(const std::filesystem::path &p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(ReplyCorpus, EveryFixturePrintsItsLine)
{
    reset_printer_state();
    int seen = 0;
    for (const auto &e : std::filesystem::directory_iterator(FIXTURE_DIR)) {
        if (e.path().extension() != ".hex")
            continue;
        SCOPED_TRACE(e.path().filename().string());
        ++seen;
        const bytes msg = parse_hex(slurp(e.path()));
        auto want = slurp(std::filesystem::path(e.path()).replace_extension(".out"));
        ASSERT_FALSE(want.empty()) << "no .out beside the fixture";
        want.pop_back();  // the line's newline
        EXPECT_EQ(decode(msg), want);
    }
    EXPECT_GT(seen, 0) << "no fixtures found in " << FIXTURE_DIR;
}

}  // namespace

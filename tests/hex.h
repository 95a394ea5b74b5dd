// Hex text to bytes, for the reply fixtures: pairs of hex digits, anything
// else ignored, '#' to the end of the line a comment.
#pragma once

#include <cctype>
#include <cstdint>
#include <string_view>
#include <vector>

inline std::vector<std::uint8_t> parse_hex(std::string_view text)
{
    std::vector<std::uint8_t> out;
    int hi = -1;
    bool comment = false;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (comment || c == '#') {
            comment = c != '\n';
            continue;
        }
        if (!std::isxdigit(c))
            continue;
        const int v = std::isdigit(c) ? c - '0' : std::tolower(c) - 'a' + 10;
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(hi << 4 | v));
            hi = -1;
        }
    }
    return out;
}

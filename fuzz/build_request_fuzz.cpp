// Fuzz target: the request builder, fed command-line values and template
// bytes, checked against what the request must hold.
//
// Input: flags (bit 0 boot file, bit 1 hardware mode, bit 2 template,
// bit 3 own magic), the magic, xid and ciaddr (4 bytes each), the boot
// file's length and bytes, then the template.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include "cfgprobe.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);

namespace {

constexpr std::size_t header_len = 14;
constexpr std::size_t max_template = 4096;  // well inside a pipe's buffer

void check(bool ok)
{
    if (!ok)
        std::abort();
}

bool all_zero(const std::uint8_t *p, std::size_t n)
{
    return std::all_of(p, p + n, [](std::uint8_t b) { return b == 0; });
}

// Through a pipe, as the client reads a template file.
ssize_t feed_template(const std::uint8_t *tmpl, std::size_t n, std::uint8_t *vend)
{
    int fds[2];
    check(pipe(fds) == 0);
    check(write(fds[1], tmpl, n) == static_cast<ssize_t>(n));
    close(fds[1]);
    const ssize_t got = read_template(fds[0], vend);
    close(fds[0]);
    return got;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < header_len)
        return 0;
    const std::uint8_t flags = data[0];
    const std::size_t file_len = data[13];
    if (size < header_len + file_len || size - header_len - file_len > max_template)
        return 0;
    options opt;
    std::string bootfile(reinterpret_cast<const char *>(data + header_len), file_len);
    if (flags & 1)
        opt.bootfile = bootfile.c_str();
    opt.hw_mode = (flags & 2) != 0;
    if (flags & 8)
        std::memcpy(opt.vmagic.data(), data + 1, 4);
    std::uint32_t xid;
    in_addr ciaddr;
    std::memcpy(&xid, data + 5, 4);
    std::memcpy(&ciaddr, data + 9, 4);
    const std::uint8_t *tmpl = data + header_len + file_len;
    const std::size_t tmpl_len = size - header_len - file_len;
    for (std::size_t i = 0; i < 6; ++i)
        eaddr[i] = static_cast<std::uint8_t>(0xa0 + i);

    // Exactly the client's buffer: a write past it is a sanitizer report.
    auto *buf = static_cast<std::uint8_t *>(std::malloc(bootp_max_len));
    std::memset(buf, 0x5a, bootp_max_len);
    compose_request(buf, opt, xid, ciaddr);
    std::uint8_t fixed_vend[vend_fixed_len];
    std::memcpy(fixed_vend, buf + off_vend, vend_fixed_len);
    ssize_t n = 0;
    int len = bootp_min_len;
    if (flags & 4) {
        n = feed_template(tmpl, tmpl_len, buf + off_vend);
        check(n == static_cast<ssize_t>(std::min<std::size_t>(tmpl_len, vend_max_len)));
        len = request_length(n);
    }

    check(len >= bootp_min_len && len <= bootp_max_len);
    check(len == (n > vend_fixed_len ? static_cast<int>(off_vend + n) : bootp_min_len));
    check(buf[0] == 1);
    check(buf[1] == (opt.hw_mode ? 1 : 0) && buf[2] == (opt.hw_mode ? 6 : 0) && buf[3] == 0);
    check(std::memcmp(buf + off_xid, &xid, 4) == 0);
    check(all_zero(buf + off_secs, 4));
    if (opt.hw_mode)
        check(all_zero(buf + off_ciaddr, 4) && std::memcmp(buf + off_chaddr, eaddr, 6) == 0);
    else
        check(std::memcmp(buf + off_ciaddr, &ciaddr, 4) == 0 && all_zero(buf + off_chaddr, 6));
    check(all_zero(buf + off_yiaddr, 12) && all_zero(buf + off_chaddr + 6, 10 + 64));
    const std::size_t name_len = opt.bootfile != nullptr ? strnlen(opt.bootfile, 128) : 0;
    check(std::memcmp(buf + off_file, bootfile.data(), name_len) == 0);
    check(all_zero(buf + off_file + name_len, 128 - name_len));
    // The magic, then the end tag unless the magic is zero, then zeros.
    const bool zero_magic = all_zero(opt.vmagic.data(), 4);
    check(std::memcmp(fixed_vend, opt.vmagic.data(), 4) == 0);
    check(fixed_vend[4] == (zero_magic ? 0 : 255) && all_zero(fixed_vend + 5, vend_fixed_len - 5));
    // The template's bytes in place; behind a short one, what was there.
    check(std::memcmp(buf + off_vend, tmpl, static_cast<std::size_t>(n)) == 0);
    if (n < vend_fixed_len)
        check(std::memcmp(buf + off_vend + n, fixed_vend + n, static_cast<std::size_t>(vend_fixed_len - n)) == 0);
    std::free(buf);
    return 0;
}

// A small system-log client: BSD-style text datagrams over a connected UDP
// socket to port 514 of the local host. It does not use <syslog.h>; its
// functions have C++ linkage and never stand in for the C library's.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cfgprobe.h"

// Builds each message as one text datagram and sends it over a UDP socket held, with its settings,
// in these globals. syslog hands its arguments to vsyslog, which calls openlog itself when there
// is no connected socket, so an earlier openlog is optional. closelog resets only the descriptor
// and the connected flag; tag, options, facility and mask carry over to the next opening.
int log_file = -1;
int log_stat = 0;
const char *log_tag = "syslog";
int log_facility = log_fac_user;
int log_mask = 0xff;
int log_connected = 0;
struct sockaddr_in syslog_addr;

namespace {
constexpr int syslog_port = 514;
constexpr int valid_pri_bits = log_facmask | log_primask;  // 0x3ff
}  // namespace

void openlog(const char *tag, int options, int facility)
{
    // Only the pointer is kept, so the caller's string must outlive later log calls.
    if (tag != nullptr)
        log_tag = tag;
    log_stat = options;
    // Zero, or a value with bits outside the facility mask, leaves the earlier facility in place;
    // vsyslog passes 0 for that reason.
    if (facility != 0 && (facility & ~log_facmask) == 0)
        log_facility = facility;

    if (log_file == -1) {
        std::memset(&syslog_addr, 0, sizeof syslog_addr);
        syslog_addr.sin_family = AF_INET;
        syslog_addr.sin_port = htons(syslog_port);
        syslog_addr.sin_addr.s_addr = htonl(INADDR_ANY);  // 0.0.0.0: this host
        if ((log_stat & log_opt_ndelay) != 0)
            log_file = socket(AF_INET, SOCK_DGRAM, 0);
        if (log_file == -1)
            return;
    }
    // Also reached with a socket left open by a failed connect, which is then tried again.
    if (log_connected == 0 &&
        connect(log_file, reinterpret_cast<const sockaddr *>(&syslog_addr), sizeof syslog_addr) != -1)
        log_connected = 1;
}

void syslog(int priority, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsyslog(priority, fmt, ap);
    va_end(ap);
}

void vsyslog(int priority, const char *fmt, va_list ap)
{
    // Taken first, since the socket and time calls below may change errno.
    const int saved_errno = errno;  // what %m stands for

    // One mask bit per level: level 3 tests 1 << 3, which is 8.
    if ((log_mask & (1 << (priority & log_primask))) == 0 || (priority & ~valid_pri_bits) != 0)
        return;
    if (log_file < 0 || log_connected == 0)
        openlog(log_tag, log_stat | log_opt_ndelay, 0);
    if ((priority & log_facmask) == 0)
        priority |= log_facility;

    char msg[2048];
    std::size_t len = 0;
    // Append with the room left; a cut message keeps its NUL.
    auto append = [&](int r) {
        // snprintf returns the length it wanted, which may exceed the room; capping len at 2047
        // keeps the next size at 1 or more.
        if (r > 0)
            len += static_cast<std::size_t>(r);
        if (len > sizeof msg - 1)
            len = sizeof msg - 1;
    };
    const std::time_t now = std::time(nullptr);
    const char *stamp = std::ctime(&now);
    // Skips the weekday: "Thu Jan  1 00:00:00 1970" gives "Jan  1 00:00:00".
    append(std::snprintf(msg, sizeof msg, "<%d>%.15s ", priority, stamp != nullptr ? stamp + 4 : ""));
    append(std::snprintf(msg + len, sizeof msg - len, "%s", log_tag));
    if ((log_stat & log_opt_pid) != 0)
        append(std::snprintf(msg + len, sizeof msg - len, "[%d]", static_cast<int>(getpid())));
    append(std::snprintf(msg + len, sizeof msg - len, ": "));

    char fmt_buf[1024];
    std::size_t f = 0;
    for (const char *p = fmt; *p != '\0' && f < sizeof fmt_buf - 1; ++p) {
        if (p[0] == '%' && p[1] == 'm') {
            for (const char *e = std::strerror(saved_errno); *e != '\0' && f < sizeof fmt_buf - 1; ++e)
                fmt_buf[f++] = *e;
            ++p;
            continue;
        }
        fmt_buf[f++] = *p;
    }
    fmt_buf[f] = '\0';

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    append(std::vsnprintf(msg + len, sizeof msg - len, fmt_buf, ap));
#pragma GCC diagnostic pop

    if ((log_stat & log_opt_perror) != 0) {
        (void)!write(STDERR_FILENO, msg, len);
        (void)!write(STDERR_FILENO, "\r\n", 2);
    }
    (void)send(log_file, msg, len, 0);  // with no socket the message is lost
}

void closelog()
{
    close(log_file);
    log_file = -1;
    log_connected = 0;
}
int setlogmask(int mask)
{
    const int old = log_mask;
    // A zero mask changes nothing, so it serves to read the current one.
    if (mask != 0)
        log_mask = mask;
    return old;
}

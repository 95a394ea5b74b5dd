// Prioritised diagnostics: standard error, or the system log after
// report_init(0).
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "cfgprobe.h"

int stderr_only = 1;
char report_buf[128];

// Each label is ten characters, so messages line up.
const char *const level_names[9] = {
    "emerg(0): ", "alert(1): ", "crit(2):  ", "error(3): ", "warn(4):  ",
    "note(5):  ", "info(6):  ", "debug(7): ", "level(?): ",
};

void report_init(int flag)
{
    stderr_only = flag;
    if (flag == 0)
        openlog(progname, log_opt_pid | log_opt_ndelay, log_fac_daemon);
}

void report(int level, const char *fmt, ...)
{
    constexpr int nlevels = static_cast<int>(std::size(level_names));
    if (level < 0 || level >= nlevels)
        level = nlevels - 1;

    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(report_buf, sizeof report_buf, fmt, ap);
    va_end(ap);

    if (stderr_only != 0 || debug > 2)
        std::fprintf(stderr, "%s: %s %s\n", progname, level_names[level], report_buf);
    if (stderr_only == 0)
        syslog(level | log_fac_daemon, "%s", report_buf);  // '%' in the text stays as it is
}

const char *get_errmsg()
{
    return std::strerror(errno);
}

/* Fault injection for end-to-end tests: an LD_PRELOAD library that makes
 * chosen system calls fail, so that the error paths a test machine never
 * takes can be run and their messages read.
 *
 *   CFGPROBE_FAULTS="rule;rule;..."   rule: CALL[:MATCH]=ERRNO[@N|@N+]
 *
 * CALL   socket, setsockopt, getsockopt, bind, connect, sendto, send,
 *        sendmsg, recvfrom, ioctl, poll, ppoll, uname, readlinkat, malloc
 * MATCH  socket: a family and, after a comma, a type (AF_PACKET,
 *        AF_INET,SOCK_RAW); setsockopt, getsockopt: an option name
 *        (SO_BROADCAST, SO_ATTACH_FILTER, IP_PKTINFO ...); bind, connect,
 *        sendto, sendmsg: a port number (the local one for bind, the
 *        destination otherwise) or a family (AF_UNIX); ioctl: a request
 *        (SIOCGIFCONF) or its number; malloc: the size asked for. No
 *        MATCH: every call. A failed malloc returns null. The program's
 *        own malloc calls reach this one only where no other preloaded
 *        library (the ASan runtime) takes them first.
 * ERRNO  a name (EPERM, EADDRINUSE ...) or a number.
 * @N     only the Nth matching call fails; @N+ the Nth and every later one.
 *
 * A failed call does nothing and returns -1 with errno set. A rule that
 * cannot be read ends the process with status 125 and a line on stderr,
 * so that a mistyped rule cannot pass for a fault that did not happen.
 * CFGPROBE_FAULTS_LOG names a file that gets one line per injected fault. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

/* The values index call_names, and c_count sizes that table and bounds the search in parse_rule. A
   new call needs its name at the same position there, or rules for it would act on another call. */
enum call {
    c_socket,
    c_setsockopt,
    c_getsockopt,
    c_bind,
    c_connect,
    c_sendto,
    c_send,
    c_sendmsg,
    c_recvfrom,
    c_ioctl,
    c_poll,
    c_ppoll,
    c_uname,
    c_readlinkat,
    c_malloc,
    c_count
};
static const char *const call_names[c_count] = {
    "socket",  "setsockopt", "getsockopt", "bind", "connect", "sendto", "send",
    "sendmsg", "recvfrom",   "ioctl",      "poll", "ppoll",   "uname",  "readlinkat", "malloc",
};

/* One entry of a lookup table. Each table ends with an entry whose name is null, which is where
   lookup() stops. */
struct named {
    const char *name;
    long value;
    long level; /* options only */
};

/* Nothing but the end entry, so that lookup() accepts only a number. */
static const struct named no_names[] = {{0, 0, 0}};
static const struct named families[] = {
    {"AF_UNIX", AF_UNIX, 0},     {"AF_INET", AF_INET, 0},       {"AF_INET6", AF_INET6, 0},
    {"AF_PACKET", AF_PACKET, 0}, {"AF_NETLINK", AF_NETLINK, 0}, {0, 0, 0},
};
static const struct named types[] = {
    {"SOCK_STREAM", SOCK_STREAM, 0},
    {"SOCK_DGRAM", SOCK_DGRAM, 0},
    {"SOCK_RAW", SOCK_RAW, 0},
    {"SOCK_SEQPACKET", SOCK_SEQPACKET, 0},
    {0, 0, 0},
};
static const struct named requests[] = {
    {"SIOCGIFCONF", SIOCGIFCONF, 0},
    {"SIOCGIFFLAGS", SIOCGIFFLAGS, 0},
    {"SIOCGIFADDR", SIOCGIFADDR, 0},
    {"SIOCGIFHWADDR", SIOCGIFHWADDR, 0},
    {"SIOCGIFINDEX", SIOCGIFINDEX, 0},
    {"SIOCGIFNAME", SIOCGIFNAME, 0},
    {0, 0, 0},
};
/* The level is kept beside the value because option numbers repeat between levels; a rule must
   match on both. */
static const struct named options[] = {
    {"SO_BROADCAST", SO_BROADCAST, SOL_SOCKET},
    {"SO_REUSEADDR", SO_REUSEADDR, SOL_SOCKET},
    {"SO_REUSEPORT", SO_REUSEPORT, SOL_SOCKET},
    {"SO_BINDTODEVICE", SO_BINDTODEVICE, SOL_SOCKET},
    {"SO_BINDTOIFINDEX", SO_BINDTOIFINDEX, SOL_SOCKET},
    {"SO_ATTACH_FILTER", SO_ATTACH_FILTER, SOL_SOCKET},
    {"SO_DETACH_FILTER", SO_DETACH_FILTER, SOL_SOCKET},
    {"SO_LOCK_FILTER", SO_LOCK_FILTER, SOL_SOCKET},
    {"SO_RCVBUF", SO_RCVBUF, SOL_SOCKET},
    {"SO_SNDBUF", SO_SNDBUF, SOL_SOCKET},
    {"SO_RCVBUFFORCE", SO_RCVBUFFORCE, SOL_SOCKET},
    {"SO_TIMESTAMP", SO_TIMESTAMP, SOL_SOCKET},
    {"SO_DONTROUTE", SO_DONTROUTE, SOL_SOCKET},
    {"SO_ERROR", SO_ERROR, SOL_SOCKET},
    {"SO_TYPE", SO_TYPE, SOL_SOCKET},
    {"IP_PKTINFO", IP_PKTINFO, IPPROTO_IP},
    {"IP_HDRINCL", IP_HDRINCL, IPPROTO_IP},
    {"IP_TTL", IP_TTL, IPPROTO_IP},
    {"IP_RECVERR", IP_RECVERR, IPPROTO_IP},
    {"IP_MTU_DISCOVER", IP_MTU_DISCOVER, IPPROTO_IP},
    {"IP_FREEBIND", IP_FREEBIND, IPPROTO_IP},
    {"IP_TRANSPARENT", IP_TRANSPARENT, IPPROTO_IP},
    {0, 0, 0},
};
/* Names a rule may use after '='. Any other errno can still be given as a positive number. */
static const struct named errnos[] = {
    {"EPERM", EPERM, 0},
    {"EACCES", EACCES, 0},
    {"EADDRINUSE", EADDRINUSE, 0},
    {"EADDRNOTAVAIL", EADDRNOTAVAIL, 0},
    {"EAFNOSUPPORT", EAFNOSUPPORT, 0},
    {"EPROTONOSUPPORT", EPROTONOSUPPORT, 0},
    {"ENOPROTOOPT", ENOPROTOOPT, 0},
    {"EINVAL", EINVAL, 0},
    {"ENETUNREACH", ENETUNREACH, 0},
    {"EHOSTUNREACH", EHOSTUNREACH, 0},
    {"ENETDOWN", ENETDOWN, 0},
    {"ENOBUFS", ENOBUFS, 0},
    {"ENOMEM", ENOMEM, 0},
    {"EMFILE", EMFILE, 0},
    {"ENFILE", ENFILE, 0},
    {"EINTR", EINTR, 0},
    {"EAGAIN", EAGAIN, 0},
    {"EMSGSIZE", EMSGSIZE, 0},
    {"ENODEV", ENODEV, 0},
    {"ENXIO", ENXIO, 0},
    {"EBADF", EBADF, 0},
    {"ECONNREFUSED", ECONNREFUSED, 0},
    {"EIO", EIO, 0},
    {"EOPNOTSUPP", EOPNOTSUPP, 0},
    {"ESOCKTNOSUPPORT", ESOCKTNOSUPPORT, 0},
    {"EFAULT", EFAULT, 0},
    {"ENOTSOCK", ENOTSOCK, 0},
    {"EROFS", EROFS, 0},
    {0, 0, 0},
};

/* Chosen by parse_rule from the call and the form of MATCH; it tells injected() how to read a and
   b of the rule. */
enum match_kind { m_any, m_family, m_family_type, m_port, m_option, m_request, m_size };

/* One parsed rule. All but seen stays fixed once read; seen counts the calls that matched,
   including those let through because it was not their turn. */
struct rule {
    enum call call;
    enum match_kind kind;
    /* For m_option a is the level and b the option name, the same order in which setsockopt and
       getsockopt pass them to injected(). */
    long a, b; /* family and type, port, level and option, request */
    int err;
    long nth; /* 0: every call */
    int and_later;
    long seen;
};

#define max_rules 16
/* Plain per-process state: a forked child goes on from its parent's counts, while a program
   started by exec reads the rules anew and counts from zero. */
static struct rule rules[max_rules];
static int rule_count;
static int log_fd = -1;

/* Ends the process with _exit, so no exit handlers run and no buffered output is flushed. This can
   happen before main has started. */
static void die(const char *what, const char *text)
{
    char line[512];
    /* snprintf returns the length the full text would have had, so a longer text is written only
       up to the 511 characters that fit in line. */
    const int n = snprintf(line, sizeof line, "fault-inject: %s: %s\n", what, text);
    if (n > 0)
        (void)!write(STDERR_FILENO, line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
    _exit(125);
}

/* A name from table, or a number; nonzero when found. */
static int lookup(const struct named *table, const char *text, long *value, long *level)
{
    for (const struct named *t = table; t->name != 0; ++t)
        if (strcmp(t->name, text) == 0) {
            *value = t->value;
            if (level != 0)
                *level = t->level;
            return 1;
        }
    /* Base 0 takes decimal, 0x hexadecimal and leading-zero octal. Empty text, anything left after
       the digits and a value out of range for long are refused; errno is cleared first so that
       only strtol can have set it. */
    char *end = 0;
    errno = 0;
    const long v = strtol(text, &end, 0);
    if (text[0] == '\0' || *end != '\0' || errno != 0)
        return 0;
    *value = v;
    /* A number carries no level, so a numeric option is taken as one of SOL_SOCKET. Options of
       IPPROTO_IP have to be given by name. */
    if (level != 0)
        *level = SOL_SOCKET;
    return 1;
}

/* Reads one rule by cutting text up in place. For bind:68=EADDRINUSE@2 it cuts at '=', then at '@'
   (nth is 2), looks up the errno, then cuts at ':' to get the call and port 68. The order matters:
   ':' is searched for only in what is left before '='. Anything it cannot read ends the process
   through die(). */
static void parse_rule(char *text)
{
    if (rule_count == max_rules)
        die("too many rules", text);
    /* The slot is filled while still outside the live range; rule_count goes up only at the end,
       so injected() never sees half a rule. */
    struct rule *r = &rules[rule_count];
    memset(r, 0, sizeof *r);
    /* A copy for the error messages, since text itself is soon split by NUL bytes. */
    char whole[256];
    snprintf(whole, sizeof whole, "%s", text);

    char *eq = strchr(text, '=');
    if (eq == 0)
        die("no '=ERRNO' in rule", whole);
    *eq = '\0';
    char *err = eq + 1;
    char *at = strchr(err, '@');
    if (at != 0) {
        *at = '\0';
        char *end = 0;
        /* No digits give 0, which is refused below, because nth 0 is kept for rules without '@'.
           After the number only a single '+' or the end may follow, so @2x is refused. */
        r->nth = strtol(at + 1, &end, 10);
        r->and_later = *end == '+';
        if (r->nth < 1 || (*end != '\0' && strcmp(end, "+") != 0))
            die("bad @N in rule", whole);
    }
    /* Zero and negative values are refused: injected() returns 0 to mean that the call goes
       through. */
    long e = 0;
    if (!lookup(errnos, err, &e, 0) || e <= 0)
        die("unknown errno in rule", whole);
    r->err = (int)e;

    char *colon = strchr(text, ':');
    if (colon != 0)
        *colon = '\0';
    int found = 0;
    for (int c = 0; c < c_count && !found; ++c)
        if (strcmp(call_names[c], text) == 0) {
            r->call = (enum call)c;
            found = 1;
        }
    if (!found)
        die("unknown call in rule", whole);
    /* Without a ':' the rule matches each call of its kind. */
    r->kind = m_any;
    if (colon != 0) {
        char *m = colon + 1;
        /* Stays 0 for calls that take no MATCH, so that send:67=EPERM ends the process instead of
           quietly matching every send. */
        int ok = 0;
        switch (r->call) {
        case c_socket: {
            /* The family alone matches any socket type; with a comma both must match. The comma is
               cut before the family is looked up. */
            char *comma = strchr(m, ',');
            if (comma != 0)
                *comma = '\0';
            ok = lookup(families, m, &r->a, 0) && (comma == 0 || lookup(types, comma + 1, &r->b, 0));
            r->kind = comma != 0 ? m_family_type : m_family;
            break;
        }
        case c_setsockopt:
        case c_getsockopt:
            /* The value goes to b and the level to a, matching the order in which injected()
               compares them. */
            ok = lookup(options, m, &r->b, &r->a);
            r->kind = m_option;
            break;
        case c_bind:
        case c_connect:
        case c_sendto:
        case c_sendmsg:
            /* Names with this prefix are families; anything else has to be a port. No family name
               reaches the other branch, so lookup() there yields just a number, which must lie
               from 0 to 65535. */
            if (strncmp(m, "AF_", 3) == 0) {
                ok = lookup(families, m, &r->a, 0);
                r->kind = m_family;
            } else {
                ok = lookup(families, m, &r->a, 0) && r->a >= 0 && r->a <= 65535;
                r->kind = m_port;
            }
            break;
        case c_ioctl:
            ok = lookup(requests, m, &r->a, 0);
            r->kind = m_request;
            break;
        case c_malloc:
            ok = lookup(no_names, m, &r->a, 0) && r->a >= 0;
            r->kind = m_size;
            break;
        default:
            break;
        }
        if (!ok)
            die("bad match in rule", whole);
    }
    ++rule_count;
}

/* Runs as the library is loaded, before the program's main, so the rules are in place for the
   program's first call. Without CFGPROBE_FAULTS there are no rules and each wrapper passes its
   call on. */
__attribute__((constructor)) static void read_rules(void)
{
    const char *wanted = getenv("CFGPROBE_FAULTS");
    if (wanted == 0)
        return;
    /* Room for 1023 characters and the NUL. Longer text is refused rather than cut, since a cut
       could drop a rule unnoticed. The copy is needed because strtok_r and parse_rule write into
       it. */
    char buf[1024];
    if (strlen(wanted) >= sizeof buf)
        die("CFGPROBE_FAULTS too long", "");
    strcpy(buf, wanted);
    char *save = 0;
    /* strtok_r skips empty pieces, so a trailing ';' or two in a row do no harm. */
    for (char *t = strtok_r(buf, ";", &save); t != 0; t = strtok_r(0, ";", &save))
        parse_rule(t);
    const char *log = getenv("CFGPROBE_FAULTS_LOG");
    /* Appending lets several processes under test share one log, and close-on-exec keeps the
       descriptor out of programs they start. */
    if (log != 0 && log[0] != '\0')
        log_fd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

/* Whether the address fits a family or port rule. The length is checked before each read, so a
   short or missing address does not match and is never read past its end. A port rule matches
   AF_INET and AF_INET6 alike and no other family. */
static int addr_matches(const struct rule *r, const struct sockaddr *sa, socklen_t len)
{
    if (sa == 0 || len < (socklen_t)sizeof(sa_family_t))
        return 0;
    if (r->kind == m_family)
        return sa->sa_family == r->a;
    if (sa->sa_family == AF_INET && len >= (socklen_t)sizeof(struct sockaddr_in))
        return ntohs(((const struct sockaddr_in *)(const void *)sa)->sin_port) == r->a;
    if (sa->sa_family == AF_INET6 && len >= (socklen_t)sizeof(struct sockaddr_in6))
        return ntohs(((const struct sockaddr_in6 *)(const void *)sa)->sin6_port) == r->a;
    return 0;
}

/* The errno to fail this call with, or 0 to let it through. */
static int injected(enum call call, long a, long b, const struct sockaddr *sa, socklen_t len)
{
    /* Rules are tried in the order given, and the first one that fires decides. A rule that
       matches but is not at its turn only counts, and the search goes on; rules after the one that
       fires do not see the call. */
    for (int i = 0; i < rule_count; ++i) {
        struct rule *r = &rules[i];
        if (r->call != call)
            continue;
        int hit = 0;
        switch (r->kind) {
        case m_any:
            hit = 1;
            break;
        case m_family:
            /* With an address its family decides. Without one a is compared, which for socket() is
               the domain; the address calls pass -1 then, so they match no family name. */
            hit = sa != 0 ? addr_matches(r, sa, len) : a == r->a;
            break;
        case m_family_type:
            /* Linux lets callers add these two flags to the type, so they are masked off:
               AF_INET,SOCK_RAW also matches a socket made with SOCK_RAW | SOCK_CLOEXEC. */
            hit = a == r->a && (b & ~(SOCK_CLOEXEC | SOCK_NONBLOCK)) == r->b;
            break;
        case m_port:
            hit = addr_matches(r, sa, len);
            break;
        case m_option:
            hit = a == r->a && b == r->b;
            break;
        case m_request:
            hit = (unsigned long)a == (unsigned long)r->a;
            break;
        case m_size:
            hit = a == r->a;
            break;
        }
        if (!hit)
            continue;
        /* Counted before the turn is checked, so the first match is number 1. With @2 the calls
           seen as 1 and 3 go through and only 2 fails; with @2+ call 3 fails as well. */
        ++r->seen;
        if (r->nth != 0 && (r->seen < r->nth || (!r->and_later && r->seen > r->nth)))
            continue;
        /* Written only when a fault is really injected, and straight to the descriptor, so the
           line is there even if the program dies right after. */
        if (log_fd >= 0) {
            char line[128];
            const int n =
                snprintf(line, sizeof line, "%s failed with %d (call %ld)\n", call_names[call], r->err, r->seen);
            if (n > 0)
                (void)!write(log_fd, line, (size_t)n);
        }
        return r->err;
    }
    return 0;
}

/* Finds the next definition after this library in the search order, normally libc's. Calling the
   plain name instead would come back to the wrapper. */
#define NEXT(name, type) ((type)dlsym(RTLD_NEXT, name))
/* Leaves the enclosing wrapper with -1 when e is nonzero. The argument is evaluated just once,
   which matters because injected() counts each time it runs. errno is set last, after any write to
   the log. */
#define FAIL_IF(e)                                                                                                     \
    do {                                                                                                               \
        const int e_ = (e);                                                                                            \
        if (e_ != 0) {                                                                                                 \
            errno = e_;                                                                                                \
            return -1;                                                                                                 \
        }                                                                                                              \
    } while (0)

int socket(int domain, int type, int protocol)
{
    /* Domain and type take the places that family and type rules compare. */
    FAIL_IF(injected(c_socket, domain, type, 0, 0));
    return NEXT("socket", int (*)(int, int, int))(domain, type, protocol);
}

int setsockopt(int fd, int level, int name, const void *value, socklen_t len)
{
    FAIL_IF(injected(c_setsockopt, level, name, 0, 0));
    return NEXT("setsockopt", int (*)(int, int, int, const void *, socklen_t))(fd, level, name, value, len);
}

int getsockopt(int fd, int level, int name, void *value, socklen_t *len)
{
    FAIL_IF(injected(c_getsockopt, level, name, 0, 0));
    return NEXT("getsockopt", int (*)(int, int, int, void *, socklen_t *))(fd, level, name, value, len);
}

int bind(int fd, const struct sockaddr *sa, socklen_t len)
{
    /* The address goes along for port and family rules; for bind it is the local one. */
    FAIL_IF(injected(c_bind, sa != 0 ? sa->sa_family : -1, 0, sa, len));
    return NEXT("bind", int (*)(int, const struct sockaddr *, socklen_t))(fd, sa, len);
}

int connect(int fd, const struct sockaddr *sa, socklen_t len)
{
    FAIL_IF(injected(c_connect, sa != 0 ? sa->sa_family : -1, 0, sa, len));
    return NEXT("connect", int (*)(int, const struct sockaddr *, socklen_t))(fd, sa, len);
}

ssize_t sendto(int fd, const void *buf, size_t n, int flags, const struct sockaddr *sa, socklen_t len)
{
    /* On a connected socket the address may be null. Port and family rules then do not match, and
       only a sendto rule without MATCH can fail the call. */
    FAIL_IF(injected(c_sendto, sa != 0 ? sa->sa_family : -1, 0, sa, len));
    return NEXT("sendto", ssize_t(*)(int, const void *, size_t, int, const struct sockaddr *, socklen_t))(
        fd, buf, n, flags, sa, len);
}

ssize_t send(int fd, const void *buf, size_t n, int flags)
{
    FAIL_IF(injected(c_send, -1, 0, 0, 0));
    return NEXT("send", ssize_t(*)(int, const void *, size_t, int))(fd, buf, n, flags);
}

ssize_t sendmsg(int fd, const struct msghdr *msg, int flags)
{
    /* The destination sits inside the message header, so it is taken out first to let the same
       port and family rules work as for sendto. */
    const struct sockaddr *sa = msg != 0 ? (const struct sockaddr *)msg->msg_name : 0;
    FAIL_IF(injected(c_sendmsg, sa != 0 ? sa->sa_family : -1, 0, sa, msg != 0 ? msg->msg_namelen : 0));
    return NEXT("sendmsg", ssize_t(*)(int, const struct msghdr *, int))(fd, msg, flags);
}

ssize_t recvfrom(int fd, void *buf, size_t n, int flags, struct sockaddr *sa, socklen_t *len)
{
    /* Only a rule without MATCH can apply here, as parse_rule takes none for recvfrom; the same
       holds for send, poll, ppoll, uname and readlinkat. */
    FAIL_IF(injected(c_recvfrom, -1, 0, 0, 0));
    return NEXT("recvfrom", ssize_t(*)(int, void *, size_t, int, struct sockaddr *, socklen_t *))(fd, buf, n, flags, sa,
                                                                                                  len);
}

int ioctl(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    /* The C prototype is variadic, so the third argument is fetched as a pointer and handed on as
       one. va_end comes before FAIL_IF, which may return. */
    void *arg = va_arg(ap, void *);
    va_end(ap);
    FAIL_IF(injected(c_ioctl, (long)request, 0, 0, 0));
    return NEXT("ioctl", int (*)(int, unsigned long, void *))(fd, request, arg);
}

int poll(struct pollfd *fds, nfds_t n, int timeout)
{
    FAIL_IF(injected(c_poll, -1, 0, 0, 0));
    return NEXT("poll", int (*)(struct pollfd *, nfds_t, int))(fds, n, timeout);
}

int ppoll(struct pollfd *fds, nfds_t n, const struct timespec *timeout, const sigset_t *mask)
{
    FAIL_IF(injected(c_ppoll, -1, 0, 0, 0));
    return NEXT("ppoll", int (*)(struct pollfd *, nfds_t, const struct timespec *, const sigset_t *))(fds, n, timeout,
                                                                                                      mask);
}

int uname(struct utsname *buf)
{
    FAIL_IF(injected(c_uname, -1, 0, 0, 0));
    return NEXT("uname", int (*)(struct utsname *))(buf);
}

ssize_t readlinkat(int dirfd, const char *path, char *buf, size_t size)
{
    FAIL_IF(injected(c_readlinkat, -1, 0, 0, 0));
    return NEXT("readlinkat", ssize_t(*)(int, const char *, char *, size_t))(dirfd, path, buf, size);
}

/* glibc's own allocator under its internal name. The malloc wrapper cannot use NEXT, because dlsym
   may itself allocate and would call the wrapper again. */
extern void *__libc_malloc(size_t n);

void *malloc(size_t n)
{
    /* Allocations made before read_rules has run, or without rules, skip the search. FAIL_IF does
       not fit here, since a failed malloc returns null and not -1. */
    const int e = rule_count != 0 ? injected(c_malloc, (long)n, 0, 0, 0) : 0;
    if (e != 0) {
        errno = e;
        return 0;
    }
    return __libc_malloc(n);
}

// cfgprobe: send one BOOTREQUEST, re-send it once a second with a rising
// secs field, and print every request and reply as one decoded line.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cfgprobe.h"

// Shared client state, in the order of the header.
const char *progname;
const char *const usage = "cfgprobe [-h] server-name [vendor-data-template-file]";
int vflag = 1;
int debug = 1;
struct utsname my_uname;
const char *hostname;
std::uint8_t *sndbuf;
std::uint8_t *rcvbuf;
int snaplen;
const std::uint8_t *snapend;
const std::uint8_t *packetp;
std::uint8_t eaddr[16];
struct sockaddr_in sin_server;
struct sockaddr_in sin_client;
struct sockaddr_in sin_from;
std::uint16_t bootps_port;
std::uint16_t bootpc_port;
std::int16_t secs;

namespace {

constexpr const char *version = "2.4";
constexpr int patchlevel = 3;

[[noreturn]] void usage_error()
{
    std::puts(usage);
    std::exit(1);
}

// A run that would succeed must not hide that its output was lost.
[[noreturn]] void exit_ok()
{
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::perror("standard output");
        std::exit(1);
    }
    std::exit(0);
}

[[noreturn]] void no_response(const char *server)
{
    std::fprintf(stderr, "no response from %s\n", server);
    std::exit(1);
}

// Read up to cap bytes, until end of file: a pipe or a FIFO may deliver a
// template in several pieces.
ssize_t read_fully(int fd, std::uint8_t *buf, std::size_t cap)
{
    std::size_t got = 0;
    while (got < cap) {
        const ssize_t r = read(fd, buf + got, cap - got);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (r == 0)
            break;
        got += static_cast<std::size_t>(r);
    }
    return static_cast<ssize_t>(got);
}

double now_seconds()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

void send_request(int s)
{
    std::printf("Sending to %s", inet_ntoa(sin_server.sin_addr));
    bootp_print(sndbuf, snaplen, sin_from.sin_port, 0);
    std::putchar('\n');
    if (sendto(s, sndbuf, static_cast<std::size_t>(snaplen), 0, reinterpret_cast<const sockaddr *>(&sin_server),
               sizeof sin_server) < 0) {
        std::perror("sendto server");
        std::exit(1);
    }
}

// Weak, so that the test programs, which link this module for its shared
// state, can bring their own main.
[[gnu::weak]] int main(int argc, char **argv)
{
    // Each line is complete when written: it keeps the decode in order with
    // the messages on stderr and lets a pipe see each packet as it comes.
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);

    const char *argv0 = argc > 0 && argv[0] != nullptr ? argv[0] : "cfgprobe";
    const char *slash = std::strrchr(argv0, '/');
    progname = slash != nullptr ? slash + 1 : argv0;
    if (argc > 0) {
        --argc;
        ++argv;
    }

    if (debug != 0)
        std::printf("%s: version %s.%d\n", progname, version, patchlevel);

    if (uname(&my_uname) < 0) {
        std::fprintf(stderr, "%s: can't get hostname\n", progname);
        std::exit(1);
    }
    hostname = my_uname.nodename;

    sndbuf = static_cast<std::uint8_t *>(std::malloc(bootp_max_len));
    rcvbuf = static_cast<std::uint8_t *>(std::malloc(bootp_max_len));
    if (sndbuf == nullptr || rcvbuf == nullptr) {
        std::puts("malloc failed");
        std::exit(1);
    }

    // Command line: options, then the server name, then a template path.
    std::uint8_t vmagic[4];
    std::memcpy(vmagic, vm_rfc1048.data(), 4);
    const char *bootfile = nullptr;
    bool hw_mode = false;
    while (argc > 0 && argv[0][0] == '-') {
        switch (argv[0][1]) {  // only the second character counts
        case 'h':
            hw_mode = true;
            break;
        case 'f':
            if (argc < 2)
                usage_error();
            --argc;
            ++argv;
            bootfile = argv[0];
            break;
        case 'm': {
            if (argc < 2)
                usage_error();
            --argc;
            ++argv;
            in_addr magic{};
            if (inet_aton(argv[0], &magic) == 0) {
                std::fprintf(stderr, "%s: invalid vendor magic\n", argv[0]);
                std::exit(1);
            }
            std::memcpy(vmagic, &magic.s_addr, 4);  // network order: dotted parts in order
            break;
        }
        default:
            usage_error();
        }
        --argc;
        ++argv;
    }
    if (argc < 1) {
        std::puts("missing server name.");
        usage_error();
    }
    const char *servername = argv[0];
    const char *template_path = argc > 1 ? argv[1] : nullptr;

    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) {
        std::perror("socket");
        std::exit(1);
    }

    if (const servent *sep = getservbyname("sbootp", "udp"); sep != nullptr) {
        bootps_port = ntohs(static_cast<std::uint16_t>(sep->s_port));
    } else {
        std::fprintf(stderr, "udp/bootps: unknown service -- using port %d\n", ipport_bootps);
        bootps_port = ipport_bootps;
    }

    // A digit-led name that is not an address (a typo such as 10.0.0.300)
    // is looked up like any other name instead of becoming all ones.
    in_addr server_addr{};
    bool resolved = servername[0] >= '0' && servername[0] <= '9' && inet_aton(servername, &server_addr) != 0;
    if (!resolved) {
        const hostent *hep = gethostbyname(servername);
        if (hep == nullptr || hep->h_addrtype != AF_INET || hep->h_addr_list[0] == nullptr) {
            std::fprintf(stderr, "%s: unknown host\n", servername);
            std::exit(1);
        }
        std::memcpy(&server_addr, hep->h_addr_list[0], sizeof server_addr);
    }
    sin_server.sin_family = AF_INET;
    sin_server.sin_port = htons(bootps_port);
    sin_server.sin_addr = server_addr;

    if (const servent *sep = getservbyname("cbootp", "udp"); sep != nullptr) {
        bootpc_port = ntohs(static_cast<std::uint16_t>(sep->s_port));
    } else {
        std::fprintf(stderr, "udp/bootpc: unknown service -- using port %d\n", ipport_bootpc);
        bootpc_port = ipport_bootpc;
    }

    sin_client.sin_family = AF_INET;
    sin_client.sin_port = htons(bootpc_port);
    sin_client.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(s, reinterpret_cast<const sockaddr *>(&sin_client), sizeof sin_client) < 0) {
        const int err = errno;
        std::perror("bind BOOTPC port");
        if (err == EACCES)
            std::fputs("You need to run this as root\n", stderr);
        std::exit(1);
    }

    // The request. Bytes 300..1023 are only sent when a template fills them.
    auto *bp = reinterpret_cast<bootp *>(sndbuf);
    std::memset(sndbuf, 0, sizeof(bootp));
    bp->op = 1;
    const std::uint32_t xid = htonl(static_cast<std::uint32_t>(getpid()));
    bp->xid = xid;
    if (bootfile != nullptr)
        // strncpy semantics on a zeroed field: 128 characters or more fill
        // it with no NUL.
        std::memcpy(bp->file, bootfile, strnlen(bootfile, sizeof bp->file));

    if (hw_mode) {
        const ifreq *ifr = getif(s, &sin_server.sin_addr);
        if (ifr == nullptr) {
            std::printf("No interface for %s\n", servername);
            std::exit(1);
        }
        if (getether(ifr->ifr_name, eaddr) != 0) {
            std::printf("Can not get ether addr for %s\n", ifr->ifr_name);
            std::exit(1);
        }
        bp->htype = 1;
        bp->hlen = 6;
        std::memcpy(bp->chaddr, eaddr, 6);
    } else {
        const hostent *hep = gethostbyname(hostname);
        if (hep == nullptr || hep->h_addr_list[0] == nullptr) {
            std::puts("Can not get my IP address");
            std::exit(1);
        }
        const std::size_t n = hep->h_length > 0 ? static_cast<std::size_t>(hep->h_length) : 0;
        std::memcpy(&bp->ciaddr, hep->h_addr_list[0], n < 4 ? n : 4);
    }

    std::memcpy(bp->vend, vmagic, 4);
    if ((vmagic[0] | vmagic[1] | vmagic[2] | vmagic[3]) != 0)
        bp->vend[4] = 255;  // RFC 1048 end tag
    snaplen = bootp_min_len;

    if (template_path != nullptr) {
        const int fd = open(template_path, O_RDONLY);
        if (fd < 0) {
            std::perror(template_path);
            std::exit(1);
        }
        const ssize_t n = read_fully(fd, sndbuf + off_vend, vend_max_len);
        const int err = errno;
        close(fd);
        if (n < 0) {
            errno = err;
            std::perror(template_path);
            std::exit(1);
        }
        std::printf("read %d bytes of vendor template\n", static_cast<int>(n));
        if (n > vend_fixed_len) {
            std::printf("warning: extended options in use (len > %d)\n", vend_fixed_len);
            snaplen = static_cast<int>(off_vend) + static_cast<int>(n);
        }
    }

    packetp = eaddr;
    const int request_len = snaplen;
    snapend = sndbuf + snaplen;
    secs = 0;
    bp->secs = 0;
    int replies = 0;

    send_request(s);

    // Only a reply to this request (op 2, our xid) counts or extends the
    // run; anything else is shown but waits out the same deadline, so a
    // stream of strays can neither stop the re-sends nor keep us alive.
    double deadline = now_seconds() + 1.0;
    for (;;) {
        const double left = deadline - now_seconds();
        int ready = 0;
        if (left > 0) {
            fd_set readfds;
            FD_ZERO(&readfds);
            FD_SET(s, &readfds);
            timeval tv{};
            tv.tv_sec = static_cast<time_t>(left);
            tv.tv_usec = static_cast<suseconds_t>((left - static_cast<double>(tv.tv_sec)) * 1e6);
            ready = select(s + 1, &readfds, nullptr, nullptr, &tv);
            if (ready < 0) {
                std::perror("select");
                no_response(servername);
            }
        }
        if (ready == 0) {
            if (now_seconds() < deadline)
                continue;  // woke a little early: wait out the rest
            if (replies > 0)
                exit_ok();
            if (++secs > 10)
                no_response(servername);
            bp->secs = htons(static_cast<std::uint16_t>(secs));
            // A stray received since the last send left snaplen and snapend
            // describing itself; the request goes out at its own length.
            snaplen = request_len;
            snapend = sndbuf + snaplen;
            send_request(s);
            deadline = now_seconds() + 1.0;
            continue;
        }

        socklen_t fromlen = sizeof sin_from;
        const ssize_t n = recvfrom(s, rcvbuf, bootp_max_len, 0, reinterpret_cast<sockaddr *>(&sin_from), &fromlen);
        if (n <= 0)
            continue;
        if (n < bootp_min_len) {
            std::puts("received short packet");
            continue;
        }
        const auto *reply = reinterpret_cast<const bootp *>(rcvbuf);
        if (reply->op == 2 && reply->xid == xid) {
            ++replies;
            deadline = now_seconds() + 1.0;
        }
        std::printf("Recvd from %s", inet_ntoa(sin_from.sin_addr));
        snaplen = static_cast<int>(n);
        snapend = rcvbuf + n;
        bootp_print(rcvbuf, static_cast<int>(n), sin_from.sin_port, 0);
        std::putchar('\n');
    }
}

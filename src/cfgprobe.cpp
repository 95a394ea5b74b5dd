// cfgprobe: send one BOOTREQUEST, re-send it once a second with a rising
// secs field, and print every request and reply as one decoded line.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "link.h"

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
int link_fd = -1;
std::uint8_t *framebuf;
int raw_fd = -1;
int loop_fd = -1;
unsigned long unjudged_strays;
bool port_bound;
server_route route;
struct reassembly fragments;
struct link_history link_seen;
int rtnl_fd = -1;
int rtnl_watch_fd = -1;
struct host_view host;
unsigned host_generation;
unsigned routing_generation;
port_holder holders[max_holders];
int holder_count;
char holder_text[max_holders * 80];

namespace {

// From the build: the project version's MAJOR.MINOR, and its PATCH.
constexpr const char *version = CFGPROBE_VERSION;
constexpr int patchlevel = CFGPROBE_PATCHLEVEL;
constexpr int max_secs = 10;  // re-sends before giving up
constexpr double infinity = 1e300;

int request_len;  // the request's own length; a stray may change snaplen

std::optional<in_addr> own_address;  // the request's ciaddr, found once

[[noreturn]] void usage_error()
{
    std::puts(usage);
    std::exit(1);
}

double now_seconds()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Under a flood from new sources some strays were neither asked about nor
// printed, and the rest were kept out in the kernel: said once, at the end.
void report_unjudged()
{
    if (unjudged_strays == 0)
        return;
    const double kept_out = strays_kept_out(now_seconds());
    if (kept_out > 0)
        std::fprintf(stderr,
                     "%s: %lu strays from new sources were not printed, and for %.1f s the flood's strays were kept "
                     "out unread: the host's routing is asked about %d a second at most, on average (and about "
                     "every reply to this request)\n",
                     progname, unjudged_strays, kept_out, static_cast<int>(questions_per_second));
    else
        std::fprintf(stderr,
                     "%s: %lu strays from new sources were not printed: the host's routing is asked about %d a "
                     "second at most, on average (and about every reply to this request)\n",
                     progname, unjudged_strays, static_cast<int>(questions_per_second));
}

// A run that would succeed must not hide that its output was lost.
[[noreturn]] void exit_ok()
{
    report_unjudged();
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::perror("standard output");
        std::exit(1);
    }
    std::exit(0);
}

// Without root the run hears only what the host delivers to its socket:
// who took the port meanwhile, and what only root hears.
void explain_silence(int s)
{
    if (link_fd >= 0 || s < 0)
        return;
    struct stat own = {};
    if (port_bound && fstat(s, &own) == 0 && find_port_holders(bootpc_port, own.st_ino) > 0)
        std::fprintf(stderr,
                     "Port %d was bound by %s during the run; replies to this host may have gone to it "
                     "(as root, cfgprobe hears them at the link)\n",
                     bootpc_port, holder_text);
    std::fputs("Replies sent to an address this host does not hold (ISC dhcpd sends its BOOTP replies to the "
               "address it assigns) are heard only as root\n",
               stderr);
}

[[noreturn]] void no_response(const char *server, int s = -1)
{
    report_unjudged();
    std::fprintf(stderr, "no response from %s\n", server);
    explain_silence(s);
    std::exit(1);
}

bool is_loopback(in_addr a)
{
    return (ntohl(a.s_addr) >> 24) == 127;
}

// Started with 0, 1 or 2 closed, the socket would take its number and the
// decode would be written to the network.
void keep_standard_descriptors()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        const int null = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null < 0)
            std::exit(1);  // nowhere to say so
        if (null != fd) {
            dup2(null, fd);
            close(null);
        }
    }
}

void set_progname(int argc, char **argv)
{
    const char *argv0 = argc > 0 && argv[0] != nullptr ? argv[0] : "cfgprobe";
    const char *slash = std::strrchr(argv0, '/');
    progname = slash != nullptr ? slash + 1 : argv0;
}

void read_node_name()
{
    if (uname(&my_uname) < 0) {
        std::fprintf(stderr, "%s: can't get hostname\n", progname);
        std::exit(1);
    }
    hostname = my_uname.nodename;
}

void allocate_buffers()
{
    sndbuf = static_cast<std::uint8_t *>(std::malloc(bootp_max_len));
    rcvbuf = static_cast<std::uint8_t *>(std::malloc(bootp_max_len));
    if (sndbuf == nullptr || rcvbuf == nullptr) {
        std::puts("malloc failed");
        std::exit(1);
    }
}

// Options, then the server name, then a template path; only the second
// character of an option word counts, and a value word is taken whatever
// it looks like.
options read_command_line(int argc, char **argv)
{
    options opt;
    while (argc > 0 && argv[0][0] == '-') {
        const char letter = argv[0][1];
        if (letter != 'h' && letter != 'f' && letter != 'm')
            usage_error();
        if (letter == 'h') {
            opt.hw_mode = true;
        } else {
            if (argc < 2)
                usage_error();
            --argc;
            ++argv;
            if (letter == 'f') {
                opt.bootfile = argv[0];
            } else {
                in_addr magic{};
                if (!parse_address(argv[0], &magic)) {
                    std::fprintf(stderr, "%s: invalid vendor magic\n", argv[0]);
                    std::exit(1);
                }
                std::memcpy(opt.vmagic.data(), &magic.s_addr, 4);  // network order: dotted parts in order
            }
        }
        --argc;
        ++argv;
    }
    if (argc < 1) {
        std::puts("missing server name.");
        usage_error();
    }
    opt.server = argv[0];
    opt.template_path = argc > 1 ? argv[1] : nullptr;
    return opt;
}

int open_client_socket()
{
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) {
        std::perror("socket");
        std::exit(1);
    }
    return s;
}

std::uint16_t find_port(const char *service, int fallback, const char *note)
{
    if (const servent *sep = getservbyname(service, "udp"); sep != nullptr)
        return ntohs(static_cast<std::uint16_t>(sep->s_port));
    std::fprintf(stderr, "%s: unknown service -- using port %d\n", note, fallback);
    return static_cast<std::uint16_t>(fallback);
}

// A digit-led name that is not an address (a typo such as 10.0.0.300) is
// looked up like any other name instead of becoming all ones.
void find_server(const char *name)
{
    bootps_port = find_port("sbootp", ipport_bootps, "udp/bootps");
    in_addr addr{};
    const bool is_address = std::isdigit(static_cast<unsigned char>(name[0])) != 0 && parse_address(name, &addr);
    if (!is_address) {
        const hostent *hep = gethostbyname(name);
        if (hep == nullptr || hep->h_addrtype != AF_INET || hep->h_addr_list[0] == nullptr) {
            std::fprintf(stderr, "%s: unknown host\n", name);
            std::exit(1);
        }
        std::memcpy(&addr, hep->h_addr_list[0], sizeof addr);
    }
    sin_server.sin_family = AF_INET;
    sin_server.sin_port = htons(bootps_port);
    sin_server.sin_addr = addr;
}

// Where a datagram to the server would leave from, and whether the
// server's address is a broadcast one, from the kernel's own route lookup:
// it needs no port and no bind, so it holds when the ephemeral ports are
// used up. A route the kernel refuses (none, unreachable, prohibit) is
// kept with its reason: the send then fails with it.
void find_route(const sockaddr_in &server)
{
    route = server_route{};
    if (rtnl_fd < 0 && netlink_open() < 0) {
        std::perror("route probe");
        std::exit(1);
    }
    const int err = route_to(server.sin_addr, &route);
    if (err == netlink_broken) {
        std::perror("route probe");
        std::exit(1);
    }
    if (err < 0) {
        route = server_route{};
        route.error = -err;
    }
}

// A broadcast server address needs the socket's permission to send there.
void allow_broadcast(int s)
{
    const int on = 1;
    if (route.broadcast && setsockopt(s, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) < 0) {
        std::perror("broadcast");
        std::exit(1);
    }
}

// The address of our host name, unless it is a loopback address that a
// server elsewhere cannot answer (Debian maps the host name to 127.0.1.1).
// Found once: the shared bind needs it before the request is built.
in_addr find_own_address()
{
    if (own_address)
        return *own_address;
    errno = 0;
    const hostent *hep = gethostbyname(hostname);
    // A name that no source knows (the hosts file lacks it, and the name
    // servers do not answer for it) is the hosts file's to fix; a lookup
    // that could not be made at all (no descriptor left to read the file)
    // says why instead.
    if (hep == nullptr && h_errno == NETDB_INTERNAL) {
        const int err = errno;
        std::fprintf(stderr, "Can not look up my host name %s: %s\n", hostname,
                     err != 0 ? std::strerror(err) : hstrerror(h_errno));
        std::exit(1);
    }
    if (hep == nullptr || hep->h_addr_list[0] == nullptr) {
        std::puts("Can not get my IP address");
        std::exit(1);
    }
    in_addr own{};
    const std::size_t n = hep->h_length > 0 ? static_cast<std::size_t>(hep->h_length) : 0;
    std::memcpy(&own, hep->h_addr_list[0], n < 4 ? n : 4);
    if (use_route_address(own, sin_server.sin_addr) && route.known)
        own = route.source;
    own_address = own;
    return own;
}

[[noreturn]] void bind_failed(int err)
{
    errno = err;
    std::perror("bind BOOTPC port");
    if (err == EACCES)
        std::fputs("You need to run this as root\n", stderr);
    if (err == EADDRINUSE) {
        if (holder_count > 0 && holder_is_run(holders[0]))
            std::fprintf(stderr, "Port %d is held by another run of cfgprobe (pid %d)\n", bootpc_port, holders[0].pid);
        else if (holder_count > 0)
            std::fprintf(stderr, "Port %d is held by %s\n", bootpc_port, holder_text);
        else
            std::fprintf(stderr,
                         "Port %d is held by another program, usually a DHCP or BOOTP client running on this host\n",
                         bootpc_port);
        std::fprintf(stderr, "Sharing port %d with it needs root (CAP_NET_RAW)\n", bootpc_port);
    }
    std::exit(1);
}

// The request's xid: the process id, the same in every copy sent.
std::uint32_t request_xid()
{
    return htonl(static_cast<std::uint32_t>(getpid()));
}

// The packet socket's filter follows the host view.
void refilter_link()
{
    if (!link_refilter(host, request_xid())) {
        std::perror("packet socket");
        std::exit(1);
    }
}

// As root, the packet socket is the one way in: it hears what the host
// would deliver to a socket on the client port, and the replies to us it
// would drop, and takes none of them from another program. It needs the
// host's view of its addresses and devices, kept fresh as they change.
// Without the privilege the run is the UDP socket's alone.
void open_link_listener()
{
    link_fd = link_open();
    if (link_fd == -2) {
        std::perror("packet socket");
        std::exit(1);
    }
    if (link_fd < 0)
        return;
    // Only what is written is touched.
    framebuf = static_cast<std::uint8_t *>(std::malloc(link_batch * link_frame_max));
    if (framebuf == nullptr) {
        std::puts("malloc failed");
        std::exit(1);
    }
    if (!link_listen(link_fd, bootpc_port)) {
        std::perror("packet socket");
        std::exit(1);
    }
}

// The host view, read as soon as the request has gone: the frames that
// came meanwhile wait on the packet socket until it is there. Watched
// before it is read, so that no change falls between; then the socket's
// filter follows it.
void watch_host_view()
{
    if (link_fd < 0)
        return;
    if (netlink_watch() < 0 || load_host_view() < 0) {
        std::perror("address list");
        std::exit(1);
    }
    refilter_link();
}

// As root, the host's own broadcasts and multicasts to the port, which it
// loops back to its sockets, come by a socket of their own: opened just
// before the request goes, since a server on this host may answer at once.
void listen_for_own_copies()
{
    if (link_fd < 0)
        return;
    loop_fd = loop_copies_open(bootpc_port);
    if (loop_fd < 0) {
        std::perror("raw socket");
        std::exit(1);
    }
}

// Another program holds the port: the request leaves from it through a raw
// socket, and every reply is read at the link, so that nothing sent to
// that program reaches us instead.
void send_beside_holder()
{
    raw_fd = raw_open(route.source, route.broadcast);
    if (raw_fd < 0) {
        std::perror("raw socket");
        std::exit(1);
    }
    std::fprintf(stderr, "%s: port %d is held by %s: sending from it through a raw socket, listening at the link\n",
                 progname, bootpc_port, holder_text);
}

// Alone on the port, the socket binds all local addresses, so that a reply
// to any of them draws no ICMP port-unreachable. As root it only holds the
// port: a filter that drops all is on it before the bind, and the link
// hears the replies. The bind is tried without SO_REUSEADDR, which tells
// whether another program holds the port; the option is set after it, so
// that the host's DHCP client can still bind beside us (udhcpc exits when
// it cannot), and, being newer, is given what is sent to it.
void bind_client_port(int s)
{
    bootpc_port = find_port("cbootp", ipport_bootpc, "udp/bootpc");
    sin_client.sin_family = AF_INET;
    sin_client.sin_port = htons(bootpc_port);
    sin_client.sin_addr.s_addr = htonl(INADDR_ANY);
    open_link_listener();
    if (link_fd >= 0 && !drop_everything(s)) {
        std::perror("socket filter");
        std::exit(1);
    }
    if (bind(s, reinterpret_cast<const sockaddr *>(&sin_client), sizeof sin_client) == 0) {
        const int on = 1;
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        port_bound = true;
        return;
    }
    const int err = errno;
    if (err == EADDRINUSE)
        find_port_holders(bootpc_port, 0);
    if (err != EADDRINUSE || link_fd < 0)
        bind_failed(err);
    send_beside_holder();
}

// Fills eaddr, or ends the run: the interface facing the server, and its
// hardware address.
void find_hardware_address(int s, const char *server)
{
    const ifreq *ifr = getif(s, &sin_server.sin_addr);
    if (ifr == nullptr) {
        std::printf("No interface for %s\n", server);
        std::exit(1);
    }
    if (getether(ifr->ifr_name, eaddr) != 0) {
        std::printf("Can not get ether addr for %s\n", ifr->ifr_name);
        std::exit(1);
    }
}

int load_template(const char *path)
{
    const int fd = open(path, O_RDONLY);
    if (fd < 0) {
        std::perror(path);
        std::exit(1);
    }
    const ssize_t n = read_template(fd, sndbuf + off_vend);
    const int err = errno;
    close(fd);
    if (n < 0) {
        errno = err;
        std::perror(path);
        std::exit(1);
    }
    std::printf("read %d bytes of vendor template\n", static_cast<int>(n));
    if (n > vend_fixed_len)
        std::printf("warning: extended options in use (len > %d)\n", vend_fixed_len);
    return request_length(n);
}

// The request in sndbuf; its length in snaplen. The xid is the process id,
// the same in every copy sent.
std::uint32_t build_request(const options &opt, int s)
{
    in_addr ciaddr{};
    if (opt.hw_mode)
        find_hardware_address(s, opt.server);
    else
        ciaddr = find_own_address();
    const std::uint32_t xid = request_xid();
    compose_request(sndbuf, opt, xid, ciaddr);
    snaplen = opt.template_path != nullptr ? load_template(opt.template_path) : bootp_min_len;
    request_len = snaplen;
    packetp = eaddr;
    snapend = sndbuf + snaplen;
    return xid;
}

// Which of our sockets can be read.
constexpr int udp_ready = 1;
constexpr int link_ready = 2;
constexpr int news_ready = 4;
constexpr int loop_ready = 8;

// Wait up to `left` seconds for a datagram: on the UDP socket where it is
// the way in (without root), or on the packet socket and the host's own
// looped-back copies, and for news of the host's addresses. ppoll's
// timespec does not round the wait up to whole milliseconds.
int wait_readable(int s, double left)
{
    if (link_fd >= 0 && link_pending())
        return link_ready;
    pollfd pfd[4] = {{port_bound && link_fd < 0 ? s : -1, POLLIN, 0},
                     {link_fd, POLLIN, 0},
                     {rtnl_watch_fd, POLLIN, 0},
                     {loop_fd, POLLIN, 0}};
    timespec ts{};
    if (left > 0) {
        ts.tv_sec = static_cast<time_t>(left);
        ts.tv_nsec = static_cast<long>((left - static_cast<double>(ts.tv_sec)) * 1e9);
        if (ts.tv_nsec > 999999999L)
            ts.tv_nsec = 999999999L;
    }
    const int n = ppoll(pfd, 4, &ts, nullptr);
    if (n <= 0)
        return n;
    // An error is read off too, or it would wake every wait until the end.
    return (pfd[0].revents != 0 ? udp_ready : 0) | (pfd[1].revents != 0 ? link_ready : 0) |
           (pfd[2].revents != 0 ? news_ready : 0) | (pfd[3].revents != 0 ? loop_ready : 0);
}

void print_received(ssize_t n)
{
    std::printf("Recvd from %s", inet_ntoa(sin_from.sin_addr));
    snaplen = static_cast<int>(n);
    snapend = rcvbuf + n;
    bootp_print(rcvbuf, static_cast<int>(n), sin_from.sin_port, 0);
    std::putchar('\n');
}

// A datagram in rcvbuf, from sin_from, whichever way it came.
void handle_datagram(ssize_t n, loop_state &st)
{
    loop_event e{false, static_cast<int>(n), 0, 0, now_seconds()};
    if (n >= 8) {
        e.op = rcvbuf[0];
        std::memcpy(&e.xid, rcvbuf + off_xid, 4);
    }
    switch (decide(e, st)) {
    case next_step::short_packet:
        std::puts("received short packet");
        return;
    case next_step::count_reply:
        ++st.replies;
        st.deadline = e.now + 1.0;
        print_received(n);
        return;
    case next_step::print_stray:
        print_received(n);
        return;
    default:
        return;
    }
}

void take_datagram(int s, loop_state &st)
{
    socklen_t fromlen = sizeof sin_from;
    const ssize_t n = recvfrom(s, rcvbuf, bootp_max_len, 0, reinterpret_cast<sockaddr *>(&sin_from), &fromlen);
    handle_datagram(n, st);
}

void take_link_packet(loop_state &st)
{
    const int n = link_take(st.xid, now_seconds());
    if (n == -2) {
        std::perror("address list");
        std::exit(1);
    }
    if (n >= 0)
        handle_datagram(n, st);
}

// News of the host's addresses and devices comes first: the frames that
// follow it may be for an address it added.
void take_ready(int s, int ready, loop_state &st)
{
    if ((ready & news_ready) != 0) {
        const unsigned seen = host.generation;
        if (refresh_host_view() < 0) {
            std::perror("address list");
            std::exit(1);
        }
        if (host.generation != seen)
            refilter_link();
    }
    if ((ready & udp_ready) != 0)
        take_datagram(s, st);
    if ((ready & link_ready) != 0)
        take_link_packet(st);
    if ((ready & loop_ready) != 0) {
        const int n = loop_copy_take();
        if (n >= 0)
            handle_datagram(n, st);
    }
}

void resend(int s, loop_state &st)
{
    secs = static_cast<std::int16_t>(++st.secs);
    reinterpret_cast<bootp *>(sndbuf)->secs = htons(static_cast<std::uint16_t>(secs));
    // A stray received since the last send left snaplen and snapend
    // describing itself; the request goes out at its own length.
    snaplen = request_len;
    snapend = sndbuf + snaplen;
    send_request(s);
    st.deadline = now_seconds() + 1.0;
}

// Only a reply to this request (op 2, our xid) counts or extends the run;
// anything else is shown but waits out the same deadline, so a stream of
// strays can neither stop the re-sends nor keep us alive.
[[noreturn]] void exchange(int s, const char *server, std::uint32_t xid)
{
    secs = 0;
    loop_state st{xid, 0, 0, 0};
    listen_for_own_copies();
    send_request(s);
    st.deadline = now_seconds() + 1.0;
    watch_host_view();
    for (;;) {
        const double left = st.deadline - now_seconds();
        const int ready = left > 0 ? wait_readable(s, left) : 0;
        if (ready < 0) {
            std::perror("poll");
            no_response(server);
        }
        link_expire(now_seconds(), xid);
        if (link_fd >= 0 && flood_hold_over(now_seconds()))
            refilter_link();
        if (ready > 0) {
            take_ready(s, ready, st);
            continue;
        }
        take_queued(s, st);
        switch (decide(loop_event{true, 0, 0, 0, now_seconds()}, st)) {
        case next_step::done:
            link_expire(infinity, xid);
            exit_ok();
        case next_step::give_up:
            link_expire(infinity, xid);
            no_response(server, s);
        case next_step::resend:
            resend(s, st);
            break;
        default:
            break;
        }
    }
}

}  // namespace

// A loop that fell behind (a slow reader of our output) finds its deadline
// past with datagrams still queued; they arrived first, so they are read
// before the deadline is acted on.
int take_queued(int s, loop_state &st)
{
    int taken = 0;
    for (; taken < max_queued; ++taken) {
        const int ready = wait_readable(s, 0);
        if (ready <= 0)
            break;
        take_ready(s, ready, st);
    }
    return taken;
}

bool parse_address(const char *text, in_addr *out)
{
    // inet_aton stops at a blank and ignores what follows it.
    for (const char *p = text; *p != '\0'; ++p)
        if (std::isspace(static_cast<unsigned char>(*p)) != 0)
            return false;
    return inet_aton(text, out) != 0;
}

bool use_route_address(in_addr own, in_addr server)
{
    return is_loopback(own) && !is_loopback(server);
}

void compose_request(std::uint8_t *buf, const options &opt, std::uint32_t xid, in_addr ciaddr)
{
    // Bytes 300..1023 are only sent when a template fills them.
    auto *bp = reinterpret_cast<bootp *>(buf);
    std::memset(buf, 0, sizeof(bootp));
    bp->op = 1;
    bp->xid = xid;
    if (opt.bootfile != nullptr)
        // strncpy semantics on a zeroed field: 128 characters or more fill
        // it with no NUL.
        std::memcpy(bp->file, opt.bootfile, strnlen(opt.bootfile, sizeof bp->file));
    if (opt.hw_mode) {
        bp->htype = 1;
        bp->hlen = 6;
        std::memcpy(bp->chaddr, eaddr, 6);
    } else {
        bp->ciaddr = ciaddr;
    }
    std::memcpy(bp->vend, opt.vmagic.data(), 4);
    if ((opt.vmagic[0] | opt.vmagic[1] | opt.vmagic[2] | opt.vmagic[3]) != 0)
        bp->vend[4] = 255;  // RFC 1048 end tag
}

// A pipe or a FIFO may deliver a template in several pieces.
ssize_t read_template(int fd, std::uint8_t *vend)
{
    std::size_t got = 0;
    while (got < static_cast<std::size_t>(vend_max_len)) {
        const ssize_t r = read(fd, vend + got, static_cast<std::size_t>(vend_max_len) - got);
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

int request_length(ssize_t n)
{
    return n > vend_fixed_len ? static_cast<int>(off_vend) + static_cast<int>(n) : bootp_min_len;
}

next_step decide(const loop_event &e, const loop_state &st)
{
    if (!e.timed_out) {
        if (e.length <= 0)
            return next_step::ignore;
        if (e.length < bootp_min_len)
            return next_step::short_packet;
        return e.op == 2 && e.xid == st.xid ? next_step::count_reply : next_step::print_stray;
    }
    if (e.now < st.deadline)
        return next_step::wait;
    if (st.replies > 0)
        return next_step::done;
    return st.secs >= max_secs ? next_step::give_up : next_step::resend;
}

namespace {

// Beside another program on the client port, the request goes out through
// the raw socket with a UDP header of our own, from the route's source.
ssize_t send_raw(const std::uint8_t *payload, std::size_t len)
{
    std::uint8_t datagram[8 + bootp_max_len];
    const std::size_t n =
        build_udp(datagram, sizeof datagram, payload, len, route.source, sin_server.sin_addr, bootpc_port, bootps_port);
    sockaddr_in to = sin_server;
    to.sin_port = 0;  // a raw socket has no port
    return sendto(raw_fd, datagram, n, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
}

}  // namespace

void send_request(int s)
{
    std::printf("Sending to %s", inet_ntoa(sin_server.sin_addr));
    bootp_print(sndbuf, snaplen, sin_from.sin_port, 0);
    std::putchar('\n');
    // Without a route the raw send would leave with a checksum over no
    // source address: it fails as the kernel refused the route.
    if (raw_fd >= 0 && !route.known) {
        errno = route.error != 0 ? route.error : ENETUNREACH;
        std::perror("sendto server");
        std::exit(1);
    }
    const auto len = static_cast<std::size_t>(snaplen);
    const ssize_t sent =
        raw_fd >= 0 ? send_raw(sndbuf, len)
                    : sendto(s, sndbuf, len, 0, reinterpret_cast<const sockaddr *>(&sin_server), sizeof sin_server);
    if (sent < 0) {
        std::perror("sendto server");
        std::exit(1);
    }
}

// Weak, so that the test programs, which link this module for its shared
// state, can bring their own main.
[[gnu::weak]] int main(int argc, char **argv)
{
    keep_standard_descriptors();
    // Each line is complete when written: it keeps the decode in order with
    // the messages on stderr and lets a pipe see each packet as it comes.
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    set_progname(argc, argv);
    if (debug != 0)
        std::printf("%s: version %s.%d\n", progname, version, patchlevel);
    read_node_name();
    allocate_buffers();
    const options opt = argc > 0 ? read_command_line(argc - 1, argv + 1) : read_command_line(0, argv);
    const int s = open_client_socket();
    find_server(opt.server);
    find_route(sin_server);
    allow_broadcast(s);
    bind_client_port(s);
    const std::uint32_t xid = build_request(opt, s);
    exchange(s, opt.server, xid);
}

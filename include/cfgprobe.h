// cfgprobe: a BOOTP test client (RFC 951, vendor extensions RFC 1048/1395).
// The wire record, the magic words, the ports and the process-wide state
// that the driver shares with the printer and the diagnostics.
#pragma once

#include <array>
#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include <net/if.h>
#include <netinet/in.h>
#include <sys/types.h>
#include <sys/utsname.h>

// RFC 951 message. Every number is in network byte order, exactly as it
// travels. A message may be longer than this record: its vendor area then
// runs from offset 236 to the end of the message (at most 1024 bytes).
struct bootp {
    std::uint8_t op;     // 1 request, 2 reply
    std::uint8_t htype;  // hardware type, 1 = Ethernet
    std::uint8_t hlen;   // hardware address length
    std::uint8_t hops;   // relay hop count
    std::uint32_t xid;   // transaction id
    std::uint16_t secs;  // seconds since the client began trying
    std::uint16_t unused;
    in_addr ciaddr;  // client address, when the client knows it
    in_addr yiaddr;  // "your" address, assigned by the server
    in_addr siaddr;  // server address
    in_addr giaddr;  // relay gateway
    std::uint8_t chaddr[16];
    char sname[64];         // server host name, NUL-ended unless full
    char file[128];         // boot file name, NUL-ended unless full
    std::uint8_t vend[64];  // vendor area; fixed form, may run on
};
static_assert(sizeof(bootp) == 300);
static_assert(offsetof(bootp, xid) == 4);
static_assert(offsetof(bootp, secs) == 8);
static_assert(offsetof(bootp, ciaddr) == 12);
static_assert(offsetof(bootp, yiaddr) == 16);
static_assert(offsetof(bootp, siaddr) == 20);
static_assert(offsetof(bootp, giaddr) == 24);
static_assert(offsetof(bootp, chaddr) == 28);
static_assert(offsetof(bootp, sname) == 44);
static_assert(offsetof(bootp, file) == 108);
static_assert(offsetof(bootp, vend) == 236);

// The printer reads byte buffers at these offsets, never through the
// members: strings, long chaddr dumps and extended vendor areas run past a
// member's end.
constexpr std::size_t off_xid = offsetof(bootp, xid);
constexpr std::size_t off_secs = offsetof(bootp, secs);
constexpr std::size_t off_ciaddr = offsetof(bootp, ciaddr);
constexpr std::size_t off_yiaddr = offsetof(bootp, yiaddr);
constexpr std::size_t off_siaddr = offsetof(bootp, siaddr);
constexpr std::size_t off_giaddr = offsetof(bootp, giaddr);
constexpr std::size_t off_chaddr = offsetof(bootp, chaddr);
constexpr std::size_t off_sname = offsetof(bootp, sname);
constexpr std::size_t off_file = offsetof(bootp, file);
constexpr std::size_t off_vend = offsetof(bootp, vend);

constexpr int bootp_min_len = 300;                                        // the fixed record
constexpr int bootp_max_len = 1024;                                       // both buffers
constexpr int vend_fixed_len = 64;                                        // vendor area of the fixed record
constexpr int vend_max_len = bootp_max_len - static_cast<int>(off_vend);  // 788

// Vendor magic words, compared as raw bytes.
inline constexpr std::array<std::uint8_t, 4> vm_rfc1048{99, 130, 83, 99};
inline constexpr std::array<std::uint8_t, 4> vm_orb{'O', 'R', 'B', 0};

// Well-known ports, used when the service database lacks the names.
constexpr std::uint16_t ipport_bootps = 67;
constexpr std::uint16_t ipport_bootpc = 68;

// Shared client state; defined in src/cfgprobe.cpp.
extern const char *progname;           // main -> version line, report tag
extern const char *const usage;        // main, on a usage error
extern int vflag;                      // printer: decode vend when > 0
extern int debug;                      // main, report
extern struct utsname my_uname;        // main, through hostname
extern const char *hostname;           // main: own address looked up here
extern std::uint8_t *sndbuf;           // main builds, send_request sends
extern std::uint8_t *rcvbuf;           // main receives and prints
extern int snaplen;                    // length of the message in hand
extern const std::uint8_t *snapend;    // driver -> printer bounds
extern const std::uint8_t *packetp;    // driver -> chaddr compare
extern std::uint8_t eaddr[16];         // getether -> chaddr, packetp
extern struct sockaddr_in sin_server;  // send_request, getif
extern struct sockaddr_in sin_client;  // bind
extern struct sockaddr_in sin_from;    // recvfrom -> "Recvd from", ports
extern std::uint16_t bootps_port;      // host order
extern std::uint16_t bootpc_port;      // host order
extern std::int16_t secs;              // retry count, copied into requests

// What the route to the server says, found once before the bind.
struct server_route {
    bool known;      // a route exists
    bool broadcast;  // the server address is a broadcast one
    in_addr source;  // the address a datagram to it leaves from
    int error;       // why there is none: the kernel's refusal (ENETUNREACH, EACCES...)
};

// A program holding a UDP socket on the client port, as /proc shows it.
struct port_holder {
    int pid;
    char name[16];  // its command name (/proc/PID/comm), or empty
};
constexpr int max_holders = 4;

// Shared client state of the port-68 checks; defined in src/cfgprobe.cpp.
extern bool port_bound;                   // our UDP socket holds the client port
extern server_route route;                // to sin_server
extern port_holder holders[max_holders];  // who holds the client port
extern int holder_count;
extern char holder_text[max_holders * 80];  // holders, named and escaped

// Driver (src/cfgprobe.cpp).
void send_request(int s);

// The command line of one run.
struct options {
    const char *server = nullptr;                     // as typed; named in messages
    const char *template_path = nullptr;              // vendor template file, or null
    const char *bootfile = nullptr;                   // -f, or null
    bool hw_mode = false;                             // -h
    std::array<std::uint8_t, 4> vmagic = vm_rfc1048;  // -m, in wire order
};

// True when the whole of text is one dotted address (inet_aton forms).
bool parse_address(const char *text, in_addr *out);
// True when ciaddr should be the address the system would send to server
// from, rather than own: a loopback name address means nothing elsewhere.
bool use_route_address(in_addr own, in_addr server);
// The first 300 bytes of the request: op 1, xid (network order), the boot
// file, ciaddr or the hardware address from eaddr, the magic and end tag.
void compose_request(std::uint8_t *buf, const options &opt, std::uint32_t xid, in_addr ciaddr);
// Read a template into the vendor area: to vend_max_len bytes or end of
// file. Returns the count, or -1 with errno set.
ssize_t read_template(int fd, std::uint8_t *vend);
// The request's length once a template of n bytes has been read.
int request_length(ssize_t n);

// One line of /proc/net/udp: true, with the local port (host order) and the
// socket's inode, for a socket entry; false for the heading or junk.
bool parse_udp_socket_line(const char *line, int *local_port, unsigned long *inode);
// "dhclient (pid 412)", "dhcpcd (pid 7), dhclient (pid 9)", or "another
// program" when none is known; always NUL-ended within size.
void describe_holders(const port_holder *list, int count, char *out, std::size_t size);

// The exchange loop's decisions, free of sockets and clocks.
enum class next_step {
    wait,          // woke before the deadline: wait out the rest
    ignore,        // an empty datagram or a failed receive
    short_packet,  // 1..299 bytes: noted, not printed
    print_stray,   // printed, but not an answer to this request
    count_reply,   // op 2 with our xid
    resend,        // a quiet second without a reply
    done,          // a quiet second after a reply: status 0
    give_up,       // the eleventh quiet second: status 1
};
struct loop_event {
    bool timed_out;     // the wait ended; otherwise a datagram arrived
    int length;         // the receive's result
    std::uint8_t op;    // valid when length >= 8
    std::uint32_t xid;  // network order, valid when length >= 8
    double now;         // monotonic seconds
};
struct loop_state {
    std::uint32_t xid;  // the request's, network order
    int replies;        // replies counted so far
    int secs;           // re-sends so far
    double deadline;    // one second after the last send or counted reply
};
next_step decide(const loop_event &e, const loop_state &st);
// A loop that fell behind (a slow reader of our output) reads what is
// queued before it acts on a late deadline: at most max_queued datagrams,
// more than a default receive buffer holds of the smallest counted one, so
// that a flood cannot hold the deadline off. Returns how many it read.
constexpr int max_queued = 1024;
int take_queued(int s, loop_state &st);

// Holders of the client port (src/holders.cpp): fills holders,
// holder_count and holder_text, leaving out the socket except (an inode);
// returns how many sockets other than it are on the port.
int find_port_holders(int port, unsigned long except);
// Another run of cfgprobe: our executable (or a copy of it), or one named
// cfgprobe.
bool holder_is_run(const port_holder &h);

// Printer (src/print-bootp.cpp). Output goes to buffered stdout, each item
// led by a blank; none of them prints a newline.
void bootp_print(const std::uint8_t *bp, int length, int sport, int dport);
int printfn(const std::uint8_t *s, const std::uint8_t *ep);
// Text from outside made printable as printfn does, into dest (always
// NUL-ended, cut at a whole escape).
void escape_text(const char *s, char *dest, std::size_t size);
const char *ipaddr_string(const void *p);
void hex_print(const std::uint8_t *p, int count);
// Vendor decoders: area starts at its magic word, length counts it too.
void rfc1048_print(const std::uint8_t *bp, int length);
void orb_print(const std::uint8_t *bp, int length);
void raw_vendor_print(const std::uint8_t *bp, int length);
// Type letter then printed name, indexed by tag 0..54.
extern const char *const rfc1048_opts[55];

// Interface lookup (src/getif.cpp, src/getether.cpp).
struct ifreq *getif(int s, const struct in_addr *addr);
int addr_match_bits(const unsigned char *a, const unsigned char *b);
int getether(const char *ifname, unsigned char *eaddr);
extern struct ifconf ifc;  // the cached interface list; ifc_len 0 = empty

// Report facility (src/report.cpp).
void report_init(int flag);
[[gnu::format(printf, 2, 3)]] void report(int level, const char *fmt, ...);
const char *get_errmsg();
extern int stderr_only;
extern char report_buf[128];
extern const char *const level_names[9];

// The program's own system-log client (src/syslog.cpp). These have C++
// linkage, so they never replace the C library's functions for other code;
// no translation unit that sees them may include <syslog.h>.
constexpr int log_opt_pid = 0x01;     // "[pid]" after the tag
constexpr int log_opt_ndelay = 0x08;  // make the socket at openlog
constexpr int log_opt_perror = 0x20;  // echo each message on fd 2
constexpr int log_fac_user = 1 << 3;
constexpr int log_fac_daemon = 3 << 3;
constexpr int log_primask = 0x07;
constexpr int log_facmask = 0x3f8;
void openlog(const char *tag, int options, int facility);
[[gnu::format(printf, 2, 3)]] void syslog(int priority, const char *fmt, ...);
[[gnu::format(printf, 2, 0)]] void vsyslog(int priority, const char *fmt, va_list ap);
void closelog();
int setlogmask(int mask);
extern int log_file;
extern int log_stat;
extern const char *log_tag;
extern int log_facility;
extern int log_mask;
extern int log_connected;
extern struct sockaddr_in syslog_addr;

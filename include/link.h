// cfgprobe's link layer: the records and the functions of the intake that
// reads replies off the interfaces as root (src/link.cpp), the checksum
// arithmetic (src/checksum.cpp), the reassembly of fragments
// (src/reassembly.cpp) and the host view (src/netlink.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include <netinet/in.h>
#include <sys/types.h>

#include "cfgprobe.h"

// A 16-bit field in network order; p has two bytes.
inline std::uint16_t get16(const std::uint8_t *p)
{
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

// The one's-complement arithmetic of IP and UDP checksums (src/checksum.cpp).
std::uint32_t ip_sum(const std::uint8_t *p, std::size_t n, std::uint32_t sum);
std::uint16_t fold_sum(std::uint32_t sum);
std::uint32_t pseudo_header_sum(in_addr src, in_addr dst, std::size_t udp_len);

// IP fragments put together as the host's IP layer does (src/reassembly.cpp).
// The store follows the host's ipfrag_high_thresh: pool bytes as the bound,
// queues and pieces in the default's proportion, never less than the
// default (the kernel's default bound).
constexpr std::size_t frag_chunk = 64;                           // piece data is kept in these
constexpr std::size_t frag_default_pool = std::size_t{4} << 20;  // as the kernel's default ipfrag_high_thresh
constexpr std::size_t frag_pool_per_queue = 512;                 // 8,192 queues in the default's
constexpr std::size_t frag_pool_per_piece = frag_chunk;          // 65,536 pieces: one a chunk
constexpr std::size_t frag_queues_per_bucket = 2;                // of the queues' hash
constexpr std::size_t frag_pool_unit = frag_chunk * 64;          // one word of the chunk map
constexpr std::size_t frag_pool_least = frag_default_pool / 64;  // the smallest store tried
// 2^29 pieces, where the 32-bit indexes end; with a 32-bit size_t, a
// quarter of the address space.
constexpr std::size_t frag_pool_most = sizeof(std::size_t) > 4 ? static_cast<std::size_t>(std::uint64_t{32} << 30)
                                                               : std::size_t{1} << 30;
// The host's own bounds (/proc/sys/net/ipv4/ipfrag_*), read when the first
// piece comes.
struct frag_bounds {
    double lifetime;    // ipfrag_time: seconds from a queue's first piece
    long high_thresh;   // ipfrag_high_thresh: bytes; past it no piece is taken
    unsigned max_dist;  // ipfrag_max_dist: pieces from one source between two of a queue's; 0 for none
};
constexpr frag_bounds kernel_frag_defaults{30.0, 4L << 20, 64};
struct fragment_info {  // from the piece at offset 0, or the first to come
    int ifindex;
    std::uint8_t pkttype;
    std::uint8_t tos;
    std::uint8_t header_len;  // its IP header's, options included
    bool local;               // to an address the host holds, or a broadcast one
    bool checksum_ready;      // not left to a sender's offload
};
struct frag_piece {
    std::int32_t offset;  // bytes of IP payload, [offset, end)
    std::int32_t end;
    std::int32_t run_end;  // the first piece of a run that came in order: where the run ends; else 0
    std::uint32_t chunk;   // its data in the pool
    std::int32_t next;     // the next piece in offset order, as an index + 1; 0 for none
};
struct frag_queue {
    bool used;
    bool first_in;  // the piece at offset 0 has come
    bool last_in;   // the last piece has come: len is the whole length
    bool local;
    bool sum_ready;  // every piece's checksum was filled in
    in_addr src;
    in_addr dst;
    std::uint16_t id;
    std::uint8_t ecn;          // the ECN marks of the pieces
    std::int32_t len;          // the largest end so far, or the whole length once last_in
    std::int32_t meat;         // bytes held
    std::int32_t first_piece;  // indexes + 1, as in frag_piece
    std::int32_t tail;         // the last piece of the highest run
    std::int32_t last_run_head;
    std::int32_t next_in_bucket;
    std::int32_t peer;  // its source's, as an index + 1; 0 without max_dist
    std::uint32_t rid;  // the source's count at its last piece
    long charged;       // what it counts against high_thresh
    double started;
    fragment_info info;
};
// A source of queued pieces, as the kernel's inet_peer: its count of pieces.
// The kernel counts only the pieces it queues, those to its own addresses;
// a reply to an address it does not hold is counted as were it to the host.
struct frag_peer {
    in_addr src;
    std::uint32_t rid_local;  // pieces to the host's own addresses
    std::uint32_t rid_all;    // and to others
    std::int32_t queues;      // live queues from it; at 0 the slot is freed
    std::int32_t next;        // in its bucket, or in the free list
};
// The sizes of one store; its arrays, in one mapping made at the first
// piece (a run that hears none pays nothing for them).
struct frag_store_size {
    std::size_t pool;  // bytes of piece data, a whole number of map words
    int queues;        // and peers, one a queue at most
    int pieces;
    int buckets;  // of the queues' hash, and of the peers'
};
struct reassembly {
    std::span<frag_queue> queues;
    std::span<std::int32_t> buckets;
    std::span<frag_peer> peers;
    std::span<std::int32_t> peer_buckets;
    std::span<frag_piece> pieces;
    std::span<std::uint64_t> chunk_map;
    std::span<std::uint8_t> pool;
    void *store;              // the mapping that holds them, or null
    std::size_t store_bytes;  // its length
    long store_for;           // the high_thresh it was sized for
    bool store_tried;         // made, or tried, since the last clear
    frag_store_size size;
    int peers_made;
    int free_peer;
    frag_bounds bounds;
    bool bounds_read;  // kept by clear_reassembly
    long charged;      // by the queues to the host's own addresses
    int queues_made;   // queues and pieces are taken in order, then reused
    int free_queue;
    int queue_count;
    int pieces_made;
    int free_piece;
    long chunks_local;  // pool chunks held for the host's own datagrams
    long chunks_other;  // and for those to other addresses, at most half
    std::size_t chunk_cursor;
    std::uint8_t assembled[8 + bootp_max_len];  // the UDP header and the payload kept
    frag_queue done;                            // the queue that add_fragment completed
    frag_queue ended;                           // the queue that add_fragment or take_expired_queue gave up
    std::uint8_t ended_head[16];                // its first bytes, as far as they came in order
    std::size_t ended_head_len;
};
enum class fragment_result {
    pending,   // kept, or a copy of a piece already kept
    complete,  // the datagram is whole and sound: out describes it
    dropped,   // not a fragment of UDP, no room for it, or the whole datagram is unsound
    ended,     // its queue is given up (r.ended)
};

// Frames seen lately, to drop a second sighting of one frame on a device
// stacked on another that the host delivers once: an ipvlan and its lower
// device both show a frame for the ipvlan's address. (A macvlan and its
// lower device both deliver a broadcast; a bridge's port, a bond's slave
// and a tagged frame on a VLAN's lower device deliver nothing.)
constexpr int link_history_size = 8;
constexpr std::size_t link_history_bytes = 1600;
constexpr double duplicate_window = 1.0;
struct seen_frame {
    int ifindex;
    double at;
    std::size_t len;
    std::uint8_t bytes[link_history_bytes];
};
struct link_history {
    seen_frame recent[link_history_size];
    int next;
};

struct nlmsghdr;

// The host as rtnetlink describes it (src/netlink.cpp). Its tables hold
// every route and device the host has (a bound would change an answer),
// in memory from realloc that each reading reuses.
struct local_route {  // from the local routing table
    in_addr dst;
    std::uint8_t prefix_len;
    std::uint8_t type;  // RTN_LOCAL or RTN_BROADCAST
};
struct net_device_info {
    int ifindex;
    unsigned flags;  // IFF_*
    int master;      // a bridge, bond, team or VRF it is enslaved to, or 0
    int lower;       // the device it is stacked on (VLAN, macvlan, ipvlan), or 0
    bool is_vrf;
    bool is_ipvlan;  // its lower device shows what it then hands up to it
};
struct host_view {
    local_route *routes;
    int route_count;
    int route_room;
    net_device_info *devices;
    int device_count;
    int device_room;
    unsigned generation;  // new at each reading
};

// Shared client state of the link layer; defined in src/cfgprobe.cpp.
extern int link_fd;                            // packet socket, or -1 (no CAP_NET_RAW)
constexpr std::size_t link_frame_max = 65536;  // the largest IPv4 packet, and some
constexpr int link_batch = 16;                 // frames read off link_fd in one call
constexpr int link_queue_bytes = 8 << 20;      // link_fd's receive buffer, where root may set it
extern std::uint8_t *framebuf;                 // link_batch * link_frame_max bytes, with link_fd
extern int raw_fd;                             // raw send socket when port 68 is held, or -1
extern int loop_fd;                            // the host's own broadcasts to it, with link_fd
extern unsigned long unjudged_strays;          // left unasked past the budget of questions
extern struct reassembly fragments;            // link datagrams in pieces
extern struct link_history link_seen;          // link frames seen lately
extern int rtnl_fd;                            // netlink questions: routes, the host view
extern int rtnl_watch_fd;                      // netlink news of what the host's delivery depends on
extern struct host_view host;                  // read at start and at each change of it
extern unsigned host_generation;
extern unsigned routing_generation;  // new at each change the host's routing answers from

// Link layer (src/link.cpp). As root, every datagram the run hears is read
// off the interfaces through a packet socket and taken by the rules the
// host's own IP layer applies to a socket on 0.0.0.0 at the client port
// (what the host loops back of its own broadcasts comes through a raw
// socket, as the host delivers it), and beside another program on that
// port the request leaves through a raw socket; so no socket of ours takes
// what another program is sent.
constexpr std::uint8_t ipproto_udp = 17;
struct ipv4_packet {
    in_addr src;
    in_addr dst;
    std::uint8_t protocol;
    std::uint8_t tos;
    std::uint16_t id;
    bool more_fragments;
    std::size_t frag_offset;           // in bytes
    std::size_t header_len;            // options included
    const std::uint8_t *source_route;  // a loose or strict one's option, or null
    const std::uint8_t *data;          // the IP payload
    std::size_t data_len;
};
struct udp_datagram {
    in_addr src;
    in_addr dst;
    std::uint16_t sport;  // host order
    std::uint16_t dport;
    const std::uint8_t *payload;
    int length;  // of payload, as its UDP length says; a reassembled one keeps bootp_max_len at most
};
struct link_frame {
    int ifindex;
    std::uint8_t pkttype;  // PACKET_HOST, PACKET_BROADCAST, PACKET_MULTICAST, PACKET_OUTGOING...
    bool vlan_tagged;      // in a VLAN tag that no device of ours took off
    bool truncated;        // longer than what was read of it
    bool checksum_ready;   // not left to the sender's offload
};
// Where a destination address lies, as the host's local routing table says.
enum class destination { elsewhere, local, broadcast, multicast };
// What the link does with one datagram.
enum class intake {
    drop,
    deliver,         // the host's IP layer would deliver it to a socket on 0.0.0.0 at the port
    ours_elsewhere,  // a reply to us sent to an address the host does not hold
};
// What the host's routing said of one datagram, kept until anything it was
// decided from changes (routing_generation).
struct route_verdict {
    in_addr src;
    in_addr dst;
    int ifindex;
    std::uint8_t tos;
    intake kind;
    unsigned generation;
    bool accepted;
};
// True when v answers for this datagram at this generation.
bool verdict_holds(const route_verdict &v, in_addr src, in_addr dst, int ifindex, std::uint8_t tos, intake kind,
                   unsigned generation);
// True when a verdict on it may be kept: nothing it depends on changes
// without news.
bool verdict_keepable(const host_view &v, in_addr src, in_addr dst);
// IP options as the host reads them: well formed, and none it refuses
// (CIPSO); a source route's option at *source_route, or null.
bool ip_options_valid(const std::uint8_t *opt, std::size_t len, const std::uint8_t **source_route);
// A whole IPv4 header inside len, its checksum right, its options sound,
// the packet's own length within the frame.
bool parse_ipv4(const std::uint8_t *p, std::size_t len, ipv4_packet *out);
// A datagram with a source route, as the host takes it (the kernel's
// ip_options_rcv_srr): only where accept_source_route is set on the device
// and for all, at this host's MAC, to one of its addresses (or, for a reply
// to us, one it does not hold), every address left in the route its own;
// delivered to the last of them, which becomes ip's destination.
bool source_route_delivers(const host_view &v, const link_frame &f, bool accepted, ipv4_packet *ip);
bool is_fragment(const ipv4_packet &ip);
// The UDP header of an unfragmented packet, its length within the packet.
bool parse_udp_header(const ipv4_packet &ip, udp_datagram *out);
bool udp_checksum_ok(const ipv4_packet &ip, const udp_datagram &d);
bool parse_udp(const ipv4_packet &ip, bool check_sum, udp_datagram *out);
// A frame the host's IP layer sees: this host's, untagged, on a device that
// hands what it receives to IP (a bridge's port or a bond's slave does not).
bool frame_reaches_ip(const host_view &v, const link_frame &f);
destination destination_of(const host_view &v, in_addr dst);
bool is_our_reply(const std::uint8_t *payload, int length, std::uint32_t xid);
// A cheap look at a frame's IP packet before any rule: UDP, whole, its
// payload op 2 with our xid.
bool looks_like_our_reply(const std::uint8_t *p, std::size_t n, std::uint32_t xid);
// Questions to the host's routing for strays: at most questions_burst at
// once, questions_per_second on average.
struct question_budget {
    double tokens;
    double at;  // when it was last filled
};
constexpr double questions_per_second = 4096;
constexpr double questions_burst = 2048;
bool take_question(question_budget &b, double now);
// The rules for a datagram of frame f before the host's routing is asked.
intake classify_datagram(const host_view &v, const link_frame &f, const udp_datagram &d, std::uint32_t xid,
                         std::uint16_t port);
// Takes one fragment; complete fills out, pointing into r.assembled.
fragment_result add_fragment(reassembly &r, const ipv4_packet &ip, const fragment_info &info, double now,
                             udp_datagram *out);
// The first bytes of q's datagram, as far as its pieces came in order from
// offset 0; true when they hold a UDP header.
bool fragment_head(const reassembly &r, const frag_queue &q, std::uint8_t *out, std::size_t size, std::size_t *known);
// The host's bounds: each from /proc/sys/net/ipv4, or the kernel's default
// where it cannot be read.
frag_bounds read_frag_bounds();
// Gives up one queue past its lifetime (r.ended); false when there is none.
bool take_expired_queue(reassembly &r, double now);
// Forgets every queue. The store is kept where it was sized for the
// high_thresh r.bounds now holds, else given back, to be made again at the
// next piece.
void clear_reassembly(reassembly &r);
// The pool for a host's ipfrag_high_thresh on a host of memory bytes.
std::size_t frag_pool_for(long high_thresh, std::size_t memory);
// A store of pool bytes (a whole number of map words) and the rest in
// proportion.
frag_store_size frag_store_for(std::size_t pool);
// Maps r's store for pool bytes; where that fails, the largest of its
// halves that can be mapped, the default before anything less, down to
// frag_pool_least. False when none could be (r then has none: every piece
// is dropped, as by a host out of memory).
bool make_frag_store(reassembly &r, std::size_t pool);
void free_frag_store(reassembly &r);
// True when the same bytes came by a device stacked on this one just now.
bool seen_on_stacked_device(link_history &h, const host_view &v, const std::uint8_t *p, std::size_t len, int ifindex,
                            double now);
// A UDP header with its checksum, then payload; the length, or 0 if it
// does not fit in size.
std::size_t build_udp(std::uint8_t *out, std::size_t size, const std::uint8_t *payload, std::size_t len, in_addr src,
                      in_addr dst, std::uint16_t sport, std::uint16_t dport);
// The packet socket, not yet bound: -1 without the privilege, -2 when it
// could not be made (errno says).
int link_open();
// Filtered to UDP to port, then bound; false, with errno, when it could not
// be set up.
bool link_listen(int fd, std::uint16_t port);
// link_fd's filter for the host view v and the request's xid: UDP to the
// client port on this host's frames, and of the link's broadcast only
// what may be for us (the rest stay in the kernel). Renewed whenever the
// view changes.
bool link_refilter(const host_view &v, std::uint32_t xid);
// Past the budget of questions, a flood's strays are kept out in the
// kernel for a while: link_fd's filter lets in only replies to the request
// (xid) and later pieces from now on; false, with errno, where the kernel
// refuses it.
bool link_keep_strays_out(double now, std::uint32_t xid);
// True once that while is over at now, when the filter is to follow the
// host view again.
bool flood_hold_over(double now);
// The seconds strays were kept out so far.
double strays_kept_out(double now);
// One frame off the packet socket's queue, without waiting: its length, at
// most size.
ssize_t link_receive(int fd, std::uint8_t *buf, std::size_t size, link_frame *frame);
// Frames read off link_fd and not yet taken: the wait must not sleep on
// them.
bool link_pending();
// A socket that sends UDP from source without binding a port; -1 without
// the privilege, -2 when it could not be set up.
int raw_open(in_addr source, bool broadcast);
// A kernel filter that drops all: the socket holds its port and queues
// nothing.
bool drop_everything(int fd);
// Frames off link_fd: the length of a datagram for us (xid is the
// request's), now in rcvbuf with its sender in sin_from; -1 for none, -2
// when asking the host's routing failed (errno says).
int link_take(std::uint32_t xid, double now);
// Gives up datagrams still in pieces at now, naming those for us.
void link_expire(double now, std::uint32_t xid);
// What the host loops back to itself of the broadcasts and multicasts its
// programs send (pkt_type PACKET_LOOPBACK), which no packet socket is
// given: a raw socket filtered to those, to port. -1 with errno.
int loop_copies_open(std::uint16_t port);
// One such copy off loop_fd: its length in rcvbuf, its sender in
// sin_from; -1 for none.
int loop_copy_take();

// The host view (src/netlink.cpp). What the kernel refuses comes back as a
// negative errno; a failure of netlink itself as netlink_broken, errno set.
constexpr int netlink_broken = -100000;
int netlink_open();       // rtnl_fd; -1 with errno
int netlink_watch();      // rtnl_watch_fd; -1 with errno
int load_host_view();     // host, afresh; -1 with errno
int refresh_host_view();  // reads the news on rtnl_watch_fd, and host again if it must
// The groups rtnl_watch_fd hears.
unsigned netlink_watch_groups();
// Where one message stands in the answer to the question of sequence seq:
// another question's, the whole answer, a part of a dump, its end, or the
// kernel's error or acknowledgement.
enum class reply_part { other, whole, more, done, failed };
reply_part reply_part_of(const nlmsghdr &h, std::uint32_t seq);
// What one message of news asks for: nothing, forgetting what the routing
// said (the verdicts), or reading the view again (and forgetting those).
enum class view_news { none, routing, view };
view_news news_of(const nlmsghdr &h, const std::uint8_t *body, std::size_t len);
// The kernel's route to dst: 0 with out filled, or the kernel's refusal.
int route_to(in_addr dst, server_route *out);
// The input route of a UDP datagram from src to dst arriving on the
// device: its type (RTN_LOCAL, RTN_BROADCAST...), or the kernel's refusal.
int input_route(in_addr src, in_addr dst, int ifindex, std::uint8_t tos);
// One of the host's settings under /proc/sys/net/ipv4 (a path below it),
// or fallback where it cannot be read.
long read_ipv4_setting(const char *name, long fallback);
bool parse_link_message(const std::uint8_t *body, std::size_t len, net_device_info *out);
bool parse_local_route_message(const std::uint8_t *body, std::size_t len, local_route *out);
// One more entry in a table of h, which grows as it must; false when no
// memory is left for it.
bool add_local_route(host_view &h, const local_route &r);
bool add_device(host_view &h, const net_device_info &d);
int local_route_type(const host_view &h, in_addr dst);  // RTN_LOCAL, RTN_BROADCAST or 0
const net_device_info *find_device(const host_view &h, int ifindex);
bool device_delivers(const host_view &h, int ifindex);
// True when one is an ipvlan over the other, a few levels at most.
bool devices_stacked(const host_view &h, int a, int b);

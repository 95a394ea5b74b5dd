// IP fragments put together as the host's own IP layer puts them
// together, so that what it would deliver whole, the link delivers whole,
// and what it would give up, the link gives up.
//
// The rules are the kernel's: a queue per source, destination and id; a
// non-last piece is cut to whole 8-byte units; an empty piece, a piece
// past a known end, a second end that differs, or a piece that overlaps
// another (other than one lying wholly inside a run of pieces that came in
// order, which is a copy and is dropped alone) ends the queue; pieces whose
// ECN marks contradict are not put together.
//
// The bounds are the host's own, read from /proc/sys/net/ipv4 when the
// first piece comes. ipfrag_time: a queue lives that long from its first
// piece. ipfrag_max_dist: every piece queued counts one for its source
// (the kernel's inet_peer count, one per source address; the kernel
// queues only pieces to the host's own addresses, and counts those of
// every protocol, where the run hears UDP alone), and a queue whose new
// piece finds the count more than max_dist past its count at its last
// piece (max_dist pieces or more of that source's others between the two)
// loses what it held and starts again from the new piece, its time
// restarted too. ipfrag_high_thresh: while the pieces to the host's own
// addresses count more than it, no piece to them is taken, not even one
// of a queue already begun. The kernel counts the buffer that holds a
// piece (about 1 KiB for 64 bytes), this store its IP packet's bytes, so
// that the host gives up first. Our own store is sized by the bound when
// the first piece comes: as many bytes of piece data in 64-byte chunks as
// the bound, one queue for each 512 of them and one piece for each chunk,
// 8,192 queues and 4 MiB at the kernel's default, more than the bound
// holds of any size of piece (4 MiB hold what about 5 MiB of the kernel's
// buffers hold); never less than that default. Datagrams to addresses the
// host does not hold (the kernel keeps none of those) may use half, so
// that they never crowd out the host's own. No queue is pushed out to make
// room for another. Queues past their time are given up at each wake of
// the run.
//
// The kernel bounds ipfrag_high_thresh by ipfrag_low_thresh alone (below;
// above, only by its type: a long, an int in older kernels), but what it
// counts is memory that holds the pieces: it can never hold more than the
// host has. So the store is never larger than the host's memory, nor than
// 32 GiB, where its 32-bit indexes end. Where the mapping fails, half is
// tried, and half again, the default before anything less; a store that
// holds less gives up more datagrams, as a host short of memory does, and
// never ends the run.
#include <algorithm>
#include <cstring>

#include <arpa/inet.h>
#include <sys/mman.h>
#include <unistd.h>

#include "link.h"

namespace {

constexpr std::size_t udp_header = 8;
constexpr std::uint8_t ecn_not_ect = 1, ecn_ect_1 = 2, ecn_ect_0 = 4, ecn_ce = 8;

std::uint32_t key_hash(const reassembly &r, in_addr src, in_addr dst, std::uint16_t id)
{
    std::uint32_t h = src.s_addr * 0x9e3779b1u ^ dst.s_addr * 0x85ebca77u ^ id * 0xc2b2ae3du;
    h ^= h >> 15;
    return h % static_cast<std::uint32_t>(r.buckets.size());
}

frag_piece &piece(reassembly &r, int i)
{
    return r.pieces[i - 1];
}

const frag_piece &piece(const reassembly &r, int i)
{
    return r.pieces[i - 1];
}

std::uint8_t *piece_data(reassembly &r, const frag_piece &p)
{
    return r.pool.subspan(static_cast<std::size_t>(p.chunk) * frag_chunk, static_cast<std::size_t>(p.end - p.offset))
        .data();
}

const std::uint8_t *piece_data(const reassembly &r, const frag_piece &p)
{
    return r.pool.subspan(static_cast<std::size_t>(p.chunk) * frag_chunk, static_cast<std::size_t>(p.end - p.offset))
        .data();
}

std::size_t chunks_for(std::size_t bytes)
{
    return (bytes + frag_chunk - 1) / frag_chunk;
}

bool chunk_used(const reassembly &r, std::size_t c)
{
    return (r.chunk_map[c / 64] >> (c % 64) & 1) != 0;
}

void mark_chunks(reassembly &r, std::size_t first, std::size_t n, bool used)
{
    for (std::size_t c = first; c < first + n; ++c) {
        const std::uint64_t bit = std::uint64_t{1} << (c % 64);
        r.chunk_map[c / 64] = used ? r.chunk_map[c / 64] | bit : r.chunk_map[c / 64] & ~bit;
    }
}

// The first run of n free chunks, or -1. Pieces come and go roughly in
// order, so the search starts where the last one ended.
long find_chunks(reassembly &r, std::size_t n)
{
    const std::size_t total = r.pool.size() / frag_chunk;
    for (std::size_t pass = 0, c = r.chunk_cursor % total; pass < 2 * total;) {
        if (c + n > total) {
            pass += total - c;
            c = 0;
            continue;
        }
        if (c % 64 == 0 && r.chunk_map[c / 64] == ~std::uint64_t{0}) {
            pass += 64;  // a word of chunks all in use
            c += 64;
            continue;
        }
        std::size_t run = 0;
        while (run < n && !chunk_used(r, c + run))
            ++run;
        if (run == n) {
            r.chunk_cursor = c + n;
            return static_cast<long>(c);
        }
        pass += run + 1;
        c += run + 1;
    }
    return -1;
}

int new_piece(reassembly &r)
{
    if (r.free_piece != 0) {
        const int i = r.free_piece;
        r.free_piece = piece(r, i).next;
        return i;
    }
    return r.pieces_made < r.size.pieces ? ++r.pieces_made : 0;
}

void free_queue_pieces(reassembly &r, frag_queue &q)
{
    for (int i = q.first_piece; i != 0;) {
        frag_piece &p = piece(r, i);
        const int next = p.next;
        const std::size_t n = chunks_for(static_cast<std::size_t>(p.end - p.offset));
        mark_chunks(r, static_cast<std::size_t>(p.chunk), n, false);
        (q.local ? r.chunks_local : r.chunks_other) -= static_cast<long>(n);
        p.next = r.free_piece;
        r.free_piece = i;
        i = next;
    }
    q.first_piece = q.tail = q.last_run_head = 0;
    if (q.local)
        r.charged -= q.charged;
    q.charged = 0;
}

int find_queue(const reassembly &r, const ipv4_packet &ip)
{
    for (int i = r.buckets[key_hash(r, ip.src, ip.dst, ip.id)]; i != 0; i = r.queues[i - 1].next_in_bucket) {
        const frag_queue &q = r.queues[i - 1];
        if (q.src.s_addr == ip.src.s_addr && q.dst.s_addr == ip.dst.s_addr && q.id == ip.id)
            return i;
    }
    return 0;
}

std::uint32_t peer_hash(const reassembly &r, in_addr src)
{
    std::uint32_t h = src.s_addr * 0x9e3779b1u;
    h ^= h >> 15;
    return h % static_cast<std::uint32_t>(r.peer_buckets.size());
}

frag_peer &peer_at(reassembly &r, int i)
{
    return r.peers[i - 1];
}

// The source's count, made where it has none; 0 where there is no room
// (never: each queue holds one at most).
int hold_peer(reassembly &r, in_addr src)
{
    const std::uint32_t b = peer_hash(r, src);
    for (int i = r.peer_buckets[b]; i != 0; i = peer_at(r, i).next)
        if (peer_at(r, i).src.s_addr == src.s_addr) {
            ++peer_at(r, i).queues;
            return i;
        }
    int i = r.free_peer;
    if (i != 0)
        r.free_peer = peer_at(r, i).next;
    else if (r.peers_made < r.size.queues)
        i = ++r.peers_made;
    else
        return 0;
    peer_at(r, i) = frag_peer{src, 0, 0, 1, r.peer_buckets[b]};
    r.peer_buckets[b] = i;
    return i;
}

void release_peer(reassembly &r, int i)
{
    if (i == 0 || --peer_at(r, i).queues > 0)
        return;
    for (int *link = &r.peer_buckets[peer_hash(r, peer_at(r, i).src)]; *link != 0; link = &peer_at(r, *link).next)
        if (*link == i) {
            *link = peer_at(r, i).next;
            break;
        }
    peer_at(r, i).next = r.free_peer;
    r.free_peer = i;
}

int new_queue(reassembly &r, const ipv4_packet &ip, const fragment_info &info, double now)
{
    int i = r.free_queue;
    if (i != 0)
        r.free_queue = r.queues[i - 1].next_in_bucket;
    else if (r.queues_made < r.size.queues)
        i = ++r.queues_made;
    else
        return 0;
    frag_queue &q = r.queues[i - 1];
    q = frag_queue{};
    q.used = true;
    q.src = ip.src;
    q.dst = ip.dst;
    q.id = ip.id;
    q.local = info.local;
    q.sum_ready = true;
    q.started = now;
    q.info = info;
    q.peer = r.bounds.max_dist != 0 ? hold_peer(r, ip.src) : 0;
    const std::uint32_t b = key_hash(r, ip.src, ip.dst, ip.id);
    q.next_in_bucket = r.buckets[b];
    r.buckets[b] = i;
    ++r.queue_count;
    return i;
}

void drop_queue(reassembly &r, int i)
{
    frag_queue &q = r.queues[i - 1];
    free_queue_pieces(r, q);
    release_peer(r, q.peer);
    q.peer = 0;
    const std::uint32_t b = key_hash(r, q.src, q.dst, q.id);
    for (int *link = &r.buckets[b]; *link != 0; link = &r.queues[*link - 1].next_in_bucket)
        if (*link == i) {
            *link = q.next_in_bucket;
            break;
        }
    q.used = false;
    q.next_in_bucket = r.free_queue;
    r.free_queue = i;
    --r.queue_count;
}

// What a queue held when it was given up, for the caller's report.
void note_ended(reassembly &r, const frag_queue &q)
{
    r.ended = q;
    r.ended.first_piece = 0;
    fragment_head(r, q, r.ended_head, sizeof r.ended_head, &r.ended_head_len);
}

// The queue ends unfinished.
fragment_result kill_queue(reassembly &r, int i)
{
    note_ended(r, r.queues[i - 1]);
    drop_queue(r, i);
    return fragment_result::ended;
}

// The queue loses what it held and begins again, as the kernel's does past
// its lifetime (a new one) or max_dist (the same one, its time restarted).
void restart_queue(reassembly &r, frag_queue &q, const fragment_info &info, double now)
{
    note_ended(r, q);
    free_queue_pieces(r, q);
    q.first_in = q.last_in = false;
    q.sum_ready = true;
    q.ecn = 0;
    q.len = q.meat = 0;
    q.started = now;
    q.info = info;
}

// The kernel's ip_frag_too_far: the source counts this piece, and the
// queue had a piece before more than max_dist counts ago.
bool too_far(reassembly &r, frag_queue &q)
{
    if (q.peer == 0)
        return false;
    frag_peer &p = peer_at(r, q.peer);
    const std::uint32_t start = q.rid;
    const std::uint32_t end = q.local ? ++p.rid_local : p.rid_all + 1;
    ++p.rid_all;
    q.rid = end;
    return q.tail != 0 && end - start > r.bounds.max_dist;
}

enum class insert_result { ok, duplicate, overlap };

// Where a piece [offset, end) goes among the pieces, as the kernel decides:
// after the last piece, a piece that starts where the last run ends joins
// that run; any other piece is a run of its own, unless it lies wholly
// inside a run (a copy) or overlaps one.
insert_result place_piece(const reassembly &r, const frag_queue &q, int offset, int end)
{
    if (q.tail == 0)
        return insert_result::ok;
    const frag_piece &last = piece(r, q.tail);
    if (last.end < end)
        return offset < last.end ? insert_result::overlap : insert_result::ok;
    for (int i = q.first_piece; i != 0; i = piece(r, i).next) {
        const frag_piece &p = piece(r, i);
        if (p.run_end == 0 || end <= p.offset || offset >= p.run_end)
            continue;
        return offset >= p.offset && end <= p.run_end ? insert_result::duplicate : insert_result::overlap;
    }
    return insert_result::ok;
}

void link_piece(reassembly &r, frag_queue &q, int i)
{
    frag_piece &p = piece(r, i);
    const bool at_end = q.tail == 0 || piece(r, q.tail).end < p.end;
    if (at_end && q.tail != 0 && piece(r, q.tail).end == p.offset) {
        piece(r, q.last_run_head).run_end = p.end;  // the last run grows
    } else {
        p.run_end = p.end;
        if (at_end)
            q.last_run_head = i;
    }
    if (at_end)
        q.tail = i;
    // The list is kept in offset order for putting the datagram together.
    int *link = &q.first_piece;
    while (*link != 0 && piece(r, *link).offset < p.offset)
        link = &piece(r, *link).next;
    p.next = *link;
    *link = i;
}

// Stores the piece's data; false when there is no room for it.
bool store_piece(reassembly &r, frag_queue &q, int offset, int end, const std::uint8_t *data, long cost)
{
    const std::size_t n = chunks_for(static_cast<std::size_t>(end - offset));
    const long total = static_cast<long>(r.pool.size() / frag_chunk);
    if (!q.local && r.chunks_other + static_cast<long>(n) > total / 2)
        return false;
    const int i = new_piece(r);
    if (i == 0)
        return false;
    const long c = find_chunks(r, n);
    if (c < 0) {
        piece(r, i).next = r.free_piece;
        r.free_piece = i;
        return false;
    }
    mark_chunks(r, static_cast<std::size_t>(c), n, true);
    (q.local ? r.chunks_local : r.chunks_other) += static_cast<long>(n);
    q.charged += cost;
    if (q.local)
        r.charged += cost;
    frag_piece &p = piece(r, i);
    p = frag_piece{offset, end, 0, static_cast<std::uint32_t>(c), 0};
    std::memcpy(piece_data(r, p), data, static_cast<std::size_t>(end - offset));
    link_piece(r, q, i);
    return true;
}

std::uint8_t ecn_mark(std::uint8_t tos)
{
    switch (tos & 3) {
    case 0:
        return ecn_not_ect;
    case 1:
        return ecn_ect_1;
    case 2:
        return ecn_ect_0;
    default:
        return ecn_ce;
    }
}

// Marks that cannot come from one datagram: "not ECN-capable" beside any
// ECN mark.
bool ecn_contradicts(std::uint8_t marks)
{
    return (marks & ecn_not_ect) != 0 && (marks & (ecn_ect_1 | ecn_ect_0 | ecn_ce)) != 0;
}

// The one's-complement sum of the first n bytes of the datagram; every
// piece starts at a multiple of 8, so the pieces' sums add up.
std::uint32_t sum_prefix(const reassembly &r, const frag_queue &q, int n)
{
    std::uint32_t sum = 0;
    for (int i = q.first_piece; i != 0 && piece(r, i).offset < n; i = piece(r, i).next) {
        const frag_piece &p = piece(r, i);
        const int len = std::min(p.end, n) - p.offset;
        sum = ip_sum(piece_data(r, p), static_cast<std::size_t>(len), sum);
    }
    return sum;
}

// The whole datagram has come: its UDP header and the payload we keep,
// into r.assembled, and the header's tests.
fragment_result finish(reassembly &r, int qi, udp_datagram *out)
{
    frag_queue &q = r.queues[qi - 1];
    if (ecn_contradicts(q.ecn) || q.info.header_len + q.len > 65535)
        return kill_queue(r, qi);
    const std::size_t keep = std::min(static_cast<std::size_t>(q.len), sizeof r.assembled);
    for (int i = q.first_piece; i != 0; i = piece(r, i).next) {
        const frag_piece &p = piece(r, i);
        if (static_cast<std::size_t>(p.offset) >= keep)
            break;
        const std::size_t n = std::min(static_cast<std::size_t>(p.end), keep) - static_cast<std::size_t>(p.offset);
        std::memcpy(r.assembled + p.offset, piece_data(r, p), n);
    }
    const int total = q.len;
    const std::size_t udp_len = keep >= udp_header ? get16(r.assembled + 4) : 0;
    // The host drops a UDP length short of its header or past the datagram,
    // and tests the checksum over the UDP length alone.
    bool good = keep >= udp_header && udp_len >= udp_header && udp_len <= static_cast<std::size_t>(total);
    if (good && q.sum_ready && get16(r.assembled + 6) != 0)
        good =
            fold_sum(sum_prefix(r, q, static_cast<int>(udp_len)) + pseudo_header_sum(q.src, q.dst, udp_len)) == 0xffff;
    out->src = q.src;
    out->dst = q.dst;
    out->sport = get16(r.assembled);
    out->dport = get16(r.assembled + 2);
    out->payload = r.assembled + udp_header;
    out->length = good ? static_cast<int>(std::min(udp_len, keep) - udp_header) : 0;
    r.done = q;
    r.done.first_piece = 0;
    drop_queue(r, qi);
    return good ? fragment_result::complete : fragment_result::dropped;
}

// One piece into its queue, as the kernel's ip_frag_queue.
fragment_result queue_piece(reassembly &r, int qi, const ipv4_packet &ip, const fragment_info &info, udp_datagram *out)
{
    frag_queue &q = r.queues[qi - 1];
    const int offset = static_cast<int>(ip.frag_offset);
    int end = offset + static_cast<int>(ip.data_len);
    if (!ip.more_fragments) {
        if (end < q.len || (q.last_in && end != q.len))
            return kill_queue(r, qi);
        q.last_in = true;
        q.len = end;
    } else {
        end &= ~7;  // whole units only; the rest of the piece is cut off
        if (end > q.len) {
            if (q.last_in)
                return kill_queue(r, qi);
            q.len = end;
        }
    }
    if (end == offset)
        return kill_queue(r, qi);
    switch (place_piece(r, q, offset, end)) {
    case insert_result::duplicate:
        return fragment_result::pending;
    case insert_result::overlap:
        return kill_queue(r, qi);
    case insert_result::ok:
        break;
    }
    // Counted as its packet's bytes: never more than the kernel counts.
    if (!store_piece(r, q, offset, end, ip.data, static_cast<long>(ip.header_len + ip.data_len))) {
        if (q.first_piece == 0)
            drop_queue(r, qi);  // no room: as the host past its memory bound
        return fragment_result::dropped;
    }
    if (offset == 0) {
        q.first_in = true;
        q.info = info;  // the first piece's header is the datagram's
    }
    q.meat += end - offset;
    q.ecn = static_cast<std::uint8_t>(q.ecn | ecn_mark(info.tos));
    q.sum_ready = q.sum_ready && info.checksum_ready;
    if (!(q.first_in && q.last_in && q.meat == q.len))
        return fragment_result::pending;
    return finish(r, qi, out);
}

// The store's arrays in one zeroed mapping, each on its own cache line.
bool map_store(reassembly &r, const frag_store_size &size)
{
    constexpr std::size_t align = 64;
    const auto room = [](std::size_t bytes) { return (bytes + align - 1) / align * align; };
    const std::size_t queues = room(sizeof(frag_queue) * static_cast<std::size_t>(size.queues));
    const std::size_t peers = room(sizeof(frag_peer) * static_cast<std::size_t>(size.queues));
    const std::size_t buckets = room(sizeof(std::int32_t) * static_cast<std::size_t>(size.buckets));
    const std::size_t pieces = room(sizeof(frag_piece) * static_cast<std::size_t>(size.pieces));
    const std::size_t map = room(size.pool / frag_pool_unit * sizeof(std::uint64_t));
    const std::size_t total = queues + peers + 2 * buckets + pieces + map + size.pool;
    void *m = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED)
        return false;
    auto *at = static_cast<std::uint8_t *>(m);
    const auto take = [&at](std::size_t bytes) {
        std::uint8_t *p = at;
        at += bytes;
        return p;
    };
    r.queues = {reinterpret_cast<frag_queue *>(take(queues)), static_cast<std::size_t>(size.queues)};
    r.peers = {reinterpret_cast<frag_peer *>(take(peers)), static_cast<std::size_t>(size.queues)};
    r.buckets = {reinterpret_cast<std::int32_t *>(take(buckets)), static_cast<std::size_t>(size.buckets)};
    r.peer_buckets = {reinterpret_cast<std::int32_t *>(take(buckets)), static_cast<std::size_t>(size.buckets)};
    r.pieces = {reinterpret_cast<frag_piece *>(take(pieces)), static_cast<std::size_t>(size.pieces)};
    r.chunk_map = {reinterpret_cast<std::uint64_t *>(take(map)), size.pool / frag_pool_unit};
    r.pool = {take(size.pool), size.pool};
    r.store = m;
    r.store_bytes = total;
    r.size = size;
    return true;
}

// The next store to try after one of pool bytes could not be mapped: half,
// but the default before anything less.
std::size_t smaller_pool(std::size_t pool)
{
    return pool > frag_default_pool ? std::max(pool / 2, frag_default_pool) : pool / 2;
}

// The store the host's bound asks for, as far as this host's memory goes.
void make_store_for_bounds(reassembly &r)
{
    // In 64 bits: a 32-bit host may have more memory than its size_t counts.
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    const std::uint64_t memory =
        pages > 0 && page > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page) : frag_pool_most;
    make_frag_store(r, frag_pool_for(r.bounds.high_thresh,
                                     static_cast<std::size_t>(std::min<std::uint64_t>(memory, frag_pool_most))));
    r.store_for = r.bounds.high_thresh;
}

}  // namespace

std::size_t frag_pool_for(long high_thresh, std::size_t memory)
{
    const std::size_t most = std::min(memory, frag_pool_most);
    const std::size_t wanted = high_thresh > 0 ? static_cast<std::size_t>(high_thresh) : 0;
    return std::max(std::min(wanted, most), frag_default_pool);
}

frag_store_size frag_store_for(std::size_t pool)
{
    pool = std::clamp(pool, frag_pool_unit, frag_pool_most);
    pool = (pool + frag_pool_unit - 1) / frag_pool_unit * frag_pool_unit;
    const auto queues = static_cast<int>(pool / frag_pool_per_queue);
    return frag_store_size{pool, queues, static_cast<int>(pool / frag_pool_per_piece),
                           std::max(1, queues / static_cast<int>(frag_queues_per_bucket))};
}

bool make_frag_store(reassembly &r, std::size_t pool)
{
    free_frag_store(r);
    r.store_tried = true;
    for (std::size_t p = pool; p >= frag_pool_least; p = smaller_pool(p))
        if (map_store(r, frag_store_for(p)))
            return true;
    return false;
}

void free_frag_store(reassembly &r)
{
    if (r.store != nullptr)
        munmap(r.store, r.store_bytes);
    const frag_bounds bounds = r.bounds;
    const bool bounds_read = r.bounds_read;
    r = reassembly{};
    r.bounds = bounds;
    r.bounds_read = bounds_read;
}

fragment_result add_fragment(reassembly &r, const ipv4_packet &ip, const fragment_info &info, double now,
                             udp_datagram *out)
{
    if (ip.protocol != ipproto_udp || !is_fragment(ip))
        return fragment_result::dropped;
    if (!r.bounds_read) {
        r.bounds = read_frag_bounds();
        r.bounds_read = true;
    }
    if (!r.store_tried)
        make_store_for_bounds(r);  // once: a smaller store stays
    if (r.store == nullptr)
        return fragment_result::dropped;  // no memory at all: as the host past its memory bound
    // Past its bound the host finds no queue for a piece, old or new.
    if (info.local && (r.bounds.high_thresh <= 0 || r.charged > r.bounds.high_thresh))
        return fragment_result::dropped;
    int qi = find_queue(r, ip);
    if (qi == 0 && (qi = new_queue(r, ip, info, now)) == 0)
        return fragment_result::dropped;  // no room: as the host past its memory bound
    frag_queue &q = r.queues[qi - 1];
    bool restarted = false;
    if (now - q.started >= r.bounds.lifetime) {
        restart_queue(r, q, info, now);  // the host gave it up already: this piece starts a new one
        restarted = true;
    }
    if (too_far(r, q)) {
        restart_queue(r, q, info, now);
        restarted = true;
    }
    const fragment_result got = queue_piece(r, qi, ip, info, out);
    // What the restart gave up is the caller's to report.
    return restarted && got != fragment_result::ended ? fragment_result::ended : got;
}

bool fragment_head(const reassembly &r, const frag_queue &q, std::uint8_t *out, std::size_t size, std::size_t *known)
{
    *known = 0;
    for (int i = q.first_piece; i != 0 && *known < size; i = piece(r, i).next) {
        const frag_piece &p = piece(r, i);
        if (static_cast<std::size_t>(p.offset) != *known)
            break;
        const std::size_t n = std::min(static_cast<std::size_t>(p.end - p.offset), size - *known);
        std::memcpy(out + *known, piece_data(r, p), n);
        *known += n;
    }
    return *known >= udp_header;
}

void clear_reassembly(reassembly &r)
{
    if (r.store != nullptr && r.store_for != r.bounds.high_thresh) {
        free_frag_store(r);
        return;
    }
    if (r.store == nullptr) {
        r.store_tried = false;  // made at the next piece
        return;
    }
    // Only what was taken: the store's bytes are never read unwritten.
    std::fill_n(r.queues.begin(), r.queues_made, frag_queue{});
    std::fill_n(r.pieces.begin(), r.pieces_made, frag_piece{});
    std::ranges::fill(r.buckets, 0);
    std::ranges::fill(r.chunk_map, 0);
    std::fill_n(r.peers.begin(), r.peers_made, frag_peer{});
    std::ranges::fill(r.peer_buckets, 0);
    r.queues_made = r.free_queue = r.queue_count = r.pieces_made = r.free_piece = 0;
    r.peers_made = r.free_peer = 0;
    r.chunks_local = r.chunks_other = 0;
    r.charged = 0;
    r.chunk_cursor = 0;
    r.done = r.ended = frag_queue{};
    r.ended_head_len = 0;
}

bool take_expired_queue(reassembly &r, double now)
{
    for (int i = 1; i <= r.queues_made; ++i) {
        const frag_queue &q = r.queues[i - 1];
        if (q.used && now - q.started >= r.bounds.lifetime) {
            kill_queue(r, i);
            return true;
        }
    }
    return false;
}

frag_bounds read_frag_bounds()
{
    frag_bounds b = kernel_frag_defaults;
    b.lifetime = static_cast<double>(read_ipv4_setting("ipfrag_time", static_cast<long>(b.lifetime)));
    b.high_thresh = read_ipv4_setting("ipfrag_high_thresh", b.high_thresh);
    b.max_dist = static_cast<unsigned>(read_ipv4_setting("ipfrag_max_dist", b.max_dist));
    return b;
}

// Who holds the client port: the programs with a UDP socket on it, from
// /proc, named where the client cannot take the port itself.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cfgprobe.h"

namespace {

bool process_holds_socket(int pid, const unsigned long *inodes, int inode_count)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/fd", pid);
    DIR *fds = opendir(path);
    if (fds == nullptr)
        return false;
    bool found = false;
    for (const dirent *e; !found && (e = readdir(fds)) != nullptr;) {
        char target[64];
        const ssize_t n = readlinkat(dirfd(fds), e->d_name, target, sizeof target - 1);
        if (n <= 0)
            continue;
        target[n] = '\0';
        unsigned long inode = 0;
        if (std::sscanf(target, "socket:[%lu]", &inode) != 1)
            continue;
        for (int i = 0; i < inode_count && !found; ++i)
            found = inodes[i] == inode;
    }
    closedir(fds);
    return found;
}

void read_process_name(int pid, char *name, std::size_t size)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/comm", pid);
    name[0] = '\0';
    if (FILE *f = std::fopen(path, "re"); f != nullptr) {
        if (std::fgets(name, static_cast<int>(size), f) == nullptr)
            name[0] = '\0';
        std::fclose(f);
    }
    name[std::strcspn(name, "\n")] = '\0';
}

// Whether two open files hold the same bytes.
bool same_bytes(int a, int b)
{
    static char x[4096], y[4096];
    for (;;) {
        const ssize_t n = read(a, x, sizeof x);
        if (n < 0 || read(b, y, static_cast<std::size_t>(n)) != n)
            return false;
        if (n == 0)
            return true;
        if (std::memcmp(x, y, static_cast<std::size_t>(n)) != 0)
            return false;
    }
}

// Whether pid runs our executable: the same file, or a copy of it under
// another name (one given the capability as cfgprobe-cap), whatever its
// process name says.
bool runs_this_program(int pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/exe", pid);
    const int theirs = open(path, O_RDONLY | O_CLOEXEC);
    const int ours = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    struct stat a = {};
    struct stat b = {};
    bool same = theirs >= 0 && ours >= 0 && fstat(theirs, &a) == 0 && fstat(ours, &b) == 0 && a.st_size == b.st_size;
    if (same && (a.st_dev != b.st_dev || a.st_ino != b.st_ino))
        same = same_bytes(theirs, ours);
    if (theirs >= 0)
        close(theirs);
    if (ours >= 0)
        close(ours);
    return same;
}

// The inodes of the UDP sockets on port, IPv4 and IPv6 (one on [::] takes
// IPv4 datagrams too), but except; their count.
int port_socket_inodes(int port, unsigned long except, unsigned long *inodes, int size)
{
    int count = 0;
    for (const char *table : {"/proc/net/udp", "/proc/net/udp6"}) {
        FILE *f = std::fopen(table, "re");
        if (f == nullptr)
            continue;
        char line[256];
        unsigned long inode = 0;
        int local_port = 0;
        while (count < size && std::fgets(line, sizeof line, f) != nullptr)
            if (parse_udp_socket_line(line, &local_port, &inode) && local_port == port && inode != 0 && inode != except)
                inodes[count++] = inode;
        std::fclose(f);
    }
    return count;
}

}  // namespace

// Another run of cfgprobe: one of our executable, or one named cfgprobe
// (another version of it).
bool holder_is_run(const port_holder &h)
{
    return runs_this_program(h.pid) || std::strcmp(h.name, "cfgprobe") == 0;
}

// The programs holding UDP sockets on port (but the socket except), from
// /proc; "another program" where they cannot be told (another user's, or
// no /proc). Returns how many such sockets there are.
int find_port_holders(int port, unsigned long except)
{
    holder_count = 0;
    unsigned long inodes[16];
    const int inode_count = port_socket_inodes(port, except, inodes, 16);
    DIR *proc = inode_count > 0 ? opendir("/proc") : nullptr;
    const int self = getpid();
    for (const dirent *e; proc != nullptr && holder_count < max_holders && (e = readdir(proc)) != nullptr;) {
        const int pid = std::atoi(e->d_name);
        if (pid <= 0 || pid == self)
            continue;
        if (process_holds_socket(pid, inodes, inode_count)) {
            holders[holder_count].pid = pid;
            read_process_name(pid, holders[holder_count].name, sizeof holders[holder_count].name);
            ++holder_count;
        }
    }
    if (proc != nullptr)
        closedir(proc);
    describe_holders(holders, holder_count, holder_text, sizeof holder_text);
    return inode_count;
}

bool parse_udp_socket_line(const char *line, int *local_port, unsigned long *inode)
{
    //   sl  local_address rem_address   st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
    //    0: 00000000:0044 00000000:0000 07 00000000:00000000 00:00000000 00000000   0       0 12345
    unsigned port = 0;
    unsigned long ino = 0;
    // The addresses are 8 hex digits in /proc/net/udp, 32 in /proc/net/udp6.
    if (std::sscanf(line, " %*u: %*[0-9A-Fa-f]:%4x %*[0-9A-Fa-f]:%*4x %*2x %*x:%*x %*x:%*x %*x %*u %*d %lu", &port,
                    &ino) != 2)
        return false;
    *local_port = static_cast<int>(port);
    *inode = ino;
    return true;
}

void describe_holders(const port_holder *list, int count, char *out, std::size_t size)
{
    if (size == 0)
        return;
    out[0] = '\0';
    std::size_t used = 0;
    for (int i = 0; i < count && used < size; ++i) {
        char name[4 * sizeof list[i].name];
        escape_text(list[i].name, name, sizeof name);
        const int n = std::snprintf(out + used, size - used, "%s%s (pid %d)", i > 0 ? ", " : "",
                                    name[0] != '\0' ? name : "a program", list[i].pid);
        if (n < 0)
            break;
        used += static_cast<std::size_t>(n);
    }
    if (count <= 0)
        std::snprintf(out, size, "another program");
}

// The least a BOOTP client can do, for the start-up and footprint baseline
// of tools/bench: look up the two services as cfgprobe must, bind port 68,
// send one 300-byte request, wait a second for one datagram, exit. No
// decode, no retries, no link layer.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    const servent *server_port = getservbyname("sbootp", "udp");
    const servent *client_port = getservbyname("cbootp", "udp");
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in me{};
    me.sin_family = AF_INET;
    me.sin_port = client_port != nullptr ? static_cast<in_port_t>(client_port->s_port) : htons(68);
    if (s < 0 || bind(s, reinterpret_cast<const sockaddr *>(&me), sizeof me) < 0)
        return 1;
    unsigned char req[300]{};
    req[0] = 1;
    const std::uint32_t xid = htonl(static_cast<std::uint32_t>(getpid()));
    std::memcpy(req + 4, &xid, 4);
    utsname u{};
    uname(&u);
    if (const hostent *h = gethostbyname(u.nodename); h != nullptr && h->h_length == 4)
        std::memcpy(req + 12, h->h_addr_list[0], 4);
    const unsigned char cookie[] = {99, 130, 83, 99, 255};
    std::memcpy(req + 236, cookie, sizeof cookie);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = server_port != nullptr ? static_cast<in_port_t>(server_port->s_port) : htons(67);
    if (inet_aton(argv[1], &to.sin_addr) == 0 ||
        sendto(s, req, sizeof req, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to) < 0)
        return 1;
    pollfd p{s, POLLIN, 0};
    unsigned char reply[1024];
    if (poll(&p, 1, 1000) <= 0 || recv(s, reply, sizeof reply, 0) < 300)
        return 1;
    std::printf("reply\n");
    return 0;
}

// Hardware address of a local interface. This client has no source of
// link-layer addresses, so the lookup always fails and leaves its
// arguments alone; a -h run then ends before anything is sent.
#include "cfgprobe.h"

int getether(const char *ifname, unsigned char *eaddr_out)
{
    (void)ifname;
    (void)eaddr_out;
    return -1;
}

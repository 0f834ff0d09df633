// Preloaded into segwatch by the tests: each netlink socket takes
// SLOW_NETLINK_MS milliseconds to make, so every reading of the kernel's
// sockets takes at least that long.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "support/interpose.h"

extern "C" int socket(int domain, int type, int protocol) {
    static const auto real = testenv::next_definition(&socket, "socket");
    if (domain == AF_NETLINK)
        if (const char* ms = std::getenv("SLOW_NETLINK_MS"))
            usleep(static_cast<useconds_t>(std::atoi(ms)) * 1000);
    return real(domain, type, protocol);
}

// Test helpers for traffic in network namespaces the tests make: loopback
// brought up, and packets to a port dropped on input by nftables. Both act in
// the network namespace of the calling thread.
#pragma once

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace testenv {

inline bool loopback_up() {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq r{};
    std::strcpy(r.ifr_name, "lo");
    const bool up = ioctl(fd, SIOCGIFFLAGS, &r) == 0 &&
                    (r.ifr_flags |= IFF_UP, ioctl(fd, SIOCSIFFLAGS, &r) == 0);
    close(fd);
    return up;
}

// `percent` of the TCP segments to `port` (all at 100), in a table of its own.
inline bool drop_on_input(const char* table, uint16_t port, int percent) {
    FILE* nft = popen("nft -f - >/dev/null 2>&1", "w");
    if (!nft) return false;
    char rule[96];
    if (percent >= 100)
        std::snprintf(rule, sizeof rule, "tcp dport %u drop", port);
    else
        std::snprintf(rule, sizeof rule, "tcp dport %u numgen random mod 100 < %d drop", port,
                      percent);
    std::fprintf(nft,
                 "table inet %s {\n"
                 "  chain in {\n"
                 "    type filter hook input priority 0;\n"
                 "    %s\n"
                 "  }\n"
                 "}\n",
                 table, rule);
    return pclose(nft) == 0;
}

}  // namespace testenv

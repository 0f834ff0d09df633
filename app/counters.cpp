#include "app/counters.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int tcp_slots = 16;
constexpr int tcp_min_values = 12;

// The kernel's files are a few kilobytes; a file that goes on past these
// bounds (a bind mount of /dev/zero, a broken file system) is not one of
// them, and reading it to its end would never finish or exhaust memory.
// Pieces are what one read of a line buffer takes.
constexpr int snmp_max_pieces = 256;
constexpr size_t snmp_max_bytes = 64 * 1024;
constexpr int dev_max_pieces = 1 << 18;

bool is_tcp_line(const char* line) {
    return std::strncmp(line, "Tcp:", 4) == 0;
}

}  // namespace

int read_tcp_snmp(FILE* in, uint64_t& out_segs, uint64_t& retrans_segs, uint64_t& curr_estab) {
    if (!in) return -1;
    // Lines longer than the buffer arrive in pieces, each piece taken as a line.
    char line[1024];
    int pieces = 0;
    auto next_piece = [&] {
        return ++pieces <= snmp_max_pieces && std::fgets(line, sizeof line, in);
    };
    for (;;) {
        if (!next_piece()) return -1;
        if (!is_tcp_line(line)) continue;
        if (!next_piece()) return -1;
        if (is_tcp_line(line)) break;
    }

    uint64_t slots[tcp_slots] = {};
    int count = 0;
    char* save = nullptr;
    char* token = strtok_r(line, " \t\n", &save);  // the "Tcp:" label
    while (count < tcp_slots && (token = strtok_r(nullptr, " \t\n", &save)) != nullptr)
        slots[count++] = std::strtoull(token, nullptr, 10);
    if (count < tcp_min_values) return -1;

    curr_estab = slots[8];
    out_segs = slots[10];
    retrans_segs = slots[11];
    return 0;
}

int read_tcp_snmp(uint64_t& out_segs, uint64_t& retrans_segs, uint64_t& curr_estab) {
    // Kept open between samples: opening costs the kernel a path walk every
    // second, and a read from offset 0 makes the file anew (stdio would serve
    // a rewind from its buffer, so the bytes are read here). Any failed read
    // closes it, so the next sample opens the path again: a file replaced in
    // the meantime is read, not the one that failed.
    static int fd = -1;
    if (fd < 0) fd = open("/proc/net/snmp", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    auto fail = [] {
        close(fd);
        fd = -1;
        return -1;
    };
    std::string text;
    char chunk[4096];
    off_t offset = 0;
    for (;;) {
        const ssize_t n = pread(fd, chunk, sizeof chunk, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail();
        if (n == 0) break;
        text.append(chunk, static_cast<size_t>(n));
        offset += n;
        if (text.size() > snmp_max_bytes) return fail();
    }
    FILE* in = fmemopen(text.data(), text.size(), "r");
    if (!in) return fail();
    const int rc = read_tcp_snmp(in, out_segs, retrans_segs, curr_estab);
    std::fclose(in);
    return rc == 0 ? 0 : fail();
}

std::vector<std::string> read_dev_totals(FILE* in) {
    unsigned long long rx_sum = 0, tx_sum = 0;
    if (in) {
        char line[512];
        int pieces = 0;
        // The two header lines.
        for (int i = 0; i < 2 && std::fgets(line, sizeof line, in); ++i)
            ++pieces;
        while (std::fgets(line, sizeof line, in)) {
            // A file that goes on for ever is one that cannot be read.
            if (++pieces > dev_max_pieces) return {"0", "0"};
            char name[64];
            unsigned long long v[9];
            if (std::sscanf(line, " %63[^:]: %llu %llu %llu %llu %llu %llu %llu %llu %llu", name,
                            &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8]) == 10) {
                rx_sum += v[0];
                tx_sum += v[8];
            }
        }
    }
    return {std::to_string(rx_sum), std::to_string(tx_sum)};
}

std::vector<std::string> read_dev_totals() {
    FILE* in = std::fopen("/proc/net/dev", "r");
    std::vector<std::string> totals = read_dev_totals(in);
    if (in) std::fclose(in);
    return totals;
}

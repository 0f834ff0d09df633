// Which processes hold a socket: its inode (from sock_diag) found among the
// /proc/PID/fd links ("socket:[INODE]") of this user's processes (all of
// them as root). Walking every descriptor of a big host is slow, so a scan
// has a time budget per call and resumes where it stopped at the next one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

// "socket:[12345]" -> 12345. False for any other link text.
bool parse_socket_link(std::string_view text, uint64_t& inode);

struct SocketHolder {
    int pid = 0;
    std::string command;  // from /proc/PID/comm
};

constexpr size_t holders_process_limit = 100000;

struct SocketHolders {
    // Filled by scans; read through holders_of.
    std::unordered_map<uint64_t, std::vector<int>> done;   // the last complete pass
    std::unordered_map<uint64_t, std::vector<int>> doing;  // the pass under way
    std::unordered_map<int, std::string> commands;         // of the PIDs in either
    std::vector<int> pids;                                 // the pass under way walks these
    size_t next = 0;                                       // the next of `pids`
    int next_fd = -1;  // of pids[next], the last descriptor read
    bool have_done = false;

    // After each scan:
    bool at_limit = false;      // the pass under way (or the last) left processes out
    bool cut = false;           // the budget ran out before the pass ended
    bool pass_ended = false;    // this call finished a pass
    size_t processes_read = 0;  // in this call
    size_t links_read = 0;      // in this call
    size_t refused = 0;         // processes whose fd the kernel would not show, this pass
};

// Goes on with the pass (starting one where none is under way) until it
// ends or `budget_seconds` have gone. Only inodes in `wanted` are kept
// (nullptr: all). A pass reads at most `limit` processes. Without `proc`
// to read, the call ends a pass at once and keeps the last one's results.
void scan_socket_holders(SocketHolders& holders, double budget_seconds,
                         const std::unordered_set<uint64_t>* wanted = nullptr,
                         size_t limit = holders_process_limit, const char* proc = "/proc");

// The holders of `inode` by PID, from the pass under way and the last one.
std::vector<SocketHolder> holders_of(const SocketHolders& holders, uint64_t inode);
// "python3 4711", "2 processes", or "-" for none.
std::string holders_text(const std::vector<SocketHolder>& holders);

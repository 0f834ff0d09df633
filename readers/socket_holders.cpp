/*
 * Finds which processes hold which sockets by reading the links under /proc/PID/fd, a slice at a
 * time within a time budget. scan_socket_holders keeps its place in the SocketHolders it is given,
 * so calls with the same object carry one pass on to its end; what it finds gathers in `doing` and
 * replaces `done` when the pass is complete. holders_of joins the two into one answer between
 * calls, and holders_text makes a short text of it. Nothing here locks the object, so calls that
 * share one must not overlap.
 */
#include "readers/socket_holders.h"

#include <dirent.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>

#include "readers/net_namespaces.h"

// "socket:[12345]" has 14 characters; less the 8 of the head and the closing bracket, 5 digits are
// left. `inode` is written only on success.
bool parse_socket_link(std::string_view text, uint64_t& inode) {
    constexpr std::string_view head = "socket:[";
    if (text.size() < head.size() + 2 || text.substr(0, head.size()) != head || text.back() != ']')
        return false;
    const std::string_view digits = text.substr(head.size(), text.size() - head.size() - 1);
    // As the kernel writes it: no sign, no leading zero.
    if (digits.empty() || digits.size() > 20 || digits[0] < '1' || digits[0] > '9') return false;
    uint64_t n = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec != std::errc() || end != digits.data() + digits.size() || n == 0) return false;
    inode = n;
    return true;
}

namespace {

// The monotonic clock keeps a deadline right when the system time is set.
double now_seconds() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// /proc also holds entries such as "self" and "net"; only names that are a number through to the
// end count.
bool pid_name(const char* name, int& pid) {
    if (name[0] < '1' || name[0] > '9') return false;
    const char* end = name + std::strlen(name);
    const auto [at, ec] = std::from_chars(name, end, pid);
    return ec == std::errc() && at == end && pid > 0;
}

std::vector<int> list_pids(int proc, size_t limit, bool& at_limit) {
    at_limit = false;
    std::vector<int> pids;
    // closedir closes the descriptor it was given, so it gets a duplicate; the caller still needs
    // `proc` to open the processes.
    DIR* dir = fdopendir(dup(proc));
    if (!dir) return pids;
    while (const dirent* e = readdir(dir)) {
        int pid = 0;
        if (!pid_name(e->d_name, pid)) continue;
        // Set only when one more process turns up than fits: with a limit of 3, three processes
        // leave it false and a fourth sets it.
        if (pids.size() >= limit) {
            at_limit = true;
            break;
        }
        pids.push_back(pid);
    }
    closedir(dir);
    // holders_of compares PIDs with the scan's position, which works only in ascending order.
    std::sort(pids.begin(), pids.end());
    return pids;
}

// An empty name means that the process has gone or its name could not be read.
std::string command_of(int proc, int pid) {
    char path[32];
    std::snprintf(path, sizeof path, "%d/comm", pid);
    const int fd = openat(proc, path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    std::string name;
    if (fd < 0) return name;
    char text[128];
    ssize_t n;
    do
        n = read(fd, text, sizeof text);
    while (n < 0 && errno == EINTR);
    close(fd);
    if (n <= 0 || !parse_comm(std::string_view(text, static_cast<size_t>(n)), name)) name.clear();
    return name;
}

// One process may have the same socket under several descriptors, after dup for instance, and must
// count once.
void add_holder(std::vector<int>& pids, int pid) {
    if (std::find(pids.begin(), pids.end(), pid) == pids.end()) pids.push_back(pid);
}

}  // namespace

void scan_socket_holders(SocketHolders& h, double budget_seconds,
                         const std::unordered_set<uint64_t>* wanted, size_t limit,
                         const char* proc_path) {
    const double deadline = now_seconds() + budget_seconds;
    // These four describe this call alone; the position, the maps and `refused` carry over from
    // one call to the next.
    h.cut = false;
    h.pass_ended = false;
    h.processes_read = 0;
    h.links_read = 0;
    const int proc = open(proc_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0) {
        // Nothing to read: a pass that ends at once, keeping what was known.
        h.pass_ended = true;
        return;
    }
    // True for a new object (0 >= 0) and after a finished pass: both start again from a fresh
    // process list.
    if (h.next >= h.pids.size()) {
        h.pids = list_pids(proc, limit, h.at_limit);
        h.next = 0;
        // -1 lies below descriptor 0, so the "greater than" test further down lets a process's
        // first descriptor in.
        h.next_fd = -1;
        h.doing.clear();
        h.refused = 0;
    }
    char path[32], name[16], text[64];
    std::vector<int> fds;
    bool out_of_time = false;
    while (h.next < h.pids.size() && !out_of_time) {
        const int pid = h.pids[h.next];
        std::snprintf(path, sizeof path, "%d/fd", pid);
        const int fd_dir = openat(proc, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd_dir < 0) {
            // Only a lack of permission is counted; a process that ended since the listing is
            // simply passed over.
            if (errno == EACCES || errno == EPERM) ++h.refused;
            ++h.next;
            h.next_fd = -1;
            continue;
        }
        DIR* dir = fdopendir(fd_dir);
        if (!dir) {
            close(fd_dir);
            ++h.next;
            continue;
        }
        // By descriptor, so a process cut in the middle goes on after the
        // last one read (the order of readdir is the file system's).
        fds.clear();
        while (const dirent* e = readdir(dir)) {
            int fd = 0;
            const char* end = e->d_name + std::strlen(e->d_name);
            const auto [at, ec] = std::from_chars(e->d_name, end, fd);
            if (ec == std::errc() && at == end && fd > h.next_fd) fds.push_back(fd);
        }
        std::sort(fds.begin(), fds.end());
        bool holds = false;
        size_t since_check = 0;
        for (const int fd : fds) {
            // The clock is read on each 64th descriptor, so one process with thousands cannot
            // overrun the budget by much. With descriptors 0 to 99 and no time left, 0 to 62 are
            // read and the next call starts at 63. Some links are thus read before a cut even with
            // a budget of zero, and repeated calls move forward.
            if (++since_check == 64) {
                since_check = 0;
                if (now_seconds() >= deadline) {
                    out_of_time = true;
                    break;
                }
            }
            // Noted before the link is read, so one that fails is not tried again in this pass.
            h.next_fd = fd;
            ++h.links_read;
            std::snprintf(name, sizeof name, "%d", fd);
            const ssize_t n = readlinkat(dirfd(dir), name, text, sizeof text);
            uint64_t inode = 0;
            // readlinkat adds no terminating zero and cuts silently, so a result that fills the
            // buffer may be incomplete and is skipped. A socket link needs at most 29 bytes.
            if (n <= 0 || n >= static_cast<ssize_t>(sizeof text) ||
                !parse_socket_link(std::string_view(text, static_cast<size_t>(n)), inode))
                continue;
            // A null set means all sockets. The set is consulted link by link, so one changed in
            // mid-pass affects only what is read afterwards.
            if (wanted && !wanted->count(inode)) continue;
            add_holder(h.doing[inode], pid);
            holds = true;
        }
        closedir(dir);
        // Read again each pass: a PID may have been reused.
        if (holds) h.commands[pid] = command_of(proc, pid);
        // Leaves `next` and `next_fd` as they are, so the next call goes on inside this process.
        if (out_of_time) break;
        ++h.processes_read;
        ++h.next;
        h.next_fd = -1;
        if (now_seconds() >= deadline) out_of_time = true;
    }
    close(proc);
    if (h.next < h.pids.size()) {
        h.cut = true;
        return;
    }
    // `done` changes only here, as a whole, so it always comes from one complete pass.
    h.done = std::move(h.doing);
    h.doing.clear();
    h.have_done = true;
    h.pass_ended = true;
    // Keep the names of holders only.
    std::unordered_set<int> holding;
    for (const auto& [inode, pids] : h.done)
        holding.insert(pids.begin(), pids.end());
    std::erase_if(h.commands, [&](const auto& c) { return !holding.count(c.first); });
}

std::vector<SocketHolder> holders_of(const SocketHolders& h, uint64_t inode) {
    std::vector<int> pids;
    // Holders already found by the pass under way.
    if (const auto at = h.doing.find(inode); at != h.doing.end()) pids = at->second;
    // The last pass speaks for the processes the one under way has not read yet.
    const int reached = h.next < h.pids.size() ? h.pids[h.next] : INT_MAX;
    if (const auto at = h.done.find(inode); at != h.done.end())
        for (const int pid : at->second)
            if (pid >= reached || h.next >= h.pids.size()) add_holder(pids, pid);
    std::sort(pids.begin(), pids.end());
    std::vector<SocketHolder> out;
    for (const int pid : pids) {
        const auto name = h.commands.find(pid);
        out.push_back({pid, name != h.commands.end() ? name->second : std::string()});
    }
    return out;
}

// Gives "-" for no holder, "3 processes" for three, "nginx 812" for a single one, and "? 812"
// where its name is unknown.
std::string holders_text(const std::vector<SocketHolder>& holders) {
    if (holders.empty()) return "-";
    if (holders.size() > 1) return std::to_string(holders.size()) + " processes";
    const SocketHolder& one = holders.front();
    return (one.command.empty() ? std::string("?") : one.command) + " " + std::to_string(one.pid);
}

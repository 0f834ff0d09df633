/*
 * Builds the list of network namespaces by grouping processes on the inode of their net/snmp file.
 * scan_net_namespaces first collects and sorts the PIDs, then makes one row per distinct inode,
 * adding the namespace's own inode and a few command names where they can be read. A second pass
 * ties the files from list_run_netns to rows by namespace inode, entering a namespace through
 * snmp_inode_in when no row matches and its key is not remembered. The small parsers above it
 * check the text that procfs returns.
 */
#include "readers/net_namespaces.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "readers/namespace_names.h"
#include "readers/netns_entry.h"

// Strict on purpose, and `inode` is written only on success. "net:[4026531840]" is 16 characters:
// taking off the 5 of the head and the closing bracket leaves 10 digits.
bool parse_ns_link(std::string_view text, uint64_t& inode) {
    constexpr std::string_view head = "net:[";
    if (text.size() < head.size() + 2 || text.substr(0, head.size()) != head || text.back() != ']')
        return false;
    const std::string_view digits = text.substr(head.size(), text.size() - head.size() - 1);
    // As the kernel writes it: no sign, no leading zero.
    if (digits.empty() || digits.size() > 20 || digits[0] < '1' || digits[0] > '9') return false;
    uint64_t n = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // from_chars reports an overflow through `ec`, which 20 digits can still cause, and stops
    // early at a stray character, so "40x" fails on `end`.
    if (ec != std::errc() || end != digits.data() + digits.size() || n == 0) return false;
    inode = n;
    return true;
}

bool parse_comm(std::string_view text, std::string& name) {
    // Just one newline is removed. A text of "\n" alone becomes empty and is refused, with `name`
    // unchanged.
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    if (text.empty()) return false;
    // The kernel keeps 15 bytes; a longer text is not a comm file.
    if (text.size() > 64) text = text.substr(0, 64);
    name.assign(text);
    return true;
}

bool parse_stat_comm(std::string_view text, std::string& name) {
    // First '(' and last ')' because the name may hold either: "42 (a) b) S" gives "a) b".
    const size_t open = text.find('(');
    const size_t close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close <= open)
        return false;
    return parse_comm(text.substr(open + 1, close - open - 1), name);
}

std::string netns_id_text(uint64_t ns_inode) {
    if (ns_inode == 0) return "net:?";
    return "net:[" + std::to_string(ns_inode) + "]";
}

const NetNamespace* find_net_namespace(const NetNamespaceScan& scan, uint64_t snmp_inode) {
    for (const NetNamespace& ns : scan.namespaces)
        if (ns.snmp_inode == snmp_inode) return &ns;
    return nullptr;
}

namespace {

// Readlink tries per namespace and scan: as an unprivileged user each try on
// another user's process is refused, and a namespace of many such processes
// must not cost a refused call for every one of them.
constexpr int readlink_tries = 32;

// Refuses entries such as "self" by their first character, "12ab" because parsing stops before the
// end, and numbers too large for int through `ec`.
bool pid_name(const char* name, int& pid) {
    if (name[0] < '1' || name[0] > '9') return false;
    const char* end = name + std::strlen(name);
    const auto [at, ec] = std::from_chars(name, end, pid);
    return ec == std::errc() && at == end && pid > 0;
}

uint64_t link_inode(int dir, const char* path) {
    char text[64];
    const ssize_t n = readlinkat(dir, path, text, sizeof text);
    uint64_t inode = 0;
    // readlinkat neither adds a terminator nor reports truncation, so a result that fills the
    // buffer counts as unreadable. Every failure gives 0, which callers take as "not known".
    if (n <= 0 || n >= static_cast<ssize_t>(sizeof text)) return 0;
    return parse_ns_link(std::string_view(text, static_cast<size_t>(n)), inode) ? inode : 0;
}

bool read_comm(int dir, const char* path, std::string& name) {
    const int fd = openat(dir, path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    char text[128];
    ssize_t n;
    do
        n = read(fd, text, sizeof text);
    while (n < 0 && errno == EINTR);
    close(fd);
    return n > 0 && parse_comm(std::string_view(text, static_cast<size_t>(n)), name);
}

// A row under construction, with the count of tries that the finished row does not need.
struct Building {
    NetNamespace ns;
    int readlink_left = readlink_tries;
};

}  // namespace

bool scan_net_namespaces(NetNamespaceScan& out, std::string& error, size_t limit,
                         const char* run_netns_dir) {
    // Results of an earlier scan are cleared, but snmp_inode_of_ns is kept on purpose: it spares
    // entering the same namespaces again.
    out.namespaces.clear();
    out.processes_seen = 0;
    out.cut = false;
    out.unmatched_netns = 0;
    out.unmatched_ns_inodes.clear();
    const int proc = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0) {
        error = std::string("cannot read /proc: ") + std::strerror(errno);
        return false;
    }
    struct stat st;
    out.own_snmp_inode = fstatat(proc, "self/net/snmp", &st, 0) == 0 ? st.st_ino : 0;
    out.own_ns_inode = link_inode(proc, "self/ns/net");

    // The stream owns the descriptor it is given and closedir closes it. The duplicate keeps
    // `proc` open for the fstatat and openat calls below.
    DIR* dir = fdopendir(dup(proc));
    if (!dir) {
        error = std::string("cannot list /proc: ") + std::strerror(errno);
        close(proc);
        return false;
    }
    std::vector<int> pids;
    while (const dirent* e = readdir(dir)) {
        int pid = 0;
        if (!pid_name(e->d_name, pid)) continue;
        // Tested only once another PID has turned up, so `cut` means at least one was left out:
        // with a limit of 2 and exactly 2 processes it stays false.
        if (pids.size() >= limit) {
            out.cut = true;
            break;
        }
        pids.push_back(pid);
    }
    closedir(dir);
    // readdir promises no order. Sorting makes the first process met in a namespace its lowest
    // PID, which fixes the row's `pid`, its first names and the order of rows.
    std::sort(pids.begin(), pids.end());

    std::vector<Building> found;
    std::unordered_map<uint64_t, size_t> index;  // by snmp inode
    char path[64];
    for (const int pid : pids) {
        std::snprintf(path, sizeof path, "%d/net/snmp", pid);
        // Fails for a process that has exited, and for a zombie (no namespace).
        if (fstatat(proc, path, &st, 0) != 0) continue;
        ++out.processes_seen;
        // The value offered is the position the new row will take. For a known inode nothing is
        // inserted and `at` points to the existing entry.
        auto [at, is_new] = index.try_emplace(st.st_ino, found.size());
        if (is_new) {
            found.emplace_back();
            found.back().ns.snmp_inode = st.st_ino;
            found.back().ns.pid = pid;
            // The own namespace's inode is already known, so its row spends no tries.
            if (st.st_ino == out.own_snmp_inode) found.back().ns.ns_inode = out.own_ns_inode;
        }
        // Taken after emplace_back, which may move the whole vector and leave an earlier reference
        // dangling.
        Building& b = found[at->second];
        ++b.ns.processes;
        if (b.ns.ns_inode == 0 && b.readlink_left > 0) {
            --b.readlink_left;
            std::snprintf(path, sizeof path, "%d/ns/net", pid);
            const uint64_t inode = link_inode(proc, path);
            // Still the process whose key was read: a PID reused in between
            // would give another namespace's inode.
            std::snprintf(path, sizeof path, "%d/net/snmp", pid);
            if (inode != 0 && fstatat(proc, path, &st, 0) == 0 && st.st_ino == b.ns.snmp_inode)
                b.ns.ns_inode = inode;
        }
        if (b.ns.first_names.size() < netns_first_names) {
            std::snprintf(path, sizeof path, "%d/comm", pid);
            std::string name;
            if (read_comm(proc, path, name)) b.ns.first_names.push_back(std::move(name));
        }
    }
    close(proc);

    // /run/netns files name namespaces by their own inode. One that matches
    // no row may still be a row's namespace whose inode readlink refused;
    // it is added only where entering it tells its key.
    const std::vector<NetnsFile> files = list_run_netns(run_netns_dir);
    for (const NetnsFile& f : files) {
        Building* match = nullptr;
        for (Building& b : found)
            if (b.ns.ns_inode == f.ns_inode) match = &b;
        if (!match) {
            uint64_t key = 0;
            // A remembered key avoids starting a thread just to enter the namespace.
            if (const auto known = out.snmp_inode_of_ns.find(f.ns_inode);
                known != out.snmp_inode_of_ns.end()) {
                key = known->second;
            } else {
                const int fd = open(f.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
                if (fd >= 0) {
                    std::string why;
                    key = snmp_inode_in(fd, why);
                    close(fd);
                }
                // Only successes are remembered, so a file that could not be entered is tried
                // again at the next scan.
                if (key != 0) out.snmp_inode_of_ns[f.ns_inode] = key;
            }
            if (key == 0) {
                ++out.unmatched_netns;
                out.unmatched_ns_inodes.push_back(f.ns_inode);
                continue;
            }
            // The key belongs to a row whose own inode was unknown: the file now supplies it, and
            // later files of the same namespace match directly.
            if (const auto at = index.find(key); at != index.end()) {
                match = &found[at->second];
                match->ns.ns_inode = f.ns_inode;
            } else {
                // A namespace without a seen process: `pid` and `processes` stay 0. The position
                // is taken before emplace_back, as above.
                index.emplace(key, found.size());
                found.emplace_back();
                found.back().ns.snmp_inode = key;
                found.back().ns.ns_inode = f.ns_inode;
                match = &found.back();
            }
        }
        // Where several files hold one namespace, the first listed gives the path.
        if (match->ns.run_netns.empty()) match->ns.run_netns = f.path;
    }
    // Forget the keys of files that went away: an inode is reused by a later
    // namespace, which must be entered again.
    std::erase_if(out.snmp_inode_of_ns, [&](const auto& kept) {
        return std::none_of(files.begin(), files.end(),
                            [&](const NetnsFile& f) { return f.ns_inode == kept.first; });
    });

    out.namespaces.reserve(found.size());
    for (Building& b : found) {
        // Made last, since the second pass may still fill in ns_inode.
        b.ns.id = netns_id_text(b.ns.ns_inode);
        out.namespaces.push_back(std::move(b.ns));
    }
    return true;
}

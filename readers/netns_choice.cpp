#include "readers/netns_choice.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/nsfs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include "readers/netns_entry.h"

namespace {

bool failure(std::string_view value, const std::string& why, std::string& reason) {
    reason = "segwatch: SEGWATCH_NETNS=\"" + shown_value(value) + "\": " + why +
             "; watching its own network namespace";
    return false;
}

// As /proc writes it: no sign, no leading zero.
bool is_pid_text(std::string_view v, int& pid) {
    if (v.empty() || v.size() > 10 || v[0] == '0') return false;
    for (const char c : v)
        if (c < '0' || c > '9') return false;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), pid);
    return ec == std::errc() && end == v.data() + v.size() && pid > 0;
}

// A namespace file opened, checked for being one of a network namespace.
bool open_netns_file(const std::string& path, std::string_view value, ChosenNetns& out,
                     std::string& reason) {
    // Non-blocking: a FIFO given as the path must not hang the start.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return failure(value, "cannot open " + shown_value(path) + ": " + std::strerror(errno),
                       reason);
    struct stat st, own;
    // Only a file of the namespaces' own file system is asked what it is:
    // an ioctl on any other file could mean something else to its driver.
    if (fstat(fd, &st) != 0 || stat("/proc/self/ns/net", &own) != 0 || st.st_dev != own.st_dev) {
        close(fd);
        return failure(value, "not a network namespace file", reason);
    }
    const int type = ioctl(fd, NS_GET_NSTYPE);
    if (type != CLONE_NEWNET) {
        close(fd);
        return failure(value,
                       type < 0 ? "not a network namespace file"
                                : "a namespace file, but not of a network namespace",
                       reason);
    }
    out.fd = fd;
    out.ns_inode = st.st_ino;
    return true;
}

// The lowest PID whose namespace is `ns_inode`, and its key.
bool process_in(uint64_t ns_inode, int& pid, uint64_t& snmp_inode) {
    DIR* dir = opendir("/proc");
    if (!dir) return false;
    std::vector<int> pids;
    while (const dirent* e = readdir(dir)) {
        int p = 0;
        if (pids.size() < netns_process_limit && is_pid_text(e->d_name, p)) pids.push_back(p);
    }
    closedir(dir);
    std::sort(pids.begin(), pids.end());
    for (const int p : pids) {
        const std::string proc = "/proc/" + std::to_string(p);
        char text[64];
        const ssize_t n = readlink((proc + "/ns/net").c_str(), text, sizeof text);
        uint64_t inode = 0;
        if (n <= 0 || n >= static_cast<ssize_t>(sizeof text) ||
            !parse_ns_link(std::string_view(text, static_cast<size_t>(n)), inode) ||
            inode != ns_inode)
            continue;
        struct stat st;
        if (stat((proc + "/net/snmp").c_str(), &st) != 0) continue;
        pid = p;
        snmp_inode = st.st_ino;
        return true;
    }
    return false;
}

}  // namespace

std::string shown_value(std::string_view value) {
    std::string s;
    for (const char c : value.substr(0, 80))
        s += (c >= 0x20 && c != 0x7f) ? c : '?';
    if (value.size() > 80) s += "...";
    return s;
}

NetnsValueKind netns_value_kind(std::string_view value, int& pid) {
    if (value.empty()) return NetnsValueKind::Empty;
    if (value.find('\0') != std::string_view::npos) return NetnsValueKind::Invalid;
    if (value.find('/') != std::string_view::npos) return NetnsValueKind::Path;
    if (value.find_first_not_of("0123456789") == std::string_view::npos)
        return is_pid_text(value, pid) ? NetnsValueKind::Pid : NetnsValueKind::Invalid;
    if (value == "." || value == "..") return NetnsValueKind::Invalid;
    return NetnsValueKind::Name;
}

bool choose_netns(std::string_view value, ChosenNetns& out, std::string& reason,
                  const char* run_netns_dir) {
    ChosenNetns c;
    c.value.assign(value);
    int pid = 0;
    const NetnsValueKind kind = netns_value_kind(value, pid);
    if (kind == NetnsValueKind::Empty) return failure(value, "empty", reason);
    if (kind == NetnsValueKind::Invalid)
        return failure(value, "not a PID, a name under /run/netns or a path", reason);
    if (kind == NetnsValueKind::Pid) {
        const std::string proc = "/proc/" + std::to_string(pid);
        struct stat st;
        if (stat((proc + "/net/snmp").c_str(), &st) != 0)
            return failure(value, "no process " + std::to_string(pid) + " (it has exited?)",
                           reason);
        c.pid = pid;
        c.snmp_inode = st.st_ino;
        // Another user's process as an unprivileged user: the kernel refuses
        // its namespace file, and the choice goes on without it.
        std::string ignored;
        if (!open_netns_file(proc + "/ns/net", value, c, ignored)) {
            // Refused; but a process of our own namespace is known by its key.
            struct stat self;
            if (stat("/proc/self/net/snmp", &self) == 0 && self.st_ino == c.snmp_inode)
                open_netns_file("/proc/self/ns/net", value, c, ignored);
        }
        struct stat again;
        // The PID may have been reused between the two looks.
        if (stat((proc + "/net/snmp").c_str(), &again) != 0 || again.st_ino != c.snmp_inode) {
            close_chosen_netns(c);
            return failure(value, "the process " + std::to_string(pid) + " has exited", reason);
        }
    } else {
        std::string path;
        if (kind == NetnsValueKind::Path) {
            path.assign(value);
        } else {
            path = std::string(run_netns_dir) + "/" + std::string(value);
            if (access(path.c_str(), F_OK) != 0)
                return failure(value,
                               "not a PID, and no such name under " + shown_value(run_netns_dir),
                               reason);
        }
        if (!open_netns_file(path, value, c, reason)) return false;
        // Its key, where this user may enter it, else from a process of it
        // that lets readlink (one of this user's). Without either, nothing of
        // it can be read: not a choice.
        std::string why;
        c.snmp_inode = snmp_inode_in(c.fd, why);
        if (c.snmp_inode == 0 && !process_in(c.ns_inode, c.pid, c.snmp_inode)) {
            close_chosen_netns(c);
            if (why == netns_needs_root) why = "entering it needs root";
            return failure(value,
                           "its counters cannot be read as this user (" + why +
                               ", and no process in it is this user's)",
                           reason);
        }
    }
    c.id = netns_id_text(c.ns_inode);
    close_chosen_netns(out);
    out = std::move(c);
    return true;
}

void close_chosen_netns(ChosenNetns& chosen) {
    if (chosen.fd >= 0) close(chosen.fd);
    chosen = ChosenNetns{};
}

bool chosen_netns_in(const ChosenNetns& chosen, const NetNamespaceScan& scan) {
    for (const NetNamespace& ns : scan.namespaces) {
        if (chosen.snmp_inode != 0 && ns.snmp_inode == chosen.snmp_inode) return true;
        if (chosen.snmp_inode == 0 && chosen.ns_inode != 0 && ns.ns_inode == chosen.ns_inode)
            return true;
    }
    return chosen.snmp_inode == 0 && chosen.ns_inode != 0 &&
           std::find(scan.unmatched_ns_inodes.begin(), scan.unmatched_ns_inodes.end(),
                     chosen.ns_inode) != scan.unmatched_ns_inodes.end();
}

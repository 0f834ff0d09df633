/*
 * Switches the monitor between the program's own network namespace and another by swapping
 * tcp_counter_reader, so the sampling code need not know which one it reads. take_choice installs
 * a reader over a held snmp file, and forget_watched closes that file and puts the former reader
 * back. Both work on watched_netns and own_reader, which have to change together. A switch during
 * the run then goes through on_namespace_changed and refresh_watch, because totals of two
 * namespaces cannot be subtracted from each other.
 */
#include "app/netns_watch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/alert.h"
#include "app/counters.h"
#include "app/monitor.h"
#include "readers/namespace_names.h"
#include "readers/net_namespaces.h"
#include "readers/netns_entry.h"

WatchedNetns watched_netns;

namespace {

// The reader the monitor had before another namespace was watched (a
// test's fixture, or the own /proc/net/snmp).
TcpCounterReader own_reader = nullptr;

// Stands in tcp_counter_reader while another namespace is watched; a result other than 0 means no
// reading.
int read_watched_counters(uint64_t& out_segs, uint64_t& retrans_segs, uint64_t& curr_estab) {
    std::string text;
    if (watched_netns.snmp_fd < 0 || !read_held_file(watched_netns.snmp_fd, text)) return -1;
    FILE* in = fmemopen(text.data(), text.size(), "r");
    if (!in) return -1;
    const int rc = read_tcp_snmp(in, out_segs, retrans_segs, curr_estab);
    std::fclose(in);
    return rc;
}

// May be called with nothing watched: a descriptor of -1 is not closed and a null own_reader
// leaves the monitor's reader as it is.
void forget_watched() {
    if (watched_netns.snmp_fd >= 0) close(watched_netns.snmp_fd);
    watched_netns.snmp_fd = -1;
    close_chosen_netns(watched_netns.chosen);
    watched_netns.other = false;
    watched_netns.name.clear();
    watched_netns.file.clear();
    if (own_reader) tcp_counter_reader = own_reader;
    own_reader = nullptr;
}

// Takes the choice over without starting the counters over.
bool take_choice(ChosenNetns& chosen, const std::string& name, std::string& reason) {
    // Opened before anything is let go, so a failure leaves the former watch whole and `chosen`
    // with the caller.
    const int fd = open_netns_proc_file(chosen.fd, chosen.pid, "snmp", reason);
    if (fd < 0) return false;
    forget_watched();
    watched_netns.chosen = std::move(chosen);
    // Emptied so that the caller's close_chosen_netns cannot close a descriptor now owned by
    // watched_netns.
    chosen = ChosenNetns{};
    watched_netns.other = true;
    watched_netns.name = name;
    int pid = 0;
    const std::string& value = watched_netns.chosen.value;
    // The path is kept for check_watched_netns: a name such as "blue" becomes "/run/netns/blue",
    // while a choice by PID leaves it empty.
    switch (netns_value_kind(value, pid)) {
        case NetnsValueKind::Path:
            watched_netns.file = value;
            break;
        case NetnsValueKind::Name:
            watched_netns.file = "/run/netns/" + value;
            break;
        default:
            watched_netns.file.clear();
    }
    watched_netns.snmp_fd = fd;
    // Right only after forget_watched has restored the former reader; otherwise
    // read_watched_counters would be saved as the own one and the way back lost.
    own_reader = tcp_counter_reader;
    tcp_counter_reader = read_watched_counters;
    ++watched_netns.generation;
    std::printf("segwatch: watching the network namespace %s\n", name.c_str());
    std::fflush(stdout);
    return true;
}

bool same_file(const char* path, uint64_t inode) {
    struct stat st;
    return stat(path, &st) == 0 && static_cast<uint64_t>(st.st_ino) == inode;
}

}  // namespace

bool read_held_file(int fd, std::string& text, size_t limit) {
    text.clear();
    char chunk[4096];
    off_t offset = 0;
    // One read may return less than the whole file, so reading goes on until 0 bytes come back. An
    // empty file is a success with empty text.
    while (text.size() < limit) {
        const ssize_t n = pread(fd, chunk, sizeof chunk, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        text.append(chunk, static_cast<size_t>(n));
        offset += n;
    }
    return true;
}

int open_netns_proc_file(int ns_fd, int pid, const char* name, std::string& reason) {
    if (ns_fd >= 0) {
        const int fd = open_proc_net_in(ns_fd, name, reason);
        // Without a process to fall back on, the failure and its reason stand. With one, `reason`
        // may keep the text of this first try even if the open below succeeds, so callers must go
        // by the descriptor.
        if (fd >= 0 || pid <= 0) return fd;
    }
    if (pid <= 0) {
        reason = "no process of it to read its counters through";
        return -1;
    }
    // The file stays bound to the namespace it was opened in, even after
    // the process has gone.
    const std::string path = "/proc/" + std::to_string(pid) + "/net/" + name;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) reason = "cannot open " + path + ": " + std::strerror(errno);
    return fd;
}

bool watch_netns(ChosenNetns& chosen, const std::string& name, std::string& reason) {
    if (!take_choice(chosen, name, reason)) return false;
    on_namespace_changed();
    refresh_watch();
    return true;
}

void watch_own_netns() {
    forget_watched();
    std::printf("segwatch: watching its own network namespace\n");
    std::fflush(stdout);
    ++watched_netns.generation;
    on_namespace_changed();
    refresh_watch();
}

// Uses take_choice rather than watch_netns: before the first reading there are no counters to
// start over.
void choose_netns_from_environment() {
    const char* value = std::getenv("SEGWATCH_NETNS");
    if (!value) return;
    ChosenNetns chosen;
    std::string reason;
    if (!choose_netns(value, chosen, reason)) {
        std::fprintf(stderr, "%s\n", reason.c_str());
        return;
    }
    // The own namespace chosen is no other one.
    struct stat own;
    if (stat("/proc/self/net/snmp", &own) == 0 &&
        chosen.snmp_inode == static_cast<uint64_t>(own.st_ino)) {
        close_chosen_netns(chosen);
        return;
    }
    // The bare id serves as the name when the scan fails or does not find the namespace.
    std::string name = chosen.id;
    NetNamespaceScan scan;
    NamespaceNameCache names;
    std::string error;
    if (scan_net_namespaces(scan, error)) {
        name_net_namespaces(scan, names);
        if (const NetNamespace* ns = find_net_namespace(scan, chosen.snmp_inode))
            name = ns->id + " " + ns->name;
    }
    if (!take_choice(chosen, name, reason)) {
        std::fprintf(stderr,
                     "segwatch: SEGWATCH_NETNS=\"%s\": %s; watching its own network namespace\n",
                     shown_value(value).c_str(), reason.c_str());
        close_chosen_netns(chosen);
    }
}

void check_watched_netns() {
    if (!watched_netns.other) return;
    ChosenNetns& c = watched_netns.chosen;
    // Cheap first: the process it was chosen by, or its /run/netns file.
    if (c.pid > 0 && c.snmp_inode != 0 &&
        same_file(("/proc/" + std::to_string(c.pid) + "/net/snmp").c_str(), c.snmp_inode))
        return;
    if (!watched_netns.file.empty() && c.ns_inode != 0 &&
        same_file(watched_netns.file.c_str(), c.ns_inode))
        return;
    NetNamespaceScan scan;
    std::string error;
    // A failed scan does not prove the namespace gone, so the watch stays.
    if (!scan_net_namespaces(scan, error)) return;
    if (chosen_netns_in(c, scan)) {
        // Another process of it stands for it from now on.
        if (const NetNamespace* ns = find_net_namespace(scan, c.snmp_inode)) {
            // Keeps the cheap check above working after the first process has exited, without a
            // full scan at each sample.
            c.pid = ns->pid;
            if (!ns->run_netns.empty()) watched_netns.file = ns->run_netns;
        }
        return;
    }
    std::fprintf(stderr,
                 "segwatch: the watched network namespace %s is gone; watching its own "
                 "network namespace\n",
                 watched_netns.name.c_str());
    std::fflush(stderr);
    // Comes after the message, because forget_watched clears the name printed there.
    watch_own_netns();
}

void on_namespace_changed() {
    restart_alert_grace(monotonic_seconds());
}

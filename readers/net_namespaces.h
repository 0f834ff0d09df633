// Every network namespace this user can see, found through /proc: the
// processes in each, and one of them whose /proc/PID/net/ files read that
// namespace's counters. The parsers take the bytes of /proc files so
// fixtures can stand in for procfs; scan_net_namespaces walks the real one.
//
// Telling namespaces apart: readlink of /proc/PID/ns/net gives the
// namespace's inode ("net:[4026531840]"), but the kernel refuses it (EACCES)
// for another user's process unless we are root. /proc/PID/net/ is readable
// for every process, and procfs makes each namespace's net/ tree of its own
// entries: the inode of /proc/PID/net/snmp is the same for every process of
// one namespace and differs between namespaces. That inode is the key here;
// the namespace's own inode is added where some process of it lets readlink.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// A scan reads at most this many processes; the rest are not seen.
constexpr size_t netns_process_limit = 100000;
// The command names kept per namespace.
constexpr size_t netns_first_names = 3;

struct NetNamespace {
    uint64_t snmp_inode = 0;  // the key: inode of /proc/PID/net/snmp
    uint64_t ns_inode = 0;    // the namespace's inode; 0 where no readlink was allowed
    std::string id;           // "net:[4026531840]", or "net:?" without ns_inode
    size_t processes = 0;
    std::vector<std::string> first_names;  // of the lowest PIDs, at most netns_first_names
    int pid = 0;  // a process of it (the lowest PID seen); 0 for one held only by /run/netns
    std::string run_netns;  // "/run/netns/NAME" where it is one of those, else empty

    // Set by name_net_namespaces (namespace_names.h).
    std::string name;
    bool host = false;  // the namespace of PID 1
};

struct NetNamespaceScan {
    std::vector<NetNamespace> namespaces;  // by lowest PID; /run/netns-only ones last
    size_t processes_seen = 0;
    bool cut = false;  // stopped at the process limit: more processes exist
    // /run/netns files not told apart from the rows: readlink was refused
    // for the rows and entering the file is refused (see .cpp).
    size_t unmatched_netns = 0;
    std::vector<uint64_t> unmatched_ns_inodes;
    uint64_t own_snmp_inode = 0;  // the key of this program's own namespace
    uint64_t own_ns_inode = 0;

    // Kept from one scan to the next when the same object is scanned into:
    // the keys of /run/netns files, learned by entering them (costly).
    std::unordered_map<uint64_t, uint64_t> snmp_inode_of_ns;
};

// "net:[4026531840]" -> 4026531840. False for anything else.
bool parse_ns_link(std::string_view text, uint64_t& inode);
// The contents of /proc/PID/comm: the name without its newline. False for
// an empty one.
bool parse_comm(std::string_view text, std::string& name);
// The command name of /proc/PID/stat: between the first '(' and the last
// ')', which may hold spaces and parentheses. False without them.
bool parse_stat_comm(std::string_view text, std::string& name);
// The id shown for a namespace of this inode; "net:?" for 0.
std::string netns_id_text(uint64_t ns_inode);

// Walks /proc (and `run_netns_dir`). False with a reason only when /proc
// cannot be read at all; a process that exits or refuses during the walk is
// left out. `limit` processes at most.
bool scan_net_namespaces(NetNamespaceScan& out, std::string& error,
                         size_t limit = netns_process_limit,
                         const char* run_netns_dir = "/run/netns");

// The namespace of `key` in a scan, or nullptr.
const NetNamespace* find_net_namespace(const NetNamespaceScan& scan, uint64_t snmp_inode);

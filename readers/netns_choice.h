// The namespace SEGWATCH_NETNS chooses: a PID, a name under /run/netns, or
// the path of a namespace file (/proc/PID/ns/net, a bind mount).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "readers/net_namespaces.h"

struct ChosenNetns {
    int fd = -1;              // the namespace file opened, for setns; -1 where it could not be
    int pid = 0;              // a process in it, where the value was a PID, else 0
    uint64_t snmp_inode = 0;  // the key of net_namespaces.h; 0 where not known yet
    uint64_t ns_inode = 0;    // 0 where not known (a PID of another user, unprivileged)
    std::string id;           // "net:[4026532172]" or "net:?"
    std::string value;        // what was chosen, as given
};

// What a value of SEGWATCH_NETNS is, by its text alone: a PID (digits, not
// 0), a path (it holds a '/'), a name to look for under /run/netns, empty, or
// nothing of these ("." and "..", a NUL).
enum class NetnsValueKind { Empty, Pid, Name, Path, Invalid };
NetnsValueKind netns_value_kind(std::string_view value, int& pid);
// The value as it may be shown on a terminal: control characters as '?',
// at most 80 characters and "...".
std::string shown_value(std::string_view value);

// False with a reason for `value` that leads to no namespace: empty, not a
// number and no such name or file, a PID that has exited, a file that is not
// a network namespace. The reason is the text of a "segwatch: ..." line.
// A PID of another user's process is a choice without `fd` as an unprivileged
// user: its counters read through /proc/PID/net/, its connections not.
bool choose_netns(std::string_view value, ChosenNetns& out, std::string& reason,
                  const char* run_netns_dir = "/run/netns");
void close_chosen_netns(ChosenNetns& chosen);

// Whether a scan still holds it: by snmp inode where known, else by the
// namespace's inode. `fd` keeps the namespace itself alive, so gone means no
// process or /run/netns file holds it any more. A PID chosen may exit while
// others stay in the namespace: the scan's row then has another `pid`.
bool chosen_netns_in(const ChosenNetns& chosen, const NetNamespaceScan& scan);

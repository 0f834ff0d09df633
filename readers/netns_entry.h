// Sockets and files opened inside another network namespace. The work is
// done on a short-lived thread of its own that enters the namespace with
// setns; what it opens there stays bound to that namespace, and the calling
// thread never changes namespace. Entering needs CAP_SYS_ADMIN over the
// namespace (root, or a namespace this user made).
#pragma once

#include <string>

// The line shown where the kernel does not let this user in.
extern const char* const netns_needs_root;

// A NETLINK_SOCK_DIAG socket made inside the namespace of `ns_fd`, with
// SOCK_CLOEXEC and `extra_flags` (e.g. SOCK_NONBLOCK). -1 with a reason;
// the reason is netns_needs_root where the kernel refused (EPERM).
int open_diag_socket_in(int ns_fd, int extra_flags, std::string& reason);
// A file under /proc/thread-self/net/ ("snmp", "netstat") of the namespace,
// opened read-only; reading it later reads that namespace's counters.
int open_proc_net_in(int ns_fd, const char* name, std::string& reason);
// The inode of /proc/thread-self/net/snmp inside it (the key of
// net_namespaces.h); 0 with a reason.
uint64_t snmp_inode_in(int ns_fd, std::string& reason);

// What to call a network namespace: "host" for the namespace of PID 1, its
// name under /run/netns, the container one of its processes runs in (from
// /proc/PID/cgroup), else the name of its first process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "readers/net_namespaces.h"

// A container found in a cgroup path.
struct CgroupContainer {
    std::string runtime;  // "docker", "podman", "containerd", "kubepods"
    std::string id;       // the first 12 hex digits of the container's id
};

// The text of /proc/PID/cgroup (v1 or v2 lines "ID:CONTROLLERS:PATH"). The
// last component of a path that names a container wins: docker-ID.scope,
// /docker/ID, libpod-ID.scope, cri-containerd-ID.scope, kubepods paths
// (cri-containerd-, crio-, docker- scopes or a bare id under a pod). An id is
// 64 hex digits. False where no line names one.
bool parse_cgroup_container(std::string_view text, CgroupContainer& out);
// "docker 0123456789ab".
std::string container_text(const CgroupContainer& c);

// A file under /run/netns: its name and the namespace it holds.
struct NetnsFile {
    std::string name;
    std::string path;
    uint64_t ns_inode = 0;
    uint64_t dev = 0;
};
// At most `limit` entries; an unreadable or missing directory gives none.
std::vector<NetnsFile> list_run_netns(const char* dir = "/run/netns", size_t limit = 1000);

// The facts a name is chosen from, strongest first.
struct NamespaceFacts {
    bool host = false;
    std::string run_netns_name;  // empty where none
    bool has_container = false;
    CgroupContainer container;
    std::string first_name;  // of its first process; may be empty
};
// "host", "NAME", "docker 0123456789ab", the first name, else "-".
std::string namespace_name(const NamespaceFacts& facts);

// Names every namespace of a scan, reading /proc/PID/cgroup of its process.
// Names already known by key (snmp inode and PID) are kept in `cache` so a
// sample costs nothing for namespaces seen before; `host_snmp_inode` is that
// of PID 1 (0 where unreadable).
struct NamespaceNameCache {
    struct Entry {
        int pid = 0;
        std::string run_netns;
        std::string name;
        bool host = false;
    };
    std::unordered_map<uint64_t, Entry> by_key;
};
void name_net_namespaces(NetNamespaceScan& scan, NamespaceNameCache& cache);

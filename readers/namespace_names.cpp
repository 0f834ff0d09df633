/*
 * Turns the namespaces of a scan into display names and remembers those names between scans.
 * name_net_namespaces drives it: for a row the cache does not know, it gathers facts, reading the
 * cgroup text of the row's process only when nothing stronger names it, and namespace_name picks
 * among them. The cgroup text goes through parse_cgroup_container, which splits it into lines, and
 * path_container, which walks the components of one path. list_run_netns is used earlier, by
 * scan_net_namespaces, whose rows carry the file path that the naming here shortens.
 */
#include "readers/namespace_names.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

// Lowercase digits only and exactly 64 of them, so a shortened or uppercase id is refused.
bool is_hex_id(std::string_view s) {
    if (s.size() != 64) return false;
    for (const char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// "PREFIX-ID.scope" or "PREFIX-ID" -> ID, where ID is 64 hex digits.
bool scoped_id(std::string_view component, std::string_view prefix, std::string_view& id) {
    if (component.substr(0, prefix.size()) != prefix) return false;
    std::string_view rest = component.substr(prefix.size());
    // The suffix is optional. For "docker-", 64 digits and ".scope", the rest is 70 characters and
    // shrinks to the 64 that is_hex_id wants. Any other ending, such as ".mount", stays on and
    // fails the length test.
    if (rest.size() > 6 && rest.substr(rest.size() - 6) == ".scope") rest.remove_suffix(6);
    if (!is_hex_id(rest)) return false;
    // A view into the component, not a copy: it lives only as long as the cgroup text. Left
    // untouched on failure.
    id = rest;
    return true;
}

// The prefix is compared at the start of a component, so "cri-containerd-ID" never matches the
// "containerd-" row and the order of the table does not matter.
struct Scope {
    std::string_view prefix;
    const char* runtime;
};

// Under a kubepods path every one of these is a pod's container.
constexpr Scope scopes[] = {
    {"docker-", "docker"},         {"libpod-", "podman"},      {"cri-containerd-", "containerd"},
    {"containerd-", "containerd"}, {"nerdctl-", "containerd"}, {"crio-", "crio"},
};

// The container one cgroup path names, from its deepest component that does.
bool path_container(std::string_view path, CgroupContainer& out) {
    // `kubepods` stays set for the rest of the path once a component contains the word; `parent`
    // is the previous non-empty component.
    bool found = false, kubepods = false;
    std::string_view parent;
    while (!path.empty()) {
        const size_t slash = path.find('/');
        const std::string_view c = path.substr(0, slash);
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
        if (c.empty()) continue;
        if (c.find("kubepods") != std::string_view::npos) kubepods = true;
        std::string_view id;
        const char* runtime = nullptr;
        for (const Scope& s : scopes)
            if (scoped_id(c, s.prefix, id)) {
                runtime = s.runtime;
                break;
            }
        // A prefixed component has its runtime already; only a bare id is judged by its parent. In
        // "/docker/ID" the parent gives "docker", while "/kubepods/podUID/ID" gives "containerd"
        // first and is then reported as "kubepods".
        if (!runtime && is_hex_id(c)) {
            // cgroupfs layouts: /docker/ID, /libpod_parent/libpod-ID (above),
            // /kubepods/.../podUID/ID, containerd's /NAMESPACE/ID.
            id = c;
            runtime = parent == "docker" ? "docker" : "containerd";
        }
        if (runtime) {
            // No break here: a deeper match overwrites this one, so for a container nested in
            // another the inner one is reported.
            out.runtime = kubepods ? "kubepods" : runtime;
            out.id.assign(id.substr(0, 12));
            found = true;
        }
        parent = c;
    }
    return found;
}

}  // namespace

bool parse_cgroup_container(std::string_view text, CgroupContainer& out) {
    // A process's cgroup lines are few; a text of thousands is not one.
    size_t lines = 0;
    while (!text.empty() && lines++ < 256) {
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        // Only the first two colons separate fields, so a path may hold colons itself.
        // "0::/docker/ID" has them at 1 and 2, and the path starts at 3. Lines with fewer than two
        // are skipped.
        const size_t first = line.find(':');
        if (first == std::string_view::npos) continue;
        const size_t second = line.find(':', first + 1);
        if (second == std::string_view::npos) continue;
        // Filled in a local, so `out` changes only when a container is found. The first line that
        // names one decides.
        CgroupContainer c;
        if (path_container(line.substr(second + 1), c)) {
            out = std::move(c);
            return true;
        }
    }
    return false;
}

std::string container_text(const CgroupContainer& c) {
    return c.runtime + " " + c.id;
}

std::vector<NetnsFile> list_run_netns(const char* dir, size_t limit) {
    std::vector<NetnsFile> files;
    DIR* d = opendir(dir);
    if (!d) return files;
    while (const dirent* e = readdir(d)) {
        // The limit counts the files kept so far, before those of other file systems are dropped
        // below, so the result can be shorter than `limit` even in a larger directory.
        if (files.size() >= limit) break;
        if (e->d_name[0] == '.') continue;
        NetnsFile f;
        f.name = e->d_name;
        f.path = std::string(dir) + "/" + f.name;
        struct stat st;
        // A file left by a namespace that is gone is a plain empty file, of
        // another file system than the namespaces'.
        if (stat(f.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        f.ns_inode = st.st_ino;
        f.dev = st.st_dev;
        files.push_back(std::move(f));
    }
    closedir(d);
    // Only files of the namespaces' own file system hold one.
    struct stat own;
    // Compared by device number, as every namespace file shares one file system. If this stat
    // fails, nothing is filtered.
    if (stat("/proc/self/ns/net", &own) == 0)
        std::erase_if(files, [&](const NetnsFile& f) { return f.dev != own.st_dev; });
    return files;
}

std::string namespace_name(const NamespaceFacts& facts) {
    if (facts.host) return "host";
    if (!facts.run_netns_name.empty()) return facts.run_netns_name;
    if (facts.has_container) return container_text(facts.container);
    if (!facts.first_name.empty()) return facts.first_name;
    return "-";
}

void name_net_namespaces(NetNamespaceScan& scan, NamespaceNameCache& cache) {
    std::unordered_map<uint64_t, NamespaceNameCache::Entry> kept;
    for (NetNamespace& ns : scan.namespaces) {
        const auto known = cache.by_key.find(ns.snmp_inode);
        // The inode alone is not enough: PID and /run/netns path must match too, so a row whose
        // lowest process has changed, or that has gained or lost its file, is named afresh.
        if (known != cache.by_key.end() && known->second.pid == ns.pid &&
            known->second.run_netns == ns.run_netns) {
            ns.name = known->second.name;
            ns.host = known->second.host;
            kept.emplace(ns.snmp_inode, known->second);
            continue;
        }
        NamespaceFacts facts;
        facts.host = ns.pid == 1;
        // "/run/netns/blue" gives "blue". Without a slash, rfind returns npos, and npos + 1 wraps
        // to 0, which takes the whole string.
        if (!ns.run_netns.empty())
            facts.run_netns_name = ns.run_netns.substr(ns.run_netns.rfind('/') + 1);
        if (!ns.first_names.empty()) facts.first_name = ns.first_names.front();
        // The cgroup is read only where its answer could count. Rows with pid 0, held just by a
        // /run/netns file, have no process to ask.
        if (ns.pid > 0 && !facts.host && facts.run_netns_name.empty()) {
            char path[64];
            std::snprintf(path, sizeof path, "/proc/%d/cgroup", ns.pid);
            const int fd = open(path, O_RDONLY | O_CLOEXEC);
            if (fd >= 0) {
                std::string text(16384, '\0');
                ssize_t n;
                do
                    n = read(fd, text.data(), text.size());
                while (n < 0 && errno == EINTR);
                close(fd);
                // A failed open or read, or an empty file, leaves has_container false, and the
                // name falls back to the first process's.
                if (n > 0) {
                    text.resize(static_cast<size_t>(n));
                    facts.has_container = parse_cgroup_container(text, facts.container);
                }
            }
        }
        ns.name = namespace_name(facts);
        ns.host = facts.host;
        kept.emplace(ns.snmp_inode,
                     NamespaceNameCache::Entry{ns.pid, ns.run_netns, ns.name, ns.host});
    }
    // Only entries of this scan's rows survive, so the cache does not grow with namespaces that
    // have gone.
    cache.by_key = std::move(kept);
}

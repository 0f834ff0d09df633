// Texts of /proc read for namespaces and socket holders: /proc/PID/comm,
// /proc/PID/stat, the ns/net link and an fd link. Any bytes give a result or
// a refusal; what is given comes from the text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "readers/net_namespaces.h"
#include "readers/socket_holders.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string name;
    if (parse_comm(text, name)) {
        if (name.empty() || name.size() > 64 || text.find(name) != 0) abort();
    }
    name.clear();
    if (parse_stat_comm(text, name)) {
        if (name.empty() || text.find(name) == std::string_view::npos) abort();
    }
    uint64_t inode = 0;
    if (parse_ns_link(text, inode)) {
        if (inode == 0 || netns_id_text(inode) != text) abort();
    }
    inode = 0;
    if (parse_socket_link(text, inode)) {
        if (inode == 0 || "socket:[" + std::to_string(inode) + "]" != text) abort();
    }
    return 0;
}

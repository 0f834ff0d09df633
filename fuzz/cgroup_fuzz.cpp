// cgroup paths: any text names a container or not; a container has a known
// runtime and 12 lower-case hex digits, and the text it came from holds them.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "readers/namespace_names.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    CgroupContainer c{"untouched", "untouched"};
    if (!parse_cgroup_container(text, c)) {
        if (c.runtime != "untouched" || c.id != "untouched") abort();
        return 0;
    }
    if (c.runtime != "docker" && c.runtime != "podman" && c.runtime != "containerd" &&
        c.runtime != "crio" && c.runtime != "kubepods")
        abort();
    if (c.id.size() != 12 || c.id.find_first_not_of("0123456789abcdef") != std::string::npos)
        abort();
    if (text.find(c.id) == std::string_view::npos) abort();
    return 0;
}

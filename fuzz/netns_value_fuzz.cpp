// SEGWATCH_NETNS values: each is of one kind by its text alone, a PID kind
// gives the number written, and the value as shown is safe on a terminal.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "readers/netns_choice.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view value(reinterpret_cast<const char*>(data), size);
    int pid = 0;
    const NetnsValueKind kind = netns_value_kind(value, pid);
    if ((kind == NetnsValueKind::Empty) != value.empty()) abort();
    if (kind == NetnsValueKind::Pid && (pid <= 0 || std::to_string(pid) != value)) abort();
    if (kind == NetnsValueKind::Path && value.find('/') == std::string_view::npos) abort();
    if (kind == NetnsValueKind::Name &&
        (value.find('/') != std::string_view::npos || value.find('\0') != std::string_view::npos))
        abort();
    const std::string shown = shown_value(value);
    if (shown.size() > 83) abort();
    for (const char c : shown)
        if ((c >= 0 && c < 0x20) || c == 0x7f) abort();
    return 0;
}

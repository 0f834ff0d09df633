// Settings file: any bytes apply or are said, one line each, and what
// applies stays within its bounds.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "settings/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Settings s;
    std::vector<std::string> problems;
    parse_settings(std::string_view(reinterpret_cast<const char*>(data), size), s, problems);
    for (const std::string& p : problems) {
        if (p.rfind("segwatch: segwatch.conf:", 0) != 0) abort();
        for (const char c : p)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) abort();
    }
    for (const double v : {s.alert_share, s.alert_clear_share})
        if (!std::isfinite(v) || v < 0 || v > 100) abort();
    for (const double v : {s.alert_min_out, s.alert_for, s.alert_clear_for, s.alert_rate})
        if (!std::isfinite(v) || v < 0) abort();
    return 0;
}

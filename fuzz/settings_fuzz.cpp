// Settings file: any bytes apply or are said, one line each, and what
// applies stays within its bounds.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "settings/settings.h"

// Starts from default settings, so the checks below cover untouched defaults as well as parsed
// values. Calling abort is how a broken rule reaches the fuzzer.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Settings s;
    std::vector<std::string> problems;
    parse_settings(std::string_view(reinterpret_cast<const char*>(data), size), s, problems);
    for (const std::string& p : problems) {
        if (p.rfind("segwatch: segwatch.conf:", 0) != 0) abort();
        // The cast keeps UTF-8 bytes from turning negative and passing for control characters.
        for (const char c : p)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) abort();
    }
    // NaN is neither below 0 nor above 100, so isfinite has to catch it.
    for (const double v : {s.alert_share, s.alert_clear_share})
        if (!std::isfinite(v) || v < 0 || v > 100) abort();
    for (const double v : {s.alert_min_out, s.alert_for, s.alert_clear_for, s.alert_rate})
        if (!std::isfinite(v) || v < 0) abort();
    if (!std::isfinite(s.fleet_refresh) || s.fleet_refresh < 1) abort();
    if (!s.prometheus_url.empty() && !settings_url_usable(s.prometheus_url)) abort();
    for (const std::string* path :
         {&s.prometheus_bearer_token_file, &s.prometheus_password_file, &s.prometheus_ca_file})
        if (!path->empty() && (*path)[0] != '/') abort();
    // HTTP Basic credentials split at the first colon, so a user name cannot hold one.
    for (const char c : s.prometheus_user)
        if (c == ':' || static_cast<unsigned char>(c) < 0x20) abort();
    return 0;
}

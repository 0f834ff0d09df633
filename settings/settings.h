// The user's settings file, $XDG_CONFIG_HOME/segwatch/segwatch.conf: lines of
// `key = value`, `#` comments, all optional. A problem with one line is
// said once and the rest applies; a file that cannot be read, or is too
// long to be one, is said once and leaves every default.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct Settings {
    // The retransmit alert; see alerts/alert_rule.h for how they combine.
    bool alert = true;
    double alert_share = 2.0;        // per cent, raise at or above
    double alert_min_out = 100.0;    // sent segments per second: the traffic floor
    double alert_for = 30.0;         // seconds in a row before raising
    double alert_clear_share = 1.0;  // per cent, calm below
    double alert_clear_for = 60.0;   // seconds in a row of calm before clearing
    double alert_rate = 0;           // retransmits per second, a second rule; 0 is off

    // The fleet: a Prometheus server, and how to be let in. Paths are
    // absolute (~/ is expanded against HOME); empty is unset.
    std::string prometheus_url;  // http:// or https://; empty: no fleet
    std::string prometheus_bearer_token_file;
    std::string prometheus_user;
    std::string prometheus_password_file;
    std::string prometheus_ca_file;
    double fleet_refresh = 15;  // seconds between the fleet's queries, at least 1
};

// Larger than any hand-written settings file; a bigger one is not one.
constexpr size_t settings_size_limit = 64 * 1024;

// Applies the text's lines to `settings`. Each problem adds one line
// (without the trailing newline) to `problems`, naming the line by its
// number; duplicated keys: the last wins.
void parse_settings(std::string_view text, Settings& settings, std::vector<std::string>& problems);

// Whether a Prometheus URL may be used: http:// or https:// (in any case),
// a host, and no blank or control character.
bool settings_url_usable(std::string_view url);

// What the environment says over the file: SEGWATCH_PROMETHEUS, when set
// and not empty, replaces prometheus_url; a value that is no usable URL is
// one problem line and leaves the file's.
void apply_settings_environment(Settings& settings, std::vector<std::string>& problems);

// The file's path from the environment: XDG_CONFIG_HOME when it is an
// absolute path, else ~/.config (HOME); empty when neither can be told.
std::string settings_path();

// Reads the file at `path` into `settings`. A missing file is no problem.
// The file is opened without blocking and must be a regular file, so a
// FIFO or a device in its place cannot hold up the start.
void load_settings(const std::string& path, Settings& settings, std::vector<std::string>& problems);

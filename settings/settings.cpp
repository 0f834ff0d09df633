/*
 * Turns `key = value` text into the fields of a Settings. load_settings reads the whole file into
 * memory first, parse_settings then cuts it into numbered lines, and apply_line checks one line
 * and stores its value. A field is written only after its value passed every check, so a refused
 * line leaves what was there before. Problems are collected as finished lines in the caller's
 * vector. apply_settings_environment overwrites prometheus_url directly, so it has to run after
 * load_settings for the environment to win.
 */
#include "settings/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "frame/terminal_text.h"

namespace {

constexpr const char* file_name = "segwatch.conf";

// The line number counts from 1, as in "segwatch: segwatch.conf:3: not a line of text".
std::string problem_at(size_t line, const std::string& what) {
    return std::string("segwatch: ") + file_name + ":" + std::to_string(line) + ": " + what;
}

// Carriage return counts as a blank, so files with CRLF line ends parse the same. The result is a
// view into the caller's text and lives no longer than that.
std::string_view trimmed(std::string_view s) {
    const char* blanks = " \t\r";
    const size_t first = s.find_first_not_of(blanks);
    // All blanks: substr would throw on npos as a start.
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

// A finite, non-negative decimal number and nothing else.
bool parse_number(std::string_view text, double& out) {
    // Empty text must be refused here: strtod would consume nothing, the end check below would
    // hold, and it would pass as 0.
    if (text.empty() || text.size() > 32) return false;
    // strtod needs a terminating NUL, which a string_view does not promise.
    const std::string copy(text);
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(copy.c_str(), &end);
    // Each part catches something different: errno a value out of range such as 1e999, the end
    // pointer a tail as in "30s", and isfinite the words "inf" and "nan", which strtod accepts
    // without an error.
    if (errno != 0 || end != copy.c_str() + copy.size() || !std::isfinite(value) || value < 0)
        return false;
    out = value;
    return true;
}

// The words are matched exactly, in lower case; anything else returns false and leaves `out`
// alone.
bool parse_switch(std::string_view text, bool& out) {
    if (text == "on" || text == "yes" || text == "true") {
        out = true;
        return true;
    }
    if (text == "off" || text == "no" || text == "false") {
        out = false;
        return true;
    }
    return false;
}

// An absolute path, or one below HOME; false when it is neither.
bool parse_path(std::string_view text, std::string& out, std::string& problem) {
    if (!text.empty() && text[0] == '/') {
        out = std::string(text);
        return true;
    }
    if (text.substr(0, 2) == "~/") {
        const char* home = std::getenv("HOME");
        // A relative HOME is refused as well, since the result has to be absolute.
        if (!home || home[0] != '/') {
            problem = "cannot expand ~/ without an absolute HOME";
            return false;
        }
        // Only the tilde is dropped and the slash kept: with HOME=/home/u, "~/ca.pem" becomes
        // "/home/u/ca.pem".
        out = std::string(home) + std::string(text.substr(1));
        return true;
    }
    problem = "must be an absolute path or start with ~/";
    return false;
}

// Ties a key to the member it sets, so one loop in apply_line serves every path setting; a new
// path key needs only a row in the table.
struct PathKey {
    const char* name;
    std::string Settings::*field;
};

const PathKey path_keys[] = {
    {"prometheus_bearer_token_file", &Settings::prometheus_bearer_token_file},
    {"prometheus_password_file", &Settings::prometheus_password_file},
    {"prometheus_ca_file", &Settings::prometheus_ca_file},
};

std::string url_problem(std::string_view value) {
    return "must be an http:// or https:// URL, not '" + shown_safely(value) + "'";
}

struct NumberKey {
    const char* name;
    double Settings::*field;
    double most;  // the largest value that makes sense
};

// Keys whose range starts at 0. Both ends are allowed, so 100 passes for a share and 100.5 does
// not.
const NumberKey number_keys[] = {
    {"alert_share", &Settings::alert_share, 100},
    {"alert_min_out", &Settings::alert_min_out, 1e12},
    {"alert_for", &Settings::alert_for, 86400},
    {"alert_clear_share", &Settings::alert_clear_share, 100},
    {"alert_clear_for", &Settings::alert_clear_for, 86400},
    {"alert_rate", &Settings::alert_rate, 1e12},
};

// One line, already without its newline; the problem is empty when it
// applied (or held nothing).
std::string apply_line(std::string_view line, Settings& settings) {
    // Paths and numbers are later handed on as C strings, which would end at a NUL.
    if (line.find('\0') != std::string_view::npos) return "not a line of text";
    // A '#' starts a comment wherever it stands, so no value can contain one. Cutting before
    // trimming also removes the blanks in front of the comment.
    const size_t hash = line.find('#');
    if (hash != std::string_view::npos) line = line.substr(0, hash);
    line = trimmed(line);
    if (line.empty()) return {};
    // The first '=' splits the line, so a value may hold further ones: "a = b=c" gives key "a" and
    // value "b=c".
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) return "not 'key = value': '" + shown_safely(line) + "'";
    const std::string_view key = trimmed(line.substr(0, equals));
    const std::string_view value = trimmed(line.substr(equals + 1));
    const std::string shown_value = shown_safely(value);
    if (key == "alert") {
        if (!parse_switch(value, settings.alert))
            return "alert must be on or off, not '" + shown_value + "'";
        return {};
    }
    if (key == "prometheus_url") {
        // An empty value is accepted and unsets the URL.
        if (!value.empty() && !settings_url_usable(value))
            return "prometheus_url " + url_problem(value);
        settings.prometheus_url = std::string(value);
        return {};
    }
    if (key == "prometheus_user") {
        // A colon would end the name early in basic auth.
        for (const char c : value)
            if (c == ':' || static_cast<unsigned char>(c) < ' ' || c == 0x7f)
                return "prometheus_user must hold no ':' or control character, not '" +
                       shown_value + "'";
        settings.prometheus_user = std::string(value);
        return {};
    }
    for (const PathKey& k : path_keys) {
        if (key != k.name) continue;
        // An empty value unsets the path; parse_path would refuse it.
        if (value.empty()) {
            (settings.*k.field).clear();
            return {};
        }
        std::string path, problem;
        if (!parse_path(value, path, problem))
            return std::string(k.name) + " " + problem + ", not '" + shown_value + "'";
        settings.*k.field = path;
        return {};
    }
    // Kept out of number_keys because its range starts at 1, not 0.
    if (key == "fleet_refresh") {
        double number = 0;
        if (!parse_number(value, number) || number < 1 || number > 86400)
            return "fleet_refresh must be a number from 1 to 86400, not '" + shown_value + "'";
        settings.fleet_refresh = number;
        return {};
    }
    for (const NumberKey& k : number_keys) {
        if (key != k.name) continue;
        double number = 0;
        // In the message below, int(k.most) is reached only for limits under 1e12; 1e12 itself
        // does not fit an int.
        if (!parse_number(value, number) || number > k.most)
            return std::string(k.name) + " must be a number from 0 to " +
                   (k.most >= 1e12 ? std::string("any size") : std::to_string(int(k.most))) +
                   ", not '" + shown_value + "'";
        settings.*k.field = number;
        return {};
    }
    return "unknown key '" + shown_safely(key) + "'";
}

}  // namespace

void parse_settings(std::string_view text, Settings& settings, std::vector<std::string>& problems) {
    size_t number = 0;
    while (!text.empty()) {
        // Counted before the line is looked at, blank and comment lines included, so the number
        // matches what an editor shows.
        ++number;
        const size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        // A newline at the very end leaves empty text and ends the loop: "a\n\nb\n" is three
        // lines, not four.
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        const std::string problem = apply_line(line, settings);
        if (!problem.empty()) problems.push_back(problem_at(number, problem));
    }
}

bool settings_url_usable(std::string_view url) {
    size_t host = 0;
    for (const std::string_view scheme : {"http://", "https://"}) {
        if (url.size() < scheme.size()) continue;
        bool same = true;
        for (size_t i = 0; i < scheme.size(); ++i)
            same = same && std::tolower(static_cast<unsigned char>(url[i])) == scheme[i];
        if (same) host = scheme.size();
    }
    if (host == 0 || url.size() == host || url[host] == '/') return false;
    // The cast keeps bytes from 0x80 up out of this test; where char is signed they would be
    // negative and count as control characters.
    for (const char c : url)
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return false;
    return true;
}

void apply_settings_environment(Settings& settings, std::vector<std::string>& problems) {
    const char* url = std::getenv("SEGWATCH_PROMETHEUS");
    if (!url || !url[0]) return;
    if (!settings_url_usable(url)) {
        problems.push_back("segwatch: SEGWATCH_PROMETHEUS " + url_problem(url));
        return;
    }
    settings.prometheus_url = url;
}

// An XDG_CONFIG_HOME that is unset, empty or relative falls through to HOME.
std::string settings_path() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config && config[0] == '/') return std::string(config) + "/segwatch/" + file_name;
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') return std::string(home) + "/.config/segwatch/" + file_name;
    return {};
}

void load_settings(const std::string& path, Settings& settings,
                   std::vector<std::string>& problems) {
    // For problems that concern the file as a whole, so there is no line number.
    const auto whole_file = [&](const std::string& what) {
        problems.push_back(std::string("segwatch: ") + file_name + ": " + what +
                           "; the defaults apply");
    };
    // O_NONBLOCK lets the open of a FIFO return without a writer, and O_NOCTTY keeps a terminal
    // from becoming the controlling one. An empty path fails with ENOENT and ends quietly below.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        // Saved first, because the stat call below may overwrite errno.
        const int why = errno;
        // A file that cannot even be seen (HOME not this user's, as under
        // sudo -u) may not be there at all: that is no problem to report.
        struct stat seen {};
        // A file with no read permission in a searchable directory is reported; behind a directory
        // that cannot be searched, stat fails too and nothing is said.
        if (why == ENOENT || stat(path.c_str(), &seen) != 0) return;
        whole_file(std::string("cannot read it: ") + std::strerror(why));
        return;
    }
    struct stat st {};
    std::string text;
    std::string problem;
    // Asks about the open descriptor, not the path, so the file checked is the file read.
    if (fstat(fd, &st) != 0) {
        problem = std::string("cannot read it: ") + std::strerror(errno);
    } else if (S_ISDIR(st.st_mode)) {
        problem = "a directory, not a file";
    } else if (!S_ISREG(st.st_mode)) {
        problem = "not a regular file";
    } else {
        char buffer[8192];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                problem = std::string("cannot read it: ") + std::strerror(errno);
                break;
            }
            if (n == 0) break;
            // Tested before appending, so the text never grows past the limit; a file of exactly
            // that size is still accepted.
            if (text.size() + static_cast<size_t>(n) > settings_size_limit) {
                problem = "longer than " + std::to_string(settings_size_limit / 1024) + " KiB";
                break;
            }
            text.append(buffer, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    // A read that failed halfway applies nothing, not even the lines that had arrived.
    if (!problem.empty()) {
        whole_file(problem);
        return;
    }
    parse_settings(text, settings, problems);
}

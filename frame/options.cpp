/*
 * Turns a program's argument list and environment into a CommonOptions and one of three outcomes:
 * carry on, exit cleanly, or exit with an error. Arguments are read left to right, and the first
 * help, version, theme listing or error ends the walk at once. Settings that depend on each other,
 * the theme fallback and the render mode, are settled after the loop, when every word read is
 * known. Besides filling the caller's struct, parsing changes process-wide state: current_theme,
 * the render mode and the theme metrics. Text from the user passes through shown_safely before an
 * error message quotes it.
 */
#include "frame/options.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "frame/terminal_text.h"
#include "frame/themes.h"
#include "render/render_mode.h"

// Default-constructed, so width and height of 0 mean no --geometry was given. The parser writes to
// the struct its caller passes and does not touch this object by name.
CommonOptions common_options;

namespace {

bool starts_with(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// One "%d" conversion as scanf does it (leading blanks, a sign, digits), but
// a number that does not fit an int fails instead of wrapping around.
bool scan_int(const char*& p, int& out) {
    while (std::isspace(static_cast<unsigned char>(*p)))
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
    // The negative range reaches one further than the positive: "-2147483648" is accepted, while
    // "2147483648" is refused.
    const long long limit = negative ? -static_cast<long long>(INT_MIN) : INT_MAX;
    long long value = 0;
    bool overflow = false;
    for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
        // Once past the limit the value stops growing, so the long long cannot overflow however
        // many digits follow. The largest value reached is about ten times the limit. The
        // remaining digits are still consumed.
        if (!overflow) value = value * 10 + (*p - '0');
        if (value > limit) overflow = true;
    }
    if (overflow) return false;
    out = static_cast<int>(negative ? -value : value);
    return true;
}

// "WxH" with nothing after it, as "%dx%d%c" converting exactly two items.
bool scan_geometry(const char* text, int& width, int& height) {
    const char* p = text;
    int w = 0, h = 0;
    // The 'x' must touch the first number, but scan_int skips blanks before the second: "800x 600"
    // passes and "800 x600" does not. Range is left to the caller, so "-5x0" also scans.
    if (!scan_int(p, w) || *p != 'x') return false;
    ++p;
    if (!scan_int(p, h) || *p != '\0') return false;
    // Written after both halves have passed, so a refused text leaves the caller's values alone.
    width = w;
    height = h;
    return true;
}

// Matching is exact and case-sensitive. "prerender" is an extra word for Retained; it does not set
// options.prerender. On false, mode is left unwritten and must not be read.
bool mode_from_word(const std::string& word, RenderMode& mode) {
    if (word == "immediate") {
        mode = RenderMode::Immediate;
    } else if (word == "dirty") {
        mode = RenderMode::Dirty;
    } else if (word == "retained" || word == "prerender") {
        mode = RenderMode::Retained;
    } else {
        return false;
    }
    return true;
}

ParseOutcome unknown_theme(const char* id) {
    fprintf(stderr, "error: unknown theme '%s'\n", shown_safely(id).c_str());
    print_theme_list(stderr);
    return ParseOutcome::exit_error;
}

}  // namespace

std::string build_usage(const char* app_name, const char* help_line,
                        const std::vector<std::string>& extra_columns) {
    std::string usage = "usage: ";
    usage += app_name;
    usage += " [common options] [app options]\n";
    if (help_line && *help_line) {
        usage += help_line;
        usage += "\n";
    }
    usage +=
        "common options:\n"
        "  --help                 show this help and exit 0 (no GUI)\n"
        "  --version              print app name + version and exit 0\n"
        "  --theme <name>         color theme (bare --theme lists themes, exit 0)\n"
        "  --theme=<name>         same; PLAINKIT_THEME env fallback, CLI wins\n"
        "  --geometry WxH         window size, 200x150..7680x4320\n"
        "  --fullscreen           fullscreen window\n"
        "  --screenshot FILE.png  capture own window after settle, then exit\n"
        "  --verbose / --quiet    log verbosity\n"
        "  --render-mode MODE     immediate|dirty|retained (default retained;\n"
        "                         PLAINKIT_RENDER_MODE env fallback)\n"
        "  --prerender            retained + warm caches on first frame\n"
        "  --logging FILE.csv     CSV log (append; header timestamp,app,event";
    // Continues the header begun in the text above: columns rx_bytes and tx_bytes make it
    // "timestamp,app,event,rx_bytes,tx_bytes". The closing bracket comes with the next piece.
    for (const std::string& column : extra_columns) {
        usage += ",";
        usage += column;
    }
    usage +=
        ")\n"
        "  --interval SECONDS     logging sample interval (default 5, must be > 0)\n";
    return usage;
}

bool finish_standard_output() {
    // ferror also reports a write that failed before this call, in which case fflush may succeed
    // and set no errno. Clearing it first keeps a stale, unrelated code out of the message; EIO
    // then stands in.
    errno = 0;
    if (fflush(stdout) == 0 && !ferror(stdout)) return true;
    const int error_number = errno ? errno : EIO;
    fprintf(stderr, "error: cannot write to standard output: %s\n", std::strerror(error_number));
    return false;
}

ParseOutcome report_option_error(const std::string& message, const std::string& usage) {
    fprintf(stderr, "error: %s\n%s", message.c_str(), usage.c_str());
    return ParseOutcome::exit_error;
}

bool next_option_value(int argc, char** argv, int& index, std::string& value) {
    // Callers have already matched either the bare option or its "--name=" form, so the first '='
    // is the separator and later ones belong to the value: "--logging=a=b.csv" gives "a=b.csv". An
    // empty value still returns true; callers that need text check for it.
    const char* eq = std::strchr(argv[index], '=');
    if (eq) {
        value = eq + 1;
        return true;
    }
    if (index + 1 < argc) {
        // Leaves index on the consumed word, so the caller's loop increment steps past it. The
        // word is taken even when it starts with dashes.
        value = argv[++index];
        return true;
    }
    return false;
}

ParseOutcome parse_common_options(int argc, char** argv, const char* app_name, const char* version,
                                  const char* help_line,
                                  const std::vector<std::string>& extra_columns,
                                  CommonOptions& options) {
    const std::string usage = build_usage(app_name, help_line, extra_columns);
    std::string value;

    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        // Ends the walk, leaving this word and all after it unread, even --help. The environment
        // fallback and the final settings below still run.
        if (std::strcmp(arg, "--logic") == 0) break;

        if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
            fputs(usage.c_str(), stdout);
            return ParseOutcome::exit_ok;
        }
        if (std::strcmp(arg, "--version") == 0) {
            printf("%s %s\n", app_name, version);
            return ParseOutcome::exit_ok;
        }
        if (std::strcmp(arg, "--theme") == 0 || starts_with(arg, "--theme=")) {
            const char* id;
            // "--theme" is seven characters long, so arg[7] is either '=' or the terminating null.
            if (arg[7] == '=') {
                // Unlike the other valued options, a following word that starts with "--" is not
                // taken as the value: "--theme --quiet" prints the list.
                id = arg + 8;
            } else if (i + 1 >= argc || starts_with(argv[i + 1], "--")) {
                print_theme_list(stdout);
                return ParseOutcome::exit_ok;
            } else {
                id = argv[++i];
            }
            options.theme = find_theme(id);
            current_theme = options.theme;
            if (!options.theme) return unknown_theme(id);
            continue;
        }
        if (std::strcmp(arg, "--geometry") == 0 || starts_with(arg, "--geometry=")) {
            if (!next_option_value(argc, argv, i, value))
                return report_option_error("--geometry needs WxH", usage);
            int width = 0, height = 0;
            // scan_geometry must come first, since the range tests read what it wrote. Both bounds
            // are inclusive.
            if (!scan_geometry(value.c_str(), width, height) || width < min_window_width ||
                width > max_window_width || height < min_window_height ||
                height > max_window_height) {
                return report_option_error("invalid --geometry '" + shown_safely(value) +
                                               "' (want WxH, 200x150..7680x4320)",
                                           usage);
            }
            options.width = width;
            options.height = height;
            continue;
        }
        if (std::strcmp(arg, "--fullscreen") == 0) {
            options.fullscreen = true;
            continue;
        }
        if (std::strcmp(arg, "--screenshot") == 0 || starts_with(arg, "--screenshot=")) {
            if (!next_option_value(argc, argv, i, value) || value.empty())
                return report_option_error("--screenshot needs a file", usage);
            options.screenshot_path = value;
            continue;
        }
        if (std::strcmp(arg, "--verbose") == 0) {
            options.verbosity = 1;
            continue;
        }
        if (std::strcmp(arg, "--quiet") == 0) {
            options.verbosity = -1;
            continue;
        }
        if (std::strcmp(arg, "--logging") == 0 || starts_with(arg, "--logging=")) {
            if (!next_option_value(argc, argv, i, value) || value.empty())
                return report_option_error("--logging needs a file", usage);
            options.log_path = value;
            continue;
        }
        if (std::strcmp(arg, "--interval") == 0 || starts_with(arg, "--interval=")) {
            if (!next_option_value(argc, argv, i, value))
                return report_option_error("--interval needs seconds", usage);
            char* end = nullptr;
            options.log_interval = std::strtod(value.c_str(), &end);
            // A trailing unit such as "5s" leaves end on the 's' and is refused. An empty value
            // converts to 0 and fails the second test, which is negated so that NaN fails too. The
            // field is already overwritten by then, so options should not be used after an error.
            if (*end != '\0' || !(options.log_interval > 0)) {
                return report_option_error(
                    "invalid --interval '" + shown_safely(value) + "' (must be a number > 0)",
                    usage);
            }
            continue;
        }
        if (std::strcmp(arg, "--prerender") == 0) {
            options.prerender = true;
            continue;
        }
        if (std::strcmp(arg, "--render-mode") == 0 || starts_with(arg, "--render-mode=")) {
            if (!next_option_value(argc, argv, i, value) || value.empty())
                return report_option_error("--render-mode needs immediate|dirty|retained", usage);
            RenderMode mode;
            // Checks the word alone; the mode is applied after the loop, so that --prerender
            // counts whichever side it stands on.
            if (!mode_from_word(value, mode)) {
                return report_option_error("invalid --render-mode '" + shown_safely(value) +
                                               "' (want immediate|dirty|retained)",
                                           usage);
            }
            options.render_mode_name = value;
            continue;
        }
        // Must stay the last test, as it refuses whatever the branches above did not match,
        // including "--fullscreen=1" and a lone "--".
        if (starts_with(arg, "--"))
            return report_option_error("unknown option " + shown_safely(arg), usage);
        // Plain words and single-dash words belong to nobody here.
    }

    // Reached with no theme from the command line. An empty variable counts as unset, but an
    // unknown name stops the program just as a bad --theme does.
    if (!options.theme) {
        const char* env = std::getenv("PLAINKIT_THEME");
        if (env && *env) {
            options.theme = find_theme(env);
            current_theme = options.theme;
            if (!options.theme) return unknown_theme(env);
        }
    }

    RenderMode mode;
    // With "--render-mode dirty --prerender" the result is Retained, in either order. With neither
    // option, set_render_mode is not called here.
    if (!options.render_mode_name.empty() && mode_from_word(options.render_mode_name, mode)) {
        set_render_mode(options.prerender ? RenderMode::Retained : mode);
    } else if (options.prerender) {
        set_render_mode(RenderMode::Retained);
    }

    // Runs after the last place a theme can be chosen, and also with a null theme.
    apply_theme_metrics(options.theme);
    return ParseOutcome::proceed;
}

// The common command line of every program built on the toolkit.
#pragma once

#include <string>
#include <vector>

struct Theme;

struct CommonOptions {
    const Theme* theme = nullptr;
    int width = 0;
    int height = 0;
    bool fullscreen = false;
    std::string screenshot_path;
    int verbosity = 0;
    std::string log_path;
    double log_interval = 5.0;
    std::string render_mode_name;
    bool prerender = false;
};

// The window sizes --geometry accepts; a full-screen window is never smaller.
constexpr int min_window_width = 200, max_window_width = 7680;
constexpr int min_window_height = 150, max_window_height = 4320;

// The process's options, filled once by main.
extern CommonOptions common_options;

enum class ParseOutcome { proceed = 0, exit_ok = 1, exit_error = 2 };

ParseOutcome parse_common_options(int argc, char** argv, const char* app_name, const char* version,
                                  const char* help_line,
                                  const std::vector<std::string>& extra_columns,
                                  CommonOptions& options);

std::string build_usage(const char* app_name, const char* help_line,
                        const std::vector<std::string>& extra_columns);

// Flushes what help, version or the theme list wrote to standard output; when
// it could not be written, says so on standard error and returns false.
bool finish_standard_output();

// Writes "error: <message>" and the usage text to standard error.
ParseOutcome report_option_error(const std::string& message, const std::string& usage);

// The value of a valued option: after the first '=' of argv[index], else the
// next argument (index advances). False when there is none.
bool next_option_value(int argc, char** argv, int& index, std::string& value);

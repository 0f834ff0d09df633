// The background thread of a logging or screenshot run, and the stop signals.
#pragma once

#include <X11/Xlib.h>

#include <functional>
#include <string>
#include <vector>

// What the log rows of this program hold: the application name, the columns
// after "event" and the function that yields a "sample" row's values.
struct LogSource {
    std::string app;
    std::vector<std::string> columns;
    std::function<std::vector<std::string>()> row_values;
};

// Start-up step between creating the window and titling it; only called when
// common_options asks for logging or a screenshot. Exits with status 2 when
// the log cannot be opened.
void start_background_services(Display* display, Window window, const LogSource& source);

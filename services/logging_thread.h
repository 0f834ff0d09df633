// The background thread of a logging or screenshot run, and the stop signals.
#pragma once

#include <X11/Xlib.h>

#include <atomic>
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
// the log cannot be opened, and with status 1 when the thread cannot start.
void start_background_services(Display* display, Window window, const LogSource& source);

// For the main thread right before it closes the display: waits until a
// capture under way is done (a file write that would block gives up), and
// keeps the capture off the display from then on.
void stop_using_display();

// Set by the stop signals; read by the logging thread after every wake-up.
extern std::atomic<int> stop_requested;
// Read and write end; the signal handlers write one byte to wake the thread.
// Both -1 until start_background_services creates the pipe.
extern int wake_pipe[2];

// SIGINT, SIGTERM and SIGHUP: sets stop_requested and wakes the thread. Only
// async-signal-safe calls.
void on_stop_signal(int signal_number);

// The thread body: periodic rows, the screenshot, the stop. Ends the process
// itself; never returns.
[[noreturn]] void logging_thread_main(Display* display, Window window);

// Waits up to `seconds` (any positive value, infinity included) or until a
// byte arrives on the wake pipe.
void wait_for_wake(double seconds);

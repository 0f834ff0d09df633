// The CSV event log: one file per run, appended to under a header check,
// closed by exactly one "shutdown" row.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

struct CsvLog {
    FILE* file = nullptr;
    std::string app;
    std::vector<std::string> extra_columns;
    bool closed = true;
    // For the write-error report; the first failure is reported, later ones
    // only attempted.
    std::string path;
    bool write_error_reported = false;

    // Opens path for appending. Refuses a file whose first line is not this
    // log's header, so another program's data is never mixed in.
    bool open(const std::string& path, const std::string& app,
              const std::vector<std::string>& extra_columns, std::string& error);
    // One row stamped with the current UTC time; missing values stay empty.
    // The caller holds log_mutex. Does nothing once the log is closed.
    void write_event(const std::vector<std::string>& values, const char* event);
    // Writes the "shutdown" row (without the lock) if still open.
    ~CsvLog();
};

// The process's log and the mutex around every row of it. Neither is ever
// destroyed: a detached thread or a late stop signal may still reach them
// while the process is exiting.
extern CsvLog& event_log;
extern std::mutex& log_mutex;

// Writes the "shutdown" row of event_log under log_mutex and closes it; for
// atexit and for the thread that ends the process itself.
void log_shutdown_at_exit();

// Creates the missing directories above a file path; errors are ignored.
void make_parent_dirs(const std::string& path);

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
    // One row stamped with the current UTC time, written at once (for as
    // long as the file blocks); missing values stay empty. One thread at a
    // time writes a log. Does nothing once the log is closed.
    void write_event(const std::vector<std::string>& values, const char* event);
    // Writes the "shutdown" row (without the lock) if still open.
    ~CsvLog();
};

// The process's log, and the mutex around the hand-over of its rows to the
// writer thread and its open or closed state; once the writer runs, never
// held across a call that can block. Neither is ever destroyed: a detached
// thread or a late stop signal may still reach them while the process is
// exiting.
extern CsvLog& event_log;
extern std::mutex& log_mutex;

// Starts the thread that writes event_log's rows, once it is open; throws
// std::system_error as std::thread does. Until it runs, callers of the two
// functions below write the rows themselves, under log_mutex: no other
// thread writes then.
void start_log_writer();

// Queues a row of event_log for the writer. A row that finds another still
// waiting is dropped: the file is behind, and rows never pile up.
void post_log_row(const std::vector<std::string>& values, const char* event);

// How long a stop or the exit waits for the shutdown row.
constexpr double shutdown_row_wait_s = 1.0;

// Ends event_log with its "shutdown" row and closes it, waiting for that at
// most shutdown_row_wait_s: a row that a blocked file holds up is given up
// with a message. For atexit and for the thread that ends the process
// itself.
void log_shutdown_at_exit();

// Creates the missing directories above a file path; errors are ignored.
void make_parent_dirs(const std::string& path);

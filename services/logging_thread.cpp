#include "services/logging_thread.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "frame/options.h"
#include "frame/terminal_text.h"
#include "services/capture.h"
#include "services/csv_log.h"

static_assert(std::atomic<int>::is_always_lock_free, "the stop flag is set in a signal handler");

std::atomic<int> stop_requested{0};
int wake_pipe[2] = {-1, -1};

namespace {

// What the thread needs, copied once at start-up and never freed: the thread
// may still run while the process is exiting and the options are destroyed.
struct ThreadSettings {
    bool logging = false;
    bool screenshot = false;
    std::string screenshot_path;
    double interval = 5.0;
    int verbosity = 0;
    std::function<std::vector<std::string>()> row_values;
};

const ThreadSettings* settings = nullptr;

// The window has this long to be drawn before it is captured.
constexpr double settle_seconds = 2.0;

void write_sample_row() {
    std::vector<std::string> values;
    if (settings->row_values) values = settings->row_values();
    post_log_row(values, "sample");
}

// A row, then the next due time; a thread that fell an interval or more
// behind skips the missed rows instead of writing them in a burst.
void sample_row(double elapsed, double& next_log) {
    write_sample_row();
    next_log += settings->interval;
    if (elapsed >= next_log) next_log = elapsed + settings->interval;
}

// Held for the whole capture, grab and file; display_closing is set (and a
// byte written to give_up_pipe, so that a write blocked on a FIFO gives up)
// once the main thread is about to close the display. A capture that has not
// begun then stays off it; one under way ends first.
std::mutex display_mutex;
std::atomic<bool> display_closing{false};
int give_up_pipe[2] = {-1, -1};

[[noreturn]] void stop_and_exit() {
    log_shutdown_at_exit();
    _exit(0);
}

// The window was closed: main ends the process with status 0, and this
// thread must neither touch the display nor end the process another way.
[[noreturn]] void wait_for_the_end() {
    for (;;)
        pause();
}

// One grab, shared with the thread that takes it; never freed, since a stop
// may end the process while that thread still waits for the server (and
// kept reachable, so the leak checker does not count it).
struct GrabJob {
    Display* display = nullptr;
    Window window = 0;
    WindowPixels pixels;
    std::string error;
    bool ok = false;
    std::atomic<bool> done{false};
    int done_pipe[2] = {-1, -1};
};
GrabJob* volatile grab_job = nullptr;

void take_grab(GrabJob* job) {
    XLockDisplay(job->display);
    job->ok = grab_window(job->display, job->window, 0, 0, job->pixels, job->error);
    XUnlockDisplay(job->display);
    job->done.store(true, std::memory_order_release);
    const unsigned char byte = 1;
    ssize_t written = write(job->done_pipe[1], &byte, 1);
    (void)written;  // one byte in a new pipe always fits
}

// The grab waits for the server, which may be stopped or grabbed by another
// client and not answer for as long as it likes: it runs on a thread of its
// own, and a stop signal that comes meanwhile ends the run at once.
bool grab_or_stop(Display* display, Window window, WindowPixels& pixels, std::string& error) {
    GrabJob* job = new GrabJob;
    grab_job = job;
    job->display = display;
    job->window = window;
    bool started = pipe2(job->done_pipe, O_CLOEXEC) == 0;
    if (started) {
        try {
            std::thread(take_grab, job).detach();
        } catch (const std::exception&) {
            started = false;
        }
    }
    if (!started) {
        // No thread to spare: the grab is taken here, as it comes.
        take_grab(job);
    }
    while (!job->done.load(std::memory_order_acquire)) {
        pollfd wait[2] = {{job->done_pipe[0], POLLIN, 0}, {wake_pipe[0], POLLIN, 0}};
        poll(wait, 2, -1);
        if (stop_requested.load()) stop_and_exit();
    }
    pixels = std::move(job->pixels);
    error = std::move(job->error);
    return job->ok;
}

[[noreturn]] void capture_and_exit(Display* display, Window window) {
    std::string error;
    WindowPixels grab;
    std::unique_lock<std::mutex> use(display_mutex);
    if (display_closing.load()) {
        use.unlock();
        wait_for_the_end();
    }
    // The pixels are taken under the display lock and written without it,
    // so a slow or blocked file never holds up the event loop.
    bool ok = grab_or_stop(display, window, grab, error);
    if (ok)
        ok = write_png(settings->screenshot_path, grab.width, grab.height, grab.rgb, error,
                       {wake_pipe[0], give_up_pipe[0]});
    const bool closing = display_closing.load();
    // A file that held the write up until a stop signal came: the stop wins.
    if (!ok && stop_requested.load()) stop_and_exit();
    if (!ok && closing) {
        use.unlock();
        wait_for_the_end();
    }
    if (ok) {
        if (settings->verbosity >= 0)
            fprintf(stderr, "screenshot written to %s\n",
                    shown_safely(settings->screenshot_path).c_str());
    } else {
        fprintf(stderr, "error: %s\n", error.c_str());
    }
    // Only now may a closing main thread end the process: the file and its
    // message are out.
    use.unlock();
    log_shutdown_at_exit();
    _exit(ok ? 0 : 1);
}

}  // namespace

void on_stop_signal(int) {
    const int saved_errno = errno;
    stop_requested.store(1);
    const int fd = wake_pipe[1];
    if (fd >= 0) {
        const unsigned char byte = 1;
        ssize_t written = write(fd, &byte, 1);
        (void)written;  // a full pipe already wakes the thread
    }
    errno = saved_errno;
}

void wait_for_wake(double seconds) {
    // A huge or infinite interval must still give a deadline that fits in a
    // timespec; a few decades is forever for a wait that a signal ends.
    const double longest = 1e9;
    if (!(seconds < longest)) seconds = longest;

    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const double whole = std::trunc(seconds);
    timespec deadline;
    deadline.tv_sec = now.tv_sec + static_cast<time_t>(whole);
    deadline.tv_nsec = now.tv_nsec + static_cast<long>((seconds - whole) * 1e9);
    if (deadline.tv_nsec > 999999999) {
        deadline.tv_nsec -= 1000000000;
        ++deadline.tv_sec;
    }
    for (;;) {
        clock_gettime(CLOCK_MONOTONIC, &now);
        const double remaining = static_cast<double>(deadline.tv_sec - now.tv_sec) +
                                 static_cast<double>(deadline.tv_nsec - now.tv_nsec) / 1e9;
        if (remaining <= 0) return;
        const int timeout_ms =
            remaining > 2147483.0 ? INT_MAX : static_cast<int>(remaining * 1000) + 1;
        pollfd wake{wake_pipe[0], POLLIN, 0};
        if (poll(&wake, 1, timeout_ms) < 0 && errno == EINTR) continue;
        return;
    }
}

void logging_thread_main(Display* display, Window window) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    double next_log = 0;
    if (settings->logging) {
        write_sample_row();
        next_log = settings->interval;
    }
    while (!stop_requested.load()) {
        const double elapsed =
            static_cast<double>(
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start)
                    .count()) /
            1000.0;
        double wait;
        if (settings->screenshot) {
            if (elapsed >= settle_seconds) capture_and_exit(display, window);
            if (settings->logging && elapsed >= next_log) sample_row(elapsed, next_log);
            wait = settings->logging && next_log < settle_seconds ? next_log - elapsed
                                                                  : settle_seconds - elapsed;
        } else if (!settings->logging) {
            wait = 3600;  // only a stop signal ends this thread
        } else {
            if (elapsed >= next_log) sample_row(elapsed, next_log);
            wait = next_log - elapsed;
        }
        if (wait > 0) wait_for_wake(wait);
    }
    stop_and_exit();
}

void stop_using_display() {
    display_closing.store(true);
    if (give_up_pipe[1] >= 0) {
        const unsigned char byte = 1;
        ssize_t written = write(give_up_pipe[1], &byte, 1);
        (void)written;  // one byte in a new pipe always fits
    }
    std::lock_guard<std::mutex> wait_for_the_capture(display_mutex);
}

namespace {

// The file a path names, or where it would be created: the real directory
// plus the last name, so that two spellings of one new file compare equal.
std::string where_file_goes(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + (slash == 0));
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    char* real = realpath(dir.c_str(), nullptr);
    if (!real) return path;
    std::string where = std::string(real) + "/" + name;
    free(real);
    return where;
}

// Where a write through a path lands: its symbolic links followed, dangling
// ones too (the write would create their target).
std::string where_writes_go(std::string path) {
    for (int hops = 0; hops < 40; ++hops) {
        const std::string where = where_file_goes(path);
        char target[PATH_MAX];
        const ssize_t n = readlink(where.c_str(), target, sizeof target - 1);
        if (n <= 0) return where;
        target[n] = '\0';
        path =
            target[0] == '/' ? std::string(target) : where.substr(0, where.rfind('/') + 1) + target;
    }
    return path;
}

bool same_file(const std::string& a, const std::string& b) {
    struct stat sa, sb;
    if (stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0)
        return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    return a == b || where_writes_go(a) == where_writes_go(b);
}

// Points the C library's stdout at a stream that takes everything and
// keeps nothing; descriptor 1 stays as it is, for the picture.
void silence_standard_output() {
    static cookie_io_functions_t discard = {
        nullptr,
        [](void*, const char*, size_t size) -> ssize_t { return static_cast<ssize_t>(size); },
        nullptr, nullptr};
    fflush(stdout);
    if (FILE* nowhere = fopencookie(nullptr, "w", discard)) stdout = nowhere;
}

}  // namespace

void start_background_services(Display* display, Window window, const LogSource& source) {
    // The screenshot would truncate the log it names and lose its rows.
    if (!common_options.log_path.empty() && !common_options.screenshot_path.empty() &&
        same_file(common_options.log_path, common_options.screenshot_path)) {
        fprintf(stderr, "error: --screenshot and --logging name the same file %s\n",
                shown_safely(common_options.screenshot_path).c_str());
        exit(2);
    }
    // A picture sent to standard output is the output: console lines would
    // come before it and spoil it, so they go nowhere.
    if (!common_options.screenshot_path.empty() &&
        is_standard_output(common_options.screenshot_path))
        silence_standard_output();
    // A console reader or X server that went away, or a file-size limit,
    // must end the run through the write-error paths, which keep the log
    // whole and write its shutdown row, not by a signal.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
    if (pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) wake_pipe[0] = wake_pipe[1] = -1;
    if (!common_options.screenshot_path.empty() && pipe2(give_up_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        give_up_pipe[0] = give_up_pipe[1] = -1;

    ThreadSettings* copy = new ThreadSettings;
    copy->logging = !common_options.log_path.empty();
    copy->screenshot = !common_options.screenshot_path.empty();
    copy->screenshot_path = common_options.screenshot_path;
    copy->interval = common_options.log_interval;
    copy->verbosity = common_options.verbosity;
    copy->row_values = source.row_values;
    settings = copy;

    if (copy->logging) {
        std::string error;
        if (!event_log.open(common_options.log_path, source.app, source.columns, error)) {
            fprintf(stderr, "error: %s\n", error.c_str());
            exit(2);
        }
        atexit(log_shutdown_at_exit);
    }

    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    // A closed terminal stops the run like SIGTERM; a run started with the
    // hangup ignored (nohup) keeps ignoring it.
    struct sigaction hangup {};
    if (sigaction(SIGHUP, nullptr, &hangup) == 0 && hangup.sa_handler != SIG_IGN)
        sigaction(SIGHUP, &action, nullptr);

    // No exception leaves the toolkit: a thread that cannot be had (a
    // process limit, too little address space) ends the run here, and exit
    // writes the log's shutdown row.
    try {
        if (copy->logging) start_log_writer();
        std::thread(logging_thread_main, display, window).detach();
    } catch (const std::system_error& e) {
        fprintf(stderr, "segwatch: cannot start the logging thread: %s\n",
                e.code().message().c_str());
        exit(1);
    } catch (const std::exception& e) {
        fprintf(stderr, "segwatch: cannot start the logging thread: %s\n", e.what());
        exit(1);
    }
}

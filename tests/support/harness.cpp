// gtest first: Xlib defines None and Bool as macros.
#include <gtest/gtest.h>

#include "support/harness.h"

#include "app/identity.h"
#include "app/main_window.h"
#include "frame/themes.h"
#include "render/render_mode.h"
#include "render/x_error_trap.h"

#include <X11/Xatom.h>
#include <X11/XKBlib.h>
#include <X11/Xproto.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <X11/extensions/XTest.h>
#include <png.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

namespace testenv {

namespace {

// Seconds on the steady clock, so a change of the wall clock neither stretches nor cuts a
// deadline. The zero point has no meaning; take differences only.
double now_s() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Font directories that are missing here are left out. With just the misc directory present the
// result is "/usr/share/fonts/X11/misc,built-ins"; with none of them it is "built-ins".
std::string font_path() {
    std::string fp;
    for (const char* dir : {"/usr/share/fonts/X11/misc", "/usr/share/fonts/X11/75dpi",
                            "/usr/share/fonts/X11/100dpi"}) {
        struct stat st;
        if (stat(dir, &st) == 0) fp += std::string(dir) + ",";
    }
    return fp + "built-ins";
}

// What the listener keeps of the test that runs: the temporary directories
// it made (and the program's, made outside a test), and how its waits went.
struct TestState {
    std::mutex mu;  // for the directories
    std::vector<std::string> of_test, of_program;
    // The flags are atomic because the waits read and set them without taking mu.
    std::atomic<bool> in_test{false};
    // Set by wait_until. By itself it does not stop later waits: waits_stopped also asks for a
    // recorded failure, so a test may let a wait run out on purpose.
    std::atomic<bool> gave_up{false};               // one of its waits ran out of time
    std::atomic<bool> failed{false};                // it has failed
    // OnTestStart does not clear this one, so once set it shortens the waits of the tests that
    // follow.
    std::atomic<bool> earlier_test_gave_up{false};  // one that did both
    std::atomic<bool> cases_skipped{false};         // it skipped cases of its own
};

// Built on first use, so it can be used from code that runs before main.
TestState& test_state() {
    static TestState state;
    return state;
}

XServer shared_server;

// Declared after shared_server in the same file, so it is destroyed first and the server record is
// still alive when stop_xvfb reads it.
struct SharedServerTeardown {
    ~SharedServerTeardown() { stop_xvfb(shared_server); }
} teardown;

}  // namespace

// Xvfb picks a free display number itself and writes it, ended by a newline, to the descriptor
// given with -displayfd. The parent reads it from a pipe, which also tells it that the server is
// up. On failure a test failure is recorded and the default XServer is returned.
XServer start_xvfb(const std::string& screen, const std::vector<std::string>& options) {
    XServer server;
    int fds[2];
    // Made without close-on-exec: the write end has to stay open in Xvfb under the same number
    // that its argument list names.
    if (pipe(fds) != 0) {
        ADD_FAILURE() << "pipe: " << strerror(errno);
        return server;
    }
    std::string fp = font_path();
    const std::string fd = std::to_string(fds[1]);
    std::vector<std::string> args = {"Xvfb",      "-displayfd", fd,        "-noreset",
                                     "-nolisten", "tcp",        "-screen", "0",
                                     screen,      "-fp",        fp};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // The argument list is complete before this point, so the child makes little more than system
    // calls before it becomes Xvfb.
    pid_t pid = fork();
    if (pid == 0) {
        // The kernel kills the server when the thread that forked it ends, so a crashed test
        // program leaves no Xvfb behind.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        close(fds[0]);
        int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(devnull, 1);
        dup2(devnull, 2);
        execvp("Xvfb", argv.data());
        _exit(127);
    }
    // The parent drops its write end, or the read below could not see end of file if Xvfb exits
    // before it writes a number.
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        ADD_FAILURE() << "fork: " << strerror(errno);
        return server;
    }
    std::string digits;
    double deadline = now_s() + 30;
    while (now_s() < deadline) {
        pollfd p{fds[0], POLLIN, 0};
        // Zero is a 100 ms slice with nothing to read, a negative value an interrupted poll; both
        // go back to look at the deadline.
        if (poll(&p, 1, 100) <= 0) continue;
        char c;
        ssize_t n = read(fds[0], &c, 1);
        // End of file or an error ends the loop as the newline does. If no digit came before it,
        // the start counts as failed.
        if (n <= 0 || c == '\n') break;
        digits += c;
    }
    close(fds[0]);
    if (digits.empty()) {
        // The child may still run, having been too slow, or may already have ended; killing and
        // then reaping it covers both.
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        ADD_FAILURE() << "Xvfb did not start (is the xvfb package installed?)";
        return server;
    }
    server.pid = pid;
    server.number = std::atoi(digits.c_str());
    server.name = ":" + digits;
    return server;
}

// Asks with SIGTERM, gives the server 5 s, then kills it. Either way the process is reaped. A
// server that did not start, or was already stopped, has no positive pid and is left alone.
void stop_xvfb(XServer& server) {
    if (server.pid <= 0) return;
    kill(server.pid, SIGTERM);
    double deadline = now_s() + 5;
    // WNOHANG gives 0 while the server still runs; its pid, or an error, ends the loop.
    while (waitpid(server.pid, nullptr, WNOHANG) == 0) {
        if (now_s() > deadline) {
            kill(server.pid, SIGKILL);
            waitpid(server.pid, nullptr, 0);
            break;
        }
        usleep(10000);
    }
    // Makes a second call do nothing, so a pid the system has since given to another process is
    // not signalled.
    server.pid = -1;
}

// Starts the shared server at the first call and reuses it afterwards. After a failed start the
// pid is still not positive, so the next call tries again.
const std::string& test_display_name() {
    if (shared_server.pid <= 0) {
        shared_server = start_xvfb();
        // DISPLAY is set in this process too, so code that opens the default display, and children
        // that inherit the environment, reach the same server.
        if (shared_server.pid > 0) setenv("DISPLAY", shared_server.name.c_str(), 1);
    }
    return shared_server.name;
}

Display* open_test_display() {
    const std::string& name = test_display_name();
    Display* dpy = XOpenDisplay(name.c_str());
    if (!dpy) ADD_FAILURE() << "cannot open test display " << name;
    return dpy;
}

// The plain polling loop, which neither looks at nor changes the state of the running test. The
// condition is tried before the clock, so it is evaluated at least once even with a limit of 0,
// and once more after the last sleep.
bool settle_until(const std::function<bool()>& pred, double timeout_s, double poll_s) {
    double deadline = now_s() + timeout_s;
    for (;;) {
        if (pred()) return true;
        if (now_s() > deadline) return false;
        usleep(static_cast<useconds_t>(poll_s * 1e6));
    }
}

// True once a wait of the running test has run out and the test has failed. Further waits would
// probably run out as well, so wait_until then takes a single look.
bool waits_stopped() {
    const TestState& state = test_state();
    return state.in_test && state.gave_up && state.failed;
}

// The limit a wait really gets. After an earlier test failed with a wait that gave up, longer
// limits are cut to wait_limit_after_failure_s and shorter ones stay as they are. Outside a test
// nothing is cut.
double wait_limit_of(double timeout_s) {
    const TestState& state = test_state();
    return state.in_test && state.earlier_test_gave_up
               ? std::min(timeout_s, wait_limit_after_failure_s)
               : timeout_s;
}

bool wait_until(const std::function<bool()>& pred, double timeout_s, double poll_s) {
    if (waits_stopped()) return pred();
    const bool held = settle_until(pred, wait_limit_of(timeout_s), poll_s);
    // A look without a limit is not a wait that gave up.
    if (!held && timeout_s > 0) test_state().gave_up = true;
    return held;
}

namespace {

// The end of a long text, enough to show what a wait saw.
std::string tail_of(const std::string& text, size_t most = 600) {
    // The quotes show where the text starts and ends, so an empty text appears as '' in a failure
    // message.
    if (text.size() <= most) return "'" + text + "'";
    return "'..." + text.substr(text.size() - most) + "'";
}

// A stream prints 0.5 as "0.5", where std::to_string would give "0.500000".
std::string seconds_text(double s) {
    std::ostringstream out;
    out << s;
    return out.str();
}

// Why a wait failed: its limit ran out, or it did not wait at all.
std::string gave_up_text(bool stopped, double timeout_s, const std::string& what) {
    // `stopped` has to be read before the wait: a wait that runs out in a test that has already
    // failed makes waits_stopped() true by itself, and the message would then claim that no wait
    // took place.
    if (stopped) return "did not wait for " + what + ": an earlier wait of this test gave up";
    // Gives the limit the wait used, since earlier_test_gave_up changes only when a test ends.
    const double limit = wait_limit_of(timeout_s);
    return "gave up after " + seconds_text(limit) + " s waiting for " + what +
           (limit < timeout_s
                ? " (cut from " + seconds_text(timeout_s) + " s: an earlier test failed waiting)"
                : "");
}

}  // namespace

WaitResult wait_for(const std::string& what, const std::function<bool()>& pred, double timeout_s,
                    const std::function<std::string()>& seen) {
    // Records no test failure itself. The caller gets the outcome and the text and decides whether
    // to assert on them.
    WaitResult result;
    const bool stopped = waits_stopped();
    result.ok = wait_until(pred, timeout_s);
    if (!result.ok) {
        result.failure = gave_up_text(stopped, timeout_s, what);
        // `seen` runs after the wait has ended, so it describes the state at that moment, which
        // may be slightly newer than what the last look at the condition found.
        if (seen) result.failure += "; " + seen();
    }
    return result;
}

int rows_in(const std::string& path, const std::string& event) {
    // The commas on both sides make the event match as a whole field: "up" does not count a row
    // whose field is "upper". A file that does not exist yet reads as empty and gives 0.
    return count_of(read_file(path), ",segwatch," + event + ",");
}

WaitResult wait_for_rows(const std::string& path, const std::string& event, int count,
                         double timeout_s) {
    // Holds from `count` rows upwards, not at exactly that number, because more rows may arrive
    // between two looks.
    return wait_for(
        std::to_string(count) + " \"" + event + "\" rows in " + path,
        [&] { return rows_in(path, event) >= count; }, timeout_s,
        [&] {
            return "it holds " + std::to_string(rows_in(path, event)) + ": " +
                   tail_of(read_file(path));
        });
}

const std::string& segwatch_path() {
    // The environment variable wins over the path built in at compile time, and an empty value
    // counts as unset. It is read once; later changes to the environment have no effect.
    static const std::string path = [] {
        const char* env = getenv("SEGWATCH_BINARY");
        return std::string(env && *env ? env : SEGWATCH_BINARY);
    }();
    return path;
}

namespace {

// Starts the program with its output and error on pipes and returns the pid. The caller then owns
// both read ends and must reap the child. On failure it returns -1 and leaves *out_fd and *err_fd
// untouched.
pid_t spawn(const std::vector<std::string>& args, const RunOptions& opts, int* out_fd,
            int* err_fd) {
    // The child talks to the shared server unless the caller says otherwise.
    test_display_name();
    // Everything the child needs is built before fork: after it, only
    // system calls are safe in a process that runs threads.
    std::vector<std::string> argv_store;
    argv_store.push_back(opts.program.empty() ? segwatch_path() : opts.program);
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    std::vector<std::string> env_store;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        // An inherited entry goes if the caller unsets its name or gives it a new value. Dropping
        // the old one first means no name that opts.env sets appears twice. With opts.env holding
        // LANG=C, an inherited "LANG=de_DE" is left out and "LANG=C" is added below.
        bool dropped = false;
        for (const auto& u : opts.unset)
            dropped = dropped || u == name;
        for (const auto& kv : opts.env)
            dropped = dropped || kv.first == name;
        if (!dropped) env_store.push_back(entry);
    }
    for (const auto& [k, v] : opts.env)
        env_store.push_back(k + "=" + v);
    // These point into the strings above, so neither store may change from here until the fork.
    std::vector<char*> argv, envp;
    for (auto& a : argv_store)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_store)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    int out_pipe[2], err_pipe[2];
    // Close-on-exec keeps the pipe ends out of other programs started later; a stray copy of a
    // write end would hold back end of file. The copies dup2 makes at 1 and 2 do not carry the
    // flag and survive execve.
    if (pipe2(out_pipe, O_CLOEXEC) != 0) return -1;
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        close(out_pipe[0]);
        close(out_pipe[1]);
        return -1;
    }
    // Text still buffered would be copied into the child and could be written twice if opts.setup
    // flushes a stream.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // A process group of its own lets kill(-pid) reach whatever the program starts as well.
        setpgid(0, 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        // Exit codes tell the early ends apart: 126 for the working directory, 125 for a setup
        // that returned false, 127 for a program that could not be executed.
        if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0) _exit(126);
        // The child must not inherit a blocked or ignored stop signal.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        if (opts.setup && !opts.setup()) _exit(125);
        // No search through PATH takes place, so the program must be given as a path. A relative
        // one is resolved after the change to opts.cwd.
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    // Without this the readers would wait forever: a pipe reports end of file when its last write
    // end is closed, and these two belong to the parent.
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (pid < 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        return -1;
    }
    *out_fd = out_pipe[0];
    *err_fd = err_pipe[0];
    return pid;
}

// An exit with code 3 gives status 3 and signal 0; a death by SIGKILL gives status -1 and signal
// 9.
void decode_status(int raw, int* status, int* sig) {
    if (WIFEXITED(raw)) {
        *status = WEXITSTATUS(raw);
        *sig = 0;
    } else if (WIFSIGNALED(raw)) {
        *status = -1;
        *sig = WTERMSIG(raw);
    }
}

}  // namespace

// Runs the program to its end and collects both streams. They are read side by side, since a
// program blocked on a full error pipe would otherwise hang while its output is being awaited.
RunResult run_segwatch(const std::vector<std::string>& args, const RunOptions& opts) {
    RunResult result;
    int out_fd = -1, err_fd = -1;
    pid_t pid = spawn(args, opts, &out_fd, &err_fd);
    if (pid < 0) {
        ADD_FAILURE() << "cannot start " << segwatch_path();
        return result;
    }
    double deadline = now_s() + opts.timeout_s;
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_count = 2;
    // Runs until both streams reach end of file, which also waits for any descendant that still
    // holds a write end.
    while (open_count > 0) {
        double left = deadline - now_s();
        if (left <= 0) {
            result.timed_out = true;
            // The group first, for the program's own children. The second kill covers a child that
            // has not reached its setpgid call yet, when the group does not exist.
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            break;
        }
        // The added millisecond makes up for the truncation: with 0.0004 s left, poll waits 1 ms
        // instead of spinning with a timeout of 0.
        int n = poll(fds, 2, static_cast<int>(left * 1000) + 1);
        if (n < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            // A hangup is let through as well, because read must still fetch what is left in the
            // pipe and then return 0.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            ssize_t got = read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                sinks[i]->append(buf, static_cast<size_t>(got));
            } else {
                close(fds[i].fd);
                // poll ignores negative descriptors, so the finished stream stays in the array
                // without waking it.
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0) close(f.fd);
    int raw = 0;
    waitpid(pid, &raw, 0);
    decode_status(raw, &result.status, &result.signal);
    return result;
}

// One thread per stream drains the pipes from the start, so the process does not stall on a full
// pipe while the test does something else. If the start fails no thread exists, and wait_exit
// reports that there is no process.
SegwatchProcess::SegwatchProcess(const std::vector<std::string>& args, const RunOptions& opts) {
    pid_ = spawn(args, opts, &out_fd_, &err_fd_);
    if (pid_ < 0) {
        ADD_FAILURE() << "cannot start " << segwatch_path();
        return;
    }
    out_thread_ = std::thread(&SegwatchProcess::reader, this, out_fd_, &out_);
    err_thread_ = std::thread(&SegwatchProcess::reader, this, err_fd_, &err_);
}

SegwatchProcess::~SegwatchProcess() {
    if (pid_ > 0 && !done_) {
        kill(-pid_, SIGKILL);
        kill(pid_, SIGKILL);
        // Uses settle_until and not wait_until: this cleanup needs its full 10 s even after the
        // test's waits have stopped, and must not count as a wait that gave up.
        settle_until([&] { return reaped(); }, 10);
    }
    // Destroying a thread that is still joinable ends the whole program. The readers stop at end
    // of file, which the kill of the group above brings about.
    if (out_thread_.joinable()) out_thread_.join();
    if (err_thread_.joinable()) err_thread_.join();
}

// Owns its descriptor and closes it at the end. The lock is held for the append and not for the
// blocking read, so out() and err() do not have to wait for new output.
void SegwatchProcess::reader(int fd, std::string* sink) {
    char buf[4096];
    for (;;) {
        ssize_t got = read(fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        std::lock_guard<std::mutex> lock(mu_);
        sink->append(buf, static_cast<size_t>(got));
    }
    close(fd);
}

// Returns a copy, since the reader may append to the original as soon as the lock is released.
std::string SegwatchProcess::out() {
    std::lock_guard<std::mutex> lock(mu_);
    return out_;
}

std::string SegwatchProcess::err() {
    std::lock_guard<std::mutex> lock(mu_);
    return err_;
}

// Counts matches that do not overlap: "aa" occurs once in "aaa". An empty needle would match at
// the same position again and again, hence the early return.
int count_of(const std::string& haystack, const std::string& needle) {
    if (needle.empty()) return 0;
    int n = 0;
    for (size_t pos = haystack.find(needle); pos != std::string::npos;
         pos = haystack.find(needle, pos + needle.size()))
        ++n;
    return n;
}

namespace {

std::string awaited_text(const std::string& needle, int count, const char* stream) {
    // For a count of 3 and the text "ready" this gives "3 times 'ready' on standard output"; for 1
    // the number is left out.
    return (count > 1 ? std::to_string(count) + " times " : std::string()) + tail_of(needle) +
           " on " + stream;
}

}  // namespace

WaitResult SegwatchProcess::wait_for_out(const std::string& needle, double timeout_s, int count) {
    // Counts over everything written since the start, not since the last wait. To await a second
    // occurrence, pass a count of 2.
    return wait_for(
        awaited_text(needle, count, "standard output"),
        [&] { return count_of(out(), needle) >= count; }, timeout_s,
        [&] { return "it holds " + tail_of(out()) + ", standard error " + tail_of(err()); });
}

WaitResult SegwatchProcess::wait_for_err(const std::string& needle, double timeout_s, int count) {
    return wait_for(
        awaited_text(needle, count, "standard error"),
        [&] { return count_of(err(), needle) >= count; }, timeout_s,
        [&] { return "it holds " + tail_of(err()); });
}

void SegwatchProcess::send_signal(int sig) {
    // Once the process is reaped its pid may belong to another one, so the signal is dropped. It
    // goes to the process alone, not to its group.
    if (pid_ > 0 && !done_) kill(pid_, sig);
}

// May be called again after a success and then returns at once. When the wait gives up, the
// process and its readers keep running; a later call or the destructor deals with them.
WaitResult SegwatchProcess::wait_exit(double timeout_s) {
    WaitResult result;
    if (pid_ <= 0) {
        result.failure = "no process to wait for";
        return result;
    }
    result.ok = true;
    if (done_) return result;
    // Read before the wait, for the reason that applies in wait_for: the wait can change the
    // answer.
    const bool stopped = waits_stopped();
    bool ok = wait_until([&] { return reaped(); }, timeout_s);
    if (ok) {
        // Output written just before the end is still in the pipes.
        if (out_thread_.joinable()) out_thread_.join();
        if (err_thread_.joinable()) err_thread_.join();
        return result;
    }
    result.ok = false;
    result.failure = gave_up_text(stopped, timeout_s, "the process to end") + "; standard error " +
                     tail_of(err());
    return result;
}

// A child can be collected just once, so the result is stored and done_ stops further calls to
// waitpid. An unfinished child leaves everything as it was.
bool SegwatchProcess::reaped() {
    int raw = 0;
    if (!done_ && waitpid(pid_, &raw, WNOHANG) == pid_) {
        decode_status(raw, &status_, &signal_);
        done_ = true;
    }
    return done_;
}

namespace {

bool window_title_is(Display* dpy, Window w, const std::string& title) {
    char* name = nullptr;
    bool match = false;
    // The name belongs to the caller after a successful fetch and has to be released with XFree.
    if (XFetchName(dpy, w, &name) && name) {
        match = title == name;
        XFree(name);
    }
    return match;
}

// Other clients' windows may go between the listing and a look at them:
// such a window is no longer there, not a fault of the test. Xlib's default
// handler would end the whole test program.
constexpr TrappedError gone_windows[] = {
    {X_GetProperty, BadWindow}, {X_GetWindowAttributes, BadWindow}, {X_GetGeometry, BadDrawable}};

// The first top-level window with this title that passes `accept`.
Window find_top_level(Display* dpy, const std::string& title,
                      const std::function<bool(Window)>& accept) {
    // Looks at direct children of the root window, so a titled window nested deeper is not found.
    // Returns 0 when nothing matches.
    Window root_ret, parent, found = 0;
    Window* children = nullptr;
    unsigned int n = 0;
    // Stays in place for the whole search, so requests made by `accept` are covered too.
    // XGetWindowAttributes sends a request for the attributes and one for the geometry, which is
    // why both are in the list.
    const XErrorTrap trap(dpy, gone_windows);
    if (!XQueryTree(dpy, DefaultRootWindow(dpy), &root_ret, &parent, &children, &n)) return 0;
    for (unsigned int i = 0; i < n && !found; ++i)
        if (window_title_is(dpy, children[i], title) && accept(children[i])) found = children[i];
    if (children) XFree(children);
    return found;
}

}  // namespace

// Also finds windows that exist but are not mapped; wait_for_window is stricter.
Window find_window(Display* dpy, const std::string& title) {
    return find_top_level(dpy, title, [](Window) { return true; });
}

Window wait_for_window(Display* dpy, const std::string& title, double timeout_s) {
    // Returns 0 if the limit runs out and records no failure, so callers have to check the result.
    Window found = 0;
    wait_until(
        [&] {
            found = find_top_level(dpy, title, [&](Window w) {
                XWindowAttributes wa;
                // Viewable means that the window and its ancestors are mapped, so its contents can
                // be read and it can receive the pointer.
                return XGetWindowAttributes(dpy, w, &wa) && wa.map_state == IsViewable;
            });
            return found != 0;
        },
        timeout_s, 0.02);
    return found;
}

// The last argument of the XTest calls is a delay in milliseconds. CurrentTime is 0, so the events
// happen at once. XSync returns when the server has processed them, which does not mean that the
// program under test has handled them.
void move_pointer(Display* dpy, int x, int y) {
    XTestFakeMotionEvent(dpy, DefaultScreen(dpy), x, y, CurrentTime);
    XSync(dpy, False);
}

// The button stays down until release_button, which lets a test drag with move_pointer in between.
void press_button(Display* dpy, unsigned button) {
    XTestFakeButtonEvent(dpy, button, True, CurrentTime);
    XSync(dpy, False);
}

void release_button(Display* dpy, unsigned button) {
    XTestFakeButtonEvent(dpy, button, False, CurrentTime);
    XSync(dpy, False);
}

void click(Display* dpy, int x, int y, unsigned button) {
    move_pointer(dpy, x, y);
    press_button(dpy, button);
    release_button(dpy, button);
}

// Finds the key that carries the symbol and holds Shift if the symbol sits on its second level.
// For XK_A the key gives XK_a without Shift and XK_A with it, so Shift goes down first and is
// released after the key.
void press_key(Display* dpy, unsigned long keysym) {
    KeyCode code = XKeysymToKeycode(dpy, keysym);
    bool shift = false;
    if (code != 0 && XkbKeycodeToKeysym(dpy, code, 0, 0) != keysym &&
        XkbKeycodeToKeysym(dpy, code, 0, 1) == keysym)
        shift = true;
    KeyCode shift_code = XKeysymToKeycode(dpy, XK_Shift_L);
    if (shift) XTestFakeKeyEvent(dpy, shift_code, True, CurrentTime);
    XTestFakeKeyEvent(dpy, code, True, CurrentTime);
    XTestFakeKeyEvent(dpy, code, False, CurrentTime);
    if (shift) XTestFakeKeyEvent(dpy, shift_code, False, CurrentTime);
    XSync(dpy, False);
}

// Sends the message a window manager sends when a window is closed. It stays in Xlib's output
// buffer until something flushes it, so a caller can line up further requests behind it.
void queue_delete_window(Display* dpy, Window w) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
    // Format 32 means that the data is read as longs, which is why the atom goes into data.l.
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server delivers the event to the client that created the
    // window.
    XSendEvent(dpy, w, False, NoEventMask, &ev);
}

void send_delete_window(Display* dpy, Window w) {
    queue_delete_window(dpy, w);
    XSync(dpy, False);
}

// Returns the pixels row by row, so the one at (i, j) of the area is px[j * w + i]. The area must
// lie inside the drawable, and a window must be viewable, or the server answers with a BadMatch
// error. An empty result means that a failure was recorded.
std::vector<unsigned long> read_area(Display* dpy, Drawable d, int x, int y, int w, int h) {
    std::vector<unsigned long> px;
    // A window that never showed: the server's error would end the program
    // and hide the failures of the tests still to run.
    if (d == 0) {
        ADD_FAILURE() << "no window to read from";
        return px;
    }
    XImage* img = XGetImage(dpy, d, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h),
                            AllPlanes, ZPixmap);
    if (!img) {
        ADD_FAILURE() << "XGetImage failed at " << x << "," << y << " " << w << "x" << h;
        return px;
    }
    px.reserve(static_cast<size_t>(w) * static_cast<size_t>(h));
    for (int j = 0; j < h; ++j)
        for (int i = 0; i < w; ++i)
            px.push_back(XGetPixel(img, i, j) & 0xFFFFFF);
    XDestroyImage(img);
    return px;
}

Pixel read_pixel(Display* dpy, Drawable d, int x, int y) {
    auto px = read_area(dpy, d, x, y, 1, 1);
    // No real channel is negative, so this value cannot equal an expected colour.
    if (px.empty()) return {-1, -1, -1};
    unsigned long v = px[0];
    // Red is taken from bits 16 to 23, green from 8 to 15, blue from 0 to 7: 0x1A2B3C becomes 26,
    // 43, 60.
    return {static_cast<int>((v >> 16) & 0xFF), static_cast<int>((v >> 8) & 0xFF),
            static_cast<int>(v & 0xFF)};
}

namespace {

// A test may leave directories it took the write bits from: they come back
// before a second try.
bool remove_tree(const std::string& dir, std::string& error) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // A directory the test has already removed itself is no error here.
    fs::remove_all(dir, ec);
    if (!ec) return true;
    // The top directory comes first, because the iterator has to open it. Below it, each directory
    // gets its bits back before the iterator moves on and descends into it. Symbolic links are
    // passed over, since permissions() would follow them and change a target outside the tree.
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
         it.increment(ec))
        if (it->is_directory(ec) && !it->is_symlink(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    // Errors of the pass over the permissions do not count; the second removal decides the result.
    ec.clear();
    fs::remove_all(dir, ec);
    if (ec) error = ec.message();
    return !ec;
}

void remove_or_keep(const std::vector<std::string>& dirs, bool failed, const std::string& owner) {
    for (const std::string& dir : dirs) {
        std::string error;
        if (failed)
            std::cout << "kept " << dir << ": what " << owner << " left when it failed\n";
        else if (!remove_tree(dir, error))
            std::cout << "cannot remove " << dir << " of " << owner << ": " << error << "\n";
    }
    std::cout << std::flush;
}

// One line per skipped case, "PROGRAM<tab>CASE<tab>REASON", appended to the
// file SEGWATCH_SKIP_LOG names (the Makefile sets it); lines of parallel
// test programs do not mix, each being one write on a file opened to append.
void write_down_skip(const std::string& name, const std::string& reason) {
    const char* log = getenv("SEGWATCH_SKIP_LOG");
    if (!log || !*log) return;
    std::string line =
        std::filesystem::read_symlink("/proc/self/exe").string() + "\t" + name + "\t" + reason;
    // A reason of several lines would break the format of one line per case, so its newlines
    // become spaces before the closing one is added.
    std::replace(line.begin(), line.end(), '\n', ' ');
    line += "\n";
    const int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        std::cout << "cannot write down a skipped case in " << log << ": " << strerror(errno)
                  << "\n";
    if (fd >= 0) close(fd);
}

std::string current_test_name() {
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    // Outside a running test gtest has no current test and returns null.
    return info ? std::string(info->test_suite_name()) + "." + info->name() : "(no test)";
}

// Why a test skipped itself: the message of its GTEST_SKIP.
std::string skip_message(const testing::TestResult& result) {
    // The first skipped part gives the reason; a result without one gives an empty text.
    for (int i = 0; i < result.total_part_count(); ++i)
        if (result.GetTestPartResult(i).skipped()) return result.GetTestPartResult(i).message();
    return "";
}

class TestListener : public testing::EmptyTestEventListener {
    // Runs before the fixture is built, so directories made in a fixture's SetUp belong to the
    // test, while those made in SetUpTestSuite belong to the program.
    void OnTestStart(const testing::TestInfo&) override {
        std::lock_guard<std::mutex> lock(test_state().mu);
        test_state().gave_up = false;
        test_state().failed = false;
        test_state().cases_skipped = false;
        test_state().in_test = true;
    }
    void OnTestPartResult(const testing::TestPartResult& result) override {
        // Noted as soon as the failure is reported, so the next wait of the same test can already
        // stop.
        if (result.failed()) test_state().failed = true;
    }
    void OnTestEnd(const testing::TestInfo& info) override {
        std::vector<std::string> dirs;
        {
            std::lock_guard<std::mutex> lock(test_state().mu);
            test_state().in_test = false;
            // Both are needed: a test that let a wait run out and still passed does not shorten
            // the waits of others.
            if (test_state().gave_up && info.result()->Failed())
                test_state().earlier_test_gave_up = true;
            // Takes the list and leaves an empty one for the next test. The removal below may be
            // slow and runs without the lock, which make_temp_dir also needs.
            dirs.swap(test_state().of_test);
        }
        const std::string name = std::string(info.test_suite_name()) + "." + info.name();
        // A test that named its skipped cases is not counted again as one.
        if (info.result()->Skipped() && !test_state().cases_skipped)
            write_down_skip(name, skip_message(*info.result()));
        remove_or_keep(dirs, info.result()->Failed(), name);
    }
    void OnTestProgramEnd(const testing::UnitTest& unit) override {
        std::vector<std::string> dirs;
        {
            std::lock_guard<std::mutex> lock(test_state().mu);
            dirs.swap(test_state().of_program);
        }
        // One failed test is enough to keep the program's directories, since it may have used
        // them.
        remove_or_keep(dirs, unit.Failed(), "the test program");
    }
};

}  // namespace

void skip_case(const std::string& name, const std::string& reason) {
    // Set so that OnTestEnd does not log the whole test again if it ends as skipped.
    test_state().cases_skipped = true;
    const std::string full = current_test_name() + " \"" + name + "\"";
    std::cout << "skipped " << full << ": " << reason << std::endl;
    write_down_skip(full, reason);
}

// The caller owns the result until it is appended to gtest's listeners, which then delete it.
testing::TestEventListener* new_test_listener() {
    return new TestListener;
}

namespace {

// Creates a directory and notes it for removal by the listener. Outside a test it goes to the
// program's list whatever `program` says, because there is no end of a test to remove it.
std::string make_temp_dir_of(bool program) {
    const char* base = getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/segwatch-test-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable buffer ended by a null
    // byte.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) {
        ADD_FAILURE() << "mkdtemp: " << strerror(errno);
        // Returned before anything is noted, so the cleanup does not try to remove /tmp itself.
        return "/tmp";
    }
    std::lock_guard<std::mutex> lock(test_state().mu);
    (test_state().in_test && !program ? test_state().of_test : test_state().of_program)
        .push_back(buf.data());
    return buf.data();
}

}  // namespace

std::string make_temp_dir() {
    return make_temp_dir_of(false);
}

std::string make_program_temp_dir() {
    return make_temp_dir_of(true);
}

// A file that cannot be opened gives an empty text and no failure, which lets the waits poll a
// file that is yet to be created.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A final newline adds no empty line: "a\nb\n" gives 2 lines, while "a\n\nb" gives 3.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::string theme_list_text() {
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    print_theme_list(f);
    // The buffer and its length are settled by closing the stream, so they are read after this;
    // the buffer then has to be freed here.
    fclose(f);
    std::string text(buf, len);
    free(buf);
    return text;
}

void write_file(const std::string& path, const std::string& content) {
    // Replaces earlier content. The file is closed on return, so another process can read all of
    // it from then on.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// If the header cannot be read, the outputs keep their old values. If the pixel data fails, width
// and height become 0.
bool decode_png(const std::string& path, int& width, int& height, std::vector<uint8_t>& rgb) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&png, path.c_str())) return false;
    // Has to be set before the size is computed and the data read, since both depend on it. With 3
    // bytes per pixel and no padding, a 4 by 2 image takes 24 bytes.
    png.format = PNG_FORMAT_RGB;
    // With no background given, libpng blends transparent pixels onto what the buffer holds, so
    // the zeros make that background black.
    rgb.assign(PNG_IMAGE_SIZE(png), 0);
    const bool ok = png_image_finish_read(&png, nullptr, rgb.data(), 0, nullptr) != 0;
    png_image_free(&png);
    width = ok ? static_cast<int>(png.width) : 0;
    height = ok ? static_cast<int>(png.height) : 0;
    return ok;
}

// Runs `body` in a forked copy of the test program and collects what it writes to the descriptor
// it gets. Failures recorded in the child do not reach the parent. The status is the raw one from
// waitpid, to be read with WIFEXITED and the like; -1 means that no child ran or none could be
// collected.
ChildReport run_in_child(const std::function<int(int report)>& body) {
    ChildReport r;
    int out[2];
    if (pipe(out) != 0) {
        r.status = -1;
        return r;
    }
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(out[0]);
        // _exit skips static destructors. A normal exit would run the teardown above in the child
        // and stop the X server the parent still uses.
        _exit(body(out[1]));
    }
    close(out[1]);
    char buffer[4096];
    // Reads to the end before waiting, because a child with more text than the pipe holds would
    // otherwise block and not exit. After a failed fork no write end is left, so this ends at
    // once.
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;)
        r.text.append(buffer, static_cast<size_t>(n));
    close(out[0]);
    if (pid < 0 || waitpid(pid, &r.status, 0) != pid) r.status = -1;
    return r;
}

// Takes the words by value to have writable strings for argv. Nothing is put in front, so words[0]
// stands where the program name would be. The closing null pointer is not part of the count.
ParseOutcome parse_segwatch_words(std::vector<std::string> words) {
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    return parse_segwatch_options(static_cast<int>(words.size()), argv.data());
}

Window show_main_window(Display* display, long event_mask) {
    const Window window = open_main_window(display, DefaultScreen(display), event_mask);
    draw_first_exposure(display, window);
    return window;
}

const std::vector<HostileText>& hostile_texts() {
    // Each entry holds a description, the raw text and its expected printed form. Control bytes
    // and invalid UTF-8 appear as a backslash and three octal digits, so a newline, byte 10,
    // becomes \012. The C1 character is valid UTF-8 but a control, so it is escaped too, while
    // printable multi-byte text stays as it is. "2J" is a separate literal because a hex escape
    // would swallow the 2.
    static const std::vector<HostileText> texts = {
        {"a newline and a forged error line", "1\nerror: forged line", "1\\012error: forged line"},
        {"a colour escape", "no\x1b[31mrd", "no\\033[31mrd"},
        {"a title escape ended by BEL", "9x9\x1b]0;title\a", "9x9\\033]0;title\\007"},
        {"invalid UTF-8 and a C1 CSI",
         "x\xff\xc0\xaf\xc2\x9b"
         "2J",
         "x\\377\\300\\257\\302\\2332J"},
        {"a valid multi-byte name", "r\xc3\xa9seau-\xe6\x97\xa5\xe6\x9c\xac",
         "r\xc3\xa9seau-\xe6\x97\xa5\xe6\x9c\xac"},
    };
    return texts;
}

}  // namespace testenv

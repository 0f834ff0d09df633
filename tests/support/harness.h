// Test harness: private X servers, the segwatch binary as a child process,
// input through XTest and pixels read back from the server.
#pragma once

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <sys/types.h>

#include <cstdint>

#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "frame/options.h"

namespace testenv {

// One Xvfb process. The server dies with the test process.
struct XServer {
    pid_t pid = -1;
    int number = -1;
    std::string name;  // ":N"
};

// Starts an Xvfb with one screen of the given geometry ("WxHxD") and any
// further options (such as "-cc", "5" for the default visual's class); fails
// the current test (and returns a server with pid -1) when it cannot.
XServer start_xvfb(const std::string& screen = "1280x1024x24",
                   const std::vector<std::string>& options = {});
void stop_xvfb(XServer& server);

// The shared server of this test process, started on first use; DISPLAY
// points at it from then on.
const std::string& test_display_name();

// A fresh connection to the shared server; close it with XCloseDisplay.
Display* open_test_display();

// The longest any one wait of a test lasts: ample for a loaded two-core
// machine running the sanitizer builds, short enough that a hang fails
// within a minute.
constexpr double wait_limit_s = 60.0;

// After a test of this program failed in a wait that ran out of time, no
// wait of a later test lasts longer than this.
constexpr double wait_limit_after_failure_s = 10.0;

// Polls pred until it holds or the time runs out; true when it held. Once a
// wait of the current test has run out of time and the test has failed,
// later waits of that test only look once, and those of later tests wait at
// most wait_limit_after_failure_s: a broken program fails its first test
// within one limit and each of the others within seconds, instead of waiting
// out every limit of every test in turn.
bool wait_until(const std::function<bool()>& pred, double timeout_s = wait_limit_s,
                double poll_s = 0.01);
// Polls like wait_until, even in a test that has failed: for the harness's
// own clean-up (a killed child reaped, its window gone before the next test).
bool settle_until(const std::function<bool()>& pred, double timeout_s = wait_limit_s,
                  double poll_s = 0.01);
// Whether wait_until only looks once, as above.
bool waits_stopped();

// Keeps the state of waits above per test, and removes each test's temporary
// directories when it ends, keeping them (and saying where) when it failed.
// main installs it.
testing::TestEventListener* new_test_listener();

// A case of the running test that cannot run here, and why: printed, and
// written down for the list of skipped cases at the end of `make test`. The
// reason starts with what is missing ("without root", "without valgrind",
// "in a sanitizer build"), and may go on after ": " with the detail. A test
// skipped as a whole (GTEST_SKIP() << reason) is written down by itself.
void skip_case(const std::string& name, const std::string& reason);

// The outcome of a wait for something named: a bool, and for an assertion
// the message of what was awaited, for how long, and what was there.
struct WaitResult {
    bool ok = false;
    std::string failure;
    operator bool() const { return ok; }
    operator testing::AssertionResult() const {
        return ok ? testing::AssertionSuccess() : testing::AssertionFailure() << failure;
    }
};

// Polls pred like wait_until; a failure says "gave up after N s waiting
// for <what>", followed by what `seen` reports then.
WaitResult wait_for(const std::string& what, const std::function<bool()>& pred,
                    double timeout_s = wait_limit_s, const std::function<std::string()>& seen = {});

// The rows of this event ("sample", "shutdown") in a CSV log of segwatch.
int rows_in(const std::string& path, const std::string& event);
// Waits until the log holds at least `count` rows of the event.
WaitResult wait_for_rows(const std::string& path, const std::string& event, int count,
                         double timeout_s = wait_limit_s);

struct RunOptions {
    std::vector<std::pair<std::string, std::string>> env;  // set for the child
    std::vector<std::string> unset;                        // removed for the child
    std::string cwd;                                       // empty: inherit
    double timeout_s = wait_limit_s;
    // Runs in the child between fork and exec (system calls only); false
    // when the confinement it sets up cannot be had: the child ends with 125.
    std::function<bool()> setup;
    // Another program to run instead of segwatch (args are its arguments).
    std::string program;
};

struct RunResult {
    int status = -1;  // exit status, or -1 when killed by a signal
    int signal = 0;   // the signal that ended it, or 0
    bool timed_out = false;
    std::string out;
    std::string err;
};

// Path of the built segwatch binary.
const std::string& segwatch_path();

// Runs segwatch to its end (killing it after the time-out).
RunResult run_segwatch(const std::vector<std::string>& args, const RunOptions& opts = {});

// A segwatch process that runs while the test drives it.
class SegwatchProcess {
public:
    SegwatchProcess(const std::vector<std::string>& args, const RunOptions& opts = {});
    ~SegwatchProcess();
    SegwatchProcess(const SegwatchProcess&) = delete;
    SegwatchProcess& operator=(const SegwatchProcess&) = delete;

    pid_t pid() const { return pid_; }
    std::string out();
    std::string err();
    // Waits until standard output (or error) contains needle `count` times.
    WaitResult wait_for_out(const std::string& needle, double timeout_s = wait_limit_s,
                            int count = 1);
    WaitResult wait_for_err(const std::string& needle, double timeout_s = wait_limit_s,
                            int count = 1);
    void send_signal(int sig);
    // Waits for the process to end; false on time-out.
    WaitResult wait_exit(double timeout_s = wait_limit_s);
    bool exited() const { return done_; }
    int status() const { return status_; }       // valid after wait_exit
    int term_signal() const { return signal_; }  // valid after wait_exit

private:
    void reader(int fd, std::string* sink);
    bool reaped();
    pid_t pid_ = -1;
    int out_fd_ = -1, err_fd_ = -1;
    std::mutex mu_;
    std::string out_, err_;
    std::thread out_thread_, err_thread_;
    bool done_ = false;
    int status_ = -1, signal_ = 0;
};

int count_of(const std::string& haystack, const std::string& needle);

// The top-level window with this title, mapped or not; 0 when there is none.
Window find_window(Display* dpy, const std::string& title);
// Waits until a top-level window with this title is mapped (viewable).
Window wait_for_window(Display* dpy, const std::string& title, double timeout_s = wait_limit_s);

// Input through the server, in root-window coordinates.
void move_pointer(Display* dpy, int x, int y);
void click(Display* dpy, int x, int y, unsigned button = 1);
void press_button(Display* dpy, unsigned button);
void release_button(Display* dpy, unsigned button);
void press_key(Display* dpy, unsigned long keysym);
// The window manager's close request; queue_ leaves it unsent until the
// connection is next flushed, so that several go in one flush.
void queue_delete_window(Display* dpy, Window w);
void send_delete_window(Display* dpy, Window w);

struct Pixel {
    int r = 0, g = 0, b = 0;
    bool operator==(const Pixel&) const = default;
};
Pixel read_pixel(Display* dpy, Drawable d, int x, int y);
// The whole area as 0xRRGGBB values, row by row.
std::vector<unsigned long> read_area(Display* dpy, Drawable d, int x, int y, int w, int h);

// Runs body in a forked child, which writes its report to the descriptor it
// is given; the wait status and everything the child wrote.
struct ChildReport {
    int status = 0;
    std::string text;
};
ChildReport run_in_child(const std::function<int(int report)>& body);

// A unique empty directory below the system temp directory, removed when the
// current test ends (or the test program, outside a test) unless it failed.
std::string make_temp_dir();
// The same, kept until the test program ends: for what later tests use too.
std::string make_program_temp_dir();
std::string read_file(const std::string& path);
// The lines of a text, without their newlines.
std::vector<std::string> lines_of(const std::string& text);
// What print_theme_list writes.
std::string theme_list_text();
void write_file(const std::string& path, const std::string& content);

// A PNG file as libpng, an independent decoder, reads it: 8-bit RGB rows.
// False when libpng cannot read it whole.
bool decode_png(const std::string& path, int& width, int& height, std::vector<uint8_t>& rgb);

// segwatch's command line given as words, the program's name first, parsed
// as main parses it (the options then hold for this process).
ParseOutcome parse_segwatch_words(std::vector<std::string> words);

// segwatch's window as main sets it up, selecting event_mask, with its
// first frame shown.
Window show_main_window(Display* display, long event_mask);

// Texts a terminal would act on or misread, none holding a '/' or a NUL (so
// each may be a file name or an argument), each with the form a message
// must show it in; the last is valid UTF-8 and shown as it is.
struct HostileText {
    const char* name;
    std::string raw, shown;
};
const std::vector<HostileText>& hostile_texts();

inline std::ostream& operator<<(std::ostream& os, const Pixel& p) {
    return os << "(" << p.r << ", " << p.g << ", " << p.b << ")";
}

}  // namespace testenv

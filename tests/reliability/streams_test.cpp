// The descriptors in odd states: standard ones closed at start or on a
// device that takes nothing, a thousand more left open by the parent. The
// run goes on normally and a failed write of help, version or the theme list
// is said, not hidden.
#include <gtest/gtest.h>

#include "reliability/reliability.h"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/select.h>

#include <climits>

namespace {

using testenv::SegwatchProcess;

// What a descriptor of a process refers to ("/dev/null", "pipe:[123]"),
// or "" when it is closed.
std::string descriptor_target(pid_t pid, int fd) {
    char target[PATH_MAX];
    const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : "";
}

// Whether the window shows anything but its background (something was
// drawn into it).
bool window_drawn(Display* dpy, Window win) {
    XWindowAttributes wa;
    if (!XGetWindowAttributes(dpy, win, &wa) || wa.map_state != IsViewable) return false;
    const std::vector<unsigned long> px = testenv::read_area(dpy, win, 0, 0, wa.width, wa.height);
    for (unsigned long p : px)
        if (p != px.front()) return true;
    return false;
}

// The lowest descriptor at or above `from` that is a socket (the X
// connection), or -1.
int socket_at_or_above(pid_t pid, int from) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    int found = -1;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            const int fd = atoi(e->d_name);
            if (fd >= from && (found < 0 || fd < found) &&
                descriptor_target(pid, fd).rfind("socket:", 0) == 0)
                found = fd;
        }
        closedir(d);
    }
    return found;
}

// For a child's setup step: descriptors 3 to 3 + count - 1 on /dev/null, so
// that even once exec closes the harness's own, the next one opened lies
// above them; the descriptor limit is raised where it is lower.
bool leave_open(int count) {
    rlimit files;
    if (getrlimit(RLIMIT_NOFILE, &files) != 0) return false;
    const rlim_t need = static_cast<rlim_t>(count) + 64;
    if (files.rlim_cur < need) {
        if (files.rlim_max < need) return false;
        files.rlim_cur = need;
        if (setrlimit(RLIMIT_NOFILE, &files) != 0) return false;
    }
    if (count == 0) return true;
    const int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd < 0) return false;
    for (int fd = 3; fd < 3 + count; ++fd)
        if (fd != null_fd && dup2(null_fd, fd) != fd) return false;
    return true;
}

int runs = 0;

// segwatch >&- and its kind: a descriptor closed at start must not become
// the X connection (console lines would go into the X stream) nor the log.
// A parent that leaves a thousand descriptors open puts the X connection
// past what select() can wait on.
TEST(StandardDescriptors, ClosedAtStartAreOpenedOnDevNull) {
    if (access("/proc/self/fd", R_OK) != 0) GTEST_SKIP() << "without /proc/self/fd";
    Display* dpy = testenv::open_test_display();
    ASSERT_NE(dpy, nullptr);
    struct Case {
        const char* name;
        std::vector<int> closed;
        bool screenshot;  // else a watching and logging run ended by the close request
        int left_open = 0;
        bool stopped = false;  // ended by SIGTERM instead of the close request
    } cases[] = {
        {"standard input closed", {0}, false},
        {"standard output closed", {1}, false},
        {"standard error closed", {2}, false},
        {"all three closed", {0, 1, 2}, false},
        {"standard output closed, screenshot", {1}, true},
        {"standard error closed, screenshot", {2}, true},
        {"all three closed, screenshot", {0, 1, 2}, true},
        {"1100 descriptors left open", {}, false, 1100},
        {"1100 descriptors left open, stopped", {}, false, 1100, true},
        {"1100 descriptors left open, screenshot", {}, true, 1100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(rel::window_gone(dpy));
        const std::string dir = testenv::make_temp_dir();
        const std::string log = dir + "/run.csv", shot = dir + "/shot.png";
        rel::ChildOptions opts;
        opts.setup = [&c] {
            for (int fd : c.closed)
                if (close(fd) != 0) return false;
            return leave_open(c.left_open);
        };
        std::vector<std::string> args = {"--logging", log, "--interval", "0.05"};
        if (c.screenshot) args.insert(args.end(), {"--screenshot", shot});
        ++runs;
        rel::Child run(args, opts);
        const bool out_closed = std::count(c.closed.begin(), c.closed.end(), 1) > 0;
        const bool err_closed = std::count(c.closed.begin(), c.closed.end(), 2) > 0;
        if (c.screenshot) {
            ASSERT_TRUE(run.wait_exit(60)) << "hangs";
            EXPECT_EQ(run.term_signal(), 0);
            EXPECT_EQ(run.status(), 0) << run.err();
            EXPECT_EQ(rel::decoded_png_size(shot), std::make_pair(960, 680));
            if (!err_closed) {
                EXPECT_EQ(run.err(), "screenshot written to " + shot + "\n");
            }
        } else {
            Window win = testenv::wait_for_window(dpy, rel::title, 60);
            ASSERT_NE(win, 0u) << run.err();
            EXPECT_TRUE(testenv::wait_until([&] { return window_drawn(dpy, win); }, 60))
                << "the window stays blank";
            for (int fd : c.closed)
                EXPECT_EQ(descriptor_target(run.pid(), fd), "/dev/null") << "descriptor " << fd;
            if (c.left_open) {
                EXPECT_GE(socket_at_or_above(run.pid(), FD_SETSIZE), FD_SETSIZE)
                    << "the X connection is not past an fd_set";
            }
            // A second of console lines has gone wherever they go.
            if (out_closed) {
                EXPECT_TRUE(
                    testenv::wait_until([&] { return rel::rows_in(log, "sample") >= 30; }, 60));
            } else {
                EXPECT_TRUE(run.wait_for_out(rel::sample_line(1), 60));
            }
            if (c.stopped) {
                run.send_signal(SIGTERM);
                ASSERT_TRUE(run.wait_exit(60)) << "the stop is not served";
            } else {
                testenv::send_delete_window(dpy, win);
                ASSERT_TRUE(run.wait_exit(60)) << "the close request is not served";
            }
            EXPECT_EQ(run.term_signal(), 0);
            EXPECT_EQ(run.status(), 0) << run.err();
            if (!err_closed) {
                EXPECT_EQ(run.err(), "");
            }
        }
        if (!out_closed) {
            EXPECT_NE(run.out().find("established connections\n"), std::string::npos);
        }
        const rel::LogShape shape = rel::shape_of(testenv::read_file(log));
        EXPECT_TRUE(shape.header_first);
        EXPECT_EQ(shape.malformed, 0) << shape.first_bad;
        EXPECT_FALSE(shape.torn_end);
        EXPECT_EQ(shape.shutdowns, 1);
        EXPECT_TRUE(shape.ends_in_shutdown);
    }
    XCloseDisplay(dpy);
}

// An environment variable that once named a descriptor for the first frame's
// report is no longer read: whichever descriptor it names (a standard one,
// the X connection, the log) keeps what it holds, and the log its rows.
TEST(StandardDescriptors, AFirstFrameDescriptorInTheEnvironmentIsIgnored) {
    if (access("/proc/self/fd", R_OK) != 0) GTEST_SKIP() << "without /proc/self/fd";
    Display* dpy = testenv::open_test_display();
    ASSERT_NE(dpy, nullptr);
    for (const char* fd : {"0", "1", "2", "3", "6"}) {
        SCOPED_TRACE(std::string("SEGWATCH_FIRST_FRAME_FD=") + fd);
        ASSERT_TRUE(rel::window_gone(dpy));
        const std::string log = testenv::make_temp_dir() + "/run.csv";
        rel::ChildOptions opts;
        opts.env = {{"SEGWATCH_FIRST_FRAME_FD", fd}};
        ++runs;
        SegwatchProcess run({"--logging", log, "--interval", "0.05"}, opts);
        ASSERT_TRUE(run.wait_for_out(rel::sample_line(0), 60)) << run.err();
        std::string before[8];
        for (int i = 0; i < 8; ++i)
            before[i] = descriptor_target(run.pid(), i);
        Window win = testenv::wait_for_window(dpy, rel::title, 60);
        ASSERT_NE(win, 0u);
        EXPECT_TRUE(testenv::wait_until([&] { return window_drawn(dpy, win); }, 60));
        // Live samples come a second apart, long after the first frame.
        EXPECT_TRUE(run.wait_for_out(rel::sample_line(2), 60)) << "standard output lost";
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(descriptor_target(run.pid(), i), before[i]) << "descriptor " << i;
        EXPECT_EQ(before[0], "/dev/null");
        testenv::send_delete_window(dpy, win);
        ASSERT_TRUE(run.wait_exit(60)) << "hangs";
        EXPECT_EQ(run.term_signal(), 0);
        EXPECT_EQ(run.status(), 0);
        EXPECT_EQ(run.err(), "");
        EXPECT_EQ(run.out().find('F'), std::string::npos) << run.out();
        const std::string content = testenv::read_file(log);
        const rel::LogShape shape = rel::shape_of(content);
        EXPECT_TRUE(shape.header_first);
        EXPECT_EQ(shape.malformed, 0) << shape.first_bad;
        EXPECT_FALSE(shape.torn_end) << shape.first_bad;
        EXPECT_GE(shape.samples, 10);
        EXPECT_EQ(shape.shutdowns, 1);
        EXPECT_TRUE(shape.ends_in_shutdown);
    }
    XCloseDisplay(dpy);
}

// Output that the device refuses is an error of its own, status 1; output
// that is dropped on purpose (/dev/null, a closed descriptor) is success.
TEST(StandardDescriptors, HelpVersionAndThemeListSayWhenTheyCannotBeWritten) {
    const std::vector<std::vector<std::string>> requests = {
        {"--help"}, {"-h"}, {"--version"}, {"--theme"}, {"--theme", "--verbose"}};
    enum class Output { full, null, closed };
    for (const auto& args : requests) {
        for (Output where : {Output::full, Output::null, Output::closed}) {
            SCOPED_TRACE(args.front() + (args.size() > 1 ? " " + args[1] : "") + " to " +
                         (where == Output::full   ? "/dev/full"
                          : where == Output::null ? "/dev/null"
                                                  : "a closed descriptor"));
            rel::ChildOptions opts;
            opts.unset = {"DISPLAY"};  // none of them needs a display
            opts.setup = [where] {
                if (where == Output::closed) return close(1) == 0;
                const int fd = open(where == Output::full ? "/dev/full" : "/dev/null", O_WRONLY);
                return fd >= 0 && dup2(fd, 1) == 1;
            };
            ++runs;
            testenv::RunResult r = testenv::run_segwatch(args, opts);
            ASSERT_FALSE(r.timed_out);
            EXPECT_EQ(r.signal, 0);
            if (where == Output::full) {
                EXPECT_EQ(r.status, 1);
                EXPECT_EQ(r.err, std::string("error: cannot write to standard output: ") +
                                     std::strerror(ENOSPC) + "\n");
            } else {
                EXPECT_EQ(r.status, 0);
                EXPECT_EQ(r.err, "");
            }
        }
    }
    std::cout << "[ reliability ] standard descriptors: " << runs << " runs" << std::endl;
}

}  // namespace

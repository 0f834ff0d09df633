// The X side going wrong: the server killed under a watching, a logging and
// a capturing run, a screen smaller than the layout and a window reaching
// past the screen's edge.
#include <gtest/gtest.h>

#include "reliability/reliability.h"

#include <dirent.h>
#include <sys/syscall.h>

#include <fstream>

namespace {

using testenv::SegwatchProcess;

// Whether a thread other than the main one is sleeping (the capture's pause
// before its grab; the logging thread's own waits are in poll).
bool other_thread_sleeping(pid_t pid) {
    DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    if (!dir) return false;
    bool sleeping = false;
    while (dirent* entry = readdir(dir)) {
        pid_t tid = atoi(entry->d_name);
        if (tid <= 0 || tid == pid) continue;
        std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) +
                         "/syscall");
        long number = -1;
        if (in >> number)
            sleeping = sleeping || number == SYS_nanosleep || number == SYS_clock_nanosleep;
    }
    closedir(dir);
    return sleeping;
}

struct ServerLoss {
    const char* name;
    bool logging;
    bool screenshot;
};

TEST(XServerLoss, TheRunEndsAndALoggingRunStillWritesItsShutdownRow) {
    const ServerLoss cases[] = {
        {"watching", false, false},
        {"logging", true, false},
        {"capturing the window", true, true},
    };
    for (int round = 0, rounds = rel::repetitions(2); round < rounds; ++round)
        for (const ServerLoss& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
            testenv::XServer server = testenv::start_xvfb("1280x1024x24");
            ASSERT_GT(server.pid, 0);
            const std::string dir = testenv::make_temp_dir();
            const std::string log = dir + "/run.csv", shot = dir + "/shot.png";
            std::vector<std::string> args;
            if (c.logging) args.insert(args.end(), {"--logging", log, "--interval", "0.05"});
            if (c.screenshot) args.insert(args.end(), {"--screenshot", shot, "--interval", "0.5"});
            testenv::RunOptions opts;
            opts.env = {{"DISPLAY", server.name}};
            SegwatchProcess run(args, opts);
            ASSERT_TRUE(run.wait_for_out("established connections\n", 60)) << run.err();
            bool in_capture = false;
            if (c.screenshot) {
                in_capture = testenv::wait_until([&] { return other_thread_sleeping(run.pid()); },
                                                 60, 0.002);
                EXPECT_TRUE(in_capture) << "the capture never began";
            } else if (c.logging) {
                EXPECT_TRUE(
                    testenv::wait_until([&] { return rel::rows_in(log, "sample") >= 3; }, 60));
            } else {
                EXPECT_TRUE(run.wait_for_out(rel::sample_line(1), 60));
            }
            if (!c.screenshot) rel::pause_for(rel::random_between(0, 0.2));
            testenv::stop_xvfb(server);
            ASSERT_TRUE(run.wait_exit(60)) << "the run hangs without its server";
            // Xlib's default handler for a lost connection prints its line and
            // calls exit(1); that exit still runs the log's atexit handler.
            EXPECT_EQ(run.term_signal(), 0) << "crashed";
            EXPECT_EQ(run.status(), 1) << run.err();
            EXPECT_NE(run.err().find("X connection to " + server.name + " broken"),
                      std::string::npos)
                << run.err();
            if (c.logging) {
                const rel::LogShape shape = rel::shape_of(testenv::read_file(log));
                EXPECT_FALSE(shape.torn_end) << shape.first_bad;
                EXPECT_EQ(shape.malformed, 0) << shape.first_bad;
                EXPECT_EQ(shape.shutdowns, 1);
                EXPECT_TRUE(shape.ends_in_shutdown);
            }
            if (c.screenshot) {
                EXPECT_NE(access(shot.c_str(), F_OK), 0) << "a screenshot without a server";
            }
            std::string first_line = run.err().substr(0, run.err().find('\n'));
            if (round > 0) continue;
            std::cout << "[ reliability ] X server killed while " << c.name << ": status "
                      << run.status() << ", '" << first_line << "'"
                      << (c.logging ? ", log ends in its shutdown row" : "") << std::endl;
        }
}

// Inside the window: the Refresh button, drawn wherever the window is.
constexpr int refresh_x = 80, buttons_y = 562;

struct OffScreen {
    const char* name;
    const char* screen;
    std::vector<std::string> args;
    int move_to_x;  // moved there from the test's connection; -1: stays
};

const OffScreen off_screen_cases[] = {
    {"screen smaller than the layout", "800x600x24", {"--theme", "nord"}, -1},
    {"window moved partly off the screen", "1280x1024x24", {"--theme", "nord"}, 700},
    {"geometry past the screen's edge",
     "1280x1024x24",
     {"--theme", "nord", "--geometry", "1400x1100"},
     -1},
};

// The run keeps sampling and redrawing (a click on Refresh redraws it all
// and reads the frame back) and ends normally on the close request.
TEST(OffScreen, NoXErrorEndsTheRunWhileItWatches) {
    for (const OffScreen& c : off_screen_cases) {
        SCOPED_TRACE(c.name);
        testenv::XServer server = testenv::start_xvfb(c.screen);
        ASSERT_GT(server.pid, 0);
        Display* dpy = XOpenDisplay(server.name.c_str());
        ASSERT_NE(dpy, nullptr);
        testenv::RunOptions opts;
        opts.env = {{"DISPLAY", server.name}};
        SegwatchProcess run(c.args, opts);
        Window win = testenv::wait_for_window(dpy, rel::title, 60);
        ASSERT_NE(win, 0u) << run.err();
        int x = 20;
        if (c.move_to_x >= 0) {
            x = c.move_to_x;
            XMoveWindow(dpy, win, x, 20);
            XSync(dpy, False);
        }
        ASSERT_TRUE(run.wait_for_out(rel::sample_line(0), 60)) << run.err();
        testenv::click(dpy, x + 1 + refresh_x, 20 + 1 + buttons_y);
        ASSERT_TRUE(run.wait_for_out("established connections\n", 60, 2)) << run.err();
        ASSERT_TRUE(testenv::wait_until(
            [&] {
                std::string out = run.out();
                size_t refreshed = out.rfind("established connections\n");
                return out.find(rel::sample_line(1), refreshed) != std::string::npos;
            },
            60))
            << run.err();
        testenv::send_delete_window(dpy, win);
        ASSERT_TRUE(run.wait_exit(60)) << "hangs";
        EXPECT_EQ(run.term_signal(), 0);
        EXPECT_EQ(run.status(), 0);
        EXPECT_EQ(run.err(), "");
        XCloseDisplay(dpy);
        testenv::stop_xvfb(server);
    }
}

// A capture of a window that is not wholly on the screen cannot be read: it
// fails with its own message and status 1, never an X error.
TEST(OffScreen, ScreenshotFailsCleanlyOrSucceeds) {
    for (const OffScreen& c : off_screen_cases) {
        SCOPED_TRACE(c.name);
        testenv::XServer server = testenv::start_xvfb(c.screen);
        ASSERT_GT(server.pid, 0);
        Display* dpy = XOpenDisplay(server.name.c_str());
        ASSERT_NE(dpy, nullptr);
        const std::string dir = testenv::make_temp_dir();
        const std::string shot = dir + "/shot.png", log = dir + "/run.csv";
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--screenshot", shot, "--logging", log});
        testenv::RunOptions opts;
        opts.env = {{"DISPLAY", server.name}};
        SegwatchProcess run(args, opts);
        Window win = testenv::wait_for_window(dpy, rel::title, 60);
        ASSERT_NE(win, 0u) << run.err();
        if (c.move_to_x >= 0) {
            XMoveWindow(dpy, win, c.move_to_x, 20);
            XSync(dpy, False);
        }
        ASSERT_TRUE(run.wait_exit(60)) << "hangs";
        EXPECT_EQ(run.term_signal(), 0);
        if (run.status() == 0) {
            EXPECT_EQ(run.err(), "screenshot written to " + shot + "\n");
        } else {
            EXPECT_EQ(run.status(), 1);
            EXPECT_EQ(run.err(), "error: XGetImage failed\n");
            EXPECT_NE(access(shot.c_str(), F_OK), 0);
        }
        const rel::LogShape shape = rel::shape_of(testenv::read_file(log));
        EXPECT_EQ(shape.shutdowns, 1);
        EXPECT_TRUE(shape.ends_in_shutdown);
        std::cout << "[ reliability ] screenshot, " << c.name << ": status " << run.status()
                  << ", '" << run.err().substr(0, run.err().find('\n')) << "'" << std::endl;
        XCloseDisplay(dpy);
        testenv::stop_xvfb(server);
    }
}

}  // namespace

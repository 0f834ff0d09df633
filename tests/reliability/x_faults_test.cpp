// The X side going wrong: the server killed under a watching, a logging and
// a capturing run, held still under a capture, a screen smaller than the
// layout and a window reaching past the screen's edge.
#include <gtest/gtest.h>

#include "reliability/reliability.h"

#include <X11/extensions/XTest.h>
#include <dirent.h>
#include <sys/syscall.h>

#include <algorithm>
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

// Xlib's default handler reports a lost server in one of two ways.
bool lost_connection_report(const std::string& err, const std::string& server) {
    return err.rfind("X connection to " + server + " broken", 0) == 0 ||
           (err.rfind("XIO:  fatal IO error", 0) == 0 &&
            err.find("on X server \"" + server + "\"") != std::string::npos);
}

// What the runs that lost their server ended with.
struct LossTally {
    int runs = 0, no_display = 0, connection_lost = 0, sigpipe = 0, logs = 0, closed_logs = 0;
};

// A run whose server went away ends, never hangs and never crashes. Xlib's
// default handler for a lost connection prints its line and calls exit(1),
// which still runs the log's atexit handler: the log ends in its one
// shutdown row. A write to the dead connection before any read notices it
// raises SIGPIPE: a run without a log may die of it, but a logging run
// ignores it and leaves through Xlib's exit like the others.
void expect_ended_by_server_loss(SegwatchProcess& run, const testenv::XServer& server,
                                 const std::string& log, LossTally& tally) {
    ASSERT_TRUE(run.wait_exit(60)) << "the run hangs without its server";
    ++tally.runs;
    const rel::LogShape shape = rel::shape_of(testenv::read_file(log));
    EXPECT_FALSE(shape.torn_end) << shape.first_bad;
    EXPECT_EQ(shape.malformed, 0) << shape.first_bad;
    EXPECT_LE(shape.shutdowns, 1);
    if (shape.headers > 0) ++tally.logs;
    if (shape.ends_in_shutdown) ++tally.closed_logs;
    if (run.term_signal() == SIGPIPE) {
        ++tally.sigpipe;
        EXPECT_EQ(shape.headers, 0) << "a logging run died of SIGPIPE and lost its shutdown row";
        return;
    }
    EXPECT_EQ(run.term_signal(), 0) << "crashed";
    EXPECT_EQ(run.status(), 1) << run.err();
    if (run.err() == "segwatch: cannot open display\n") {
        ++tally.no_display;
    } else {
        ++tally.connection_lost;
        EXPECT_TRUE(lost_connection_report(run.err(), server.name)) << run.err();
    }
    if (shape.headers > 0) {
        EXPECT_EQ(shape.shutdowns, 1);
        EXPECT_TRUE(shape.ends_in_shutdown);
    }
}

void print_tally(const char* when, const LossTally& t) {
    std::cout << "[ reliability ] X server killed " << when << ": " << t.runs << " runs, "
              << t.no_display << " before the display opened, " << t.connection_lost
              << " ended by Xlib's exit(1), " << t.sigpipe << " by SIGPIPE; " << t.closed_logs
              << " of " << t.logs << " logs end in their shutdown row" << std::endl;
}

TEST(XServerLoss, TheRunEndsAndALoggingRunStillWritesItsShutdownRow) {
    struct Case {
        const char* name;
        bool logging;
        bool screenshot;
    } cases[] = {
        {"watching", false, false},
        {"logging", true, false},
        {"capturing the window", true, true},
    };
    for (const Case& c : cases) {
        LossTally tally;
        for (int round = 0, rounds = rel::repetitions(2); round < rounds; ++round) {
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
            if (c.screenshot) {
                EXPECT_TRUE(testenv::wait_until([&] { return other_thread_sleeping(run.pid()); },
                                                60, 0.002))
                    << "the capture never began";
            } else if (c.logging) {
                ASSERT_TRUE(testenv::wait_for_rows(log, "sample", 3));
            } else {
                ASSERT_TRUE(run.wait_for_out(rel::sample_line(1), 60));
            }
            if (!c.screenshot) rel::pause_for(rel::random_between(0, 0.2));
            testenv::stop_xvfb(server);
            ASSERT_NO_FATAL_FAILURE(expect_ended_by_server_loss(run, server, log, tally));
            if (c.screenshot) {
                EXPECT_NE(access(shot.c_str(), F_OK), 0) << "a screenshot without a server";
            }
        }
        print_tally((std::string("while ") + c.name).c_str(), tally);
    }
}

// A capture waits for the server, which a SIGSTOP or another client's grab
// holds still: a stop signal meanwhile ends the run at once, with the stop's
// status and the log's shutdown row, and no screenshot.
TEST(XServerHeld, AStopEndsACaptureThatWaitsForTheServer) {
    enum class Hold { stopped, grabbed };
    struct Case {
        const char* name;
        Hold hold;
        int sig;
        bool logging;
    } cases[] = {
        {"server stopped, SIGTERM, logging", Hold::stopped, SIGTERM, true},
        {"server stopped, SIGINT", Hold::stopped, SIGINT, false},
        {"server grabbed by another client, SIGTERM, logging", Hold::grabbed, SIGTERM, true},
        {"server grabbed by another client, SIGINT", Hold::grabbed, SIGINT, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testenv::XServer server = testenv::start_xvfb("1280x1024x24");
        ASSERT_GT(server.pid, 0);
        Display* holder = XOpenDisplay(server.name.c_str());
        ASSERT_NE(holder, nullptr);
        const std::string dir = testenv::make_temp_dir();
        const std::string log = dir + "/run.csv", shot = dir + "/shot.png";
        std::vector<std::string> args = {"--screenshot", shot};
        if (c.logging) args.insert(args.end(), {"--logging", log, "--interval", "0.5"});
        testenv::RunOptions opts;
        opts.env = {{"DISPLAY", server.name}};
        SegwatchProcess run(args, opts);
        ASSERT_TRUE(run.wait_for_out("established connections\n", 60)) << run.err();
        // The capture's pause before its first grab: the grab is next.
        ASSERT_TRUE(
            testenv::wait_until([&] { return other_thread_sleeping(run.pid()); }, 60, 0.002))
            << "the capture never began";
        if (c.hold == Hold::stopped) {
            kill(server.pid, SIGSTOP);
        } else {
            XGrabServer(holder);
            XSync(holder, False);
        }
        // Past the pause: the grab now waits for the server.
        rel::pause_for(0.6);
        const double sent = rel::now_s();
        run.send_signal(c.sig);
        const bool ended = run.wait_exit(60);
        const double took = rel::now_s() - sent;
        if (c.hold == Hold::stopped) {
            kill(server.pid, SIGCONT);
        } else {
            XUngrabServer(holder);
            XSync(holder, False);
        }
        XCloseDisplay(holder);
        testenv::stop_xvfb(server);
        ASSERT_TRUE(ended) << "the stop waits for the server";
        std::cout << "[ reliability ] " << c.name << ": ended " << took << " s after the signal"
                  << std::endl;
        EXPECT_LT(took, 10.0) << "the stop waited for the server";
        EXPECT_EQ(run.term_signal(), 0);
        EXPECT_EQ(run.status(), 0);
        EXPECT_EQ(run.err(), "");
        EXPECT_NE(access(shot.c_str(), F_OK), 0) << "a screenshot was written";
        if (c.logging) {
            const rel::LogShape shape = rel::shape_of(testenv::read_file(log));
            EXPECT_EQ(shape.malformed, 0) << shape.first_bad;
            EXPECT_EQ(shape.shutdowns, 1);
            EXPECT_TRUE(shape.ends_in_shutdown);
        }
    }
}

// The server goes away somewhere between the program's first Xlib call and
// its first samples.
TEST(XServerLoss, AtRandomMomentsOfTheStartUp) {
    LossTally tally;
    for (int i = 0, n = rel::repetitions(20); i < n; ++i) {
        testenv::XServer server = testenv::start_xvfb("1280x1024x24");
        ASSERT_GT(server.pid, 0);
        const std::string log = testenv::make_temp_dir() + "/run.csv";
        testenv::RunOptions opts;
        opts.env = {{"DISPLAY", server.name}};
        const double delay = rel::random_between(0, 0.08);
        SCOPED_TRACE("run " + std::to_string(i) + ", server killed after " + std::to_string(delay) +
                     " s");
        SegwatchProcess run({"--logging", log, "--interval", "0.02"}, opts);
        rel::pause_for(delay);
        testenv::stop_xvfb(server);
        ASSERT_NO_FATAL_FAILURE(expect_ended_by_server_loss(run, server, log, tally));
    }
    print_tally("during the start-up", tally);
}

// Inside the window: the Refresh button, drawn wherever the window is.
constexpr int refresh_x = 80, buttons_y = 562;

struct OffScreen {
    const char* name;
    const char* screen;
    std::vector<std::string> args;
    int move_to_x;                  // moved there from the test's connection; -1: stays
    int width = 960, height = 680;  // the window's size
};

// A full-screen window on a screen of a pixel or two keeps to the smallest
// size --geometry allows; the screen's size less the border would be 0 or
// wrap to 65535. One on a screen past the largest --geometry still covers it.
const OffScreen off_screen_cases[] = {
    {"screen smaller than the layout", "800x600x24", {"--theme", "nord"}, -1},
    {"window moved partly off the screen", "1280x1024x24", {"--theme", "nord"}, 700},
    {"geometry past the screen's edge",
     "1280x1024x24",
     {"--theme", "nord", "--geometry", "1400x1100"},
     -1,
     1400,
     1100},
    {"full screen on a 2x2 screen", "2x2x24", {"--fullscreen"}, -1, 200, 150},
    {"full screen on a 1x1 screen", "1x1x24", {"--theme", "nord", "--fullscreen"}, -1, 200, 150},
    {"full screen on a screen past the largest geometry",
     "8192x4608x24",
     {"--fullscreen"},
     -1,
     8190,
     4606},
};

bool fullscreen(const OffScreen& c) {
    return std::find(c.args.begin(), c.args.end(), "--fullscreen") != c.args.end();
}

// The run keeps sampling and redrawing (a click on Refresh, where the screen
// shows it, redraws it all and reads the frame back) and ends normally on
// the close request.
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
        XWindowAttributes wa;
        ASSERT_TRUE(XGetWindowAttributes(dpy, win, &wa));
        EXPECT_EQ(wa.width, c.width);
        EXPECT_EQ(wa.height, c.height);
        int x = fullscreen(c) ? 0 : 20, y = fullscreen(c) ? 0 : 20;
        if (c.move_to_x >= 0) {
            x = c.move_to_x;
            XMoveWindow(dpy, win, x, y);
            XSync(dpy, False);
        }
        ASSERT_TRUE(run.wait_for_out(rel::sample_line(0), 60)) << run.err();
        const int button_x = x + 1 + refresh_x, button_y = y + 1 + buttons_y;
        if (button_x < DisplayWidth(dpy, 0) && button_y < DisplayHeight(dpy, 0)) {
            testenv::click(dpy, button_x, button_y);
            ASSERT_TRUE(run.wait_for_out("established connections\n", 60, 2)) << run.err();
        }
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
            EXPECT_EQ(rel::decoded_png_size(shot), std::make_pair(c.width, c.height));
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

// The close request lands in steps of a few milliseconds around the moment
// the capture takes the display (2 s after the logging thread's first row):
// the display is never closed under the capture, so whatever the moment the
// run ends with status 0, without an X error, and a screenshot that was
// written is whole.
TEST(CaptureRace, WindowClosedAroundTheMomentOfCapture) {
    Display* dpy = testenv::open_test_display();
    ASSERT_NE(dpy, nullptr);
    const int step_ms = 3;
    const int first_ms = -30, last_ms = rel::slow_build() ? 15 : 30;
    int runs = 0, written = 0, closed_first = 0;
    for (int offset_ms = first_ms; offset_ms <= last_ms; offset_ms += step_ms) {
        SCOPED_TRACE("closed " + std::to_string(offset_ms) + " ms after the capture's moment");
        ASSERT_TRUE(rel::window_gone(dpy));
        const std::string dir = testenv::make_temp_dir();
        const std::string log = dir + "/run.csv", shot = dir + "/shot.png";
        SegwatchProcess run({"--screenshot", shot, "--logging", log, "--interval", "3600"});
        ASSERT_TRUE(
            testenv::wait_until([&] { return rel::rows_in(log, "sample") > 0; }, 60, 0.0005));
        const double thread_start = rel::now_s();
        Window win = testenv::wait_for_window(dpy, rel::title, 60);
        ASSERT_NE(win, 0u);
        rel::pause_for(thread_start + 2.0 + offset_ms / 1000.0 - rel::now_s());
        testenv::send_delete_window(dpy, win);
        ++runs;
        ASSERT_TRUE(run.wait_exit(60)) << "hangs";
        EXPECT_EQ(run.term_signal(), 0);
        EXPECT_EQ(run.status(), 0) << run.err();
        const bool png = access(shot.c_str(), F_OK) == 0;
        written += png;
        closed_first += !png;
        EXPECT_EQ(run.err(), png ? "screenshot written to " + shot + "\n" : "");
        if (png) {
            EXPECT_EQ(rel::decoded_png_size(shot), std::make_pair(960, 680));
        }
        const rel::LogShape shape = rel::shape_of(testenv::read_file(log));
        EXPECT_EQ(shape.malformed, 0) << shape.first_bad;
        EXPECT_FALSE(shape.torn_end);
        EXPECT_EQ(shape.shutdowns, 1);
        EXPECT_TRUE(shape.ends_in_shutdown);
    }
    XCloseDisplay(dpy);
    std::cout << "[ reliability ] window closed from " << first_ms << " to " << last_ms
              << " ms around the capture, every " << step_ms << " ms: " << runs << " runs, "
              << written << " wrote the screenshot, " << closed_first
              << " ended by the close first; all status 0" << std::endl;
}

// The capture meets redraws many times a second (the pointer moving over the
// graph, driven through the server): the picture is one whole frame, the
// window as it stands at one of the pointer's places, never one half drawn.
TEST(CaptureRace, AScreenshotWhileTheWindowRedrawsIsOneWholeFrame) {
    Display* dpy = testenv::open_test_display();
    ASSERT_NE(dpy, nullptr);
    // Window pixels to screen: the window at 20, 20 inside its border.
    auto at = [](int x, int y) { return std::make_pair(21 + x, 21 + y); };
    const std::pair<int, int> places[] = {at(480, 420), at(100, 150), at(460, 120), at(850, 260)};
    int runs = 0, frames_seen = 0;
    for (const char* mode : {"retained", "immediate"}) {
        for (int round = 0, rounds = rel::repetitions(3); round < rounds; ++round) {
            SCOPED_TRACE(std::string(mode) + ", round " + std::to_string(round));
            ASSERT_TRUE(rel::window_gone(dpy));
            testenv::move_pointer(dpy, places[0].first, places[0].second);
            const std::string shot = testenv::make_temp_dir() + "/shot.png";
            SegwatchProcess run({"--screenshot", shot, "--theme", "nord", "--render-mode", mode});
            Window win = testenv::wait_for_window(dpy, rel::title, 60);
            ASSERT_NE(win, 0u) << run.err();
            ASSERT_TRUE(run.wait_for_out("established connections\n", 60)) << run.err();
            // The window at each place of the pointer, read once it holds
            // still; again if a sample changed the graph meanwhile.
            std::vector<std::vector<unsigned long>> frames;
            for (int tries = 0; tries < 3 && frames.size() < std::size(places); ++tries) {
                frames.clear();
                const int samples = testenv::count_of(run.out(), "] retrans");
                for (const auto& [x, y] : places) {
                    testenv::move_pointer(dpy, x, y);
                    std::vector<unsigned long> last,
                        now = testenv::read_area(dpy, win, 0, 0, 960, 680);
                    for (int i = 0; i < 100 && now != last; ++i) {
                        rel::pause_for(0.02);
                        last = now;
                        now = testenv::read_area(dpy, win, 0, 0, 960, 680);
                    }
                    frames.push_back(now);
                }
                if (testenv::count_of(run.out(), "] retrans") != samples) frames.clear();
            }
            ASSERT_EQ(frames.size(), std::size(places)) << "samples keep changing the graph";
            // From place to place until the capture ends the run; the motion
            // keeps the window from sampling.
            for (size_t i = 0; !run.wait_exit(0); ++i) {
                const auto& [x, y] = places[i % std::size(places)];
                XTestFakeMotionEvent(dpy, DefaultScreen(dpy), x, y, CurrentTime);
                XFlush(dpy);
                rel::pause_for(0.001);
            }
            XSync(dpy, False);
            ++runs;
            EXPECT_EQ(run.status(), 0) << run.err();
            int width = 0, height = 0;
            std::vector<uint8_t> rgb;
            ASSERT_TRUE(testenv::decode_png(shot, width, height, rgb)) << run.err();
            ASSERT_EQ(std::make_pair(width, height), std::make_pair(960, 680));
            size_t fewest = rgb.size();
            for (const std::vector<unsigned long>& frame : frames) {
                size_t differ = 0;
                for (size_t p = 0; p < frame.size(); ++p) {
                    const unsigned long v = (static_cast<unsigned long>(rgb[3 * p]) << 16) |
                                            (static_cast<unsigned long>(rgb[3 * p + 1]) << 8) |
                                            rgb[3 * p + 2];
                    differ += v != frame[p];
                }
                fewest = std::min(fewest, differ);
            }
            frames_seen += fewest == 0;
            EXPECT_EQ(fewest, 0u) << "pixels that no whole frame holds";
        }
    }
    XCloseDisplay(dpy);
    std::cout << "[ reliability ] screenshots during redraws: " << runs << " runs, " << frames_seen
              << " of them one whole frame" << std::endl;
}

}  // namespace

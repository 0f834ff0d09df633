// Stop signals and SIGKILL at random moments of the start-up, of the row
// writes and of the exit path, many times over: a stop always ends the run
// with status 0 (or by the signal itself when it came before the handlers
// existed), with one shutdown row and never a torn one; a kill leaves only
// whole rows and the next run appends to them.
#include <gtest/gtest.h>

#include "reliability/reliability.h"

#include <dirent.h>

#include <climits>

namespace {

using testenv::SegwatchProcess;

struct Tally {
    int runs = 0;
    int signals = 0;
    int before_handlers = 0;  // ended by the signal's default action
    int handled = 0;          // ended with status 0
    int torn = 0;             // incomplete or malformed lines
    int duplicate_shutdowns = 0;

    void print(const char* phase) const {
        std::cout << "[ reliability ] " << phase << ": " << runs << " runs, " << signals
                  << " signals, " << before_handlers << " before the handlers, " << handled
                  << " handled, " << torn << " torn rows, " << duplicate_shutdowns
                  << " duplicate shutdown rows" << std::endl;
    }
};

// How long this machine takes, once, from the start of the process to the
// first log row (the stop handlers exist) and to the end of the start-up
// (the first console line); the random moments are spread over that span.
// A run that never gets there measures nothing: the tests that spread their
// signals over these spans then stop at once instead of waiting out a minute
// per run.
struct StartTimes {
    double handlers = 0, ready = 0;
    bool measured = false;
};

const StartTimes& start_times() {
    static const StartTimes times = [] {
        StartTimes t;
        testenv::test_display_name();  // the server's own start is not the program's
        const std::string path = testenv::make_temp_dir() + "/calibrate.csv";
        const double begin = rel::now_s();
        SegwatchProcess run({"--logging", path, "--interval", "3600"});
        const bool row = testenv::wait_until([&] { return rel::rows_in(path, "sample") > 0; },
                                             testenv::wait_limit_s, 0.002);
        t.handlers = rel::now_s() - begin;
        EXPECT_TRUE(row) << "gave up waiting for the first row of a timing run";
        const testenv::WaitResult ready = run.wait_for_out("established connections\n");
        t.ready = std::max(rel::now_s() - begin, t.handlers);
        EXPECT_TRUE(ready);
        run.send_signal(SIGTERM);
        t.measured = row && ready && run.wait_exit();
        if (!t.measured) return t;
        std::cout << "[ reliability ] start-up: stop handlers after " << t.handlers
                  << " s, ready after " << t.ready << " s" << std::endl;
        return t;
    }();
    return times;
}

// The checks every stopped run must pass.
void expect_stopped_cleanly(SegwatchProcess& run, const std::string& log, int sig, Tally& tally,
                            bool signal_death_allowed = true) {
    ASSERT_TRUE(run.wait_exit(60)) << "the run hangs after the signal";
    const rel::LogShape shape = rel::shape_of(testenv::read_file(log));
    tally.torn += shape.malformed + (shape.torn_end ? 1 : 0);
    tally.duplicate_shutdowns += shape.shutdowns > 1 ? 1 : 0;
    EXPECT_FALSE(shape.torn_end) << shape.first_bad;
    EXPECT_EQ(shape.malformed, 0) << shape.first_bad;
    EXPECT_LE(shape.shutdowns, 1);
    if (shape.lines > 0) {
        EXPECT_TRUE(shape.header_first);
        EXPECT_EQ(shape.headers, 1);
    }
    if (run.term_signal() != 0) {
        ++tally.before_handlers;
        EXPECT_TRUE(signal_death_allowed) << "ended by signal " << run.term_signal();
        EXPECT_EQ(run.term_signal(), sig);
        // The thread starts after the handlers: no row can exist yet.
        EXPECT_EQ(shape.samples, 0);
        EXPECT_EQ(shape.shutdowns, 0);
    } else {
        ++tally.handled;
        EXPECT_EQ(run.status(), 0) << run.err();
        EXPECT_EQ(shape.shutdowns, 1);
        EXPECT_TRUE(shape.ends_in_shutdown);
    }
}

// SIGHUP is what a closed terminal sends.
int stop_signal(int i) {
    static const int signals[] = {SIGTERM, SIGINT, SIGHUP};
    return signals[i % 3];
}

TEST(StopSignals, AtRandomMomentsOfTheStartUp) {
    const StartTimes& t = start_times();
    ASSERT_TRUE(t.measured) << "no start-up times to place the signals in";
    Tally tally;
    for (int i = 0, n = rel::repetitions(100); i < n; ++i) {
        const double delay = rel::random_between(0, 1.2 * t.ready);
        SCOPED_TRACE("run " + std::to_string(i) + ", signal after " + std::to_string(delay) + " s");
        const std::string log = testenv::make_temp_dir() + "/run.csv";
        SegwatchProcess run({"--logging", log, "--interval", "0.02"});
        rel::pause_for(delay);
        run.send_signal(stop_signal(i));
        ++tally.runs;
        ++tally.signals;
        ASSERT_NO_FATAL_FAILURE(expect_stopped_cleanly(run, log, stop_signal(i), tally));
    }
    tally.print("stop signals during start-up");
    EXPECT_EQ(tally.torn, 0);
    EXPECT_EQ(tally.duplicate_shutdowns, 0);
}

// Rows every half millisecond: the thread is nearly always writing one.
TEST(StopSignals, AtRandomMomentsOfTheRowWrites) {
    Tally tally;
    for (int i = 0, n = rel::repetitions(24); i < n; ++i) {
        SCOPED_TRACE("run " + std::to_string(i));
        const std::string log = testenv::make_temp_dir() + "/run.csv";
        SegwatchProcess run({"--logging", log, "--interval", "0.0005"});
        ASSERT_TRUE(testenv::wait_for_rows(log, "sample", 20));
        rel::pause_for(rel::random_between(0, 0.02));
        run.send_signal(stop_signal(i));
        ++tally.runs;
        ++tally.signals;
        ASSERT_NO_FATAL_FAILURE(expect_stopped_cleanly(run, log, stop_signal(i), tally, false));
    }
    tally.print("stop signals during row writes");
    EXPECT_EQ(tally.torn, 0);
    EXPECT_EQ(tally.duplicate_shutdowns, 0);
}

// The window is closed and the signal follows while main() returns and the
// atexit handler writes the shutdown row.
TEST(StopSignals, RightAfterTheWindowIsClosed) {
    Display* dpy = testenv::open_test_display();
    ASSERT_NE(dpy, nullptr);
    Tally tally;
    double exit_span = 0.005;
    for (int i = 0, n = rel::repetitions(24); i < n; ++i) {
        SCOPED_TRACE("run " + std::to_string(i));
        ASSERT_TRUE(rel::window_gone(dpy));
        const std::string log = testenv::make_temp_dir() + "/run.csv";
        SegwatchProcess run({"--logging", log, "--interval", "0.01"});
        Window win = testenv::wait_for_window(dpy, rel::title, 60);
        ASSERT_NE(win, 0u);
        ASSERT_TRUE(run.wait_for_out("established connections\n", 60));
        const double closed = rel::now_s();
        testenv::send_delete_window(dpy, win);
        if (i == 0) {
            // The first run only measures how long the exit takes.
            ASSERT_TRUE(run.wait_exit(60));
            exit_span = std::max(exit_span, 1.5 * (rel::now_s() - closed));
        } else {
            rel::pause_for(rel::random_between(0, exit_span));
            run.send_signal(stop_signal(i));
            ++tally.signals;
        }
        ++tally.runs;
        ASSERT_NO_FATAL_FAILURE(expect_stopped_cleanly(run, log, stop_signal(i), tally, false));
    }
    XCloseDisplay(dpy);
    tally.print("stop signals right after the window close");
    EXPECT_EQ(tally.torn, 0);
    EXPECT_EQ(tally.duplicate_shutdowns, 0);
}

// The capture begins two seconds after the thread's first row and ends the
// process; the signal lands before it, during it, or while the run ends.
TEST(StopSignals, DuringTheScreenshotExit) {
    Tally tally;
    for (int i = 0, n = rel::repetitions(8); i < n; ++i) {
        SCOPED_TRACE("run " + std::to_string(i));
        const std::string dir = testenv::make_temp_dir();
        const std::string log = dir + "/run.csv";
        SegwatchProcess run(
            {"--screenshot", dir + "/shot.png", "--logging", log, "--interval", "0.25"});
        ASSERT_TRUE(testenv::wait_for_rows(log, "sample", 1));
        if (i % 2) {
            run.wait_for_err("screenshot written to", 60);
            rel::pause_for(rel::random_between(0, 0.003));
        } else {
            rel::pause_for(rel::random_between(1.7, 2.6));
        }
        run.send_signal(stop_signal(i));
        ++tally.runs;
        ++tally.signals;
        ASSERT_NO_FATAL_FAILURE(expect_stopped_cleanly(run, log, stop_signal(i), tally, false));
    }
    tally.print("stop signals during the screenshot exit");
    EXPECT_EQ(tally.torn, 0);
    EXPECT_EQ(tally.duplicate_shutdowns, 0);
}

// Every run appends to the same log and is killed somewhere between its
// start and a few hundred rows; then one run ends normally.
TEST(Kill, AtRandomMomentsLeavesOnlyWholeRowsAndTheNextRunAppends) {
    const StartTimes& t = start_times();
    ASSERT_TRUE(t.measured) << "no start-up times to place the signals in";
    const std::string log = testenv::make_temp_dir() + "/run.csv";
    Tally tally;
    for (int i = 0, n = rel::repetitions(60); i < n; ++i) {
        const double delay = rel::random_between(0, t.ready + 0.3);
        SCOPED_TRACE("run " + std::to_string(i) + ", killed after " + std::to_string(delay) + " s");
        const std::string before = testenv::read_file(log);
        {
            SegwatchProcess run({"--logging", log, "--interval", "0.001"});
            rel::pause_for(delay);
            run.send_signal(SIGKILL);
            ++tally.runs;
            ++tally.signals;
            ASSERT_TRUE(run.wait_exit(60));
            if (run.term_signal() != SIGKILL) ADD_FAILURE() << "ended by itself: " << run.err();
        }
        const std::string after = testenv::read_file(log);
        ASSERT_EQ(after.substr(0, before.size()), before) << "an earlier run's rows changed";
        const rel::LogShape shape = rel::shape_of(after);
        tally.torn += shape.malformed + (shape.torn_end ? 1 : 0);
        ASSERT_FALSE(shape.torn_end) << shape.first_bad;
        ASSERT_EQ(shape.malformed, 0) << shape.first_bad;
        EXPECT_EQ(shape.shutdowns, 0);
        if (shape.lines > 0) {
            EXPECT_TRUE(shape.header_first);
            EXPECT_EQ(shape.headers, 1);
        }
    }
    const std::string killed = testenv::read_file(log);
    SegwatchProcess last({"--logging", log, "--interval", "3600"});
    ASSERT_TRUE(testenv::wait_until(
        [&] { return rel::shape_of(testenv::read_file(log), killed.size()).samples == 1; }, 60));
    last.send_signal(SIGTERM);
    ++tally.signals;
    ASSERT_TRUE(last.wait_exit(60));
    EXPECT_EQ(last.status(), 0);
    const std::string content = testenv::read_file(log);
    EXPECT_EQ(content.substr(0, killed.size()), killed);
    const rel::LogShape shape = rel::shape_of(content);
    EXPECT_EQ(shape.headers, 1);
    EXPECT_EQ(shape.malformed, 0) << shape.first_bad;
    EXPECT_FALSE(shape.torn_end);
    EXPECT_EQ(shape.shutdowns, 1);
    EXPECT_TRUE(shape.ends_in_shutdown);
    std::cout << "[ reliability ] SIGKILL: " << tally.runs << " runs killed, " << shape.samples
              << " rows left, " << tally.torn << " torn rows" << std::endl;
}

// Whether the process holds a descriptor on a file below dir (the
// screenshot, or the new file that will take its place).
bool writes_below(pid_t pid, const std::string& dir) {
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    bool found = false;
    if (DIR* d = opendir(fds.c_str())) {
        while (dirent* e = readdir(d)) {
            char target[PATH_MAX];
            const ssize_t n = readlink((fds + "/" + e->d_name).c_str(), target, sizeof target - 1);
            if (n > 0 && std::string(target, static_cast<size_t>(n)).rfind(dir + "/", 0) == 0)
                found = true;
        }
        closedir(d);
    }
    return found;
}

// A kill while the screenshot is being written leaves the path as it was
// (an earlier picture, or nothing) or holding the whole new picture, and
// nothing else in its directory. A large window makes the write last.
TEST(Kill, WhileTheScreenshotIsWrittenLeavesTheOldFileOrTheNewOne) {
    const std::string old_picture = "the picture of an earlier run\n";
    int runs = 0, midway = 0, after = 0;
    for (int i = 0, n = rel::repetitions(6); i < n; ++i) {
        const bool existing = i % 2 == 0;
        SCOPED_TRACE(std::string(existing ? "over an existing file" : "a new file") + ", run " +
                     std::to_string(i));
        const std::string dir = testenv::make_temp_dir();
        const std::string shot = dir + "/shot.png";
        if (existing) testenv::write_file(shot, old_picture);
        SegwatchProcess run({"--screenshot", shot, "--geometry", "3840x2160"});
        ASSERT_TRUE(testenv::wait_until(
            [&] { return writes_below(run.pid(), dir) || run.wait_exit(0); }, 60, 0.0002))
            << "the screenshot is never written";
        run.send_signal(SIGKILL);
        ASSERT_TRUE(run.wait_exit(60));
        ++runs;
        const std::string content = testenv::read_file(shot);
        const bool as_before = existing ? content == old_picture : access(shot.c_str(), F_OK) != 0;
        const bool whole =
            rel::decoded_png_size(content.data(), content.size()) == std::make_pair(3840, 2160);
        midway += as_before;
        after += whole;
        EXPECT_TRUE(as_before || whole) << "a cut file of " << content.size() << " bytes";
        DIR* d = opendir(dir.c_str());
        ASSERT_NE(d, nullptr);
        std::vector<std::string> names;
        while (dirent* e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        closedir(d);
        const std::vector<std::string> left =
            existing || whole ? std::vector<std::string>{"shot.png"} : std::vector<std::string>{};
        EXPECT_EQ(names, left);
    }
    std::cout << "[ reliability ] killed while the screenshot is written: " << runs << " runs, "
              << midway << " left the path as before, " << after << " held the whole new picture"
              << std::endl;
}

// Console output that cannot be written is no reason to stop: the run
// logs on and a stop signal still ends it with its shutdown row.
TEST(StopSignals, ConsoleThatCannotBeWrittenChangesNothing) {
    struct Case {
        const char* name;
        int fd;
        bool close_it;  // else /dev/full takes its place
    } cases[] = {
        {"standard output on /dev/full", 1, false},
        {"standard output closed", 1, true},
        {"standard error on /dev/full", 2, false},
        {"standard error closed", 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string log = testenv::make_temp_dir() + "/run.csv";
        rel::ChildOptions opts;
        opts.setup = [&c] {
            if (c.close_it) return close(c.fd) == 0;
            int full = open("/dev/full", O_WRONLY);
            return full >= 0 && dup2(full, c.fd) == c.fd;
        };
        rel::Child run({"--logging", log, "--interval", "0.05"}, opts);
        ASSERT_TRUE(testenv::wait_for_rows(log, "sample", 3));
        run.send_signal(SIGTERM);
        ASSERT_TRUE(run.wait_exit(60)) << "hangs";
        EXPECT_EQ(run.term_signal(), 0);
        EXPECT_EQ(run.status(), 0);
        const rel::LogShape shape = rel::shape_of(testenv::read_file(log));
        EXPECT_EQ(shape.malformed, 0) << shape.first_bad;
        EXPECT_EQ(shape.shutdowns, 1);
        EXPECT_TRUE(shape.ends_in_shutdown);
    }
}

// A flood of stop signals, before and after the handlers exist, ends the
// run once: by the signal itself, or with status 0 and one shutdown row.
TEST(StopSignals, AFloodEndsTheRunOnce) {
    const StartTimes& t = start_times();
    ASSERT_TRUE(t.measured) << "no start-up times to place the signals in";
    Tally tally;
    for (int i = 0, n = rel::repetitions(10); i < n; ++i) {
        const double delay = rel::random_between(0, 1.5 * t.ready);
        SCOPED_TRACE("run " + std::to_string(i) + ", flood after " + std::to_string(delay) + " s");
        const std::string log = testenv::make_temp_dir() + "/run.csv";
        SegwatchProcess run({"--logging", log, "--interval", "0.01"});
        rel::pause_for(delay);
        for (int k = 0; k < 5000 && kill(run.pid(), stop_signal(k)) == 0; ++k)
            ++tally.signals;
        ++tally.runs;
        ASSERT_TRUE(run.wait_exit(60)) << "hangs";
        const rel::LogShape shape = rel::shape_of(testenv::read_file(log));
        EXPECT_FALSE(shape.torn_end);
        EXPECT_EQ(shape.malformed, 0) << shape.first_bad;
        EXPECT_LE(shape.shutdowns, 1);
        tally.duplicate_shutdowns += shape.shutdowns > 1;
        if (run.term_signal()) {
            ++tally.before_handlers;
            EXPECT_TRUE(run.term_signal() == SIGINT || run.term_signal() == SIGTERM ||
                        run.term_signal() == SIGHUP);
            EXPECT_EQ(shape.samples, 0);
        } else {
            ++tally.handled;
            EXPECT_EQ(run.status(), 0);
            EXPECT_EQ(shape.shutdowns, 1);
            EXPECT_TRUE(shape.ends_in_shutdown);
        }
    }
    tally.print("floods of stop signals");
    EXPECT_EQ(tally.duplicate_shutdowns, 0);
}

// A reader that goes away (segwatch --logging run.csv | head -1) must not
// end a logging run by SIGPIPE, which would lose its shutdown row: the run
// goes on, its console lines dropped, and a stop signal ends it as usual.
TEST(StopSignals, ClosedStandardOutputStillEndsWithTheShutdownRow) {
    const std::string log = testenv::make_temp_dir() + "/run.csv";
    rel::ChildOptions opts;
    opts.setup = [] {
        int fds[2];
        if (pipe(fds) != 0) return false;
        close(fds[0]);
        return dup2(fds[1], 1) == 1;
    };
    rel::Child run({"--logging", log, "--interval", "0.05"}, opts);
    testenv::wait_until([&] { return rel::rows_in(log, "sample") >= 5 || run.wait_exit(0); }, 60);
    run.send_signal(SIGTERM);
    ASSERT_TRUE(run.wait_exit(60));
    EXPECT_EQ(run.term_signal(), 0);
    EXPECT_EQ(run.status(), 0);
    const rel::LogShape shape = rel::shape_of(testenv::read_file(log));
    EXPECT_EQ(shape.shutdowns, 1);
    EXPECT_TRUE(shape.ends_in_shutdown);
}

// A closed terminal ends a logging run as SIGTERM does, with its shutdown
// row; a run started with the hangup ignored (nohup) keeps ignoring it.
TEST(StopSignals, HangupEndsALoggingRunLikeSigterm) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool ignored;
    } cases[] = {
        {"rows every 10 ms", {"--interval", "0.01"}, false},
        {"one long wait", {"--interval", "3600"}, false},
        {"before the capture", {"--interval", "0.25", "--screenshot", "shot.png"}, false},
        {"hangup ignored by the parent", {"--interval", "0.01"}, true},
    };
    Tally tally;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = testenv::make_temp_dir();
        const std::string log = dir + "/run.csv";
        std::vector<std::string> args = {"--logging", log};
        args.insert(args.end(), c.args.begin(), c.args.end());
        rel::ChildOptions opts;
        opts.cwd = dir;
        opts.setup = [&c] { return signal(SIGHUP, c.ignored ? SIG_IGN : SIG_DFL) != SIG_ERR; };
        rel::Child run(args, opts);
        ASSERT_TRUE(run.wait_for_out("established connections\n", 60));
        ASSERT_TRUE(testenv::wait_until([&] { return rel::rows_in(log, "sample") >= 1; }, 60));
        run.send_signal(SIGHUP);
        ++tally.runs;
        ++tally.signals;
        if (c.ignored) {
            const int rows = rel::rows_in(log, "sample");
            EXPECT_TRUE(
                testenv::wait_until([&] { return rel::rows_in(log, "sample") >= rows + 20; }, 60))
                << "the run ended";
            EXPECT_FALSE(run.wait_exit(0)) << "the hangup ended the run";
            run.send_signal(SIGTERM);
            ++tally.signals;
            expect_stopped_cleanly(run, log, SIGTERM, tally, false);
        } else {
            expect_stopped_cleanly(run, log, SIGHUP, tally, false);
        }
        EXPECT_EQ(run.err(), "");
    }
    tally.print("SIGHUP");
    EXPECT_EQ(tally.torn, 0);
}

}  // namespace

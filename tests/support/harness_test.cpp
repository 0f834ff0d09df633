#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "support/harness.h"
#include "support/interpose.h"

#include <X11/Xutil.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <thread>
#include <vector>

// The harness's own promises: a private server with core fonts, and pixels
// read back as drawn.
TEST(Harness, PrivateServerHasCoreFontsAndReadsBackPixels) {
    Display* dpy = testenv::open_test_display();
    ASSERT_NE(dpy, nullptr);
    EXPECT_EQ(DefaultDepth(dpy, DefaultScreen(dpy)), 24);
    XFontStruct* font = XLoadQueryFont(dpy, "-misc-fixed-medium-r-normal--13-*");
    ASSERT_NE(font, nullptr);
    EXPECT_EQ(font->ascent + font->descent, 13);
    XFreeFont(dpy, font);

    Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 50, 40, 0, 0, 0x102030);
    XStoreName(dpy, w, "harness probe");
    XMapWindow(dpy, w);
    ASSERT_EQ(testenv::wait_for_window(dpy, "harness probe"), w);
    XClearWindow(dpy, w);
    XSync(dpy, False);
    EXPECT_EQ(testenv::read_pixel(dpy, w, 10, 10), (testenv::Pixel{0x10, 0x20, 0x30}));
    XCloseDisplay(dpy);
}

// A test whose window never showed fails; the program goes on to the next.
TEST(Harness, ReadingNoWindowFailsTheTestAndNotTheProgram) {
    static Display* dpy;
    dpy = testenv::open_test_display();
    ASSERT_NE(dpy, nullptr);
    EXPECT_NONFATAL_FAILURE(testenv::read_pixel(dpy, 0, 0, 0), "no window to read from");
    XCloseDisplay(dpy);
}

// A hiding definition reaches the library's; a name nothing defines stops the
// program with that name, instead of a null call somewhere later.
TEST(Interpose, NextDefinitionIsTheLibrarysOrAnAbortNamingIt) {
    using Length = size_t (*)(const char*);
    const Length length = testenv::next_definition(Length{}, "strlen");
    EXPECT_EQ(length("segwatch"), 8u);
    EXPECT_DEATH(testenv::next_definition(Length{}, "segwatch_undefined_function"),
                 "segwatch_undefined_function");
}

// A wait that gives up says what it waited for and what there was instead.
TEST(Harness, WaitsThatGiveUpNameWhatTheyAwaited) {
    const std::string log = testenv::make_temp_dir() + "/run.csv";
    testenv::write_file(log, "timestamp,app,event,rx_bytes,tx_bytes\n");
    testenv::RunOptions opts;
    opts.program = "/bin/sh";
    testenv::SegwatchProcess run({"-c", "echo first line; echo oops >&2; exec sleep 30"}, opts);
    ASSERT_TRUE(run.wait_for_out("first line\n"));
    ASSERT_TRUE(run.wait_for_err("oops\n"));
    struct Case {
        const char* name;
        testenv::WaitResult result;
        std::vector<std::string> said;
    } cases[] = {
        {"a line",
         run.wait_for_out("second line", 0.2),
         {"gave up after 0.2 s waiting for 'second line' on standard output",
          "it holds 'first line\n'", "standard error 'oops\n'"}},
        {"a line twice",
         run.wait_for_err("oops", 0.2, 2),
         {"waiting for 2 times 'oops' on standard error", "it holds 'oops\n'"}},
        {"rows",
         testenv::wait_for_rows(log, "sample", 3, 0.2),
         {"gave up after 0.2 s waiting for 3 \"sample\" rows in " + log,
          "it holds 0: 'timestamp,app,event,rx_bytes,tx_bytes\n'"}},
        {"the end", run.wait_exit(0.2), {"waiting for the process to end", "'oops\n'"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(c.result);
        const testing::AssertionResult as_assertion = c.result;
        EXPECT_FALSE(as_assertion);
        for (const std::string& part : c.said)
            EXPECT_NE(std::string(as_assertion.message()).find(part), std::string::npos)
                << as_assertion.message();
    }
}

// Run only by the test below, as a child: makes a directory, says where and
// fails when asked to.
TEST(HarnessChild, DISABLED_MakesATempDir) {
    const std::string dir = testenv::make_temp_dir();
    testenv::write_file(dir + "/left behind", "x");
    std::filesystem::create_directories(dir + "/sub/dir");
    std::cout << "made " << dir << "\n";
    if (getenv("HARNESS_CHILD_FAILS")) ADD_FAILURE() << "failing as asked";
}

// A test's temporary directories go when it ends; one that failed keeps them
// and says where they are.
TEST(Harness, TempDirsGoWithTheirTestUnlessItFailed) {
    const std::string tmp = testenv::make_temp_dir();
    const struct {
        const char* name;
        bool fails;
    } cases[] = {{"passing", false}, {"failing", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testenv::RunOptions opts;
        opts.program = std::filesystem::read_symlink("/proc/self/exe");
        opts.env = {{"TMPDIR", tmp}};
        if (c.fails) opts.env.push_back({"HARNESS_CHILD_FAILS", "1"});
        const testenv::RunResult r =
            testenv::run_segwatch({"--gtest_filter=HarnessChild.DISABLED_MakesATempDir",
                                   "--gtest_also_run_disabled_tests"},
                                  opts);
        EXPECT_EQ(r.status, c.fails ? 1 : 0) << r.out;
        const size_t at = r.out.find("made " + tmp + "/segwatch-test-");
        ASSERT_NE(at, std::string::npos) << r.out;
        const std::string dir = r.out.substr(at + 5, r.out.find('\n', at) - at - 5);
        EXPECT_EQ(std::filesystem::exists(dir), c.fails);
        EXPECT_EQ(r.out.find("kept " + dir + ": ") != std::string::npos, c.fails) << r.out;
    }
}

// Run only by the test below, as children in this order: how often a wait
// looks at its condition, after a wait that gave up.
TEST(HarnessChild, DISABLED_WaitsAfterAFailedWait) {
    int looks = 0;
    const auto never = [&] {
        ++looks;
        return false;
    };
    EXPECT_TRUE(testenv::wait_until(never, 0.2)) << "failing as planned";
    looks = 0;
    const testenv::WaitResult next = testenv::wait_for("the next thing", never, 0.2);
    std::cout << "looks of the next wait: " << looks << ", " << next.failure << "\n";
    looks = 0;
    testenv::settle_until(never, 0.2);
    std::cout << "looks of the clean-up: " << looks << "\n";
}
TEST(HarnessChild, DISABLED_WaitsInTheNextTest) {
    int looks = 0;
    const auto never = [&] {
        ++looks;
        return false;
    };
    testenv::wait_until(never, 0.2);  // runs out, but the test goes on and passes
    looks = 0;
    testenv::wait_until(never, 0.2);
    std::cout << "looks in the next test: " << looks << "\n";
    std::cout << "a long wait in the next test: "
              << testenv::wait_for("something slow", never, 30).failure << "\n";
}

// Once a wait of a test gave up and the test failed, its later waits only
// look once and its clean-up waits as before; the next test waits again,
// up to a shorter limit.
TEST(Harness, AFailedWaitStopsItsTestAndShortensTheLaterTests) {
    testenv::RunOptions opts;
    opts.program = std::filesystem::read_symlink("/proc/self/exe");
    const testenv::RunResult r = testenv::run_segwatch(
        {"--gtest_filter=HarnessChild.DISABLED_Waits*", "--gtest_also_run_disabled_tests"}, opts);
    EXPECT_EQ(r.status, 1) << r.out;
    const auto looks = [&](const std::string& of) {
        const size_t at = r.out.find("looks " + of + ": ");
        return at == std::string::npos ? -1 : std::atoi(r.out.c_str() + at + of.size() + 8);
    };
    EXPECT_EQ(looks("of the next wait"), 1) << r.out;
    EXPECT_NE(r.out.find(", did not wait for the next thing: an earlier wait of this test gave up"),
              std::string::npos)
        << r.out;
    EXPECT_GT(looks("of the clean-up"), 1) << r.out;
    EXPECT_GT(looks("in the next test"), 1) << r.out;
    EXPECT_NE(r.out.find("a long wait in the next test: gave up after " +
                         std::to_string(static_cast<int>(testenv::wait_limit_after_failure_s)) +
                         " s waiting for something slow (cut from 30 s: an earlier test "
                         "failed waiting)\n"),
              std::string::npos)
        << r.out;
}

// Another client's windows come and go while the harness looks for one by
// its title: a window that went between the listing and the look is passed
// over, never the end of the test program.
TEST(Harness, FindsAWindowWhileOtherClientsWindowsComeAndGo) {
    testenv::XServer server = testenv::start_xvfb("320x240x24");
    ASSERT_GT(server.pid, 0);
    Display* dpy = XOpenDisplay(server.name.c_str());
    Display* other = XOpenDisplay(server.name.c_str());
    ASSERT_NE(dpy, nullptr);
    ASSERT_NE(other, nullptr);
    const Window steady = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 20, 20, 0, 0, 0);
    XStoreName(dpy, steady, "steady");
    XMapWindow(dpy, steady);
    XSync(dpy, False);

    std::atomic<bool> done{false};
    std::thread churn([&] {
        std::vector<Window> batch(64);
        while (!done) {
            for (Window& w : batch) {
                w = XCreateSimpleWindow(other, DefaultRootWindow(other), 0, 0, 5, 5, 0, 0, 0);
                XStoreName(other, w, "short-lived");
                // Below the one looked for, so that each walk reads them first.
                XLowerWindow(other, w);
                XMapWindow(other, w);
            }
            XSync(other, False);
            for (Window w : batch)
                XDestroyWindow(other, w);
            XSync(other, False);
        }
    });
    // Each walk reads every listed window's name; most of them are gone by
    // then.
    int found = 0, mapped = 0, absent = 0;
    for (int walk = 0; walk < 300; ++walk) {
        found += testenv::find_window(dpy, "steady") == steady;
        mapped += testenv::wait_for_window(dpy, "steady", 0) == steady;
        absent += testenv::find_window(dpy, "never made") == 0;
    }
    done = true;
    churn.join();
    EXPECT_EQ(found, 300);
    EXPECT_EQ(mapped, 300);
    EXPECT_EQ(absent, 300);
    XCloseDisplay(other);
    XCloseDisplay(dpy);
    testenv::stop_xvfb(server);
}

// Run only by the test below, as children: skipped cases of each kind.
TEST(HarnessChild, DISABLED_SkipsItself) {
    GTEST_SKIP() << "without valgrind";
}
TEST(HarnessChild, DISABLED_SkipsACase) {
    testenv::skip_case("root needs no sudo", "without root");
}
TEST(HarnessChild, DISABLED_SkipsEveryCaseThenItself) {
    testenv::skip_case("a mount", "without root: a tmpfs needs it\nto mount");
    GTEST_SKIP() << "no case could be set up here";
}
TEST(HarnessChild, DISABLED_SkipsNothing) {}

// Every skipped case is written down once, with its reason on one line: a
// test that named its cases is not counted again as a whole.
TEST(Harness, SkippedCasesAreWrittenDownForTheEndOfTheRun) {
    const std::string log = testenv::make_temp_dir() + "/skipped-cases.txt";
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    testenv::RunOptions opts;
    opts.program = self;
    opts.env = {{"SEGWATCH_SKIP_LOG", log}};
    const testenv::RunResult r = testenv::run_segwatch(
        {"--gtest_filter=HarnessChild.DISABLED_Skips*", "--gtest_also_run_disabled_tests"}, opts);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(testenv::read_file(log),
              self + "\tHarnessChild.DISABLED_SkipsItself\twithout valgrind\n" + self +
                  "\tHarnessChild.DISABLED_SkipsACase \"root needs no sudo\"\twithout root\n" +
                  self +
                  "\tHarnessChild.DISABLED_SkipsEveryCaseThenItself \"a mount\"\twithout root: a "
                  "tmpfs needs it to mount\n");
    EXPECT_NE(r.out.find("skipped HarnessChild.DISABLED_SkipsACase \"root needs no sudo\": without "
                         "root\n"),
              std::string::npos)
        << r.out;

    // Without a file to write to, nothing is written.
    opts.env.clear();
    opts.unset = {"SEGWATCH_SKIP_LOG"};
    std::filesystem::remove(log);
    EXPECT_EQ(testenv::run_segwatch({"--gtest_filter=HarnessChild.DISABLED_SkipsItself",
                                     "--gtest_also_run_disabled_tests"},
                                    opts)
                  .status,
              0);
    EXPECT_FALSE(std::filesystem::exists(log));
}

#include <gtest/gtest.h>

#include "support/harness.h"
#include "support/interpose.h"

#include <X11/Xutil.h>

#include <cstring>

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

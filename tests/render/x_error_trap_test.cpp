// Expected X errors are caught only inside a trap, only for the requests it
// names, and never at the cost of another thread's trap or of the handler
// that was in place.
#include <gtest/gtest.h>

#include "render/x_error_trap.h"
#include "support/harness.h"

#include <X11/Xproto.h>

#include <atomic>
#include <thread>

namespace {

// The threads below share connections with the test.
const bool threads_initialised = XInitThreads() != 0;

std::atomic<int> outer_errors{0};
int count_outer_error(Display*, XErrorEvent*) {
    ++outer_errors;
    return 0;
}

// A window partly off the screen: reading all of it is a BadMatch.
Window off_screen_window(Display* dpy) {
    const int screen = DefaultScreen(dpy);
    Window w = XCreateSimpleWindow(dpy, RootWindow(dpy, screen), DisplayWidth(dpy, screen) - 20, 10,
                                   100, 50, 0, 0, 0x808080);
    XMapWindow(dpy, w);
    XSync(dpy, False);
    return w;
}

XImage* read_all(Display* dpy, Drawable d) {
    return XGetImage(dpy, d, 0, 0, 100, 50, AllPlanes, ZPixmap);
}

class Trap : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(threads_initialised);
        dpy = testenv::open_test_display();
        ASSERT_NE(dpy, nullptr);
        before = XSetErrorHandler(count_outer_error);
        outer_errors = 0;
    }
    void TearDown() override {
        XSetErrorHandler(before);
        if (dpy) XCloseDisplay(dpy);
    }
    Display* dpy = nullptr;
    XErrorHandler before = nullptr;
};

TEST_F(Trap, CatchesOnlyTheErrorsItNames) {
    const Window window = off_screen_window(dpy);
    const Pixmap gone = XCreatePixmap(dpy, window, 4, 4, DefaultDepth(dpy, DefaultScreen(dpy)));
    XFreePixmap(dpy, gone);
    struct Case {
        const char* name;
        TrappedError errors[1];
        Drawable read;  // what is read back inside the trap
        bool caught;
    } cases[] = {
        {"the named request and error", {{X_GetImage, BadMatch}}, window, true},
        {"any error of the named request", {{X_GetImage, 0}}, gone, true},
        {"another error of the named request", {{X_GetImage, BadMatch}}, gone, false},
        {"another request", {{X_TranslateCoords, 0}}, window, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        outer_errors = 0;
        bool caught = false;
        {
            XErrorTrap trap(dpy, c.errors);
            EXPECT_EQ(read_all(dpy, c.read), nullptr);
            caught = trap.caught;
        }
        EXPECT_EQ(caught, c.caught);
        EXPECT_EQ(outer_errors, c.caught ? 0 : 1);
    }
    XDestroyWindow(dpy, window);
}

TEST_F(Trap, ErrorsBeforeAndAfterReachTheHandlerInPlace) {
    const Window window = off_screen_window(dpy);
    static constexpr TrappedError errors[] = {{X_GetImage, BadMatch}};
    EXPECT_EQ(read_all(dpy, window), nullptr);
    EXPECT_EQ(outer_errors, 1);
    {
        XErrorTrap trap(dpy, errors);
        EXPECT_EQ(read_all(dpy, window), nullptr);
        EXPECT_TRUE(trap.caught);
    }
    EXPECT_EQ(outer_errors, 1);
    EXPECT_EQ(read_all(dpy, window), nullptr);
    EXPECT_EQ(outer_errors, 2);
    EXPECT_EQ(XSetErrorHandler(count_outer_error), count_outer_error);
    XDestroyWindow(dpy, window);
}

// Two threads, each with its own connection, opening and closing traps as
// fast as they can: every expected error is caught by its own trap, none
// reaches the outer handler, and the outer handler is in place after.
TEST_F(Trap, TwoThreadsAtOnceLoseNothing) {
    Display* other = testenv::open_test_display();
    ASSERT_NE(other, nullptr);
    const Window windows[2] = {off_screen_window(dpy), off_screen_window(other)};
    Display* displays[2] = {dpy, other};
    std::atomic<int> missed{0};
    auto work = [&](int i) {
        static constexpr TrappedError errors[] = {{X_GetImage, BadMatch}};
        for (int n = 0; n < 400; ++n) {
            XErrorTrap trap(displays[i], errors);
            if (read_all(displays[i], windows[i]) || !trap.caught) ++missed;
        }
    };
    std::thread a(work, 0), b(work, 1);
    a.join();
    b.join();
    EXPECT_EQ(missed, 0);
    EXPECT_EQ(outer_errors, 0);
    EXPECT_EQ(read_all(dpy, windows[0]), nullptr);
    EXPECT_EQ(outer_errors, 1);
    XCloseDisplay(other);
}

// The same connection from two threads: the traps take turns.
TEST_F(Trap, TwoThreadsOnOneConnectionTakeTurns) {
    const Window window = off_screen_window(dpy);
    std::atomic<int> missed{0};
    auto work = [&] {
        static constexpr TrappedError errors[] = {{X_GetImage, BadMatch}};
        for (int n = 0; n < 400; ++n) {
            XErrorTrap trap(dpy, errors);
            if (read_all(dpy, window) || !trap.caught) ++missed;
        }
    };
    std::thread a(work), b(work);
    a.join();
    b.join();
    EXPECT_EQ(missed, 0);
    EXPECT_EQ(outer_errors, 0);
    XDestroyWindow(dpy, window);
}

}  // namespace

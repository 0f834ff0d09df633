// A fixture for the tests of the real binary's windows: a connection to the
// test server, segwatch started on it, keys and closes sent through it, and
// every window of the program gone before the next test.
#pragma once

#include <gtest/gtest.h>

#include "support/harness.h"

#include <X11/Xlib.h>

#include <memory>
#include <string>
#include <vector>

#include "app/x_properties.h"

namespace apptest {

inline const char* const main_title = "segwatch - deskware";
inline const char* const details_title = "segwatch - details";
inline const char* const namespaces_title = "segwatch - namespaces";
inline const char* const fleet_title = "segwatch - fleet";
inline const char* const font_name = "-misc-fixed-medium-r-normal--13-*";

// Drawn by the test: text of the default style in a one-line label of the
// plain look, on white.
inline std::vector<unsigned long> expected_label(Display* dpy, int w, int h,
                                                 const std::string& text) {
    XFontStruct* font = XLoadQueryFont(dpy, font_name);
    EXPECT_NE(font, nullptr);
    if (!font) return {};
    const int baseline = (h - (font->ascent + font->descent + 2)) / 2 + font->ascent;
    Pixmap pm = XCreatePixmap(dpy, DefaultRootWindow(dpy), static_cast<unsigned>(w),
                              static_cast<unsigned>(h),
                              static_cast<unsigned>(DefaultDepth(dpy, DefaultScreen(dpy))));
    GC gc = XCreateGC(dpy, pm, 0, nullptr);
    XSetForeground(dpy, gc, 0xFFFFFF);
    XFillRectangle(dpy, pm, gc, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h));
    XSetFont(dpy, gc, font->fid);
    XSetForeground(dpy, gc, 0x141414);
    XDrawString(dpy, pm, gc, 2, baseline, text.c_str(), static_cast<int>(text.size()));
    std::vector<unsigned long> px = testenv::read_area(dpy, pm, 0, 0, w, h);
    XFreeGC(dpy, gc);
    XFreePixmap(dpy, pm);
    XFreeFont(dpy, font);
    return px;
}

// A window can go between the listing of the windows and the reading of
// its names: that window is then no longer there, which is no fault of the
// test.
inline int ignore_gone_windows(Display*, XErrorEvent* e) {
    if (e->error_code == BadWindow) return 0;
    ADD_FAILURE() << "X error " << static_cast<int>(e->error_code) << " of request "
                  << static_cast<int>(e->request_code);
    return 0;
}

class AppWindowsTest : public testing::Test {
protected:
    void SetUp() override {
        dpy = testenv::open_test_display();
        ASSERT_NE(dpy, nullptr);
        previous_handler = XSetErrorHandler(ignore_gone_windows);
    }
    void TearDown() override {
        stop();
        if (dpy) XCloseDisplay(dpy);
        XSetErrorHandler(previous_handler);
    }

    void start(const std::vector<std::string>& args = {}, const testenv::RunOptions& opts = {}) {
        proc = std::make_unique<testenv::SegwatchProcess>(args, opts);
        main_win = testenv::wait_for_window(dpy, main_title);
        ASSERT_NE(main_win, 0u) << proc->err();
        ASSERT_TRUE(proc->wait_for_out("established connections\n")) << proc->err();
    }
    // Ends the program and waits until none of its windows is left.
    void stop() {
        proc.reset();
        if (!dpy) return;
        testenv::wait_until([&] {
            for (const char* title : {main_title, details_title, namespaces_title, fleet_title})
                if (testenv::find_window(dpy, title)) return false;
            return true;
        });
    }

    void key_at(int x, int y, unsigned long keysym) {
        testenv::move_pointer(dpy, x, y);
        testenv::press_key(dpy, keysym);
    }
    // The key at (x, y) opens the window of this title.
    Window open_by_key(int x, int y, unsigned long keysym, const char* title) {
        key_at(x, y, keysym);
        const Window w = testenv::wait_for_window(dpy, title);
        EXPECT_NE(w, 0u) << proc->err();
        return w;
    }

    // The window of `title` went, the program and its main window (and the
    // window of `also_open`) stayed.
    testing::AssertionResult closed_alone(const char* title, const char* also_open = nullptr) {
        if (!testenv::wait_until([&] { return !testenv::find_window(dpy, title); }))
            return testing::AssertionFailure() << title << " stayed";
        if (proc->exited()) return testing::AssertionFailure() << "segwatch ended";
        if (testenv::wait_for_window(dpy, main_title, 1.0) != main_win)
            return testing::AssertionFailure() << "the main window went";
        if (also_open && !testenv::wait_for_window(dpy, also_open, 1.0))
            return testing::AssertionFailure() << also_open << " went";
        return testing::AssertionSuccess();
    }

    // The window carries the main window's identity with its own title and
    // role, and asks for the close request alone.
    void expect_identity(Window w, const char* title, const char* role) {
        EXPECT_EQ(property_text(dpy, w, "WM_NAME"), title);
        EXPECT_EQ(property_text(dpy, w, "_NET_WM_NAME"), title);
        EXPECT_EQ(property_text(dpy, w, "WM_WINDOW_ROLE"), role);
        EXPECT_EQ(property_text(dpy, main_win, "WM_WINDOW_ROLE"), "");
        for (const char* same : {"WM_CLASS", "WM_CLIENT_MACHINE", "_NET_WM_PID", "_NET_WM_ICON"}) {
            EXPECT_EQ(property_text(dpy, w, same), property_text(dpy, main_win, same)) << same;
            EXPECT_NE(property_text(dpy, w, same), "") << same;
        }
        Atom* protocols = nullptr;
        int n = 0;
        ASSERT_TRUE(XGetWMProtocols(dpy, w, &protocols, &n));
        EXPECT_EQ(n, 1);
        if (n > 0) {
            EXPECT_EQ(protocols[0], XInternAtom(dpy, "WM_DELETE_WINDOW", False));
        }
        XFree(protocols);
    }

    // A sample line more than now: the main window goes on.
    testing::AssertionResult samples_go_on() {
        const int now = testenv::count_of(proc->out(), "] retrans ");
        return testenv::wait_for(
            "another sample", [&] { return testenv::count_of(proc->out(), "] retrans ") > now; });
    }

    Display* dpy = nullptr;
    XErrorHandler previous_handler = nullptr;
    Window main_win = 0;
    std::unique_ptr<testenv::SegwatchProcess> proc;
};

}  // namespace apptest

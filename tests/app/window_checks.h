// What the tests of the program's windows read of them through the server:
// their properties, their stacking, and a one-line label as it should look.
#pragma once

#include <gtest/gtest.h>

#include "support/harness.h"

#include <X11/Xlib.h>

#include <memory>
#include <string>
#include <vector>

namespace apptest {

inline const char* const font_name = "-misc-fixed-medium-r-normal--13-*";

inline std::string property_text(Display* dpy, Window w, const char* name) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string out;
    if (XGetWindowProperty(dpy, w, XInternAtom(dpy, name, False), 0, 1 << 20, False,
                           AnyPropertyType, &type, &format, &count, &after, &data) == Success &&
        data) {
        const size_t bytes = format == 32 ? count * sizeof(long) : count * (format / 8);
        out.assign(reinterpret_cast<const char*>(data), bytes);
    }
    if (data) XFree(data);
    return out;
}

// The top-level windows from bottom to top.
inline std::vector<Window> stacking(Display* dpy) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    std::vector<Window> out;
    if (XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &children, &n)) {
        out.assign(children, children + n);
        XFree(children);
    }
    return out;
}

inline bool above(Display* dpy, Window upper, Window lower) {
    const std::vector<Window> order = stacking(dpy);
    int u = -1, l = -1;
    for (size_t i = 0; i < order.size(); ++i) {
        if (order[i] == upper) u = static_cast<int>(i);
        if (order[i] == lower) l = static_cast<int>(i);
    }
    return u >= 0 && l >= 0 && u > l;
}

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

// A window can go between the listing of the windows and the
// reading of its names: that window is then no longer there, which is no
// fault of the test.
inline int ignore_gone_windows(Display*, XErrorEvent* e) {
    if (e->error_code == BadWindow) return 0;
    ADD_FAILURE() << "X error " << static_cast<int>(e->error_code) << " of request "
                  << static_cast<int>(e->request_code);
    return 0;
}

inline const char* const main_title = "segwatch - deskware";

// A test of the real binary's window beside the main one, titled
// window_title: each test starts the program, and its end waits until both
// windows are gone.
class WindowTest : public testing::Test {
protected:
    explicit WindowTest(const char* title) : window_title(title) {}
    void SetUp() override {
        dpy = testenv::open_test_display();
        ASSERT_NE(dpy, nullptr);
        previous_handler = XSetErrorHandler(ignore_gone_windows);
    }
    void TearDown() override {
        proc.reset();
        if (dpy) {
            testenv::wait_until([&] {
                return !testenv::find_window(dpy, main_title) &&
                       !testenv::find_window(dpy, window_title);
            });
            XCloseDisplay(dpy);
        }
        XSetErrorHandler(previous_handler);
    }

    // It closed, the program and its main window still there.
    testing::AssertionResult closed_alone() {
        if (!testenv::wait_until([&] { return !testenv::find_window(dpy, window_title); }))
            return testing::AssertionFailure() << window_title << " stayed";
        if (proc->exited()) return testing::AssertionFailure() << "segwatch ended";
        if (testenv::wait_for_window(dpy, main_title, 1.0) != main_win)
            return testing::AssertionFailure() << "the main window went";
        return testing::AssertionSuccess();
    }

    // A sample line more than now: the main window goes on.
    testing::AssertionResult samples_go_on() {
        const int now = testenv::count_of(proc->out(), "] retrans ");
        return testenv::wait_for(
            "another sample", [&] { return testenv::count_of(proc->out(), "] retrans ") > now; });
    }

    const char* window_title;
    Display* dpy = nullptr;
    XErrorHandler previous_handler = nullptr;
    Window main_win = 0;
    std::unique_ptr<testenv::SegwatchProcess> proc;
};

}  // namespace apptest

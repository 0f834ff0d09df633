// A mapped 960x680 window on the test server with the main window built in
// it, shared by every test of one executable.
#pragma once

#include <gtest/gtest.h>

#include "support/harness.h"

#include <X11/Xlib.h>

#include "app/main_window.h"

namespace apptest {

struct TestWindow {
    Display* display = nullptr;
    Window window = 0;
};

// Built once per process: the widgets live as long as the program would.
inline TestWindow& main_window_under_test() {
    static TestWindow tw = [] {
        TestWindow t;
        t.display = testenv::open_test_display();
        if (!t.display) return t;
        int screen = DefaultScreen(t.display);
        t.window =
            XCreateSimpleWindow(t.display, RootWindow(t.display, screen), 0, 0, 960, 680, 0,
                                BlackPixel(t.display, screen), WhitePixel(t.display, screen));
        XSelectInput(t.display, t.window, ExposureMask);
        XMapWindow(t.display, t.window);
        // Drawing before the window is viewable would be lost.
        XEvent ev;
        XWindowEvent(t.display, t.window, ExposureMask, &ev);
        build_main_window(t.display, screen, t.window, DefaultGC(t.display, screen));
        return t;
    }();
    return tw;
}

}  // namespace apptest

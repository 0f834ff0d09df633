// segwatch's window on the test server, mapped, built and drawn once, shared
// by every test of one executable.
#pragma once

#include <gtest/gtest.h>

#include "support/harness.h"

#include <X11/Xlib.h>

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
        t.window = testenv::show_main_window(t.display, 0);
        return t;
    }();
    return tw;
}

}  // namespace apptest

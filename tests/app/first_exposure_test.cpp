// A window manager that holds segwatch's window back before it shows it: a
// set-up that must see the first frame waits for the window to be shown, and
// then the window holds the whole frame, for any connection that looks.
#include <gtest/gtest.h>

#include "support/harness.h"

#include <X11/Xlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "app/main_window.h"
#include "frame/options.h"
#include "render/render_mode.h"

namespace {

// The set-up runs on a thread of its own while the test manages the windows.
const bool threads_initialised = XInitThreads() != 0;

struct Program {
    Display* display = nullptr;
    Window window = 0;
    std::atomic<bool> mapped{false};
    std::atomic<bool> drawn{false};
};

TEST(FirstExposure, WaitsWhileAWindowManagerHoldsTheWindowThenShowsTheWholeFrame) {
    ASSERT_TRUE(threads_initialised);
    ASSERT_EQ(testenv::parse_segwatch_words({"segwatch"}), ParseOutcome::proceed);
    Display* manager = testenv::open_test_display();
    ASSERT_NE(manager, nullptr);
    XSelectInput(manager, DefaultRootWindow(manager), SubstructureRedirectMask);
    XSync(manager, False);

    // Shared, not on this stack: a set-up that never returns outlives the test.
    auto s = std::make_shared<Program>();
    s->display = testenv::open_test_display();
    ASSERT_NE(s->display, nullptr);
    std::thread program([s] {
        s->window = open_main_window(s->display, DefaultScreen(s->display), 0);
        s->mapped = true;
        draw_first_exposure(s->display, s->window);
        s->drawn = true;
    });

    Window requested = 0;
    ASSERT_TRUE(testenv::wait_until([&] {
        while (XPending(manager)) {
            XEvent e;
            XNextEvent(manager, &e);
            if (e.type == MapRequest) requested = e.xmaprequest.window;
        }
        return requested != 0 && s->mapped;
    })) << "no map request";
    // Time for a set-up that does not wait to draw into the hidden window.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(s->drawn) << "drew before the window was shown";
    XMapWindow(manager, requested);
    XSync(manager, False);
    if (!testenv::wait_until([&] { return s->drawn.load(); })) {
        ADD_FAILURE() << "the first exposure was never served";
        program.detach();
        XCloseDisplay(manager);
        return;
    }
    program.join();
    ASSERT_EQ(s->window, requested);

    // The frame, read through the manager's connection beside what the
    // window shows of it.
    ASSERT_NE(frame_snapshot.pixmap, 0u) << "no frame drawn";
    XWindowAttributes wa;
    ASSERT_TRUE(XGetWindowAttributes(manager, requested, &wa));
    const int w = std::min(frame_snapshot.width, wa.width);
    const int h = std::min(frame_snapshot.height, wa.height);
    const std::vector<unsigned long> frame =
        testenv::read_area(manager, frame_snapshot.pixmap, 0, 0, w, h);
    const std::vector<unsigned long> shown = testenv::read_area(manager, requested, 0, 0, w, h);
    ASSERT_EQ(shown.size(), frame.size());
    int differ = 0, first_x = -1, first_y = -1;
    for (size_t i = 0; i < frame.size(); ++i) {
        if (frame[i] == shown[i]) continue;
        if (differ++ == 0) {
            first_x = static_cast<int>(i) % w;
            first_y = static_cast<int>(i) / w;
        }
    }
    EXPECT_EQ(differ, 0) << "first at " << first_x << "," << first_y;

    XSelectInput(manager, DefaultRootWindow(manager), NoEventMask);
    XCloseDisplay(manager);
    XCloseDisplay(s->display);
}

}  // namespace

// Two windows through the one frame pipeline, each with its own frame.
#include <gtest/gtest.h>

#include "render/frame_in_use.h"
#include "render/render_mode.h"
#include "support/harness.h"

#include <string>
#include <vector>

namespace {

constexpr unsigned long red = 0xff0000, blue = 0x0000ff, green = 0x00ff00;
constexpr unsigned long background = 0x102030;
constexpr int w = 120, h = 90;

// The global frame_snapshot serves the first window, and second_frame takes its place while a
// FrameInUse is in scope. The tests draw through the frame pipeline and read window pixels back to
// see which frame was used.
struct TwoWindows : testing::Test {
    void SetUp() override {
        frame_snapshot = FrameSnapshot{};
        dpy = testenv::open_test_display();
        ASSERT_NE(dpy, nullptr);
        // The second window starts at x = 300, well past the first one's right edge at 130, so
        // neither hides pixels of the other.
        for (Window* win : {&first, &second}) {
            *win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), win == &first ? 10 : 300, 10, w,
                                       h, 0, 0, background);
            XMapWindow(dpy, *win);
        }
        // Mapping takes effect later, and drawing into a window that is not yet viewable is lost.
        ASSERT_TRUE(testenv::wait_until([&] { return viewable(first) && viewable(second); }));
        gc = XCreateGC(dpy, first, 0, nullptr);
        second_frame.display = dpy;
    }
    void TearDown() override {
        if (!dpy) return;
        XFreeGC(dpy, gc);
        XDestroyWindow(dpy, first);
        XDestroyWindow(dpy, second);
        XCloseDisplay(dpy);
        // Closing the connection frees the pixmap on the server, so the global must not go on
        // naming it.
        frame_snapshot = FrameSnapshot{};
    }
    bool viewable(Window win) {
        XWindowAttributes a;
        return XGetWindowAttributes(dpy, win, &a) && a.map_state == IsViewable;
    }
    void fill(Drawable d, unsigned long colour) {
        XSetForeground(dpy, gc, colour);
        XFillRectangle(dpy, d, gc, 0, 0, w, h);
        XSync(dpy, False);
    }
    void draw(Window win, unsigned long colour) {
        // begin_frame returns the drawable to fill, and present_frame then brings the result to
        // the window.
        fill(begin_frame(dpy, win, w, h, background), colour);
        present_frame(dpy, win);
    }
    bool shows(Window win, unsigned long colour) {
        XSync(dpy, False);
        for (unsigned long p : testenv::read_area(dpy, win, 0, 0, w, h))
            if (p != colour) return false;
        return true;
    }

    Display* dpy = nullptr;
    Window first = 0, second = 0;
    GC gc = nullptr;
    FrameSnapshot second_frame;
};

TEST_F(TwoWindows, EachKeepsItsFrameAndIsServedFromIt) {
    set_render_mode(RenderMode::Retained);
    draw(first, red);
    const Pixmap first_pixmap = frame_snapshot.pixmap;
    // Repeated, so that going back and forth is shown to keep the first window's pixmap and not
    // replace it on a later switch.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        {
            FrameInUse in_use(second_frame);
            draw(second, blue);
        }
        EXPECT_EQ(frame_snapshot.pixmap, first_pixmap) << "the first window's frame was made anew";
        EXPECT_EQ(frame_snapshot.window, first);
        draw(first, red);
    }
    // Both windows lose their pixels; each exposure is served from its frame.
    fill(first, green);
    // These fills go straight to the windows and leave the frames alone, so any green found later
    // means a repaint did not happen.
    fill(second, green);
    EXPECT_TRUE(repaint_from_snapshot(dpy, first, 0, 0, w, h));
    {
        FrameInUse in_use(second_frame);
        EXPECT_TRUE(repaint_from_snapshot(dpy, second, 0, 0, w, h));
    }
    EXPECT_TRUE(shows(first, red));
    EXPECT_TRUE(shows(second, blue));
    // A capture of either reads its own last frame.
    CompletedFrame frame;
    ASSERT_TRUE(completed_frame(first, frame));
    EXPECT_EQ(frame.pixmap, first_pixmap);
    // Found by window, with no FrameInUse in scope.
    ASSERT_TRUE(completed_frame(second, frame));
    EXPECT_EQ(frame.pixmap, second_frame.pixmap);
    forget_completed_frame(second);
    EXPECT_FALSE(completed_frame(second, frame));
    EXPECT_TRUE(completed_frame(first, frame));
    // The second's frame is its own to free.
    XFreePixmap(dpy, second_frame.pixmap);
    XFreeGC(dpy, second_frame.gc);
}

}  // namespace

// Two windows through the one frame pipeline, each with its own frame.
#include <gtest/gtest.h>

#include "render/render_mode.h"
#include "support/harness.h"

#include <string>
#include <vector>

namespace {

constexpr unsigned long red = 0xff0000, blue = 0x0000ff, green = 0x00ff00;
constexpr unsigned long background = 0x102030;
constexpr int w = 120, h = 90;

// The first window goes through the overloads that take no frame and use the global
// frame_snapshot; the second passes second_frame each time. A mix-up between the two shows as a
// wrong pixmap, window or colour.
struct TwoWindows : testing::Test {
    void SetUp() override {
        // The global outlives a test, so it is emptied here and again in TearDown; its pixmap ID
        // means nothing on another connection.
        frame_snapshot = FrameSnapshot{};
        dpy = testenv::open_test_display();
        ASSERT_NE(dpy, nullptr);
        for (Window* win : {&first, &second}) {
            *win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), win == &first ? 10 : 300, 10, w,
                                       h, 0, 0, background);
            XMapWindow(dpy, *win);
        }
        // Mapping is asynchronous, and drawing to a window that is not yet viewable is lost.
        ASSERT_TRUE(testenv::wait_until([&] { return viewable(first) && viewable(second); }));
        // Made for the first window but used on the second too, which X allows because both share
        // a root and depth.
        gc = XCreateGC(dpy, first, 0, nullptr);
        second_frame.display = dpy;
    }
    void TearDown() override {
        // TearDown runs even when an assertion in SetUp fails, so the display may be null.
        if (!dpy) return;
        XFreeGC(dpy, gc);
        XDestroyWindow(dpy, first);
        XDestroyWindow(dpy, second);
        XCloseDisplay(dpy);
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
        fill(begin_frame(dpy, win, w, h, background), colour);
        present_frame(dpy, win);
    }
    // The second window through its own frame, in parts: a fill, then the
    // upper half cleared through the pipeline, as a window clears its ground.
    void draw_second(unsigned long colour) {
        const Drawable target = begin_frame(second_frame, dpy, second, w, h, background);
        // Order matters: the fill covers rows 0 to 89, then the clear puts the background back
        // over rows 0 to 44.
        const std::vector<FramePart> parts = {
            FramePart{Rect{0, 0, w, h}, colour, [&, target, colour] { fill(target, colour); },
                      Rect{}},
            FramePart{Rect{0, 0, w, h / 2}, colour, [&] { clear_frame_area(dpy, 0, 0, w, h / 2); },
                      Rect{}}};
        draw_frame_parts(second_frame, dpy, gc, 0, parts);
        present_frame(second_frame, dpy, second);
    }
    // The row at bottom is left out, so 0 to h / 2 and h / 2 to h meet at row 45 without overlap.
    bool shows(Window win, unsigned long colour, int top = 0, int bottom = h) {
        XSync(dpy, False);
        for (unsigned long p : testenv::read_area(dpy, win, 0, top, w, bottom - top))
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
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // Rounds 0 and 1 repeat the same green parts; round 2 changes the colour, so blue below
        // can only come from the last frame.
        draw_second(round == 2 ? blue : green);
        EXPECT_EQ(frame_snapshot.pixmap, first_pixmap) << "the first window's frame was made anew";
        EXPECT_EQ(frame_snapshot.window, first);
        draw(first, red);
    }
    // Both windows lose their pixels; each exposure is served from its frame.
    fill(first, green);
    // These fills go straight to the windows, past begin_frame, and green is a colour neither last
    // frame holds.
    fill(second, green);
    EXPECT_TRUE(repaint_from_snapshot(dpy, first, 0, 0, w, h));
    EXPECT_FALSE(repaint_from_snapshot(dpy, second, 0, 0, w, h)) << "not the first's frame";
    EXPECT_TRUE(repaint_from_snapshot(second_frame, dpy, second, 0, 0, w, h));
    EXPECT_TRUE(shows(first, red));
    EXPECT_TRUE(shows(second, background, 0, h / 2));
    EXPECT_TRUE(shows(second, blue, h / 2, h));
    // A capture of either reads its own last frame.
    CompletedFrame frame;
    ASSERT_TRUE(completed_frame(first, frame));
    EXPECT_EQ(frame.pixmap, first_pixmap);
    ASSERT_TRUE(completed_frame(second, frame));
    EXPECT_EQ(frame.pixmap, second_frame.pixmap);
    // Forgotten before its pixmap is freed below, and the first window's entry must survive.
    forget_completed_frame(second);
    EXPECT_FALSE(completed_frame(second, frame));
    EXPECT_TRUE(completed_frame(first, frame));
    // The second's frame is its own to free.
    XFreePixmap(dpy, second_frame.pixmap);
    XFreeGC(dpy, second_frame.gc);
}

}  // namespace

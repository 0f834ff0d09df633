#include <gtest/gtest.h>

#include "render/render_mode.h"
#include "support/harness.h"

#include <functional>
#include <string>
#include <vector>

namespace {

constexpr unsigned long red = 0xff0000;
constexpr unsigned long blue = 0x0000ff;
constexpr int win_w = 200;
constexpr int win_h = 150;

// A mapped window on the private server and a fresh snapshot record.
class Snapshot : public testing::Test {
protected:
    void SetUp() override {
        frame_snapshot = FrameSnapshot{};
        dpy = testenv::open_test_display();
        ASSERT_NE(dpy, nullptr);
        const std::string title = std::string("snapshot ") +
                                  testing::UnitTest::GetInstance()->current_test_info()->name();
        win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 10, 10, win_w, win_h, 0, 0, 0);
        XStoreName(dpy, win, title.c_str());
        XMapWindow(dpy, win);
        ASSERT_EQ(testenv::wait_until([&] { return viewable(); }), true);
        gc = XCreateGC(dpy, win, 0, nullptr);
    }
    void TearDown() override {
        if (dpy) {
            XFreeGC(dpy, gc);
            XDestroyWindow(dpy, win);
            XCloseDisplay(dpy);
        }
        frame_snapshot = FrameSnapshot{};
    }

    bool viewable() {
        XWindowAttributes a;
        return XGetWindowAttributes(dpy, win, &a) && a.map_state == IsViewable;
    }
    void fill(unsigned long colour) {
        XSetForeground(dpy, gc, colour);
        XFillRectangle(dpy, win, gc, 0, 0, 4000, 4000);
        XSync(dpy, False);
    }
    // The first Expose fails and the full redraw's present takes the snapshot.
    void take_red_snapshot() {
        fill(red);
        ASSERT_FALSE(repaint_from_snapshot(dpy, win, 0, 0, win_w, win_h));
        present_frame(dpy, win);
        ASSERT_TRUE(frame_snapshot.valid);
        ASSERT_NE(frame_snapshot.pixmap, 0u);
    }
    // Every pixel of the window is red inside the predicate, blue outside.
    void expect_red_where(const std::function<bool(int, int)>& inside, int w = win_w,
                          int h = win_h) {
        const std::vector<unsigned long> px = testenv::read_area(dpy, win, 0, 0, w, h);
        int wrong = 0;
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                const unsigned long want = inside(x, y) ? red : blue;
                if (px[static_cast<size_t>(y * w + x)] != want && wrong++ < 5) {
                    ADD_FAILURE() << "pixel " << x << "," << y << " is " << std::hex
                                  << px[static_cast<size_t>(y * w + x)] << " want " << want;
                }
            }
        }
        EXPECT_EQ(wrong, 0);
    }

    Display* dpy = nullptr;
    Window win = 0;
    GC gc = nullptr;
};

TEST_F(Snapshot, ImmediateNeverTakesOne) {
    set_render_mode(RenderMode::Immediate);
    fill(red);
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(repaint_from_snapshot(dpy, win, 0, 0, win_w, win_h));
        present_frame(dpy, win);
    }
    EXPECT_TRUE(frame_snapshot.exposed_once);
    EXPECT_EQ(frame_snapshot.pixmap, 0u);
    EXPECT_FALSE(frame_snapshot.valid);
}

TEST_F(Snapshot, NoneBeforeTheFirstExposeThenOneOfTheWindowSize) {
    set_render_mode(RenderMode::Retained);
    fill(red);
    present_frame(dpy, win);
    EXPECT_EQ(frame_snapshot.pixmap, 0u);

    take_red_snapshot();
    EXPECT_EQ(frame_snapshot.window, win);
    EXPECT_EQ(frame_snapshot.width, win_w);
    EXPECT_EQ(frame_snapshot.height, win_h);

    fill(blue);
    EXPECT_TRUE(repaint_from_snapshot(dpy, win, 5, 5, 1, 1));
    expect_red_where([](int, int) { return true; });
}

TEST_F(Snapshot, DirtyCopiesOnlyTheClippedRectangle) {
    set_render_mode(RenderMode::Dirty);
    take_red_snapshot();
    struct Case {
        int x, y, w, h;
        int x0, y0, x1, y1;  // what must come back
    };
    const Case cases[] = {
        {10, 10, 50, 20, 10, 10, 60, 30},
        {180, 100, 50, 20, 180, 100, 200, 120},  // past the right edge
        {-20, -5, 30, 15, 0, 0, 10, 10},         // before the origin
        {190, 140, 1000, 1000, 190, 140, 200, 150},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << "," << c.y << " " << c.w << "x" << c.h);
        fill(blue);
        EXPECT_TRUE(repaint_from_snapshot(dpy, win, c.x, c.y, c.w, c.h));
        expect_red_where(
            [&](int x, int y) { return x >= c.x0 && x < c.x1 && y >= c.y0 && y < c.y1; });
    }
}

TEST_F(Snapshot, DirtyExposeOutsideCopiesNothingButSucceeds) {
    set_render_mode(RenderMode::Dirty);
    take_red_snapshot();
    fill(blue);
    EXPECT_TRUE(repaint_from_snapshot(dpy, win, 300, 20, 10, 10));
    EXPECT_TRUE(repaint_from_snapshot(dpy, win, -50, -50, 50, 50));
    expect_red_where([](int, int) { return false; });
}

TEST_F(Snapshot, DirtyEmptyRectangleAndRetainedCopyEverything) {
    set_render_mode(RenderMode::Dirty);
    take_red_snapshot();
    fill(blue);
    EXPECT_TRUE(repaint_from_snapshot(dpy, win, 10, 10, 0, 5));
    expect_red_where([](int, int) { return true; });

    set_render_mode(RenderMode::Retained);
    fill(blue);
    EXPECT_TRUE(repaint_from_snapshot(dpy, win, 10, 10, 5, 5));
    expect_red_where([](int, int) { return true; });
}

TEST_F(Snapshot, PresentRefreshesTheExistingPixmap) {
    set_render_mode(RenderMode::Retained);
    take_red_snapshot();
    const Pixmap first = frame_snapshot.pixmap;
    fill(blue);
    present_frame(dpy, win);  // the blue frame is now the last complete one
    EXPECT_EQ(frame_snapshot.pixmap, first);
    fill(red);
    EXPECT_TRUE(repaint_from_snapshot(dpy, win, 0, 0, win_w, win_h));
    expect_red_where([](int, int) { return false; });
}

TEST_F(Snapshot, ResizeInvalidatesAndNextPresentMatchesTheNewSize) {
    set_render_mode(RenderMode::Retained);
    take_red_snapshot();
    const int new_w = 260, new_h = 190;
    XResizeWindow(dpy, win, new_w, new_h);
    XSync(dpy, False);
    ASSERT_TRUE(testenv::wait_until([&] {
        XWindowAttributes a;
        return XGetWindowAttributes(dpy, win, &a) && a.width == new_w && a.height == new_h;
    }));

    EXPECT_FALSE(repaint_from_snapshot(dpy, win, 0, 0, new_w, new_h));
    EXPECT_FALSE(frame_snapshot.valid);
    EXPECT_FALSE(repaint_from_snapshot(dpy, win, 0, 0, new_w, new_h));

    fill(red);
    present_frame(dpy, win);
    EXPECT_TRUE(frame_snapshot.valid);
    EXPECT_EQ(frame_snapshot.width, new_w);
    EXPECT_EQ(frame_snapshot.height, new_h);
    Window root;
    int gx, gy;
    unsigned gw = 0, gh = 0, border, depth;
    ASSERT_TRUE(
        XGetGeometry(dpy, frame_snapshot.pixmap, &root, &gx, &gy, &gw, &gh, &border, &depth));
    EXPECT_EQ(gw, static_cast<unsigned>(new_w));
    EXPECT_EQ(gh, static_cast<unsigned>(new_h));
    EXPECT_EQ(depth, static_cast<unsigned>(DefaultDepth(dpy, DefaultScreen(dpy))));

    fill(blue);
    EXPECT_TRUE(repaint_from_snapshot(dpy, win, 0, 0, new_w, new_h));
    expect_red_where([](int, int) { return true; }, new_w, new_h);
}

TEST_F(Snapshot, UnmappedWindowKeepsThePreviousSnapshot) {
    set_render_mode(RenderMode::Retained);
    take_red_snapshot();
    XUnmapWindow(dpy, win);
    XSync(dpy, False);
    ASSERT_TRUE(testenv::wait_until([&] { return !viewable(); }));
    present_frame(dpy, win);
    XMapWindow(dpy, win);
    XSync(dpy, False);
    ASSERT_TRUE(testenv::wait_until([&] { return viewable(); }));
    fill(blue);
    EXPECT_TRUE(frame_snapshot.valid);
    EXPECT_TRUE(repaint_from_snapshot(dpy, win, 0, 0, win_w, win_h));
    expect_red_where([](int, int) { return true; });
}

TEST_F(Snapshot, AnotherWindowIsNeverServedFromIt) {
    set_render_mode(RenderMode::Retained);
    take_red_snapshot();
    Window other = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 300, 10, win_w, win_h, 0, 0, 0);
    XMapWindow(dpy, other);
    XSync(dpy, False);
    EXPECT_FALSE(repaint_from_snapshot(dpy, other, 0, 0, win_w, win_h));
    XDestroyWindow(dpy, other);
}

}  // namespace

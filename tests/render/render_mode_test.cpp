/*
 * Checks how the render modes take a redraw to the window, by drawing on a real X display and
 * reading the pixels back. A frame runs from begin_frame, which returns the drawable to draw on,
 * through the drawing to present_frame: Immediate gets the window itself, Dirty and Retained a
 * pixmap that the present copies to it. An exposure is imitated by painting over the window and
 * calling repaint_from_snapshot. The render mode and frame_snapshot are global state shared with
 * the code under test; the fixture resets the snapshot around every test, but each test has to
 * choose its own mode.
 */
#include <gtest/gtest.h>

#include "render/render_mode.h"
#include "support/harness.h"

#include <functional>
#include <string>
#include <vector>

namespace {

// Raw pixel values, given to X unchanged and compared with what is read back. They all differ, so
// a wrong pixel tells which drawing step left it there.
constexpr unsigned long red = 0xff0000;
constexpr unsigned long blue = 0x0000ff;
constexpr unsigned long green = 0x00ff00;
constexpr unsigned long background = 0x102030;
// The case tables below write the right and bottom edges out as 200 and 150, so they have to
// change together with these two.
constexpr int win_w = 200;
constexpr int win_h = 150;

// A mapped window on the private server and a fresh frame record.
class Frame : public testing::Test {
protected:
    void SetUp() override {
        frame_snapshot = FrameSnapshot{};
        dpy = testenv::open_test_display();
        // A failed assertion here skips the test body, but googletest still runs TearDown, which
        // therefore checks dpy.
        ASSERT_NE(dpy, nullptr);
        const std::string title =
            std::string("frame ") + testing::UnitTest::GetInstance()->current_test_info()->name();
        // The server paints this background pixel wherever the window is cleared or grows; the
        // resize test counts on finding it outside the frame.
        win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 10, 10, win_w, win_h, 0, 0,
                                  background);
        XStoreName(dpy, win, title.c_str());
        XMapWindow(dpy, win);
        // Mapping is asynchronous and X discards drawing on a window that is not viewable, so no
        // test may draw before this holds.
        ASSERT_EQ(testenv::wait_until([&] { return viewable(); }), true);
        // The same GC also draws on the frame pixmap, which X allows only when the pixmap has the
        // window's depth and root.
        gc = XCreateGC(dpy, win, 0, nullptr);
    }
    void TearDown() override {
        if (dpy) {
            XFreeGC(dpy, gc);
            XDestroyWindow(dpy, win);
            XCloseDisplay(dpy);
        }
        // Closing the display destroys the pixmaps created through it, so an id left in the record
        // would be stale for the next test.
        frame_snapshot = FrameSnapshot{};
    }

    bool viewable() {
        XWindowAttributes a;
        return XGetWindowAttributes(dpy, win, &a) && a.map_state == IsViewable;
    }
    // The default size is larger than any drawable used here and the server clips it, so leaving
    // the size out fills the whole target.
    void fill(Drawable d, unsigned long colour, int x = 0, int y = 0, int w = 4000, int h = 4000) {
        XSetForeground(dpy, gc, colour);
        XFillRectangle(dpy, d, gc, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
        XSync(dpy, False);
    }
    // One full redraw of a layout of w x h in one colour.
    void draw_frame(unsigned long colour, int w = win_w, int h = win_h) {
        const Drawable target = begin_frame(dpy, win, w, h, background);
        fill(target, colour);
        present_frame(dpy, win);
    }
    // Every pixel of the window is `in` inside the predicate, `out` outside.
    void expect_window(const std::function<bool(int, int)>& inside, unsigned long in,
                       unsigned long out, Drawable d = 0, int w = win_w, int h = win_h) {
        // The pixels come row by row, w to a row, so (x, y) is at y * w + x. A drawable of 0
        // stands for the window.
        const std::vector<unsigned long> px = testenv::read_area(dpy, d ? d : win, 0, 0, w, h);
        int wrong = 0;
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                const unsigned long want = inside(x, y) ? in : out;
                // The count goes up only on a mismatch, since && stops before it otherwise. All
                // mismatches are counted but only the first five are printed, which keeps a wholly
                // wrong window from giving 30000 messages.
                if (px[static_cast<size_t>(y * w + x)] != want && wrong++ < 5) {
                    ADD_FAILURE() << "pixel " << x << "," << y << " is " << std::hex
                                  << px[static_cast<size_t>(y * w + x)] << " want " << want;
                }
            }
        }
        EXPECT_EQ(wrong, 0);
    }
    static bool everywhere(int, int) { return true; }
    static bool nowhere(int, int) { return false; }

    Display* dpy = nullptr;
    Window win = 0;
    GC gc = nullptr;
};

TEST_F(Frame, ImmediateDrawsOnTheWindowAndNeverMakesAPixmap) {
    set_render_mode(RenderMode::Immediate);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(begin_frame(dpy, win, win_w, win_h, background), win);
        fill(win, red);
        present_frame(dpy, win);
        // With no stored frame the repaint reports false, even straight after a present.
        EXPECT_FALSE(repaint_from_snapshot(dpy, win, 0, 0, win_w, win_h));
    }
    EXPECT_EQ(frame_snapshot.pixmap, 0u);
    CompletedFrame frame;
    EXPECT_FALSE(completed_frame(win, frame));
}

// The frame covers the layout only; the window shows it after the present,
// and its own background beyond it.
TEST_F(Frame, OffScreenModesDrawTheLayoutIntoAPixmapShownByThePresent) {
    for (RenderMode mode : {RenderMode::Dirty, RenderMode::Retained}) {
        SCOPED_TRACE(static_cast<int>(mode));
        // Without this the second mode would start with the valid frame of the first, and the
        // repaint below would succeed.
        frame_snapshot = FrameSnapshot{};
        set_render_mode(mode);
        EXPECT_FALSE(repaint_from_snapshot(dpy, win, 0, 0, win_w, win_h));
        fill(win, blue);
        // The layout is smaller than the 200 by 150 window on purpose, so a present that copies
        // too much shows up in the blue around it.
        const Drawable target = begin_frame(dpy, win, 120, 90, background);
        ASSERT_NE(target, win);
        EXPECT_EQ(target, frame_snapshot.pixmap);
        // A new frame starts from the background.
        expect_window(everywhere, background, 0, target, 120, 90);
        Window root;
        int gx, gy;
        unsigned gw = 0, gh = 0, border, depth;
        ASSERT_TRUE(XGetGeometry(dpy, target, &root, &gx, &gy, &gw, &gh, &border, &depth));
        EXPECT_EQ(gw, 120u);
        EXPECT_EQ(gh, 90u);
        // XCopyArea fails with BadMatch between drawables of different depth, so the present
        // depends on this.
        EXPECT_EQ(depth, static_cast<unsigned>(DefaultDepth(dpy, DefaultScreen(dpy))));

        fill(target, red, 0, 0, 100, 80);
        expect_window(everywhere, blue, 0);  // nothing shown before the present
        // The frame counts as valid only from its present on; until then a half-drawn one must not
        // be taken for complete.
        EXPECT_FALSE(frame_snapshot.valid);
        present_frame(dpy, win);
        XSync(dpy, False);
        EXPECT_TRUE(frame_snapshot.valid);
        const std::vector<unsigned long> px = testenv::read_area(dpy, win, 0, 0, win_w, win_h);
        int wrong = 0;
        for (int y = 0; y < win_h; ++y)
            for (int x = 0; x < win_w; ++x) {
                // Three zones nest: (50, 50) is red from the fill, (110, 50) is frame background
                // that the fill left alone, and (150, 50) lies outside the frame and keeps the
                // window's blue.
                const unsigned long want = x < 100 && y < 80   ? red
                                           : x < 120 && y < 90 ? background
                                                               : blue;
                wrong += px[static_cast<size_t>(y * win_w + x)] != want;
            }
        EXPECT_EQ(wrong, 0);
    }
}

TEST_F(Frame, ClearsReachTheFrameEdgeAndPaintTheBackground) {
    struct Case {
        RenderMode mode;
        int x, y, w, h;
        int x0, y0, x1, y1;  // what must be cleared
    };
    // A width or height of 0 reaches to the frame's edge, as with XClearArea: 150,100 0x0 clears x
    // 150 to 200 and y 100 to 150, and 0,140 0x5 clears the full width for five rows. The far
    // edges are exclusive.
    const Case cases[] = {
        {RenderMode::Retained, 10, 20, 30, 40, 10, 20, 40, 60},
        {RenderMode::Retained, 150, 100, 0, 0, 150, 100, 200, 150},
        {RenderMode::Dirty, 0, 140, 0, 5, 0, 140, 200, 145},
        {RenderMode::Immediate, 10, 20, 30, 40, 10, 20, 40, 60},
        {RenderMode::Immediate, 150, 100, 0, 0, 150, 100, 200, 150},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << static_cast<int>(c.mode) << " " << c.x << "," << c.y
                                        << " " << c.w << "x" << c.h);
        frame_snapshot = FrameSnapshot{};
        set_render_mode(c.mode);
        const Drawable target = begin_frame(dpy, win, win_w, win_h, background);
        fill(target, green);
        // No drawable is passed: the clear applies to the frame that begin_frame opened, so it has
        // to come between begin and present.
        clear_frame_area(dpy, c.x, c.y, c.w, c.h);
        present_frame(dpy, win);
        XSync(dpy, False);
        expect_window([&](int x, int y) { return x >= c.x0 && x < c.x1 && y >= c.y0 && y < c.y1; },
                      background, green);
    }
}

TEST_F(Frame, DirtyCopiesOnlyTheClippedRectangle) {
    set_render_mode(RenderMode::Dirty);
    draw_frame(red);
    struct Case {
        int x, y, w, h;
        int x0, y0, x1, y1;  // what must come back
    };
    // The request is cut to the frame on all sides. From -20 with width 30 the end is -20 + 30 =
    // 10, so x 0 to 10 comes back; from 180 with width 50 the end 230 is cut to 200.
    const Case cases[] = {
        {10, 10, 50, 20, 10, 10, 60, 30},
        {180, 100, 50, 20, 180, 100, 200, 120},  // past the right edge
        {-20, -5, 30, 15, 0, 0, 10, 10},         // before the origin
        {190, 140, 1000, 1000, 190, 140, 200, 150},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << "," << c.y << " " << c.w << "x" << c.h);
        // Blue stands for the damage: whatever turns red again was copied by this repaint, and
        // whatever stays blue was left alone.
        fill(win, blue);
        EXPECT_TRUE(repaint_from_snapshot(dpy, win, c.x, c.y, c.w, c.h));
        expect_window([&](int x, int y) { return x >= c.x0 && x < c.x1 && y >= c.y0 && y < c.y1; },
                      red, blue);
    }
}

TEST_F(Frame, DirtyExposeOutsideCopiesNothingButSucceeds) {
    set_render_mode(RenderMode::Dirty);
    draw_frame(red);
    fill(win, blue);
    EXPECT_TRUE(repaint_from_snapshot(dpy, win, 300, 20, 10, 10));
    // The rectangle ends at -50 + 50 = 0, which is exclusive, so it just misses the first pixel.
    // True here means the frame could serve the request, not that something was copied.
    EXPECT_TRUE(repaint_from_snapshot(dpy, win, -50, -50, 50, 50));
    expect_window(nowhere, red, blue);
}

TEST_F(Frame, DirtyEmptyRectangleAndRetainedCopyEverything) {
    set_render_mode(RenderMode::Dirty);
    draw_frame(red);
    fill(win, blue);
    // A rectangle that is empty as given (width 0) asks for the whole frame, while one that only
    // becomes empty by clipping, as in the test above, copies nothing. Emptiness therefore has to
    // be judged before clipping.
    EXPECT_TRUE(repaint_from_snapshot(dpy, win, 10, 10, 0, 5));
    expect_window(everywhere, red, blue);

    // Changing between the off-screen modes keeps the stored frame. Retained then ignores the 5 by
    // 5 request and copies all of it.
    set_render_mode(RenderMode::Retained);
    fill(win, blue);
    EXPECT_TRUE(repaint_from_snapshot(dpy, win, 10, 10, 5, 5));
    expect_window(everywhere, red, blue);
}

// The next frame is drawn over the last one in the same pixmap, and
// exposures show the last completed frame.
TEST_F(Frame, FramesReuseThePixmapAndExposuresShowTheLast) {
    set_render_mode(RenderMode::Retained);
    draw_frame(red);
    const Pixmap first = frame_snapshot.pixmap;
    const Drawable target = begin_frame(dpy, win, win_w, win_h, background);
    EXPECT_EQ(target, first);
    // The earlier red is still there after begin_frame: the background is painted into a new
    // pixmap, not into one that is reused.
    expect_window(everywhere, red, 0, target);
    fill(target, blue, 0, 0, 50, 50);
    present_frame(dpy, win);
    // Green hides what the present showed, so the blue corner and the red around it can only come
    // from the repaint.
    fill(win, green);
    EXPECT_TRUE(repaint_from_snapshot(dpy, win, 0, 0, win_w, win_h));
    expect_window([](int x, int y) { return x < 50 && y < 50; }, blue, red);
}

TEST_F(Frame, AResizedWindowIsStillServedFromTheFrame) {
    set_render_mode(RenderMode::Retained);
    draw_frame(red);
    const int new_w = 260, new_h = 190;
    XResizeWindow(dpy, win, new_w, new_h);
    XSync(dpy, False);
    // A window manager may carry out the resize later than the request, so XSync alone does not
    // prove the new size.
    ASSERT_TRUE(testenv::wait_until([&] {
        XWindowAttributes a;
        return XGetWindowAttributes(dpy, win, &a) && a.width == new_w && a.height == new_h;
    }));
    // Zero width and height clear the whole window to its background, and False asks for no Expose
    // events.
    XClearArea(dpy, win, 0, 0, 0, 0, False);
    // The request is larger than the stored 200 by 150 frame. Only that much is copied; the 60 new
    // columns and 40 new rows keep the window's background.
    EXPECT_TRUE(repaint_from_snapshot(dpy, win, 0, 0, new_w, new_h));
    expect_window([](int x, int y) { return x < win_w && y < win_h; }, red, background, 0, new_w,
                  new_h);
}

// A frame drawn while the window cannot be seen is not lost.
TEST_F(Frame, AFrameDrawnWhileUnmappedIsShownOnceMapped) {
    set_render_mode(RenderMode::Retained);
    draw_frame(red);
    XUnmapWindow(dpy, win);
    XSync(dpy, False);
    ASSERT_TRUE(testenv::wait_until([&] { return !viewable(); }));
    // The copy to the unmapped window is lost in the server, but the pixmap still receives the
    // green frame.
    draw_frame(green);
    XMapWindow(dpy, win);
    XSync(dpy, False);
    ASSERT_TRUE(testenv::wait_until([&] { return viewable(); }));
    fill(win, blue);
    EXPECT_TRUE(frame_snapshot.valid);
    EXPECT_TRUE(repaint_from_snapshot(dpy, win, 0, 0, win_w, win_h));
    expect_window(everywhere, green, blue);
}

TEST_F(Frame, AnotherWindowIsNeverServedFromIt) {
    set_render_mode(RenderMode::Retained);
    draw_frame(red);
    // It has the same size as the fixture's window, so the refusal below must come from the
    // window's identity and not from a mismatch in size.
    Window other = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 300, 10, win_w, win_h, 0, 0, 0);
    XMapWindow(dpy, other);
    XSync(dpy, False);
    EXPECT_FALSE(repaint_from_snapshot(dpy, other, 0, 0, win_w, win_h));
    CompletedFrame frame;
    EXPECT_FALSE(completed_frame(other, frame));
    XDestroyWindow(dpy, other);
}

// Frames drawn in parts show only what changed; a part that copies from the
// frame changes with its source, though its own generation stays.
TEST_F(Frame, APartCopyingWithinTheFrameShowsItsSourceChanged) {
    for (RenderMode mode : {RenderMode::Dirty, RenderMode::Retained}) {
        SCOPED_TRACE(static_cast<int>(mode));
        set_render_mode(mode);
        frame_snapshot = FrameSnapshot{};
        auto draw = [&](unsigned long colour, uint64_t generation) {
            const Drawable target = begin_frame(dpy, win, win_w, win_h, background);
            std::vector<FramePart> parts;
            // Rectangles are left, top, right, bottom with the far edges exclusive: 10 to 40 holds
            // the 30 by 30 fill. The paint functions refer to locals of this lambda, so they must
            // run before it returns.
            parts.push_back({{10, 10, 40, 40},
                             generation,
                             [&] {
                                 XSetForeground(dpy, gc, colour);
                                 XFillRectangle(dpy, target, gc, 10, 10, 30, 30);
                             },
                             {}});
            // The last field names the area this part copies from. Its generation stays 7, so only
            // the overlap with the changed first part can cause a redraw, and the source has to be
            // painted before it.
            parts.push_back({{100, 10, 130, 40},
                             7,
                             [&] { XCopyArea(dpy, target, target, gc, 10, 10, 30, 30, 100, 10); },
                             {10, 10, 40, 40}});
            draw_frame_parts(dpy, gc, 0, parts);
            present_frame(dpy, win);
            XSync(dpy, False);
        };
        draw(red, 1);
        // Only the first part has a new generation now. If the source area were ignored, the
        // second square would stay red.
        draw(blue, 2);
        auto square = [](int x, int y) { return y >= 10 && y < 40 && x >= 10 && x < 40; };
        // The copy lies 90 pixels to the right of its source, so x = 100 is tested as 10.
        expect_window([&](int x, int y) { return square(x, y) || square(x - 90, y); }, blue,
                      background);
        // Unchanged, nothing is drawn again and the window keeps the frame.
        draw(blue, 2);
        expect_window([&](int x, int y) { return square(x, y) || square(x - 90, y); }, blue,
                      background);
    }
}

// Two parts that change apart are redrawn and shown each in its own
// rectangle; the unchanged one between them is neither drawn nor lost.
TEST_F(Frame, PartsChangedApartAreEachRedrawnAndShown) {
    for (RenderMode mode : {RenderMode::Dirty, RenderMode::Retained}) {
        SCOPED_TRACE(static_cast<int>(mode));
        set_render_mode(mode);
        frame_snapshot = FrameSnapshot{};
        int between_drawn = 0;
        auto draw = [&](unsigned long colour, uint64_t generation) {
            const Drawable target = begin_frame(dpy, win, win_w, win_h, background);
            auto square = [&](int x, unsigned long c) {
                // x and c are copied because the returned function outlives this call, while
                // target belongs to draw and is still alive when the part is painted.
                return [&, x, c] {
                    XSetForeground(dpy, gc, c);
                    XFillRectangle(dpy, target, gc, x, 10, 30, 30);
                };
            };
            std::vector<FramePart> parts;
            parts.push_back({{10, 10, 40, 40}, generation, square(10, colour), {}});
            // The generation stays 1, so this part is painted in the first frame only. A single
            // rectangle around both changed neighbours would span x 10 to 140 and take this one
            // in.
            parts.push_back({{60, 10, 90, 40},
                             1,
                             [&, paint = square(60, green)] {
                                 ++between_drawn;
                                 paint();
                             },
                             {}});
            parts.push_back({{110, 10, 140, 40}, generation, square(110, colour), {}});
            draw_frame_parts(dpy, gc, 0, parts);
            present_frame(dpy, win);
            XSync(dpy, False);
        };
        auto in = [](int x, int y, int left) {
            return y >= 10 && y < 40 && x >= left && x < left + 30;
        };
        // Each frame in a colour of its own, so that one shown short stands out.
        const unsigned long colours[] = {red, blue, 0xffff00};
        for (int frame = 0; frame < 3; ++frame)
            draw(colours[frame], static_cast<uint64_t>(frame + 1));
        // One run over three frames: the first, when the record was empty.
        EXPECT_EQ(between_drawn, 1);
        const std::vector<unsigned long> px = testenv::read_area(dpy, win, 0, 0, win_w, win_h);
        int wrong = 0;
        for (int y = 0; y < win_h; ++y) {
            for (int x = 0; x < win_w; ++x) {
                // Both outer squares must have the last frame's colour; red or blue left in either
                // means that its rectangle was not redrawn or not shown.
                const unsigned long want = in(x, y, 10) || in(x, y, 110) ? colours[2]
                                           : in(x, y, 60)                ? green
                                                                         : background;
                if (px[static_cast<size_t>(y * win_w + x)] != want && wrong++ < 5)
                    ADD_FAILURE() << "pixel " << x << "," << y << " is " << std::hex
                                  << px[static_cast<size_t>(y * win_w + x)] << " want " << want;
            }
        }
        EXPECT_EQ(wrong, 0);
    }
}

// What a capture on another thread reads: the frame pixmap of the window,
// never the window in the off-screen modes.
TEST_F(Frame, CompletedFrameIsTheFramePixmap) {
    set_render_mode(RenderMode::Dirty);
    CompletedFrame frame;
    draw_frame(red, 120, 90);
    ASSERT_TRUE(completed_frame(win, frame));
    EXPECT_EQ(frame.pixmap, frame_snapshot.pixmap);
    // The size is that of the layout, not of the 200 by 150 window.
    EXPECT_EQ(frame.width, 120);
    EXPECT_EQ(frame.height, 90);
    EXPECT_EQ(frame.background, background);
    // The record still holds the frame, yet it is refused once the mode draws straight on the
    // window.
    set_render_mode(RenderMode::Immediate);
    EXPECT_FALSE(completed_frame(win, frame));
}

}  // namespace

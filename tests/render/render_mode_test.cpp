#include <gtest/gtest.h>

#include "render/render_mode.h"
#include "support/harness.h"

#include <cstring>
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

// --- Frames of parts of our own ------------------------------------------
// Small scenes, not any window's layout, drawn through the frame pipeline
// one frame after another; the window and the frame after each must hold
// what the same parts drawn whole, in order, on a cleared pixmap hold. They
// reach what a fixed layout never does: the ground changing under a kept
// part, a rectangle redrawn that a kept drawing covers only in part, change
// areas that overlap, a kept part drawn in two rectangles apart.

enum class Shape { Clear, Fill, Lines, Text, Copy };

struct Piece {
    Shape shape;
    // What is filled or cleared, what the lines run round and across, a
    // text's band, where a copy goes.
    Rect box;
    unsigned long colour = 0;
    bool kept = false;  // drawn through draw_kept
    const char* text = "";
    Rect from{};              // what a copy reads of the frame
    Rect clip{};              // the clip it draws under; empty: none
    uint64_t generation = 1;  // raised whenever what it draws changes
};

bool same_drawing(const Piece& a, const Piece& b) {
    return a.shape == b.shape && a.box == b.box && a.colour == b.colour &&
           std::string(a.text) == b.text && a.from == b.from && a.clip == b.clip;
}

// Where a piece draws, as its part says: a width-1 line may reach a pixel
// past its ends; a text reports how far past its band it reaches.
Rect area_of(const Piece& p) {
    const Rect area = p.shape == Shape::Lines ? grown(p.box, 1) : p.box;
    return p.clip.empty() ? area : intersect(area, p.clip);
}

using Edit = std::function<void(std::vector<Piece>&)>;

Edit move_to(size_t piece, Rect box) {
    return [=](std::vector<Piece>& s) { s[piece].box = box; };
}
Edit paint(size_t piece, unsigned long colour) {
    return [=](std::vector<Piece>& s) { s[piece].colour = colour; };
}
Edit write(size_t piece, const char* text) {
    return [=](std::vector<Piece>& s) { s[piece].text = text; };
}

struct SceneCase {
    const char* name;
    std::vector<Piece> pieces;             // bottom first
    std::vector<std::vector<Edit>> edits;  // before each frame after the first
};

constexpr unsigned long yellow = 0xffff00, grey = 0x808080, white = 0xffffff;

class Scenes : public Frame {
protected:
    void SetUp() override {
        Frame::SetUp();
        if (HasFatalFailure()) return;
        font = XLoadQueryFont(dpy, "-misc-fixed-medium-r-normal--13-*");
        ASSERT_NE(font, nullptr);
        reference = XCreatePixmap(dpy, win, win_w, win_h,
                                  static_cast<unsigned>(DefaultDepth(dpy, DefaultScreen(dpy))));
        XGCValues values{};
        values.graphics_exposures = False;
        reference_gc = XCreateGC(dpy, reference, GCGraphicsExposures, &values);
        XChangeGC(dpy, gc, GCGraphicsExposures, &values);
    }
    void TearDown() override {
        if (dpy && reference) {
            XFreeGC(dpy, reference_gc);
            XFreePixmap(dpy, reference);
        }
        if (dpy && font) XFreeFont(dpy, font);
        Frame::TearDown();
    }

    void draw_piece(Drawable d, GC g, bool in_frame, const Piece& p) {
        const Rect& b = p.box;
        const unsigned bw = static_cast<unsigned>(b.x1 - b.x0),
                       bh = static_cast<unsigned>(b.y1 - b.y0);
        XSetForeground(dpy, g, p.colour);
        if (!p.clip.empty()) set_frame_clip(dpy, g, &p.clip);
        switch (p.shape) {
            case Shape::Clear:
                if (in_frame) {
                    clear_frame_area(dpy, b.x0, b.y0, b.x1 - b.x0, b.y1 - b.y0);
                } else {
                    XSetForeground(dpy, g, background);
                    XFillRectangle(dpy, d, g, b.x0, b.y0, bw, bh);
                }
                break;
            case Shape::Fill:
                XFillRectangle(dpy, d, g, b.x0, b.y0, bw, bh);
                break;
            case Shape::Lines:
                XSetLineAttributes(dpy, g, 1, LineSolid, CapButt, JoinMiter);
                XDrawRectangle(dpy, d, g, b.x0, b.y0, bw - 1, bh - 1);
                XDrawLine(dpy, d, g, b.x0, b.y0, b.x1 - 1, b.y1 - 1);
                XDrawLine(dpy, d, g, b.x1 - 1, b.y0, b.x0, b.y1 - 1);
                break;
            case Shape::Text: {
                const int length = static_cast<int>(std::strlen(p.text));
                int direction, ascent, descent;
                XCharStruct ink;
                XTextExtents(font, p.text, length, &direction, &ascent, &descent, &ink);
                const int baseline = b.y0 + font->ascent;
                XSetFont(dpy, g, font->fid);
                XDrawString(dpy, d, g, b.x0, baseline, p.text, length);
                frame_reach(d, {b.x0 + ink.lbearing, baseline - ink.ascent, b.x0 + ink.rbearing,
                                baseline + ink.descent});
                break;
            }
            case Shape::Copy:
                XCopyArea(dpy, d, d, g, p.from.x0, p.from.y0, bw, bh, b.x0, b.y0);
                break;
        }
        if (!p.clip.empty()) set_frame_clip(dpy, g, nullptr);
    }

    // One frame through the pipeline, shown: what the window then shows, and
    // the frame that serves its exposures and captures.
    struct Shown {
        std::vector<unsigned long> window, frame;
    };
    Shown through_pipeline(const std::vector<Piece>& pieces) {
        const Drawable target = begin_frame(dpy, win, win_w, win_h, background);
        std::vector<FramePart> parts;
        for (const Piece& p : pieces) {
            FramePart part{area_of(p), p.generation, {}, p.from};
            part.kept = p.kept;
            part.draw = [this, target, &p] {
                if (!p.kept) return draw_piece(target, gc, true, p);
                draw_kept(dpy, target, p.generation, [&] { draw_piece(target, gc, true, p); });
            };
            parts.push_back(std::move(part));
        }
        draw_frame_parts(dpy, gc, 0, parts);
        present_frame(dpy, win);
        XSync(dpy, False);
        return {testenv::read_area(dpy, win, 0, 0, win_w, win_h),
                testenv::read_area(dpy, frame_snapshot.pixmap, 0, 0, win_w, win_h)};
    }

    // The same pieces drawn whole, in order, on a cleared pixmap.
    std::vector<unsigned long> immediate(const std::vector<Piece>& pieces) {
        XSetForeground(dpy, reference_gc, background);
        XFillRectangle(dpy, reference, reference_gc, 0, 0, win_w, win_h);
        for (const Piece& p : pieces)
            draw_piece(reference, reference_gc, false, p);
        XSync(dpy, False);
        return testenv::read_area(dpy, reference, 0, 0, win_w, win_h);
    }

    // Pixels of got that are not those of want, the first few reported.
    static int differing(const std::vector<unsigned long>& got,
                         const std::vector<unsigned long>& want, const char* what) {
        if (got.size() != want.size()) {
            ADD_FAILURE() << what << ": " << got.size() << " pixels read";
            return -1;
        }
        int wrong = 0;
        for (int y = 0; y < win_h; ++y)
            for (int x = 0; x < win_w; ++x) {
                const size_t i = static_cast<size_t>(y * win_w + x);
                if (got[i] != want[i] && wrong++ < 5)
                    ADD_FAILURE() << what << ": pixel " << x << "," << y << " is " << std::hex
                                  << got[i] << " want " << want[i];
            }
        return wrong;
    }

    void expect_every_frame_drawn_whole(const SceneCase& c) {
        std::vector<Piece> pieces = c.pieces;
        std::vector<unsigned long> was;
        for (size_t frame = 0; frame <= c.edits.size(); ++frame) {
            SCOPED_TRACE(testing::Message() << "frame " << frame + 1);
            const std::vector<Piece> before = pieces;
            if (frame > 0) {
                for (const Edit& e : c.edits[frame - 1])
                    e(pieces);
            }
            for (size_t i = 0; i < pieces.size(); ++i)
                if (!same_drawing(pieces[i], before[i])) ++pieces[i].generation;
            const Shown got = through_pipeline(pieces);
            const std::vector<unsigned long> want = immediate(pieces);
            if (frame > 0) {
                EXPECT_NE(want, was) << "the frame changes nothing: it tests nothing";
            }
            was = want;
            EXPECT_EQ(differing(got.window, want, "window"), 0);
            EXPECT_EQ(differing(got.frame, want, "frame"), 0);
        }
    }

    XFontStruct* font = nullptr;
    Pixmap reference = 0;
    GC reference_gc = nullptr;
};

// The ground of every scene, and a square that crosses the frame corner to
// corner in its second frame: the one rectangle then redrawn is the whole
// frame, and every part unchanged beneath the square is drawn whole and kept.
const Piece ground{Shape::Clear, {0, 0, win_w, win_h}};
const Piece sweeper{Shape::Fill, {0, 0, 10, 10}, white};
const Rect swept{win_w - 10, win_h - 10, win_w, win_h};

TEST_F(Scenes, EveryFrameMatchesThePartsDrawnWhole) {
    const SceneCase cases[] = {
        // The kept lines must not come back over the fill's old colour.
        {"the ground changes under a kept part",
         {ground,
          {Shape::Fill, {20, 20, 120, 80}, red},
          {Shape::Lines, {10, 10, 130, 90}, green, true},
          sweeper},
         {{move_to(3, swept)}, {paint(1, blue)}, {paint(1, red)}}},
        // The square's old place lies past the kept lines: what lies under
        // them there must be drawn.
        {"a redrawn rectangle larger than a kept drawing",
         {ground,
          {Shape::Lines, {40, 40, 100, 100}, green, true},
          {Shape::Fill, {10, 10, 20, 20}, red}},
         {{move_to(2, {180, 130, 190, 140})}, {move_to(2, {90, 90, 110, 110})}}},
        // A square moving within the kept lines is drawn over their copy,
        // which must leave the blue fill above them alone; the copy is found
        // for that rectangle only: when the fill under the lines changes in
        // the next frame, they are drawn afresh.
        {"a kept drawing copied where it covers the change",
         {ground,
          {Shape::Fill, {30, 100, 120, 125}, red},
          {Shape::Lines, {20, 20, 180, 130}, green, true},
          {Shape::Fill, {50, 50, 60, 60}, red},
          {Shape::Fill, {140, 30, 170, 60}, blue},
          sweeper},
         {{move_to(5, swept)},
          {move_to(3, {60, 50, 70, 60})},
          {paint(1, yellow)},
          {move_to(3, {70, 50, 80, 60})}}},
        // Lines over two fills that change apart, in two rectangles: the
        // lines drawn in the first must not be kept and copied into the
        // second with the old colour beneath.
        {"a kept drawing only partly drawn in the frame",
         {ground,
          {Shape::Fill, {20, 40, 60, 80}, red},
          {Shape::Fill, {140, 40, 180, 80}, red},
          {Shape::Lines, {10, 30, 190, 90}, green, true}},
         {{paint(1, blue), paint(2, blue)}, {paint(1, red)}, {paint(2, red)}}},
        // A text reaching past its band and a square moving over it change
        // in areas that overlap, over kept lines.
        {"change areas that overlap over a kept drawing",
         {ground,
          {Shape::Lines, {20, 20, 180, 130}, green, true},
          {Shape::Text, {30, 60, 50, 73}, yellow, false, "retransmits"},
          {Shape::Fill, {80, 50, 120, 90}, red},
          sweeper},
         {{move_to(4, swept)},
          {write(2, "lost segments"), move_to(3, {60, 60, 100, 100})},
          {write(2, "retransmits"), move_to(3, {40, 55, 70, 80}), paint(3, grey)}}},
        // The second copy reads what the first draws, and its rectangle meets
        // the first one's: drawn apart, the first would be drawn again in the
        // second with the fill above its source already there.
        {"copies whose change areas overlap",
         {ground,
          {Shape::Fill, {10, 10, 40, 40}, red},
          {.shape = Shape::Copy, .box = {100, 10, 130, 40}, .from = {10, 10, 40, 40}},
          {.shape = Shape::Copy, .box = {140, 50, 170, 80}, .from = {100, 35, 130, 65}},
          {Shape::Fill, {20, 20, 50, 50}, blue}},
         {{paint(1, yellow)}, {paint(1, red)}}},
        // Lines clipped to less than they run through, under a fill, redrawn
        // where a square moves: their clip must stay within that rectangle.
        {"a part's own clip within the rectangle redrawn",
         {ground,
          {.shape = Shape::Lines,
           .box = {10, 10, 190, 140},
           .colour = green,
           .clip = {30, 30, 170, 120}},
          {Shape::Fill, {140, 40, 165, 70}, blue},
          {Shape::Fill, {50, 50, 60, 60}, red}},
         {{move_to(3, {60, 50, 70, 60})}, {move_to(3, {60, 60, 70, 70})}}},
        // A text whose band is empty: where it draws only its drawing tells,
        // yet changed it must be drawn.
        {"a part whose area only its drawing tells",
         {ground,
          {Shape::Fill, {120, 20, 160, 60}, blue},
          {Shape::Text, {30, 40, 30, 53}, yellow, false, "retransmits"}},
         {{write(2, "lost segments")}, {write(2, "retransmits"), paint(1, red)}}},
    };
    for (RenderMode mode : {RenderMode::Dirty, RenderMode::Retained}) {
        for (const SceneCase& c : cases) {
            SCOPED_TRACE(testing::Message()
                         << c.name << (mode == RenderMode::Dirty ? ", dirty" : ", retained"));
            set_render_mode(mode);
            frame_snapshot = FrameSnapshot{};
            expect_every_frame_drawn_whole(c);
        }
    }
}

}  // namespace

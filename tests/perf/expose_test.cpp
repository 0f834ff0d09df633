// Exposures are served from the frame at the cost of one copy: no round trip
// asks for the window's size, which the fixed layout does not follow.
#include <gtest/gtest.h>

#include "support/harness.h"
#include "support/interpose.h"

#include <X11/Xlib.h>

#include "render/render_mode.h"

namespace {
// Counts calls made anywhere in this process, so a test sets it to zero just before the step it
// measures.
int attribute_queries = 0;
int geometry_queries = 0;
}  // namespace

// A definition in the executable comes before the one in libX11, so calls from the drawing code
// land here, are counted and go on to the library.
extern "C" Status XGetWindowAttributes(Display* d, Window w, XWindowAttributes* attrs) {
    static const auto real =
        testenv::next_definition(&XGetWindowAttributes, "XGetWindowAttributes");
    ++attribute_queries;
    return real(d, w, attrs);
}

extern "C" Status XGetGeometry(Display* d, Drawable dr, Window* root, int* x, int* y, unsigned* w,
                               unsigned* h, unsigned* bw, unsigned* depth) {
    using Real = Status (*)(Display*, Drawable, Window*, int*, int*, unsigned*, unsigned*,
                            unsigned*, unsigned*);
    // RTLD_NEXT finds the next definition after this one; a plain lookup would return this
    // function and recurse. The static keeps the result after the first call.
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "XGetGeometry"));
    ++geometry_queries;
    return real(d, dr, root, x, y, w, h, bw, depth);
}

namespace {

class ExposeTest : public testing::Test {
protected:
    void SetUp() override {
        display = testenv::open_test_display();
        ASSERT_NE(display, nullptr);
        const int screen = DefaultScreen(display);
        window = XCreateSimpleWindow(display, RootWindow(display, screen), 0, 0, 300, 200, 0,
                                     BlackPixel(display, screen), WhitePixel(display, screen));
        XSelectInput(display, window, ExposureMask);
        XMapWindow(display, window);
        XEvent event;
        // Waits for the first Expose: what is drawn before the window is visible is lost.
        XWindowEvent(display, window, ExposureMask, &event);
        frame_snapshot = FrameSnapshot{};
        set_render_mode(RenderMode::Retained);
    }
    void TearDown() override {
        // The snapshot is process-wide, so it is emptied before its display closes and cannot
        // carry over to the next test.
        frame_snapshot = FrameSnapshot{};
        if (display) XCloseDisplay(display);
    }
    // A full redraw of a 300 x 200 layout in one colour.
    void draw_frame(unsigned long pixel) {
        const Drawable target = begin_frame(display, window, 300, 200, 0xFFFFFF);
        GC gc = DefaultGC(display, DefaultScreen(display));
        XSetForeground(display, gc, pixel);
        XFillRectangle(display, target, gc, 0, 0, 300, 200);
        present_frame(display, window);
        ASSERT_TRUE(frame_snapshot.valid);
    }
    // Draws straight to the window, past the snapshot; the frame's colour can then return only by
    // a copy from it. 400 x 300 covers the enlarged window too, and the server clips the excess.
    void paint_window(unsigned long pixel) {
        GC gc = DefaultGC(display, DefaultScreen(display));
        XSetForeground(display, gc, pixel);
        XFillRectangle(display, window, gc, 0, 0, 400, 300);
    }
    Display* display = nullptr;
    Window window = 0;
};

TEST_F(ExposeTest, ServedWithoutAskingTheServer) {
    draw_frame(0x123456);
    paint_window(0xFFFFFF);
    attribute_queries = geometry_queries = 0;
    EXPECT_TRUE(repaint_from_snapshot(display, window, 0, 0, 300, 200));
    // Both counters are checked before read_pixel, which may query the server itself.
    EXPECT_EQ(attribute_queries, 0);
    EXPECT_EQ(geometry_queries, 0);
    EXPECT_EQ(testenv::read_pixel(display, window, 150, 100), (testenv::Pixel{0x12, 0x34, 0x56}));
}

TEST_F(ExposeTest, AResizedWindowIsStillServedFromTheFrame) {
    draw_frame(0x123456);
    XResizeWindow(display, window, 400, 300);
    // The server must have resized the window before it is painted and repainted.
    XSync(display, False);
    paint_window(0xFFFFFF);
    EXPECT_TRUE(repaint_from_snapshot(display, window, 0, 0, 400, 300));
    // (299, 199) is the last pixel of the 300 x 200 frame, so the copy has to reach its very
    // corner.
    EXPECT_EQ(testenv::read_pixel(display, window, 299, 199), (testenv::Pixel{0x12, 0x34, 0x56}));
    // Beyond the layout the window keeps its own background.
    EXPECT_EQ(testenv::read_pixel(display, window, 350, 250), (testenv::Pixel{0xFF, 0xFF, 0xFF}));
}

}  // namespace

// Windows that reach past the screen's edge cannot be read back whole; the
// themed drawing must still draw what can be seen and never end the program.
#include <gtest/gtest.h>

#include "frame/themes.h"
#include "render/shapes.h"
#include "render/smooth_shapes.h"
#include "support/harness.h"

#include <X11/Xutil.h>

namespace {

using testenv::Pixel;

class OffScreenTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        server = testenv::start_xvfb("800x600x24");
        ASSERT_GT(server.pid, 0);
        display = XOpenDisplay(server.name.c_str());
        ASSERT_NE(display, nullptr);
    }
    static void TearDownTestSuite() {
        if (display) XCloseDisplay(display);
        testenv::stop_xvfb(server);
    }
    void SetUp() override {
        ASSERT_NE(display, nullptr);
        saved = style_metrics;
        apply_theme_metrics(find_theme("nord"));
    }
    void TearDown() override {
        style_metrics = saved;
        if (window) XDestroyWindow(display, window);
        XSync(display, False);
    }
    // A mapped window filled with one colour; there is no window manager, so
    // it sits where it is asked to.
    void open_window(int x, int y, int w, int h, unsigned long fill) {
        window = XCreateSimpleWindow(display, DefaultRootWindow(display), x, y, w, h, 0, 0, fill);
        XMapWindow(display, window);
        XSync(display, False);
        ASSERT_TRUE(testenv::wait_until([&] {
            XWindowAttributes a;
            return XGetWindowAttributes(display, window, &a) && a.map_state == IsViewable;
        }));
        gc = XCreateGC(display, window, 0, nullptr);
        XSetForeground(display, gc, fill);
        XFillRectangle(display, window, gc, 0, 0, w, h);
    }
    // Pixels are read from the root window: only the part on the screen exists.
    Pixel on_screen(int x, int y) {
        return testenv::read_pixel(display, DefaultRootWindow(display), x, y);
    }

    static testenv::XServer server;
    static Display* display;
    Window window = 0;
    GC gc = nullptr;
    StyleMetrics saved;
};
testenv::XServer OffScreenTest::server;
Display* OffScreenTest::display = nullptr;

TEST_F(OffScreenTest, FixedLayoutLargerThanTheScreen) {
    // The program's 960 by 680 window at (0, 0) on an 800 by 600 screen.
    open_window(0, 0, 960, 680, 0x0A141E);
    // A panel crossing the right edge and a button crossing the bottom edge.
    EXPECT_TRUE(render_smooth_shape(display, window, gc, 700, 100, 900, 200, 18, Rgb{90, 90, 90},
                                    Rgb{90, 90, 90}, Rgb{1, 1, 1}, 1.0, std::nullopt));
    EXPECT_TRUE(render_smooth_shape(display, window, gc, 100, 580, 220, 614, 8, Rgb{60, 70, 80},
                                    Rgb{60, 70, 80}, Rgb{1, 1, 1}, 1.0, std::nullopt));
    // Wholly past the screen, still inside the window.
    EXPECT_TRUE(render_smooth_shape(display, window, gc, 850, 620, 950, 670, 8, Rgb{1, 2, 3},
                                    Rgb{1, 2, 3}, Rgb{1, 2, 3}, 1.0, std::nullopt));
    Style style;
    style.has_rgb = true;
    style.fill_rgb = Rgb{90, 90, 90};
    style.border_rgb = Rgb{200, 200, 200};
    draw_button_frame(display, window, gc, style, 740, 560, 860, 594);
    EXPECT_TRUE(fill_panel(display, window, gc, style, Rgb{255, 255, 255}, true, 1.0, 20, 300, 940,
                           520, true));
    XSync(display, False);

    EXPECT_EQ(on_screen(750, 150), (Pixel{90, 90, 90}));
    EXPECT_EQ(on_screen(799, 150), (Pixel{90, 90, 90}));
    EXPECT_EQ(on_screen(150, 599), (Pixel{60, 70, 80}));
    // The visible shadow is blended over the window's own pixels (10, 20, 30),
    // not over the theme's backdrop: 6 rows below the bottom edge it has
    // alpha 52, and 10 * 203 / 255 = 7.96, 20 * 203 / 255 = 15.9, 30 * 203 / 255 = 23.9.
    EXPECT_EQ(on_screen(750, 206), (Pixel{7, 15, 23}));
}

TEST_F(OffScreenTest, WindowPartlyOffTheScreensTopLeft) {
    open_window(-100, -50, 400, 300, 0x0A141E);
    // Window x 20..200 is screen x -80..100.
    EXPECT_TRUE(render_smooth_shape(display, window, gc, 20, 20, 200, 120, 8, Rgb{90, 90, 90},
                                    Rgb{90, 90, 90}, Rgb{1, 1, 1}, 1.0, std::nullopt));
    XSync(display, False);
    EXPECT_EQ(on_screen(0, 20), (Pixel{90, 90, 90}));
    EXPECT_EQ(on_screen(50, 50), (Pixel{90, 90, 90}));
    EXPECT_EQ(on_screen(50, 76), (Pixel{7, 15, 23})) << "window row 126: the shadow, blended";
    EXPECT_EQ(on_screen(200, 50), (Pixel{10, 20, 30})) << "right of the image";
}

TEST_F(OffScreenTest, UnmappedWindowFallsBackToTheBackdrop) {
    open_window(10, 10, 200, 100, 0x0A141E);
    XUnmapWindow(display, window);
    XSync(display, False);
    EXPECT_TRUE(render_smooth_shape(display, window, gc, 20, 20, 100, 60, 8, Rgb{90, 90, 90},
                                    Rgb{90, 90, 90}, Rgb{1, 1, 1}, 1.0, std::nullopt));
    XSync(display, False);
}

TEST_F(OffScreenTest, ThemedProgramOnASmallScreenKeepsRunning) {
    // The fixed 960 by 680 layout on this 800 by 600 screen: every redraw has
    // shapes crossing the screen's edges.
    testenv::RunOptions options;
    options.env = {{"DISPLAY", server.name}};
    testenv::SegwatchProcess program({"--theme", "nord"}, options);
    Window shown = testenv::wait_for_window(display, "segwatch - deskware", 60);
    ASSERT_NE(shown, 0u) << program.err();
    // Two samples, two full themed redraws.
    ASSERT_TRUE(program.wait_for_out("[1] retrans", 60));
    EXPECT_FALSE(program.exited()) << program.err();
    testenv::send_delete_window(display, shown);
    ASSERT_TRUE(program.wait_exit(60));
    EXPECT_EQ(program.status(), 0) << program.err();
    EXPECT_EQ(program.err().find("X Error"), std::string::npos) << program.err();
}

}  // namespace

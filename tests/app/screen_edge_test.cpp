// Immediate mode draws the window's themed shapes over pixels read back from
// the window, and only the part of a window on its screen can be read back.
#include <gtest/gtest.h>

#include "support/harness.h"

#include <X11/Xlib.h>

#include <string>
#include <vector>

#include "app/main_window.h"
#include "app/monitor.h"
#include "frame/options.h"
#include "render/render_mode.h"

namespace {

// A window across the screen's right or bottom edge: what lies on the screen
// shows every column and row of the themed shapes' edges and shadows, as the
// same window fully on the screen does.
TEST(ScreenEdge, ImmediateShapesAcrossAnEdgeMatchThemOnTheScreen) {
    ASSERT_EQ(testenv::parse_segwatch_words({"segwatch", "--theme", "nord"}),
              ParseOutcome::proceed);
    Display* display = testenv::open_test_display();
    ASSERT_NE(display, nullptr);
    const int screen = DefaultScreen(display);
    const Window window = testenv::show_main_window(display, 0);
    set_render_mode(RenderMode::Immediate);
    testing::internal::CaptureStdout();
    show_example_data();
    testing::internal::GetCapturedStdout();
    XWindowAttributes wa;
    ASSERT_TRUE(XGetWindowAttributes(display, window, &wa));
    XSync(display, False);
    const std::vector<unsigned long> whole =
        testenv::read_area(display, window, 0, 0, wa.width, wa.height);

    // The edge crosses the window at many places, through shapes and the
    // ground between them; the border lies before the inside.
    for (const bool right : {true, false}) {
        SCOPED_TRACE(right ? "right edge" : "bottom edge");
        const int across = right ? wa.width : wa.height;
        int wrong_places = 0;
        for (int on_screen = 3; on_screen < across; on_screen += 11) {
            if (right)
                XMoveWindow(display, window,
                            DisplayWidth(display, screen) - on_screen - wa.border_width, wa.y);
            else
                XMoveWindow(display, window, wa.x,
                            DisplayHeight(display, screen) - on_screen - wa.border_width);
            redraw_all();
            XSync(display, False);
            const int w = right ? on_screen : wa.width, h = right ? wa.height : on_screen;
            const std::vector<unsigned long> part = testenv::read_area(display, window, 0, 0, w, h);
            ASSERT_EQ(part.size(), static_cast<size_t>(w * h));
            int wrong = 0, first_x = -1, first_y = -1;
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    if (part[static_cast<size_t>(y * w + x)] !=
                            whole[static_cast<size_t>(y * wa.width + x)] &&
                        wrong++ == 0)
                        first_x = x, first_y = y;
            if (wrong > 0 && wrong_places++ < 5)
                ADD_FAILURE() << on_screen << " on the screen: " << wrong
                              << " pixels differ, the first at " << first_x << "," << first_y;
        }
        EXPECT_EQ(wrong_places, 0);
    }
    XCloseDisplay(display);
}

}  // namespace

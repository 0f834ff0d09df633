// The rounded look blends shadows over the window's own pixels; redrawing
// the same content must give the same picture, not darker shadows.
#include <gtest/gtest.h>

#include "support/harness.h"

#include <X11/Xlib.h>

#include <string>
#include <vector>

#include "app/identity.h"
#include "app/main_window.h"
#include "app/monitor.h"
#include "frame/options.h"
#include "frame/themes.h"

TEST(ThemedRedraw, RepeatedRedrawsKeepTheShadowsAsTheFirstFrameDrewThem) {
    ASSERT_EQ(testenv::parse_segwatch_words({"segwatch", "--theme", "nord"}),
              ParseOutcome::proceed);

    Display* display = testenv::open_test_display();
    ASSERT_NE(display, nullptr);
    const Window window = testenv::show_main_window(display, 0);
    testing::internal::CaptureStdout();
    show_example_data();  // one full redraw of fixed content
    testing::internal::GetCapturedStdout();
    XSync(display, False);
    const auto first = testenv::read_area(display, window, 0, 0, 960, 680);

    for (int i = 0; i < 20; ++i)
        redraw_all();
    XSync(display, False);
    const auto later = testenv::read_area(display, window, 0, 0, 960, 680);

    ASSERT_EQ(first.size(), later.size());
    int changed = 0, first_x = -1, first_y = -1;
    for (size_t i = 0; i < first.size(); ++i) {
        if (first[i] == later[i]) continue;
        if (changed++ == 0) {
            first_x = static_cast<int>(i % 960);
            first_y = static_cast<int>(i / 960);
        }
    }
    EXPECT_EQ(changed, 0) << "first changed pixel at " << first_x << "," << first_y;
    XCloseDisplay(display);
}

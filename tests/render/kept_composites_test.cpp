#include <gtest/gtest.h>

#include "frame/themes.h"
#include "render/kept_composites.h"
#include "render/render_mode.h"
#include "render/smooth_shapes.h"
#include "render/styles.h"
#include "support/harness.h"

#include <vector>

namespace {

int x_errors = 0;
int count_x_error(Display*, XErrorEvent*) {
    ++x_errors;
    return 0;
}

// One frame holding more kept shapes than the cache takes, drawn again and
// again under a part that changes each time: whatever the cache drops,
// nothing the frame still copies from is freed, and every frame shows what
// the shapes drawn straight onto the window show.
TEST(KeptCompositesTest, AFramePastTheLimitCopiesOnlyWhatIsKept) {
    Display* display = testenv::open_test_display();
    ASSERT_NE(display, nullptr);
    const StyleMetrics saved = style_metrics;
    apply_theme_metrics(find_theme("nord"));  // shapes with shadows
    const int w = 460, h = 400;
    const Window win =
        XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, w, h, 0, 0, 0x203040);
    GC gc = XCreateGC(display, win, 0, nullptr);
    XMapWindow(display, win);
    ASSERT_TRUE(testenv::wait_until([&] {
        XWindowAttributes a;
        return XGetWindowAttributes(display, win, &a) && a.map_state == IsViewable;
    }));
    const RenderMode mode = render_mode();
    auto* const handler = XSetErrorHandler(count_x_error);
    x_errors = 0;
    uint64_t stamp = 1;
    auto frame = [&](Drawable target) {
        std::vector<FramePart> parts;
        parts.push_back({{0, 0, w, h}, 0, [&] { clear_frame_area(display, 0, 0, w, h); }, {}});
        // Small shapes, and one split into patches some of which are kept
        // and some not when the cache fills.
        parts.push_back({{0, 0, w, h},
                         0,
                         [&] {
                             for (int k = 0; k < 94; ++k) {
                                 const int x = 4 + (k % 11) * 24, y = 4 + (k / 11) * 24;
                                 render_smooth_shape(display, target, gc, x, y, x + 16, y + 16, 4,
                                                     Rgb{k, 90, 200}, Rgb{k, 60, 150},
                                                     Rgb{20, 20, 20}, 1.0, std::nullopt);
                             }
                             render_smooth_shape(display, target, gc, 280, 20, 440, 380, 10,
                                                 Rgb{200, 90, 60}, Rgb{150, 60, 40},
                                                 Rgb{20, 20, 20}, 1.0, std::nullopt);
                         },
                         {}});
        parts.push_back({{0, 0, w, h},
                         ++stamp,
                         [&] {
                             XSetForeground(display, gc, 0xffffff);
                             XDrawPoint(display, target, gc, w - 1, h - 1);
                         },
                         {}});
        draw_frame_parts(display, gc, 0, parts);
        present_frame(display, win);
        XSync(display, False);
    };
    set_render_mode(RenderMode::Retained);
    for (int i = 0; i < 4; ++i)
        frame(begin_frame(display, win, w, h, 0x203040));
    const std::vector<unsigned long> kept = testenv::read_area(display, win, 0, 0, w, h);
    set_render_mode(RenderMode::Immediate);
    frame(begin_frame(display, win, w, h, 0x203040));
    const std::vector<unsigned long> fresh = testenv::read_area(display, win, 0, 0, w, h);
    set_render_mode(mode);
    XSetErrorHandler(handler);
    EXPECT_EQ(x_errors, 0);
    long wrong = 0;
    for (size_t i = 0; i < fresh.size(); ++i)
        wrong += fresh[i] != kept[i];
    EXPECT_EQ(wrong, 0);
    forget_kept_composites(display);
    frame_snapshot = FrameSnapshot{};
    XFreeGC(display, gc);
    XDestroyWindow(display, win);
    XCloseDisplay(display);
    style_metrics = saved;
}

}  // namespace

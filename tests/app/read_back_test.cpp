// Where a themed redraw reads back its smooth shapes: in Dirty and Retained
// only the frame, which can always be read, so no read-back is guarded (and
// shapes over ground drawn as before read nothing); in Immediate the
// window, each read-back inside an error trap.
#include <gtest/gtest.h>

#include "support/harness.h"

#include <X11/Xlib.h>
#include <dlfcn.h>

#include <set>
#include <string>
#include <vector>

#include "app/identity.h"
#include "app/main_window.h"
#include "app/monitor.h"
#include "frame/options.h"
#include "render/render_mode.h"

namespace {
bool counting = false;
std::set<Drawable> read_from;
int handler_changes = 0;
}  // namespace

extern "C" XImage* XGetImage(Display* d, Drawable dr, int x, int y, unsigned w, unsigned h,
                             unsigned long planes, int format) {
    using Real = XImage* (*)(Display*, Drawable, int, int, unsigned, unsigned, unsigned long, int);
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "XGetImage"));
    if (counting) read_from.insert(dr);
    return real(d, dr, x, y, w, h, planes, format);
}

extern "C" XErrorHandler XSetErrorHandler(XErrorHandler handler) {
    using Real = XErrorHandler (*)(XErrorHandler);
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "XSetErrorHandler"));
    if (counting) ++handler_changes;
    return real(handler);
}

namespace {

TEST(ReadBack, OffScreenModesReadOnlyTheFrameAndImmediateTheWindowUnderATrap) {
    ASSERT_EQ(testenv::parse_segwatch_words({"segwatch", "--theme", "nord"}),
              ParseOutcome::proceed);
    Display* display = testenv::open_test_display();
    ASSERT_NE(display, nullptr);
    const Window window = testenv::show_main_window(display, 0);
    show_example_data();

    struct Case {
        RenderMode mode;
        bool reads_window;  // else only the frame pixmap
    } cases[] = {
        {RenderMode::Retained, false}, {RenderMode::Immediate, true}, {RenderMode::Dirty, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.mode));
        set_render_mode(c.mode);
        redraw_all();  // the frame exists before the counted redraw
        read_from.clear();
        handler_changes = 0;
        counting = true;
        redraw_all();
        XSync(display, False);
        counting = false;
        if (c.reads_window) {
            EXPECT_EQ(read_from, std::set<Drawable>{window});
        } else {
            // Kept composites may leave nothing to read at all.
            for (Drawable d : read_from)
                EXPECT_EQ(d, frame_snapshot.pixmap);
        }
        if (c.reads_window)
            EXPECT_GT(handler_changes, 0);
        else
            EXPECT_EQ(handler_changes, 0);
    }
    XCloseDisplay(display);
}

}  // namespace

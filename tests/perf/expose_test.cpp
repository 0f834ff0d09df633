// Exposures are served from the frame snapshot at the cost of one copy: with
// the window's size reported by the event loop, no round trip asks for it,
// and a reported change of size still sends the exposure to a full redraw.
#include <gtest/gtest.h>

#include "support/harness.h"
#include "support/interpose.h"

#include <X11/Xlib.h>

#include "render/render_mode.h"

namespace {
int attribute_queries = 0;
}  // namespace

extern "C" Status XGetWindowAttributes(Display* d, Window w, XWindowAttributes* attrs) {
    static const auto real =
        testenv::next_definition(&XGetWindowAttributes, "XGetWindowAttributes");
    ++attribute_queries;
    return real(d, w, attrs);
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
        XWindowEvent(display, window, ExposureMask, &event);
        frame_snapshot = FrameSnapshot{};
    }
    void TearDown() override {
        if (display) XCloseDisplay(display);
    }
    // What the event loop does for the first exposure, and the redraw after it.
    void take_first_snapshot() {
        ASSERT_FALSE(repaint_from_snapshot(display, window, 0, 0, 300, 200));
        present_frame(display, window);
        ASSERT_TRUE(frame_snapshot.valid);
    }
    void paint(unsigned long pixel) {
        GC gc = DefaultGC(display, DefaultScreen(display));
        XSetForeground(display, gc, pixel);
        XFillRectangle(display, window, gc, 0, 0, 300, 200);
    }
    Display* display = nullptr;
    Window window = 0;
};

TEST_F(ExposeTest, ReportedSizeServesExposuresWithoutAskingTheServer) {
    note_window_size(window, 300, 200);
    paint(0x123456);
    take_first_snapshot();
    paint(0xFFFFFF);
    attribute_queries = 0;
    EXPECT_TRUE(repaint_from_snapshot(display, window, 0, 0, 300, 200));
    EXPECT_EQ(attribute_queries, 0);
    EXPECT_EQ(testenv::read_pixel(display, window, 150, 100), (testenv::Pixel{0x12, 0x34, 0x56}));
}

TEST_F(ExposeTest, ReportedResizeSendsTheExposureToAFullRedraw) {
    note_window_size(window, 300, 200);
    take_first_snapshot();
    XResizeWindow(display, window, 250, 180);
    note_window_size(window, 250, 180);  // the ConfigureNotify of the resize
    EXPECT_FALSE(repaint_from_snapshot(display, window, 0, 0, 250, 180));
    EXPECT_FALSE(frame_snapshot.valid);
    present_frame(display, window);
    EXPECT_EQ(frame_snapshot.width, 250);
    EXPECT_EQ(frame_snapshot.height, 180);
    EXPECT_TRUE(repaint_from_snapshot(display, window, 0, 0, 250, 180));
}

TEST_F(ExposeTest, WithoutAReportedSizeTheServerIsAsked) {
    note_window_size(window + 1, 300, 200);  // another window's
    take_first_snapshot();
    XResizeWindow(display, window, 250, 180);
    attribute_queries = 0;
    EXPECT_FALSE(repaint_from_snapshot(display, window, 0, 0, 250, 180));
    EXPECT_EQ(attribute_queries, 1);
}

}  // namespace

#include <gtest/gtest.h>

#include "support/harness.h"
#include "support/interpose.h"

#include <X11/Xutil.h>

#include <cstring>

// The harness's own promises: a private server with core fonts, and pixels
// read back as drawn.
TEST(Harness, PrivateServerHasCoreFontsAndReadsBackPixels) {
    Display* dpy = testenv::open_test_display();
    ASSERT_NE(dpy, nullptr);
    EXPECT_EQ(DefaultDepth(dpy, DefaultScreen(dpy)), 24);
    XFontStruct* font = XLoadQueryFont(dpy, "-misc-fixed-medium-r-normal--13-*");
    ASSERT_NE(font, nullptr);
    EXPECT_EQ(font->ascent + font->descent, 13);
    XFreeFont(dpy, font);

    Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 50, 40, 0, 0, 0x102030);
    XStoreName(dpy, w, "harness probe");
    XMapWindow(dpy, w);
    ASSERT_EQ(testenv::wait_for_window(dpy, "harness probe"), w);
    XClearWindow(dpy, w);
    XSync(dpy, False);
    EXPECT_EQ(testenv::read_pixel(dpy, w, 10, 10), (testenv::Pixel{0x10, 0x20, 0x30}));
    XCloseDisplay(dpy);
}

// A hiding definition reaches the library's; a name nothing defines stops the
// program with that name, instead of a null call somewhere later.
TEST(Interpose, NextDefinitionIsTheLibrarysOrAnAbortNamingIt) {
    using Length = size_t (*)(const char*);
    const Length length = testenv::next_definition(Length{}, "strlen");
    EXPECT_EQ(length("segwatch"), 8u);
    EXPECT_DEATH(testenv::next_definition(Length{}, "segwatch_undefined_function"),
                 "segwatch_undefined_function");
}

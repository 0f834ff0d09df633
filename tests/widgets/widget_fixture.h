// A mapped window with a style like the program's "default", for widget
// drawing tests against the private X server.
#pragma once

#include <gtest/gtest.h>

#include "support/harness.h"

#include <X11/Xlib.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "frame/themes.h"
#include "render/colours.h"
#include "render/render_mode.h"
#include "render/styles.h"
#include "widgets/widget.h"

namespace widget_test {

inline const Rgb kFill{225, 225, 225};
inline const Rgb kAltFill{120, 120, 120};
inline const Rgb kBorder{60, 60, 60};
inline const Rgb kText{20, 20, 20};
inline const Rgb kWindow{250, 250, 250};
inline const char* const kFont = "-misc-fixed-medium-r-normal--13-*";

inline testenv::Pixel px(Rgb c) {
    return {c.r, c.g, c.b};
}

// One connection for the whole test program: the font and colour caches key
// on the display pointer, which a closed and reopened connection may reuse.
inline Display* shared_display() {
    static Display* display = testenv::open_test_display();
    return display;
}

struct TestWindow {
    Display* dpy = nullptr;
    Window win = 0;
    GC gc = nullptr;
    StyleRegistry registry;
    int width, height;

    // with_font false registers a style without a font (8 pixels per byte).
    TestWindow(int w, int h, bool with_font = true) : width(w), height(h) {
        static int serial = 0;
        dpy = shared_display();
        int screen = DefaultScreen(dpy);
        win = XCreateSimpleWindow(dpy, RootWindow(dpy, screen), 0, 0, static_cast<unsigned>(w),
                                  static_cast<unsigned>(h), 0, 0,
                                  alloc_rgb_pixel(dpy, screen, kWindow));
        std::string title = "widget test " + std::to_string(++serial);
        XStoreName(dpy, win, title.c_str());
        XMapWindow(dpy, win);
        EXPECT_EQ(testenv::wait_for_window(dpy, title), win);
        gc = XCreateGC(dpy, win, 0, nullptr);
        registry.display = dpy;
        registry.window = win;
        registry.screen = screen;
        registry.gc = gc;
        if (with_font) {
            EXPECT_TRUE(
                add_style(registry, "default", kFill, kAltFill, kBorder, kText, 6, 1, kFont));
        } else {
            Style plain;
            plain.fill_pixel = alloc_rgb_pixel(dpy, screen, kFill);
            plain.alt_fill_pixel = alloc_rgb_pixel(dpy, screen, kAltFill);
            plain.border_pixel = alloc_rgb_pixel(dpy, screen, kBorder);
            plain.text_pixel = alloc_rgb_pixel(dpy, screen, kText);
            plain.fill_rgb = kFill;
            plain.alt_fill_rgb = kAltFill;
            plain.border_rgb = kBorder;
            plain.text_rgb = kText;
            plain.has_rgb = true;
            plain.radius = 6;
            plain.name = "default";
            registry.styles.push_back(plain);
        }
        XClearWindow(dpy, win);
        XSync(dpy, False);
    }
    ~TestWindow() {
        XFreeGC(dpy, gc);
        XDestroyWindow(dpy, win);
        XSync(dpy, False);
    }
    TestWindow(const TestWindow&) = delete;
    TestWindow& operator=(const TestWindow&) = delete;

    const Style& style() const { return registry.styles.front(); }
    XFontStruct* font() const { return registry.styles.front().font; }

    testenv::Pixel at(int x, int y) {
        XSync(dpy, False);
        return testenv::read_pixel(dpy, win, x, y);
    }
    void fill(int x, int y, int w, int h, Rgb c) {
        XSetForeground(dpy, gc, alloc_rgb_pixel(dpy, registry.screen, c));
        XFillRectangle(dpy, win, gc, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
    }
    // Pixels of one colour in an area, as (x, y) visits.
    int count(int x, int y, int w, int h, Rgb c,
              const std::function<void(int, int)>& visit = nullptr) {
        XSync(dpy, False);
        auto area = testenv::read_area(dpy, win, x, y, w, h);
        unsigned long want = (static_cast<unsigned long>(c.r) << 16) |
                             (static_cast<unsigned long>(c.g) << 8) |
                             static_cast<unsigned long>(c.b);
        int n = 0;
        for (int j = 0; j < h; ++j) {
            for (int i = 0; i < w; ++i) {
                if (area[static_cast<size_t>(j * w + i)] != want) continue;
                ++n;
                if (visit) visit(x + i, y + j);
            }
        }
        return n;
    }
};

// The rounded look of a chosen theme for the length of one test.
struct ThemedLook {
    StyleMetrics saved = style_metrics;
    ThemedLook() { apply_theme_metrics(find_theme("nord")); }
    ~ThemedLook() { style_metrics = saved; }
};

// One frame over a cleared ground, the parts drawn for widget as the
// program's window draws its own, and shown: the pixels it redrew.
inline long show_frame(TestWindow& tw, WidgetBase& widget, std::vector<FramePart> parts) {
    const unsigned long paper = alloc_rgb_pixel(tw.dpy, DefaultScreen(tw.dpy), kWindow);
    widget.window = begin_frame(tw.dpy, tw.win, tw.width, tw.height, paper);
    parts.insert(parts.begin(),
                 FramePart{{0, 0, tw.width, tw.height},
                           0,
                           [&tw] { clear_frame_area(tw.dpy, 0, 0, tw.width, tw.height); },
                           {}});
    draw_frame_parts(tw.dpy, tw.gc, 0, parts);
    long redrawn = 0;
    for (const Rect& r : frame_snapshot.shown)
        redrawn += static_cast<long>(r.x1 - r.x0) * (r.y1 - r.y0);
    present_frame(tw.dpy, tw.win);
    XSync(tw.dpy, False);
    return redrawn;
}

// Channels within tolerance of a colour (for anti-aliased shapes).
inline bool near(testenv::Pixel p, Rgb c, int tolerance) {
    return std::abs(p.r - c.r) <= tolerance && std::abs(p.g - c.g) <= tolerance &&
           std::abs(p.b - c.b) <= tolerance;
}

}  // namespace widget_test

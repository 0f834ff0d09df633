#include "widgets/widget.h"

#include <algorithm>
#include <climits>

#include "render/ground.h"
#include "render/render_mode.h"
#include "render/shapes.h"

WidgetBase::WidgetBase(Display* display, int screen, Window window, GC gc, StyleRegistry* registry,
                       int x, int y, int width, int height, const char* class_name,
                       const char* text)
    : display(display),
      screen(screen),
      window(window),
      gc(gc),
      registry(registry),
      left(x),
      top(y),
      right(x + width),
      bottom(y + height),
      class_name(class_name),
      text(text) {}

bool widget_contains(const WidgetBase& widget, int x, int y) {
    if (x < widget.left || x > widget.right || y < widget.top || y > widget.bottom) return false;
    if (!rounded_style_active()) return true;
    int r = corner_radius(widget.right - widget.left, widget.bottom - widget.top, 0);
    return point_in_rounded_rect(x, y, widget.left, widget.top, widget.right, widget.bottom, r);
}

Style widget_style(const WidgetBase& widget) {
    if (!widget.registry) return Style{};
    return resolve_style(*widget.registry, widget.style_name);
}

unsigned long widget_pixel(const WidgetBase& widget, Rgb colour) {
    // Colours belong to the registry's screen; the widget's own number is only carried.
    int screen = widget.registry ? widget.registry->screen : widget.screen;
    return alloc_rgb_pixel(widget.display, screen, colour);
}

void apply_disabled_look(const WidgetBase& widget, Style& style, Rgb disabled_rgb) {
    style.text_pixel = widget_pixel(widget, disabled_rgb);
    style.text_rgb = disabled_rgb;
    style.has_rgb = true;
}

void clip_widget_drawing(const WidgetBase& widget, int left, int top, int right, int bottom) {
    // A redraw limited to a part of the frame keeps its limit.
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    if (frame_limit(x0, y0, x1, y1)) {
        left = std::max(left, x0), top = std::max(top, y0);
        right = std::max(std::min(right, x1), left), bottom = std::max(std::min(bottom, y1), top);
    }
    // X rectangles hold 16-bit corners and sizes.
    auto corner = [](int v) { return static_cast<short>(std::clamp(v, SHRT_MIN, SHRT_MAX)); };
    auto size = [](long v) { return static_cast<unsigned short>(std::clamp(v, 0L, 65535L)); };
    XRectangle area{corner(left), corner(top), size(static_cast<long>(right) - corner(left)),
                    size(static_cast<long>(bottom) - corner(top))};
    const bool noting = ground_noting(widget.window);
    if (noting) ground_before();
    XSetClipRectangles(widget.display, widget.gc, 0, 0, &area, 1, Unsorted);
    if (noting) {
        const GroundRect clip{left, top, right, bottom};
        ground_clip(&clip);
        ground_nothing();
    }
}

void end_widget_clip(const WidgetBase& widget) {
    const bool noting = ground_noting(widget.window);
    if (noting) ground_before();
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    if (frame_limit(x0, y0, x1, y1)) {
        XRectangle area{static_cast<short>(x0), static_cast<short>(y0),
                        static_cast<unsigned short>(x1 - x0), static_cast<unsigned short>(y1 - y0)};
        XSetClipRectangles(widget.display, widget.gc, 0, 0, &area, 1, Unsorted);
    } else {
        XSetClipMask(widget.display, widget.gc, None);
    }
    if (noting) {
        ground_clip(nullptr);
        ground_nothing();
    }
}

void draw_widget_text(const WidgetBase& widget, const Style& style, int x, int y,
                      const std::string& text) {
    draw_style_text(widget.display, widget.window, widget.gc, style, x, y, text);
}

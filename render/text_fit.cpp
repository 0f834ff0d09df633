/*
 * Cuts text from its end until it fits a pixel width, and centres the result in a button's
 * rectangle, with measure_text giving the widths for both.
 */
#include "render/text_fit.h"

#include "render/shapes.h"

namespace {

// Rounds down where plain division rounds towards zero: -3 gives -2, not -1.
int floor_half(int v) {
    return v >= 0 ? v / 2 : -((-v + 1) / 2);
}

}  // namespace

std::string fit_text(const Style& style, const std::string& text, int max_width) {
    if (max_width <= 0) return std::string();
    if (measure_text(style, text) <= max_width) return text;
    const std::string ellipsis = "...";
    const int ellipsis_width = measure_text(style, ellipsis);
    std::string t = text;
    if (max_width < ellipsis_width) {
        // Not even the ellipsis fits: cut the bare text.
        while (!t.empty() && measure_text(style, t) > max_width)
            t.pop_back();
        return t;
    }
    // The ellipsis alone fits here, so the loop ends at an empty t at the latest. At 8 pixels a
    // byte, "Settings" in 50 becomes "Set...", 48 wide.
    while (!t.empty() && measure_text(style, t + ellipsis) > max_width)
        t.pop_back();
    return t + ellipsis;
}

void draw_button_label(Display* display, Drawable drawable, GC gc, const Style& style, int left,
                       int top, int right, int bottom, const std::string& text) {
    if (!style.font || text.empty()) return;
    const int pad = text_padding(style.font);
    const std::string fitted = fit_text(style, text, (right - left) - 2 * pad);
    if (fitted.empty()) return;
    const int avail = (right - left) - measure_text(style, fitted);
    const int x = (avail >= 0 && avail / 2 >= pad) ? left + avail / 2 : left + pad;
    // The baseline: height 30, ascent 12 and descent 4 give top + 19, leaving 7 pixels above and
    // below.
    const int y = top + floor_half((bottom - top) + style.font->ascent - style.font->descent);
    draw_style_text(display, drawable, gc, style, x, y, fitted);
}

/*
 * Turns a Style and a rectangle into X drawing: boxes, button frames, panels, solid fills,
 * outlines and text. The styled boxes and panels first try the anti-aliased renderer, when
 * rounding is active and the needed colours exist, and fall back to core X rectangles and arcs
 * when it returns false. Filling and outlining a box can be two separate calls, linked by
 * last_fill: the fill records whether it drew smoothly, and the outline then leaves out a border
 * already there. Outlines and text also report to the frame how far their pixels reach, so that
 * partial redraws cover them.
 */
#include "render/shapes.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "render/render_mode.h"
#include "render/styles.h"
#include "render/smooth_shapes.h"

// Written by fill_style_box and used up by outline_style_box. It holds one box, so an outline must
// follow its own fill before another box is filled.
LastFill last_fill;

namespace {

// Quarter arcs in 1/64 degree.
constexpr int quarter = 90 * 64;
// X measures arc angles counterclockwise from three o'clock. A quarter starting here runs from
// nine to six o'clock, the bottom left corner; one starting at quarter is the top left.
constexpr int half_turn = 180 * 64;
constexpr int three_quarters = 270 * 64;

// Without a font the height is 0, so the max with base_size in the callers decides the size.
int font_height_of(const XFontStruct* font) {
    return font ? font->ascent + font->descent : 0;
}

// Two overlapping slabs leave only the four corner squares open, and quarter discs of diameter 2r
// fill those. A 40 x 20 box with r = 4 gets slabs of 32 x 20 and 40 x 12. Needs 2r below both
// sides, or an unsigned size wraps round to a huge one.
void arc_fill(Display* display, Drawable drawable, GC gc, int left, int top, int right, int bottom,
              int r) {
    const int width = right - left, height = bottom - top;
    const unsigned d = static_cast<unsigned>(2 * r);
    XFillRectangle(display, drawable, gc, left + r, top, static_cast<unsigned>(width - 2 * r),
                   static_cast<unsigned>(height));
    XFillRectangle(display, drawable, gc, left, top + r, static_cast<unsigned>(width),
                   static_cast<unsigned>(height - 2 * r));
    XFillArc(display, drawable, gc, left, top, d, d, quarter, quarter);
    XFillArc(display, drawable, gc, right - 2 * r, top, d, d, 0, quarter);
    XFillArc(display, drawable, gc, right - 2 * r, bottom - 2 * r, d, d, three_quarters, quarter);
    XFillArc(display, drawable, gc, left, bottom - 2 * r, d, d, half_turn, quarter);
}

// Runs along column right and row bottom, as XDrawRectangle does.
void arc_outline(Display* display, Drawable drawable, GC gc, int left, int top, int right,
                 int bottom, int r) {
    const unsigned d = static_cast<unsigned>(2 * r);
    XDrawLine(display, drawable, gc, left + r, top, right - r, top);
    XDrawLine(display, drawable, gc, right, top + r, right, bottom - r);
    XDrawLine(display, drawable, gc, left, top + r, left, bottom - r);
    XDrawLine(display, drawable, gc, left + r, bottom, right - r, bottom);
    XDrawArc(display, drawable, gc, left, top, d, d, quarter, quarter);
    XDrawArc(display, drawable, gc, right - 2 * r, top, d, d, 0, quarter);
    XDrawArc(display, drawable, gc, right - 2 * r, bottom - 2 * r, d, d, three_quarters, quarter);
    XDrawArc(display, drawable, gc, left, bottom - 2 * r, d, d, half_turn, quarter);
}

// Shades from a lightened fill colour at the top to a darkened one at the bottom. A false result
// sends the caller on to its plain drawing.
bool smooth_box(Display* display, Drawable drawable, GC gc, const Style& style, int left, int top,
                int right, int bottom, int radius, double shadow_scale) {
    const SmoothColours c = smooth_colours(style.fill_rgb, style.border_rgb);
    return render_smooth_shape(display, drawable, gc, left, top, right, bottom, radius, c.top,
                               c.bottom, c.border, shadow_scale, std::nullopt);
}

}  // namespace

// The environment is read again at every call. Only exactly "0" or "off" turns rounding off;
// unset, empty or "OFF" leaves it to the metrics.
bool rounded_style_active() {
    if (!style_metrics.rounded) return false;
    const char* v = std::getenv("PLAINKIT_ROUNDED");
    return !(v && (std::strcmp(v, "0") == 0 || std::strcmp(v, "off") == 0));
}

// An upper bound for corner_radius: the font size there is capped at largest_scaled_size, and
// rounding up here is never less than rounding to nearest there.
int largest_corner_radius() {
    return static_cast<int>(
        std::ceil(largest_scaled_size *
                  std::max(style_metrics.radius_scale_large, style_metrics.radius_scale_small)));
}

// The radius follows the font height, held between base_size and largest_scaled_size, and changes
// scale once the box is 90 high or 300 wide.
int corner_radius(int width, int height, int font_height) {
    const int m = std::min(std::max(style_metrics.base_size, font_height), largest_scaled_size);
    const double scale = (height >= 90 || width >= 300) ? style_metrics.radius_scale_large
                                                        : style_metrics.radius_scale_small;
    int r = round_half_away(m * scale);
    // At most half the shorter side, so that opposite corners don't overlap: a 50 x 15 box gets 7
    // at most. The max below turns a negative size into 0.
    r = std::min(r, std::min(width, height) / 2);
    return std::max(r, 0);
}

int text_padding(const XFontStruct* font) {
    if (!rounded_style_active()) return 2;
    const int m =
        std::min(std::max(style_metrics.base_size, font_height_of(font)), largest_scaled_size);
    return std::max(2, round_half_away(m * style_metrics.padding_scale));
}

// The right and bottom edges count as inside.
bool point_in_rounded_rect(int x, int y, int left, int top, int right, int bottom, int radius) {
    if (x < left || x > right || y < top || y > bottom) return false;
    if (!rounded_style_active() || radius <= 0) return true;
    const int l = std::min(std::min(right - left, bottom - top) >> 1, radius);
    // The nearest point of the inner rectangle that the corner centres span; away from the corners
    // at least one difference is 0. With a box from 0 to 20 and l = 6, point (1, 1) is measured
    // from (6, 6): 25 + 25 = 50 exceeds 36, so it is outside, while (2, 2) gives 32 and is inside.
    const int cx = x < left + l ? left + l : std::min(x, right - l);
    const int cy = y < top + l ? top + l : std::min(y, bottom - l);
    return l * l >= (x - cx) * (x - cx) + (y - cy) * (y - cy);
}

// Moves each channel a fraction of the way to 255 for the top and to 0 for the bottom, so results
// stay in range for fractions from 0 to 1. With both at 0.2, 200 becomes 211 and 160.
SmoothColours smooth_colours(Rgb base, Rgb border) {
    auto lighter = [](int c) { return round_half_away(c + (255 - c) * style_metrics.lighten); };
    auto darker = [](int c) { return round_half_away(c - c * style_metrics.darken); };
    return SmoothColours{Rgb{lighter(base.r), lighter(base.g), lighter(base.b)},
                         Rgb{darker(base.r), darker(base.g), darker(base.b)}, border};
}

void fill_style_box(Display* display, Drawable drawable, GC gc, const Style& style, int left,
                    int top, int right, int bottom) {
    const int width = right - left, height = bottom - top;
    if (rounded_style_active() && style.has_rgb) {
        const int radius = corner_radius(width, height, font_height_of(style.font));
        if (smooth_box(display, drawable, gc, style, left, top, right, bottom, radius, 0.5)) {
            last_fill = LastFill{left, top, right, bottom, true};
            return;
        }
    }
    // Recorded for the plain fill too, or an outline of the same box could still find an older
    // smooth fill and leave out its border.
    last_fill = LastFill{left, top, right, bottom, false};
    XSetForeground(display, gc, style.fill_pixel);
    const int r = style.radius;
    // Strictly less, so both slabs of arc_fill keep a positive size. A radius of 5 in a box 10
    // high falls through to square corners.
    if (r > 0 && 2 * r < std::min(width, height)) {
        arc_fill(display, drawable, gc, left, top, right, bottom, r);
        return;
    }
    XFillRectangle(display, drawable, gc, left, top, static_cast<unsigned>(width),
                   static_cast<unsigned>(height));
}

void outline_style_box(Display* display, Drawable drawable, GC gc, const Style& style, int left,
                       int top, int right, int bottom) {
    if (last_fill.smooth && last_fill.left == left && last_fill.top == top &&
        last_fill.right == right && last_fill.bottom == bottom) {
        // Cleared on use, so a second outline of the same box is drawn. A border wider than 1 goes
        // on below and is drawn over the smooth one.
        last_fill.smooth = false;
        // The smooth fill has drawn a one-pixel border already.
        if (style.border_width == 0 || style.border_width == 1) return;
    }
    XSetForeground(display, gc, style.border_pixel);
    XGCValues values;
    values.line_width = style.border_width;
    XChangeGC(display, gc, GCLineWidth, &values);
    const int r = style.radius;
    if (r <= 0) {
        XDrawRectangle(display, drawable, gc, left, top, static_cast<unsigned>(right - left),
                       static_cast<unsigned>(bottom - top));
        return;
    }
    arc_outline(display, drawable, gc, left, top, right, bottom, r);
}

void draw_style_box(Display* display, Drawable drawable, GC gc, const Style& style, int left,
                    int top, int right, int bottom) {
    // Draws fill and border in one go at full shadow strength, where fill_style_box uses half, and
    // leaves last_fill alone. If it fails, the fill and outline pair below takes over, in that
    // order because the fill would cover the border.
    if (rounded_style_active() && style.has_rgb) {
        const int radius = corner_radius(right - left, bottom - top, font_height_of(style.font));
        if (smooth_box(display, drawable, gc, style, left, top, right, bottom, radius, 1.0)) return;
    }
    fill_style_box(display, drawable, gc, style, left, top, right, bottom);
    outline_style_box(display, drawable, gc, style, left, top, right, bottom);
}

void draw_button_frame(Display* display, Drawable drawable, GC gc, const Style& style, int left,
                       int top, int right, int bottom) {
    if (rounded_style_active() && style.has_rgb) {
        const int m = std::min(std::max(style_metrics.base_size, font_height_of(style.font)),
                               largest_scaled_size);
        // Always the small scale, unlike corner_radius, so a button 300 or more wide keeps the
        // corners of a narrow one. Half the shorter side still limits it.
        const int r0 = round_half_away(m * style_metrics.radius_scale_small);
        const int h = std::min(right - left, bottom - top) / 2;
        const int radius = h >= r0 ? r0 : std::max(h, 0);
        if (smooth_box(display, drawable, gc, style, left, top, right, bottom, radius, 1.0)) return;
    }
    fill_style_box(display, drawable, gc, style, left, top, right, bottom);
    outline_style_box(display, drawable, gc, style, left, top, right, bottom);
}

// Returns true when the smooth shape, border included, was drawn, and false after a plain
// rectangle without a border.
bool fill_panel(Display* display, Drawable drawable, GC gc, const Style& style, Rgb colour,
                bool smooth, double shadow_scale, int left, int top, int right, int bottom,
                bool white_means_style) {
    const int width = right - left, height = bottom - top;
    if (rounded_style_active()) {
        // Affects only the smooth shape: the plain fill at the end uses the GC's foreground, not
        // colour.
        if (white_means_style && smooth && style.has_rgb && colour == Rgb{255, 255, 255})
            colour = style.fill_rgb;
        if (smooth) {
            // Without a style border the edge is the panel colour at 78 percent, so 200 gives 156.
            auto edge = [](int c) { return round_half_away(c * (1 - 0.22)); };
            const Rgb border = style.has_rgb ? style.border_rgb
                                             : Rgb{edge(colour.r), edge(colour.g), edge(colour.b)};
            const SmoothColours c = smooth_colours(colour, border);
            const int radius = corner_radius(width, height, font_height_of(style.font));
            if (render_smooth_shape(display, drawable, gc, left, top, right, bottom, radius, c.top,
                                    c.bottom, c.border, shadow_scale, std::nullopt))
                return true;
        }
    }
    // The caller has set the panel colour as the GC's foreground.
    XFillRectangle(display, drawable, gc, left, top, static_cast<unsigned>(width),
                   static_cast<unsigned>(height));
    return false;
}

// Covers columns left to right - 1 and rows top to bottom - 1, and leaves pixel as the GC's
// foreground.
void fill_solid(Display* display, Drawable drawable, GC gc, unsigned long pixel, int left, int top,
                int right, int bottom) {
    XSetForeground(display, gc, pixel);
    XFillRectangle(display, drawable, gc, left, top, static_cast<unsigned>(right - left),
                   static_cast<unsigned>(bottom - top));
}

void outline_solid(Display* display, Drawable drawable, GC gc, unsigned long pixel, int line_width,
                   int x, int y, int width, int height) {
    XGCValues values;
    values.line_width = line_width;
    XSetForeground(display, gc, pixel);
    XChangeGC(display, gc, GCLineWidth, &values);
    XDrawRectangle(display, drawable, gc, x, y, static_cast<unsigned>(width),
                   static_cast<unsigned>(height));
    // A wide line reaches half its width past the outline, and the outline
    // runs along column x + width and row y + height.
    const int out = line_width / 2 + 1;
    frame_reach(drawable, {x - out, y - out, x + width + 1 + out, y + height + 1 + out});
}

void draw_style_text(Display* display, Drawable drawable, GC gc, const Style& style, int x, int y,
                     const std::string& text) {
    if (!style.font || text.empty()) return;
    // Every glyph lies within the font's widest bounds.
    const XFontStruct* f = style.font;
    const int width =
        XTextWidth(const_cast<XFontStruct*>(f), text.data(), static_cast<int>(text.size()));
    // XTextWidth sums the advances, but glyphs can overhang their advance on either side, so the
    // font's extreme bearings widen the area. At x = 100 with width 40, a left bearing of -2 and a
    // right one of 9 give 98 to 149. y is the baseline, hence ascent above and descent below.
    frame_reach(drawable, {x + std::min(0, static_cast<int>(f->min_bounds.lbearing)),
                           y - f->max_bounds.ascent,
                           x + width + std::max(0, static_cast<int>(f->max_bounds.rbearing)),
                           y + f->max_bounds.descent});
    XSetFont(display, gc, f->fid);
    XSetForeground(display, gc, style.text_pixel);
    XDrawString(display, drawable, gc, x, y, text.data(), static_cast<int>(text.size()));
}

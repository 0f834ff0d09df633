// Rounded boxes, button frames and panels: smooth when the rounded look is
// on, plain Xlib rectangles and arcs otherwise.
#pragma once

#include <X11/Xlib.h>

#include "render/colours.h"
#include "render/styles.h"

bool rounded_style_active();
// The size the radii and paddings of the rounded look scale from is a font's
// height, capped at this.
constexpr int largest_scaled_size = 40;
// No corner radius of the rounded look exceeds this.
int largest_corner_radius();
// How far an outline along a rectangle's edge may set pixels past it.
constexpr int outline_reach = 2;
int corner_radius(int width, int height, int font_height);
int text_padding(const XFontStruct* font);
bool point_in_rounded_rect(int x, int y, int left, int top, int right, int bottom, int radius);

// The most recent fill_style_box, paired with the outline that follows it.
struct LastFill {
    int left = 0, top = 0, right = 0, bottom = 0;
    bool smooth = false;
};
extern LastFill last_fill;

struct SmoothColours {
    Rgb top, bottom, border;
};
// Gradient ends of a base colour; border is the style's border colour.
SmoothColours smooth_colours(Rgb base, Rgb border);

void fill_style_box(Display* display, Drawable drawable, GC gc, const Style& style, int left,
                    int top, int right, int bottom);
void outline_style_box(Display* display, Drawable drawable, GC gc, const Style& style, int left,
                       int top, int right, int bottom);
void draw_style_box(Display* display, Drawable drawable, GC gc, const Style& style, int left,
                    int top, int right, int bottom);
void draw_button_frame(Display* display, Drawable drawable, GC gc, const Style& style, int left,
                       int top, int right, int bottom);
// True when the smooth renderer drew the panel, with its border.
bool fill_panel(Display* display, Drawable drawable, GC gc, const Style& style, Rgb colour,
                bool smooth, double shadow_scale, int left, int top, int right, int bottom,
                bool white_means_style);

// A solid rectangle left..right-1, top..bottom-1 in pixel, and the outline
// XDrawRectangle draws around x, y, width, height in pixel at line_width:
// drawn as Xlib draws them, and noted as ground smooth shapes may rely on.
// Both leave pixel as the GC's foreground, and the outline its line width.
void fill_solid(Display* display, Drawable drawable, GC gc, unsigned long pixel, int left, int top,
                int right, int bottom);
void outline_solid(Display* display, Drawable drawable, GC gc, unsigned long pixel, int line_width,
                   int x, int y, int width, int height);

// text at x, y (its baseline) in the style's font and text colour, noted as
// ground; nothing is sent where the frame being drawn would discard it.
void draw_style_text(Display* display, Drawable drawable, GC gc, const Style& style, int x, int y,
                     const std::string& text);

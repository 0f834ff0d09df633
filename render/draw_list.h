// What a widget draws, said as data: the widget adds its drawing to a list,
// and whoever holds the drawable plays it there, in order, as the drawing
// calls the list stands for. So a widget's drawing is its own model and
// layout alone; the frame, the kept drawings and the shapes stay in the
// frame's hands.
//
// The list draws through one GC that it changes as it goes (colour, line
// width and style, clip), the way the calls it stands for would.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "render/rect.h"
#include "render/styles.h"

struct DrawOp {
    enum class Kind : uint8_t {
        Colour,        // pixel becomes the GC's foreground
        LineWidth,     // a
        LineStyle,     // a: LineSolid, LineOnOffDash
        FillRect,      // a, b, c x d, as XFillRectangle
        OutlineRect,   // a, b, c x d, as XDrawRectangle
        Line,          // a, b to c, d
        Lines,         // count points from first
        Text,          // text at a, b (its baseline) in style
        StyleBox,      // a, b to c, d in style
        ButtonFrame,   // a, b to c, d in style
        ButtonLabel,   // text centred in a, b to c, d in style
        Panel,         // a, b to c, d in style and rgb, see add_panel
        SolidFill,     // pixel over a, b to c, d
        SolidOutline,  // pixel at line width e around a, b, c x d
        Clip,          // a, b to c, d
        Unclip,
        Reach,  // the drawing also reaches a, b to c, d
        Flush,
    };
    Kind kind = Kind::Flush;
    int a = 0, b = 0, c = 0, d = 0, e = 0;
    unsigned long pixel = 0;
    uint32_t style = 0, text = 0;   // into the list's styles and texts
    uint32_t first = 0, count = 0;  // into the list's points
    Rgb rgb;
    double scale = 0;
    bool smooth = false, white_means_style = false;
    bool* drawn_smooth = nullptr;  // Panel: set to whether it was drawn smooth
    const bool* unless = nullptr;  // OutlineRect: skipped while it holds true
};

struct DrawList {
    std::vector<DrawOp> ops;
    std::vector<Style> styles;
    std::vector<std::string> texts;
    std::vector<XPoint> points;
};

void clear_draw_list(DrawList& list);

void add_colour(DrawList& list, unsigned long pixel);
void add_line_width(DrawList& list, int width);
void add_line_style(DrawList& list, int style);
void add_fill_rect(DrawList& list, int x, int y, int width, int height);
// Not drawn when unless points to true as it is played.
void add_outline_rect(DrawList& list, int x, int y, int width, int height,
                      const bool* unless = nullptr);
void add_line(DrawList& list, int x0, int y0, int x1, int y1);
void add_lines(DrawList& list, const std::vector<XPoint>& points);
// Text at x, y (its baseline) in the style's font and text colour; nothing
// without a font or text.
void add_text(DrawList& list, const Style& style, int x, int y, const std::string& text);
void add_style_box(DrawList& list, const Style& style, const Rect& box);
void add_button_frame(DrawList& list, const Style& style, const Rect& box);
void add_button_label(DrawList& list, const Style& style, const Rect& box, const std::string& text);
// A panel in colour, smooth when asked and the rounded look is on; whether
// it was drawn smooth, with its border, is written to drawn_smooth when it
// is played.
void add_panel(DrawList& list, const Style& style, Rgb colour, bool smooth, double shadow_scale,
               const Rect& box, bool white_means_style, bool* drawn_smooth);
void add_solid_fill(DrawList& list, unsigned long pixel, const Rect& box);
void add_solid_outline(DrawList& list, unsigned long pixel, int line_width, int x, int y, int width,
                       int height);
// Confines what follows to clip, until add_unclip.
void add_clip(DrawList& list, const Rect& clip);
void add_unclip(DrawList& list);
// What follows also reaches area, past the part it is drawn in.
void add_reach(DrawList& list, const Rect& area);
void add_flush(DrawList& list);

void play(const DrawList& list, Display* display, Drawable drawable, GC gc);

// Plays what describe adds to a list of its own, kept between calls.
void draw_described(Display* display, Drawable drawable, GC gc,
                    const std::function<void(DrawList&)>& describe);

/*
 * Records drawing steps in a list and later plays them, in the order added, as Xlib and shape
 * calls. Each add function appends one op; styles, texts and points go into side vectors that the
 * op refers to by index. Colour, line and clip ops change the graphics context, which keeps the
 * setting for later ops, so order matters. draw_described runs the whole cycle: clear, describe,
 * play.
 */
#include "render/draw_list.h"

#include "render/render_mode.h"
#include "render/shapes.h"
#include "render/text_fit.h"

namespace {

// What a to d mean depends on the kind: x, y, width and height for some, two corners for others.
// The reference is good only until the next add, which may move the ops.
DrawOp& add(DrawList& list, DrawOp::Kind kind, int a = 0, int b = 0, int c = 0, int d = 0) {
    DrawOp& op = list.ops.emplace_back();
    op.kind = kind;
    op.a = a, op.b = b, op.c = c, op.d = d;
    return op;
}

// Stores a copy and returns its index. An index stays right when the vector grows and moves its
// elements, where a pointer would not.
uint32_t style_of(DrawList& list, const Style& style) {
    list.styles.push_back(style);
    return static_cast<uint32_t>(list.styles.size() - 1);
}

uint32_t text_of(DrawList& list, const std::string& text) {
    list.texts.push_back(text);
    return static_cast<uint32_t>(list.texts.size() - 1);
}

}  // namespace

// The four vectors are emptied together, because ops hold indices into the other three. Clearing
// keeps their capacity for the next list.
void clear_draw_list(DrawList& list) {
    list.ops.clear();
    list.styles.clear();
    list.texts.clear();
    list.points.clear();
}

void add_colour(DrawList& list, unsigned long pixel) {
    add(list, DrawOp::Kind::Colour).pixel = pixel;
}

void add_line_width(DrawList& list, int width) {
    add(list, DrawOp::Kind::LineWidth, width);
}

void add_line_style(DrawList& list, int style) {
    add(list, DrawOp::Kind::LineStyle, style);
}

void add_fill_rect(DrawList& list, int x, int y, int width, int height) {
    add(list, DrawOp::Kind::FillRect, x, y, width, height);
}

// The flag is read when the list is played, not now, so it must live until then. A null pointer
// means the outline is always drawn.
void add_outline_rect(DrawList& list, int x, int y, int width, int height, const bool* unless) {
    add(list, DrawOp::Kind::OutlineRect, x, y, width, height).unless = unless;
}

void add_line(DrawList& list, int x0, int y0, int x1, int y1) {
    add(list, DrawOp::Kind::Line, x0, y0, x1, y1);
}

void add_lines(DrawList& list, const std::vector<XPoint>& points) {
    DrawOp& op = add(list, DrawOp::Kind::Lines);
    // Taken before the insert, so it marks where this run starts: with 5 points stored and 3 more
    // added, first is 5 and count 3.
    op.first = static_cast<uint32_t>(list.points.size());
    op.count = static_cast<uint32_t>(points.size());
    list.points.insert(list.points.end(), points.begin(), points.end());
}

void add_text(DrawList& list, const Style& style, int x, int y, const std::string& text) {
    // Text without a font or characters leaves no op and no side entries.
    if (!style.font || text.empty()) return;
    const uint32_t s = style_of(list, style), t = text_of(list, text);
    DrawOp& op = add(list, DrawOp::Kind::Text, x, y);
    op.style = s, op.text = t;
}

// Boxes are stored as two corners, unlike add_fill_rect and add_outline_rect, which store a width
// and height.
void add_style_box(DrawList& list, const Style& style, const Rect& box) {
    const uint32_t s = style_of(list, style);
    add(list, DrawOp::Kind::StyleBox, box.x0, box.y0, box.x1, box.y1).style = s;
}

void add_button_frame(DrawList& list, const Style& style, const Rect& box) {
    const uint32_t s = style_of(list, style);
    add(list, DrawOp::Kind::ButtonFrame, box.x0, box.y0, box.x1, box.y1).style = s;
}

// Unlike add_text, this records an op even for empty text and leaves that case to
// draw_button_label.
void add_button_label(DrawList& list, const Style& style, const Rect& box,
                      const std::string& text) {
    const uint32_t s = style_of(list, style), t = text_of(list, text);
    DrawOp& op = add(list, DrawOp::Kind::ButtonLabel, box.x0, box.y0, box.x1, box.y1);
    op.style = s, op.text = t;
}

// Playing the panel stores fill_panel's result in drawn_smooth, unless that is null. Pass the same
// flag as unless to a later add_outline_rect and the outline is left out when the panel came out
// smooth. The panel must be added first, or the outline reads an old value.
void add_panel(DrawList& list, const Style& style, Rgb colour, bool smooth, double shadow_scale,
               const Rect& box, bool white_means_style, bool* drawn_smooth) {
    const uint32_t s = style_of(list, style);
    DrawOp& op = add(list, DrawOp::Kind::Panel, box.x0, box.y0, box.x1, box.y1);
    op.style = s;
    op.rgb = colour;
    op.smooth = smooth;
    op.scale = shadow_scale;
    op.white_means_style = white_means_style;
    op.drawn_smooth = drawn_smooth;
}

void add_solid_fill(DrawList& list, unsigned long pixel, const Rect& box) {
    add(list, DrawOp::Kind::SolidFill, box.x0, box.y0, box.x1, box.y1).pixel = pixel;
}

// Carries its own colour and line width, so it needs no add_colour or add_line_width before it.
// The width goes in e because the rectangle fills a to d.
void add_solid_outline(DrawList& list, unsigned long pixel, int line_width, int x, int y, int width,
                       int height) {
    DrawOp& op = add(list, DrawOp::Kind::SolidOutline, x, y, width, height);
    op.pixel = pixel;
    op.e = line_width;
}

// Playing this hands the rectangle to set_frame_clip; add_unclip makes the same call with a null
// pointer.
void add_clip(DrawList& list, const Rect& clip) {
    add(list, DrawOp::Kind::Clip, clip.x0, clip.y0, clip.x1, clip.y1);
}

void add_unclip(DrawList& list) {
    add(list, DrawOp::Kind::Unclip);
}

void add_reach(DrawList& list, const Rect& area) {
    add(list, DrawOp::Kind::Reach, area.x0, area.y0, area.x1, area.y1);
}

void add_flush(DrawList& list) {
    add(list, DrawOp::Kind::Flush);
}

// The list itself isn't changed, so it can be played again. The flags behind unless and
// drawn_smooth lie outside it and are read and written as the ops run.
void play(const DrawList& list, Display* display, Drawable drawable, GC gc) {
    for (const DrawOp& op : list.ops) {
        using K = DrawOp::Kind;
        // Worked out for every op but used only by FillRect and OutlineRect; in corner kinds c and
        // d are coordinates. A negative size would wrap to a huge unsigned number, so those two
        // need sizes of 0 or more.
        const unsigned w = static_cast<unsigned>(op.c), h = static_cast<unsigned>(op.d);
        switch (op.kind) {
            case K::Colour:
                XSetForeground(display, gc, op.pixel);
                break;
            case K::LineWidth: {
                // XChangeGC reads only the fields its mask names, so the rest of values can stay
                // unset.
                XGCValues values;
                values.line_width = op.a;
                XChangeGC(display, gc, GCLineWidth, &values);
                break;
            }
            case K::LineStyle: {
                XGCValues values;
                values.line_style = op.a;
                XChangeGC(display, gc, GCLineStyle, &values);
                break;
            }
            case K::FillRect:
                XFillRectangle(display, drawable, gc, op.a, op.b, w, h);
                break;
            case K::OutlineRect:
                if (op.unless && *op.unless) break;
                // X draws this outline over width + 1 by height + 1 pixels: a width of 10 touches
                // 11 columns.
                XDrawRectangle(display, drawable, gc, op.a, op.b, w, h);
                break;
            case K::Line:
                XDrawLine(display, drawable, gc, op.a, op.b, op.c, op.d);
                break;
            case K::Lines:
                // Xlib takes the points as its own, but leaves them as they are.
                XDrawLines(display, drawable, gc, const_cast<XPoint*>(&list.points[op.first]),
                           static_cast<int>(op.count), CoordModeOrigin);
                break;
            case K::Text:
                draw_style_text(display, drawable, gc, list.styles[op.style], op.a, op.b,
                                list.texts[op.text]);
                break;
            case K::StyleBox:
                draw_style_box(display, drawable, gc, list.styles[op.style], op.a, op.b, op.c,
                               op.d);
                break;
            case K::ButtonFrame:
                draw_button_frame(display, drawable, gc, list.styles[op.style], op.a, op.b, op.c,
                                  op.d);
                break;
            case K::ButtonLabel:
                draw_button_label(display, drawable, gc, list.styles[op.style], op.a, op.b, op.c,
                                  op.d, list.texts[op.text]);
                break;
            case K::Panel: {
                const bool smooth =
                    fill_panel(display, drawable, gc, list.styles[op.style], op.rgb, op.smooth,
                               op.scale, op.a, op.b, op.c, op.d, op.white_means_style);
                // Written at once, so an OutlineRect later in this same list already sees it.
                if (op.drawn_smooth) *op.drawn_smooth = smooth;
                break;
            }
            case K::SolidFill:
                fill_solid(display, drawable, gc, op.pixel, op.a, op.b, op.c, op.d);
                break;
            case K::SolidOutline:
                outline_solid(display, drawable, gc, op.pixel, op.e, op.a, op.b, op.c, op.d);
                break;
            case K::Clip: {
                // Lives only inside this case, so the pointer is good just for the call.
                const Rect clip{op.a, op.b, op.c, op.d};
                set_frame_clip(display, gc, &clip);
                break;
            }
            case K::Unclip:
                set_frame_clip(display, gc, nullptr);
                break;
            case K::Reach:
                // Takes the drawable and the area, but neither the display nor the graphics
                // context.
                frame_reach(drawable, Rect{op.a, op.b, op.c, op.d});
                break;
            case K::Flush:
                flush_drawing(display);
                break;
        }
    }
}

// The description is complete before the first op is drawn, so describe can't yet know how a panel
// will turn out; that is why outlines take a pointer to the flag. Such a flag must outlive
// describe: a local variable of the callback would be gone by the time play uses it.
void draw_described(Display* display, Drawable drawable, GC gc,
                    const std::function<void(DrawList&)>& describe) {
    // Kept for its storage. Describing draws nothing, so no list is
    // described while this one plays.
    static DrawList list;
    // Without this, the previous call's ops would be drawn again.
    clear_draw_list(list);
    describe(list);
    play(list, display, drawable, gc);
}

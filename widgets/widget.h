// The fields every widget kind begins with, the disabled look and the hit test.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <string>

#include "render/colours.h"
#include "render/draw_list.h"
#include "render/styles.h"

struct WidgetBase {
    Display* display = nullptr;
    int screen = 0;
    // Where the widget draws: its window, or the frame being drawn for it.
    Drawable window = 0;
    GC gc = nullptr;
    StyleRegistry* registry = nullptr;
    int left = 0, top = 0, right = 0, bottom = 0;
    std::string class_name;
    std::string text;
    std::string style_name;
    bool visible = true;
    bool enabled = true;
    bool focused = false;
    // Raised by every change to what the widget draws; the frame draws again
    // only what changed.
    uint64_t generation = 0;
    // Raised with it by a change to what every part of a widget drawn in
    // parts draws from: its place, looks, visibility.
    uint64_t all_parts_generation = 0;

    WidgetBase(Display* display, int screen, Window window, GC gc, StyleRegistry* registry, int x,
               int y, int width, int height, const char* class_name, const char* text);
};

// Raise the generation: after a change to what the widget draws (of one
// drawn in parts, what only its last part draws), and after a change to what
// all its parts draw from. An operation calls them itself; a field set by
// hand needs one right where it is set.
void mark_changed(WidgetBase& widget);
void mark_all_changed(WidgetBase& widget);

void set_visible(WidgetBase& widget, bool visible);
void set_enabled(WidgetBase& widget, bool enabled);
void set_focused(WidgetBase& widget, bool focused);

bool widget_contains(const WidgetBase& widget, int x, int y);

// A copy of the widget's style, looked up at every draw; the empty style
// when the widget has no registry.
Style widget_style(const WidgetBase& widget);
// A colour of the registry's screen.
unsigned long widget_pixel(const WidgetBase& widget, Rgb colour);

// The style copy a disabled widget draws with: text in the disabled colour.
void apply_disabled_look(const WidgetBase& widget, Style& style, Rgb disabled_rgb);

// Plays what a widget's drawing adds to a list, where the widget draws.
template <typename W>
void draw_widget(W& widget, void (*draw)(W&, DrawList&)) {
    draw_described(widget.display, widget.window, widget.gc,
                   [&](DrawList& out) { draw(widget, out); });
}

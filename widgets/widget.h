// The fields every widget kind begins with, the disabled look and the hit test.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "render/colours.h"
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
    // The plain fields as the generation last stood for them.
    std::vector<int64_t> seen_fields;
    std::string seen_text, seen_style;

    WidgetBase(Display* display, int screen, Window window, GC gc, StyleRegistry* registry, int x,
               int y, int width, int height, const char* class_name, const char* text);
};

// Called after a change to the widget's fields made other than through its
// operations, which call it themselves.
void mark_changed(WidgetBase& widget);

void set_visible(WidgetBase& widget, bool visible);
void set_enabled(WidgetBase& widget, bool enabled);
void set_focused(WidgetBase& widget, bool focused);

// The fields of a widget that its owner may set by hand, as numbers.
struct WidgetFields {
    std::vector<int64_t> values;
    void add(int64_t v) { values.push_back(v); }
    void add(double v);
    void add(Rgb c) {
        for (int v : {c.r, c.g, c.b})
            add(static_cast<int64_t>(v));
    }
};
// A generation of one part of what a widget draws, raised whenever the
// fields that part draws from differ from the ones it last stood for.
struct FieldGeneration {
    uint64_t value = 0;
    std::vector<int64_t> seen;
    std::string seen_text;
};
uint64_t settle(FieldGeneration& generation, WidgetFields&& fields, const std::string& text);

// Starts the fields every kind has.
WidgetFields base_fields(const WidgetBase& widget);
// The widget's generation after comparing fields with the ones it last
// stood for: a change made by hand raises it as its operations would.
uint64_t settle_generation(WidgetBase& widget, WidgetFields&& fields);

bool widget_contains(const WidgetBase& widget, int x, int y);

// A copy of the widget's style, looked up at every draw; the empty style
// when the widget has no registry.
Style widget_style(const WidgetBase& widget);
// A colour of the registry's screen.
unsigned long widget_pixel(const WidgetBase& widget, Rgb colour);

// The style copy a disabled widget draws with: text in the disabled colour.
void apply_disabled_look(const WidgetBase& widget, Style& style, Rgb disabled_rgb);

// Confines the drawing through the widget's GC to left..right-1, top..bottom-1
// until end_widget_clip. The GC is shared by every widget, so each clip must
// be ended before the next widget draws. Within a redraw limited to a part
// of the frame both keep to that part, so end_widget_clip also puts the
// limit on the GC at the start of such a redraw, and takes it off after.
void clip_widget_drawing(const WidgetBase& widget, int left, int top, int right, int bottom);
void end_widget_clip(const WidgetBase& widget);

// Text in the style's font and text colour; nothing without a font or text.
void draw_widget_text(const WidgetBase& widget, const Style& style, int x, int y,
                      const std::string& text);

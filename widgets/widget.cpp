#include "widgets/widget.h"

#include <algorithm>
#include <bit>
#include <climits>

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
      text(text) {
    mark_changed(*this);
}

namespace {
// One count for every widget, so that no two states of any widgets share one.
uint64_t last_generation = 0;
}  // namespace

void mark_changed(WidgetBase& widget) {
    widget.generation = ++last_generation;
}

void set_visible(WidgetBase& widget, bool visible) {
    if (widget.visible == visible) return;
    mark_changed(widget);
    widget.visible = visible;
}

void set_enabled(WidgetBase& widget, bool enabled) {
    if (widget.enabled == enabled) return;
    mark_changed(widget);
    widget.enabled = enabled;
}

void set_focused(WidgetBase& widget, bool focused) {
    if (widget.focused == focused) return;
    mark_changed(widget);
    widget.focused = focused;
}

void WidgetFields::add(double v) {
    values.push_back(std::bit_cast<int64_t>(v));
}

WidgetFields base_fields(const WidgetBase& widget) {
    WidgetFields f;
    f.values.reserve(32);
    for (int v : {widget.left, widget.top, widget.right, widget.bottom})
        f.add(static_cast<int64_t>(v));
    for (bool b : {widget.visible, widget.enabled, widget.focused})
        f.add(static_cast<int64_t>(b));
    return f;
}

uint64_t settle(FieldGeneration& generation, WidgetFields&& fields, const std::string& text) {
    if (generation.value == 0 || fields.values != generation.seen || text != generation.seen_text) {
        generation.value = ++last_generation;
        generation.seen.swap(fields.values);
        generation.seen_text = text;
    }
    return generation.value;
}

uint64_t settle_generation(WidgetBase& widget, WidgetFields&& fields) {
    if (fields.values != widget.seen_fields || widget.text != widget.seen_text ||
        widget.style_name != widget.seen_style) {
        mark_changed(widget);
        widget.seen_fields.swap(fields.values);
        widget.seen_text = widget.text;
        widget.seen_style = widget.style_name;
    }
    return widget.generation;
}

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
    const Rect clip{left, top, right, bottom};
    set_frame_clip(widget.display, widget.gc, &clip);
}

void end_widget_clip(const WidgetBase& widget) {
    set_frame_clip(widget.display, widget.gc, nullptr);
}

void draw_widget_text(const WidgetBase& widget, const Style& style, int x, int y,
                      const std::string& text) {
    draw_style_text(widget.display, widget.window, widget.gc, style, x, y, text);
}

/*
 * Holds the state shared by all widget kinds and tells the drawing code when it has gone stale.
 * Each setter here that changes a flag stamps the widget with a fresh number from one file-wide
 * counter, so comparing stamps is enough to detect a change. Style and colour lookups go through
 * the widget's registry at each call, and nothing is cached here.
 */
#include "widgets/widget.h"

#include <algorithm>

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
    mark_all_changed(*this);
}

namespace {
// One count for every widget, so that no two states of any widgets share one.
uint64_t last_generation = 0;
}  // namespace

// Pre-increment makes the first stamp 1, so the field's initial 0 is never handed out.
void mark_changed(WidgetBase& widget) {
    widget.generation = ++last_generation;
}

void mark_all_changed(WidgetBase& widget) {
    mark_changed(widget);
    // Copied after the new stamp is taken, so both are equal here, say 7 and 7; a later
    // mark_changed alone gives 8 and 7, which leaves the other parts' stamp as it was.
    widget.all_parts_generation = widget.generation;
}

void set_visible(WidgetBase& widget, bool visible) {
    // Setting the same value again keeps the stamp, so it asks for no redraw.
    if (widget.visible == visible) return;
    mark_all_changed(widget);
    widget.visible = visible;
}

void set_enabled(WidgetBase& widget, bool enabled) {
    if (widget.enabled == enabled) return;
    mark_all_changed(widget);
    widget.enabled = enabled;
}

void set_focused(WidgetBase& widget, bool focused) {
    if (widget.focused == focused) return;
    mark_all_changed(widget);
    widget.focused = focused;
}

bool widget_contains(const WidgetBase& widget, int x, int y) {
    // Edges count as inside: with left 10 and width 20, x from 10 to 30 passes.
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

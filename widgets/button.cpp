/*
 * Turns a button's state into drawing commands and counts its changes. The setters mark the widget
 * as they change it, button_generation hands that count to whoever decides on a redraw, and
 * draw_button reads the state afresh.
 */
#include "widgets/button.h"

#include <utility>

Button::Button(Display* display, int screen, Window window, GC gc, StyleRegistry* registry, int x,
               int y, int width, int height)
    : WidgetBase(display, screen, window, gc, registry, x, y, width, height, "GtkButton",
                 "Button") {}

void set_caption(Button& button, const std::string& text) {
    mark_changed(button);
    button.text = text;
}

void set_pressed(Button& button, bool pressed) {
    // Setting the same state again leaves the generation alone, so nothing is redrawn.
    if (button.pressed == pressed) return;
    mark_changed(button);
    button.pressed = pressed;
}

void draw_button(Button& button, DrawList& out) {
    if (!button.visible) return;
    // A local style: the changes below last for this drawing only.
    Style style = widget_style(button);
    if (!button.enabled) apply_disabled_look(button, style, button.disabled_rgb);
    if (button.pressed) {
        // Held down: the face takes the alternate fill.
        std::swap(style.fill_pixel, style.alt_fill_pixel);
        style.fill_rgb = style.alt_fill_rgb;
    }
    const Rect box{button.left, button.top, button.right, button.bottom};
    add_button_frame(out, style, box);

    int w = button.right - button.left;
    int h = button.bottom - button.top;
    if (button.inner_ring) {
        // Never negative: a width of 2 or less gives 0.
        int rw = w <= 2 ? 0 : w - 2;
        int rh = h <= 2 ? 0 : h - 2;
        add_colour(out, style.border_pixel);
        add_outline_rect(out, button.left + 1, button.top + 1, rw, rh);
    }
    add_button_label(out, style, box, button.text);
    if (button.focused) {
        add_colour(out, style.border_pixel);
        add_outline_rect(out, button.left + 3, button.top + 3, w - 6, h - 6);
    }
    add_flush(out);
}

void activate_button(Button& button) {
    // A code of 0 stores no result. Otherwise it is stored first, so on_click can already read it.
    if (button.result_code != 0) {
        button.activated = true;
        button.result = button.result_code;
    }
    if (button.on_click) button.on_click();
}

uint64_t button_generation(const Button& button) {
    return button.generation;
}

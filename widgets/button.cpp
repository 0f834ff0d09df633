#include "widgets/button.h"

#include <utility>

#include "render/render_mode.h"
#include "render/shapes.h"
#include "render/text_fit.h"

Button::Button(Display* display, int screen, Window window, GC gc, StyleRegistry* registry, int x,
               int y, int width, int height)
    : WidgetBase(display, screen, window, gc, registry, x, y, width, height, "GtkButton",
                 "Button") {}

void set_caption(Button& button, const std::string& text) {
    mark_changed(button);
    button.text = text;
}

void set_pressed(Button& button, bool pressed) {
    if (button.pressed == pressed) return;
    mark_changed(button);
    button.pressed = pressed;
}

void draw_button(Button& button) {
    if (!button.visible) return;
    Style style = widget_style(button);
    if (!button.enabled) apply_disabled_look(button, style, button.disabled_rgb);
    if (button.pressed) {
        // Held down: the face takes the alternate fill.
        std::swap(style.fill_pixel, style.alt_fill_pixel);
        style.fill_rgb = style.alt_fill_rgb;
    }
    Display* d = button.display;
    draw_button_frame(d, button.window, button.gc, style, button.left, button.top, button.right,
                      button.bottom);

    int w = button.right - button.left;
    int h = button.bottom - button.top;
    if (button.inner_ring) {
        int rw = w <= 2 ? 0 : w - 2;
        int rh = h <= 2 ? 0 : h - 2;
        XSetForeground(d, button.gc, style.border_pixel);
        XDrawRectangle(d, button.window, button.gc, button.left + 1, button.top + 1,
                       static_cast<unsigned>(rw), static_cast<unsigned>(rh));
    }
    draw_button_label(d, button.window, button.gc, style, button.left, button.top, button.right,
                      button.bottom, button.text);
    if (button.focused) {
        XSetForeground(d, button.gc, style.border_pixel);
        XDrawRectangle(d, button.window, button.gc, button.left + 3, button.top + 3,
                       static_cast<unsigned>(w - 6), static_cast<unsigned>(h - 6));
    }
    flush_drawing(d);
}

void activate_button(Button& button) {
    if (button.result_code != 0) {
        button.activated = true;
        button.result = button.result_code;
    }
    if (button.on_click) button.on_click();
}

uint64_t button_generation(const Button& button) {
    return button.generation;
}

// A captioned push button with a stored action.
#pragma once

#include <functional>
#include <string>

#include "widgets/widget.h"

struct Button : WidgetBase {
    bool pressed = false;
    bool inner_ring = false;
    int result_code = 0;
    Rgb disabled_rgb{140, 140, 140};
    std::function<void()> on_click;
    bool activated = false;
    int result = 0;

    Button(Display* display, int screen, Window window, GC gc, StyleRegistry* registry, int x,
           int y, int width, int height);
};

void set_caption(Button& button, const std::string& text);
// Held down or let go.
void set_pressed(Button& button, bool pressed);
void draw_button(Button& button, DrawList& out);
// The generation of all it draws.
uint64_t button_generation(const Button& button);
void activate_button(Button& button);

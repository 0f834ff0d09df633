// A piece of text in a rectangle, optionally wrapped at spaces.
#pragma once

#include <string>
#include <vector>

#include "render/rect.h"
#include "widgets/widget.h"

struct Label : WidgetBase {
    double h_align = 0.0;
    double v_align = 0.5;
    bool wrap = false;
    bool selectable = false;
    bool mnemonics = true;
    int sel_start = -1;
    int sel_end = -1;
    Rgb disabled_rgb;
    Rgb selection_rgb{160, 190, 230};

    Label(Display* display, int screen, Window window, GC gc, StyleRegistry* registry, int x, int y,
          int width, int height);
};

void set_text(Label& label, const std::string& text);
// Selects the bytes start..end-1 of the text; -1, -1 selects nothing.
void select_text(Label& label, int start, int end);
std::vector<std::string> break_label_lines(const Label& label, const Style& style);
void draw_label(Label& label, DrawList& out);
// The band of the label's rectangle its lines of text lie in; the text
// itself may reach past it.
Rect label_text_band(const Label& label);
// The generation of all it draws.
uint64_t label_generation(const Label& label);

// Captions shortened with "..." to fit, and the centred button caption.
#pragma once

#include <X11/Xlib.h>

#include <string>

#include "render/styles.h"

std::string fit_text(const Style& style, const std::string& text, int max_width);
void draw_button_label(Display* display, Drawable drawable, GC gc, const Style& style, int left,
                       int top, int right, int bottom, const std::string& text);

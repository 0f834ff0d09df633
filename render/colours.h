// Colour allocation: 8-bit triples turned into pixels of the default
// colormap, remembered per display, screen and colour.
#pragma once

#include <X11/Xlib.h>

#include <cstddef>

#include "render/rgb.h"

unsigned long alloc_rgb_pixel(Display* display, int screen, int r, int g, int b);
unsigned long alloc_rgb_pixel(Display* display, int screen, Rgb colour);

// True when PLAINKIT_NO_CACHE was "1" or "on" at the first cache use.
bool caches_disabled();

// Number of remembered colours (for tests and benchmarks).
size_t colour_cache_size();

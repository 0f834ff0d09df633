// Shape pixels blended over what a drawable shows, and 32-bit pixels
// written to it, in the pixel values of its screen.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <vector>

#include "render/pixel_format.h"

// Computed at each use: a connection's address may come back for another
// server after it closes.
PixelFormat screen_format(Display* display);

// Wraps 32-bit pixels in an image and writes them; the pixels stay the caller's.
bool put_pixels(Display* display, Drawable drawable, GC gc, uint32_t* pixels, int w, int h, int x,
                int y);

// Kept between draws: every themed redraw composites the same few sizes.
std::vector<uint32_t>& composite_buffer();

// Blends the image's pixels from (sx, sy) on over the fetched background
// and writes the result at (x, y); the fetched image is destroyed.
// The result stays in composite_buffer() until the next.
bool blend_and_put(Display* display, Drawable drawable, GC gc, const uint32_t* pixels, int stride,
                   int sx, int sy, XImage* back, int x, int y, int w, int h);

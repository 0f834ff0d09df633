// Anti-aliased rounded rectangles with gradient, border ramp and drop shadow,
// composited onto what the drawable already shows. Each shape's image
// (shape_raster) is cut once into a plan of read-backs and fills; a draw
// carries the plan out, blending the read-backs (blending), or copies what
// an earlier frame composed over the same ground (kept_composites).
#pragma once

#include <X11/Xlib.h>

#include <cstddef>
#include <optional>

#include "render/shape_raster.h"

// The key of a request; the radius is capped, the rest comes from style_metrics.
ShapeKey make_shape_key(int width, int height, int radius, Rgb top, Rgb bottom, Rgb edge,
                        double shadow_scale, std::optional<Rgb> backdrop);

// True when drawn (or wholly outside the drawable); false: draw it plain.
bool render_smooth_shape(Display* display, Drawable drawable, GC gc, int left, int top, int right,
                         int bottom, int radius, Rgb top_colour, Rgb bottom_colour, Rgb edge_colour,
                         double shadow_scale, std::optional<Rgb> backdrop);

// Images of shapes, one per key, for the life of the process: emptied whole
// when it would hold more than 1024.
size_t shape_cache_size();

// How far past its rectangle a shape with a shadow may draw.
int smooth_shape_reach();

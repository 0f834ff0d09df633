// Anti-aliased rounded rectangles with gradient, border ramp and drop shadow,
// composited onto what the drawable already shows.
#pragma once

#include <X11/Xlib.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "render/colours.h"

struct ShapeKey {
    int32_t width = 0;
    int32_t height = 0;
    int32_t radius = 0;
    int32_t border = 0;
    int32_t shadow_dy = 0;
    int32_t shadow_blur = 0;
    double shadow_alpha = 0;
    Rgb top, bottom, edge, backdrop;
    bool operator==(const ShapeKey&) const = default;
};

uint64_t hash_shape_key(const ShapeKey& key);

struct ShapeImage {
    ShapeKey key;
    std::vector<uint32_t> pixels;  // 0xAARRGGBB, straight alpha, row-major
    int width = 0;
    int height = 0;
    int margin = 0;
};

// The key of a request; the radius is capped, the rest comes from style_metrics.
ShapeKey make_shape_key(int width, int height, int radius, Rgb top, Rgb bottom, Rgb edge,
                        double shadow_scale, std::optional<Rgb> backdrop);

ShapeImage build_coverage_image(const ShapeKey& key);
// For drawables that cannot be read back: composed over key.backdrop, no alpha.
std::vector<uint32_t> build_opaque_image(const ShapeKey& key);

// True when drawn (or wholly outside the drawable); false: draw it plain.
bool render_smooth_shape(Display* display, Drawable drawable, GC gc, int left, int top, int right,
                         int bottom, int radius, Rgb top_colour, Rgb bottom_colour, Rgb edge_colour,
                         double shadow_scale, std::optional<Rgb> backdrop);

// Images of shapes, one per key, for the life of the process: emptied whole
// when it would hold more than 1024.
size_t shape_cache_size();

// Composites of shapes kept on the server, for frames drawn in parts. They
// are dropped with the frame pixmap they were made for, freeing them on
// display (nullptr: the connection they belong to is gone or not ours).
void forget_kept_composites(Display* display);
// Between frames: a cache that filled during the last one starts over.
void settle_kept_composites(Display* display);

// How far past its rectangle a shape with a shadow may draw.
int smooth_shape_reach();

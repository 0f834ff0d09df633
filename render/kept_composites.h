// Composites of shape patches kept on the server, for frames drawn in
// parts: a patch over the same ground as in an earlier frame is copied from
// its pixmap instead of being read back and blended again.
#pragma once

#include <X11/Xlib.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "render/rect.h"
#include "render/shape_raster.h"

// A composite is kept by what it was composed of: the shape, where it lies,
// and the parts of the frame under it. Keys are compared whole, so no text
// drawn can pass for another.
struct KeptKey {
    ShapeKey shape;
    int ox = 0, oy = 0;
    size_t patch = 0;
    Rect area;
    std::vector<uint64_t> ground;
    bool operator==(const KeptKey&) const = default;
};

// The composite kept for key when it has w x h pixels and belongs to
// display; 0: none.
Pixmap find_kept(Display* display, const KeptKey& key, int w, int h);
// Keeps the composite just made in composite_buffer(). A full cache takes
// nothing more until the frame is over: what it holds may still be copied
// from by requests of this frame.
void keep_composite(Display* display, Drawable drawable, const KeptKey& key, int w, int h);
// What kept composites are copied with: unclipped, without exposures.
GC kept_gc(Display* display, Drawable drawable);

// They are dropped with the frame pixmap they were made for, freeing them on
// display (nullptr: the connection they belong to is gone or not ours).
void forget_kept_composites(Display* display);
// Between frames: a cache that filled during the last one starts over.
void settle_kept_composites(Display* display);

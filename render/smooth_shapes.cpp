#include "render/smooth_shapes.h"

bool render_smooth_shape(Display*, Drawable, GC, int, int, int, int, int, Rgb, Rgb, Rgb, double,
                         std::optional<Rgb>) {
    return false;
}
size_t shape_cache_size() {
    return 0;
}

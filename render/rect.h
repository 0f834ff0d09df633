// The one rectangle of the rendering core: [x0, x1) x [y0, y1) in pixels.
#pragma once

#include <X11/Xlib.h>

#include <algorithm>
#include <climits>

struct Rect {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool empty() const { return x0 >= x1 || y0 >= y1; }
    bool operator==(const Rect&) const = default;
};

inline Rect intersect(const Rect& a, const Rect& b) {
    const Rect r{std::max(a.x0, b.x0), std::max(a.y0, b.y0), std::min(a.x1, b.x1),
                 std::min(a.y1, b.y1)};
    return r.empty() ? Rect{} : r;
}

// The smallest rectangle holding both; an empty one holds nothing.
inline Rect bound(const Rect& a, const Rect& b) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    return {std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1), std::max(a.y1, b.y1)};
}

// True when a and b share a pixel.
inline bool overlaps(const Rect& a, const Rect& b) {
    return !a.empty() && !b.empty() && a.x0 < b.x1 && b.x0 < a.x1 && a.y0 < b.y1 && b.y0 < a.y1;
}

inline bool contains(const Rect& outer, const Rect& inner) {
    return inner.empty() || (outer.x0 <= inner.x0 && outer.y0 <= inner.y0 && outer.x1 >= inner.x1 &&
                             outer.y1 >= inner.y1);
}

inline Rect grown(const Rect& r, int by) {
    return {r.x0 - by, r.y0 - by, r.x1 + by, r.y1 + by};
}

// X rectangles hold 16-bit corners and sizes: the part of r they can hold.
inline XRectangle to_xrectangle(const Rect& r) {
    const int x = std::clamp(r.x0, SHRT_MIN, SHRT_MAX), y = std::clamp(r.y0, SHRT_MIN, SHRT_MAX);
    const long w = std::clamp(static_cast<long>(r.x1) - x, 0L, 65535L);
    const long h = std::clamp(static_cast<long>(r.y1) - y, 0L, 65535L);
    return {static_cast<short>(x), static_cast<short>(y), static_cast<unsigned short>(w),
            static_cast<unsigned short>(h)};
}

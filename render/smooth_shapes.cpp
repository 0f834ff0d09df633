#include "render/smooth_shapes.h"

#include <X11/Xproto.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <unordered_map>

#include "render/blending.h"
#include "render/kept_composites.h"
#include "render/rect.h"
#include "render/pixel_format.h"
#include "render/render_mode.h"
#include "render/styles.h"
#include "render/x_error_trap.h"

namespace {

// Every image is drawn from its plan: the patches are read back, blended and
// written; runs of one opaque colour need nothing of the drawable and go out
// as filled rectangles. A small image is one patch. Image coordinates.
struct FillRun {
    int x, y, w, h;
    uint32_t rgb;
};
struct Patch {
    int x, y, w, h;
    std::vector<uint32_t> pixels;  // the image's pixels of this rectangle
    // Where the result depends on what lies under it (alpha below 255), in
    // patch coordinates.
    std::vector<Rect> translucent;
};

// Rows with the same translucent runs as the row above extend its rectangles.
void find_translucent(Patch& patch) {
    std::vector<Rect> open, runs;
    for (int j = 0; j <= patch.h; ++j) {
        runs.clear();
        for (int i = 0; j < patch.h && i < patch.w;) {
            const uint32_t* row = patch.pixels.data() + static_cast<size_t>(j) * patch.w;
            if (row[i] >> 24 == 255) {
                ++i;
                continue;
            }
            int k = i;
            while (k < patch.w && row[k] >> 24 != 255)
                ++k;
            runs.push_back({i, j, k, j + 1});
            i = k;
        }
        bool same = runs.size() == open.size();
        for (size_t r = 0; same && r < runs.size(); ++r)
            same = runs[r].x0 == open[r].x0 && runs[r].x1 == open[r].x1;
        if (same) {
            for (Rect& r : open)
                ++r.y1;
            continue;
        }
        patch.translucent.insert(patch.translucent.end(), open.begin(), open.end());
        open = runs;
    }
}

struct DrawPlan {
    std::vector<FillRun> fills;
    std::vector<Patch> patches;          // disjoint
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // everything the plan touches
};

// Below this many pixels one read-back of the whole image costs less than
// the extra round trips of a split plan.
constexpr size_t plan_min_pixels = 10000;
// Splitting one read-back into four pays when it saves more pixels than
// three more round trips cost (a round trip moves about 5000 pixels).
constexpr long split_min_saving = 15000;
// Shorter runs are not worth a rectangle of their own.
constexpr int fill_min_run = 32;

struct Span {
    int lo = 0, hi = 0;            // pixels with any alpha: [lo, hi)
    int fill_lo = 0, fill_hi = 0;  // the longest run of one opaque colour
};

// The longest run of identical opaque pixels in [lo, hi) of row j; the
// first of equal length.
void longest_fill(const CoverageRows& image, int j, Span& span) {
    for (int i = span.lo; i < span.hi;) {
        const uint32_t v = image.at(i, j);
        int k = std::min(image.run_end(i, j), span.hi);
        if (v >> 24 == 255) {
            while (k < span.hi && image.at(k, j) == v)
                k = std::min(image.run_end(k, j), span.hi);
            if (k - i > span.fill_hi - span.fill_lo) span.fill_lo = i, span.fill_hi = k;
        }
        i = k;
    }
}

// A small image: one read-back of the whole of it.
DrawPlan whole_image_plan(const CoverageRows& image) {
    DrawPlan plan;
    plan.x1 = image.width, plan.y1 = image.height;
    Patch patch{0, 0, image.width, image.height, flatten(image).pixels, {}};
    find_translucent(patch);
    plan.patches.push_back(std::move(patch));
    return plan;
}

// One read-back of the pixels with any alpha; or, when that saves enough,
// fill runs for the longest block of rows that all have one, two strips
// beside them, and a band above and below for the rest. Nothing for an
// image wholly transparent.
DrawPlan build_plan(const CoverageRows& image) {
    const int w = image.width, h = image.height;
    std::vector<Span> spans(static_cast<size_t>(h));
    int first = h, last = -1;
    for (int j = 0; j < h; ++j) {
        Span& span = spans[static_cast<size_t>(j)];
        int lo = 0, hi = w;
        while (lo < w && image.at(lo, j) >> 24 == 0)
            lo = image.at(lo, j) == 0 ? image.run_end(lo, j) : lo + 1;
        while (hi > lo && image.at(hi - 1, j) >> 24 == 0)
            --hi;
        span.lo = std::min(lo, w), span.hi = hi;
        if (span.lo >= span.hi) {
            span.lo = span.hi = 0;
            continue;
        }
        first = std::min(first, j), last = std::max(last, j);
        longest_fill(image, j, span);
        if (span.fill_hi - span.fill_lo < fill_min_run) span.fill_lo = span.fill_hi = 0;
    }
    if (last < 0) return DrawPlan{};
    struct Box {
        int x0 = INT_MAX, x1 = INT_MIN, y0 = INT_MAX, y1 = INT_MIN;
        void add(int a, int b, int row) {
            if (a >= b) return;
            x0 = std::min(x0, a), x1 = std::max(x1, b);
            y0 = std::min(y0, row), y1 = std::max(y1, row + 1);
        }
        bool empty() const { return x0 >= x1; }
        long area() const { return empty() ? 0 : long(x1 - x0) * (y1 - y0); }
    };
    auto patch_of = [&](const Box& b) {
        Patch patch{b.x0, b.y0, b.x1 - b.x0, b.y1 - b.y0, {}, {}};
        patch.pixels.resize(static_cast<size_t>(patch.w) * static_cast<size_t>(patch.h));
        uint32_t* out = patch.pixels.data();
        for (int j = b.y0; j < b.y1; ++j)
            for (int i = b.x0; i < b.x1; ++i)
                *out++ = image.at(i, j);
        find_translucent(patch);
        return patch;
    };

    // At the least, the transparent margin is left alone: one read-back of
    // the pixels that have any alpha.
    Box whole;
    for (int j = first; j <= last; ++j)
        whole.add(spans[static_cast<size_t>(j)].lo, spans[static_cast<size_t>(j)].hi, j);
    DrawPlan plan;
    plan.x0 = whole.x0, plan.y0 = whole.y0, plan.x1 = whole.x1, plan.y1 = whole.y1;

    auto has_fill = [&](int j) {
        return spans[static_cast<size_t>(j)].fill_hi > spans[static_cast<size_t>(j)].fill_lo;
    };
    int mid0 = 0, mid1 = 0;
    for (int j = first; j <= last;) {
        if (!has_fill(j)) {
            ++j;
            continue;
        }
        int k = j;
        while (k <= last && has_fill(k))
            ++k;
        if (k - j > mid1 - mid0) mid0 = j, mid1 = k;
        j = k;
    }
    Box above, left, right, below;
    std::vector<FillRun> fills;
    for (int j = mid0 == mid1 ? last + 1 : first; j <= last; ++j) {
        const Span& span = spans[static_cast<size_t>(j)];
        if (j < mid0) {
            above.add(span.lo, span.hi, j);
        } else if (j >= mid1) {
            below.add(span.lo, span.hi, j);
        } else {
            left.add(span.lo, span.fill_lo, j);
            right.add(span.fill_hi, span.hi, j);
            const uint32_t rgb = image.at(span.fill_lo, j) & 0xFFFFFFu;
            FillRun* prev = fills.empty() ? nullptr : &fills.back();
            if (prev && prev->rgb == rgb && prev->x == span.fill_lo &&
                prev->w == span.fill_hi - span.fill_lo && prev->y + prev->h == j)
                ++prev->h;
            else
                fills.push_back({span.fill_lo, j, span.fill_hi - span.fill_lo, 1, rgb});
        }
    }
    // The strips may reach into other rows' fill runs (opaque pixels blend to
    // themselves), but must not overlap each other: a pixel blended twice
    // would take its shadow twice.
    const bool split = mid1 > mid0 && !(!left.empty() && !right.empty() && left.x1 > right.x0) &&
                       whole.area() - (above.area() + left.area() + right.area() + below.area()) >
                           split_min_saving;
    if (!split) {
        plan.patches.push_back(patch_of(whole));
        return plan;
    }
    plan.fills = std::move(fills);
    for (const Box& b : {above, left, right, below})
        if (!b.empty()) plan.patches.push_back(patch_of(b));
    return plan;
}

struct KeyHash {
    size_t operator()(const ShapeKey& key) const { return hash_shape_key(key); }
};

struct CachedShape {
    ShapeImage image;  // without pixels: the plan holds every pixel a draw needs
    DrawPlan plan;
};

using ShapeCache = std::unordered_map<ShapeKey, CachedShape, KeyHash>;

// Past this many images the cache is emptied whole before the next insert.
constexpr size_t shape_cache_limit = 1024;

ShapeCache& shape_cache() {
    static ShapeCache cache;
    return cache;
}

const CachedShape& cached_image(const ShapeKey& key) {
    ShapeCache& cache = shape_cache();
    auto it = cache.find(key);
    if (it != cache.end()) return it->second;
    const CoverageRows rows = coverage_rows(key);
    CachedShape shape;
    shape.plan =
        static_cast<size_t>(rows.width) * static_cast<size_t>(rows.height) >= plan_min_pixels
            ? build_plan(rows)
            : whole_image_plan(rows);
    shape.image.margin = rows.margin;
    shape.image.width = rows.width;
    shape.image.height = rows.height;
    shape.image.key = key;
    if (cache.size() > shape_cache_limit) cache.clear();
    return cache.emplace(key, std::move(shape)).first->second;
}

// A window partly off the screen cannot be read back whole (BadMatch); that
// must not end the program, so its read-backs catch exactly that error, and
// the screen lookup that follows one catches a drawable that is no window.
// The frame pixmap can always be read: its read-backs need no trap.
constexpr TrappedError read_back_errors[] = {{X_GetImage, BadMatch},
                                             {X_TranslateCoords, BadWindow}};

struct ReadBackGuard {
    ReadBackGuard(Display* display, Drawable drawable) {
        if (drawable != frame_being_drawn().pixmap) trap.emplace(display, read_back_errors);
    }
    std::optional<XErrorTrap> trap;
};

XImage* get_image(Display* display, Drawable drawable, int x, int y, int w, int h) {
    return XGetImage(display, drawable, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h),
                     AllPlanes, ZPixmap);
}

enum class ScreenClip { unchanged, narrowed, nothing_left };

// Narrows [x0, x1) x [y0, y1) of a window to the part that lies on its
// screen.
ScreenClip clip_to_screen(Display* display, Drawable drawable, Window root, int& x0, int& y0,
                          int& x1, int& y1) {
    int rx = 0, ry = 0;
    Window child;
    if (!XTranslateCoordinates(display, drawable, root, 0, 0, &rx, &ry, &child))
        return ScreenClip::unchanged;
    int sw = 0, sh = 0;
    for (int s = 0; s < ScreenCount(display); ++s) {
        if (RootWindow(display, s) == root) {
            sw = DisplayWidth(display, s);
            sh = DisplayHeight(display, s);
        }
    }
    const int nx0 = std::max(x0, -rx), ny0 = std::max(y0, -ry);
    const int nx1 = std::min(x1, sw - rx), ny1 = std::min(y1, sh - ry);
    if (nx0 >= nx1 || ny0 >= ny1) return ScreenClip::nothing_left;
    if (nx0 == x0 && ny0 == y0 && nx1 == x1 && ny1 == y1) return ScreenClip::unchanged;
    x0 = nx0, y0 = ny0, x1 = nx1, y1 = ny1;
    return ScreenClip::narrowed;
}

// The size of the drawable at the last geometry query.
struct KnownSize {
    Drawable drawable = 0;
    int width = 0, height = 0;
};
KnownSize known_size;

// Nothing to read back (a window not viewable, say): the shape composed over
// the backdrop instead.
bool put_opaque(Display* display, Drawable drawable, GC gc, const ShapeKey& key,
                const ShapeImage& shape, int ox, int oy) {
    std::vector<uint32_t> opaque = build_opaque_image(key);
    const PixelFormat format = screen_format(display);
    if (!is_rgb888(format))
        for (uint32_t& p : opaque)
            p = static_cast<uint32_t>(encode_packed(format, p));
    return put_pixels(display, drawable, gc, opaque.data(), shape.width, shape.height, ox, oy);
}

// The opaque runs, in the caller's GC with its foreground put back after.
void draw_fills(Display* display, Drawable drawable, GC gc, const DrawPlan& plan, int ox, int oy,
                const Rect& clip) {
    XGCValues saved{};
    const bool solid = XGetGCValues(display, gc, GCForeground | GCFillStyle, &saved) &&
                       saved.fill_style == FillSolid;
    unsigned long foreground = saved.foreground;
    const PixelFormat format = screen_format(display);
    for (const FillRun& f : plan.fills) {
        const auto pixel = static_cast<uint32_t>(encode_packed(format, f.rgb));
        const int x0 = std::max(ox + f.x, clip.x0), y0 = std::max(oy + f.y, clip.y0);
        const int x1 = std::min(ox + f.x + f.w, clip.x1), y1 = std::min(oy + f.y + f.h, clip.y1);
        if (x0 >= x1 || y0 >= y1) continue;
        if (!solid) {
            // A tiled or stippled GC would not fill with the plain colour.
            std::vector<uint32_t> run(static_cast<size_t>(x1 - x0) * static_cast<size_t>(y1 - y0),
                                      pixel);
            put_pixels(display, drawable, gc, run.data(), x1 - x0, y1 - y0, x0, y0);
            continue;
        }
        if (pixel != foreground) {
            foreground = pixel;
            XSetForeground(display, gc, foreground);
        }
        XFillRectangle(display, drawable, gc, x0, y0, static_cast<unsigned>(x1 - x0),
                       static_cast<unsigned>(y1 - y0));
    }
    if (solid && foreground != saved.foreground) XSetForeground(display, gc, saved.foreground);
}

enum class PlanResult { drawn, unreadable, not_inside };

// Each patch read back where it lies on the screen, blended and written,
// then the fill runs; nothing is written before every read has succeeded.
// Probing (no geometry known), a failed read gives not_inside at once. In a
// frame drawn in parts, a patch over the same ground as before is copied
// from its kept composite instead.
PlanResult draw_plan(Display* display, Drawable drawable, GC gc, Window root, const DrawPlan& plan,
                     int ox, int oy, const Rect& clip, bool probing, const ShapeKey& key) {
    struct Part {
        const Patch* patch;
        int x0, y0, x1, y1;
        XImage* back;
        bool known;  // the ground under it is accounted for
        KeptKey key;
        Pixmap kept;
    };
    // The caller has cut clip to what the GC lets through.
    std::vector<Part> parts;
    parts.reserve(plan.patches.size());
    auto destroy_backs = [&] {
        for (Part& part : parts)
            if (part.back) XDestroyImage(part.back);
    };
    bool readable = true;
    {
        ReadBackGuard guard(display, drawable);
        for (size_t k = 0; k < plan.patches.size(); ++k) {
            const Patch& p = plan.patches[k];
            int x0 = std::max(ox + p.x, clip.x0), y0 = std::max(oy + p.y, clip.y0);
            int x1 = std::min(ox + p.x + p.w, clip.x1), y1 = std::min(oy + p.y + p.h, clip.y1);
            if (x0 >= x1 || y0 >= y1) continue;
            Part part{&p, x0, y0, x1, y1, nullptr, false, {}, 0};
            Rect depends;
            for (const Rect& r : p.translucent)
                depends = bound(
                    depends, {ox + p.x + r.x0, oy + p.y + r.y0, ox + p.x + r.x1, oy + p.y + r.y1});
            part.key.ground.reserve(8);
            if (frame_ground(drawable, intersect(depends, {x0, y0, x1, y1}), part.key.ground)) {
                part.known = true;
                part.key.shape = key;
                part.key.ox = ox, part.key.oy = oy, part.key.patch = k;
                part.key.area = {x0, y0, x1, y1};
                part.kept = find_kept(display, part.key, x1 - x0, y1 - y0);
                if (part.kept) {
                    parts.push_back(std::move(part));
                    continue;
                }
            }
            XImage* back = get_image(display, drawable, x0, y0, x1 - x0, y1 - y0);
            if (!back && probing) {
                destroy_backs();
                return PlanResult::not_inside;
            }
            if (!back) {
                const ScreenClip narrowed = clip_to_screen(display, drawable, root, x0, y0, x1, y1);
                // Wholly off the screen: nobody can see it, as with one read-back.
                if (narrowed == ScreenClip::nothing_left) continue;
                if (narrowed == ScreenClip::narrowed)
                    back = get_image(display, drawable, x0, y0, x1 - x0, y1 - y0);
                part.x0 = x0, part.y0 = y0, part.x1 = x1, part.y1 = y1;
                part.known = false;
            }
            if (!back) {
                readable = false;
                break;
            }
            part.back = back;
            parts.push_back(std::move(part));
        }
    }
    if (!readable) {
        destroy_backs();
        return PlanResult::unreadable;
    }
    for (Part& part : parts) {
        const Patch& p = *part.patch;
        const int w = part.x1 - part.x0, h = part.y1 - part.y0;
        if (part.kept) {
            XCopyArea(display, part.kept, drawable, kept_gc(display, drawable), 0, 0,
                      static_cast<unsigned>(w), static_cast<unsigned>(h), part.x0, part.y0);
            continue;
        }
        blend_and_put(display, drawable, gc, p.pixels.data(), p.w, part.x0 - (ox + p.x),
                      part.y0 - (oy + p.y), part.back, part.x0, part.y0, w, h);
        if (part.known) keep_composite(display, drawable, part.key, w, h);
    }
    draw_fills(display, drawable, gc, plan, ox, oy, clip);
    return PlanResult::drawn;
}

}  // namespace

ShapeKey make_shape_key(int width, int height, int radius, Rgb top, Rgb bottom, Rgb edge,
                        double shadow_scale, std::optional<Rgb> backdrop) {
    ShapeKey key;
    key.width = width;
    key.height = height;
    key.radius = std::min(radius, std::min(width, height) >> 1);
    key.border = style_metrics.border_width;
    key.shadow_dy = style_metrics.shadow_offset_y;
    key.shadow_blur = style_metrics.shadow_blur;
    key.shadow_alpha = shadow_scale * style_metrics.shadow_strength;
    key.top = top;
    key.bottom = bottom;
    key.edge = edge;
    key.backdrop = backdrop.value_or(style_metrics.backdrop);
    return key;
}

bool render_smooth_shape(Display* display, Drawable drawable, GC gc, int left, int top, int right,
                         int bottom, int radius, Rgb top_colour, Rgb bottom_colour, Rgb edge_colour,
                         double shadow_scale, std::optional<Rgb> backdrop) {
    const int width = right - left, height = bottom - top;
    if (width <= 2 || height <= 2) return false;
    const int screen = DefaultScreen(display);
    if (DefaultVisual(display, screen)->c_class != TrueColor || DefaultDepth(display, screen) < 24)
        return false;

    const ShapeKey key = make_shape_key(width, height, radius, top_colour, bottom_colour,
                                        edge_colour, shadow_scale, backdrop);
    const CachedShape& cached = cached_image(key);
    const ShapeImage& shape = cached.image;
    const DrawPlan& plan = cached.plan;

    const int ox = left - shape.margin, oy = top - shape.margin;
    frame_reach(drawable, {ox, oy, ox + shape.width, oy + shape.height});
    // What the draw touches in the drawable.
    Rect touched{ox + plan.x0, oy + plan.y0, ox + plan.x1, oy + plan.y1};
    // A redraw limited to a part of the frame keeps the rest as it was, and
    // in a noted frame the widget's clip is known too: nothing outside them
    // is read or drawn.
    Rect limit{INT_MIN, INT_MIN, INT_MAX, INT_MAX};
    Rect through;
    if (frame_clip(drawable, through)) {
        limit = Rect{through.x0, through.y0, through.x1, through.y1};
        touched = Rect{std::max(touched.x0, limit.x0), std::max(touched.y0, limit.y0),
                       std::min(touched.x1, limit.x1), std::min(touched.y1, limit.y1)};
        if (touched.x0 >= touched.x1 || touched.y0 >= touched.y1) return true;
    }
    // A draw that lay inside the drawable at the last look needs no geometry
    // query: its read-backs succeed only while it still lies inside, and
    // then clipping would change nothing.
    if (drawable == known_size.drawable && touched.x0 >= 0 && touched.y0 >= 0 &&
        touched.x1 <= known_size.width && touched.y1 <= known_size.height &&
        draw_plan(display, drawable, gc, None, plan, ox, oy, touched, true, key) ==
            PlanResult::drawn)
        return true;

    Window root;
    int gx = 0, gy = 0;
    unsigned dw = 0, dh = 0, border_width = 0, depth = 0;
    if (!XGetGeometry(display, drawable, &root, &gx, &gy, &dw, &dh, &border_width, &depth))
        return false;
    known_size = KnownSize{drawable, static_cast<int>(dw), static_cast<int>(dh)};

    const Rect clip{std::max({ox, 0, limit.x0}), std::max({oy, 0, limit.y0}),
                    std::min(ox + shape.width, std::min(static_cast<int>(dw), limit.x1)),
                    std::min(oy + shape.height, std::min(static_cast<int>(dh), limit.y1))};
    if (clip.x0 >= clip.x1 || clip.y0 >= clip.y1) return true;
    if (draw_plan(display, drawable, gc, root, plan, ox, oy, clip, false, key) == PlanResult::drawn)
        return true;
    return put_opaque(display, drawable, gc, key, shape, ox, oy);
}

size_t shape_cache_size() {
    return shape_cache().size();
}

int smooth_shape_reach() {
    return std::max(std::abs(style_metrics.shadow_offset_y) + style_metrics.shadow_blur + 2, 2);
}

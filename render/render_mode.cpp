#include "render/render_mode.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "render/kept_composites.h"

FrameSnapshot frame_snapshot;

namespace {

// The frame a redraw draws, from its begin_frame to its present_frame; the
// widgets' drawing in between reaches it through the calls below. Main
// thread only, like every redraw.
FrameSnapshot* drawing = &frame_snapshot;

std::once_flag mode_once;
std::atomic<RenderMode> current_mode{RenderMode::Retained};

RenderMode mode_from_environment() {
    const char* value = std::getenv("PLAINKIT_RENDER_MODE");
    if (!value) return RenderMode::Retained;
    if (std::strcmp(value, "immediate") == 0) return RenderMode::Immediate;
    if (std::strcmp(value, "dirty") == 0) return RenderMode::Dirty;
    // "retained", "prerender" and every unknown word alike.
    return RenderMode::Retained;
}

// What another thread may read of the frame: the last one completed. The
// redraw holds the display's lock, and so does that reader.
// Set at every present, read by captures; lives as long as the process.
// Each window's own: a second window's frames must not hide the first's.
struct Shown {
    std::mutex mutex;
    std::vector<std::pair<Window, CompletedFrame>> frames;  // the latest last
};
Shown shown;
constexpr size_t shown_windows = 4;

void publish(Window window, const CompletedFrame& frame) {
    std::lock_guard<std::mutex> lock(shown.mutex);
    auto& frames = shown.frames;
    std::erase_if(frames, [&](const auto& entry) { return entry.first == window; });
    if (frames.size() >= shown_windows) frames.erase(frames.begin());
    frames.emplace_back(window, frame);
}

void make_frame_pixmap(FrameSnapshot& f, Display* display, Window window, int width, int height,
                       unsigned long background) {
    // Composites kept for the old frame mean nothing in a new one, and its
    // drawing is no guide to what the new one holds.
    forget_kept_composites(f.display == display ? display : nullptr);
    f.last.clear();
    if (f.display == display) {
        if (f.pixmap) XFreePixmap(display, f.pixmap);
        if (f.gc) XFreeGC(display, f.gc);
        if (f.copy_gc) XFreeGC(display, f.copy_gc);
        for (const KeptDrawing& k : f.kept)
            XFreePixmap(display, k.pixmap);
    }
    f.kept.clear();
    f.copy_gc = nullptr;
    f.display = display;
    // The window has its screen's depth; asking the server would cost a round trip.
    const int depth = DefaultDepth(display, DefaultScreen(display));
    f.pixmap = XCreatePixmap(display, window, static_cast<unsigned>(width),
                             static_cast<unsigned>(height), static_cast<unsigned>(depth));
    // Copies to the window need no exposure events: the frame is always whole.
    XGCValues values{};
    values.graphics_exposures = False;
    values.foreground = background;
    f.gc = XCreateGC(display, f.pixmap, GCGraphicsExposures | GCForeground, &values);
    XFillRectangle(display, f.pixmap, f.gc, 0, 0, static_cast<unsigned>(width),
                   static_cast<unsigned>(height));
    f.width = width;
    f.height = height;
    f.window = window;
    f.background = background;
    f.window_current = false;
}

}  // namespace

RenderMode render_mode() {
    std::call_once(mode_once, [] { current_mode.store(mode_from_environment()); });
    return current_mode.load();
}

void set_render_mode(RenderMode mode) {
    // Settle the environment read first so it can never override the caller.
    render_mode();
    current_mode.store(mode);
}

const FrameSnapshot& frame_being_drawn() {
    return *drawing;
}

Drawable begin_frame(Display* display, Window window, int width, int height,
                     unsigned long background) {
    return begin_frame(frame_snapshot, display, window, width, height, background);
}

Drawable begin_frame(FrameSnapshot& f, Display* display, Window window, int width, int height,
                     unsigned long background) {
    drawing = &f;
    f.in_parts = false;
    f.parts.clear();
    if (render_mode() == RenderMode::Immediate || width <= 0 || height <= 0) {
        f.target = window;
        return window;
    }
    f.valid = false;
    if (!f.pixmap || f.display != display || f.window != window || f.width != width ||
        f.height != height || f.background != background)
        make_frame_pixmap(f, display, window, width, height, background);
    f.target = f.pixmap;
    settle_kept_composites(display);
    f.redrawn = f.widget_clip = Rect{0, 0, width, height};
    f.shown.assign(1, f.redrawn);
    return f.pixmap;
}

namespace {

// Versions of parts, never reused by any frame of the process.
uint64_t next_version = 0;

void apply_clip(Display* display, GC gc, const Rect* rect) {
    AppliedClip& a = drawing->applied_clip;
    if (a.gc == gc && a.none == !rect && (!rect || a.rect == *rect)) return;
    if (rect) {
        XRectangle r = to_xrectangle(*rect);
        XSetClipRectangles(display, gc, 0, 0, &r, 1, Unsorted);
    } else {
        XSetClipMask(display, gc, None);
    }
    a = AppliedClip{gc, !rect, rect ? *rect : Rect{}};
}

// Every part starts from the same GC, so that what a part leaves behind,
// drawn or skipped, never reaches the next. Its line width is the one every
// widget's drawing ends with (the graph's and the list's, 1), so a part that
// draws a line before it sets a width draws it as in one unbroken redraw.
void reset_gc(Display* display, GC gc) {
    const int screen = DefaultScreen(display);
    XGCValues v{};
    v.function = GXcopy;
    v.plane_mask = AllPlanes;
    v.foreground = BlackPixel(display, screen);
    v.background = WhitePixel(display, screen);
    v.line_width = 1;
    v.line_style = LineSolid;
    v.cap_style = CapButt;
    v.join_style = JoinMiter;
    v.fill_style = FillSolid;
    // Xlib sends only the values that differ from what the GC holds.
    XChangeGC(display, gc,
              GCFunction | GCPlaneMask | GCForeground | GCBackground | GCLineWidth | GCLineStyle |
                  GCCapStyle | GCJoinStyle | GCFillStyle,
              &v);
}

bool whole(const FrameSnapshot& f) {
    return f.redrawn == Rect{0, 0, f.width, f.height};
}

}  // namespace

namespace {

// Adds r to areas, which share no pixel: the ones r meets are merged with it
// into their bound. Drawing each of them on its own then draws every pixel
// once, in the parts' order. False when one of them already held r.
bool add_area(std::vector<Rect>& areas, Rect r) {
    if (r.empty()) return false;
    for (const Rect& a : areas)
        if (contains(a, r)) return false;
    for (size_t i = 0; i < areas.size();) {
        if (overlaps(areas[i], r)) {
            r = bound(r, areas[i]);
            areas.erase(areas.begin() + static_cast<std::ptrdiff_t>(i));
            i = 0;
        } else {
            ++i;
        }
    }
    areas.push_back(r);
    return true;
}

bool meets(const std::vector<Rect>& areas, const Rect& r) {
    for (const Rect& a : areas)
        if (overlaps(a, r)) return true;
    return false;
}

}  // namespace

namespace {

void ground_of(const FrameSnapshot& f, size_t part, const Rect& area, std::vector<uint64_t>& out) {
    out.clear();
    for (size_t i = 0; i < part; ++i) {
        if (!overlaps(f.parts[i].area, area)) continue;
        out.push_back(i);
        out.push_back(f.parts[i].version);
    }
    out.push_back(part);
    out.push_back(f.parts[part].version);
}

// Of the frame's kept drawings, the one part drew at generation, while the
// ground under it stands; none: f.kept.size().
size_t kept_drawing(const FrameSnapshot& f, size_t part, uint64_t generation) {
    static std::vector<uint64_t> ground;
    for (size_t k = 0; k < f.kept.size(); ++k) {
        if (f.kept[k].part != part || f.kept[k].generation != generation) continue;
        ground_of(f, part, f.kept[k].area, ground);
        if (ground == f.kept[k].ground) return k;
    }
    return f.kept.size();
}

// The first part to draw in rect: the last whose kept drawing covers it
// whole, with nothing changed under it, and which then copies that one;
// else the first.
size_t first_to_draw(FrameSnapshot& f, const std::vector<FramePart>& parts,
                     const std::vector<bool>& changed, const Rect& rect) {
    size_t unchanged = 0;  // parts 0 .. unchanged - 1 are unchanged
    while (unchanged < parts.size() && !changed[unchanged])
        ++unchanged;
    for (size_t i = std::min(unchanged, parts.size() - 1) + 1; i-- > 1;) {
        if (!parts[i].kept) continue;
        const size_t k = kept_drawing(f, i, parts[i].generation);
        if (k < f.kept.size() && contains(f.kept[k].area, rect)) {
            f.covering = k;
            return i;
        }
    }
    return 0;
}

}  // namespace

void draw_frame_parts(Display* display, GC gc, uint64_t context,
                      const std::vector<FramePart>& parts) {
    draw_frame_parts(*drawing, display, gc, context, parts);
}

void draw_frame_parts(FrameSnapshot& f, Display* display, GC gc, uint64_t context,
                      const std::vector<FramePart>& parts) {
    drawing = &f;
    f.applied_clip = AppliedClip{};
    if (!f.target || f.target != f.pixmap) {
        // Straight to the window: every part, whole.
        for (const FramePart& part : parts) {
            reset_gc(display, gc);
            apply_clip(display, gc, nullptr);
            if (part.draw) part.draw();
        }
        apply_clip(display, gc, nullptr);
        return;
    }
    const Rect frame{0, 0, f.width, f.height};
    const size_t n = parts.size();
    const bool comparable = f.window_current && f.last.size() == n && f.last_context == context;
    f.parts.assign(n, DrawnPart{});
    // Apart, the areas that change at one sample (a label, the graph, the
    // rows) leave what lies between them (the buttons) undrawn and uncopied.
    std::vector<Rect>& redraw = f.shown;
    redraw.clear();
    if (!comparable) redraw.push_back(frame);
    std::vector<bool> changed(n, true), known(n, false);
    for (size_t i = 0; i < n; ++i) {
        DrawnPart& p = f.parts[i];
        p.base = intersect(parts[i].area, frame);
        p.generation = parts[i].generation;
        const bool same_place = comparable && f.last[i].base == p.base;
        known[i] = same_place && parts[i].changes_known && parts[i].reads.empty();
        if ((same_place && f.last[i].generation == p.generation) ||
            (known[i] && parts[i].changes.empty())) {
            p.version = f.last[i].version;
            p.area = f.last[i].area;
            p.changed = changed[i] = false;
            continue;
        }
        p.version = ++next_version;
        p.area = p.base;
        if (known[i]) {
            for (const Rect& c : parts[i].changes)
                add_area(redraw, intersect(c, frame));
        } else if (comparable) {
            add_area(redraw, bound(f.last[i].area, p.base));
        }
    }
    // A part that copies from the frame is drawn after its source has been:
    // what it reads must then be drawn again, in order, up to it, within
    // the same rectangle as it.
    for (bool grew = comparable; grew;) {
        grew = false;
        for (size_t i = 0; i < n; ++i) {
            DrawnPart& p = f.parts[i];
            if (parts[i].reads.empty()) continue;
            const Rect own = changed[i] ? bound(f.last[i].area, p.base) : p.area;
            if (!changed[i] && !meets(redraw, own) && !meets(redraw, parts[i].reads)) continue;
            if (!changed[i]) {
                p.changed = changed[i] = true;
                p.version = ++next_version;
            }
            grew = add_area(redraw, bound(own, intersect(parts[i].reads, frame))) || grew;
        }
    }
    f.in_parts = true;
    std::vector<bool> drawn(n);
    // A changed part whose drawing reaches past what was redrawn is drawn
    // again with that much more; the third time the whole frame is.
    for (int pass = 0; pass < 3 && !redraw.empty(); ++pass) {
        if (pass == 2) redraw.assign(1, frame);
        drawn.assign(n, false);
        for (size_t r = 0; r < redraw.size(); ++r) {
            f.redrawn = redraw[r];
            const Rect* limit = whole(f) ? nullptr : &f.redrawn;
            apply_clip(display, f.gc, limit);
            // What a kept drawing covers, the parts under it need not draw.
            const size_t first = comparable ? first_to_draw(f, parts, changed, f.redrawn) : 0;
            for (size_t i = first; i < n; ++i) {
                DrawnPart& p = f.parts[i];
                // A changed part is drawn even where its area is not yet
                // known, within the first rectangle.
                if (comparable && !overlaps(p.area, f.redrawn) &&
                    !(changed[i] && p.area.empty() && r == 0))
                    continue;
                f.drawing = i;
                if (!drawn[i]) p.area = p.base;
                drawn[i] = true;
                f.widget_clip = frame;
                reset_gc(display, gc);
                apply_clip(display, gc, limit);
                if (parts[i].draw) parts[i].draw();
                // Meant for the first part alone.
                f.covering = SIZE_MAX;
            }
        }
        if (!comparable) break;
        bool grew = false;
        // A part that knew its changes counted its reach in them.
        for (size_t i = 0; i < n; ++i)
            if (changed[i] && !known[i]) grew = add_area(redraw, f.parts[i].area) || grew;
        if (!grew) break;
    }
    // Drawn only in places, a part still reaches as far as it did.
    for (size_t i = 0; i < n; ++i)
        if (known[i]) f.parts[i].area = bound(f.parts[i].area, f.last[i].area);
    f.in_parts = false;
    apply_clip(display, gc, nullptr);
    apply_clip(display, f.gc, nullptr);
    f.redrawn = f.widget_clip = frame;
    f.last_context = context;
}

void frame_reach(Drawable drawable, const Rect& area) {
    FrameSnapshot& f = *drawing;
    if (!f.in_parts || drawable != f.pixmap || f.drawing >= f.parts.size()) return;
    Rect& a = f.parts[f.drawing].area;
    a = bound(a, intersect(area, Rect{0, 0, f.width, f.height}));
}

bool frame_clip(Drawable drawable, Rect& clip) {
    const FrameSnapshot& f = *drawing;
    if (!f.in_parts || drawable != f.pixmap) return false;
    clip = intersect(f.redrawn, f.widget_clip);
    return true;
}

void set_frame_clip(Display* display, GC gc, const Rect* clip) {
    FrameSnapshot& f = *drawing;
    if (!f.in_parts || f.display != display) {
        // Outside a frame the GC may have been clipped by anyone.
        f.applied_clip = AppliedClip{};
        apply_clip(display, gc, clip);
        f.applied_clip = AppliedClip{};
        return;
    }
    const Rect frame{0, 0, f.width, f.height};
    f.widget_clip = clip ? intersect(*clip, frame) : frame;
    if (!clip && whole(f)) {
        apply_clip(display, gc, nullptr);
        return;
    }
    const Rect limit = clip ? intersect(*clip, f.redrawn) : f.redrawn;
    apply_clip(display, gc, &limit);
}

bool frame_ground(Drawable drawable, const Rect& area, std::vector<uint64_t>& out) {
    const FrameSnapshot& f = *drawing;
    out.clear();
    if (!f.in_parts || drawable != f.pixmap || f.drawing >= f.parts.size()) return false;
    ground_of(f, f.drawing, area, out);
    return true;
}

namespace {

GC copy_gc(FrameSnapshot& f) {
    if (!f.copy_gc) {
        XGCValues values{};
        values.graphics_exposures = False;
        f.copy_gc = XCreateGC(f.display, f.pixmap, GCGraphicsExposures, &values);
    }
    return f.copy_gc;
}

}  // namespace

void draw_kept(Display* display, Drawable drawable, uint64_t generation,
               const std::function<void()>& draw) {
    FrameSnapshot& f = *drawing;
    if (!f.in_parts || drawable != f.pixmap || f.display != display) {
        draw();
        return;
    }
    static std::vector<uint64_t> ground;
    // The one found for a rectangle it covers is the one copied: the parts
    // under it were not drawn there.
    const size_t found =
        f.covering < f.kept.size() ? f.covering : kept_drawing(f, f.drawing, generation);
    if (found < f.kept.size()) {
        const KeptDrawing& k = f.kept[found];
        // Only what the frame redraws, and no exposure events for the copy.
        const Rect to = intersect(k.area, intersect(f.redrawn, f.widget_clip));
        if (!to.empty())
            XCopyArea(display, k.pixmap, drawable, copy_gc(f), to.x0 - k.area.x0, to.y0 - k.area.y0,
                      static_cast<unsigned>(to.x1 - to.x0), static_cast<unsigned>(to.y1 - to.y0),
                      to.x0, to.y0);
        frame_reach(drawable, k.area);
        return;
    }
    draw();
    // Kept only when drawn again unchanged: a part that changes at every
    // sample is drawn once each time and never copied. And only when every
    // pixel of it was drawn in this frame.
    const Rect area = f.parts[f.drawing].area;
    if (f.parts[f.drawing].changed || area.empty() || !contains(f.redrawn, area) ||
        !frame_ground(drawable, area, ground))
        return;
    // Two: a graph's content with and without what a frame drawn in between
    // changed under it.
    if (f.kept.size() >= 2) {
        XFreePixmap(display, f.kept.front().pixmap);
        f.kept.erase(f.kept.begin());
    }
    const int depth = DefaultDepth(display, DefaultScreen(display));
    const Pixmap pixmap =
        XCreatePixmap(display, f.pixmap, static_cast<unsigned>(area.x1 - area.x0),
                      static_cast<unsigned>(area.y1 - area.y0), static_cast<unsigned>(depth));
    XCopyArea(display, f.pixmap, pixmap, copy_gc(f), area.x0, area.y0,
              static_cast<unsigned>(area.x1 - area.x0), static_cast<unsigned>(area.y1 - area.y0), 0,
              0);
    f.kept.push_back(KeptDrawing{f.drawing, generation, area, ground, pixmap});
}

void clear_frame_area(Display* display, int x, int y, int width, int height) {
    FrameSnapshot& f = *drawing;
    if (!f.target) return;
    if (f.target != f.pixmap) {
        XClearArea(display, f.target, x, y, static_cast<unsigned>(width),
                   static_cast<unsigned>(height), False);
        return;
    }
    if (width == 0) width = f.width - x;
    if (height == 0) height = f.height - y;
    if (width <= 0 || height <= 0) return;
    XSetForeground(display, f.gc, f.background);
    XFillRectangle(display, f.pixmap, f.gc, x, y, static_cast<unsigned>(width),
                   static_cast<unsigned>(height));
}

void present_frame(Display* display, Window window) {
    present_frame(*drawing, display, window);
}

void present_frame(FrameSnapshot& f, Display* display, Window window) {
    if (f.target && f.target == f.pixmap && window == f.window) {
        if (!f.window_current) f.shown.assign(1, Rect{0, 0, f.width, f.height});
        for (const Rect& show : f.shown)
            if (!show.empty())
                XCopyArea(display, f.pixmap, window, f.gc, show.x0, show.y0,
                          static_cast<unsigned>(show.x1 - show.x0),
                          static_cast<unsigned>(show.y1 - show.y0), show.x0, show.y0);
        f.valid = true;
        f.window_current = true;
        f.last.swap(f.parts);
        publish(window, CompletedFrame{f.pixmap, f.width, f.height, f.background});
    }
    f.parts.clear();
    f.target = 0;
    drawing = &frame_snapshot;
    XFlush(display);
}

void flush_drawing(Display* display) {
    // Drawing into the frame off-screen shows nothing until the frame is
    // copied to the window, which flushes; flushing each widget there would
    // only wake the server once more per widget.
    const FrameSnapshot& f = *drawing;
    if (f.target && f.target == f.pixmap && f.display == display) return;
    XFlush(display);
}

bool repaint_from_snapshot(Display* display, Window window, int x, int y, int width, int height) {
    return repaint_from_snapshot(frame_snapshot, display, window, x, y, width, height);
}

bool repaint_from_snapshot(const FrameSnapshot& f, Display* display, Window window, int x, int y,
                           int width, int height) {
    const RenderMode mode = render_mode();
    if (mode == RenderMode::Immediate || !f.valid || !f.pixmap || window != f.window) return false;
    if (mode == RenderMode::Dirty && width > 0 && height > 0) {
        // Widen before adding so a huge rectangle cannot overflow.
        const long x0 = std::max<long>(x, 0);
        const long y0 = std::max<long>(y, 0);
        const long x1 = std::min<long>(static_cast<long>(x) + width, f.width);
        const long y1 = std::min<long>(static_cast<long>(y) + height, f.height);
        if (x0 < x1 && y0 < y1) {
            XCopyArea(display, f.pixmap, window, f.gc, static_cast<int>(x0), static_cast<int>(y0),
                      static_cast<unsigned>(x1 - x0), static_cast<unsigned>(y1 - y0),
                      static_cast<int>(x0), static_cast<int>(y0));
        }
    } else {
        XCopyArea(display, f.pixmap, window, f.gc, 0, 0, static_cast<unsigned>(f.width),
                  static_cast<unsigned>(f.height), 0, 0);
    }
    XFlush(display);
    return true;
}

bool completed_frame(Window window, CompletedFrame& frame) {
    if (render_mode() == RenderMode::Immediate) return false;
    std::lock_guard<std::mutex> lock(shown.mutex);
    for (const auto& [shown_window, shown_frame] : shown.frames)
        if (window && shown_window == window) {
            frame = shown_frame;
            return true;
        }
    return false;
}

void forget_completed_frame(Window window) {
    std::lock_guard<std::mutex> lock(shown.mutex);
    std::erase_if(shown.frames, [&](const auto& entry) { return entry.first == window; });
}

#include "render/render_mode.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "render/frame_changes.h"
#include "render/ground.h"
#include "render/smooth_shapes.h"

FrameSnapshot frame_snapshot;

namespace {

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
std::mutex shown_mutex;
Window shown_window = 0;
CompletedFrame shown_frame;

void publish(Window window, const CompletedFrame& frame) {
    std::lock_guard<std::mutex> lock(shown_mutex);
    shown_window = window;
    shown_frame = frame;
}

void make_frame_pixmap(Display* display, Window window, int width, int height,
                       unsigned long background) {
    FrameSnapshot& f = frame_snapshot;
    // Composites kept for the old frame mean nothing in a new one, and its
    // drawing is no guide to what the new one holds.
    forget_kept_composites(f.display == display ? display : nullptr);
    changes_forget();
    if (f.display == display) {
        if (f.pixmap) XFreePixmap(display, f.pixmap);
        if (f.gc) XFreeGC(display, f.gc);
    }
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

Drawable begin_frame(Display* display, Window window, int width, int height,
                     unsigned long background) {
    FrameSnapshot& f = frame_snapshot;
    f.limited = false;
    if (render_mode() == RenderMode::Immediate || width <= 0 || height <= 0) {
        f.target = window;
        return window;
    }
    f.valid = false;
    if (!f.pixmap || f.display != display || f.window != window || f.width != width ||
        f.height != height || f.background != background)
        make_frame_pixmap(display, window, width, height, background);
    f.target = f.pixmap;
    ground_begin(display, f.pixmap, width, height);
    changes_begin(display, f.pixmap, GroundRect{0, 0, width, height}, f.gc);
    return f.pixmap;
}

bool frame_discards(Drawable drawable, int x0, int y0, int x1, int y1) {
    const FrameSnapshot& f = frame_snapshot;
    if (!f.limited || !f.target || f.target != f.pixmap || drawable != f.pixmap) return false;
    return x1 <= f.limit_x0 || x0 >= f.limit_x1 || y1 <= f.limit_y0 || y0 >= f.limit_y1;
}

Drawable begin_frame_part(Display* display, Window window, int width, int height,
                          unsigned long background, int x0, int y0, int x1, int y1) {
    FrameSnapshot& f = frame_snapshot;
    const bool current = f.valid && f.window_current;
    const Drawable target = begin_frame(display, window, width, height, background);
    // A new pixmap, or a window behind its frame, needs the whole of it.
    if (target != f.pixmap || !current || !f.window_current) return target;
    f.limit_x0 = std::clamp(x0, 0, f.width), f.limit_y0 = std::clamp(y0, 0, f.height);
    f.limit_x1 = std::clamp(x1, f.limit_x0, f.width),
    f.limit_y1 = std::clamp(y1, f.limit_y0, f.height);
    f.limited = true;
    // What is discarded outside the part leaves nothing to compare the next
    // whole frame with.
    changes_forget();
    XRectangle area{static_cast<short>(f.limit_x0), static_cast<short>(f.limit_y0),
                    static_cast<unsigned short>(f.limit_x1 - f.limit_x0),
                    static_cast<unsigned short>(f.limit_y1 - f.limit_y0)};
    XSetClipRectangles(display, f.gc, 0, 0, &area, 1, YXBanded);
    ground_limit({f.limit_x0, f.limit_y0, f.limit_x1, f.limit_y1});
    ground_nothing();
    return target;
}

bool frame_limit(int& x0, int& y0, int& x1, int& y1) {
    const FrameSnapshot& f = frame_snapshot;
    if (!f.limited || !f.target || f.target != f.pixmap) return false;
    x0 = f.limit_x0, y0 = f.limit_y0, x1 = f.limit_x1, y1 = f.limit_y1;
    return true;
}

void clear_frame_area(Display* display, int x, int y, int width, int height) {
    FrameSnapshot& f = frame_snapshot;
    if (!f.target) return;
    if (f.target != f.pixmap) {
        XClearArea(display, f.target, x, y, static_cast<unsigned>(width),
                   static_cast<unsigned>(height), False);
        return;
    }
    if (width == 0) width = f.width - x;
    if (height == 0) height = f.height - y;
    if (width <= 0 || height <= 0) return;
    // A part of its own, so a clear meets only what it lies under.
    changes_mark({x, y, x + width, y + height}, f.gc);
    ground_before();
    XSetForeground(display, f.gc, f.background);
    XFillRectangle(display, f.pixmap, f.gc, x, y, static_cast<unsigned>(width),
                   static_cast<unsigned>(height));
    ground_note(GroundKind::covered, {x, y, x + width, y + height},
                ground_mix(ground_mix(0, 1), f.background));
}

void present_frame(Display* display, Window window) {
    FrameSnapshot& f = frame_snapshot;
    if (f.target && f.target == f.pixmap && window == f.window) {
        int x0 = 0, y0 = 0, x1 = f.width, y1 = f.height;
        if (f.limited) {
            x0 = f.limit_x0, y0 = f.limit_y0, x1 = f.limit_x1, y1 = f.limit_y1;
            XSetClipMask(display, f.gc, None);
        }
        std::vector<GroundRect> changed;
        const bool compared = !f.limited && changes_end(changed) && f.window_current;
        if (compared) {
            // Only the parts whose drawing changed can differ from what the
            // window shows; the server copies them as one region.
            if (!changed.empty()) {
                std::vector<XRectangle> rects;
                GroundRect box;
                for (const GroundRect& r : changed) {
                    rects.push_back({static_cast<short>(r.x0), static_cast<short>(r.y0),
                                     static_cast<unsigned short>(r.x1 - r.x0),
                                     static_cast<unsigned short>(r.y1 - r.y0)});
                    box = bound(box, r);
                }
                XSetClipRectangles(display, f.gc, 0, 0, rects.data(),
                                   static_cast<int>(rects.size()), Unsorted);
                XCopyArea(display, f.pixmap, window, f.gc, box.x0, box.y0,
                          static_cast<unsigned>(box.x1 - box.x0),
                          static_cast<unsigned>(box.y1 - box.y0), box.x0, box.y0);
                XSetClipMask(display, f.gc, None);
            }
        } else if (x0 < x1 && y0 < y1) {
            XCopyArea(display, f.pixmap, window, f.gc, x0, y0, static_cast<unsigned>(x1 - x0),
                      static_cast<unsigned>(y1 - y0), x0, y0);
        }
        f.valid = true;
        f.window_current = true;
        publish(window, CompletedFrame{f.pixmap, f.width, f.height, f.background});
    } else {
        changes_forget();
    }
    ground_end();
    f.limited = false;
    f.target = 0;
    XFlush(display);
}

bool repaint_from_snapshot(Display* display, Window window, int x, int y, int width, int height) {
    const FrameSnapshot& f = frame_snapshot;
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
    std::lock_guard<std::mutex> lock(shown_mutex);
    if (!shown_window || shown_window != window) return false;
    frame = shown_frame;
    return true;
}

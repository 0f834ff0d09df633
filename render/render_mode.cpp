#include "render/render_mode.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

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

namespace {

void copy_window_into_snapshot(Display* display, Window window) {
    GC gc = DefaultGC(display, DefaultScreen(display));
    XCopyArea(display, window, frame_snapshot.pixmap, gc, 0, 0,
              static_cast<unsigned>(frame_snapshot.width),
              static_cast<unsigned>(frame_snapshot.height), 0, 0);
    frame_snapshot.valid = true;
}

}  // namespace

void present_frame(Display* display, Window window) {
    XFlush(display);
    if (render_mode() == RenderMode::Immediate || !frame_snapshot.exposed_once) return;

    XWindowAttributes attrs;
    if (!XGetWindowAttributes(display, window, &attrs) || attrs.map_state != IsViewable) return;

    if (window != frame_snapshot.window) {
        frame_snapshot.valid = false;
        frame_snapshot.window = window;
    }
    if (frame_snapshot.pixmap) {
        if (attrs.width == frame_snapshot.width && attrs.height == frame_snapshot.height) {
            copy_window_into_snapshot(display, window);
            return;
        }
        XFreePixmap(display, frame_snapshot.pixmap);
    }
    frame_snapshot.width = attrs.width;
    frame_snapshot.height = attrs.height;
    frame_snapshot.pixmap =
        XCreatePixmap(display, window, static_cast<unsigned>(attrs.width),
                      static_cast<unsigned>(attrs.height), static_cast<unsigned>(attrs.depth));
    frame_snapshot.valid = false;
    copy_window_into_snapshot(display, window);
}

void note_window_size(Window window, int width, int height) {
    frame_snapshot.sized_window = window;
    frame_snapshot.window_width = width;
    frame_snapshot.window_height = height;
}

bool repaint_from_snapshot(Display* display, Window window, int x, int y, int width, int height) {
    frame_snapshot.exposed_once = true;
    const RenderMode mode = render_mode();
    if (mode == RenderMode::Immediate || !frame_snapshot.valid || !frame_snapshot.pixmap ||
        window != frame_snapshot.window) {
        return false;
    }
    // A reported size saves the round trip: an exposure is meant to cost one copy.
    int window_width = frame_snapshot.window_width, window_height = frame_snapshot.window_height;
    if (window != frame_snapshot.sized_window) {
        XWindowAttributes attrs;
        if (!XGetWindowAttributes(display, window, &attrs)) return false;
        window_width = attrs.width;
        window_height = attrs.height;
    }
    if (window_width != frame_snapshot.width || window_height != frame_snapshot.height) {
        frame_snapshot.valid = false;
        return false;
    }

    GC gc = DefaultGC(display, DefaultScreen(display));
    if (mode == RenderMode::Dirty && width > 0 && height > 0) {
        // Widen before adding so a huge rectangle cannot overflow.
        const long x0 = std::max<long>(x, 0);
        const long y0 = std::max<long>(y, 0);
        const long x1 = std::min<long>(static_cast<long>(x) + width, frame_snapshot.width);
        const long y1 = std::min<long>(static_cast<long>(y) + height, frame_snapshot.height);
        if (x0 < x1 && y0 < y1) {
            XCopyArea(display, frame_snapshot.pixmap, window, gc, static_cast<int>(x0),
                      static_cast<int>(y0), static_cast<unsigned>(x1 - x0),
                      static_cast<unsigned>(y1 - y0), static_cast<int>(x0), static_cast<int>(y0));
        }
    } else {
        XCopyArea(display, frame_snapshot.pixmap, window, gc, 0, 0,
                  static_cast<unsigned>(frame_snapshot.width),
                  static_cast<unsigned>(frame_snapshot.height), 0, 0);
    }
    XFlush(display);
    return true;
}

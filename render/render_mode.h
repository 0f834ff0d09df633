// Render modes and the frame that full redraws are drawn into.
#pragma once

#include <X11/Xlib.h>

enum class RenderMode { Immediate = 0, Dirty = 1, Retained = 2 };

// The first call reads PLAINKIT_RENDER_MODE once.
RenderMode render_mode();
void set_render_mode(RenderMode mode);

// In Dirty and Retained a full redraw is drawn off-screen into a pixmap
// that covers the window's fixed layout from the window's origin, and one
// copy shows it. The pixmap then serves exposures, and nothing covering the
// window or lying off the screen can spoil what it holds. What lies outside
// it is the window's own background.
struct FrameSnapshot {
    Display* display = nullptr;  // of the pixmap and the GC
    Pixmap pixmap = 0;           // 0: none yet
    int width = 0;
    int height = 0;
    bool valid = false;  // holds the last completed frame
    Window window = 0;   // the window it is shown in
    unsigned long background = 0;
    GC gc = nullptr;              // the frame's own clears and copies
    Drawable target = 0;          // where the frame being drawn goes
    bool window_current = false;  // the window shows the last frame whole
    // A redraw limited to a part: drawing outside it is discarded.
    bool limited = false;
    int limit_x0 = 0, limit_y0 = 0, limit_x1 = 0, limit_y1 = 0;
};

extern FrameSnapshot frame_snapshot;

// Starts a full redraw of window, whose layout lies within width x height
// from its origin, and returns the drawable to draw it on: the window in
// Immediate, else the frame pixmap (made on first use, cleared to
// background).
Drawable begin_frame(Display* display, Window window, int width, int height,
                     unsigned long background);

// The same for a redraw after which only the rectangle [x0, x1) x [y0, y1)
// can differ from the last frame: where the window shows that frame whole,
// the redraw is limited to the rectangle and only it is copied.
Drawable begin_frame_part(Display* display, Window window, int width, int height,
                          unsigned long background, int x0, int y0, int x1, int y1);

// The rectangle the frame being drawn is limited to; false when it is not.
bool frame_limit(int& x0, int& y0, int& x1, int& y1);

// True when whatever is drawn on drawable within [x0, x1) x [y0, y1) would
// be discarded: it is the frame being drawn, limited to a part this misses.
bool frame_discards(Drawable drawable, int x0, int y0, int x1, int y1);

// Clears a rectangle of the frame being drawn to the window's background;
// a width or height of 0 reaches to the drawable's edge.
void clear_frame_area(Display* display, int x, int y, int width, int height);

// Ends every full redraw: shows the frame in the window and flushes.
void present_frame(Display* display, Window window);

// Serves an Expose from the frame; false when a full redraw is needed.
bool repaint_from_snapshot(Display* display, Window window, int x, int y, int width, int height);

// The last completed frame of window, for a capture on another thread;
// false in Immediate or before one exists. Only a reader holding the
// display's lock while the redraws hold it too never sees the frame midway.
struct CompletedFrame {
    Pixmap pixmap = 0;
    int width = 0;
    int height = 0;
    unsigned long background = 0;
};
bool completed_frame(Window window, CompletedFrame& frame);

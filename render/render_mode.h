// Render modes and the frame snapshot that serves exposures.
#pragma once

#include <X11/Xlib.h>

enum class RenderMode { Immediate = 0, Dirty = 1, Retained = 2 };

// The first call reads PLAINKIT_RENDER_MODE once.
RenderMode render_mode();
void set_render_mode(RenderMode mode);

struct FrameSnapshot {
    Pixmap pixmap = 0;
    int width = 0;
    int height = 0;
    bool valid = false;
    bool exposed_once = false;
    Window window = 0;
    // The window's size as the event loop last reported it; 0: none reported.
    Window sized_window = 0;
    int window_width = 0;
    int window_height = 0;
};

extern FrameSnapshot frame_snapshot;

// Ends every full redraw: flushes and copies the window into the snapshot.
void present_frame(Display* display, Window window);

// The event loop reports the window's size as it learns it: the size it was
// created with and that of every ConfigureNotify. Exposures of that window
// are then served without asking the server for its size.
void note_window_size(Window window, int width, int height);

// Serves an Expose from the snapshot; false when a full redraw is needed.
bool repaint_from_snapshot(Display* display, Window window, int x, int y, int width, int height);

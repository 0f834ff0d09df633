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
};

extern FrameSnapshot frame_snapshot;

// Ends every full redraw: flushes and copies the window into the snapshot.
void present_frame(Display* display, Window window);

// Serves an Expose from the snapshot; false when a full redraw is needed.
bool repaint_from_snapshot(Display* display, Window window, int x, int y, int width, int height);

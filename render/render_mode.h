// Render modes and the frame every full redraw draws.
//
// The pipeline of one frame:
//  1. begin_frame: the drawable to draw on (the window in Immediate, else
//     the frame pixmap, which then serves exposures and captures).
//  2. draw_frame_parts: the frame's drawing in parts, in order, each with the
//     area its drawing falls in and a generation its owner raises whenever
//     what it draws changes. From the generations the frame knows which
//     areas can differ from the last frame, kept as a few rectangles apart;
//     each is drawn on its own with only the parts that meet it, clipped to
//     it, and every part starts from the same GC state.
//     A part whose owner knows where its drawing changed (a line's moved
//     points, a list's new rows) gives those rectangles, and only they are
//     redrawn of it.
//     A part may copy in what it drew before (draw_kept), and a smooth shape
//     what it composed before, while the parts under it stand; where such a
//     copy covers a rectangle whole, the parts under it are not drawn there.
//  3. present_frame: shows the window those rectangles (or all) and flushes.
//  4. repaint_from_snapshot: an Expose served from the pixmap.
//  5. completed_frame: the last frame, for a capture on another thread.
// The state of frames lives in a FrameSnapshot: the main window's is
// frame_snapshot, the one the calls without a frame draw; another window
// hands its own to begin_frame, draw_frame_parts, present_frame and
// repaint_from_snapshot. From begin_frame to present_frame the widgets'
// drawing reaches the frame being drawn. A new pixmap (first frame, new
// size, window or background) starts a frame over: it frees the pixmap, its
// GCs and the kept drawings, which it alone creates, and makes the smooth
// shapes forget their kept composites.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "render/rect.h"

enum class RenderMode { Immediate = 0, Dirty = 1, Retained = 2 };

// The first call reads PLAINKIT_RENDER_MODE once.
RenderMode render_mode();
void set_render_mode(RenderMode mode);

// One part of a frame as its owner describes it.
struct FramePart {
    Rect area;  // where it draws, before what its drawing reports reaching
    uint64_t generation = 0;
    std::function<void()> draw;
    // What of the frame it copies from; empty: nothing. Whenever it is drawn
    // its source is drawn again first, and a change there changes it too.
    Rect reads;
    // Where its drawing differs from the one it last drew, reach included,
    // when its owner knows (none: the same pixels); otherwise all of area
    // and of what it last reached.
    bool changes_known = false;
    std::vector<Rect> changes{};
    // It draws through draw_kept under generation: where its kept drawing
    // covers what is redrawn, what lies under it is not drawn.
    bool kept = false;
};

// What a GC's clip is known to be, so that parts in a row with the same
// clip send it once.
struct AppliedClip {
    GC gc = nullptr;  // nullptr: not known
    bool none = true;
    Rect rect;
};

// A part's drawing kept as its pixels.
struct KeptDrawing {
    size_t part = 0;  // of the frame's parts, in order
    uint64_t generation = 0;
    Rect area;
    std::vector<uint64_t> ground;
    Pixmap pixmap = 0;
};

// A part as the frame last drew it.
struct DrawnPart {
    Rect area;  // with what its drawing reached
    Rect base;  // as described
    uint64_t generation = 0;
    uint64_t version = 0;  // stays while the part draws the same pixels
    bool changed = true;   // since the last frame
};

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
    // The parts of the last frame drawn in parts, and of the one being drawn.
    std::vector<DrawnPart> last, parts;
    uint64_t last_context = 0;
    size_t drawing = 0;  // index of the part being drawn, in parts
    bool in_parts = false;
    Rect redrawn;      // the rectangle of the frame being drawn; the whole when drawn whole
    Rect widget_clip;  // the clip its owner set; the frame when none
    // What the frame being drawn redraws, none sharing a pixel, and so what
    // present_frame copies to the window.
    std::vector<Rect> shown;
    std::vector<KeptDrawing> kept;  // freed with the pixmap
    // Which of them the part being drawn copies, found before it was drawn.
    size_t covering = SIZE_MAX;
    GC copy_gc = nullptr;      // unclipped, for keeping
    AppliedClip applied_clip;  // known again at every frame drawn in parts
};

extern FrameSnapshot frame_snapshot;

// Starts a full redraw of window, whose layout lies within width x height
// from its origin, and returns the drawable to draw it on: the window in
// Immediate, else the frame pixmap (made on first use, cleared to
// background).
Drawable begin_frame(Display* display, Window window, int width, int height,
                     unsigned long background);
Drawable begin_frame(FrameSnapshot& frame, Display* display, Window window, int width, int height,
                     unsigned long background);
// What begin_frame began, until present_frame; else frame_snapshot.
const FrameSnapshot& frame_being_drawn();

// Draws the parts in order through gc. context stands for everything all
// parts draw with (the style in use, say): when it changes, every part does.
void draw_frame_parts(Display* display, GC gc, uint64_t context,
                      const std::vector<FramePart>& parts);
void draw_frame_parts(FrameSnapshot& frame, Display* display, GC gc, uint64_t context,
                      const std::vector<FramePart>& parts);

// The part being drawn also draws on drawable within area (text past its
// widget, a shadow).
void frame_reach(Drawable drawable, const Rect& area);

// What drawing on drawable may touch: the frame's redrawn area within the
// clip the part set. False when drawable is not a frame drawn in parts.
bool frame_clip(Drawable drawable, Rect& clip);

// The clip the drawing part puts on gc (nullptr: none), kept within what the
// frame redraws.
void set_frame_clip(Display* display, GC gc, const Rect* clip);

// Where the ground under area comes from in the frame being drawn on
// drawable: the index and version of every part so far whose drawing meets
// area, the drawing one last. Equal lists mean equal ground. False when
// drawable is not a frame drawn in parts.
bool frame_ground(Drawable drawable, const Rect& area, std::vector<uint64_t>& out);

// Draws the part being drawn through draw, or copies in what the same
// drawing left in an earlier frame, kept on the server while generation and
// the ground under it stay the same.
void draw_kept(Display* display, Drawable drawable, uint64_t generation,
               const std::function<void()>& draw);

// Clears a rectangle of the frame being drawn to the window's background;
// a width or height of 0 reaches to the drawable's edge.
void clear_frame_area(Display* display, int x, int y, int width, int height);

// Ends every full redraw: shows the frame in the window and flushes.
void present_frame(Display* display, Window window);
void present_frame(FrameSnapshot& frame, Display* display, Window window);

// Sends the drawing so far to the server, except within a frame drawn
// off-screen, which goes out when it is shown.
void flush_drawing(Display* display);

// Serves an Expose from the frame; false when a full redraw is needed.
bool repaint_from_snapshot(Display* display, Window window, int x, int y, int width, int height);
bool repaint_from_snapshot(const FrameSnapshot& frame, Display* display, Window window, int x,
                           int y, int width, int height);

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
// Before the window's frame is freed: a capture then reads the window.
void forget_completed_frame(Window window);

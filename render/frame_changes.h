// Which parts of a frame drawn off-screen can differ from the frame before.
// The frame's drawing is marked in parts, each falling within its area, and
// each part keeps a digest of the requests it sent and of the GC state it
// began from. A part whose digest matches the last frame's drew the same
// pixels over the same pixels, so the window need not be shown it again;
// and where no changed part meets it, the server need not even draw it:
// its drawing, still in Xlib's output buffer, becomes NoOperation requests
// of the same length before it goes out.
#pragma once

#include <X11/Xlib.h>

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "render/ground.h"

struct ChangedPart {
    GroundRect area;
    uint64_t digest = 0;
    bool known = true;  // false: some of its requests went out unseen
    bool draws = true;  // it drew on the frame, or may have
};

// A request of the frame still in the output buffer.
struct FrameRequest {
    size_t offset = 0;  // from the buffer's start
    size_t part = 0;
    bool draws = false;  // on the frame; known at the frame's end
};

struct FrameChanges {
    Display* display = nullptr;  // of the frames
    bool digesting = false;      // a frame is being drawn
    std::vector<ChangedPart> parts;
    std::vector<ChangedPart> last;  // the last whole frame's; empty: none to compare with
    // How far the connection's output has been digested.
    const char* next_byte = nullptr;
    unsigned long next_request = 0;
    // The last request digested, which Xlib may lengthen with more of the
    // same drawing, and its length then.
    const char* last_header = nullptr;
    size_t last_length = 0;
    // What the server can be spared: the frame's drawable, and whether all
    // of the frame's requests are still in the buffer, in order.
    Drawable drawable = 0;
    bool whole_in_buffer = false;
    unsigned long first_request = 0;
    std::vector<FrameRequest> requests;
    std::vector<std::pair<size_t, size_t>> joined;  // parts sharing a request Xlib lengthened
};

extern FrameChanges frame_changes;

// A whole frame begins on drawable; gc is the frame's own, used before the
// first mark.
void changes_begin(Display* display, Drawable drawable, const GroundRect& frame, GC gc);
// The drawing that follows, until the next mark, falls within area and
// draws with gc, clipped as the ledger's widget clip says.
void changes_mark(const GroundRect& area, GC gc);
// The part being drawn also draws on drawable within area (a shape's
// shadow, say, past the widget's own rectangle).
void changes_extend(Drawable drawable, const GroundRect& area);
// Ends the frame and puts in out the areas whose pixels may differ from the
// last frame's; false when there is no last frame to compare with. The
// drawing of unchanged parts that no changed part meets is turned into
// no-ops, when every request of the frame is still unsent.
bool changes_end(std::vector<GroundRect>& out);
// The frame holds drawing that was not digested (a frame limited to a part,
// a new pixmap): the next frame has nothing to compare with.
void changes_forget();

// Sends the drawing so far to the server, except within a frame drawn
// off-screen, which goes out when it is shown.
void flush_drawing(Display* display);

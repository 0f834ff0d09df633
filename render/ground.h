// What the frame being drawn holds under the smooth shapes: a ledger of the
// drawing since the frame began. A shape whose translucent pixels fall only
// on ground that this frame drew the same way as before can reuse the
// composite it made then, kept on the server, instead of reading the ground
// back. Requests the ledger was not told about count as drawing anything
// anywhere in the widget being drawn.
#pragma once

#include <X11/Xlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct GroundRect {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool empty() const { return x0 >= x1 || y0 >= y1; }
    bool operator==(const GroundRect&) const = default;
};

inline GroundRect intersect(const GroundRect& a, const GroundRect& b) {
    GroundRect r{a.x0 > b.x0 ? a.x0 : b.x0, a.y0 > b.y0 ? a.y0 : b.y0, a.x1 < b.x1 ? a.x1 : b.x1,
                 a.y1 < b.y1 ? a.y1 : b.y1};
    if (r.empty()) return GroundRect{};
    return r;
}

// The smallest rectangle holding both; an empty one holds nothing.
inline GroundRect bound(const GroundRect& a, const GroundRect& b) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    return {a.x0 < b.x0 ? a.x0 : b.x0, a.y0 < b.y0 ? a.y0 : b.y0, a.x1 > b.x1 ? a.x1 : b.x1,
            a.y1 > b.y1 ? a.y1 : b.y1};
}

// True when a and b share a pixel.
inline bool overlaps(const GroundRect& a, const GroundRect& b) {
    return a.x0 < b.x1 && b.x0 < a.x1 && a.y0 < b.y1 && b.y0 < a.y1 && !a.empty() && !b.empty();
}

enum class GroundKind : uint8_t {
    unknown,  // anything may have been drawn there
    covered,  // every pixel was set, as the id says
    touched,  // some pixels were set, the same ones for the same id
};

struct GroundEntry {
    GroundRect rect;
    GroundKind kind = GroundKind::unknown;
    uint64_t id = 0;
};

struct GroundLedger {
    Display* display = nullptr;
    Drawable drawable = 0;  // the frame being drawn; 0: none is noted
    std::vector<GroundEntry> entries;
    unsigned long next_request = 0;   // the first request not yet accounted for
    const char* next_byte = nullptr;  // the end of the output accounted for
    GroundRect frame;                 // the whole frame
    GroundRect widget;                // where the widget being drawn may draw; empty: anywhere
    GroundRect limit;                 // what the frame's redraw is limited to
    GroundRect widget_clip;           // the widgets' own clip; the frame when none
};

extern GroundLedger ground;

// A new frame of width x height in drawable, and its end.
void ground_begin(Display* display, Drawable drawable, int width, int height);
void ground_end();
// The frame's redraw is limited to a part of it.
void ground_limit(const GroundRect& limit);
// The widget about to draw, which draws nowhere outside area.
void ground_widget(const GroundRect& area);
// The widgets' GC is clipped to clip; nullptr: no longer.
void ground_clip(const GroundRect* clip);

// True while drawable is the frame being noted.
bool ground_noting(Drawable drawable);
// Called before a noted drawing: requests since the last note become
// unknown ground.
void ground_before();
// After a drawing (or, with an empty rect, requests that drew nothing): its
// kind and what it drew, within the current clip.
void ground_note(GroundKind kind, GroundRect rect, uint64_t id);
// Nothing was drawn since ground_before.
void ground_nothing();

// The ground as it stands under area: false when a pixel of depends (the
// pixels whose result depends on the ground) may hold anything, else the
// signature of everything drawn under area, mixed with salt. Equal
// signatures mean equal ground.
bool ground_signature(const GroundRect& area, const std::vector<GroundRect>& depends, uint64_t salt,
                      uint64_t& signature);

uint64_t ground_mix(uint64_t h, uint64_t v);
uint64_t ground_mix_bytes(uint64_t h, const char* p, size_t n);
uint64_t ground_mix_rect(uint64_t h, const GroundRect& r);
uint64_t ground_mix_text(uint64_t h, const std::string& text);

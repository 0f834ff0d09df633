#include "render/frame_changes.h"

#include "render/render_mode.h"

#include <cstring>

// For the connection's output buffer and the GC's clip and dash flags; its
// min and max macros are not wanted.
#include <X11/Xlibint.h>
#undef min
#undef max

FrameChanges frame_changes;

namespace {

_XDisplay* output(Display* display) {
    return reinterpret_cast<_XDisplay*>(display);
}

// The core requests whose second byte is unused: Xlib leaves whatever the
// buffer held there.
bool second_byte_unused(unsigned char opcode) {
    switch (opcode) {
        case X_FreePixmap:
        case X_CreateGC:
        case X_ChangeGC:
        case X_CopyGC:
        case X_SetDashes:
        case X_FreeGC:
        case X_CopyArea:
        case X_CopyPlane:
        case X_PolySegment:
        case X_PolyRectangle:
        case X_PolyArc:
        case X_FillPoly:
        case X_PolyFillRectangle:
        case X_PolyFillArc:
        case X_PolyText8:
        case X_PolyText16:
            return true;
        default:
            return false;
    }
}

uint64_t mix_request(uint64_t h, const char* p, size_t n) {
    char head[4];
    std::memcpy(head, p, sizeof head);
    if (second_byte_unused(static_cast<unsigned char>(head[0]))) head[1] = 0;
    h = ground_mix_bytes(h, head, sizeof head);
    return ground_mix_bytes(h, p + 4, n - 4);
}

// A request's length in bytes, in the client's byte order as Xlib writes
// it; 0 when it does not fit in what is there.
size_t request_length(const char* p, const char* end) {
    if (end - p < 4) return 0;
    uint16_t units = 0;
    std::memcpy(&units, p + 2, sizeof units);
    size_t n = static_cast<size_t>(units) * 4;
    if (units == 0) {
        // A big request carries its length in the next four bytes.
        if (end - p < 8) return 0;
        uint32_t big = 0;
        std::memcpy(&big, p + 4, sizeof big);
        n = static_cast<size_t>(big) * 4;
    }
    return n <= static_cast<size_t>(end - p) ? n : 0;
}

// What a GC holds that the requests after a mark may rely on without
// sending it again.
uint64_t mix_gc(uint64_t h, Display* display, GC gc) {
    if (!gc) return ground_mix(h, 0);
    constexpr unsigned long gettable =
        GCFunction | GCPlaneMask | GCForeground | GCBackground | GCLineWidth | GCLineStyle |
        GCCapStyle | GCJoinStyle | GCFillStyle | GCFillRule | GCTile | GCStipple |
        GCTileStipXOrigin | GCTileStipYOrigin | GCFont | GCSubwindowMode | GCGraphicsExposures |
        GCClipXOrigin | GCClipYOrigin | GCDashOffset | GCArcMode;
    XGCValues v{};
    XGetGCValues(display, gc, gettable, &v);
    const _XGC* shadow = reinterpret_cast<const _XGC*>(gc);
    for (uint64_t value : {static_cast<uint64_t>(XGContextFromGC(gc)),
                           static_cast<uint64_t>(v.function),
                           static_cast<uint64_t>(v.plane_mask),
                           static_cast<uint64_t>(v.foreground),
                           static_cast<uint64_t>(v.background),
                           static_cast<uint64_t>(v.line_width),
                           static_cast<uint64_t>(v.line_style),
                           static_cast<uint64_t>(v.cap_style),
                           static_cast<uint64_t>(v.join_style),
                           static_cast<uint64_t>(v.fill_style),
                           static_cast<uint64_t>(v.fill_rule),
                           static_cast<uint64_t>(v.tile),
                           static_cast<uint64_t>(v.stipple),
                           static_cast<uint64_t>(v.ts_x_origin),
                           static_cast<uint64_t>(v.ts_y_origin),
                           static_cast<uint64_t>(v.font),
                           static_cast<uint64_t>(v.subwindow_mode),
                           static_cast<uint64_t>(v.graphics_exposures),
                           static_cast<uint64_t>(v.clip_x_origin),
                           static_cast<uint64_t>(v.clip_y_origin),
                           static_cast<uint64_t>(v.dash_offset),
                           static_cast<uint64_t>(v.arc_mode),
                           static_cast<uint64_t>(shadow->rects),
                           static_cast<uint64_t>(shadow->values.clip_mask),
                           static_cast<uint64_t>(shadow->dashes)})
        h = ground_mix(h, value);
    return h;
}

// What a request does to the frame being drawn.
struct Effect {
    bool draws = false;
    bool reads = false;
    bool known = true;  // a request whose effect is known
};

// A PolyText item that shifts the font sets the GC's font as it draws.
bool shifts_font(const char* request, size_t length, size_t char_size) {
    for (size_t at = sz_xPolyTextReq; at + 2 <= length;) {
        const unsigned char n = static_cast<unsigned char>(request[at]);
        if (n == 255) return true;
        at += 2 + n * char_size;
    }
    return false;
}

Effect effect_on(const char* request, size_t length, Drawable frame) {
    auto id = [&](int at) {
        uint32_t v = 0;
        std::memcpy(&v, request + at, sizeof v);
        return static_cast<Drawable>(v);
    };
    switch (static_cast<unsigned char>(request[0])) {
        case X_PolyText8:
        case X_PolyText16:
            if (shifts_font(request, length, request[0] == X_PolyText8 ? 1 : 2))
                return {true, true, false};
            return {id(4) == frame, false, true};
        case X_PolyPoint:
        case X_PolyLine:
        case X_PolySegment:
        case X_PolyRectangle:
        case X_PolyArc:
        case X_FillPoly:
        case X_PolyFillRectangle:
        case X_PolyFillArc:
        case X_PutImage:
        case X_ImageText8:
        case X_ImageText16:
            return {id(4) == frame, false, true};
        case X_CopyArea:
        case X_CopyPlane:
            return {id(8) == frame, id(4) == frame, true};
        case X_CreatePixmap:
        case X_FreePixmap:
        case X_CreateGC:
        case X_ChangeGC:
        case X_CopyGC:
        case X_SetDashes:
        case X_SetClipRectangles:
        case X_FreeGC:
        case X_NoOperation:
            return {};
        default:
            return {true, true, false};
    }
}

size_t root_of(std::vector<size_t>& up, size_t i) {
    while (up[i] != i)
        i = up[i] = up[up[i]];
    return i;
}

// The drawing of unchanged parts that no changed part meets leaves the
// frame as the last one left it, so it becomes no-ops. Parts that meet
// (areas that overlap, a request shared) are spared together or not at
// all: drawing only some of what falls on a pixel would leave it wrong. A
// part counts when it draws now or drew in the last frame: drawing that
// stopped changes pixels too.
void spare_unchanged(const std::vector<bool>& changed) {
    FrameChanges& c = frame_changes;
    _XDisplay* d = output(c.display);
    const size_t n = c.parts.size();
    // A part any of whose requests went unseen counts as drawing.
    std::vector<bool> counts(n);
    for (size_t i = 0; i < n; ++i)
        counts[i] = c.parts[i].draws || c.last[i].draws;
    std::vector<size_t> up(n);
    for (size_t i = 0; i < n; ++i)
        up[i] = i;
    auto join = [&](size_t a, size_t b) { up[root_of(up, a)] = root_of(up, b); };
    for (size_t i = 0; i < n; ++i)
        for (size_t j = i + 1; j < n; ++j)
            if (counts[i] && counts[j] && !intersect(c.parts[i].area, c.parts[j].area).empty())
                join(i, j);
    for (const auto& [a, b] : c.joined)
        join(a, b);
    std::vector<bool> group_changed(n, false);
    for (size_t i = 0; i < n; ++i)
        if (counts[i] && changed[i]) group_changed[root_of(up, i)] = true;
    for (const FrameRequest& r : c.requests)
        if (r.draws && !group_changed[root_of(up, r.part)]) d->buffer[r.offset] = X_NoOperation;
}

// Digests the output so far; called before anything can flush it.
void changes_take() {
    FrameChanges& c = frame_changes;
    if (!c.digesting || c.parts.empty()) return;
    ChangedPart& part = c.parts.back();
    _XDisplay* d = output(c.display);
    const char* end = d->bufptr;
    const char* p = c.next_byte;
    unsigned long requests = 0;
    bool seen = p >= d->buffer && p <= end;
    // Xlib lengthens its last request with more of the same drawing (two
    // fills in a row): the added bytes come first.
    if (seen && c.last_header && c.last_header == d->last_req) {
        const size_t n = request_length(c.last_header, end);
        if (n < c.last_length) seen = false;
        if (seen && n > c.last_length) {
            part.digest = ground_mix_bytes(part.digest, p, n - c.last_length);
            if (!c.requests.empty() && c.requests.back().part != c.parts.size() - 1)
                c.joined.emplace_back(c.requests.back().part, c.parts.size() - 1);
            p = c.last_header + n;
            c.last_length = n;
        }
    }
    const char* last = c.last_header;
    while (seen && p < end) {
        const size_t n = request_length(p, end);
        if (n == 0) {
            seen = false;
            break;
        }
        part.digest = mix_request(part.digest, p, n);
        c.requests.push_back({static_cast<size_t>(p - d->buffer), c.parts.size() - 1});
        last = p;
        c.last_length = n;
        p += n;
        ++requests;
    }
    // A request that went out unseen (the buffer filled, a reply was waited
    // for) leaves the count short, or the bytes misread.
    if (seen &&
        (c.next_request + requests != NextRequest(c.display) || (requests && last != d->last_req)))
        seen = false;
    if (!seen) {
        part.known = false;
        c.whole_in_buffer = false;
    }
    c.next_byte = end;
    c.next_request = NextRequest(c.display);
    c.last_header = seen ? last : nullptr;
}

// Where the digest goes on from: the output as it stands.
void changes_flushed() {
    FrameChanges& c = frame_changes;
    if (!c.digesting) return;
    c.next_byte = output(c.display)->bufptr;
    c.next_request = NextRequest(c.display);
    c.last_header = nullptr;
}

void start_part(const GroundRect& area, uint64_t state) {
    FrameChanges& c = frame_changes;
    changes_take();
    c.parts.push_back(ChangedPart{area, state, true});
}

}  // namespace

void changes_begin(Display* display, Drawable drawable, const GroundRect& frame, GC gc) {
    FrameChanges& c = frame_changes;
    if (c.display != display) c.last.clear();
    c.display = display;
    c.digesting = true;
    c.parts.clear();
    c.drawable = drawable;
    c.requests.clear();
    c.joined.clear();
    // Output still waiting belongs to no part: it is left out, not digested,
    // and it leaves the frame's own requests where they cannot be told apart
    // from it.
    changes_flushed();
    c.whole_in_buffer = output(display)->bufptr == output(display)->buffer;
    c.first_request = NextRequest(display);
    c.parts.push_back(ChangedPart{frame, mix_gc(0, display, gc), true});
}

void changes_mark(const GroundRect& area, GC gc) {
    FrameChanges& c = frame_changes;
    if (!c.digesting) return;
    start_part(area, ground_mix_rect(mix_gc(0, c.display, gc), ground.widget_clip));
}

void changes_extend(Drawable drawable, const GroundRect& area) {
    FrameChanges& c = frame_changes;
    if (!c.digesting || c.parts.empty() || drawable != c.drawable) return;
    GroundRect& a = c.parts.back().area;
    a = bound(a, intersect(area, c.parts.front().area));
}

bool changes_end(std::vector<GroundRect>& out) {
    FrameChanges& c = frame_changes;
    out.clear();
    if (!c.digesting) return false;
    changes_take();
    // Which parts drew on the frame, from their requests while every one of
    // them is still in the buffer; otherwise any may have.
    _XDisplay* d = output(c.display);
    const bool in_buffer =
        c.whole_in_buffer && c.requests.size() == NextRequest(c.display) - c.first_request;
    bool spareable = in_buffer;
    for (ChangedPart& part : c.parts)
        part.draws = !in_buffer;
    for (size_t i = 0; in_buffer && i < c.requests.size(); ++i) {
        FrameRequest& r = c.requests[i];
        const char* request = d->buffer + r.offset;
        const Effect e = effect_on(request, request_length(request, d->bufptr), c.drawable);
        r.draws = e.draws;
        if (e.draws) c.parts[r.part].draws = true;
        // No-ops must not change what a later request reads from the frame.
        if (e.reads || !e.known) spareable = false;
    }
    // A part whose drawing Xlib added to another part's request draws too.
    for (const auto& [a, b] : c.joined)
        if (c.parts[a].draws) c.parts[b].draws = true;
    bool comparable = c.last.size() == c.parts.size();
    std::vector<bool> changed(c.parts.size(), true);
    for (size_t i = 0; comparable && i < c.parts.size(); ++i) {
        const ChangedPart& now = c.parts[i];
        const ChangedPart& before = c.last[i];
        if (!(now.area == before.area)) comparable = false;
        if (now.known && before.known && now.digest == before.digest) {
            changed[i] = false;
            continue;
        }
        if (!now.area.empty()) out.push_back(now.area);
    }
    if (comparable && spareable) spare_unchanged(changed);
    c.last.swap(c.parts);
    c.parts.clear();
    c.requests.clear();
    c.digesting = false;
    if (!comparable) out.clear();
    return comparable;
}

void changes_forget() {
    FrameChanges& c = frame_changes;
    c.last.clear();
    c.parts.clear();
    c.digesting = false;
}

void flush_drawing(Display* display) {
    // Drawing into the frame off-screen shows nothing until the frame is
    // copied to the window, which flushes; flushing each widget there would
    // only wake the server once more per widget.
    const FrameSnapshot& f = frame_snapshot;
    if (f.target && f.target == f.pixmap && f.display == display) {
        changes_take();
        return;
    }
    XFlush(display);
}

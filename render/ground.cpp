#include "render/ground.h"

#include <algorithm>
#include <cstring>

// For where the connection's output buffer stands; its min and max macros
// are not wanted.
#include <X11/Xlibint.h>
#undef min
#undef max

GroundLedger ground;

namespace {

// An op drawn at a rectangle's edge (an outline's right column, say) may set
// pixels just past it.
constexpr int widget_overdraw = 2;

// Adds the parts of r outside cut to out.
void subtract(const GroundRect& r, const GroundRect& cut, std::vector<GroundRect>& out) {
    const GroundRect c = intersect(r, cut);
    if (c.empty()) {
        out.push_back(r);
        return;
    }
    if (r.y0 < c.y0) out.push_back({r.x0, r.y0, r.x1, c.y0});
    if (c.y1 < r.y1) out.push_back({r.x0, c.y1, r.x1, r.y1});
    if (r.x0 < c.x0) out.push_back({r.x0, c.y0, c.x0, c.y1});
    if (c.x1 < r.x1) out.push_back({c.x1, c.y0, r.x1, c.y1});
}

// Where the connection's output stands: Xlib may append a drawing to the
// request before it (two fills in a row, say) without a new request.
const char* output_end(Display* display) {
    return reinterpret_cast<_XDisplay*>(display)->bufptr;
}

// True when requests went out since the last note: a new one, or more of
// the last one. A flush alone empties the buffer and sends nothing new.
bool unaccounted() {
    _XDisplay* d = reinterpret_cast<_XDisplay*>(ground.display);
    if (NextRequest(ground.display) != ground.next_request) return true;
    return d->bufptr != ground.next_byte && d->bufptr != d->buffer;
}

void account() {
    ground.next_request = NextRequest(ground.display);
    ground.next_byte = output_end(ground.display);
}

GroundRect current_clip() {
    return intersect(ground.limit, ground.widget_clip);
}

void push(const GroundEntry& entry) {
    // Unknown requests in a row over the same widget are one entry.
    if (entry.kind == GroundKind::unknown && !ground.entries.empty()) {
        const GroundEntry& last = ground.entries.back();
        if (last.kind == GroundKind::unknown && last.rect == entry.rect) return;
    }
    ground.entries.push_back(entry);
}

}  // namespace

uint64_t ground_mix(uint64_t h, uint64_t v) {
    // One multiply and a fold per value: every bit of v reaches every bit of h.
    h = (h ^ v) * 0x9E3779B97F4A7C15ull;
    return h ^ (h >> 32);
}

uint64_t ground_mix_bytes(uint64_t h, const char* p, size_t n) {
    h = ground_mix(h, n);
    for (; n >= 8; p += 8, n -= 8) {
        uint64_t v = 0;
        std::memcpy(&v, p, 8);
        h = ground_mix(h, v);
    }
    if (n) {
        uint64_t v = 0;
        std::memcpy(&v, p, n);
        h = ground_mix(h, v);
    }
    return h;
}

uint64_t ground_mix_rect(uint64_t h, const GroundRect& r) {
    for (int v : {r.x0, r.y0, r.x1, r.y1})
        h = ground_mix(h, static_cast<uint64_t>(static_cast<int64_t>(v)));
    return h;
}

uint64_t ground_mix_text(uint64_t h, const std::string& text) {
    return ground_mix_bytes(h, text.data(), text.size());
}

void ground_begin(Display* display, Drawable drawable, int width, int height) {
    ground.display = display;
    ground.drawable = drawable;
    ground.entries.clear();
    ground.frame = GroundRect{0, 0, width, height};
    ground.widget = GroundRect{};
    ground.limit = ground.frame;
    ground.widget_clip = ground.frame;
    account();
}

void ground_end() {
    ground.drawable = 0;
    ground.entries.clear();
}

void ground_limit(const GroundRect& limit) {
    ground.limit = intersect(limit, ground.frame);
}

void ground_widget(const GroundRect& area) {
    ground_before();
    ground.widget = area;
}

void ground_clip(const GroundRect* clip) {
    ground.widget_clip = clip ? *clip : ground.frame;
}

bool ground_noting(Drawable drawable) {
    return ground.drawable != 0 && drawable == ground.drawable;
}

void ground_before() {
    if (!ground.drawable || !unaccounted()) return;
    GroundRect where = ground.frame;
    if (!ground.widget.empty())
        where = intersect(ground.frame,
                          {ground.widget.x0 - widget_overdraw, ground.widget.y0 - widget_overdraw,
                           ground.widget.x1 + widget_overdraw, ground.widget.y1 + widget_overdraw});
    if (!where.empty()) push({where, GroundKind::unknown, 0});
    account();
}

void ground_note(GroundKind kind, GroundRect rect, uint64_t id) {
    if (!ground.drawable) return;
    const GroundRect clip = current_clip();
    if (kind != GroundKind::unknown) rect = intersect(rect, clip);
    if (!rect.empty()) push({rect, kind, ground_mix_rect(id, clip)});
    account();
}

void ground_nothing() {
    if (!ground.drawable) return;
    account();
}

bool ground_signature(const GroundRect& area, const std::vector<GroundRect>& depends, uint64_t salt,
                      uint64_t& signature) {
    if (!ground.drawable) return false;
    // Only the entries under area matter, and a shape has many depends.
    static thread_local std::vector<const GroundEntry*> under;
    under.clear();
    for (const GroundEntry& e : ground.entries)
        if (overlaps(e.rect, area)) under.push_back(&e);
    // Each pixel that depends on the ground must have been set since the
    // frame began, and nothing unknown may have drawn over it since.
    std::vector<GroundRect> open, next;
    for (const GroundRect& d : depends) {
        open.assign(1, intersect(d, area));
        if (open[0].empty()) continue;
        for (auto e = under.rbegin(); e != under.rend() && !open.empty(); ++e) {
            bool hit = false;
            for (const GroundRect& r : open)
                hit = hit || overlaps(r, (*e)->rect);
            if (!hit) continue;
            if ((*e)->kind == GroundKind::unknown) return false;
            if ((*e)->kind != GroundKind::covered) continue;
            next.clear();
            for (const GroundRect& r : open)
                subtract(r, (*e)->rect, next);
            open.swap(next);
        }
        if (!open.empty()) return false;
    }
    uint64_t h = ground_mix_rect(salt, area);
    for (const GroundEntry* e : under)
        h = ground_mix_rect(ground_mix(ground_mix(h, static_cast<uint64_t>(e->kind)), e->id),
                            e->rect);
    signature = h;
    return true;
}

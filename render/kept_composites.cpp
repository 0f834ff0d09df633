/*
 * Caches blended pixels as server pixmaps under a key of shape, position and ground, within limits
 * on count and pixels. A key met for the first time is only noted; the second time its composite
 * is uploaded, and later lookups find it. All state sits in one static object bound to a single
 * display, and a drop or a change of display resets the notes along with the pixmaps. Nothing is
 * evicted singly: a full cache refuses entries until it is dropped whole.
 */
#include "render/kept_composites.h"

#include <unordered_map>
#include <unordered_set>

#include "render/blending.h"

namespace {

struct KeptKeyHash {
    size_t operator()(const KeptKey& k) const {
        uint64_t h = hash_shape_key(k.shape);
        // The far corner of area is left out: keys that differ only in x1 or y1 share a hash, and
        // the whole comparison tells them apart.
        for (uint64_t v : {static_cast<uint64_t>(k.ox), static_cast<uint64_t>(k.oy),
                           static_cast<uint64_t>(k.patch), static_cast<uint64_t>(k.area.x0),
                           static_cast<uint64_t>(k.area.y0)})
            h = fnv_mix(h, v);
        for (uint64_t v : k.ground)
            h = fnv_mix(h, v);
        return static_cast<size_t>(h);
    }
};
struct KeptComposite {
    Pixmap pixmap = 0;
    int w = 0, h = 0;
};
struct KeptComposites {
    Display* display = nullptr;
    GC gc = nullptr;  // unclipped, without exposures
    std::unordered_map<KeptKey, KeptComposite, KeptKeyHash> entries;
    size_t pixels = 0;
    // Grounds met once: only one met again is worth keeping, so ground that
    // changes every frame (a shadow over changing text) costs no pixmaps.
    std::unordered_set<KeptKey, KeptKeyHash> seen;
};
KeptComposites kept;

// A few frames' worth: a button pressed and released, a focus moved.
constexpr size_t kept_limit = 96;
// Room for 4,194,304 pixels: two composites of 1920x1080 fit (4,147,200), a third does not.
constexpr size_t kept_pixel_limit = 4u << 20;

void drop_kept(Display* display) {
    // Ids mean something only on the connection that made them, so for another display they are
    // forgotten, not freed.
    if (display && display == kept.display) {
        for (auto& [key, composite] : kept.entries)
            XFreePixmap(display, composite.pixmap);
        if (kept.gc) XFreeGC(display, kept.gc);
    }
    kept = KeptComposites{};
}

// What is kept belongs to one connection.
void keep_for(Display* display) {
    if (kept.display == display) return;
    drop_kept(nullptr);
    kept.display = display;
}

}  // namespace

GC kept_gc(Display* display, Drawable drawable) {
    keep_for(display);
    if (!kept.gc) {
        XGCValues values{};
        values.graphics_exposures = False;
        kept.gc = XCreateGC(display, drawable, GCGraphicsExposures, &values);
    }
    return kept.gc;
}

Pixmap find_kept(Display* display, const KeptKey& key, int w, int h) {
    if (kept.display != display) return 0;
    auto it = kept.entries.find(key);
    if (it == kept.entries.end() || it->second.w != w || it->second.h != h) return 0;
    return it->second.pixmap;
}

void keep_composite(Display* display, Drawable drawable, const KeptKey& key, int w, int h) {
    const size_t n = static_cast<size_t>(w) * static_cast<size_t>(h);
    if (n > kept_pixel_limit) return;
    keep_for(display);
    if (kept.seen.insert(key).second) {
        // The 385th distinct key starts the notes over with itself alone, which bounds their
        // memory.
        if (kept.seen.size() > 4 * kept_limit) kept.seen = {key};
        return;
    }
    if (kept.entries.size() >= kept_limit || kept.pixels + n > kept_pixel_limit) return;
    GC gc = kept_gc(display, drawable);
    const int depth = DefaultDepth(display, DefaultScreen(display));
    const Pixmap pixmap = XCreatePixmap(display, drawable, static_cast<unsigned>(w),
                                        static_cast<unsigned>(h), static_cast<unsigned>(depth));
    put_pixels(display, pixmap, gc, composite_buffer().data(), w, h, 0, 0);
    kept.entries.emplace(key, KeptComposite{pixmap, w, h});
    kept.pixels += n;
}

void forget_kept_composites(Display* display) {
    drop_kept(display);
}

void settle_kept_composites(Display* display) {
    if (kept.display == display &&
        (kept.entries.size() >= kept_limit || kept.pixels >= kept_pixel_limit))
        drop_kept(display);
}

#include "render/colours.h"

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>

namespace {

struct ColourKey {
    Display* display;
    int screen;
    uint32_t packed;
    bool operator<(const ColourKey& o) const {
        if (display != o.display) return std::less<Display*>()(display, o.display);
        if (screen != o.screen) return screen < o.screen;
        return packed < o.packed;
    }
};

using ColourCache = std::map<ColourKey, unsigned long>;

// A function-local static gives the one-time creation and the release at exit.
ColourCache& colour_cache() {
    static ColourCache cache;
    return cache;
}

}  // namespace

bool caches_disabled() {
    static std::once_flag once;
    static bool disabled = false;
    std::call_once(once, [] {
        const char* v = std::getenv("PLAINKIT_NO_CACHE");
        disabled = v && (std::strcmp(v, "1") == 0 || std::strcmp(v, "on") == 0);
    });
    return disabled;
}

unsigned long alloc_rgb_pixel(Display* display, int screen, int r, int g, int b) {
    const bool use_cache = !caches_disabled();
    const ColourKey key{display, screen,
                        (uint32_t(r & 255) << 16) | (uint32_t(g & 255) << 8) | uint32_t(b & 255)};
    if (use_cache) {
        auto it = colour_cache().find(key);
        if (it != colour_cache().end()) return it->second;
    }
    // Scaled by 257, so 255 asks for full intensity: the server keeps the
    // top bits of each channel, and a plain shift would leave a 10-bit
    // channel short of its top value.
    XColor colour{};
    colour.red = static_cast<unsigned short>((r & 255) * 257);
    colour.green = static_cast<unsigned short>((g & 255) * 257);
    colour.blue = static_cast<unsigned short>((b & 255) * 257);
    colour.flags = DoRed | DoGreen | DoBlue;
    if (!XAllocColor(display, DefaultColormap(display, screen), &colour))
        return BlackPixel(display, screen);
    if (use_cache) colour_cache()[key] = colour.pixel;
    return colour.pixel;
}

unsigned long alloc_rgb_pixel(Display* display, int screen, Rgb colour) {
    return alloc_rgb_pixel(display, screen, colour.r, colour.g, colour.b);
}

size_t colour_cache_size() {
    return colour_cache().size();
}

/*
 * A style is built with its colours already allocated as X pixels and its font already loaded,
 * then found by name or through the registry's current index. add_style gets the font through
 * cached_font, and that pointer later feeds text_width and font_height. Two process-wide maps, of
 * fonts and of text widths, sit behind these calls; both are bypassed while caches_disabled() is
 * true.
 */
#include "render/styles.h"

#include <cstdio>
#include <functional>
#include <map>
#include <string_view>
#include <unordered_map>
#include <utility>

StyleMetrics style_metrics;

namespace {

struct FontKey {
    Display* display;
    std::string name;
    bool operator<(const FontKey& o) const {
        // std::less gives unrelated pointers a total order, which the map needs and the built-in <
        // does not promise.
        if (display != o.display) return std::less<Display*>()(display, o.display);
        return name < o.name;
    }
};

std::map<FontKey, XFontStruct*>& font_cache() {
    static std::map<FontKey, XFontStruct*> cache;
    return cache;
}

// Every redraw measures its strings again; past this many the map is dropped whole.
constexpr size_t text_width_cache_limit = 8192;

std::unordered_map<std::string, int>& width_cache() {
    static std::unordered_map<std::string, int> cache;
    return cache;
}

const Style& empty_style() {
    static const Style style;
    return style;
}

}  // namespace

XFontStruct* cached_font(Display* display, const std::string& name) {
    if (name.empty()) return nullptr;
    const bool use_cache = !caches_disabled();
    if (use_cache) {
        auto it = font_cache().find(FontKey{display, name});
        if (it != font_cache().end()) return it->second;
    }
    XFontStruct* font = XLoadQueryFont(display, name.c_str());
    // A failed load is not remembered, so the next call for that name tries it again.
    if (font && use_cache) font_cache()[FontKey{display, name}] = font;
    return font;
}

bool add_style(StyleRegistry& registry, const std::string& name, Rgb fill, Rgb alt_fill, Rgb border,
               Rgb text, int radius, int border_width, const std::string& font_name) {
    Style style;
    style.fill_pixel = alloc_rgb_pixel(registry.display, registry.screen, fill);
    style.alt_fill_pixel = alloc_rgb_pixel(registry.display, registry.screen, alt_fill);
    style.border_pixel = alloc_rgb_pixel(registry.display, registry.screen, border);
    style.text_pixel = alloc_rgb_pixel(registry.display, registry.screen, text);
    style.fill_rgb = fill;
    style.alt_fill_rgb = alt_fill;
    style.border_rgb = border;
    style.text_rgb = text;
    style.has_rgb = true;
    style.radius = radius;
    style.border_width = border_width;

    XFontStruct* font = nullptr;
    if (!font_name.empty()) font = cached_font(registry.display, font_name);
    if (!font) font = cached_font(registry.display, "fixed");
    if (!font) font = cached_font(registry.display, "helvetica");
    if (!font) {
        std::fputs("Failed to load any font (tried: ", stdout);
        if (!font_name.empty()) {
            std::fwrite(font_name.data(), 1, font_name.size(), stdout);
            std::fputs(", ", stdout);
        }
        std::fputs("fixed, helvetica)\n", stdout);
        std::fflush(stdout);
        return false;
    }
    style.font = font;
    style.name = name;
    // Names are not checked for duplicates: both lookups scan from the front, so the first style
    // added under a name wins.
    registry.styles.push_back(std::move(style));
    return true;
}

// An unknown name leaves the current style as it was.
void select_style(StyleRegistry& registry, const std::string& name) {
    for (size_t i = 0; i < registry.styles.size(); ++i) {
        if (registry.styles[i].name == name) {
            registry.current = static_cast<int>(i);
            return;
        }
    }
}

// An unknown or empty name falls back to the current style. The result is a copy, so it stays
// usable after add_style grows the vector.
Style resolve_style(StyleRegistry& registry, const std::string& name) {
    if (!name.empty()) {
        for (const Style& style : registry.styles)
            if (style.name == name) return style;
    }
    if (registry.styles.empty()) return empty_style();
    // An index outside the vector is reset in the registry itself, so later calls start from style
    // 0 too.
    if (registry.current < 0 || static_cast<size_t>(registry.current) >= registry.styles.size())
        registry.current = 0;
    return registry.styles[static_cast<size_t>(registry.current)];
}

int text_width(const XFontStruct* font, const std::string& text) {
    if (!font) return 8 * static_cast<int>(text.size());
    // XTextWidth does not write through the font; its prototype just lacks the const.
    XFontStruct* xfont = const_cast<XFontStruct*>(font);
    if (caches_disabled()) return XTextWidth(xfont, text.data(), static_cast<int>(text.size()));

    // The zero byte ends the font id: without it, font 1 with text "23" and font 12 with text "3"
    // would share the key "123".
    std::string key = std::to_string(font->fid);
    key.push_back('\0');
    key.append(text);
    auto& cache = width_cache();
    auto it = cache.find(key);
    if (it != cache.end()) return it->second;
    int width = XTextWidth(xfont, text.data(), static_cast<int>(text.size()));
    // Checked before the insert, so the map can reach 8193 entries; the next new string then
    // empties it and becomes the only one.
    if (cache.size() > text_width_cache_limit) cache.clear();
    cache.emplace(std::move(key), width);
    return width;
}

int measure_text(const Style& style, const std::string& text) {
    return text_width(style.font, text);
}

int font_height(const Style& style) {
    return style.font ? style.font->ascent + style.font->descent : 0;
}

size_t text_width_cache_size() {
    return width_cache().size();
}

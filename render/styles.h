// Styles, the style registry, the font cache and text measurement.
#pragma once

#include <X11/Xlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "render/colours.h"

// The numbers of the rounded look: written once, when a theme is applied,
// and read by the shapes.
struct StyleMetrics {
    bool rounded = false;
    double radius_scale_large = 1.1;
    double radius_scale_small = 0.5;
    double padding_scale = 0.9;
    int32_t base_size = 16;
    int32_t border_width = 1;
    int32_t shadow_offset_y = 6;
    int32_t shadow_blur = 16;
    double shadow_strength = 0.45;
    double lighten = 0.07;
    double darken = 0.05;
    Rgb backdrop{13, 17, 23};
};

extern StyleMetrics style_metrics;

struct Style {
    unsigned long fill_pixel = 0;
    unsigned long alt_fill_pixel = 0;
    unsigned long border_pixel = 0;
    unsigned long text_pixel = 0;
    Rgb fill_rgb, alt_fill_rgb, border_rgb, text_rgb;
    bool has_rgb = false;
    int radius = 0;
    int border_width = 1;
    XFontStruct* font = nullptr;  // not owned: fonts live as long as the display
    std::string name;
};

struct StyleRegistry {
    std::vector<Style> styles;
    Display* display = nullptr;
    Window window = 0;
    int screen = 0;
    GC gc = nullptr;
    int current = 0;
};

// False (and the registry unchanged) when no font at all could be loaded.
bool add_style(StyleRegistry& registry, const std::string& name, Rgb fill, Rgb alt_fill, Rgb border,
               Rgb text, int radius, int border_width, const std::string& font_name);
void select_style(StyleRegistry& registry, const std::string& name);
Style resolve_style(StyleRegistry& registry, const std::string& name);

XFontStruct* cached_font(Display* display, const std::string& name);
int text_width(const XFontStruct* font, const std::string& text);
int measure_text(const Style& style, const std::string& text);
// ascent + descent, 0 without a font.
int font_height(const Style& style);

size_t text_width_cache_size();

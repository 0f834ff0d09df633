// The theme catalogue, the chosen theme and the numbers of the rounded look.
#pragma once

#include <cstdio>

#include "render/colours.h"

struct ThemeColour {
    unsigned char r, g, b;
};

struct Theme {
    const char* id;
    const char* display_name;
    const char* description;
    bool dark;
    ThemeColour palette[18];
};

constexpr int theme_count = 12;
extern const Theme theme_catalogue[theme_count];

// Set once by the command line; none (nullptr) means the plain grey look.
extern const Theme* current_theme;

const Theme* find_theme(const char* id);
void print_theme_list(FILE* out);

// The slot's colour when a theme is given and slot >= 0, else fallback.
Rgb pick_palette_colour(const Theme* theme, int slot, Rgb fallback);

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

void apply_theme_metrics(const Theme* theme);

// The theme catalogue, the chosen theme, and the numbers of the rounded
// look it sets.
#pragma once

#include <cstdio>

#include "render/colours.h"
#include "render/styles.h"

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

void apply_theme_metrics(const Theme* theme);

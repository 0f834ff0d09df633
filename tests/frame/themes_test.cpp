/*
 * Checks the built-in theme table and the functions that read it: lookup by id, the printed list,
 * colours by slot, and the style metrics derived from a theme. The table's order is part of what
 * is tested, since both the list and several checks go by index. Deriving metrics writes to a
 * global and reads an environment variable, so the tests that do it share a fixture that restores
 * both.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "frame/themes.h"
#include "support/harness.h"

namespace {

TEST(FindTheme, ExactCaseSensitiveIds) {
    // Comparing addresses shows that lookup returns the catalogue's own entry and not a copy.
    EXPECT_EQ(find_theme("nord"), &theme_catalogue[6]);
    EXPECT_EQ(find_theme("github-dark"), &theme_catalogue[0]);
    EXPECT_EQ(find_theme("solarized-light"), &theme_catalogue[11]);
    // Near misses: another case, a blank on either side, and the beginning of a valid id must all
    // find nothing.
    for (const char* miss : {"Nord", "nord ", " nord", "nor", "", "github"})
        EXPECT_EQ(find_theme(miss), nullptr) << "'" << miss << "'";
    EXPECT_EQ(find_theme(nullptr), nullptr);
}

TEST(ThemeList, HeaderThenOneAlignedLinePerThemeInOrder) {
    const std::string text = testenv::theme_list_text();
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    const std::vector<std::string> lines = testenv::lines_of(text);
    ASSERT_EQ(lines.size(), 13u);
    EXPECT_EQ(lines[0], "Available themes (--theme <name> or PLAINKIT_THEME=<name>):");
    EXPECT_EQ(lines[1],
              "  github-dark          GitHub Primer dark; most-installed VS Code color theme "
              "family. (dark)");
    EXPECT_EQ(lines[6],
              "  catppuccin-mocha     Soothing pastel dark flavour of Catppuccin. (dark)");
    EXPECT_EQ(lines[10],
              "  github-light         GitHub Primer light; familiar white and blue-grey. (light)");
    EXPECT_EQ(lines[12],
              "  solarized-light      Ink-on-cream Solarized counterpart sharing the accent set. "
              "(light)");
    // Every description is placed at column 23 and no display name is shown.
    for (int i = 0; i < theme_count; ++i) {
        const Theme& t = theme_catalogue[i];
        const std::string& line = lines[i + 1];
        EXPECT_EQ(line.substr(0, 2 + std::strlen(t.id)), std::string("  ") + t.id);
        // Column 23 counts from 0. For github-dark that is 2 blanks, 11 letters and 10 blanks of
        // padding.
        EXPECT_EQ(line.substr(23, std::strlen(t.description)), t.description) << line;
        EXPECT_TRUE(line.ends_with(t.dark ? " (dark)" : " (light)")) << line;
    }
}

TEST(Catalogue, OrderDarknessAndPaletteSamples) {
    const char* const ids[theme_count] = {"github-dark",  "one-dark",         "dracula",
                                          "monokai",      "tokyo-night",      "catppuccin-mocha",
                                          "nord",         "solarized-dark",   "gruvbox-dark",
                                          "github-light", "catppuccin-latte", "solarized-light"};
    for (int i = 0; i < theme_count; ++i) {
        EXPECT_STREQ(theme_catalogue[i].id, ids[i]);
        // The nine dark themes come first and the three light ones last, so a new dark theme moves
        // this limit as well as the ids.
        EXPECT_EQ(theme_catalogue[i].dark, i < 9) << ids[i];
    }
    EXPECT_STREQ(find_theme("catppuccin-mocha")->display_name, "Catppuccin Mocha");
    EXPECT_STREQ(find_theme("one-dark")->display_name, "One Dark");

    struct Sample {
        const char* id;
        int slot;
        Rgb colour;
    };
    const Sample samples[] = {
        {"github-dark", 0, {0x0d, 0x11, 0x17}},
        {"github-dark", 17, {0xf7, 0x78, 0xba}},
        {"one-dark", 2, {0x21, 0x25, 0x2b}},
        {"dracula", 5, {0x44, 0x47, 0x5a}},
        {"monokai", 6, {0xa5, 0x9f, 0x85}},
        {"tokyo-night", 15, {0x7d, 0xcf, 0xff}},
        {"catppuccin-mocha", 3, {0xcb, 0xa6, 0xf7}},
        {"catppuccin-mocha", 10, {0x89, 0xb4, 0xfa}},
        {"nord", 1, {0xec, 0xef, 0xf4}},
        {"nord", 6, {0xd8, 0xde, 0xe9}},
        {"solarized-dark", 4, {0x07, 0x36, 0x42}},
        {"gruvbox-dark", 16, {0xfe, 0x80, 0x19}},
        {"github-light", 0, {0xff, 0xff, 0xff}},
        {"github-light", 4, {0xdd, 0xf4, 0xff}},
        {"catppuccin-latte", 7, {0x2f, 0x8a, 0x20}},
        {"catppuccin-latte", 14, {0x88, 0x39, 0xef}},
        {"solarized-light", 8, {0xb5, 0x89, 0x00}},
        {"solarized-light", 5, {0x93, 0xa1, 0xa1}},
    };
    for (const Sample& s : samples) {
        const Theme* t = find_theme(s.id);
        ASSERT_NE(t, nullptr) << s.id;
        // The fallback is a default Rgb, so a slot wrongly treated as missing shows up as that
        // colour instead of the sample.
        EXPECT_EQ(pick_palette_colour(t, s.slot, Rgb{}), s.colour) << s.id << " slot " << s.slot;
    }
    // Slots 11..13 repeat the green, yellow and red of 7..9 everywhere.
    for (const Theme& t : theme_catalogue) {
        for (int k = 0; k < 3; ++k) {
            // The two calls get different fallbacks on purpose: if both slots were missing, equal
            // fallbacks would compare equal and hide it.
            EXPECT_EQ(pick_palette_colour(&t, 11 + k, Rgb{}),
                      pick_palette_colour(&t, 7 + k, Rgb{1, 2, 3}))
                << t.id << " slot " << 11 + k;
        }
    }
}

TEST(PickPaletteColour, FallbackWithoutThemeOrSlot) {
    const Rgb fallback{1, 2, 3};
    EXPECT_EQ(pick_palette_colour(nullptr, 0, fallback), fallback);
    EXPECT_EQ(pick_palette_colour(nullptr, 5, fallback), fallback);
    const Theme* nord = find_theme("nord");
    // Valid slots run from 0 to 17; -1 and 18 lie just outside and must not index the palette.
    EXPECT_EQ(pick_palette_colour(nord, -1, fallback), fallback);
    EXPECT_EQ(pick_palette_colour(nord, 18, fallback), fallback);
    EXPECT_EQ(pick_palette_colour(nord, 0, fallback), (Rgb{0x2e, 0x34, 0x40}));
}

class ThemeMetrics : public testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    // Must also run between table rows: a switched-off look leaves the metrics as they are, so the
    // values of the row before would remain.
    static void reset() {
        unsetenv("PLAINKIT_ROUNDED");
        style_metrics = StyleMetrics{};
    }
};

TEST_F(ThemeMetrics, RoundedLookFollowsThemeAndPlainkitRounded) {
    struct Case {
        const char* theme;    // nullptr = no theme
        const char* rounded;  // PLAINKIT_ROUNDED, nullptr = unset
        bool on;
        double shadow;
        Rgb backdrop;
    };
    // Only the exact words off and 0 switch the look off; OFF, no and 00 leave it on. Without a
    // theme, even 1 does not switch it on. When on, the backdrop is the theme's slot 0 colour, and
    // the light themes here get shadow 0.18 against 0.45 for the dark ones. When off, the defaults
    // remain, so github-light then shows 0.45.
    const Case cases[] = {
        {nullptr, nullptr, false, 0.45, {13, 17, 23}},
        {nullptr, "1", false, 0.45, {13, 17, 23}},
        {"github-light", nullptr, true, 0.18, {255, 255, 255}},
        {"solarized-light", "", true, 0.18, {0xfd, 0xf6, 0xe3}},
        {"nord", nullptr, true, 0.45, {0x2e, 0x34, 0x40}},
        {"nord", "off", false, 0.45, {13, 17, 23}},
        {"dracula", "0", false, 0.45, {13, 17, 23}},
        {"github-light", "off", false, 0.45, {13, 17, 23}},
        {"nord", "OFF", true, 0.45, {0x2e, 0x34, 0x40}},
        {"nord", "no", true, 0.45, {0x2e, 0x34, 0x40}},
        {"nord", "00", true, 0.45, {0x2e, 0x34, 0x40}},
        {"gruvbox-dark", "1", true, 0.45, {0x28, 0x28, 0x28}},
    };
    for (const Case& c : cases) {
        reset();
        SCOPED_TRACE(std::string(c.theme ? c.theme : "(none)") +
                     " PLAINKIT_ROUNDED=" + (c.rounded ? c.rounded : "(unset)"));
        if (c.rounded) setenv("PLAINKIT_ROUNDED", c.rounded, 1);
        apply_theme_metrics(c.theme ? find_theme(c.theme) : nullptr);
        const StyleMetrics& m = style_metrics;
        EXPECT_EQ(m.rounded, c.on);
        EXPECT_DOUBLE_EQ(m.shadow_strength, c.shadow);
        EXPECT_EQ(m.backdrop, c.backdrop);
        // The constants are the same whether the look is on or not.
        EXPECT_DOUBLE_EQ(m.radius_scale_large, 1.1);
        EXPECT_DOUBLE_EQ(m.radius_scale_small, 0.5);
        EXPECT_DOUBLE_EQ(m.padding_scale, 0.9);
        EXPECT_EQ(m.base_size, 16);
        EXPECT_EQ(m.border_width, 1);
        EXPECT_EQ(m.shadow_offset_y, 6);
        EXPECT_EQ(m.shadow_blur, 16);
        EXPECT_DOUBLE_EQ(m.lighten, 0.07);
        EXPECT_DOUBLE_EQ(m.darken, 0.05);
    }
}

TEST_F(ThemeMetrics, SwitchedOffLeavesEarlierValuesAlone) {
    // A value that applying a theme would replace with 16, so any write to the metrics becomes
    // visible.
    style_metrics.base_size = 99;
    setenv("PLAINKIT_ROUNDED", "0", 1);
    apply_theme_metrics(find_theme("nord"));
    EXPECT_EQ(style_metrics.base_size, 99);
    // The path without a theme must not write either; in particular it does not put the defaults
    // back.
    apply_theme_metrics(nullptr);
    EXPECT_EQ(style_metrics.base_size, 99);
}

}  // namespace

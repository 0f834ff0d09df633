/*
 * Checks how styles are added, looked up and given fonts, and how fonts and text widths are
 * cached. XLoadQueryFont and XTextWidth are defined here in front of Xlib's own, so a cache hit
 * shows as a call that does not arrive in a wrapper. Both caches outlive a single test, while the
 * registry is new for each one. Tests that need a display without cached fonts therefore open a
 * further connection and keep it open.
 */
#include <gtest/gtest.h>

#include "render/styles.h"
#include "support/harness.h"
#include "support/interpose.h"

#include <string>
#include <vector>

// Font loads and width measurements of the toolkit pass through here: the
// tests see which names are asked for, can pretend a server has no fonts, and
// count how often XTextWidth really runs.
namespace {
std::vector<std::string> font_requests;
bool fonts_missing = false;
int text_width_calls = 0;
}  // namespace

extern "C" XFontStruct* XLoadQueryFont(Display* display, const char* name) {
    static const auto real = testenv::next_definition(&XLoadQueryFont, "XLoadQueryFont");
    // Noted before the pretended failure, so the list shows the order in which names were tried
    // even when none of them loads.
    font_requests.push_back(name);
    if (fonts_missing) return nullptr;
    return real(display, name);
}

extern "C" int XTextWidth(XFontStruct* font, const char* text, int count) {
    static const auto real = testenv::next_definition(&XTextWidth, "XTextWidth");
    // Counts real measurements; a width answered from the cache does not come through here.
    ++text_width_calls;
    return real(font, text, count);
}

namespace {

// One connection for the whole file: the font cache is keyed by the display
// pointer, and a closed connection's address (and font ids) may come back.
Display* shared_display() {
    static Display* display = testenv::open_test_display();
    return display;
}

class StyleTest : public testing::Test {
protected:
    // The request list and the counters start afresh, but fonts cached for the shared connection
    // stay. Whether "fixed" is requested again thus depends on the tests that ran before.
    void SetUp() override {
        display = shared_display();
        ASSERT_NE(display, nullptr);
        registry.display = display;
        registry.screen = DefaultScreen(display);
        font_requests.clear();
        fonts_missing = false;
        text_width_calls = 0;
    }
    void TearDown() override { fonts_missing = false; }
    // The colours are fixed so that the pixel values can be checked: (10, 20, 30) is 0x0A141E on a
    // 24-bit screen.
    bool add(const std::string& name, const std::string& font, int radius = 4, int bw = 1) {
        return add_style(registry, name, Rgb{10, 20, 30}, Rgb{40, 50, 60}, Rgb{70, 80, 90},
                         Rgb{100, 110, 120}, radius, bw, font);
    }
    Display* display = nullptr;
    StyleRegistry registry;
};

// The fallback counts bytes, so "Refresh" is 7 * 8 = 56. The height has no such fallback and is 0.
TEST(TextWidthTest, WithoutAFontEveryByteIsEightPixels) {
    EXPECT_EQ(text_width(nullptr, "abc"), 24);
    EXPECT_EQ(text_width(nullptr, ""), 0);
    Style fontless;
    EXPECT_EQ(measure_text(fontless, "Refresh"), 56);
    EXPECT_EQ(font_height(fontless), 0);
}

TEST_F(StyleTest, AddStyleKeepsColoursMetricsAndName) {
    ASSERT_TRUE(add("default", "fixed", 6, 2));
    ASSERT_EQ(registry.styles.size(), 1u);
    const Style& s = registry.styles[0];
    EXPECT_EQ(s.name, "default");
    EXPECT_EQ(s.fill_pixel, 0x0A141Eul);
    EXPECT_EQ(s.alt_fill_pixel, 0x28323Cul);
    EXPECT_EQ(s.border_pixel, 0x46505Aul);
    EXPECT_EQ(s.text_pixel, 0x646E78ul);
    EXPECT_EQ(s.fill_rgb, (Rgb{10, 20, 30}));
    EXPECT_EQ(s.text_rgb, (Rgb{100, 110, 120}));
    EXPECT_TRUE(s.has_rgb);
    EXPECT_EQ(s.radius, 6);
    EXPECT_EQ(s.border_width, 2);
    ASSERT_NE(s.font, nullptr);
    EXPECT_EQ(font_height(s), s.font->ascent + s.font->descent);
}

TEST_F(StyleTest, UnknownFontFallsBackToFixedSilently) {
    testing::internal::CaptureStdout();
    ASSERT_TRUE(add("a", "-nobody-nosuchfont-*"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(registry.styles[0].font, cached_font(display, "fixed"));
    // Only the first request is checked, because "fixed" may already be cached for this connection
    // and would then not be asked for.
    EXPECT_EQ(font_requests.front(), "-nobody-nosuchfont-*");
    // A failed name is not remembered.
    font_requests.clear();
    // By now "fixed" is certainly cached, so the failed name is the one request left.
    ASSERT_TRUE(add("b", "-nobody-nosuchfont-*"));
    EXPECT_EQ(font_requests, std::vector<std::string>{"-nobody-nosuchfont-*"});
}

TEST_F(StyleTest, StylesNamingOneFontShareIt) {
    ASSERT_TRUE(add("a", "-misc-fixed-medium-r-normal--13-*"));
    ASSERT_TRUE(add("b", "-misc-fixed-medium-r-normal--13-*"));
    EXPECT_EQ(registry.styles[0].font, registry.styles[1].font);
    // One request serves both styles. This needs a font name that no earlier test has loaded on
    // the shared connection, otherwise the count would be 0.
    EXPECT_EQ(font_requests.size(), 1u);
    EXPECT_EQ(cached_font(display, ""), nullptr);
    EXPECT_EQ(font_requests.size(), 1u) << "an empty name makes no request";
}

TEST_F(StyleTest, NoFontAtAllPrintsWhatWasTriedAndAddsNothing) {
    struct Case {
        std::string font;
        std::string message;
        std::vector<std::string> tried;
    };
    const Case cases[] = {
        {"-x-missing-*",
         "Failed to load any font (tried: -x-missing-*, fixed, helvetica)\n",
         {"-x-missing-*", "fixed", "helvetica"}},
        {"", "Failed to load any font (tried: fixed, helvetica)\n", {"fixed", "helvetica"}},
    };
    // A connection of its own, so no font is cached for it yet (kept open: see above).
    static Display* fresh = testenv::open_test_display();
    ASSERT_NE(fresh, nullptr);
    registry.display = fresh;
    registry.screen = DefaultScreen(fresh);
    // A style already present shows that a failed add neither appends to the registry nor disturbs
    // what it holds.
    Style kept;
    kept.name = "kept";
    registry.styles.push_back(kept);
    for (const Case& c : cases) {
        SCOPED_TRACE("font name \"" + c.font + "\"");
        font_requests.clear();
        // Switched on just around the call. The second case asks for "fixed" and "helvetica"
        // again, which also shows that their failure was not remembered. An empty name is left out
        // of both the requests and the message.
        fonts_missing = true;
        testing::internal::CaptureStdout();
        bool added = add_style(registry, "new", Rgb{}, Rgb{}, Rgb{}, Rgb{}, 0, 1, c.font);
        std::string out = testing::internal::GetCapturedStdout();
        fonts_missing = false;
        EXPECT_FALSE(added);
        EXPECT_EQ(out, c.message);
        EXPECT_EQ(font_requests, c.tried);
        ASSERT_EQ(registry.styles.size(), 1u);
        EXPECT_EQ(registry.styles[0].name, "kept");
    }
}

TEST_F(StyleTest, FallbackStopsAtTheFirstFontThatLoads) {
    // On the shared connection "fixed" could come from the cache and be absent from the list.
    // Since it loads here, "helvetica" is not asked for.
    static Display* fresh = testenv::open_test_display();
    ASSERT_NE(fresh, nullptr);
    registry.display = fresh;
    ASSERT_TRUE(add("a", "-x-missing-*"));
    EXPECT_EQ(font_requests, (std::vector<std::string>{"-x-missing-*", "fixed"}));
}

TEST_F(StyleTest, ResolveStyleByNameCurrentOrRepairedIndex) {
    ASSERT_TRUE(add("first", "fixed", 1));
    ASSERT_TRUE(add("second", "fixed", 2));
    ASSERT_TRUE(add("second", "fixed", 3));  // duplicates are allowed; the first one wins
    select_style(registry, "second");
    EXPECT_EQ(registry.current, 1);
    // An unknown name leaves the selection where it was.
    select_style(registry, "nope");
    EXPECT_EQ(registry.current, 1);

    struct Case {
        int current;
        std::string name;
        int radius;
        int current_after;
    };
    // The radius tells which style came back. A known name wins and leaves the index alone, even
    // an invalid one: {5, "second"} returns radius 2 and keeps 5. Otherwise the current style is
    // used, and an index outside the three styles, such as 5 or -1, is first set to 0.
    const Case cases[] = {
        {1, "first", 1, 1},   {1, "second", 2, 1},  {1, "unknown", 2, 1}, {1, "", 2, 1},
        {0, "unknown", 1, 0}, {5, "unknown", 1, 0}, {-1, "", 1, 0},       {5, "second", 2, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("current " + std::to_string(c.current) + ", name \"" + c.name + "\"");
        registry.current = c.current;
        EXPECT_EQ(resolve_style(registry, c.name).radius, c.radius);
        EXPECT_EQ(registry.current, c.current_after);
    }
}

TEST(EmptyRegistryTest, ResolvesToTheEmptyStyle) {
    StyleRegistry registry;
    // With no styles there is no index to repair to, so 3 stays and a default style is returned.
    registry.current = 3;
    Style s = resolve_style(registry, "default");
    EXPECT_EQ(s.border_width, 1);
    EXPECT_EQ(s.radius, 0);
    EXPECT_FALSE(s.has_rgb);
    EXPECT_EQ(s.font, nullptr);
    EXPECT_EQ(s.fill_pixel, 0ul);
    EXPECT_EQ(s.name, "");
    EXPECT_EQ(registry.current, 3);
}

TEST_F(StyleTest, TextWidthsAreCachedPerFont) {
    XFontStruct* small = cached_font(display, "-misc-fixed-medium-r-normal--13-*");
    XFontStruct* large = cached_font(display, "-misc-fixed-medium-r-normal--20-*");
    ASSERT_NE(small, nullptr);
    ASSERT_NE(large, nullptr);
    const int w = text_width(small, "cached once");
    // The text has 11 characters and the font is fixed-width, so the width is 11 cells.
    EXPECT_EQ(w, 11 * small->max_bounds.width);
    EXPECT_EQ(text_width(small, "cached once"), w);
    EXPECT_EQ(text_width_calls, 1);
    EXPECT_EQ(text_width(large, "cached once"), 11 * large->max_bounds.width);
    EXPECT_EQ(text_width_calls, 2) << "the same text in another font is another entry";
}

TEST_F(StyleTest, TextWidthCacheIsEmptiedWholePastItsLimit) {
    XFontStruct* font = cached_font(display, "fixed");
    ASSERT_NE(font, nullptr);
    // Widths cached by earlier tests count too, so the loop watches the size instead of running a
    // set number of times.
    for (int i = 0; text_width_cache_size() < 8193; ++i)
        text_width(font, "fill " + std::to_string(i));
    EXPECT_EQ(text_width_cache_size(), 8193u);
    text_width(font, "fill 0");  // a hit changes nothing
    EXPECT_EQ(text_width_cache_size(), 8193u);
    // The limit is checked when a new entry arrives: at 8193 the cache is emptied first and the
    // new width stored after, which leaves 1.
    text_width(font, "one more distinct string");
    EXPECT_EQ(text_width_cache_size(), 1u);
    const int calls = text_width_calls;
    // The entry that caused the emptying is itself kept, so its 24 characters are not measured
    // again.
    EXPECT_EQ(text_width(font, "one more distinct string"), 24 * font->max_bounds.width);
    EXPECT_EQ(text_width_calls, calls);
}

}  // namespace

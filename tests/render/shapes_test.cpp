/*
 * Checks the drawing of boxes, outlines, buttons and panels: the plain look by the Xlib calls it
 * makes, the smooth look by the absence of those calls and by pixels read back. The Xlib functions
 * defined here take the place of the library's, note their arguments in calls while recording is
 * on, and pass them on to the real ones. The style metrics, PLAINKIT_ROUNDED and last_fill are
 * global state that the drawing depends on, so the fixtures reset them around the tests. Fill and
 * outline are linked through last_fill, so their order matters.
 */
#include <gtest/gtest.h>

#include "frame/themes.h"
#include "render/shapes.h"
#include "support/harness.h"
#include "support/interpose.h"

#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

// The plain drawing is checked call by call (rectangles, arcs and their
// angles), so the core drawing requests are written down on their way out.
namespace {
// The replacements below serve the whole program, so noting is off except while a drawing test
// runs.
bool recording = false;
std::vector<std::string> calls;

template <typename... Args>
void note(const char* what, Args... args) {
    // Leaving before the string is built keeps the cost low for drawing that nobody checks.
    if (!recording) return;
    std::ostringstream out;
    out << what;
    ((out << ' ' << args), ...);
    calls.push_back(out.str());
}
}  // namespace

// The definition stands outside the unnamed namespace with C linkage, so that callers of the Xlib
// name are linked to it.
extern "C" int XFillRectangle(Display* d, Drawable w, GC gc, int x, int y, unsigned width,
                              unsigned height) {
    // Looked up once, on the first call. Calling XFillRectangle by name here would enter this
    // function again without end.
    static const auto real = testenv::next_definition(&XFillRectangle, "XFillRectangle");
    note("fill-rect", x, y, width, height);
    return real(d, w, gc, x, y, width, height);
}
extern "C" int XDrawRectangle(Display* d, Drawable w, GC gc, int x, int y, unsigned width,
                              unsigned height) {
    static const auto real = testenv::next_definition(&XDrawRectangle, "XDrawRectangle");
    note("rect", x, y, width, height);
    return real(d, w, gc, x, y, width, height);
}
// Angles are in 64ths of a degree, counterclockwise from three o'clock, so 5760 is 90 degrees. The
// second angle is the extent of the arc, not its end.
extern "C" int XFillArc(Display* d, Drawable w, GC gc, int x, int y, unsigned width,
                        unsigned height, int a1, int a2) {
    static const auto real = testenv::next_definition(&XFillArc, "XFillArc");
    note("fill-arc", x, y, width, height, a1, a2);
    return real(d, w, gc, x, y, width, height, a1, a2);
}
extern "C" int XDrawArc(Display* d, Drawable w, GC gc, int x, int y, unsigned width,
                        unsigned height, int a1, int a2) {
    static const auto real = testenv::next_definition(&XDrawArc, "XDrawArc");
    note("arc", x, y, width, height, a1, a2);
    return real(d, w, gc, x, y, width, height, a1, a2);
}
extern "C" int XDrawLine(Display* d, Drawable w, GC gc, int x1, int y1, int x2, int y2) {
    static const auto real = testenv::next_definition(&XDrawLine, "XDrawLine");
    note("line", x1, y1, x2, y2);
    return real(d, w, gc, x1, y1, x2, y2);
}
extern "C" int XSetForeground(Display* d, GC gc, unsigned long pixel) {
    static const auto real = testenv::next_definition(&XSetForeground, "XSetForeground");
    std::ostringstream hex;
    // Hexadecimal without prefix or padding, so 0x112233 is noted as "fg 112233".
    hex << std::hex << pixel;
    note("fg", hex.str());
    return real(d, gc, pixel);
}

namespace {

using Calls = std::vector<std::string>;

// Switches the rounded look on (as the nord theme does) or leaves it off, and
// puts PLAINKIT_ROUNDED and the metrics back afterwards.
class LookTest : public testing::Test {
protected:
    // Applying a theme overwrites the global metrics, so a copy is taken before the test can do
    // so.
    void SetUp() override { saved = style_metrics; }
    void TearDown() override {
        style_metrics = saved;
        unsetenv("PLAINKIT_ROUNDED");
        // PlainDrawTest turns recording on and has no TearDown of its own, so this is where it
        // ends.
        recording = false;
    }
    static void rounded_on() { apply_theme_metrics(find_theme("nord")); }
    StyleMetrics saved;
};

TEST_F(LookTest, RoundedLookFollowsTheVariableAtEveryCall) {
    EXPECT_FALSE(rounded_style_active()) << "no theme, no rounded look";
    rounded_on();
    // Only the exact values "0" and "off" turn the look off; "OFF", "no" and the empty string
    // leave it on. The theme is applied once, so each change of result comes from the variable
    // being read anew.
    const struct {
        const char* value;
        bool active;
    } cases[] = {{nullptr, true}, {"0", false}, {"off", false}, {"OFF", true},
                 {"no", true},    {"", true},   {"1", true}};
    for (const auto& c : cases) {
        // A null pointer cannot be printed as text, so the unset case gets a name of its own.
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        if (c.value)
            setenv("PLAINKIT_ROUNDED", c.value, 1);
        else
            unsetenv("PLAINKIT_ROUNDED");
        EXPECT_EQ(rounded_style_active(), c.active);
    }
}

TEST_F(LookTest, CornerRadius) {
    // The cases agree with one rule: the font height held between 16 and 40, times 0.5, or times
    // 1.1 from 300 wide or 90 high, rounded, then held between 0 and half the shorter side. For
    // 400 by 200 with font 60 that is 40 * 1.1 = 44.
    const struct {
        int width, height, font_height, radius;
    } cases[] = {
        {100, 30, 13, 8},    // small scale: 16 * 0.5
        {300, 30, 13, 15},   // large scale gives 18, capped by half the height
        {20, 10, 0, 5},      // capped by half the height
        {400, 200, 60, 44},  // the font height counts as at most 40
        {120, 90, 0, 18},    // 90 high is large: 16 * 1.1 = 17.6
        {299, 89, 20, 10},   // just small: 20 * 0.5
        {21, 11, 25, 5},     // halves truncate: 12.5 rounds to 13, capped at 5
        {920, 220, 13, 18},  // the graph panel
        {-4, 10, 0, 0},      // never negative
    };
    // The plain pass has to come first, because the theme stays applied until TearDown.
    for (bool on : {false, true}) {
        if (on) rounded_on();  // the look itself is not consulted
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " font "
                                            << c.font_height << (on ? " rounded" : " plain"));
            EXPECT_EQ(corner_radius(c.width, c.height, c.font_height), c.radius);
        }
    }
}

TEST_F(LookTest, TextPaddingOnlyWithTheRoundedLook) {
    // Only ascent and descent are filled in, as their sum is the font height: 13, 30 and 50. No
    // font is loaded from a server.
    XFontStruct font13{};
    font13.ascent = 11;
    font13.descent = 2;
    XFontStruct font30{};
    font30.ascent = 24;
    font30.descent = 6;
    XFontStruct font50{};
    font50.ascent = 40;
    font50.descent = 10;
    EXPECT_EQ(text_padding(&font13), 2);
    EXPECT_EQ(text_padding(nullptr), 2);
    rounded_on();
    EXPECT_EQ(text_padding(&font13), 14);  // 16 * 0.9 = 14.4
    EXPECT_EQ(text_padding(nullptr), 14);
    // Height 30 gives 30 * 0.9 = 27. Height 50 counts as 40 and gives 36, while 13 and a null font
    // count as 16.
    EXPECT_EQ(text_padding(&font30), 27);
    EXPECT_EQ(text_padding(&font50), 36);
    setenv("PLAINKIT_ROUNDED", "off", 1);
    EXPECT_EQ(text_padding(&font13), 2);
}

TEST_F(LookTest, PointInRoundedRect) {
    struct Case {
        int x, y;
        bool rounded_inside;
    };
    // Radius 8 on (0, 0, 100, 30); the bounds are inclusive.
    const Case cases[] = {
        {0, 0, false},    {8, 0, true},    {2, 2, false},    {50, 15, true}, {3, 3, true},
        {100, 15, true},  {50, 30, true},  {100, 30, false}, {92, 30, true}, {0, 8, true},
        {101, 15, false}, {-1, 15, false}, {50, 31, false},  {97, 27, true}, {98, 28, false},
    };
    rounded_on();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "(" << c.x << ", " << c.y << ")");
        const bool in_bounds = c.x >= 0 && c.x <= 100 && c.y >= 0 && c.y <= 30;
        // The previous pass left the variable at "off", so it has to be cleared for the rounded
        // checks.
        unsetenv("PLAINKIT_ROUNDED");
        EXPECT_EQ(point_in_rounded_rect(c.x, c.y, 0, 0, 100, 30, 8), c.rounded_inside);
        EXPECT_EQ(point_in_rounded_rect(c.x, c.y, 0, 0, 100, 30, 0), in_bounds);
        setenv("PLAINKIT_ROUNDED", "off", 1);
        EXPECT_EQ(point_in_rounded_rect(c.x, c.y, 0, 0, 100, 30, 8), in_bounds);
    }
    // The radius is capped by half the shorter side.
    unsetenv("PLAINKIT_ROUNDED");
    // Radius 50 is cut to 5, with the centre at (5, 5): (5, 0) gives 25, just on the arc, and (1,
    // 1) gives 16 + 16 = 32, outside it.
    EXPECT_TRUE(point_in_rounded_rect(5, 0, 0, 0, 10, 10, 50));
    EXPECT_FALSE(point_in_rounded_rect(1, 1, 0, 0, 10, 10, 50));
}

TEST_F(LookTest, SmoothColoursLeanTowardWhiteAndBlack) {
    rounded_on();
    // The top moves 7% toward white and the bottom 5% toward black, so white keeps its top and
    // ends at 255 * 0.95 = 242.25. The border colour passes through unchanged.
    SmoothColours white = smooth_colours(Rgb{255, 255, 255}, Rgb{1, 2, 3});
    EXPECT_EQ(white.top, (Rgb{255, 255, 255}));
    EXPECT_EQ(white.bottom, (Rgb{242, 242, 242}));
    EXPECT_EQ(white.border, (Rgb{1, 2, 3}));
    SmoothColours dark = smooth_colours(Rgb{30, 30, 46}, Rgb{});
    // 30 + 0.07 * 225 = 45.75 and 46 + 0.07 * 209 = 60.63, both rounded to the nearest whole
    // number.
    EXPECT_EQ(dark.top, (Rgb{46, 46, 61}));     // 45.75 and 60.63
    EXPECT_EQ(dark.bottom, (Rgb{29, 29, 44}));  // 28.5 rounds away from zero
    SmoothColours black = smooth_colours(Rgb{0, 0, 0}, Rgb{});
    EXPECT_EQ(black.top, (Rgb{18, 18, 18}));  // 17.85
    EXPECT_EQ(black.bottom, (Rgb{0, 0, 0}));
}

// Plain drawing on a pixmap, with the calls written down.
class PlainDrawTest : public LookTest {
protected:
    // Display, pixmap and GC are shared by all tests of this suite, so GC state such as the line
    // width carries over from one test to the next.
    static void SetUpTestSuite() {
        display = testenv::open_test_display();
        ASSERT_NE(display, nullptr);
        pixmap = XCreatePixmap(display, DefaultRootWindow(display), 200, 200,
                               DefaultDepth(display, DefaultScreen(display)));
        gc = XCreateGC(display, pixmap, 0, nullptr);
    }
    void SetUp() override {
        // This override hides the base version, which must still run to save the metrics that
        // TearDown puts back.
        LookTest::SetUp();
        style.fill_pixel = 0x112233;
        style.border_pixel = 0x445566;
        style.fill_rgb = Rgb{0x11, 0x22, 0x33};
        style.border_rgb = Rgb{0x44, 0x55, 0x66};
        style.has_rgb = true;
        // A smooth fill left over from another test could make an outline of the same box draw
        // nothing.
        last_fill = LastFill{};
        calls.clear();
        recording = true;
    }
    // Changes of the line width are not among the noted calls, so it is read from the GC instead.
    int line_width() {
        XGCValues values;
        XGetGCValues(display, gc, GCLineWidth, &values);
        return values.line_width;
    }
    static Display* display;
    static Pixmap pixmap;
    static GC gc;
    Style style;
};
Display* PlainDrawTest::display = nullptr;
Pixmap PlainDrawTest::pixmap = 0;
GC PlainDrawTest::gc = nullptr;

// Two bands and four quarter discs. With radius 4 the arcs have 8 by 8 boxes, the right ones at 50
// - 8 = 42 and the lower ones at 40 - 8 = 32. One band is 40 - 8 = 32 wide at full height, the
// other 20 - 8 = 12 high at full width.
const Calls arc_fill_10_20_50_40_r4 = {
    "fg 112233",
    "fill-rect 14 20 32 20",
    "fill-rect 10 24 40 12",
    "fill-arc 10 20 8 8 5760 5760",
    "fill-arc 42 20 8 8 0 5760",
    "fill-arc 42 32 8 8 17280 5760",
    "fill-arc 10 32 8 8 11520 5760",
};
// The lines stop 4 short of each corner, 14 to 46 and 24 to 36, where the arcs take over.
const Calls arc_outline_10_20_50_40_r4 = {
    "fg 445566",
    "line 14 20 46 20",
    "line 50 24 50 36",
    "line 10 24 10 36",
    "line 14 40 46 40",
    "arc 10 20 8 8 5760 5760",
    "arc 42 20 8 8 0 5760",
    "arc 42 32 8 8 17280 5760",
    "arc 10 32 8 8 11520 5760",
};

TEST_F(PlainDrawTest, FillUsesArcsOnlyWhenTheRadiusFits) {
    struct Case {
        const char* what;
        int radius, left, top, right, bottom;
        Calls expected;
    };
    const Case cases[] = {
        {"radius 4 on 40 by 20", 4, 10, 20, 50, 40, arc_fill_10_20_50_40_r4},
        {"radius 6 on 12 by 40: 2r is not less than 12",
         6,
         0,
         0,
         12,
         40,
         {"fg 112233", "fill-rect 0 0 12 40"}},
        {"square corners", 0, 5, 6, 25, 16, {"fg 112233", "fill-rect 5 6 20 10"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        calls.clear();
        style.radius = c.radius;
        fill_style_box(display, pixmap, gc, style, c.left, c.top, c.right, c.bottom);
        EXPECT_EQ(calls, c.expected);
        EXPECT_FALSE(last_fill.smooth);
        // A plain fill records its box too, with smooth left false.
        EXPECT_EQ(last_fill.right, c.right);
    }
}

TEST_F(PlainDrawTest, OutlineSetsTheLineWidthAndDrawsArcsWithoutASizeCheck) {
    style.radius = 4;
    style.border_width = 3;
    outline_style_box(display, pixmap, gc, style, 10, 20, 50, 40);
    EXPECT_EQ(calls, arc_outline_10_20_50_40_r4);
    EXPECT_EQ(line_width(), 3);

    calls.clear();
    style.radius = 0;
    style.border_width = 1;
    outline_style_box(display, pixmap, gc, style, 10, 20, 50, 40);
    // XDrawRectangle with width 40 and height 20 reaches column 50 and row 40, the same edges that
    // the four lines above touch.
    EXPECT_EQ(calls, (Calls{"fg 445566", "rect 10 20 40 20"}));
    EXPECT_EQ(line_width(), 1);

    calls.clear();
    style.radius = 30;  // larger than the box
    outline_style_box(display, pixmap, gc, style, 0, 0, 20, 20);
    // One colour, four lines and four arcs make nine calls, so index 5 is the first arc. Its 60 by
    // 60 box shows that the radius of 30 was not cut to the box.
    ASSERT_EQ(calls.size(), 9u);
    EXPECT_EQ(calls[5], "arc 0 0 60 60 5760 5760");
}

TEST_F(PlainDrawTest, OutlineAfterASmoothFillOfTheSameBox) {
    style.radius = 4;
    struct Case {
        const char* what;
        LastFill before;
        int border_width;
        Calls expected;
        bool smooth_after;
    };
    // The smooth fill already includes a border of one pixel, so an outline up to that width is
    // skipped. An outline of the same box uses the mark up whether it draws or not; one of another
    // box leaves it set, as the bottom edge of 41 shows.
    const Case cases[] = {
        {"same box, one-pixel border: already drawn", {10, 20, 50, 40, true}, 1, {}, false},
        {"same box, no border", {10, 20, 50, 40, true}, 0, {}, false},
        {"same box, wider border", {10, 20, 50, 40, true}, 2, arc_outline_10_20_50_40_r4, false},
        {"another box", {10, 20, 50, 41, true}, 1, arc_outline_10_20_50_40_r4, true},
        {"plain fill", {10, 20, 50, 40, false}, 1, arc_outline_10_20_50_40_r4, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        calls.clear();
        // The record is set by hand, so the rule can be tested without applying a theme.
        last_fill = c.before;
        style.border_width = c.border_width;
        outline_style_box(display, pixmap, gc, style, 10, 20, 50, 40);
        EXPECT_EQ(calls, c.expected);
        EXPECT_EQ(last_fill.smooth, c.smooth_after);
    }
}

TEST_F(PlainDrawTest, WithoutAThemeBoxesAndButtonsArePlain) {
    style.radius = 4;
    Calls expected = arc_fill_10_20_50_40_r4;
    expected.insert(expected.end(), arc_outline_10_20_50_40_r4.begin(),
                    arc_outline_10_20_50_40_r4.end());
    draw_style_box(display, pixmap, gc, style, 10, 20, 50, 40);
    EXPECT_EQ(calls, expected);
    calls.clear();
    draw_button_frame(display, pixmap, gc, style, 10, 20, 50, 40);
    EXPECT_EQ(calls, expected);
}

TEST_F(PlainDrawTest, PlainPanelIsOneRectangleInTheCallersColour) {
    // No rounded look (smooth asked for), then the rounded look with smooth not asked for.
    for (bool rounded : {false, true}) {
        SCOPED_TRACE(rounded ? "smooth not asked for" : "no rounded look");
        if (rounded) rounded_on();
        calls.clear();
        // The smooth argument is the opposite of rounded, so each pass lacks one of the two
        // conditions. The result false reports the plain drawing.
        EXPECT_FALSE(fill_panel(display, pixmap, gc, style, Rgb{255, 255, 255}, !rounded, 1.0, 20,
                                10, 120, 60, true));
        // No "fg" is noted: the panel uses the foreground already in the GC. The size is 120 - 20
        // by 60 - 10.
        EXPECT_EQ(calls, (Calls{"fill-rect 20 10 100 50"}));
    }
}

TEST_F(PlainDrawTest, SmoothFillThenOutlineOfTheSameBox) {
    rounded_on();
    style.radius = 4;
    for (int border_width : {1, 2}) {
        SCOPED_TRACE("border width " + std::to_string(border_width));
        style.border_width = border_width;
        calls.clear();
        fill_style_box(display, pixmap, gc, style, 10, 20, 50, 40);
        EXPECT_TRUE(calls.empty()) << "drawn by the smooth renderer";
        EXPECT_TRUE(last_fill.smooth);
        outline_style_box(display, pixmap, gc, style, 10, 20, 50, 40);
        // A border of one pixel came with the fill; a wider one is drawn over it with plain lines
        // and arcs.
        EXPECT_EQ(calls, border_width == 1 ? Calls{} : arc_outline_10_20_50_40_r4);
        EXPECT_FALSE(last_fill.smooth);
    }
    // Too thin for the smooth renderer: the plain fill is recorded.
    calls.clear();
    // The box is 22 - 20 = 2 high, so the arcs of radius 4 do not fit either and one rectangle is
    // left.
    fill_style_box(display, pixmap, gc, style, 10, 20, 50, 22);
    EXPECT_EQ(calls, (Calls{"fg 112233", "fill-rect 10 20 40 2"}));
    EXPECT_FALSE(last_fill.smooth);
}

TEST_F(PlainDrawTest, SmoothBoxesAndFramesNeedTheLookAndColours) {
    rounded_on();
    draw_style_box(display, pixmap, gc, style, 10, 20, 50, 40);
    draw_button_frame(display, pixmap, gc, style, 10, 20, 50, 40);
    EXPECT_TRUE(calls.empty());
    // Without RGB values there is nothing to compute a gradient from, so the frame falls back to
    // the pixel values, even with the rounded look on.
    style.has_rgb = false;
    style.radius = 4;
    draw_button_frame(display, pixmap, gc, style, 10, 20, 50, 40);
    Calls expected = arc_fill_10_20_50_40_r4;
    expected.insert(expected.end(), arc_outline_10_20_50_40_r4.begin(),
                    arc_outline_10_20_50_40_r4.end());
    EXPECT_EQ(calls, expected);
}

TEST_F(PlainDrawTest, PanelWhiteMeansTheStylesFill) {
    rounded_on();
    style.fill_rgb = Rgb{30, 30, 46};
    struct Case {
        const char* what;
        Rgb colour;
        bool has_rgb, white_means_style;
        testenv::Pixel middle;
    };
    // 100 by 11: row 5 is half-way between the gradient's ends.
    const Case cases[] = {
        // top (46, 46, 61), bottom (29, 29, 44)
        {"white taken as the style's fill", {255, 255, 255}, true, true, {38, 38, 53}},
        // top (255, 255, 255), bottom (242, 242, 242)
        {"white kept", {255, 255, 255}, true, false, {249, 249, 249}},
        {"white kept without style colours", {255, 255, 255}, false, true, {249, 249, 249}},
        // top (254, 255, 255), bottom (241, 242, 242)
        {"not quite white", {254, 255, 255}, true, true, {248, 249, 249}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        style.has_rgb = c.has_rgb;
        EXPECT_TRUE(fill_panel(display, pixmap, gc, style, c.colour, true, 1.0, 40, 60, 140, 71,
                               c.white_means_style));
        // Row 65 is the sixth of the eleven rows from 60, and column 90 lies midway between 40 and
        // 140, far from border and corners.
        EXPECT_EQ(testenv::read_pixel(display, pixmap, 90, 65), c.middle);
    }
    EXPECT_TRUE(calls.empty());
}

}  // namespace

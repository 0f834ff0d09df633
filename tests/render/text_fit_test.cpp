/*
 * Checks how captions are shortened to a width and where a button places them. XDrawString is
 * defined here in front of Xlib's own, so each caption is noted with its position before it goes
 * on to the server. The fitting cases run once without a font, at 8 pixels a byte, and once with a
 * real font of 7-pixel cells. The button tests then build on the same arithmetic, with the theme
 * deciding the padding.
 */
#include <gtest/gtest.h>

#include "frame/themes.h"
#include "render/shapes.h"
#include "render/text_fit.h"
#include "support/harness.h"
#include "support/interpose.h"

#include <string>
#include <vector>

// The caption's position is what matters here, so the drawn strings are
// recorded on their way to the server.
namespace {
// The y is the text's baseline, as XDrawString takes it, not its top.
struct DrawnString {
    int x, y;
    std::string text;
};
std::vector<DrawnString> drawn;
}  // namespace

extern "C" int XDrawString(Display* display, Drawable d, GC gc, int x, int y, const char* text,
                           int length) {
    static const auto real = testenv::next_definition(&XDrawString, "XDrawString");
    // Copied by length, since XDrawString does not need a terminated string.
    drawn.push_back(DrawnString{x, y, std::string(text, static_cast<size_t>(length))});
    return real(display, d, gc, x, y, text, length);
}

namespace {

struct FitCase {
    std::string text;
    int max_width;
    std::string expected;
};

void expect_fits(const Style& style, const std::vector<FitCase>& cases) {
    for (const FitCase& c : cases) {
        SCOPED_TRACE("\"" + c.text + "\" into " + std::to_string(c.max_width));
        std::string fitted = fit_text(style, c.text, c.max_width);
        EXPECT_EQ(fitted, c.expected);
        // An empty result is the answer for widths of zero and below; measured, its 0 pixels would
        // not be within -5.
        if (!fitted.empty()) {
            EXPECT_LE(measure_text(style, fitted), c.max_width);
        }
    }
}

TEST(FitTextTest, WithoutAFontEightPixelsPerByte) {
    // The text has 17 bytes, so 136 is an exact fit. At 135 the dots take 24, and the 111 left
    // hold 13 bytes, including the space after "example". Below 24 the dots do not fit and the
    // text is cut plainly: 23 / 8 = 2 bytes.
    Style fontless;
    expect_fits(fontless, {
                              {"Show example data", 136, "Show example data"},
                              {"Show example data", 135, "Show example ..."},
                              {"Show example data", 100, "Show exam..."},
                              {"Show example data", 24, "..."},
                              {"Show example data", 23, "Sh"},
                              {"Show example data", 20, "Sh"},
                              {"Show example data", 7, ""},
                              {"Show example data", 0, ""},
                              {"Show example data", -5, ""},
                              {"", 50, ""},
                          });
}

class ButtonLabelTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        display = testenv::open_test_display();
        ASSERT_NE(display, nullptr);
        font = XLoadQueryFont(display, "-misc-fixed-medium-r-normal--13-*");
        pixmap = XCreatePixmap(display, DefaultRootWindow(display), 200, 100,
                               DefaultDepth(display, DefaultScreen(display)));
        gc = XCreateGC(display, pixmap, 0, nullptr);
    }
    void SetUp() override {
        // The figures below are worked out for the 7 by 13 cell of this font.
        ASSERT_NE(font, nullptr);
        // If the server offers another font under this name, the tests stop here instead of
        // failing on positions that no longer apply.
        ASSERT_EQ(font->max_bounds.width, 7);
        ASSERT_EQ(font->min_bounds.width, 7);
        ASSERT_EQ(font->ascent, 11);
        ASSERT_EQ(font->descent, 2);
        style.font = font;
        style.text_pixel = 0x123456;
        saved = style_metrics;
        drawn.clear();
    }
    void TearDown() override { style_metrics = saved; }
    static Display* display;
    static XFontStruct* font;
    static Pixmap pixmap;
    static GC gc;
    Style style;
    StyleMetrics saved;
};
Display* ButtonLabelTest::display = nullptr;
XFontStruct* ButtonLabelTest::font = nullptr;
Pixmap ButtonLabelTest::pixmap = 0;
GC ButtonLabelTest::gc = nullptr;

TEST_F(ButtonLabelTest, FitsInTheRealFont) {
    // The same rules with 7-pixel cells: 17 * 7 = 119 fits exactly, and at 72 the dots take 21,
    // leaving 51 for 7 characters.
    expect_fits(style, {
                           {"Show example data", 119, "Show example data"},
                           {"Show example data", 118, "Show example ..."},
                           {"Show example data", 72, "Show ex..."},
                           {"Show example data", 21, "..."},
                           {"Show example data", 20, "Sh"},
                           {"Show example data", 6, ""},
                       });
}

TEST_F(ButtonLabelTest, CaptionIsCentredInsideThePadding) {
    apply_theme_metrics(find_theme("nord"));
    ASSERT_EQ(text_padding(font), 14);
    struct Case {
        const char* what;
        int left, top, right, bottom;
        std::string text;
        int x, y;
        std::string shown;
    };
    // Room is the width less 14 on each side: 100 - 28 = 72 allows "Show ex...", 70 wide, at x =
    // (100 - 70) / 2 = 15. The baseline is top + (height + 11 - 2) / 2, so 34 gives 21. A height
    // of -10 gives -0.5, which must go down to -1, hence 49; cutting toward zero would give 50.
    const Case cases[] = {
        {"short caption centred", 10, 10, 110, 44, "Stop", 10 + 36, 10 + 21, "Stop"},
        {"42-pixel caption", 10, 10, 110, 44, "Button", 10 + 29, 10 + 21, "Button"},
        {"shortened caption", 0, 0, 100, 34, "Show example data", 15, 21, "Show ex..."},
        {"caption filling the room", 0, 0, 99, 34, "Refresh me", 14, 21, "Refresh me"},
        {"flat button", 0, 50, 100, 50, "Stop", 36, 54, "Stop"},
        {"inverted button rounds its baseline down", 0, 50, 100, 40, "Stop", 36, 49, "Stop"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        drawn.clear();
        draw_button_label(display, pixmap, gc, style, c.left, c.top, c.right, c.bottom, c.text);
        ASSERT_EQ(drawn.size(), 1u);
        EXPECT_EQ(drawn[0].x, c.x);
        EXPECT_EQ(drawn[0].y, c.y);
        EXPECT_EQ(drawn[0].text, c.shown);
    }
    // Read after the loop: the GC still carries the style's text colour and font from the last
    // caption.
    XGCValues values;
    XGetGCValues(display, gc, GCForeground | GCFont, &values);
    EXPECT_EQ(values.foreground, 0x123456ul);
    EXPECT_EQ(values.font, font->fid);
}

TEST_F(ButtonLabelTest, PlainLookKeepsTwoPixels) {
    // No theme is applied in this test. With 2 pixels on each side the room is 96; less 21 for the
    // dots, 75 holds 10 characters. The result is 91 wide and starts at (100 - 91) / 2 = 4.
    ASSERT_FALSE(rounded_style_active());
    draw_button_label(display, pixmap, gc, style, 0, 0, 100, 34, "Show example data");
    ASSERT_EQ(drawn.size(), 1u);
    EXPECT_EQ(drawn[0].text, "Show examp...");
    EXPECT_EQ(drawn[0].x, 4);
}

TEST_F(ButtonLabelTest, NothingIsDrawnWithoutRoomFontOrText) {
    apply_theme_metrics(find_theme("nord"));
    // 28 - 2 * 14 leaves nothing, not even for a cut caption.
    draw_button_label(display, pixmap, gc, style, 0, 0, 28, 34, "Stop");  // room 0
    draw_button_label(display, pixmap, gc, style, 0, 0, 100, 34, "");
    Style fontless;
    draw_button_label(display, pixmap, gc, fontless, 0, 0, 100, 34, "Stop");
    EXPECT_TRUE(drawn.empty());
}

}  // namespace

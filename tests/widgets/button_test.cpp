/*
 * Checks the button's click logic and its drawn states. The logic tests build buttons with null
 * display and registry and look only at fields and call counts. The drawing tests put a button
 * into a test window, change its state, call draw_widget with draw_button and then read single
 * pixels or count those of one colour. Probes are in window coordinates, so they move with the
 * button's position and size.
 */
#include <gtest/gtest.h>

#include "widgets/button.h"

#include "render/styles.h"
#include "widget_fixture.h"

using testenv::Pixel;
using widget_test::kAltFill;
using widget_test::kBorder;
using widget_test::kFill;
using widget_test::kText;
using widget_test::kWindow;
using widget_test::near;
using widget_test::px;
using widget_test::TestWindow;
using widget_test::ThemedLook;

// A zero code leaves the button unactivated, yet its action still runs; a non-zero code, negative
// ones included, becomes the result with or without an action. With -3 and an action, the result
// is -3 after one call.
TEST(ButtonActivate, ResultCodeAndActionAreIndependent) {
    struct Case {
        int result_code;
        bool with_action;
        bool activated;
        int result;
        int calls;
    } cases[] = {
        {0, false, false, 0, 0},
        {0, true, false, 0, 1},
        {7, false, true, 7, 0},
        {-3, true, true, -3, 1},
    };
    for (const Case& c : cases) {
        Button b(nullptr, 0, 0, nullptr, nullptr, 0, 0, 120, 34);
        int calls = 0;
        b.result_code = c.result_code;
        if (c.with_action) b.on_click = [&] { ++calls; };
        activate_button(b);
        EXPECT_EQ(b.activated, c.activated) << c.result_code;
        EXPECT_EQ(b.result, c.result) << c.result_code;
        EXPECT_EQ(calls, c.calls) << c.result_code;
    }
}

TEST(ButtonActivate, ConstructionDefaults) {
    Button b(nullptr, 0, 0, nullptr, nullptr, 20, 545, 120, 34);
    EXPECT_EQ(b.class_name, "GtkButton");
    EXPECT_EQ(b.text, "Button");
    // The edges are position plus size: 20 + 120 = 140 and 545 + 34 = 579.
    EXPECT_EQ(b.right, 140);
    EXPECT_EQ(b.bottom, 579);
    EXPECT_FALSE(b.pressed || b.focused || b.inner_ring);
    // The disabled colour never follows the theme.
    const Theme* saved = current_theme;
    // The theme is global, so it is put back right after the construction and later tests start
    // from the same one.
    current_theme = find_theme("nord");
    Button themed(nullptr, 0, 0, nullptr, nullptr, 0, 0, 10, 10);
    current_theme = saved;
    EXPECT_EQ(themed.disabled_rgb, (Rgb{140, 140, 140}));
}

namespace {

// A 120 x 34 button at (20, 20); the probes avoid the centred caption.
struct ButtonScene {
    // Must stay ahead of the button, whose initializer reads the window's display, GC and
    // registry; members are built in this order and destroyed in reverse.
    TestWindow tw{200, 80};
    Button button{tw.dpy, 0, tw.win, tw.gc, &tw.registry, 20, 20, 120, 34};
    ButtonScene() { set_caption(button, "Refresh"); }
    Pixel face() { return tw.at(30, 37); }
    // Three pixels inside the left edge at 20, where the focus ring runs; the inner ring runs one
    // pixel inside, at 21.
    Pixel ring() { return tw.at(23, 37); }
    Pixel inner() { return tw.at(21, 37); }
};

}  // namespace

TEST(ButtonDraw, PlainFaceFrameAndCaption) {
    ButtonScene s;
    draw_widget(s.button, draw_button);
    EXPECT_EQ(s.face(), px(kFill));
    EXPECT_EQ(s.ring(), px(kFill));  // no focus ring yet
    EXPECT_EQ(s.tw.at(80, 20), px(kBorder));
    EXPECT_EQ(s.tw.at(20, 37), px(kBorder));
    EXPECT_EQ(s.tw.at(140, 37), px(kBorder));
    EXPECT_EQ(s.tw.at(20, 20), px(kWindow));  // the arc leaves the corner out
    // The frame is drawn at 140 and 54 too, hence 121 x 35 pixels.
    EXPECT_GT(s.tw.count(20, 20, 121, 35, kText), 0);
}

TEST(ButtonDraw, PressedFaceTakesTheAlternateFill) {
    ButtonScene s;
    set_pressed(s.button, true);
    draw_widget(s.button, draw_button);
    EXPECT_EQ(s.face(), px(kAltFill));
    EXPECT_EQ(s.tw.at(80, 20), px(kBorder));
    set_pressed(s.button, false);
    draw_widget(s.button, draw_button);
    EXPECT_EQ(s.face(), px(kFill));
}

TEST(ButtonDraw, FocusAndInnerRings) {
    ButtonScene s;
    set_focused(s.button, true);
    draw_widget(s.button, draw_button);
    EXPECT_EQ(s.ring(), px(kBorder));
    EXPECT_EQ(s.tw.at(137, 37), px(kBorder));  // 23 + 114: the far edge is included
    EXPECT_EQ(s.tw.at(80, 23), px(kBorder));
    EXPECT_EQ(s.tw.at(80, 51), px(kBorder));
    EXPECT_EQ(s.inner(), px(kFill));

    s.button.inner_ring = true;
    // The field is assigned directly, without a setter, so the change is marked here before the
    // next draw.
    mark_changed(s.button);
    draw_widget(s.button, draw_button);
    EXPECT_EQ(s.inner(), px(kBorder));
    EXPECT_EQ(s.tw.at(139, 37), px(kBorder));
    EXPECT_EQ(s.tw.at(80, 53), px(kBorder));
    // The column between the rings at 21 and 23 keeps the fill, so neither has thickened into the
    // other.
    EXPECT_EQ(s.tw.at(22, 37), px(kFill));
}

TEST(ButtonDraw, DisabledCaptionIsGrey) {
    ButtonScene s;
    set_enabled(s.button, false);
    draw_widget(s.button, draw_button);
    EXPECT_EQ(s.tw.count(20, 20, 121, 35, kText), 0);
    EXPECT_GT(s.tw.count(20, 20, 121, 35, Rgb{140, 140, 140}), 0);
}

TEST(ButtonDraw, LongCaptionStaysInsideTheButton) {
    TestWindow tw(300, 80);
    Button b(tw.dpy, 0, tw.win, tw.gc, &tw.registry, 100, 20, 80, 34);
    set_caption(b, "Show example data");
    draw_widget(b, draw_button);
    // The strips cover columns 0 to 101 and 178 to 299, so the caption must keep two pixels clear
    // of the edges at 100 and 180.
    int outside = tw.count(0, 0, 102, 80, kText) + tw.count(178, 0, 122, 80, kText);
    EXPECT_EQ(outside, 0);
    // Without this, a caption that was not drawn at all would pass.
    EXPECT_GT(tw.count(102, 20, 76, 35, kText), 0);
}

TEST(ButtonDraw, InvisibleButtonDrawsNothing) {
    ButtonScene s;
    set_visible(s.button, false);
    draw_widget(s.button, draw_button);
    EXPECT_EQ(s.face(), px(kWindow));
}

TEST(ButtonDraw, ThemedLookIsRoundedWithTheSameStates) {
    // Declared before the scene, so it is in place when the button is built and outlives it.
    ThemedLook look;
    ButtonScene s;
    draw_widget(s.button, draw_button);
    Pixel face = s.face();
    EXPECT_TRUE(near(face, kFill, 14)) << face;
    // The corner lies outside the rounded face.
    EXPECT_FALSE(near(s.tw.at(20, 20), kFill, 10)) << s.tw.at(20, 20);
    EXPECT_GT(s.tw.count(20, 20, 121, 35, kText), 0);

    set_pressed(s.button, true);
    set_focused(s.button, true);
    draw_widget(s.button, draw_button);
    Pixel pressed = s.face();
    EXPECT_TRUE(near(pressed, kAltFill, 14)) << pressed;
    EXPECT_EQ(s.ring(), px(kBorder));
    EXPECT_EQ(s.tw.at(80, 51), px(kBorder));
}

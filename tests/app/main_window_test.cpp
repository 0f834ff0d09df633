/*
 * Feeds pointer and key events straight into the main window's routing functions and checks which
 * widget reacted. The window and its widgets are globals that outlive a test, so the fixture
 * clears focus, press and drag before each one and swaps the buttons' handlers for counters. The
 * key tests turn on focus: a click gives it, and it decides which widget gets a key. The last test
 * reads pixels back from the X server instead.
 */
#include <gtest/gtest.h>

#include "app/main_window.h"

#include <X11/keysym.h>

#include <string>

#include "app/monitor.h"
#include "window_fixture.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Points inside the widgets, in window coordinates.
constexpr int refresh_x = 80, stop_x = 220, example_x = 390, buttons_y = 562;
constexpr int graph_x = 500, graph_y = 180;
constexpr int list_x = 100;
constexpr int empty_x = 700, empty_y = 560;

class MainWindow : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(apptest::main_window_under_test().display, nullptr);
        for (Button* b : {refresh_button, stop_button, example_button}) {
            set_focused(*b, false);
            set_pressed(*b, false);
        }
        set_focused(*rate_graph, false);
        rate_graph->dragging = false;
        set_focused(*sample_list, false);
        refresh_button->on_click = [this] { ++refreshes; };
        stop_button->on_click = [this] { ++stops; };
        example_button->on_click = [this] { ++examples; };
    }
    // The handlers hold a pointer to this fixture, so they have to go before it is destroyed.
    void TearDown() override {
        for (Button* b : {refresh_button, stop_button, example_button})
            b->on_click = nullptr;
    }
    // Press and release at the same point make a whole click; in the graph, the release also ends
    // the drag that the press began.
    void click_at(int x, int y, unsigned button = Button1) {
        route_motion(x, y);
        route_button_press(x, y, button);
        route_button_release(x, y, button);
    }
    // Eight points in the graph and rows in the list, without watching.
    void fill_with_example_data() {
        CaptureStdout();
        show_example_data();
        GetCapturedStdout();
    }
    int refreshes = 0, stops = 0, examples = 0;
};

TEST_F(MainWindow, ClickRunsTheButtonUnderThePointerOnRelease) {
    route_button_press(stop_x, buttons_y, Button1);
    EXPECT_TRUE(stop_button->pressed);
    EXPECT_TRUE(stop_button->focused);
    EXPECT_EQ(stops, 0);
    route_button_release(stop_x, buttons_y, Button1);
    EXPECT_FALSE(stop_button->pressed);
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(refreshes + examples, 0);
}

// The press gives focus at once, and a release elsewhere takes back the click but not the focus.
TEST_F(MainWindow, ReleaseOffTheButtonCancels) {
    route_button_press(refresh_x, buttons_y, Button1);
    route_motion(empty_x, empty_y);
    route_button_release(empty_x, empty_y, Button1);
    EXPECT_EQ(refreshes, 0);
    EXPECT_FALSE(refresh_button->pressed);
    EXPECT_TRUE(refresh_button->focused);
}

TEST_F(MainWindow, OtherPointerButtonsDoNotPressButtons) {
    route_button_press(refresh_x, buttons_y, Button3);
    route_button_release(refresh_x, buttons_y, Button3);
    EXPECT_FALSE(refresh_button->pressed);
    EXPECT_FALSE(refresh_button->focused);
    EXPECT_EQ(refreshes, 0);
}

// A click leaves its button focused, so after two clicks both hold focus and refresh, the first in
// order, takes the keys: one click, Return and space make 3, while stop stays at its one click.
TEST_F(MainWindow, ReturnGoesToTheFirstFocusedButton) {
    route_key(XK_Return);
    EXPECT_EQ(refreshes + stops + examples, 0);
    click_at(stop_x, buttons_y);
    click_at(refresh_x, buttons_y);
    route_key(XK_Return);
    route_key(XK_space);
    EXPECT_EQ(refreshes, 3);
    EXPECT_EQ(stops, 1);
    // Focus is never taken away, and a disabled button lets the next one have the key.
    set_enabled(*refresh_button, false);
    route_key(XK_Return);
    // The button is shared with the other tests, so it is enabled again.
    set_enabled(*refresh_button, true);
    EXPECT_EQ(stops, 2);
}

// A view_count of 0 is the state before any zoom. One plus on the eight points leaves 8 * 0.8 =
// 6.4 in view, and r brings back 8, not 0.
TEST_F(MainWindow, PlusZoomsOnlyAfterTheGraphWasClicked) {
    fill_with_example_data();
    route_key(XK_plus);
    EXPECT_EQ(rate_graph->view_count, 0);
    click_at(graph_x, graph_y);
    EXPECT_TRUE(rate_graph->focused);
    EXPECT_FALSE(rate_graph->dragging);
    route_key(XK_plus);
    EXPECT_DOUBLE_EQ(rate_graph->view_count, 6.4);
    route_key(XK_r);
    EXPECT_DOUBLE_EQ(rate_graph->view_count, 8);
}

TEST_F(MainWindow, ButtonKeysWinOverTheGraph) {
    fill_with_example_data();
    click_at(graph_x, graph_y);
    click_at(stop_x, buttons_y);
    EXPECT_EQ(stops, 1);
    route_key(XK_space);
    EXPECT_EQ(stops, 2);
    // Keys the buttons do not take still reach the focused graph.
    route_key(XK_plus);
    EXPECT_DOUBLE_EQ(rate_graph->view_count, 6.4);
}

TEST_F(MainWindow, ArrowsMoveTheListSelectionWhenTheGraphDoesNotTakeThem) {
    fill_with_example_data();
    // This is y = 363: the term 2 * 18 steps over two rows, so the click lands on index 2.
    click_at(list_x, 300 + 20 + 2 * 18 + 2 + 5);
    EXPECT_TRUE(sample_list->focused);
    EXPECT_EQ(sample_list->selected, 2);
    route_key(XK_Down);
    EXPECT_EQ(sample_list->selected, 3);
    route_key(XK_Up);
    route_key(XK_Up);
    EXPECT_EQ(sample_list->selected, 1);
    // Once the graph has focus it takes Left and Right, the list keeps Up and Down.
    click_at(graph_x, graph_y);
    route_key(XK_Right);
    EXPECT_EQ(sample_list->selected, 1);
    route_key(XK_Down);
    EXPECT_EQ(sample_list->selected, 2);
}

TEST_F(MainWindow, DragInTheGraphPansAndEndsOnRelease) {
    fill_with_example_data();
    click_at(graph_x, graph_y);
    route_key(XK_plus);  // 6.4 of 8 points visible, room to pan
    double start = rate_graph->view_start;
    route_button_press(graph_x, graph_y, Button1);
    EXPECT_TRUE(rate_graph->dragging);
    route_motion(graph_x + 300, graph_y);
    // Pulling to the right brings earlier points into view, so view_start falls.
    EXPECT_LT(rate_graph->view_start, start);
    route_button_release(graph_x + 300, graph_y, Button1);
    EXPECT_FALSE(rate_graph->dragging);
}

TEST_F(MainWindow, RedrawClearsTheStatusStrips) {
    Display* dpy = apptest::main_window_under_test().display;
    Window win = apptest::main_window_under_test().window;
    auto strip_has_ink = [&](int y, int h) {
        for (unsigned long px : testenv::read_area(dpy, win, 20, y, 920, h))
            if (px != 0xFFFFFF) return true;
        return false;
    };
    set_text(*status_label, "a status line wide enough to leave ink behind it");
    set_text(*summary_label, "a summary line wide enough to leave ink behind it");
    redraw_all();
    // The drawing requests must have been handled by the server before its pixels are read.
    XSync(dpy, False);
    // Shows that the strips at these heights do catch the text; without this, the later checks for
    // blank strips would pass even on wrong coordinates.
    EXPECT_TRUE(strip_has_ink(40, 26));
    EXPECT_TRUE(strip_has_ink(600, 28));
    set_text(*status_label, "");
    set_text(*summary_label, "");
    redraw_all();
    XSync(dpy, False);
    EXPECT_FALSE(strip_has_ink(40, 26));
    EXPECT_FALSE(strip_has_ink(600, 28));
}

}  // namespace

/*
 * Checks the list widget's state and its pixels separately. The first tests build lists with no
 * display and call the press, key, header and scroll functions directly, so they compare only
 * fields and return values. The drawing tests open a window, draw the list through draw_widget and
 * read single pixels or colour counts back. The last test shows whole frames in parts and compares
 * them with a full redraw. Expected positions are worked out from the list's corner plus fixed
 * header, row and tile sizes, so a change of layout shows up in many tests at once. The current
 * theme, the render mode and the frame snapshot outlive a single list, so tests that change them
 * put them back.
 */
#include <gtest/gtest.h>

#include "widgets/list_view.h"

#include <X11/keysym.h>

#include <functional>
#include <string>
#include <vector>

#include "render/render_mode.h"
#include "render/shapes.h"
#include "widget_fixture.h"

using testenv::Pixel;
using widget_test::kBorder;
using widget_test::kFill;
using widget_test::kText;
using widget_test::px;
using widget_test::TestWindow;

namespace {

// The program's list: 920 x 230 at (20, 300).
ListView make_list(int rows, int mode = 3) {
    ListView list(nullptr, 0, 0, nullptr, nullptr, 20, 300, 920, 230);
    // The constructor fills in six demonstration rows, so they are removed before the numbered
    // ones are added. The three demonstration columns stay.
    clear_rows(list);
    for (int i = 0; i < rows; ++i)
        add_row(list, {"row " + std::to_string(i), "x"});
    set_view_mode(list, mode);
    return list;
}

}  // namespace

TEST(ListConstruction, DemonstrationContentAndColours) {
    ListView list(nullptr, 0, 0, nullptr, nullptr, 20, 300, 920, 230);
    EXPECT_EQ(list.class_name, "TListView");
    EXPECT_EQ(list.text, "TListView");
    EXPECT_EQ(list.view_mode, 3);
    ASSERT_EQ(list.columns.size(), 3u);
    EXPECT_EQ(list.columns[0].name, "Name");
    EXPECT_EQ(list.columns[1].width, 70);
    EXPECT_EQ(list.columns[2].width, 110);
    ASSERT_EQ(list.rows.size(), 6u);
    EXPECT_EQ(list.rows[0], (std::vector<std::string>{"alpha.txt", "12 KB", "Text file"}));
    EXPECT_EQ(list.rows[4], (std::vector<std::string>{"epsilon", "-", "Folder"}));
    EXPECT_EQ(list.rows[5], (std::vector<std::string>{"zeta.dat", "96 KB", "Data file"}));
    EXPECT_EQ(list.background_rgb, (Rgb{255, 255, 255}));
    EXPECT_EQ(list.grid_rgb, (Rgb{215, 215, 215}));
    EXPECT_EQ(list.disabled_rgb, (Rgb{140, 140, 140}));

    // The constructor takes its colours from current_theme, so the theme is swapped only while the
    // second list is built. It is restored before the checks, so a failing one cannot leave it
    // behind for later tests.
    const Theme* saved = current_theme;
    current_theme = find_theme("nord");
    ListView themed(nullptr, 0, 0, nullptr, nullptr, 0, 0, 10, 10);
    current_theme = saved;
    EXPECT_EQ(themed.background_rgb, (Rgb{0x2e, 0x34, 0x40}));
    EXPECT_EQ(themed.grid_rgb, (Rgb{0x4c, 0x56, 0x6a}));
    EXPECT_EQ(themed.disabled_rgb, (Rgb{0xd8, 0xde, 0xe9}));
    // The selection colour does not follow the theme at construction: under nord it is still the
    // plain 180, 205, 240. The drawing tests for themes therefore set it themselves.
    EXPECT_EQ(themed.selection_rgb, (Rgb{180, 205, 240}));
}

TEST(ListShorten, TwoDotsAfterTheLongestPrefixThatFits) {
    // With an empty style each character counts as 8 pixels: "exact" needs 5 * 8 = 40 and just
    // fits. At a limit of 122, 15 characters (120 pixels) fit, so 20 letters become 13 and two
    // dots. The limit is the column's width less 8, as 130 - 8 = 122.
    const Style no_font{};
    struct Case {
        const char* text;
        int limit;
        const char* shown;
    } cases[] = {
        {"abcdefghijklmnopqrst", 122, "abcdefghijklm.."},  // a 130-pixel column
        {"abcdefghijklmno", 122, "abcdefghijklmno"},
        {"a", 8, "a"},
        {"ab", 8, ".."},  // even though ".." does not fit
        {"abc", 0, ".."},
        {"", 0, ""},
        {"exact", 40, "exact"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(shorten(no_font, c.text, c.limit), c.shown) << c.text << " " << c.limit;
    }
}

// Rows start 22 pixels below the top and are 18 high, so y 300 + 22 + 3 * 18 + 5 is the fourth
// shown row: row 3 unscrolled, row 8 with first_row 5. In the strip at 225, (225 - 22) / 18 gives
// row 11, which is selected though only rows 0 to 10 are drawn.
TEST(ListPress, ReportRowsHeaderAndTheStripBelow) {
    struct Case {
        int rows, first_row, y;
        bool handled;
        int selected;
    } cases[] = {
        {120, 0, 300 + 5, true, 4},   // header: focus only
        {120, 0, 300 + 20, true, 0},  // the 2-pixel gap belongs to row 0
        {120, 0, 300 + 22 + 3 * 18 + 5, true, 3},
        {120, 5, 300 + 22 + 3 * 18 + 5, true, 8},
        {120, 0, 300 + 225, true, 11},       // the strip below the 11 drawn rows
        {6, 0, 300 + 22 + 7 * 18, true, 4},  // free area below the last row
        {120, 0, 300 + 231, false, 4},
    };
    for (const Case& c : cases) {
        ListView list = make_list(c.rows);
        set_first_row(list, c.first_row);
        // Starting from row 4, which no case clicks, tells a press that selects nothing apart from
        // one that selects row 0.
        set_selected(list, 4);
        int selects = 0;
        // The counter is attached after set_selected, so it counts what the press itself reports:
        // one call when a row is hit, none for the header, the free area or a point outside.
        list.on_select = [&] { ++selects; };
        EXPECT_EQ(list_press(list, 500, c.y, 1), c.handled) << c.y;
        EXPECT_EQ(list.focused, c.handled) << c.y;
        EXPECT_EQ(list.selected, c.selected) << c.y;
        EXPECT_EQ(selects, c.selected != 4 ? 1 : 0) << c.y;
        EXPECT_EQ(list.first_row, c.first_row) << "a click never scrolls";
    }
}

// With two columns of 100, A covers x 22 to 121 and B 122 to 221; x 272 lies past both. The header
// takes the 20 lines from y 300 to 319, and -1 means that no column was hit.
TEST(ListHeader, TheColumnUnderAClickOnTheReportsHeader) {
    struct Case {
        int mode, x, y, column;
    } cases[] = {
        {3, 22, 305, 0},         // the first column starts 2 pixels in
        {3, 21, 305, -1},        // the frame's edge
        {3, 22 + 99, 305, 0},    // the first column's last pixel
        {3, 22 + 100, 305, 1},   // the second's first
        {3, 22 + 180, 300, 1},   // the header's top line
        {3, 22 + 180, 319, 1},   // its last line
        {3, 22 + 180, 320, -1},  // the first row
        {3, 22 + 250, 305, -1},  // past the last column
        {3, 500, 299, -1},       // above the list
        {1, 30, 305, -1},        // only the report has a header
    };
    for (const Case& c : cases) {
        ListView list = make_list(3, c.mode);
        // The demonstration columns would shift the borders the cases count on, so they are
        // replaced by two of equal width.
        clear_columns(list);
        add_column(list, "A", 100);
        add_column(list, "B", 100);
        EXPECT_EQ(list_header_column(list, c.x, c.y), c.column) << c.x << "," << c.y;
    }
}

TEST(ListPress, OnlyTheFirstButtonOfAnEnabledVisibleList) {
    ListView list = make_list(10);
    // The point at y 340 lies on row 1, since (340 - 322) / 18 = 1. A press let through by mistake
    // would move the selection from 0, which the last check would catch.
    EXPECT_FALSE(list_press(list, 500, 340, 3));
    EXPECT_FALSE(list.focused);
    set_enabled(list, false);
    EXPECT_FALSE(list_press(list, 500, 340, 1));
    set_enabled(list, true);
    set_visible(list, false);
    EXPECT_FALSE(list_press(list, 500, 340, 1));
    set_visible(list, true);
    // The list's left edge is x 20, so 19 is the nearest pixel outside it.
    EXPECT_FALSE(list_press(list, 19, 340, 1));
    EXPECT_EQ(list.selected, 0);
}

TEST(ListPress, ListModesAndIconGrid) {
    // The list modes have no header: rows start 2 pixels below the top, 20 high in mode 1 and 30
    // high in mode 2. Each press lands one pixel into the fourth row, so a wrong row height gives
    // another row.
    ListView small = make_list(50, 1);
    EXPECT_TRUE(list_press(small, 500, 300 + 2 + 3 * 20 + 1, 1));
    EXPECT_EQ(small.selected, 3);
    ListView large = make_list(50, 2);
    EXPECT_TRUE(list_press(large, 500, 300 + 2 + 3 * 30 + 1, 1));
    EXPECT_EQ(large.selected, 3);
    ListView other = make_list(50, 7);  // unknown modes act as the small list
    EXPECT_TRUE(list_press(other, 500, 300 + 2 + 3 * 20 + 1, 1));
    EXPECT_EQ(other.selected, 3);

    // 920 pixels hold 11 tiles of 78; tile (2, 1) is row 13.
    ListView grid = make_list(30, 0);
    EXPECT_TRUE(list_press(grid, 20 + 4 + 2 * 78 + 10, 300 + 4 + 66 + 10, 1));
    EXPECT_EQ(grid.selected, 13);
    // Right of the eleventh tile: nothing.
    EXPECT_TRUE(list_press(grid, 20 + 4 + 11 * 78 + 1, 300 + 10, 1));
    EXPECT_EQ(grid.selected, 13);
    // A tile without a row: nothing.
    EXPECT_TRUE(list_press(grid, 20 + 4 + 10 * 78 + 1, 300 + 4 + 2 * 66 + 1, 1));
    EXPECT_EQ(grid.selected, 13);
}

// In the list modes the four arrows move by one row, and first_row follows just far enough: with
// 11 rows shown, selecting row 11 needs first_row 1. In the grid Up and Down move by 11, clamped
// at both ends: 5 - 11 becomes 0 and 115 + 11 becomes 119. Page Down, and an arrow in an empty
// list, are not handled.
TEST(ListKeys, ArrowsMoveClampAndScroll) {
    struct Case {
        int mode, rows, selected, first_row;
        unsigned long key;
        bool handled;
        int new_selected, new_first_row;
    } cases[] = {
        {3, 120, 10, 0, XK_Down, true, 11, 1},  // 11 rows shown
        {3, 120, 9, 0, XK_Right, true, 10, 0},       {3, 120, 0, 0, XK_Up, true, 0, 0},
        {3, 120, 119, 109, XK_Down, true, 119, 109}, {3, 120, 20, 20, XK_Left, true, 19, 19},
        {1, 120, 10, 0, XK_Down, true, 11, 1},  // (230 - 4) / 20 = 11 rows
        {2, 120, 6, 0, XK_Down, true, 7, 1},    // (230 - 4) / 30 = 7 rows
        {0, 120, 5, 0, XK_Down, true, 16, 0},   // the grid steps by a line, never scrolls
        {0, 120, 5, 0, XK_Up, true, 0, 0},           {0, 120, 5, 0, XK_Right, true, 6, 0},
        {0, 120, 115, 0, XK_Down, true, 119, 0},     {3, 120, 5, 0, XK_Page_Down, false, 5, 0},
        {3, 0, 0, 0, XK_Down, false, 0, 0},
    };
    for (const Case& c : cases) {
        ListView list = make_list(c.rows, c.mode);
        set_focused(list, true);
        set_selected(list, c.selected);
        set_first_row(list, c.first_row);
        int selects = 0;
        list.on_select = [&] { ++selects; };
        EXPECT_EQ(list_key(list, c.key), c.handled) << c.mode << " " << c.selected;
        EXPECT_EQ(list.selected, c.new_selected) << c.mode << " " << c.selected;
        EXPECT_EQ(list.first_row, c.new_first_row) << c.mode << " " << c.selected;
        // An arrow that is handled calls on_select even when clamping leaves the selection where
        // it was, as for Up on row 0.
        EXPECT_EQ(selects, c.handled ? 1 : 0);
    }
}

TEST(ListKeys, OnlyAFocusedEnabledList) {
    ListView list = make_list(10);
    // make_list returns an unfocused list, so the first key is refused for want of focus and the
    // second because the list is disabled.
    EXPECT_FALSE(list_key(list, XK_Down));
    set_focused(list, true);
    set_enabled(list, false);
    EXPECT_FALSE(list_key(list, XK_Down));
    EXPECT_EQ(list.selected, 0);
}

// A selection above the view becomes the first row shown: 3. One below it becomes the last of the
// 11 shown: 40 - 10 = 30. In the icon grid first_row stays at 30, although row 100 is selected.
TEST(ListScroll, BringsTheSelectionIntoViewInListModesOnly) {
    ListView list = make_list(120);
    set_selected(list, 3);
    set_first_row(list, 50);
    scroll_to_selected(list);
    EXPECT_EQ(list.first_row, 3);
    set_selected(list, 40);
    scroll_to_selected(list);
    EXPECT_EQ(list.first_row, 30);
    set_view_mode(list, 0);
    set_selected(list, 100);
    scroll_to_selected(list);
    EXPECT_EQ(list.first_row, 30);
}

// Drawing ---------------------------------------------------------------

namespace {

// These are the colours a list has when built under the default theme, as the construction test
// checks.
const Rgb kBackground{255, 255, 255};
const Rgb kSelection{180, 205, 240};
const Rgb kGrid{215, 215, 215};

}  // namespace

TEST(ListDraw, ReportWithHeaderSelectionAndSeparators) {
    TestWindow tw(500, 300);
    // The list covers x 10 to 409 and y 10 to 239, the outermost pixels being its frame. Its
    // columns end at 12 + 130 + 70 + 110 = 322, so x 380 is free of text and shows a row's plain
    // background.
    ListView list(tw.dpy, 0, tw.win, tw.gc, &tw.registry, 10, 10, 400, 230);
    set_selected(list, 1);
    draw_widget(list, draw_list);
    // Rows start at top + header + 2 = 32 and are 18 high.
    auto row_top = [](int k) { return 32 + 18 * k; };
    EXPECT_EQ(tw.at(380, row_top(1) + 5), px(kSelection));
    EXPECT_EQ(tw.at(13, row_top(1) + 5), px(kSelection));
    EXPECT_EQ(tw.at(380, row_top(0) + 5), px(kBackground));
    EXPECT_EQ(tw.at(380, row_top(2) + 5), px(kBackground));
    // The selected row's fill covers the separator above it.
    EXPECT_EQ(tw.at(380, row_top(0) + 18), px(kSelection));
    // The line at row_top(k) + 18 is also the first pixel line of row k + 1. Separator 0 is left
    // out because the selected row 1 paints over it.
    for (int k = 1; k < 6; ++k)
        EXPECT_EQ(tw.at(380, row_top(k) + 18), px(kGrid)) << k;
    EXPECT_EQ(tw.at(380, row_top(6) + 18), px(kBackground));  // six rows only
    EXPECT_EQ(tw.at(12, row_top(2) + 18), px(kGrid));         // separators span left + 2
    EXPECT_EQ(tw.at(11, row_top(2) + 18), px(kBackground));
    EXPECT_EQ(tw.at(407, row_top(2) + 18), px(kGrid));  // to right - 2, a 1-pixel butt line
    EXPECT_EQ(tw.at(408, row_top(2) + 18), px(kBackground));
    EXPECT_EQ(tw.at(409, row_top(2) + 18), px(kBorder));
    // Frame, header boxes, cell text.
    EXPECT_EQ(tw.at(10, 100), px(kBorder));
    EXPECT_EQ(tw.at(409, 100), px(kBorder));
    EXPECT_EQ(tw.at(200, 239), px(kBorder));
    EXPECT_EQ(tw.at(50, 11), px(kBorder));      // header box outline (plain, radius 6)
    EXPECT_EQ(tw.at(12, 11), px(kBackground));  // its rounded corner
    EXPECT_EQ(tw.at(100, 15), px(kFill));
    EXPECT_GT(tw.count(12, 11, 130, 19, kText), 0);  // "Name"
    EXPECT_GT(tw.count(12, row_top(0), 130, 18, kText), 0);
    // The second column starts at 12 + 130 = 142 and is 70 wide.
    EXPECT_GT(tw.count(142, row_top(5), 70, 18, kText), 0);  // "96 KB"
    EXPECT_EQ(tw.count(322, 11, 87, 228, kText), 0);         // no fourth column
}

TEST(ListDraw, NarrowColumnsShowNoTextAndLongCellsAreShortened) {
    TestWindow tw(500, 300);
    ListView list(tw.dpy, 0, tw.win, tw.gc, &tw.registry, 10, 10, 400, 230);
    clear_columns(list);
    add_column(list, "", 15);  // avail 7
    add_column(list, "", 60);
    clear_rows(list);
    add_row(list, {"abc", "a very long cell text"});
    // With -1 no row is selected, so the pixel checked right of the columns must be plain
    // background.
    set_selected(list, -1);
    draw_widget(list, draw_list);
    // The first column has 15 - 8 = 7 pixels for text, less than a character, so even the two dots
    // are left out. The second starts at x 27 and has 60 - 8 = 52, so its text must end before x
    // 84.
    EXPECT_EQ(tw.count(12, 32, 15, 18, kText), 0);
    // Shortened to fit 52 pixels from x + 5.
    EXPECT_GT(tw.count(27, 32, 60, 18, kText), 0);
    EXPECT_EQ(tw.count(27 + 5 + 52, 32, 60, 18, kText), 0);
    EXPECT_EQ(tw.at(100, 40), px(kBackground));
}

TEST(ListDraw, IconGridStopsAtTheLastWholeLine) {
    TestWindow tw(960, 300);
    ListView list(tw.dpy, 0, tw.win, tw.gc, &tw.registry, 10, 10, 920, 230);
    set_view_mode(list, 0);
    clear_rows(list);
    for (int i = 0; i < 40; ++i)
        add_row(list, {"item " + std::to_string(i)});
    set_selected(list, 24);  // line 2, column 2
    draw_widget(list, draw_list);
    int tx = 10 + 2 * 78 + 4, ty = 10 + 2 * 66 + 4;
    EXPECT_EQ(tw.at(tx + 2, ty + 2), px(kSelection));
    EXPECT_EQ(tw.at(tx + 74, ty + 2), px(kBackground));
    EXPECT_EQ(tw.at(tx + 30, ty + 20), px(kFill));  // the icon placeholder
    EXPECT_GT(tw.count(tx, ty + 40, 74, 22, kText), 0);

    set_selected(list, 35);  // line 3 would end 268 pixels below the top: not drawn
    draw_widget(list, draw_list);
    EXPECT_EQ(tw.count(10, 10 + 3 * 66 + 4, 920, 26, kSelection), 0);
    EXPECT_EQ(tw.count(10, 10 + 3 * 66 + 4, 920, 26, kText), 0);
    // The same window is drawn again, so this also shows that the old selection's fill is painted
    // over.
    EXPECT_EQ(tw.at(tx + 2, ty + 2), px(kBackground));
}

TEST(ListDraw, SmallAndLargeListsAndTheDisabledLook) {
    TestWindow tw(500, 300);
    ListView list(tw.dpy, 0, tw.win, tw.gc, &tw.registry, 10, 10, 400, 230);
    set_view_mode(list, 2);
    set_selected(list, 2);
    set_first_row(list, 1);
    set_enabled(list, false);
    draw_widget(list, draw_list);
    // Row 2 is the second shown: y = top + 2 + 30.
    EXPECT_EQ(tw.at(380, 42 + 1), px(kSelection));
    EXPECT_EQ(tw.at(380, 12 + 1), px(kBackground));
    EXPECT_EQ(tw.at(10 + 6 + 11, 42 + 4 + 11), px(kFill));  // 22-pixel icon box
    EXPECT_EQ(tw.count(10, 10, 400, 230, kText), 0);
    EXPECT_GT(tw.count(10, 10, 400, 230, Rgb{140, 140, 140}), 0);
}

TEST(ListDraw, HeaderWiderThanTheListStopsAtItsFrame) {
    // The program's columns add up to the list's width, 2 more than its inside.
    TestWindow tw(500, 300);
    // The list spans x 10 to 409. Columns of 100 and 300 starting at x 12 would reach x 411, so
    // without clipping the header would cover the frame and two pixels of the window beyond it.
    ListView list(tw.dpy, 0, tw.win, tw.gc, &tw.registry, 10, 10, 400, 230);
    clear_columns(list);
    add_column(list, "A", 100);
    add_column(list, "LAST", 300);
    draw_widget(list, draw_list);
    for (int y = 11; y < 30; ++y) {
        EXPECT_EQ(tw.at(409, y), px(kBorder)) << y;
        // The window is 500 wide, so the 90 pixels from x 410 are all that lies right of the list.
        EXPECT_EQ(tw.count(410, y, 90, 1, widget_test::kWindow), 90) << y;
    }
    EXPECT_EQ(tw.at(300, 15), px(kFill));  // the last cell itself is drawn
    // The GC is not left clipped.
    tw.fill(450, 250, 4, 4, kText);
    EXPECT_EQ(tw.at(451, 251), px(kText));
}

namespace {

Rgb palette_rgb(const Theme& theme, int slot) {
    const ThemeColour& c = theme.palette[slot];
    return Rgb{c.r, c.g, c.b};
}

}  // namespace

TEST(ListDraw, SelectedRowShowsInEveryTheme) {
    // Colours as the main window sets them; slot 4 equals slot 2 in some themes.
    struct Look {
        std::string name;
        Rgb background, selection, text, grid;
    };
    std::vector<Look> looks = {{"plain", kBackground, kSelection, kText, kGrid}};
    for (int i = 0; i < theme_count; ++i) {
        const Theme& t = theme_catalogue[i];
        // In a theme's palette, slot 1 gives the text, 2 the background, 4 the selection and 5 the
        // grid.
        looks.push_back(
            {t.id, palette_rgb(t, 2), palette_rgb(t, 4), palette_rgb(t, 1), palette_rgb(t, 5)});
    }
    // The plain look and 12 themes. A theme added to the catalogue fails here first, as a reminder
    // to look at the count of framed ones below too.
    ASSERT_EQ(looks.size(), 13u);
    int framed = 0;
    for (const Look& look : looks) {
        SCOPED_TRACE(look.name);
        TestWindow tw(500, 300);
        tw.registry.styles.clear();
        ASSERT_TRUE(add_style(tw.registry, "default", look.background, look.grid, look.text,
                              look.text, 6, 1, widget_test::kFont));
        ListView list(tw.dpy, 0, tw.win, tw.gc, &tw.registry, 10, 10, 400, 230);
        // The colours are assigned straight to the fields, so mark_all_changed has to report the
        // change to the list.
        list.background_rgb = look.background;
        list.selection_rgb = look.selection;
        list.grid_rgb = look.grid;
        mark_all_changed(list);
        clear_rows(list);
        // All three rows hold the same text, so any difference between their pixels comes from the
        // selection.
        for (int i = 0; i < 3; ++i)
            add_row(list, {"same", "cells"});
        set_selected(list, 1);
        draw_widget(list, draw_list);

        // Rows start at 32, 18 high; their first pixel line is the separator above.
        auto row = [&](int k) {
            // XSync waits until the server has carried out the drawing requests, so the pixels
            // read next are the finished ones. The area starts one line below the separator and is
            // 17 high, which keeps neighbouring rows out.
            XSync(tw.dpy, False);
            return testenv::read_area(tw.dpy, tw.win, 12, 32 + 18 * k + 1, 396, 17);
        };
        auto unselected = row(0), selected = row(1);
        int differing = 0;
        for (size_t i = 0; i < selected.size(); ++i)
            differing += selected[i] != unselected[i];
        // 396 is the width of the area, so at least as many pixels must differ as one full line
        // across the row holds.
        EXPECT_GE(differing, 396) << "the selected row looks like the others";
        EXPECT_EQ(row(2), unselected);

        // Where the fill shows, the row is drawn as before: no frame.
        const bool same = look.selection == look.background;
        framed += same;
        EXPECT_EQ(tw.at(12, 32 + 18 + 5), px(same ? look.text : look.selection));
        EXPECT_EQ(tw.at(407, 32 + 18 + 5), px(same ? look.text : look.selection));
        EXPECT_EQ(tw.at(200, 32 + 18 + 17), px(same ? look.text : look.selection));
        EXPECT_EQ(tw.at(200, 32 + 18 + 18), px(look.grid));  // the separator below
    }
    EXPECT_EQ(framed, 2);  // the two solarized themes
}

TEST(ListDraw, SelectionFrameInTheListModesAndTheIconGrid) {
    const Theme* theme = find_theme("solarized-dark");
    // Stops the test here if the theme is missing, since the pointer is used on the next line.
    ASSERT_NE(theme, nullptr);
    const Rgb surface = palette_rgb(*theme, 2), text = palette_rgb(*theme, 1);
    struct Case {
        int mode;
        int x, y;  // a pixel on the frame of the selected row or tile
    } cases[] = {
        {1, 12, 10 + 2 + 20 + 5},            // small list: row 1 at top + 2 + 20
        {2, 407, 10 + 2 + 30 + 5},           // large list: right edge of row 1
        {0, 10 + 78 + 4 + 30, 10 + 4 + 61},  // icon grid: bottom edge of tile 1
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        TestWindow tw(500, 300);
        tw.registry.styles.clear();
        ASSERT_TRUE(add_style(tw.registry, "default", surface, surface, text, text, 6, 1,
                              widget_test::kFont));
        ListView list(tw.dpy, 0, tw.win, tw.gc, &tw.registry, 10, 10, 400, 230);
        set_view_mode(list, c.mode);
        // Selection and background are made equal, so the fill cannot show and only the frame can
        // mark row 1. Style fill and border use the same colour, so neither can pass for the
        // frame.
        list.background_rgb = surface;
        list.selection_rgb = surface;
        mark_all_changed(list);
        set_selected(list, 1);
        draw_widget(list, draw_list);
        EXPECT_EQ(tw.at(c.x, c.y), px(text));
    }
}

// Frames drawn in parts redraw the rows whose cells or selection changed,
// and end as a frame drawn whole onto the window ends.
TEST(ListFrames, ChangedRowsAloneAreRedrawnAndMatchAWholeRedraw) {
    // Removes all rows and adds them again, as a caller refreshing its data would. The case
    // "nothing" thus checks that equal contents cost no redraw, whatever calls were made in
    // between.
    auto fill = [](ListView& list, int rows, int from) {
        clear_rows(list);
        for (int i = 0; i < rows; ++i)
            add_row(list, {std::to_string(from + i), "row " + std::to_string(from + i), "x"});
    };
    // The list shows 9 rows of 18 pixels under its header, from y 32.
    struct Case {
        const char* name;
        std::function<void(ListView&)> change;
        int most_rows;  // redrawn at most; -1: all of the list
    } cases[] = {
        {"nothing", [&](ListView& l) { fill(l, 30, 0); }, 0},
        {"one row's cell",
         [&](ListView& l) {
             // All 30 rows are removed and added again, but only row 4 ends up with another cell,
             // so one row may be redrawn.
             fill(l, 30, 0);
             clear_rows(l);
             for (int i = 0; i < 30; ++i)
                 add_row(l,
                         {std::to_string(i), i == 4 ? "changed" : "row " + std::to_string(i), "x"});
         },
         1},
        {"a row added below the shown ones", [&](ListView& l) { fill(l, 31, 0); }, 0},
        {"the selection, by a click on the third row",
         [&](ListView& l) {
             fill(l, 30, 0);
             // The press moves the selection from row 0 to row 2: one row loses its fill and the
             // other gains it, so two are redrawn.
             list_press(l, 100, 32 + 2 * 18 + 5, 1);
         },
         2},
        {"every row, one up", [&](ListView& l) { fill(l, 30, 1); }, 9},
        {"a wider column",
         [&](ListView& l) {
             // The cells stay the same, but the first column grows from 130 to 150, which moves
             // everything to its right. That is more than a change of rows, so the whole list is
             // expected.
             fill(l, 30, 0);
             clear_columns(l);
             add_column(l, "Name", 150);
             add_column(l, "Size", 70);
             add_column(l, "Type", 110);
         },
         -1},
    };
    // The render mode is kept here and set back after each run, so later tests draw in the mode
    // they started with.
    const RenderMode mode = render_mode();
    for (const Case& c : cases) {
        for (RenderMode own : {RenderMode::Dirty, RenderMode::Retained}) {
            SCOPED_TRACE(std::string(c.name) + (own == RenderMode::Dirty ? ", dirty" : ""));
            TestWindow tw(640, 240);
            ListView list(tw.dpy, 0, tw.win, tw.gc, &tw.registry, 10, 10, 600, 200);
            auto frame = [&] {
                std::vector<FramePart> parts;
                const Rect area{8, 8, 612, 212};
                // The list goes in as two parts over the same area: first the frame with its own
                // generation, then the rows. This lets a changed cell be redrawn without the frame
                // and header.
                parts.push_back({area,
                                 list_frame_generation(list),
                                 [&] { draw_widget(list, draw_list_frame); },
                                 {}});
                parts.push_back(list_rows_part(list, area));
                return widget_test::show_frame(tw, list, std::move(parts));
            };
            set_render_mode(own);
            // The snapshot is not tied to one window, so it is emptied before and after each run.
            // Otherwise a frame could be compared with one shown in an earlier window.
            frame_snapshot = FrameSnapshot{};
            fill(list, 30, 0);
            // Focused from the start, as by a first click: the focus is not the rows'.
            list_press(list, 100, 32 + 5, 1);
            // The first frame gives the snapshot something to compare with. Only the second, after
            // the change, is measured.
            frame();
            c.change(list);
            const long shown = frame();
            const auto parts = testenv::read_area(tw.dpy, tw.win, 0, 0, 640, 240);
            // Draws the same list state once more as a whole in the same window, for reference.
            // The pixels of the partial frame must be read before this, as it paints over them.
            set_render_mode(RenderMode::Immediate);
            frame();
            const auto whole = testenv::read_area(tw.dpy, tw.win, 0, 0, 640, 240);
            long wrong = 0;
            // Counting the differing pixels, rather than comparing the two areas at once, makes a
            // failure tell how much is wrong.
            for (size_t i = 0; i < whole.size(); ++i)
                wrong += parts[i] != whole[i];
            EXPECT_EQ(wrong, 0);
            // A row with its line and a little more either side: 610 x 26.
            if (c.most_rows >= 0)
                EXPECT_LE(shown, c.most_rows * 610L * 26);
            else
                EXPECT_GE(shown, 600L * 200);
            set_render_mode(mode);
            frame_snapshot = FrameSnapshot{};
        }
    }
}

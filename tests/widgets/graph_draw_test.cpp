#include <gtest/gtest.h>

#include "widgets/graph.h"

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "render/render_mode.h"
#include "render/shapes.h"
#include "render/smooth_shapes.h"
#include "widget_fixture.h"

using testenv::Pixel;
using widget_test::kBorder;
using widget_test::kFill;
using widget_test::kText;
using widget_test::near;
using widget_test::px;
using widget_test::TestWindow;
using widget_test::ThemedLook;

namespace {

Graph line_graph(std::vector<double> values, int width = 300, int height = 200) {
    Graph g(nullptr, 0, 0, nullptr, nullptr, 10, 10, width, height);
    clear_series(g);
    set_x_labels(g, {});
    add_series(g, "rate", Rgb{200, 0, 0}, values);
    return g;
}

std::vector<std::string> labels_of(const std::vector<double>& ticks) {
    std::vector<std::string> out;
    for (double t : ticks)
        out.push_back(format_value(t));
    return out;
}

}  // namespace

TEST(GraphScale, FormatValueKeepsAtMostTwoDecimals) {
    struct Case {
        double v;
        const char* text;
    } cases[] = {
        {2.5, "2.5"}, {3.0, "3"},     {0.004, "0"},          {-0.004, "-0"},
        {-0.0, "-0"}, {0, "0"},       {1234.567, "1234.57"}, {100, "100"},
        {0.1, "0.1"}, {-2.5, "-2.5"}, {1e6, "1000000"},      {0.25, "0.25"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(format_value(c.v), c.text) << c.v;
}

TEST(GraphScale, NiceStepIsOneTwoOrFiveTimesAPowerOfTen) {
    struct Case {
        double raw, step;
    } cases[] = {
        {56.000000002 / 6, 10},
        {1.0 / 6, 0.2},
        {1, 1},
        {1.49, 1},
        {1.5, 2},
        {3.49, 2},
        {3.5, 5},
        {7.49, 5},
        {7.5, 10},
        {0.03, 0.02},
        {250, 200},
        {2e-9 / 6, 2e-10},
    };
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(nice_step(c.raw), c.step) << c.raw;
}

TEST(GraphScale, ZeroToFiftyStartsAtNegativeZero) {
    Graph g = line_graph({0, 10, 20, 30, 40, 50});
    auto [ymin, ymax] = value_range(g);
    EXPECT_DOUBLE_EQ(ymin, -3 - 1e-9);
    EXPECT_DOUBLE_EQ(ymax, 53 + 1e-9);
    std::vector<double> ticks = tick_values(ymin, ymax);
    EXPECT_EQ(labels_of(ticks), (std::vector<std::string>{"-0", "10", "20", "30", "40", "50"}));
    ASSERT_FALSE(ticks.empty());
    EXPECT_TRUE(std::signbit(ticks[0]));
}

TEST(GraphScale, EqualValuesGiveAboutTenTicksAllReadingTheValue) {
    Graph g = line_graph({5, 5, 5});
    auto [ymin, ymax] = value_range(g);
    EXPECT_NEAR(ymax - ymin, 2e-9, 1e-15);
    std::vector<double> ticks = tick_values(ymin, ymax);
    EXPECT_GE(ticks.size(), 9u);
    EXPECT_LE(ticks.size(), 11u);
    for (const std::string& label : labels_of(ticks))
        EXPECT_EQ(label, "5");
}

TEST(GraphScale, EqualLargeValuesStillEndTheTickLoop) {
    // The step is far below the precision of the values: the addition stalls.
    Graph g = line_graph({1e7, 1e7});
    auto [ymin, ymax] = value_range(g);
    std::vector<double> ticks = tick_values(ymin, ymax);
    EXPECT_FALSE(ticks.empty());
    EXPECT_LE(ticks.size(), 11u);
    for (const std::string& label : labels_of(ticks))
        EXPECT_EQ(label, "10000000");
}

TEST(GraphScale, NoSeriesOrEmptySeriesRangeZeroToOne) {
    Graph g = line_graph({});
    EXPECT_EQ(value_range(g), (std::pair<double, double>{0, 1}));
    clear_series(g);
    EXPECT_EQ(value_range(g), (std::pair<double, double>{0, 1}));
    EXPECT_EQ(labels_of(tick_values(0, 1)),
              (std::vector<std::string>{"0", "0.2", "0.4", "0.6", "0.8", "1"}));
    EXPECT_TRUE(tick_values(1, 1).empty());  // a fixed range of no height
}

TEST(GraphScale, RangeCoversOnlyTheVisiblePoints) {
    Graph g = line_graph({100, 1, 2, 3, 4, 100});
    set_view(g, 1.5, 2);  // indexes 1 to 3
    auto [ymin, ymax] = value_range(g);
    EXPECT_DOUBLE_EQ(ymin, 1 - 0.12 - 1e-9);
    EXPECT_DOUBLE_EQ(ymax, 3 + 0.12 + 1e-9);

    // Candles count with their lows and highs; indexes past a series' end are skipped.
    Series s;
    s.name = "c";
    s.kind = 1;
    s.candles = {{10, 12, 9, 11}, {11, 20, -10, 12}};
    add_series(g, s);
    set_view(g, 0, 0);
    std::tie(ymin, ymax) = value_range(g);
    EXPECT_DOUBLE_EQ(ymin, -10 - 6.6 - 1e-9);
    EXPECT_DOUBLE_EQ(ymax, 100 + 6.6 + 1e-9);

    set_fixed_range(g, -4, 9);
    EXPECT_EQ(value_range(g), (std::pair<double, double>{-4, 9}));
}

// Drawing ---------------------------------------------------------------

namespace {

// Rows as the data model defines them.
int row_of(double v, double ymin, double ymax, int top, int ph) {
    return top + 6 + static_cast<int>((ymax - v) / (ymax - ymin) * ph);
}

const Rgb kLine{200, 0, 0};
const Rgb kBackground{255, 255, 255};
const Rgb kGrid{225, 225, 225};
const Rgb kAxis{150, 150, 150};

// A 300 x 200 graph at (10, 10): gutter 56, plot (66, 16) to (302, 184).
struct GraphScene {
    TestWindow tw{400, 260};
    Graph g = line_graph({0, 0, 0, 0, 0, 50});
    double ymin = -3 - 1e-9, ymax = 53 + 1e-9;
    GraphScene() {
        g.display = tw.dpy;
        g.window = tw.win;
        g.gc = tw.gc;
        g.registry = &tw.registry;
    }
    int y(double v) const { return row_of(v, ymin, ymax, 10, 168); }
};

}  // namespace

TEST(GraphDraw, LineGridFrameBorderAndTexts) {
    GraphScene s;
    draw_widget(s.g, draw_graph);
    EXPECT_EQ(s.g.gutter, 56);
    for (double t : {10.0, 20.0, 30.0, 40.0, 50.0}) {
        EXPECT_EQ(s.tw.at(200, s.y(t)), px(kGrid)) << t;
        EXPECT_EQ(s.tw.at(200, s.y(t) + 2), px(kBackground)) << t;
    }
    // The flat part of the line, two pixels thick, over the "-0" grid row.
    EXPECT_EQ(s.tw.at(150, s.y(0)), px(kLine));
    EXPECT_EQ(s.tw.at(150, s.y(0) - 1), px(kLine));
    EXPECT_EQ(s.tw.at(150, s.y(0) - 3), px(kBackground));
    EXPECT_GT(s.tw.count(280, 16, 5, 168, kLine), 0);  // the rise to 50

    EXPECT_EQ(s.tw.at(66, 100), px(kAxis));
    EXPECT_EQ(s.tw.at(302, 100), px(kAxis));
    EXPECT_EQ(s.tw.at(200, 16), px(kAxis));
    EXPECT_EQ(s.tw.at(200, 184), px(kAxis));
    EXPECT_EQ(s.tw.at(10, 100), px(kBorder));
    EXPECT_EQ(s.tw.at(310, 100), px(kBorder));
    EXPECT_EQ(s.tw.at(200, 10), px(kBorder));
    EXPECT_EQ(s.tw.at(200, 210), px(kBorder));
    EXPECT_EQ(s.tw.at(40, 195), px(kBackground));

    // Legend: a short thick stroke and "rate 50" at (98, 32).
    EXPECT_EQ(s.tw.at(80, 28), px(kLine));
    EXPECT_GT(s.tw.count(98, 20, 60, 15, kText), 0);
    EXPECT_EQ(s.tw.count(98 + text_width(s.tw.font(), "rate 50"), 20, 40, 15, kText), 0);
    // Y labels right-aligned 6 pixels left of the plot.
    EXPECT_GT(s.tw.count(11, s.y(30) - 10, 49, 16, kText), 0);
    EXPECT_EQ(s.tw.count(60, 11, 6, 198, kText), 0);
}

TEST(GraphDraw, CrosshairAndReadOutOnlyInsideThePlot) {
    GraphScene s;
    draw_widget(s.g, draw_graph);
    auto plain = testenv::read_area(s.tw.dpy, s.tw.win, 0, 0, 400, 260);

    // In the gutter: nothing changes.
    graph_motion(s.g, 40, 100);
    draw_widget(s.g, draw_graph);
    EXPECT_EQ(testenv::read_area(s.tw.dpy, s.tw.win, 0, 0, 400, 260), plain);

    graph_motion(s.g, 200, 100);
    draw_widget(s.g, draw_graph);
    // Dashed: part of the column and of the row, not all of it.
    int column = s.tw.count(200, 40, 1, 140, kAxis);
    int row = s.tw.count(70, 100, 120, 1, kAxis);
    EXPECT_GT(column, 30);
    EXPECT_LT(column, 140);
    EXPECT_GT(row, 30);
    EXPECT_LT(row, 120);
    EXPECT_EQ(s.tw.at(200, 13), px(kBackground));   // not above the plot
    EXPECT_EQ(s.tw.at(200, 195), px(kBackground));  // nor below it

    // "  v=25  rate 0" is too wide to start at x + 12: the box ends 2 pixels
    // inside the plot's right edge.
    int w = text_width(s.tw.font(), "  v=25  rate 0");
    int bx = 302 - w - 10;
    ASSERT_LT(bx, 212);
    EXPECT_EQ(s.tw.at(bx, 30), px(kAxis));
    EXPECT_EQ(s.tw.at(bx + w + 8, 30), px(kAxis));
    EXPECT_EQ(s.tw.at(bx + w + 9, 30), px(kBackground));
    EXPECT_EQ(s.tw.at(bx + 2, 22), px(kAxis));
    EXPECT_EQ(s.tw.at(bx + 2, 38), px(kAxis));
    EXPECT_GT(s.tw.count(bx + 1, 23, w + 7, 15, kText), 0);

    // Far left the box starts 12 pixels right of the pointer.
    graph_motion(s.g, 70, 150);
    draw_widget(s.g, draw_graph);
    EXPECT_EQ(s.tw.at(82, 30), px(kAxis));
    EXPECT_NE(s.tw.at(81, 30), px(kAxis));
}

TEST(GraphDraw, OnePointDrawsNoLineButShowsInTheLegend) {
    GraphScene s;
    clear_series(s.g);
    add_series(s.g, "one", kLine, {7});
    add_series(s.g, "none", Rgb{0, 0, 200}, {});
    draw_widget(s.g, draw_graph);
    // Only the legend strokes carry the series colours.
    EXPECT_EQ(s.tw.count(67, 50, 234, 133, kLine), 0);
    EXPECT_EQ(s.tw.at(80, 28), px(kLine));
    EXPECT_EQ(s.tw.at(80, 44), px(Rgb{0, 0, 200}));
    // "one 7" on the first legend line, the bare name "none" on the second.
    int right1 = 0, right2 = 0;
    s.tw.count(98, 20, 150, 15, kText, [&](int x, int) { right1 = std::max(right1, x); });
    s.tw.count(98, 36, 150, 15, kText, [&](int x, int) { right2 = std::max(right2, x); });
    EXPECT_GT(right1, 98 + text_width(s.tw.font(), "one "));
    EXPECT_LT(right1, 98 + text_width(s.tw.font(), "one 7"));
    EXPECT_GT(right2, 98 + text_width(s.tw.font(), "non"));
    EXPECT_LT(right2, 98 + text_width(s.tw.font(), "none"));
}

TEST(GraphDraw, XLabelsAreThinnedAndLeaveTheTextColourBehind) {
    TestWindow tw(960, 260);
    Graph g(tw.dpy, 0, tw.win, tw.gc, &tw.registry, 10, 10, 920, 220);
    clear_series(g);
    std::vector<std::string> labels;
    for (int i = 0; i < 120; ++i)
        labels.push_back(std::to_string(i));
    set_x_labels(g, labels);
    add_series(g, "flat", Rgb{200, 0, 0}, std::vector<double>(120, 1.0));
    draw_widget(g, draw_graph);
    ASSERT_EQ(g.gutter, 56);
    int pb = 10 + 6 + 188;
    for (int i = 0; i < 120; ++i) {
        int x = 10 + 56 + static_cast<int>((i + 0.5) * (856.0 / 120));
        Pixel tick = tw.at(x, pb + 2);
        if (i % 14 != 0) {
            EXPECT_EQ(tick, px(kBackground)) << i;
        } else {
            // Only the first tick is drawn in the axis colour.
            EXPECT_EQ(tick, px(i == 0 ? kAxis : kText)) << i;
        }
    }
}

TEST(GraphDraw, GutterFollowsTheWidestLabelWithinLimits) {
    struct Case {
        int width;
        std::vector<double> values;
        int gutter;
    } cases[] = {
        {920, {0, 50}, 56},     // "-0" and "50": 14 + 16 wanted
        {920, {0, 1e6}, 70},    // "1000000": 14 + 56
        {150, {0, 1e6}, 56},    // a third of the width is less: the minimum still holds
        {600, {0, 1e26}, 200},  // capped at a third of the width
    };
    for (const Case& c : cases) {
        TestWindow tw(960, 260, false);
        Graph g = line_graph(c.values, c.width, 200);
        g.display = tw.dpy;
        g.window = tw.win;
        g.gc = tw.gc;
        g.registry = &tw.registry;
        draw_widget(g, draw_graph);
        EXPECT_EQ(g.gutter, c.gutter) << c.width;
        EXPECT_EQ(tw.count(0, 0, 960, 260, kText), 0);  // no font: no text at all
    }
}

TEST(GraphDraw, CandleBodiesAndBarsInUpAndDownColours) {
    GraphScene s;
    clear_series(s.g);
    Series sticks;
    sticks.name = "sticks";
    sticks.kind = 2;
    sticks.candles = {{10, 40, 5, 30}, {30, 35, 0, 15}};
    Series bars = sticks;
    bars.kind = 1;
    bars.candles = {{20, 45, 10, 40}, {40, 50, 20, 25}};
    bars.up_rgb = Rgb{0, 0, 200};
    bars.down_rgb = Rgb{200, 0, 200};
    add_series(s.g, sticks);
    add_series(s.g, bars);
    draw_widget(s.g, draw_graph);
    s.ymin = 0 - 3 - 1e-9;
    s.ymax = 50 + 3 + 1e-9;
    // Slot 118: points at 125 and 243; bodies 70 wide.
    EXPECT_EQ(s.tw.at(125 - 30, s.y(15)), px(Rgb{0, 150, 0}));
    EXPECT_EQ(s.tw.at(243 + 30, s.y(22)), px(Rgb{200, 30, 30}));
    EXPECT_EQ(s.tw.at(125 - 40, s.y(15)), px(kBackground));
    // Bars: open tick to the left, close tick to the right, wick in between.
    EXPECT_EQ(s.tw.at(125 - 20, s.y(20)), px(Rgb{0, 0, 200}));
    EXPECT_EQ(s.tw.at(125 + 20, s.y(40)), px(Rgb{0, 0, 200}));
    EXPECT_EQ(s.tw.at(243, s.y(48)), px(Rgb{200, 0, 200}));
    EXPECT_EQ(s.tw.at(243 + 20, s.y(25)), px(Rgb{200, 0, 200}));
}

TEST(GraphDraw, ThemedPanelCarriesItsOwnBorder) {
    ThemedLook look;
    GraphScene s;
    if (!render_smooth_shape(s.tw.dpy, s.tw.win, s.tw.gc, 0, 0, 40, 40, 8, kFill, kFill, kBorder,
                             1.0, std::nullopt)) {
        GTEST_SKIP() << "without the anti-aliased renderer: it declines on this server";
    }
    // Drawn whole in one list, from the first time: the overlay learns that
    // the panel was smooth only as the panel is drawn.
    draw_widget(s.g, draw_graph);
    EXPECT_TRUE(s.g.panel_smooth);
    // No square border over the rounded corner.
    EXPECT_NE(s.tw.at(10, 10), px(kBorder));
    // A white panel takes the style's fill in the rounded look.
    Pixel panel = s.tw.at(200, 100);
    EXPECT_TRUE(near(panel, kFill, 16)) << panel;
    EXPECT_EQ(s.tw.at(200, s.y(30)), px(kGrid));
    EXPECT_EQ(s.tw.at(66, 100), px(kAxis));
}

TEST(GraphDraw, InvisibleGraphDrawsNothing) {
    GraphScene s;
    set_visible(s.g, false);
    draw_widget(s.g, draw_graph);
    EXPECT_EQ(s.tw.count(0, 0, 400, 260, widget_test::kWindow), 400 * 260);
}

TEST(GraphDraw, NothingIsDrawnOutsideTheGraphsRectangle) {
    // A graph of the program's size with room around it; every case draws
    // something that would reach past the rectangle (40, 40) to (960, 260).
    const int left = 40, top = 40, right = 960, bottom = 260;
    std::vector<double> eight = {5, 1, 8, 2, 9, 3, 7, 4};
    std::vector<std::string> seconds = {"0s", "1s", "2s", "3s", "4s", "5s", "6s", "7s"};
    struct Case {
        const char* name;
        std::function<void(Graph&)> setup;
    } cases[] = {
        {"first point of a view starting late in it",  // half a wide slot left of the plot
         [&](Graph& g) {
             add_series(g, "rate", kLine, eight);
             set_x_labels(g, seconds);
             set_view(g, 0.9, 5);
         }},
        {"last point of a view starting early in it",
         [&](Graph& g) {
             add_series(g, "rate", kLine, eight);
             set_x_labels(g, seconds);
             set_view(g, 0.05, 5);
         }},
        {"candle bodies at both ends",
         [&](Graph& g) {
             Series s;
             s.name = "candles";
             s.kind = 2;
             for (double v : eight)
                 s.candles.push_back({v, v + 2, v - 2, v + 1});
             add_series(g, s);
             set_view(g, 0.95, 5.1);
         }},
        {"a legend longer than the graph",
         [&](Graph& g) { add_series(g, std::string(200, 'L'), kLine, eight); }},
        {"a read-out wider than the plot",
         [&](Graph& g) {
             for (int k = 0; k < 10; ++k)
                 add_series(g, "series number " + std::to_string(k), kLine, eight);
             graph_motion(g, 120, 150);
         }},
        {"a y label wider than the largest gutter",
         [&](Graph& g) {
             add_series(g, "huge", kLine, {0, 1e60});
         }},
        {"a long x label at the last point",
         [&](Graph& g) {
             add_series(g, "rate", kLine, {1, 2});
             set_x_labels(g, {"", std::string(200, 'x')});
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestWindow tw(1000, 300);
        Graph g(tw.dpy, 0, tw.win, tw.gc, &tw.registry, left, top, right - left, bottom - top);
        clear_series(g);
        set_x_labels(g, {});
        c.setup(g);
        draw_widget(g, draw_graph);
        // The border is drawn at right and bottom as well.
        int outside = 0, first_x = -1, first_y = -1;
        auto area = testenv::read_area(tw.dpy, tw.win, 0, 0, 1000, 300);
        const unsigned long window = 0xFAFAFA;
        for (int y = 0; y < 300; ++y) {
            for (int x = 0; x < 1000; ++x) {
                if (x >= left && x <= right && y >= top && y <= bottom) continue;
                if (area[static_cast<size_t>(y * 1000 + x)] == window) continue;
                if (outside++ == 0) first_x = x, first_y = y;
            }
        }
        EXPECT_EQ(outside, 0) << "first at " << first_x << "," << first_y;
        // The border is not cut away, and the GC draws everywhere again.
        EXPECT_EQ(tw.at(right, 150), px(kBorder));
        EXPECT_EQ(tw.at(500, bottom), px(kBorder));
        tw.fill(0, 0, 4, 4, kLine);
        EXPECT_EQ(tw.at(1, 1), px(kLine));
    }
}

TEST(GraphDraw, RedrawsOverTheSamePointsSetTheSamePixels) {
    // A graph redrawn over the same points (a hover, say) fills the rows its
    // line set the first time; each redraw must equal the first, drawn as a
    // wide line.
    std::vector<double> spiky;
    for (int i = 0; i < 120; ++i)
        spiky.push_back((i * 37) % 11 + ((i * 13) % 7 == 0 ? 40 : 0));
    struct Case {
        const char* name;
        std::function<void(Graph&)> setup;
    } cases[] = {
        {"120 spiky points", [&](Graph& g) { add_series(g, "rate", kLine, spiky); }},
        {"a flat line",
         [&](Graph& g) { add_series(g, "rate", kLine, std::vector<double>(50, 3)); }},
        {"a zoomed view with points past both ends",
         [&](Graph& g) {
             add_series(g, "rate", kLine, spiky);
             set_view(g, 10.4, 7.3);
         }},
        {"steep and nearly flat turns",
         [&](Graph& g) {
             add_series(g, "rate", kLine, {0, 100, 99, 0, 1, 100, 0.5, 0});
         }},
        {"hovered",
         [&](Graph& g) {
             add_series(g, "rate", kLine, spiky);
             graph_motion(g, 200, 120);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestWindow tw(700, 300);
        Graph g(tw.dpy, 0, tw.win, tw.gc, &tw.registry, 23, 17, 640, 240);
        clear_series(g);
        set_x_labels(g, {});
        c.setup(g);
        draw_widget(g, draw_graph);
        const auto first = testenv::read_area(tw.dpy, tw.win, 0, 0, 700, 300);
        for (int again = 1; again <= 2; ++again) {
            draw_widget(g, draw_graph);
            EXPECT_EQ(testenv::read_area(tw.dpy, tw.win, 0, 0, 700, 300), first)
                << "redraw " << again;
        }
    }
}

// A sample that moves some points of a line and leaves the axes as they
// were: frames drawn in parts redraw near those points (and a legend whose
// value changed) and end as a frame drawn whole onto the window ends.
TEST(GraphFrames, MovedPointsRedrawOnlyNearThemAndMatchAWholeRedraw) {
    // Lowest first, highest second: the range stays while others move.
    auto base = [] {
        std::vector<double> v(120, 50);
        v[0] = 0, v[1] = 100;
        return v;
    };
    // Labelled every ten points, as the program labels its seconds.
    auto base_labels = [] {
        std::vector<std::string> l(120);
        for (size_t i = 0; i < l.size(); i += 10)
            l[i] = std::to_string(i) + "s";
        return l;
    };
    using Values = std::vector<double>;
    using Labels = std::vector<std::string>;
    struct Case {
        const char* name;
        std::function<void(Values&, Labels&)> change;
        bool near;              // else: redrawn whole
        bool hovered = false;   // over the point that moves, whose value it reads out
        double most = 1.0 / 8;  // of the graph redrawn, when near
        std::function<void(Values&)> start = [](Values&) {};
    } cases[] = {
        {"one point in the middle", [](Values& v, Labels&) { v[60] = 63; }, true},
        // A narrow peak: its mitred tip lies pixels beyond the point.
        {"the tip of a sharp peak", [](Values& v, Labels&) { v[60] = 74; }, true},
        {"the last point, whose value the legend shows", [](Values& v, Labels&) { v[119] = 57; },
         true},
        {"points far apart", [](Values& v, Labels&) { v[10] = 40, v[100] = 60; }, true},
        {"nothing", [](Values&, Labels&) {}, true},
        {"a label's text", [](Values&, Labels& l) { l[60] = "sixty"; }, true},
        // Where they were and where they are, with their ticks.
        {"every label one point on",
         [](Values&, Labels& l) { l.insert(l.begin(), ""), l.pop_back(); }, true},
        // A quiet network's history as it grows: every point and label moves
        // a little, the line along the foot of the plot, the labels below.
        {"a flat line one point longer",
         [](Values& v, Labels& l) { v.push_back(0), l.emplace_back(); }, true, false, 0.25,
         [](Values& v) { v.assign(v.size(), 0); }},
        // The read-out follows it, and the crosshair spans the plot.
        {"the point read out under the pointer", [](Values& v, Labels&) { v[60] = 63; }, false,
         true},
        {"a new highest point, which moves the axis", [](Values& v, Labels&) { v[30] = 150; },
         false},
    };
    const RenderMode mode = render_mode();
    for (const Case& c : cases) {
        for (RenderMode own : {RenderMode::Dirty, RenderMode::Retained}) {
            SCOPED_TRACE(std::string(c.name) + (own == RenderMode::Dirty ? ", dirty" : ""));
            TestWindow tw(700, 300);
            Graph g(tw.dpy, 0, tw.win, tw.gc, &tw.registry, 23, 17, 640, 240);
            auto frame = [&](const Values& values, const Labels& labels) {
                clear_series(g);
                set_x_labels(g, labels);
                add_series(g, "rate", kLine, values);
                std::vector<FramePart> parts;
                const Rect area{21, 15, 665, 259};
                parts.push_back({area,
                                 graph_panel_generation(g),
                                 [&] { draw_widget(g, draw_graph_panel); },
                                 {}});
                parts.push_back(graph_content_part(g, area));
                parts.push_back({area,
                                 graph_overlay_generation(g),
                                 [&] { draw_widget(g, draw_graph_overlay); },
                                 {}});
                return widget_test::show_frame(tw, g, std::move(parts));
            };
            set_render_mode(own);
            frame_snapshot = FrameSnapshot{};
            Values values = base();
            Labels labels = base_labels();
            c.start(values);
            frame(values, labels);
            if (c.hovered) {
                graph_motion(g, point_x(g, 60), 60);
                frame(values, labels);
            }
            c.change(values, labels);
            const long shown = frame(values, labels);
            const auto parts = testenv::read_area(tw.dpy, tw.win, 0, 0, 700, 300);
            set_render_mode(RenderMode::Immediate);
            frame(values, labels);
            const auto whole = testenv::read_area(tw.dpy, tw.win, 0, 0, 700, 300);
            long wrong = 0;
            for (size_t i = 0; i < whole.size(); ++i)
                wrong += parts[i] != whole[i];
            EXPECT_EQ(wrong, 0);
            const long graph_area = 640L * 240;
            if (c.near)
                EXPECT_LT(shown, graph_area * c.most);
            else
                EXPECT_GE(shown, graph_area);
            set_render_mode(mode);
            frame_snapshot = FrameSnapshot{};
        }
    }
}

/*
 * Exercises the Graph widget's data and view arithmetic without a display: graphs are built with
 * null handles, and the tests read fields and return values, not pixels. The state they share is
 * the view, a fractional first point in view_start and a width in points in view_count, which
 * zooming, dragging and keys move. Where reports matter, a ViewLog is hooked to on_view_change
 * before the input is sent. A graph 920 wide at x = 20 has its plot from x = 76 to 932, after a 56
 * pixel gutter and before an 8 pixel margin.
 */
#include <gtest/gtest.h>

#include "widgets/graph.h"

#include <X11/keysym.h>

#include <vector>

#include "frame/themes.h"

namespace {

// The program's graph: 920 x 220 at (20, 70).
Graph make_graph(int points) {
    // A new Graph arrives filled with demo series, so they are cleared before the test data goes
    // in. With points == 0 nothing is added and the graph is left with no series.
    Graph g(nullptr, 0, 0, nullptr, nullptr, 20, 70, 920, 220);
    clear_series(g);
    if (points > 0) add_series(g, "rate", Rgb{200, 0, 0}, std::vector<double>(points, 1.0));
    return g;
}

struct ViewLog {
    std::vector<std::pair<double, double>> calls;
    void attach(Graph& g) {
        // The callback holds the address of this ViewLog, so the log must stay where it is and
        // live as long as the graph can still report a view change.
        g.on_view_change = [this](double first, double count) { calls.push_back({first, count}); };
    }
};

}  // namespace

TEST(GraphDemo, CandlesAverageAndLabelsAsDocumented) {
    Graph g(nullptr, 0, 0, nullptr, nullptr, 20, 70, 920, 220);
    EXPECT_EQ(g.class_name, "XGraph");
    EXPECT_EQ(g.text, "Graph");
    ASSERT_EQ(g.series.size(), 2u);
    const Series& demo = g.series[0];
    EXPECT_EQ(demo.name, "DEMO");
    EXPECT_EQ(demo.kind, 2);
    EXPECT_EQ(demo.colour, (Rgb{60, 60, 60}));
    ASSERT_EQ(demo.candles.size(), 48u);
    // Prices are compared with EXPECT_EQ, down to the last bit, so the demo data has to be the
    // same on each run. Even reordering the arithmetic that generates it can break these lines.
    EXPECT_EQ(demo.candles[0].open, 100.0);
    EXPECT_EQ(demo.candles[0].high, 101.14646809289833);
    EXPECT_EQ(demo.candles[0].low, 99.19002655110324);
    EXPECT_EQ(demo.candles[0].close, 100.78068544572282);
    EXPECT_EQ(demo.candles[47].close, 111.46368480483414);
    for (size_t i = 1; i < demo.candles.size(); ++i) {
        EXPECT_EQ(demo.candles[i].open, demo.candles[i - 1].close) << i;
    }

    const Series& ma = g.series[1];
    EXPECT_EQ(ma.name, "MA(5)");
    EXPECT_EQ(ma.kind, 0);
    EXPECT_EQ(ma.colour, (Rgb{230, 126, 34}));
    EXPECT_EQ(ma.up_rgb, (Rgb{0, 150, 0}));
    EXPECT_EQ(ma.down_rgb, (Rgb{200, 30, 30}));
    // There is one average for each candle. The first equals the first close, so the line has no
    // gap at its start.
    ASSERT_EQ(ma.values.size(), 48u);
    EXPECT_EQ(ma.values[0], 100.78068544572282);
    EXPECT_EQ(ma.values[1], 100.07419293801689);
    EXPECT_TRUE(ma.candles.empty());

    ASSERT_EQ(g.x_labels.size(), 48u);
    EXPECT_EQ(g.x_labels[0], "9:30");
    EXPECT_EQ(g.x_labels[1], "10:00");
    // Labels step by 30 minutes from 9:30 and the hour does not wrap at midnight: index 29 is 870
    // minutes on, 24:00, and index 47 is 1410 minutes on, 33:00.
    EXPECT_EQ(g.x_labels[29], "24:00");
    EXPECT_EQ(g.x_labels[47], "33:00");

    EXPECT_EQ(g.background_rgb, (Rgb{255, 255, 255}));
    EXPECT_EQ(g.grid_rgb, (Rgb{225, 225, 225}));
    EXPECT_EQ(g.axis_rgb, (Rgb{150, 150, 150}));
}

TEST(GraphDemo, ThemeColours) {
    const Theme* saved = current_theme;
    current_theme = find_theme("nord");
    Graph g(nullptr, 0, 0, nullptr, nullptr, 0, 0, 100, 100);
    // The global theme is put back before the checks, so other tests are not affected. It also
    // shows that the colours were taken at construction and do not follow current_theme
    // afterwards.
    current_theme = saved;
    EXPECT_EQ(g.background_rgb, (Rgb{0x2e, 0x34, 0x40}));
    EXPECT_EQ(g.grid_rgb, (Rgb{0x4c, 0x56, 0x6a}));
    EXPECT_EQ(g.axis_rgb, (Rgb{0xd8, 0xde, 0xe9}));
}

TEST(GraphDerived, CountsSlotsAndPointCentres) {
    Graph g = make_graph(0);
    EXPECT_EQ(total_points(g), 0);
    EXPECT_EQ(visible_count(g), 0);
    EXPECT_EQ(slot_width(g), 856.0);  // no points: the whole plot width

    // Candles count for a line series too, whatever the kind.
    add_series(g, "short", Rgb{}, {1, 2, 3});
    // The total is the longest array over the series, values and candles alike: 3 values, 7
    // candles and 5 values give 7.
    g.series[0].candles.resize(7);
    mark_content_changed(g);
    add_series(g, "long", Rgb{}, std::vector<double>(5, 0.0));
    EXPECT_EQ(total_points(g), 7);

    g = make_graph(120);
    EXPECT_EQ(plot_width(g), 856);
    EXPECT_EQ(visible_count(g), 120);
    set_view(g, 10, 200);  // more than all: all
    EXPECT_EQ(visible_count(g), 120);
    set_view(g, 10, 107);
    EXPECT_EQ(slot_width(g), 8.0);
    // A point sits in the middle of its slot: 76 + (i - view_start + 0.5) * slot width, cut to
    // whole pixels. With slots of 856 / 107 = 8, point 10 gives 0.5 * 8 = 4, and point 8 gives
    // -1.5 * 8 = -12, left of the plot.
    EXPECT_EQ(point_x(g, 10), 20 + 56 + 4);
    EXPECT_EQ(point_x(g, 9), 20 + 56 - 4);  // trunc(-4) toward zero
    EXPECT_EQ(point_x(g, 8), 20 + 56 - 12);
    // A count of 0 shows all 120 points. Rounding down would give -4 here, so this case tells it
    // apart from truncation, which the whole offsets above cannot.
    set_view(g, 1, 0);  // slot 856 / 120: point 0 sits at -3.57 pixels
    EXPECT_EQ(point_x(g, 0), 20 + 56 - 3);
}

TEST(GraphZoom, KeepsTheCentreAndStopsAtFivePointsAndAtAll) {
    Graph g = make_graph(120);
    ViewLog log;
    log.attach(g);
    // The last argument is the fraction of the view that stays put. The count becomes 120 * 0.8 =
    // 96 and the start moves by 24 * 0.5 = 12; the second call gives 76.8 and 12 + 19.2 * 0.5 =
    // 21.6.
    zoom(g, 0.8, 0.5);
    EXPECT_DOUBLE_EQ(g.view_count, 96);
    EXPECT_DOUBLE_EQ(g.view_start, 12);
    zoom(g, 0.8, 0.5);
    EXPECT_DOUBLE_EQ(g.view_count, 76.8);
    EXPECT_DOUBLE_EQ(g.view_start, 21.6);
    ASSERT_EQ(log.calls.size(), 2u);
    EXPECT_DOUBLE_EQ(log.calls[1].first, 21.6);
    EXPECT_DOUBLE_EQ(log.calls[1].second, 76.8);

    // Thirteen steps bring 76.8 down to the limit of 5, and the remaining ones must hold it there.
    for (int i = 0; i < 40; ++i)
        zoom(g, 0.8, 0.5);
    EXPECT_EQ(g.view_count, 5);
    EXPECT_GE(g.view_start, 0);
    EXPECT_LE(g.view_start, 115);

    // Fifteen steps take 5 past 120. From there the count is held at the number of points and the
    // start has to return to 0.
    for (int i = 0; i < 40; ++i)
        zoom(g, 1.25, 0.5);
    EXPECT_EQ(g.view_count, 120);
    EXPECT_EQ(g.view_start, 0);
    EXPECT_EQ(log.calls.back(), (std::pair<double, double>{0, 120}));
}

TEST(GraphZoom, FewerThanFivePointsShowsAll) {
    Graph g = make_graph(3);
    ViewLog log;
    log.attach(g);
    zoom(g, 0.8, 0.5);
    // The lower limit wins over the number of points: 3 * 0.8 = 2.4 is raised to 5. So view_count
    // alone does not tell how many points are shown; visible_count does.
    EXPECT_EQ(g.view_count, 5);
    EXPECT_EQ(g.view_start, 0);
    EXPECT_EQ(visible_count(g), 3);
    ASSERT_EQ(log.calls.size(), 1u);
    EXPECT_EQ(log.calls[0], (std::pair<double, double>{0, 3}));  // the count reported is T
}

TEST(GraphZoom, NoSeriesLeavesTheViewAlone) {
    Graph g = make_graph(0);
    ViewLog log;
    log.attach(g);
    set_view(g, 0, 7);
    zoom(g, 0.8, 0.5);
    // This press also focuses the graph; without focus the graph_key calls below would be refused.
    EXPECT_TRUE(graph_press(g, 500, 150, 4));
    EXPECT_TRUE(graph_key(g, XK_minus));
    EXPECT_TRUE(graph_key(g, XK_Left));
    EXPECT_TRUE(graph_key(g, XK_Right));
    EXPECT_EQ(g.view_start, 0);
    EXPECT_EQ(g.view_count, 7);
    // Unlike the keys above, the reset writes the view even without data: the count becomes the
    // number of points, here 0.
    EXPECT_TRUE(graph_key(g, XK_r));
    EXPECT_EQ(g.view_start, 0);
    EXPECT_EQ(g.view_count, 0);
}

TEST(GraphPress, WheelZoomsAboutThePointerAndButtonOneStartsADrag) {
    Graph g = make_graph(120);
    set_view(g, 20, 60);
    // Over the plot's left end and over the gutter the first visible point stays.
    EXPECT_TRUE(graph_press(g, 20 + 56, 150, 4));
    EXPECT_DOUBLE_EQ(g.view_count, 48);
    EXPECT_DOUBLE_EQ(g.view_start, 20);
    EXPECT_TRUE(graph_press(g, 30, 150, 4));
    EXPECT_DOUBLE_EQ(g.view_count, 38.4);
    EXPECT_DOUBLE_EQ(g.view_start, 20);
    // Over the plot's right end the last visible point stays.
    set_view(g, 20, 60);
    // The pointer is at fraction 1 of the plot, so the view's end at 20 + 60 = 80 is kept: the
    // count grows to 60 * 1.25 = 75 and the start becomes 80 - 75 = 5.
    EXPECT_TRUE(graph_press(g, 20 + 56 + 856, 150, 5));
    EXPECT_DOUBLE_EQ(g.view_count, 75);
    EXPECT_DOUBLE_EQ(g.view_start, 5);
    EXPECT_TRUE(g.focused);
    EXPECT_FALSE(g.dragging);

    EXPECT_TRUE(graph_press(g, 300, 100, 1));
    EXPECT_TRUE(g.dragging);
    EXPECT_EQ(g.drag_x, 300);
    EXPECT_EQ(g.drag_view_start, 5);
}

// Wheel zooms about either end of the plot, from views at the start and at
// the end of the data: the view never reaches before the first point or past
// the last one, and the point under the pointer stays where the data allows.
TEST(GraphPress, WheelZoomsAboutTheEndsStayInsideTheData) {
    constexpr int plot_left = 20 + 56, plot_right = 20 + 56 + 856;
    // Worked rows: zooming out at the right end of the first points would start at 24 - 30 = -6
    // and is held at 0. Zooming out at the left end of the last points would reach 96 + 30 = 126,
    // so the start is pulled back to 90. Zooming in at the right end needs no correction: 24 -
    // 19.2 = 4.8.
    struct Case {
        const char* name;
        double start, count;  // before; 120 points
        int x;                // pointer
        unsigned button;      // 4 zooms in, 5 out
        double new_start, new_count;
    } cases[] = {
        {"out about the left end of the first points", 0, 24, plot_left, 5, 0, 30},
        {"out about the right end of the first points", 0, 24, plot_right, 5, 0, 30},
        {"out about the left end of the last points", 96, 24, plot_left, 5, 90, 30},
        {"out about the right end of the last points", 96, 24, plot_right, 5, 90, 30},
        {"out over the gutter, last points", 96, 24, 30, 5, 90, 30},
        {"out over the right margin, first points", 0, 24, 939, 5, 0, 30},
        {"out to all from a scrolled view", 10, 110, plot_left, 5, 0, 120},
        {"in about the left end of the first points", 0, 24, plot_left, 4, 0, 19.2},
        {"in about the right end of the first points", 0, 24, plot_right, 4, 4.8, 19.2},
        {"in about the left end of the last points", 96, 24, plot_left, 4, 96, 19.2},
        {"in about the right end of the last points", 96, 24, plot_right, 4, 100.8, 19.2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Graph g = make_graph(120);
        set_view(g, c.start, c.count);
        ViewLog log;
        log.attach(g);
        ASSERT_TRUE(graph_press(g, c.x, 150, c.button));
        EXPECT_DOUBLE_EQ(g.view_start, c.new_start);
        EXPECT_DOUBLE_EQ(g.view_count, c.new_count);
        EXPECT_GE(g.view_start, 0);
        // The small slack allows for rounding in sums such as 100.8 + 19.2.
        EXPECT_LE(g.view_start + g.view_count, 120 + 1e-9);
        ASSERT_EQ(log.calls.size(), 1u);
        EXPECT_DOUBLE_EQ(log.calls[0].first, c.new_start);
        EXPECT_DOUBLE_EQ(log.calls[0].second, c.new_count);
    }
}

TEST(GraphPress, RefusesOutsideDisabledAndOtherButtons) {
    Graph g = make_graph(120);
    // The graph covers x 20 to 940 and y 70 to 290, ends included, so 19 and 291 are the nearest
    // misses. A miss must not change the focus.
    EXPECT_FALSE(graph_press(g, 19, 150, 1));
    EXPECT_FALSE(graph_press(g, 500, 291, 1));
    EXPECT_FALSE(g.focused);
    EXPECT_FALSE(graph_press(g, 500, 150, 3));
    EXPECT_TRUE(g.focused);  // any button focuses
    EXPECT_FALSE(g.dragging);

    Graph off = make_graph(120);
    set_enabled(off, false);
    EXPECT_FALSE(graph_press(off, 500, 150, 1));
    EXPECT_FALSE(off.focused);
    Graph hidden = make_graph(120);
    set_visible(hidden, false);
    EXPECT_FALSE(graph_press(hidden, 500, 150, 1));
    // The right and bottom edges belong to the widget.
    EXPECT_TRUE(graph_press(g, 940, 290, 1));
}

TEST(GraphDrag, MovesOnePointPerSlotAndClamps) {
    Graph g = make_graph(200);
    ViewLog log;
    log.attach(g);
    // Setting the view directly is not reported: the log is already attached, yet holds a single
    // call after the first motion.
    set_view(g, 10, 107);  // slot width 8
    ASSERT_TRUE(graph_press(g, 500, 150, 1));
    graph_motion(g, 460, 150);
    EXPECT_DOUBLE_EQ(g.view_start, 15);
    ASSERT_EQ(log.calls.size(), 1u);
    EXPECT_EQ(log.calls[0], (std::pair<double, double>{15, 107}));
    // The pointer is 1000 pixels left of the press, or 125 points: 10 + 125 = 135 is held at 200 -
    // 107 = 93. At x = 900 the offset is 50 points the other way, and 10 - 50 is held at 0.
    graph_motion(g, -500, 150);  // far left: stops at T - V
    EXPECT_DOUBLE_EQ(g.view_start, 93);
    graph_motion(g, 900, 150);
    EXPECT_DOUBLE_EQ(g.view_start, 0);
    EXPECT_EQ(g.hover_x, 900);

    EXPECT_FALSE(graph_release(g, 3));
    EXPECT_TRUE(graph_release(g, 1));
    EXPECT_FALSE(g.dragging);
    EXPECT_FALSE(graph_release(g, 1));
    graph_motion(g, 400, 10);  // tracked far outside too, and no more panning
    EXPECT_TRUE(g.hovering);
    EXPECT_EQ(g.hover_y, 10);
    EXPECT_DOUBLE_EQ(g.view_start, 0);
    EXPECT_EQ(log.calls.size(), 3u);
}

TEST(GraphLeave, EndsTheHoverOnceAndLeavesADragAndTheView) {
    Graph g = make_graph(200);
    ViewLog log;
    log.attach(g);
    EXPECT_FALSE(graph_leave(g));  // never hovered: nothing to redraw
    ASSERT_TRUE(graph_press(g, 500, 150, 1));
    graph_motion(g, 460, 150);
    const double start = g.view_start;
    EXPECT_TRUE(graph_leave(g));
    EXPECT_FALSE(g.hovering);
    EXPECT_TRUE(g.dragging);
    EXPECT_DOUBLE_EQ(g.view_start, start);
    EXPECT_FALSE(graph_leave(g));
    graph_motion(g, 450, 150);  // the drag goes on and the pointer is seen again
    EXPECT_TRUE(g.hovering);
    // With no view set, all 200 points are visible and the start has no room to move, but both
    // drag motions are still reported.
    EXPECT_EQ(log.calls.size(), 2u);
}

TEST(GraphKeys, TableOfKeys) {
    // Left and Right move by a tenth of the visible count: 96 gives 9.6, so 20 - 9.6 = 10.4, while
    // 20 + 9.6 = 29.6 is held at 120 - 96 = 24. A handled key reports once and a refused one not
    // at all.
    struct Case {
        unsigned long key;
        double start, count;  // before
        bool handled;
        double new_start, new_count;
    } cases[] = {
        {XK_plus, 0, 0, true, 12, 96},    {XK_equal, 0, 0, true, 12, 96},
        {XK_minus, 12, 96, true, 0, 120}, {XK_r, 30, 50, true, 0, 120},
        {XK_R, 30, 50, true, 0, 120},     {XK_Home, 30, 50, true, 0, 120},
        {XK_Right, 0, 96, true, 9.6, 96}, {XK_Right, 20, 96, true, 24, 96},
        {XK_Left, 5, 96, true, 0, 96},    {XK_Left, 20, 96, true, 10.4, 96},
        {XK_KP_Add, 0, 0, false, 0, 0},   {XK_Up, 0, 0, false, 0, 0},
        {XK_space, 0, 0, false, 0, 0},
    };
    for (const Case& c : cases) {
        Graph g = make_graph(120);
        set_focused(g, true);
        set_view(g, c.start, c.count);
        ViewLog log;
        log.attach(g);
        EXPECT_EQ(graph_key(g, c.key), c.handled) << std::hex << c.key;
        EXPECT_DOUBLE_EQ(g.view_start, c.new_start) << std::hex << c.key;
        EXPECT_DOUBLE_EQ(g.view_count, c.new_count) << std::hex << c.key;
        EXPECT_EQ(log.calls.size(), c.handled ? 1u : 0u);
    }
}

TEST(GraphKeys, OnlyAFocusedEnabledGraphTakesKeys) {
    Graph g = make_graph(120);
    EXPECT_FALSE(graph_key(g, XK_plus));
    set_focused(g, true);
    // Focus is set first, so the second refusal can come only from the disabled state.
    set_enabled(g, false);
    EXPECT_FALSE(graph_key(g, XK_plus));
    EXPECT_EQ(g.view_count, 0);
}

// The cost of the two big widgets of every redraw: the rate graph with two
// full series and the sample table with 120 rows, plain and in a theme's
// rounded look. Each iteration ends with XSync so the server's work counts.
#include <benchmark/benchmark.h>

#include <X11/Xlib.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "frame/themes.h"
#include "render/styles.h"
#include "widgets/graph.h"
#include "widgets/list_view.h"

namespace {

// One connection for the whole run: the font cache keys on the display
// pointer, which a reopened connection may reuse.
Display* shared_display() {
    // A failed open is remembered as well: later calls return the same null pointer without trying
    // again.
    static Display* display = XOpenDisplay(nullptr);
    return display;
}

// Owns one window and its GC for the length of a benchmark, but not the connection, which outlives
// it. The widgets are given a pointer to registry, so this object must be declared before them and
// destroyed after them.
struct BenchWindow {
    Display* dpy = nullptr;
    Window win = 0;
    GC gc = nullptr;
    StyleRegistry registry;

    bool open(int w, int h) {
        dpy = shared_display();
        if (!dpy) return false;
        int screen = DefaultScreen(dpy);
        win = XCreateSimpleWindow(dpy, RootWindow(dpy, screen), 0, 0, w, h, 0, 0, 0xfafafa);
        XMapWindow(dpy, win);
        XSync(dpy, False);
        bool mapped = false;
        // Mapping may go through a window manager and finish later than the XSync above. Each
        // query is a round trip to the server, so this waits for up to 1000 of them without
        // sleeping, then gives up.
        for (int i = 0; i < 1000 && !mapped; ++i) {
            XWindowAttributes a;
            mapped = XGetWindowAttributes(dpy, win, &a) && a.map_state == IsViewable;
        }
        gc = XCreateGC(dpy, win, 0, nullptr);
        registry.display = dpy;
        registry.window = win;
        registry.screen = screen;
        registry.gc = gc;
        // The style is added only once the window is viewable. False thus means no connection, a
        // window that never became viewable or a style that could not be added; the callers report
        // all three as "no display".
        return mapped && add_style(registry, "default", Rgb{225, 225, 225}, Rgb{120, 120, 120},
                                   Rgb{60, 60, 60}, Rgb{20, 20, 20}, 6, 1,
                                   "-misc-fixed-medium-r-normal--13-*");
    }
    ~BenchWindow() {
        // Also runs after a failed open. A null dpy means nothing was created; otherwise open()
        // has made the window, even where it went on to return false.
        if (!dpy) return;
        if (gc) XFreeGC(dpy, gc);
        XDestroyWindow(dpy, win);
        // Makes the server finish removing this window before the next benchmark creates its own.
        XSync(dpy, False);
    }
};

// The rounded look of a dark theme while one benchmark runs.
struct LookScope {
    // Member initialisers run before the constructor body, so this copy is taken before the theme
    // changes the global metrics. Without it, a themed run would leave its look to the plain ones
    // that follow.
    StyleMetrics saved = style_metrics;
    explicit LookScope(bool themed) {
        if (themed) apply_theme_metrics(find_theme("nord"));
    }
    ~LookScope() { style_metrics = saved; }
};

const char* look_name(bool themed) {
    return themed ? "nord" : "plain";
}

void BM_DrawGraph(benchmark::State& state) {
    bool themed = state.range(0) != 0;
    // Declared before the window and the widget, so it is destroyed last and the metrics stay
    // unchanged while those two exist.
    LookScope look(themed);
    BenchWindow bw;
    if (!bw.open(960, 680)) {
        state.SkipWithError("no display");
        return;
    }
    auto graph = std::make_unique<Graph>(bw.dpy, 0, bw.win, bw.gc, &bw.registry, 20, 70, 920, 220);
    clear_series(*graph);
    std::vector<double> rate, average;
    std::vector<std::string> labels;
    for (int i = 0; i < 120; ++i) {
        // The rate swings between 1 and 9 and repeats about every 21 points, nearly six waves over
        // the 120; the average stays between 3 and 7 at a third of that pace. The curves cross
        // often and have no flat stretches.
        rate.push_back(5 + 4 * std::sin(i * 0.3));
        average.push_back(5 + 2 * std::sin(i * 0.1));
        char buf[32];
        snprintf(buf, sizeof buf, "%d", i + 1);
        labels.push_back(buf);
    }
    add_series(*graph, "retrans/s", Rgb{220, 60, 60}, rate);
    add_series(*graph, "avg", Rgb{60, 120, 220}, average);
    set_x_labels(*graph, labels);
    // With the pointer over the plot: crosshair and read-out as well.
    graph_motion(*graph, 500, 150);
    for (auto _ : state) {
        draw_widget(*graph, draw_graph);
        XSync(bw.dpy, False);
    }
    state.SetLabel(std::string(look_name(themed)) + ", 2 x 120 points, crosshair");
}
BENCHMARK(BM_DrawGraph)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_DrawList(benchmark::State& state) {
    bool themed = state.range(0) != 0;
    LookScope look(themed);
    BenchWindow bw;
    if (!bw.open(960, 680)) {
        state.SkipWithError("no display");
        return;
    }
    auto list =
        std::make_unique<ListView>(bw.dpy, 0, bw.win, bw.gc, &bw.registry, 20, 300, 920, 230);
    clear_columns(*list);
    const char* names[] = {"SAMPLE", "RETRANS/S", "OUT/S", "SHARE%", "TOTAL", "BAR"};
    // The widths add up to 920, the width given to the list above. The loop below counts to 6, so
    // both arrays must keep six entries.
    const int widths[] = {80, 110, 110, 90, 130, 400};
    for (int j = 0; j < 6; ++j)
        add_column(*list, names[j], widths[j]);
    clear_rows(*list);
    for (int i = 0; i < 120; ++i) {
        char cells[5][32];
        snprintf(cells[0], 32, "%d", i + 1);
        snprintf(cells[1], 32, "%.2f", 3.5 + i * 0.01);
        snprintf(cells[2], 32, "%.2f", 1200.0 + i);
        snprintf(cells[3], 32, "%.3f", 0.25 + i * 0.001);
        snprintf(cells[4], 32, "%d", 1000 + i * 7);
        // Six cells, one for each column. The first row reads 1, 3.50, 1200.00, 0.250, 1000 and
        // ten '#'; the last reads 120, 4.69, 1319.00, 0.369, 1833 and 29. The bar length cycles
        // from 10 to 59.
        add_row(*list, {cells[0], cells[1], cells[2], cells[3], cells[4],
                        std::string(static_cast<size_t>(10 + i % 50), '#')});
    }
    set_selected(*list, 3);
    for (auto _ : state) {
        draw_widget(*list, draw_list);
        XSync(bw.dpy, False);
    }
    state.SetLabel(std::string(look_name(themed)) + ", 120 rows, report");
}
BENCHMARK(BM_DrawList)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

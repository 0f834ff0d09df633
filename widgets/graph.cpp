/*
 * Holds a graph's series, labels and view window, and turns presses, motions and keys into a new
 * view. Each change marks a generation: changes of the data or view raise the content's, pointer
 * moves the overlay's, and the panel follows all_parts_generation alone. Pixel positions come from
 * slot_width and plot_width, which read the gutter set by the last layout.
 */
#include "widgets/graph.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "frame/themes.h"

namespace {

// A fixed-seed linear congruential generator, so the sample chart looks the
// same at every start.
struct DemoRandom {
    // Unsigned arithmetic wraps at 32 bits, which the generator relies on. Fifteen of the bits, 0
    // to 32767, are scaled to 0 to 1, both ends included.
    uint32_t state = 12345;
    double next() {
        state = state * 1103515245u + 12345u;
        return static_cast<double>((state >> 16) & 0x7FFF) / 32767.0;
    }
};

void fill_demonstration(Graph& graph) {
    DemoRandom rnd;
    std::vector<Candle> candles;
    double open = 100;
    // Taking off 0.46 rather than 0.5 lets the prices drift upward: a step lies between -1.84 and
    // 2.16.
    double close = open + (rnd.next() - 0.46) * 4;
    for (int i = 0; i < 48; ++i) {
        double high = std::max(open, close) + rnd.next() * 1.2;
        double low = std::min(open, close) - rnd.next() * 1.2;
        candles.push_back(Candle{open, high, low, close});
        if (i == 47) break;
        open = close;
        close = open + (rnd.next() - 0.46) * 4;
    }

    Series demo;
    demo.name = "DEMO";
    demo.colour = Rgb{60, 60, 60};
    demo.kind = 2;
    // Copied, not moved, because the average below still reads the candles.
    demo.candles = candles;
    add_series(graph, std::move(demo));

    std::vector<double> average;
    for (size_t i = 0; i < candles.size(); ++i) {
        // Up to five closes ending at i: candle 2 averages 0 to 2, candle 10 averages 6 to 10.
        size_t from = i >= 4 ? i - 4 : 0;
        double sum = 0;
        for (size_t j = from; j <= i; ++j)
            sum += candles[j].close;
        average.push_back(sum / static_cast<double>(i - from + 1));
    }
    add_series(graph, "MA(5)", Rgb{230, 126, 34}, average);

    std::vector<std::string> labels;
    for (int i = 0; i < 48; ++i) {
        // Minutes since midnight: 570 gives "9:30", and the next label, 600, gives "10:00".
        int minutes = 9 * 60 + 30 + 30 * i;
        char buf[32];
        snprintf(buf, sizeof buf, "%d:%02d", minutes / 60, minutes % 60);
        labels.push_back(buf);
    }
    set_x_labels(graph, labels);
}

void view_changed(Graph& graph, double first, double count) {
    // Calling an empty std::function would throw.
    if (graph.on_view_change) graph.on_view_change(first, count);
}

}  // namespace

Graph::Graph(Display* display, int screen, Window window, GC gc, StyleRegistry* registry, int x,
             int y, int width, int height)
    : WidgetBase(display, screen, window, gc, registry, x, y, width, height, "XGraph", "Graph"),
      background_rgb(pick_palette_colour(current_theme, 0, Rgb{255, 255, 255})),
      grid_rgb(pick_palette_colour(current_theme, 5, Rgb{225, 225, 225})),
      axis_rgb(pick_palette_colour(current_theme, 6, Rgb{150, 150, 150})) {
    mark_content_changed(*this);
    fill_demonstration(*this);
}

// The longest series decides, whether it holds values or candles; shorter ones just end earlier in
// the plot.
int total_points(const Graph& graph) {
    size_t total = 0;
    for (const Series& s : graph.series) {
        total = std::max(total, std::max(s.values.size(), s.candles.size()));
    }
    return static_cast<int>(total);
}

// A count of 0, the starting value, or one beyond the data means all points.
double visible_count(const Graph& graph) {
    double total = total_points(graph);
    if (graph.view_count <= 0 || graph.view_count > total) return total;
    return graph.view_count;
}

// What the gutter and a right margin of 8 leave: a graph 300 wide with a gutter of 56 has 236.
int plot_width(const Graph& graph) {
    return (graph.right - graph.left) - graph.gutter - 8;
}

double slot_width(const Graph& graph) {
    double v = visible_count(graph);
    double pw = plot_width(graph);
    // Without points the whole width is one slot, which avoids dividing by zero.
    return v > 0 ? pw / v : pw;
}

// The half puts a point in the middle of its slot. With left 10, gutter 56, view start 2 and slots
// of 39.33 pixels, point 2 lies at 66 + 19 = 85.
int point_x(const Graph& graph, int index) {
    return graph.left + graph.gutter +
           static_cast<int>((index - graph.view_start + 0.5) * slot_width(graph));
}

void clear_series(Graph& graph) {
    mark_content_changed(graph);
    graph.series.clear();
}

void add_series(Graph& graph, const std::string& name, Rgb colour,
                const std::vector<double>& values) {
    Series s;
    s.name = name;
    s.colour = colour;
    s.values = values;
    add_series(graph, std::move(s));
}

void add_series(Graph& graph, Series series) {
    mark_content_changed(graph);
    graph.series.push_back(std::move(series));
}

// Stored as given and without calling on_view_change, which zooming, dragging and the keys do.
void set_view(Graph& graph, double first, double count) {
    mark_content_changed(graph);
    graph.view_start = first;
    graph.view_count = count;
}

void set_auto_range(Graph& graph, bool on) {
    mark_content_changed(graph);
    graph.auto_range = on;
}

void set_fixed_range(Graph& graph, double y_min, double y_max) {
    mark_content_changed(graph);
    // With the automatic range left on, value_range would ignore the two limits.
    graph.auto_range = false;
    graph.y_min = y_min;
    graph.y_max = y_max;
}

void set_x_labels(Graph& graph, const std::vector<std::string>& labels) {
    mark_content_changed(graph);
    graph.x_labels = labels;
}

void zoom(Graph& graph, double factor, double centre) {
    double total = total_points(graph);
    if (total < 1) return;
    mark_content_changed(graph);
    double v = visible_count(graph);
    // The lower limit of 5 is applied last, so with fewer than five points n exceeds the total;
    // the callback below then reports the total. Six visible points at factor 0.8 give 4.8, raised
    // to 5.
    double n = std::max(std::min(factor * v, total), 5.0);
    graph.view_count = n;
    // The point under the centre fraction stays where it is.
    double s = centre * v + graph.view_start - centre * n;
    s = std::min(s, total - n);
    // After the upper limit, which is negative when n exceeds the total; the view then starts at
    // 0. Around centre 0.5, going from start 2 with 6 points to 5 points gives 2.5, and point
    // position 5 stays in the middle.
    s = std::max(s, 0.0);
    graph.view_start = s;
    view_changed(graph, graph.view_start, n > total ? total : n);
}

bool graph_press(Graph& graph, int x, int y, unsigned button) {
    if (!graph.visible || !widget_contains(graph, x, y)) return false;
    if (!graph.enabled) return false;
    // Any button pressed inside takes the focus, even one that is then reported as unused.
    set_focused(graph, true);
    int pw = plot_width(graph);
    double centre = 0;
    if (pw > 0) {
        centre = static_cast<double>(x - graph.left - graph.gutter) / pw;
        // A press in the gutter or the right margin zooms about the nearer edge.
        centre = std::clamp(centre, 0.0, 1.0);
    }
    switch (button) {
        case 4:
            zoom(graph, 0.8, centre);
            return true;
        case 5:
            zoom(graph, 1.25, centre);
            return true;
        case 1:
            graph.drag_x = x;
            // The motions that follow measure from this start and from drag_x.
            graph.drag_view_start = graph.view_start;
            graph.dragging = true;
            return true;
        default:
            return false;
    }
}

void graph_motion(Graph& graph, int x, int y) {
    // A motion to the same place raises nothing, so it costs no redraw.
    if (!graph.hovering || graph.hover_x != x || graph.hover_y != y) {
        mark_changed(graph);
        graph.overlay_generation = graph.generation;
    }
    graph.hovering = true;
    graph.hover_x = x;
    graph.hover_y = y;
    if (!graph.dragging) return;
    mark_content_changed(graph);
    double total = total_points(graph);
    double v = visible_count(graph);
    // Measured from where the press was, not from the last motion, so rounding does not add up and
    // a drag past the end comes back in step with the pointer.
    double s = (graph.drag_x - x) / slot_width(graph) + graph.drag_view_start;
    s = std::min(s, std::max(total - v, 0.0));
    s = std::max(s, 0.0);
    graph.view_start = s;
    view_changed(graph, graph.view_start, v);
}

bool graph_leave(Graph& graph) {
    if (!graph.hovering) return false;
    mark_changed(graph);
    graph.overlay_generation = graph.generation;
    graph.hovering = false;
    return true;
}

bool graph_release(Graph& graph, unsigned button) {
    // The position is not asked for, so a drag can also end outside the graph.
    if (button != 1 || !graph.dragging) return false;
    graph.dragging = false;
    return true;
}

bool graph_key(Graph& graph, unsigned long keysym) {
    if (!graph.focused || !graph.enabled) return false;
    double total = total_points(graph);
    double v = visible_count(graph);
    // A tenth of the view, so arrow keys move less when zoomed in.
    double step = 0.1 * v;
    switch (keysym) {
        case 0x2b:  // plus
        case 0x3d:  // equal
            zoom(graph, 0.8, 0.5);
            return true;
        case 0x2d:  // minus
            zoom(graph, 1.25, 0.5);
            return true;
        case 0x72:    // r
        case 0x52:    // R
        case 0xff50:  // Home
            mark_content_changed(graph);
            graph.view_start = 0;
            graph.view_count = total;
            view_changed(graph, 0, total);
            return true;
        case 0xff51:  // Left
            mark_content_changed(graph);
            graph.view_start = std::max(graph.view_start - step, 0.0);
            view_changed(graph, graph.view_start, v);
            return true;
        case 0xff53:  // Right
            mark_content_changed(graph);
            // The last start keeps the view full; when all points show it is 0.
            graph.view_start = std::min(graph.view_start + step, std::max(total - v, 0.0));
            view_changed(graph, graph.view_start, v);
            return true;
        default:
            return false;
    }
}

void mark_content_changed(Graph& graph) {
    // First, since the lines below copy the number it has just raised.
    mark_changed(graph);
    graph.content_generation = graph.generation;
    // The read-out shows the values under the pointer.
    if (graph.hovering) graph.overlay_generation = graph.generation;
}

uint64_t graph_generation(const Graph& graph) {
    return graph.generation;
}

uint64_t graph_content_generation(const Graph& graph) {
    // The larger of the two, so a change to all parts also outdates the content.
    return std::max(graph.content_generation, graph.all_parts_generation);
}

uint64_t graph_panel_generation(const Graph& graph) {
    return graph.all_parts_generation;
}

uint64_t graph_overlay_generation(const Graph& graph) {
    return std::max(graph.overlay_generation, graph.all_parts_generation);
}

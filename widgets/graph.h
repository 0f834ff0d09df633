// A plot of line, OHLC and candlestick series with a zoomable view window
// and a crosshair read-out.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "render/rect.h"
#include "render/render_mode.h"
#include "widgets/widget.h"

struct Candle {
    double open, high, low, close;
};

struct Series {
    std::string name;
    Rgb colour;
    int kind = 0;  // 0 line, 1 OHLC bars, other candlesticks
    std::vector<double> values;
    std::vector<Candle> candles;
    Rgb up_rgb{0, 150, 0};
    Rgb down_rgb{200, 30, 30};
};

// What the content draws, laid out: drawn from it, and compared with the
// last one drawn to tell where the next drawing differs.
struct GraphLook {
    struct Layout {
        Rect area;
        int px = 0, pw = 0, py = 0, ph = 0;
        double ymin = 0, ymax = 0;
        unsigned long background = 0, grid = 0, axis = 0, text = 0;
        Font font = 0;
        bool lines_only = true;  // no bars, whose drawing it does not follow
        std::vector<int> tick_ys;
        std::vector<std::string> tick_labels;
        std::vector<unsigned long> series_pixels;
        bool operator==(const Layout&) const = default;
    } layout;
    std::vector<std::vector<XPoint>> lines;  // one per line series
    std::vector<int> label_xs;               // where each x label and its tick are
    std::vector<std::string> x_labels;
    std::vector<std::string> legends;
    bool drawn = false;
    uint64_t generation = 0;  // of the content it was drawn at
};

struct Graph : WidgetBase {
    std::vector<Series> series;
    std::vector<std::string> x_labels;
    double view_start = 0;
    double view_count = 0;
    bool auto_range = true;
    double y_min = 0;
    double y_max = 1;
    int min_gutter = 56;
    int gutter = 56;
    int x_label_band = 20;
    bool dragging = false;
    int drag_x = 0;
    double drag_view_start = 0;
    bool hovering = false;
    int hover_x = 0;
    int hover_y = 0;
    Rgb background_rgb;
    Rgb grid_rgb;
    Rgb axis_rgb;
    std::function<void(double, double)> on_view_change;
    // Raised with every change but a hover's; the content stays kept while
    // it stands. Derived by the last draw: the panel drawn smooth.
    uint64_t content_generation = 0;
    bool panel_smooth = false;
    // Raised by a change of the hover, and of the content while hovered:
    // away from the pointer the overlay draws the border alone.
    uint64_t overlay_generation = 0;
    GraphLook drawn;  // as the content was last drawn

    Graph(Display* display, int screen, Window window, GC gc, StyleRegistry* registry, int x, int y,
          int width, int height);
};

// Derived quantities.
int total_points(const Graph& graph);
double visible_count(const Graph& graph);
int plot_width(const Graph& graph);
double slot_width(const Graph& graph);
int point_x(const Graph& graph, int index);

void clear_series(Graph& graph);
void add_series(Graph& graph, const std::string& name, Rgb colour,
                const std::vector<double>& values);
void add_series(Graph& graph, Series series);
void set_view(Graph& graph, double first, double count);
void set_auto_range(Graph& graph, bool on);
// The value axis from y_min to y_max, whatever the values shown.
void set_fixed_range(Graph& graph, double y_min, double y_max);
void set_x_labels(Graph& graph, const std::vector<std::string>& labels);

void zoom(Graph& graph, double factor, double centre);
bool graph_press(Graph& graph, int x, int y, unsigned button);
void graph_motion(Graph& graph, int x, int y);
// The pointer left the window: the hover ends. True when it was on, so the
// crosshair may need to go.
bool graph_leave(Graph& graph);
bool graph_release(Graph& graph, unsigned button);
bool graph_key(Graph& graph, unsigned long keysym);

// Drawing.
std::pair<double, double> value_range(const Graph& graph);
double nice_step(double raw);
std::vector<double> tick_values(double ymin, double ymax);
std::string format_value(double v);
// The visible points whose x label is drawn, in a plot plot_width pixels wide.
std::vector<int> x_label_points(const Graph& graph, int plot_width);
// The graph's drawing, added to out for its caller to play.
void draw_graph(Graph& graph, DrawList& out);
// The three parts of draw_graph: the panel; all it holds, which a frame
// keeps on the server while graph_content_generation stands (see
// graph_content_part); then the crosshair with its read-out, and the border.
void draw_graph_panel(Graph& graph, DrawList& out);
void draw_graph_content(Graph& graph, DrawList& out);
void draw_graph_overlay(Graph& graph, DrawList& out);
// The content as a part of a frame over area, kept: when only its lines, x
// labels and legends moved, it says where (otherwise all of it may change),
// from the one layout it then draws.
FramePart graph_content_part(Graph& graph, const Rect& area);
// The generations of all it draws, of all but the crosshair and its
// read-out, and of the panel.
uint64_t graph_generation(const Graph& graph);
uint64_t graph_content_generation(const Graph& graph);
uint64_t graph_panel_generation(const Graph& graph);
// Of the crosshair with its read-out and the border.
uint64_t graph_overlay_generation(const Graph& graph);
// After a change to what the content draws from, such as a series edited
// in place.
void mark_content_changed(Graph& graph);

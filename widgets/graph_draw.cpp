#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <vector>

#include "render/render_mode.h"
#include "render/shapes.h"
#include "widgets/graph.h"

namespace {

// Truncation toward zero that stays defined for values outside int (a fixed
// range of zero height gives infinities).
int trunc_int(double v) {
    if (std::isnan(v)) return 0;
    if (v >= static_cast<double>(INT_MAX)) return INT_MAX;
    if (v <= static_cast<double>(INT_MIN)) return INT_MIN;
    return static_cast<int>(v);
}

short to_short(int v) {
    return static_cast<short>(std::clamp(v, SHRT_MIN, SHRT_MAX));
}

struct Plot {
    double ymin, ymax, range;
    int px, pw, py, ph, pr, pb;
    int top;
    int y(double v) const { return top + 6 + trunc_int((ymax - v) / range * ph); }
};

struct VisibleRange {
    int first, end;
};

VisibleRange visible_range(const Graph& graph) {
    double v = visible_count(graph);
    return {trunc_int(std::floor(graph.view_start)), trunc_int(std::ceil(graph.view_start + v))};
}

std::string legend_text(const Series& s) {
    std::string text = s.name;
    if (s.kind == 0) {
        if (!s.values.empty()) text.append(" ").append(format_value(s.values.back()));
    } else if (!s.candles.empty()) {
        text.append(" ").append(format_value(s.candles.back().close));
    }
    return text;
}

}  // namespace

std::pair<double, double> value_range(const Graph& graph) {
    if (!graph.auto_range) return {graph.y_min, graph.y_max};
    VisibleRange vis = visible_range(graph);
    double lo = 1e300, hi = -1e300;
    for (const Series& s : graph.series) {
        for (int i = std::max(vis.first, 0); i < vis.end; ++i) {
            if (s.kind == 0) {
                if (i >= static_cast<int>(s.values.size())) break;
                lo = std::min(lo, s.values[i]);
                hi = std::max(hi, s.values[i]);
            } else {
                if (i >= static_cast<int>(s.candles.size())) break;
                lo = std::min(lo, s.candles[i].low);
                hi = std::max(hi, s.candles[i].high);
            }
        }
    }
    if (hi < lo) return {0, 1};
    double pad = (hi - lo) * 0.06 + 1e-9;
    return {lo - pad, hi + pad};
}

double nice_step(double raw) {
    double b = std::pow(10.0, std::floor(std::log10(raw)));
    double r = raw / b;
    if (r < 1.5) return b;
    if (r < 3.5) return 2 * b;
    if (r < 7.5) return 5 * b;
    return 10 * b;
}

std::vector<double> tick_values(double ymin, double ymax) {
    std::vector<double> ticks;
    double step = nice_step((ymax - ymin) / 6);
    if (!(step > 0) || !std::isfinite(step) || !std::isfinite(ymin)) return ticks;
    // std::ceil keeps the sign, so a start just below zero becomes -0.
    for (double t = std::ceil(ymin / step) * step; t <= ymax; t += step) {
        if (!ticks.empty() && t <= ticks.back()) break;  // step below the precision of t
        ticks.push_back(t);
    }
    return ticks;
}

std::string format_value(double v) {
    char buf[64];
    int n = snprintf(buf, sizeof buf, "%.2f", v);
    std::string text;
    if (n >= static_cast<int>(sizeof buf)) {
        text.resize(static_cast<size_t>(n) + 1);
        snprintf(text.data(), text.size(), "%.2f", v);
        text.resize(static_cast<size_t>(n));
    } else {
        text.assign(buf, n > 0 ? static_cast<size_t>(n) : 0);
    }
    while (!text.empty() && text.back() == '0')
        text.pop_back();
    if (!text.empty() && text.back() == '.') text.pop_back();
    return text;
}

std::vector<int> x_label_points(const Graph& graph, int plot_width) {
    // Thinned so that labels stay about 90 pixels apart. Only points with a
    // label count: a label on every tenth point must not be thinned as if
    // every point had one.
    VisibleRange vis = visible_range(graph);
    const int last = std::min(vis.end, static_cast<int>(graph.x_labels.size()));
    std::vector<int> labelled;
    for (int i = std::max(vis.first, 0); i < last; ++i)
        if (!graph.x_labels[static_cast<size_t>(i)].empty()) labelled.push_back(i);
    const size_t fit = plot_width < 180 ? 1 : static_cast<size_t>(plot_width / 90);
    const size_t stride = std::max<size_t>((labelled.size() + fit - 1) / fit, 1);
    std::vector<int> shown;
    for (size_t k = 0; k < labelled.size(); k += stride)
        shown.push_back(labelled[k]);
    return shown;
}

namespace {

void draw_content(Graph& graph) {
    if (!graph.visible) return;
    Display* d = graph.display;
    Window w = graph.window;
    GC gc = graph.gc;
    Style style = widget_style(graph);
    unsigned long background = widget_pixel(graph, graph.background_rgb);
    unsigned long grid = widget_pixel(graph, graph.grid_rgb);
    unsigned long axis = widget_pixel(graph, graph.axis_rgb);

    XSetForeground(d, gc, background);

    // Points of a fractional view and long texts reach past the panel; nothing
    // outside the widget repaints what they would leave there.
    clip_widget_drawing(graph, graph.left, graph.top, graph.right, graph.bottom);

    Plot plot{};
    std::tie(plot.ymin, plot.ymax) = value_range(graph);
    plot.range = plot.ymax - plot.ymin;
    plot.top = graph.top;
    std::vector<double> ticks = tick_values(plot.ymin, plot.ymax);
    std::vector<std::string> tick_labels;
    int widest = 0;
    for (double t : ticks) {
        tick_labels.push_back(format_value(t));
        widest = std::max(widest, measure_text(style, tick_labels.back()));
    }

    int width = graph.right - graph.left;
    int gutter = std::max(graph.min_gutter, 14 + widest);
    if (width / 3 < gutter) gutter = std::max(width / 3, graph.min_gutter);
    graph.gutter = gutter;
    plot.px = graph.left + gutter;
    plot.pw = width - gutter - 8;
    plot.py = graph.top + 6;
    plot.ph = (graph.bottom - graph.top) - graph.x_label_band - 12;
    plot.pr = plot.px + plot.pw;
    plot.pb = plot.py + plot.ph;

    for (size_t k = 0; k < ticks.size(); ++k) {
        int y = plot.y(ticks[k]);
        XSetForeground(d, gc, grid);
        XDrawLine(d, w, gc, plot.px, y, plot.pr, y);
        const std::string& label = tick_labels[k];
        draw_widget_text(graph, style, plot.px - measure_text(style, label) - 6, y + 4, label);
    }

    VisibleRange vis = visible_range(graph);
    double slot = slot_width(graph);
    for (const Series& s : graph.series) {
        unsigned long colour = widget_pixel(graph, s.colour);
        unsigned long up = widget_pixel(graph, s.up_rgb);
        unsigned long down = widget_pixel(graph, s.down_rgb);
        if (s.kind == 0) {
            std::vector<XPoint> points;
            for (int i = vis.first; i < vis.end; ++i) {
                if (i < 0) continue;
                if (i >= static_cast<int>(s.values.size())) break;
                points.push_back(
                    XPoint{to_short(point_x(graph, i)), to_short(plot.y(s.values[i]))});
            }
            if (points.size() >= 2) {
                XGCValues values;
                XSetForeground(d, gc, colour);
                values.line_width = 2;
                XChangeGC(d, gc, GCLineWidth, &values);
                XDrawLines(d, w, gc, points.data(), static_cast<int>(points.size()),
                           CoordModeOrigin);
                values.line_width = 1;
                XChangeGC(d, gc, GCLineWidth, &values);
            }
            continue;
        }
        int body = std::max(trunc_int(slot * 0.6), 1);
        for (int i = vis.first; i < vis.end; ++i) {
            if (i < 0) continue;
            if (i >= static_cast<int>(s.candles.size())) break;
            const Candle& c = s.candles[i];
            int x = point_x(graph, i);
            XSetForeground(d, gc, c.close >= c.open ? up : down);
            XDrawLine(d, w, gc, x, plot.y(c.high), x, plot.y(c.low));
            if (s.kind == 1) {
                int tick = std::max(trunc_int(slot * 0.35), 1);
                XDrawLine(d, w, gc, x - tick, plot.y(c.open), x, plot.y(c.open));
                XDrawLine(d, w, gc, x, plot.y(c.close), x + tick, plot.y(c.close));
            } else {
                int a = trunc_int((plot.ymax - std::max(c.open, c.close)) / plot.range * plot.ph);
                int h =
                    trunc_int((plot.ymax - std::min(c.open, c.close)) / plot.range * plot.ph) - a;
                h = std::max(h, 1);
                XFillRectangle(d, w, gc, x - body / 2, graph.top + 6 + a,
                               static_cast<unsigned>(body), static_cast<unsigned>(h));
            }
        }
    }

    XSetForeground(d, gc, axis);
    XDrawLine(d, w, gc, plot.px, plot.pb, plot.pr, plot.pb);

    for (int i : x_label_points(graph, plot.pw)) {
        int x = point_x(graph, i);
        // Drawn in whatever foreground is current: axis first, text after a label.
        XDrawLine(d, w, gc, x, plot.pb, x, plot.pb + 4);
        const std::string& label = graph.x_labels[i];
        draw_widget_text(graph, style, x - measure_text(style, label) / 2, plot.pb + 16, label);
    }

    XSetForeground(d, gc, axis);
    XDrawRectangle(d, w, gc, plot.px, plot.py, static_cast<unsigned>(plot.pw),
                   static_cast<unsigned>(plot.ph));

    int legend_y = graph.top + 22;
    for (const Series& s : graph.series) {
        XGCValues values;
        XSetForeground(d, gc, widget_pixel(graph, s.colour));
        values.line_width = 2;
        XChangeGC(d, gc, GCLineWidth, &values);
        XDrawLine(d, w, gc, plot.px + 8, legend_y - 4, plot.px + 26, legend_y - 4);
        values.line_width = 1;
        XChangeGC(d, gc, GCLineWidth, &values);
        draw_widget_text(graph, style, plot.px + 32, legend_y, legend_text(s));
        legend_y += 16;
    }

    end_widget_clip(graph);
}

}  // namespace

void draw_graph_panel(Graph& graph) {
    if (!graph.visible) return;
    XSetForeground(graph.display, graph.gc, widget_pixel(graph, graph.background_rgb));
    last_panel_smooth = false;
    fill_panel(graph.display, graph.window, graph.gc, widget_style(graph), graph.background_rgb,
               true, 1.0, graph.left, graph.top, graph.right, graph.bottom, true);
    graph.panel_smooth = last_panel_smooth;
    last_panel_smooth = false;
}

void draw_graph_content(Graph& graph) {
    if (!graph.visible) return;
    draw_kept(graph.display, graph.window, graph_content_generation(graph),
              [&graph] { draw_content(graph); });
}

void draw_graph_overlay(Graph& graph) {
    if (!graph.visible) return;
    Display* d = graph.display;
    Window w = graph.window;
    GC gc = graph.gc;
    Style style = widget_style(graph);
    const int width = graph.right - graph.left;
    // Lines as wide as the content leaves them: the legend's end at 1.
    XGCValues line;
    line.line_width = graph.series.empty() ? 0 : 1;
    XChangeGC(d, gc, GCLineWidth, &line);
    if (graph.hovering) {
        unsigned long background = widget_pixel(graph, graph.background_rgb);
        unsigned long axis = widget_pixel(graph, graph.axis_rgb);
        // The plot as the content drew it.
        Plot plot{};
        std::tie(plot.ymin, plot.ymax) = value_range(graph);
        plot.range = plot.ymax - plot.ymin;
        plot.top = graph.top;
        plot.px = graph.left + graph.gutter;
        plot.pw = width - graph.gutter - 8;
        plot.py = graph.top + 6;
        plot.ph = (graph.bottom - graph.top) - graph.x_label_band - 12;
        plot.pr = plot.px + plot.pw;
        plot.pb = plot.py + plot.ph;
        const double slot = slot_width(graph);
        clip_widget_drawing(graph, graph.left, graph.top, graph.right, graph.bottom);
        if (graph.hovering && graph.hover_x >= plot.px && graph.hover_x <= plot.pr &&
            graph.hover_y >= plot.py && graph.hover_y <= plot.pb) {
            XGCValues values;
            values.line_style = LineOnOffDash;
            XChangeGC(d, gc, GCLineStyle, &values);
            XSetForeground(d, gc, axis);
            XDrawLine(d, w, gc, graph.hover_x, plot.py, graph.hover_x, plot.pb);
            XDrawLine(d, w, gc, plot.px, graph.hover_y, plot.pr, graph.hover_y);
            values.line_style = LineSolid;
            XChangeGC(d, gc, GCLineStyle, &values);

            int k = trunc_int(std::floor((graph.hover_x - plot.px) / slot + graph.view_start));
            std::string text;
            if (k >= 0 && k < static_cast<int>(graph.x_labels.size())) text = graph.x_labels[k];
            double under = plot.ymax - static_cast<double>(graph.hover_y - graph.top - 6) /
                                           plot.ph * plot.range;
            text.append("  v=").append(format_value(under));
            for (const Series& s : graph.series) {
                if (s.kind == 0) {
                    if (k >= 0 && k < static_cast<int>(s.values.size())) {
                        text.append("  ").append(s.name).append(" ").append(
                            format_value(s.values[k]));
                    }
                } else if (k >= 0 && k < static_cast<int>(s.candles.size())) {
                    const Candle& c = s.candles[k];
                    text.append("  O ").append(format_value(c.open));
                    text.append(" H ").append(format_value(c.high));
                    text.append(" L ").append(format_value(c.low));
                    text.append(" C ").append(format_value(c.close));
                }
            }
            int tw = measure_text(style, text);
            int bx = std::min(graph.hover_x + 12, plot.pr - tw - 10);
            XSetForeground(d, gc, background);
            XFillRectangle(d, w, gc, bx, graph.top + 12, static_cast<unsigned>(tw + 8), 16);
            XSetForeground(d, gc, axis);
            XDrawRectangle(d, w, gc, bx, graph.top + 12, static_cast<unsigned>(tw + 8), 16);
            draw_widget_text(graph, style, bx + 4, graph.top + 24, text);
        }
        end_widget_clip(graph);
    }

    XSetForeground(d, gc, style.border_pixel);
    // The smooth panel already carries its border.
    if (!graph.panel_smooth)
        XDrawRectangle(d, w, gc, graph.left, graph.top, static_cast<unsigned>(width),
                       static_cast<unsigned>(graph.bottom - graph.top));
    flush_drawing(d);
}

void draw_graph(Graph& graph) {
    draw_graph_panel(graph);
    draw_graph_content(graph);
    draw_graph_overlay(graph);
}

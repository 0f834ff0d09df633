#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <vector>

#include <X11/Xutil.h>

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

// The thick series line as the rows of pixels it sets, learnt from a bitmap
// once its points have been drawn twice alike: wide lines are the server's
// dearest drawing, and a hover redraws the graph over the same points. The
// rows filled as rectangles set exactly the pixels the line would.
struct LineRuns {
    Display* display = nullptr;
    XGCValues line{};  // the width, cap and join of the line
    std::vector<XPoint> points;
    bool drawn_once = false;       // points met before; runs not learnt yet
    std::vector<XRectangle> runs;  // empty until learnt
};
LineRuns line_runs;

constexpr unsigned long line_values = GCLineWidth | GCLineStyle | GCCapStyle | GCJoinStyle;

bool same_line(const XGCValues& a, const XGCValues& b) {
    return a.line_width == b.line_width && a.line_style == b.line_style &&
           a.cap_style == b.cap_style && a.join_style == b.join_style;
}

bool same_points(const std::vector<XPoint>& a, const std::vector<XPoint>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].x != b[i].x || a[i].y != b[i].y) return false;
    return true;
}

// The line drawn into a bitmap covering the graph from the drawable's
// origin, read back as runs of set pixels; false when it cannot be read.
bool learn_runs(const Graph& graph, Drawable drawable, const XGCValues& line,
                const std::vector<XPoint>& points, std::vector<XRectangle>& runs) {
    Display* d = graph.display;
    const int w = graph.right, h = graph.bottom;
    if (w <= 0 || h <= 0 || w > SHRT_MAX || h > SHRT_MAX) return false;
    const Pixmap bitmap =
        XCreatePixmap(d, drawable, static_cast<unsigned>(w), static_cast<unsigned>(h), 1);
    XGCValues v = line;
    v.foreground = 0;
    GC gc = XCreateGC(d, bitmap, line_values | GCForeground, &v);
    XFillRectangle(d, bitmap, gc, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h));
    XSetForeground(d, gc, 1);
    const int top = std::max(graph.top, 0);
    XDrawLines(d, bitmap, gc, const_cast<XPoint*>(points.data()), static_cast<int>(points.size()),
               CoordModeOrigin);
    XImage* image = XGetImage(d, bitmap, 0, top, static_cast<unsigned>(w),
                              static_cast<unsigned>(h - top), 1, XYPixmap);
    XFreeGC(d, gc);
    XFreePixmap(d, bitmap);
    if (!image) return false;
    runs.clear();
    // Units of the bitmap that are all clear are skipped whole: the line
    // sets few of the pixels, and a unit holds the same pixels in any order.
    // A run like the one right above it extends that rectangle downwards.
    const int unit = std::max(image->bitmap_unit, 8);
    const int unit_bytes = unit / 8;
    std::vector<size_t> above, here;  // rectangles ending on the previous row
    for (int y = 0; y < h - top; ++y) {
        const unsigned char* row =
            reinterpret_cast<const unsigned char*>(image->data) + y * image->bytes_per_line;
        here.clear();
        size_t next_above = 0;
        auto add_run = [&](int x0, int x1) {
            while (next_above < above.size() && runs[above[next_above]].x < x0)
                ++next_above;
            if (next_above < above.size()) {
                XRectangle& r = runs[above[next_above]];
                if (r.x == x0 && r.width == x1 - x0) {
                    ++r.height;
                    here.push_back(above[next_above++]);
                    return;
                }
            }
            here.push_back(runs.size());
            runs.push_back({static_cast<short>(x0), static_cast<short>(y + top),
                            static_cast<unsigned short>(x1 - x0), 1});
        };
        int run_start = -1;
        for (int x0 = 0; x0 < w; x0 += unit) {
            bool clear = true;
            for (int k = 0; k < unit_bytes && clear; ++k)
                clear = row[x0 / 8 + k] == 0;
            for (int x = x0; x < std::min(x0 + unit, w); ++x) {
                const bool set = !clear && x >= graph.left && XGetPixel(image, x, y) != 0;
                if (set && run_start < 0) run_start = x;
                if (!set && run_start >= 0) {
                    add_run(run_start, x);
                    run_start = -1;
                }
                if (clear && run_start < 0) break;
            }
        }
        if (run_start >= 0) add_run(run_start, w);
        above.swap(here);
    }
    XDestroyImage(image);
    return true;
}

// The polyline as XDrawLines draws it through gc, in gc's foreground, within
// the graph's rectangle (the clip the caller has set).
void draw_thick_line(const Graph& graph, Drawable drawable, GC gc,
                     const std::vector<XPoint>& points) {
    Display* d = graph.display;
    XGCValues now{};
    const bool plain =
        XGetGCValues(d, gc, line_values | GCFunction | GCFillStyle | GCPlaneMask, &now) &&
        now.function == GXcopy && now.fill_style == FillSolid && now.plane_mask == AllPlanes;
    LineRuns& r = line_runs;
    const bool same = r.display == d && same_line(r.line, now) && same_points(r.points, points);
    if (plain && same && !r.runs.empty()) {
        XFillRectangles(d, drawable, gc, r.runs.data(), static_cast<int>(r.runs.size()));
        return;
    }
    if (plain && same && r.drawn_once && learn_runs(graph, drawable, now, points, r.runs)) {
        XFillRectangles(d, drawable, gc, r.runs.data(), static_cast<int>(r.runs.size()));
        return;
    }
    XDrawLines(d, drawable, gc, const_cast<XPoint*>(points.data()), static_cast<int>(points.size()),
               CoordModeOrigin);
    r = LineRuns{d, now, points, plain, {}};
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

void draw_graph(Graph& graph) {
    if (!graph.visible) return;
    Display* d = graph.display;
    Window w = graph.window;
    GC gc = graph.gc;
    Style style = widget_style(graph);
    unsigned long background = widget_pixel(graph, graph.background_rgb);
    unsigned long grid = widget_pixel(graph, graph.grid_rgb);
    unsigned long axis = widget_pixel(graph, graph.axis_rgb);

    XSetForeground(d, gc, background);
    fill_panel(d, w, gc, style, graph.background_rgb, true, 1.0, graph.left, graph.top, graph.right,
               graph.bottom, true);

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
                draw_thick_line(graph, w, gc, points);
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
        double under =
            plot.ymax - static_cast<double>(graph.hover_y - graph.top - 6) / plot.ph * plot.range;
        text.append("  v=").append(format_value(under));
        for (const Series& s : graph.series) {
            if (s.kind == 0) {
                if (k >= 0 && k < static_cast<int>(s.values.size())) {
                    text.append("  ").append(s.name).append(" ").append(format_value(s.values[k]));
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

    XSetForeground(d, gc, style.border_pixel);
    if (last_panel_smooth) {
        // The smooth panel already carries its border.
        last_panel_smooth = false;
    } else {
        XDrawRectangle(d, w, gc, graph.left, graph.top, static_cast<unsigned>(width),
                       static_cast<unsigned>(graph.bottom - graph.top));
    }
    flush_drawing(d);
}

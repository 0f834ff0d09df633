/*
 * Lays a graph out, draws it as panel, content and overlay, and works out which places of the
 * content differ from its last drawing. graph_look computes a GraphLook, draw_content turns it
 * into commands and stores it in graph.drawn, and content_changes compares the next look with the
 * stored one. The layout also sets graph.gutter, which the overlay and the point positions read,
 * so the content has to be laid out before the overlay is drawn.
 */
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <vector>

#include "render/render_mode.h"
#include "widgets/graph.h"

namespace {

// Truncation toward zero that stays defined for values outside int (a fixed
// range of zero height gives infinities).
int trunc_int(double v) {
    // Tested first because NaN fails both comparisons below and would reach the cast, which is
    // undefined for it.
    if (std::isnan(v)) return 0;
    if (v >= static_cast<double>(INT_MAX)) return INT_MAX;
    if (v <= static_cast<double>(INT_MIN)) return INT_MIN;
    return static_cast<int>(v);
}

// XPoint holds 16-bit coordinates. A point far outside stays at the limit on its own side instead
// of wrapping round to the other.
short to_short(int v) {
    return static_cast<short>(std::clamp(v, SHRT_MIN, SHRT_MAX));
}

// Pixel geometry and value range of one drawing; pr and pb are the right and bottom edges.
struct Plot {
    double ymin, ymax, range;
    int px, pw, py, ph, pr, pb;
    int top;
    // Values grow upward and pixels downward, so the distance is taken from ymax. With top 10, a
    // height of 168 and a range of 0 to 10, the value 5 lies at 10 + 6 + 84 = 100.
    int y(double v) const { return top + 6 + trunc_int((ymax - v) / range * ph); }
};

struct VisibleRange {
    int first, end;
};

// Rounded outward, so points half in view at either end are included: start 2.5 with 5 points
// gives 2 up to, not including, 8. Either end can lie outside the data, which the loops using it
// have to check.
VisibleRange visible_range(const Graph& graph) {
    double v = visible_count(graph);
    return {trunc_int(std::floor(graph.view_start)), trunc_int(std::ceil(graph.view_start + v))};
}

std::string legend_text(const Series& s) {
    std::string text = s.name;
    if (s.kind == 0) {
        // The last value of the whole series, not of the view, so scrolling leaves the legend
        // unchanged.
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
    // Start values no ordinary number can leave in place; if no point is seen, hi stays below lo
    // and the range becomes 0 to 1.
    double lo = 1e300, hi = -1e300;
    for (const Series& s : graph.series) {
        // Just the visible points count, so the value axis can change as the view moves.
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
    // Six percent of room on both sides: 0 to 100 becomes about -6 to 106. The tiny constant keeps
    // the range above zero when all values are equal.
    double pad = (hi - lo) * 0.06 + 1e-9;
    return {lo - pad, hi + pad};
}

// Rounds to 1, 2, 5 or 10 times a power of ten. A raw step of 18.7 has base 10 and ratio 1.87,
// which gives 20.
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
    // Aims at about six steps: -6 to 106 gives 112 / 6 = 18.7, so a step of 20 and ticks from 0 to
    // 100.
    double step = nice_step((ymax - ymin) / 6);
    // Written as a negation so that NaN is refused too. A range of zero height ends here with no
    // ticks.
    if (!(step > 0) || !std::isfinite(step) || !std::isfinite(ymin)) return ticks;
    // std::ceil keeps the sign, so a start just below zero becomes -0.
    for (double t = std::ceil(ymin / step) * step; t <= ymax; t += step) {
        // Without this the loop would never end once adding the step no longer changes t.
        if (!ticks.empty() && t <= ticks.back()) break;  // step below the precision of t
        ticks.push_back(t);
    }
    return ticks;
}

std::string format_value(double v) {
    char buf[64];
    int n = snprintf(buf, sizeof buf, "%.2f", v);
    std::string text;
    // snprintf returns the length it needed, so a huge value is formatted again into a string of
    // that size, with one more place for the terminator.
    if (n >= static_cast<int>(sizeof buf)) {
        text.resize(static_cast<size_t>(n) + 1);
        snprintf(text.data(), text.size(), "%.2f", v);
        text.resize(static_cast<size_t>(n));
    } else {
        text.assign(buf, n > 0 ? static_cast<size_t>(n) : 0);
    }
    // "1.50" becomes "1.5" and "100.00" becomes "100.", whose point goes next. The point stops the
    // loop before it can eat zeros of the whole number.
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
    // There may be fewer labels than points.
    const int last = std::min(vis.end, static_cast<int>(graph.x_labels.size()));
    std::vector<int> labelled;
    for (int i = std::max(vis.first, 0); i < last; ++i)
        if (!graph.x_labels[static_cast<size_t>(i)].empty()) labelled.push_back(i);
    // At least 1, also for a plot of no or negative width, since the next line divides by it.
    const size_t fit = plot_width < 180 ? 1 : static_cast<size_t>(plot_width / 90);
    // Rounded up, so no more than fit are shown: six labelled points in 236 pixels have fit 2 and
    // stride 3, which shows the first and the fourth.
    const size_t stride = std::max<size_t>((labelled.size() + fit - 1) / fit, 1);
    std::vector<int> shown;
    for (size_t k = 0; k < labelled.size(); k += stride)
        shown.push_back(labelled[k]);
    return shown;
}

namespace {

// How far a segment of a line two pixels wide may reach past its ends: a
// miter join of the sharpest angle the server still mitres (11 degrees).
constexpr int line_reach = 12;

// Rebuilds the geometry from a stored layout, so that laying out and drawing place values by the
// same formula.
Plot plot_of(const GraphLook::Layout& l, const Graph& graph) {
    Plot plot{};
    plot.ymin = l.ymin, plot.ymax = l.ymax, plot.range = l.ymax - l.ymin;
    plot.top = graph.top;
    plot.px = l.px, plot.pw = l.pw, plot.py = l.py, plot.ph = l.ph;
    plot.pr = l.px + l.pw, plot.pb = l.py + l.ph;
    return plot;
}

// Sets the gutter, as wide as the widest tick label needs.
GraphLook graph_look(Graph& graph, const Style& style) {
    // Everything the comparison of two drawings needs is settled here, before a command is made.
    GraphLook look;
    GraphLook::Layout& l = look.layout;
    l.area = {graph.left, graph.top, graph.right, graph.bottom};
    l.background = widget_pixel(graph, graph.background_rgb);
    l.grid = widget_pixel(graph, graph.grid_rgb);
    l.axis = widget_pixel(graph, graph.axis_rgb);
    l.text = style.text_pixel;
    l.font = style.font ? style.font->fid : 0;
    // The ticks depend on the range, the gutter on the widest tick label and the point positions
    // on the gutter, so the steps below must keep this order.
    std::tie(l.ymin, l.ymax) = value_range(graph);
    const std::vector<double> ticks = tick_values(l.ymin, l.ymax);
    int widest = 0;
    for (double t : ticks) {
        l.tick_labels.push_back(format_value(t));
        widest = std::max(widest, measure_text(style, l.tick_labels.back()));
    }
    int width = graph.right - graph.left;
    int gutter = std::max(graph.min_gutter, 14 + widest);
    // A wide label may take up to a third of the graph, but never pushes the gutter below its
    // minimum: at width 300 a label of 100 asks for 114 and gets 100.
    if (width / 3 < gutter) gutter = std::max(width / 3, graph.min_gutter);
    // Stored now because point_x and slot_width, called further down, read it from the graph.
    graph.gutter = gutter;
    l.px = graph.left + gutter;
    l.pw = width - gutter - 8;
    l.py = graph.top + 6;
    // A graph 200 high with a label band of 20 leaves 200 - 20 - 12 = 168.
    l.ph = (graph.bottom - graph.top) - graph.x_label_band - 12;
    const Plot plot = plot_of(l, graph);
    for (double t : ticks)
        l.tick_ys.push_back(plot.y(t));
    for (int i : x_label_points(graph, plot.pw)) {
        look.label_xs.push_back(point_x(graph, i));
        look.x_labels.push_back(graph.x_labels[i]);
    }
    const VisibleRange vis = visible_range(graph);
    for (const Series& s : graph.series) {
        // Three for each, so that colours are allocated in the same order always.
        for (Rgb c : {s.colour, s.up_rgb, s.down_rgb})
            l.series_pixels.push_back(widget_pixel(graph, c));
        look.legends.push_back(legend_text(s));
        if (s.kind != 0) {
            // Bars are not laid out as points, so a graph with any of them cannot be compared and
            // counts as changed all over.
            l.lines_only = false;
            continue;
        }
        // Added even if no point follows, so that the lines stay in step with the line series when
        // drawn.
        std::vector<XPoint>& points = look.lines.emplace_back();
        for (int i = std::max(vis.first, 0); i < vis.end; ++i) {
            if (i >= static_cast<int>(s.values.size())) break;
            points.push_back(XPoint{to_short(point_x(graph, i)), to_short(plot.y(s.values[i]))});
        }
    }
    look.drawn = true;
    return look;
}

bool same_point(const XPoint& a, const XPoint& b) {
    return a.x == b.x && a.y == b.y;
}

// Plays a look into commands and then stores it as the last one drawn. An empty look asks for a
// fresh layout.
void draw_content(Graph& graph, DrawList& out, GraphLook look) {
    if (!graph.visible) return;
    const Style style = widget_style(graph);
    if (!look.drawn) look = graph_look(graph, style);
    const GraphLook::Layout& l = look.layout;

    add_colour(out, l.background);

    // Points of a fractional view and long texts reach past the panel; nothing
    // outside the widget repaints what they would leave there.
    add_clip(out, {graph.left, graph.top, graph.right, graph.bottom});

    const Plot plot = plot_of(l, graph);
    for (size_t k = 0; k < l.tick_ys.size(); ++k) {
        const int y = l.tick_ys[k];
        add_colour(out, l.grid);
        add_line(out, plot.px, y, plot.pr, y);
        const std::string& label = l.tick_labels[k];
        // Right-aligned, ending 6 pixels before the plot; the 4 lowers the baseline so that the
        // text sits beside its grid line.
        add_text(out, style, plot.px - measure_text(style, label) - 6, y + 4, label);
    }

    VisibleRange vis = visible_range(graph);
    double slot = slot_width(graph);
    // Two counters over the layout: three pixels are passed for every series, a line just for
    // those of kind 0. They must advance as graph_look filled them.
    size_t pixel = 0, line = 0;
    for (const Series& s : graph.series) {
        const unsigned long colour = l.series_pixels[pixel];
        const unsigned long up = l.series_pixels[pixel + 1];
        const unsigned long down = l.series_pixels[pixel + 2];
        pixel += 3;
        if (s.kind == 0) {
            const std::vector<XPoint>& points = look.lines[line++];
            // A single point has no segment to draw.
            if (points.size() >= 2) {
                add_colour(out, colour);
                add_line_width(out, 2);
                add_lines(out, points);
                // Put back at once, because the bars, ticks and frame after it are drawn with the
                // current width.
                add_line_width(out, 1);
            }
            continue;
        }
        // Six tenths of a slot, at least one pixel so that crowded candles stay visible: a slot of
        // 39.33 gives 23.
        int body = std::max(trunc_int(slot * 0.6), 1);
        for (int i = vis.first; i < vis.end; ++i) {
            // The view may start before the first point.
            if (i < 0) continue;
            if (i >= static_cast<int>(s.candles.size())) break;
            const Candle& c = s.candles[i];
            int x = point_x(graph, i);
            // A candle that closes where it opened takes the rising colour.
            add_colour(out, c.close >= c.open ? up : down);
            add_line(out, x, plot.y(c.high), x, plot.y(c.low));
            if (s.kind == 1) {
                int tick = std::max(trunc_int(slot * 0.35), 1);
                add_line(out, x - tick, plot.y(c.open), x, plot.y(c.open));
                add_line(out, x, plot.y(c.close), x + tick, plot.y(c.close));
            } else {
                int a = trunc_int((plot.ymax - std::max(c.open, c.close)) / plot.range * plot.ph);
                int h =
                    trunc_int((plot.ymax - std::min(c.open, c.close)) / plot.range * plot.ph) - a;
                // Equal open and close would give a body of no height; one pixel keeps it visible.
                h = std::max(h, 1);
                add_fill_rect(out, x - body / 2, graph.top + 6 + a, body, h);
            }
        }
    }

    add_colour(out, l.axis);
    add_line(out, plot.px, plot.pb, plot.pr, plot.pb);

    for (size_t k = 0; k < look.label_xs.size(); ++k) {
        const int x = look.label_xs[k];
        // Drawn in whatever foreground is current: axis first, text after a label.
        add_line(out, x, plot.pb, x, plot.pb + 4);
        const std::string& label = look.x_labels[k];
        add_text(out, style, x - measure_text(style, label) / 2, plot.pb + 16, label);
    }

    // Set again, since the label texts may have left another colour.
    add_colour(out, l.axis);
    add_outline_rect(out, plot.px, plot.py, plot.pw, plot.ph);

    // content_changes computes the same rows, 22 below the top and 16 apart, to find a changed
    // legend; the two must agree.
    int legend_y = graph.top + 22;
    for (size_t k = 0; k < graph.series.size(); ++k) {
        add_colour(out, l.series_pixels[3 * k]);
        add_line_width(out, 2);
        add_line(out, plot.px + 8, legend_y - 4, plot.px + 26, legend_y - 4);
        add_line_width(out, 1);
        add_text(out, style, plot.px + 32, legend_y, look.legends[k]);
        legend_y += 16;
    }

    add_unclip(out);
    // Recorded with the look, so that the next comparison can tell without a layout that nothing
    // changed.
    look.generation = graph_content_generation(graph);
    graph.drawn = std::move(look);
}

}  // namespace

void draw_graph_panel(Graph& graph, DrawList& out) {
    if (!graph.visible) return;
    add_colour(out, widget_pixel(graph, graph.background_rgb));
    // The address of panel_smooth goes along to receive whether the panel came out smooth; the
    // overlay's border depends on it.
    add_panel(out, widget_style(graph), graph.background_rgb, true, 1.0,
              {graph.left, graph.top, graph.right, graph.bottom}, true, &graph.panel_smooth);
}

namespace {

// Every place apart draws the content again, which costs more than the
// pixels of their bound: past most, the rectangles from first on become
// their bound. The line's, the labels' and the legends' are bound apart,
// since they lie apart.
void bound_many(std::vector<Rect>& rects, size_t first, size_t most) {
    // With most at 8, eight rectangles stay apart and nine become one.
    if (rects.size() - first <= most) return;
    Rect all;
    for (size_t i = first; i < rects.size(); ++i)
        all = bound(all, rects[i]);
    // The rectangles before first belong to groups already finished and stay as they are.
    rects.resize(first);
    rects.push_back(all);
}

// Where the content's next drawing can differ from its last, when only its
// lines, x labels and legends moved: false when anything else did (or it was
// never drawn), and all of it may. The look it laid out to know is left in now
// (none when nothing changed).
bool content_changes(Graph& graph, std::vector<Rect>& out, GraphLook& now) {
    out.clear();
    now = GraphLook{};
    if (!graph.visible) return false;
    // Nothing it draws has changed since (a motion, say).
    if (graph.drawn.drawn && graph.drawn.generation == graph_content_generation(graph)) return true;
    const Style style = widget_style(graph);
    // Laid out before the tests that can give up, so that the drawing can use this look either
    // way.
    now = graph_look(graph, style);
    if (!graph.drawn.drawn) return false;
    const GraphLook& was = graph.drawn;
    // The loops below pair lines and legends by index, which needs equal counts on both sides. A
    // moved axis, tick or colour makes the layouts differ and ends the comparison.
    if (!now.layout.lines_only || !(now.layout == was.layout) ||
        now.lines.size() != was.lines.size() || now.legends.size() != was.legends.size())
        return false;
    const Rect area = now.layout.area;
    Rect run;  // changed segments next to each other, as one
    // Ends the current run of changed segments and keeps it, cut to the graph; with no run open it
    // does nothing.
    auto close_run = [&] {
        if (!run.empty()) out.push_back(intersect(run, area));
        run = {};
    };
    for (size_t s = 0; s < now.lines.size(); ++s) {
        const std::vector<XPoint>& a = was.lines[s];
        const std::vector<XPoint>& b = now.lines[s];
        // A segment, from point j to j + 1, that only one of them has (a
        // line that grew or shrank) changed as much as a moved one.
        auto has = [](const std::vector<XPoint>& line, size_t j) { return j + 1 < line.size(); };
        // Runs to the end of the longer line. Points are paired by index, so a scrolled line
        // differs nearly everywhere.
        for (size_t j = 0; has(a, j) || has(b, j); ++j) {
            if (has(a, j) && has(b, j) && same_point(a[j], b[j]) &&
                same_point(a[j + 1], b[j + 1])) {
                close_run();
                continue;
            }
            Rect r;
            // Both the old and the new place are needed: one to clear, the other to draw.
            for (const std::vector<XPoint>* line : {&a, &b})
                if (has(*line, j))
                    for (const XPoint& p : {(*line)[j], (*line)[j + 1]})
                        r = bound(r, Rect{p.x, p.y, p.x + 1, p.y + 1});
            // Widened because the thick line's joins reach past its points.
            run = bound(run, grown(r, line_reach));
        }
        // Closed between series, so that the end of one line is not joined to the start of the
        // next.
        close_run();
    }
    bound_many(out, 0, 8);
    // Where the labels' rectangles begin, so that binding them leaves those of the lines alone.
    const size_t labels = out.size();
    // An x label that moved or changed, with its tick, where it was and is:
    // as far as any glyph of the font reaches.
    const int pb = now.layout.py + now.layout.ph;
    // Repeats the placing in draw_content: text centred on x with its baseline at pb + 16, and a
    // tick from pb to pb + 4, whose box ends at pb + 5. If that placing changes, this has to
    // follow.
    auto label_box = [&](int x, const std::string& text) {
        const int width = measure_text(style, text), left = x - width / 2;
        const XCharStruct* b = style.font ? &style.font->max_bounds : nullptr;
        const Rect glyphs =
            text.empty() || !b
                ? Rect{}
                : Rect{left + std::min(0, int{b->lbearing}), pb + 16 - b->ascent,
                       left + width + std::max(0, int{b->rbearing}), pb + 16 + b->descent};
        return intersect(grown(bound(glyphs, Rect{x, pb, x + 1, pb + 5}), 1), area);
    };
    // Up to the longer row, so that labels which vanished or appeared are covered too.
    for (size_t k = 0; k < std::max(now.label_xs.size(), was.label_xs.size()); ++k) {
        const bool in_now = k < now.label_xs.size(), in_was = k < was.label_xs.size();
        if (in_now && in_was && now.label_xs[k] == was.label_xs[k] &&
            now.x_labels[k] == was.x_labels[k])
            continue;
        for (const Rect& r : {in_was ? label_box(was.label_xs[k], was.x_labels[k]) : Rect{},
                              in_now ? label_box(now.label_xs[k], now.x_labels[k]) : Rect{}})
            if (!r.empty()) out.push_back(r);
    }
    // The labels lie in one row.
    bound_many(out, labels, 1);
    const size_t legends = out.size();
    const int ascent = style.font ? style.font->ascent : 0;
    const int descent = style.font ? style.font->descent : 0;
    for (size_t k = 0; k < now.legends.size(); ++k) {
        // The coloured stroke before the text is left out: its colour is part of the layout, which
        // was found equal above.
        if (now.legends[k] == was.legends[k]) continue;
        const int y = graph.top + 22 + 16 * static_cast<int>(k);
        // Begins a pixel before the text at px + 32 and runs to the right edge, which covers both
        // the old text and the new, whatever their lengths.
        out.push_back(
            intersect(Rect{now.layout.px + 31, y - ascent - 1, area.x1, y + descent + 1}, area));
    }
    // So do the legends, in one column.
    bound_many(out, legends, 1);
    return true;
}

}  // namespace

void draw_graph_content(Graph& graph, DrawList& out) {
    // A hidden graph forgets its last look, so when it is shown again all of it counts as changed.
    if (!graph.visible) graph.drawn = GraphLook{};
    draw_content(graph, out, GraphLook{});
}

FramePart graph_content_part(Graph& graph, const Rect& area) {
    // The generation is read as the part is described, like the changes worked out below, so both
    // speak of the same state.
    FramePart part{area, graph_content_generation(graph), {}, Rect{}};
    part.kept = true;
    GraphLook now;
    // Has to come before the look is moved into the drawing below. When nothing changed the look
    // is empty, and a drawing asked for all the same lays out its own.
    part.changes_known = content_changes(graph, part.changes, now);
    // The graph is held by reference and must outlive the part; the look is held by value.
    part.draw = [&graph, now = std::move(now)] {
        if (!graph.visible) {
            graph.drawn = GraphLook{};
            return;
        }
        draw_kept(graph.display, graph.window, graph_content_generation(graph), [&] {
            // The look is passed on as a copy, so running this drawing more than once finds it
            // intact.
            draw_described(graph.display, graph.window, graph.gc,
                           [&](DrawList& out) { draw_content(graph, out, now); });
        });
    };
    return part;
}

void draw_graph_overlay(Graph& graph, DrawList& out) {
    if (!graph.visible) return;
    Style style = widget_style(graph);
    const int width = graph.right - graph.left;
    // Lines as wide as the content leaves them: the legend's end at 1.
    add_line_width(out, graph.series.empty() ? 0 : 1);
    if (graph.hovering) {
        unsigned long background = widget_pixel(graph, graph.background_rgb);
        unsigned long axis = widget_pixel(graph, graph.axis_rgb);
        // The plot as the content drew it.
        Plot plot{};
        // The same range, gutter and margins as in graph_look; a change there has to be made here
        // too, or the crosshair would no longer fit the plot.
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
        add_clip(out, {graph.left, graph.top, graph.right, graph.bottom});
        // In the gutter or below the axis the pointer gets no crosshair and no read-out.
        if (graph.hovering && graph.hover_x >= plot.px && graph.hover_x <= plot.pr &&
            graph.hover_y >= plot.py && graph.hover_y <= plot.pb) {
            add_line_style(out, LineOnOffDash);
            add_colour(out, axis);
            add_line(out, graph.hover_x, plot.py, graph.hover_x, plot.pb);
            add_line(out, plot.px, graph.hover_y, plot.pr, graph.hover_y);
            // Back to solid before the box and the border are drawn.
            add_line_style(out, LineSolid);

            // The reverse of point_x: with the plot starting at 66, slots of 39.33 and view start
            // 2, x = 150 is 2.13 slots in, so 4.13 and point 4.
            int k = trunc_int(std::floor((graph.hover_x - plot.px) / slot + graph.view_start));
            std::string text;
            if (k >= 0 && k < static_cast<int>(graph.x_labels.size())) text = graph.x_labels[k];
            // The reverse of Plot::y: at y = 100 with top 10, height 168 and a range of 0 to 10,
            // it is 10 - 84 / 168 * 10 = 5.
            double under = plot.ymax - static_cast<double>(graph.hover_y - graph.top - 6) /
                                           plot.ph * plot.range;
            text.append("  v=").append(format_value(under));
            for (const Series& s : graph.series) {
                if (s.kind == 0) {
                    // The pointer can lie past the end of a short series, which then adds nothing
                    // to the text.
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
            // Normally 12 pixels right of the pointer. Near the right edge the box is pulled back
            // to end 2 pixels before the plot does.
            int bx = std::min(graph.hover_x + 12, plot.pr - tw - 10);
            add_colour(out, background);
            // Filled before the outline and the text, so that the crosshair and the lines do not
            // show through.
            add_fill_rect(out, bx, graph.top + 12, tw + 8, 16);
            add_colour(out, axis);
            add_outline_rect(out, bx, graph.top + 12, tw + 8, 16);
            add_text(out, style, bx + 4, graph.top + 24, text);
        }
        add_unclip(out);
    }

    // Outside the hover branch, because the border belongs to the overlay even when there is no
    // pointer.
    add_colour(out, style.border_pixel);
    // The smooth panel already carries its border; it is known once drawn.
    add_outline_rect(out, graph.left, graph.top, width, graph.bottom - graph.top,
                     &graph.panel_smooth);
    add_flush(out);
}

void draw_graph(Graph& graph, DrawList& out) {
    // The panel paints the ground, so it comes first; the content then sets the gutter that the
    // overlay reads.
    draw_graph_panel(graph, out);
    draw_graph_content(graph, out);
    draw_graph_overlay(graph, out);
}

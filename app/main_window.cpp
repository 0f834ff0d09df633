/*
 * Builds the widgets of the main window, composes each frame from them and passes keys and pointer
 * events to the widget that takes them. The window is created first, then mapped, and only then
 * filled by build_main_window; drawing and routing dereference the widget pointers, so neither may
 * run before that. Handlers that change a widget call redraw_all, which gathers clearing and
 * widget parts into a list and presents the result under the display's lock. The style registry,
 * the widget pointers and the frame's size are globals these steps share, and monitor.cpp fills
 * the same widgets with samples.
 */
#include "app/main_window.h"

#include <X11/keysym.h>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "app/app_window.h"
#include "app/details_window.h"
#include "app/namespaces_window.h"
#include "app/fleet_window.h"
#include "app/window_identity.h"
#include "frame/options.h"
#include "frame/themes.h"
#include "render/render_mode.h"
#include "render/shapes.h"
#include "render/smooth_shapes.h"

// Widgets are constructed with this registry's address, so build_main_window refills it in place
// instead of making another.
StyleRegistry app_registry;

Label* title_label = nullptr;
Label* status_label = nullptr;
Graph* rate_graph = nullptr;
ListView* sample_list = nullptr;
Button* refresh_button = nullptr;
Button* stop_button = nullptr;
Button* example_button = nullptr;
Label* summary_label = nullptr;

namespace {

// The frame every full redraw draws: the fixed layout with the shadows that
// reach past it, and the window's background under it.
int frame_width = 0, frame_height = 0;
unsigned long frame_background = 0;

// redraw_all names the same widgets again for drawing. One missing here would not be pointed at
// the frame's drawable and would not count towards the frame's size.
std::vector<WidgetBase*> all_widgets() {
    return {title_label,    status_label, rate_graph,     sample_list,
            refresh_button, stop_button,  example_button, summary_label};
}

const char* const window_font = "-misc-fixed-medium-r-normal--13-*";

Rgb slot(int index, Rgb fallback) {
    return pick_palette_colour(current_theme, index, fallback);
}

struct Geometry {
    int x, y, width, height;
};

Label* make_label(const Geometry& g, const char* text) {
    Label* label = new Label(app_registry.display, app_registry.screen, app_registry.window,
                             app_registry.gc, &app_registry, g.x, g.y, g.width, g.height);
    set_text(*label, text);
    theme_label(*label);
    return label;
}

Button* make_button(const Geometry& g, const char* text) {
    Button* button = new Button(app_registry.display, app_registry.screen, app_registry.window,
                                app_registry.gc, &app_registry, g.x, g.y, g.width, g.height);
    set_caption(*button, text);
    return button;
}

// The rounded look blends each shape's shadow and edge over what the window
// already shows. Ground that no widget repaints would darken at every
// redraw, so it is cleared to the background first: the band between the
// two status strips outside the widgets that fill their rectangles, and the
// corners that rounded panels and buttons leave uncovered.
void shadow_ground(std::vector<Rect>& out) {
    auto clear = [&](int x, int y, int w, int h) {
        // Width 0 reaches to the frame's right edge.
        if (w == 0) w = frame_width - x;
        // Empty rectangles are dropped, as when a strip's last widget already reaches the frame's
        // edge. A corner radius of 0 also arrives as width 0, but its height is 0 too, so it
        // clears nothing.
        if (w > 0 && h > 0) out.push_back({x, y, x + w, y + h});
    };
    const WidgetBase* filled[] = {rate_graph, sample_list, refresh_button, stop_button,
                                  example_button};
    const int band_top = status_label->bottom;
    const int band_bottom = summary_label->top;
    // The band is cut into horizontal strips at every widget edge inside it. With the built layout
    // the cuts are 66, 70, 290, 300, 530, 545, 579 and 600; the three buttons share two of them,
    // which is why duplicates are removed.
    std::vector<int> cuts = {band_top, band_bottom};
    for (const WidgetBase* w : filled)
        for (int y : {w->top, w->bottom})
            if (y > band_top && y < band_bottom) cuts.push_back(y);
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    for (size_t i = 0; i + 1 < cuts.size(); ++i) {
        const int y0 = cuts[i], y1 = cuts[i + 1];
        std::vector<std::pair<int, int>> covered;
        // Widget edges inside the band are all cuts, so a widget either spans a strip from top to
        // bottom or does not touch it; no partial overlap needs handling.
        for (const WidgetBase* w : filled)
            if (w->top <= y0 && w->bottom >= y1) covered.emplace_back(w->left, w->right);
        std::sort(covered.begin(), covered.end());
        int x = 0;
        // Sorted by left edge, the gaps come out in one pass. In the strip 545 to 579 the buttons
        // cover 20-140, 160-280 and 300-480, so 0-20, 140-160, 280-300 and 480 to the frame's edge
        // are cleared.
        for (const auto& [left, right] : covered) {
            if (left > x) clear(x, y0, left - x, y1 - y0);
            // The maximum keeps x from moving back when a widget lies within the span of one
            // before it.
            x = std::max(x, right);
        }
        // Width 0 clears to the right edge.
        clear(x, y0, 0, y1 - y0);
    }
    // A shadow falling where the list is drawn later blends over ground this
    // frame clears, so it can be composited once and kept; the list covers
    // it whole.
    if (sample_list->visible) {
        const int reach = smooth_shape_reach();
        // The graph's rectangle grown by the reach, cut to the list's. The graph ends at 290 and
        // the list starts at 300, so this is empty unless the reach exceeds 10; a reach of 16
        // would clear y 300 to 306.
        const int x0 = std::max(rate_graph->left - reach, sample_list->left);
        const int y0 = std::max(rate_graph->top - reach, sample_list->top);
        const int x1 = std::min(rate_graph->right + reach, sample_list->right);
        const int y1 = std::min(rate_graph->bottom + reach, sample_list->bottom);
        if (x0 < x1 && y0 < y1) clear(x0, y0, x1 - x0, y1 - y0);
    }
    const int largest_radius = largest_corner_radius();
    const WidgetBase* rounded[] = {rate_graph, refresh_button, stop_button, example_button};
    for (const WidgetBase* w : rounded) {
        // Half the shorter side bounds the radius, so the four corner squares never overlap: a
        // button of 120 x 34 clears squares of at most 17.
        const int r =
            std::min(largest_radius, std::min(w->right - w->left, w->bottom - w->top) / 2);
        for (int x : {w->left, w->right - r})
            for (int y : {w->top, w->bottom - r})
                clear(x, y, r, r);
    }
}

FramePart clear_part(const Rect& r) {
    // The rectangle is captured by value because the part is drawn later, when the caller's
    // reference may no longer be valid.
    return FramePart{
        r, 0, [r] { clear_frame_area(app_registry.display, r.x0, r.y0, r.x1 - r.x0, r.y1 - r.y0); },
        Rect{}};
}

}  // namespace

Window create_main_window(Display* display, int screen) {
    int x = 20, y = 20;
    // A width or height that is not above zero counts as not given, each on its own, so one may be
    // set while the other keeps its default.
    unsigned width = common_options.width > 0 ? static_cast<unsigned>(common_options.width) : 960;
    unsigned height =
        common_options.height > 0 ? static_cast<unsigned>(common_options.height) : 680;
    if (common_options.fullscreen) {
        // Leaves room for the one-pixel border on every side, however large
        // the screen. A screen of a pixel or two would give no width or a
        // wrapped one: the smallest size --geometry allows bounds it.
        x = 0;
        y = 0;
        // Fullscreen replaces both sizes chosen above. On a 1920 x 1080 screen this gives 1918 x
        // 1078, and the border fills the remaining pixel on each side.
        width =
            static_cast<unsigned>(std::max(DisplayWidth(display, screen) - 2, min_window_width));
        height =
            static_cast<unsigned>(std::max(DisplayHeight(display, screen) - 2, min_window_height));
    }
    return XCreateSimpleWindow(display, RootWindow(display, screen), x, y, width, height, 1,
                               BlackPixel(display, screen),
                               window_background_pixel(display, screen));
}

// The registry must be filled and a style selected before the first widget is made, since
// make_label and make_button take the display, window and GC from it.
void build_main_window(Display* display, int screen, Window window, GC gc) {
    app_registry = StyleRegistry{};
    app_registry.display = display;
    app_registry.window = window;
    app_registry.screen = screen;
    app_registry.gc = gc;
    app_registry.current = 0;
    add_style(app_registry, "default", slot(2, {225, 225, 225}), slot(5, {120, 120, 120}),
              slot(1, {60, 60, 60}), slot(1, {20, 20, 20}), 6, 1, window_font);
    add_style(app_registry, "dark", {45, 45, 48}, {20, 20, 22}, {200, 200, 200}, {240, 240, 240}, 6,
              1, window_font);
    select_style(app_registry, "default");

    title_label = make_label({20, 12, 920, 26}, "segwatch -- TCP retransmit rate monitor");
    status_label = make_label({20, 40, 920, 26}, "starting live watch...");

    rate_graph = new Graph(display, screen, window, gc, &app_registry, 20, 70, 920, 220);
    clear_series(*rate_graph);
    set_view(*rate_graph, 0, 0);
    set_auto_range(*rate_graph, true);
    theme_graph(*rate_graph);

    sample_list = new ListView(display, screen, window, gc, &app_registry, 20, 300, 920, 230);
    clear_columns(*sample_list);
    // A first reading that fails leaves the table empty, not showing the sample files.
    clear_rows(*sample_list);
    // The columns stand in the order of the six cells record_sample writes for a row, so a change
    // here needs the same change there. Their widths add up to 920, the width of the list.
    add_column(*sample_list, "SAMPLE", 80);
    add_column(*sample_list, "RETRANS/S", 110);
    add_column(*sample_list, "OUT/S", 110);
    add_column(*sample_list, "SHARE%", 90);
    add_column(*sample_list, "TOTAL", 130);
    add_column(*sample_list, "BAR", 400);
    theme_list(*sample_list);

    refresh_button = make_button({20, 545, 120, 34}, "Refresh");
    stop_button = make_button({160, 545, 120, 34}, "Stop");
    example_button = make_button({300, 545, 180, 34}, "Show example data");
    summary_label = make_label({20, 600, 920, 28}, "");

    // Starts from zero so that only the widgets just made count. They reach 940 and 628; the
    // shadow reach is added so that shadows at the outer edges still fall inside the frame.
    frame_width = frame_height = 0;
    for (const WidgetBase* w : all_widgets()) {
        frame_width = std::max(frame_width, w->right);
        frame_height = std::max(frame_height, w->bottom);
    }
    frame_width += smooth_shape_reach();
    frame_height += smooth_shape_reach();
    frame_background = window_background_pixel(display, screen);
}

Atom map_main_window(Display* display, int screen, Window window, long event_mask) {
    // Set up before XMapWindow because a window manager reads the properties when the map request
    // arrives. The GC passed below is the screen's default one, which belongs to Xlib and must not
    // be freed.
    const Atom delete_atom = set_up_window(display, window, window_geometry(display, window),
                                           window_title, nullptr, event_mask);
    XMapWindow(display, window);
    build_main_window(display, screen, window, DefaultGC(display, screen));
    return delete_atom;
}

Window open_main_window(Display* display, int screen, long event_mask) {
    const Window window = create_main_window(display, screen);
    map_main_window(display, screen, window, event_mask);
    return window;
}

void draw_first_exposure(Display* display, Window window) {
    XEvent event;
    // Takes only an Expose of this window and leaves other events queued for the event loop. The
    // window must have been mapped with exposures selected, or this never returns.
    XWindowEvent(display, window, ExposureMask, &event);
    serve_exposure(display, window, event.xexpose);
    // Another connection reading the window finds the frame.
    XSync(display, False);
}

void redraw_all() {
    Display* display = app_registry.display;
    Window window = app_registry.window;
    // A capture on the logging thread holds the display's lock, so it finds
    // the frame as it was before this redraw or after it, never half drawn.
    XLockDisplay(display);
    const Drawable target =
        begin_frame(display, window, frame_width, frame_height, frame_background);
    // begin_frame decides where the frame is drawn, so every widget is redirected on each redraw,
    // before its parts are collected.
    for (WidgetBase* w : all_widgets())
        w->window = target;
    // Static so that both lists keep their storage from one redraw to the next; their contents are
    // rebuilt each time.
    static std::vector<FramePart> parts;
    static std::vector<Rect> ground;
    parts.clear();
    // Labels paint no background, so the strips whose text changes are cleared.
    parts.push_back(clear_part({20, 40, 940, 66}));
    // These are corners, not sizes: 600 plus the summary label's height of 28 gives 628. Both
    // strips repeat rectangles from build_main_window and must move with them.
    parts.push_back(clear_part({20, 600, 940, 628}));
    const bool rounded = rounded_style_active();
    if (rounded) {
        ground.clear();
        shadow_ground(ground);
        for (const Rect& r : ground)
            parts.push_back(clear_part(r));
    }
    // Parts are added in drawing order, after the cleared ground. The graph has to come before the
    // list, which covers the part of the graph's shadow that falls on it.
    const WindowWidget drawn[] = {title_label,    status_label, rate_graph,     sample_list,
                                  refresh_button, stop_button,  example_button, summary_label};
    for (const WindowWidget& widget : drawn)
        add_widget_parts(parts, widget);
    // Doubling the style's index leaves the lowest bit for the look, so no two combinations share
    // a number: style 1 gives 2 when square and 3 when rounded.
    draw_frame_parts(display, app_registry.gc,
                     static_cast<uint64_t>(app_registry.current) * 2 + (rounded ? 1 : 0), parts);
    present_frame(display, window);
    XUnlockDisplay(display);
}

void serve_exposure(Display* display, Window window, const XExposeEvent& event) {
    if (!repaint_from_snapshot(display, window, event.x, event.y, event.width, event.height))
        redraw_all();
}

// The three window keys are tested first and so never reach a widget. After them come a focused
// button, the focused graph and last the list, which gets whatever the others did not take, with
// no focus test here.
void route_key(unsigned long keysym) {
    if (keysym == XK_d) {
        open_details_window(app_registry);
        return;
    }
    if (keysym == XK_n) {
        open_namespaces_window(app_registry);
        return;
    }
    if (keysym == XK_f) {
        open_fleet_window(app_registry);
        return;
    }
    Button* order[] = {refresh_button, stop_button, example_button};
    for (Button* b : order) {
        Button& button = *b;
        if (button.focused && button.enabled && (keysym == XK_Return || keysym == XK_space)) {
            activate_button(button);
            redraw_all();
            return;
        }
    }
    if (rate_graph->focused && rate_graph->enabled && graph_key(*rate_graph, keysym)) {
        redraw_all();
        return;
    }
    if (list_key(*sample_list, keysym)) redraw_all();
}

// A press on a button only marks it focused and pressed; its action waits for the release. A press
// no button accepts, such as one with another mouse button, is offered to the graph and then to
// the list.
void route_button_press(int x, int y, unsigned button) {
    Button* order[] = {refresh_button, stop_button, example_button};
    for (Button* p : order) {
        Button& b = *p;
        if (b.visible && widget_contains(b, x, y) && b.enabled && button == Button1) {
            set_focused(b, true);
            set_pressed(b, true);
            redraw_all();
            return;
        }
    }
    if (graph_press(*rate_graph, x, y, button)) {
        redraw_all();
        return;
    }
    if (list_press(*sample_list, x, y, button)) redraw_all();
}

void route_button_release(int x, int y, unsigned button) {
    if (button != Button1) return;
    Button* order[] = {refresh_button, stop_button, example_button};
    for (Button* p : order) {
        Button& b = *p;
        if (!b.pressed) continue;
        // Raised before the action runs, because an action such as stop_watch redraws by itself
        // and would otherwise show the button still pressed.
        set_pressed(b, false);
        // Releasing off the button cancels the click.
        if (b.visible && widget_contains(b, x, y)) activate_button(b);
        redraw_all();
        return;
    }
    // A drag ends wherever the pointer is, so letting go outside the graph does not leave it
    // dragging.
    if (rate_graph->dragging) {
        graph_release(*rate_graph, button);
        redraw_all();
    }
}

void route_motion(int x, int y) {
    graph_motion(*rate_graph, x, y);
    // Redrawn on every motion without asking whether the graph changed; parts with unchanged
    // generations are skipped, which keeps this cheap.
    redraw_all();
}

void route_leave() {
    if (graph_leave(*rate_graph)) redraw_all();
}

/*
 * Builds, draws and closes the program's secondary windows. create_app_window makes the window and
 * enters it in the event dispatch, the add functions give it widgets, and show_app_window sizes
 * the frame to them and maps it. Each redraw turns the widgets into frame parts, draws those into
 * an off-screen pixmap and presents that, so an exposure can often be answered from the finished
 * frame. close_app_window undoes it all in an order that keeps events and pixmaps from outliving
 * what they refer to.
 */
#include "app/app_window.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <initializer_list>
#include <utility>
#include <string>

#include "frame/themes.h"
#include "render/shapes.h"
#include "render/smooth_shapes.h"

namespace {

// Each colour from the theme's slot, where the theme has it.
void take_slots(std::initializer_list<std::pair<Rgb*, int>> colours) {
    for (const auto& [rgb, index] : colours)
        *rgb = pick_palette_colour(current_theme, index, *rgb);
}

// Format 8 means a string of bytes, and the length is counted in bytes without a closing zero.
void set_text_property(Display* display, Window window, const char* name, Atom type,
                       const std::string& text) {
    XChangeProperty(display, window, XInternAtom(display, name, False), type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(text.data()),
                    static_cast<int>(text.size()));
}

// An outline's outer column reaches past the widget's rectangle; texts and
// shadows report how far they reach.
Rect part_area(const WidgetBase& widget) {
    return grown({widget.left, widget.top, widget.right, widget.bottom}, outline_reach);
}

// The generation is read now but the drawing runs later through a reference, so the widget must
// live until the parts are drawn.
template <typename W>
FramePart widget_part(W& widget, uint64_t (*generation)(const W&), void (*draw)(W&, DrawList&)) {
    return FramePart{part_area(widget), generation(widget),
                     [&widget, draw] { draw_widget(widget, draw); }, Rect{}};
}

// The named return type brings the different pointers to one type, as std::visit needs the same
// result from each alternative.
WidgetBase* base_of(const WindowWidget& widget) {
    return std::visit([](auto* w) -> WidgetBase* { return w; }, widget);
}

// The frame's parts of a window are rebuilt at each redraw: once a second
// that costs little.
uint64_t draw_context(const StyleRegistry& registry) {
    // Doubling leaves the lowest bit free for the rounded look: style 3 gives 6 plain and 7
    // rounded, so no two combinations share a number.
    return static_cast<uint64_t>(registry.current) * 2 + (rounded_style_active() ? 1 : 0);
}

// The frame's server resources; the pipeline frees them only when it
// makes a new pixmap.
void free_frame(Display* display, FrameSnapshot& f) {
    // Also makes a second call harmless: the reset below clears the display, which then no longer
    // matches.
    if (f.display != display) return;
    if (f.pixmap) XFreePixmap(display, f.pixmap);
    if (f.gc) XFreeGC(display, f.gc);
    if (f.copy_gc) XFreeGC(display, f.copy_gc);
    for (const KeptDrawing& k : f.kept)
        XFreePixmap(display, k.pixmap);
    f = FrameSnapshot{};
}

}  // namespace

unsigned long window_background_pixel(Display* display, int screen) {
    if (current_theme) {
        const ThemeColour& c = current_theme->palette[0];
        XColor colour{};
        // X colours have 16 bits a channel: times 257, 255 becomes 65535 and 128 becomes 32896, so
        // the full range is reached at both ends.
        colour.red = static_cast<unsigned short>(c.r * 257);
        colour.green = static_cast<unsigned short>(c.g * 257);
        colour.blue = static_cast<unsigned short>(c.b * 257);
        colour.flags = DoRed | DoGreen | DoBlue;
        // Where the server cannot allocate the colour, white below takes its place.
        if (XAllocColor(display, DefaultColormap(display, screen), &colour)) return colour.pixel;
    }
    return WhitePixel(display, screen);
}

Atom set_up_window(Display* display, Window window, const WindowGeometry& geometry,
                   const char* title, const char* role, long event_mask) {
    XStoreName(display, window, title);
    // Exposures are added whatever the caller asks for, since without them a window uncovered
    // again would stay unpainted.
    XSelectInput(display, window, event_mask | ExposureMask);
    Atom delete_atom = XInternAtom(display, "WM_DELETE_WINDOW", False);
    // With this protocol set, the window manager sends a message instead of cutting the
    // connection; is_close_request recognises it.
    XSetWMProtocols(display, window, &delete_atom, 1);
    set_window_identity(display, window, geometry);
    // The identity names the main window; another one has its own title.
    if (std::string(title) != window_title)
        set_text_property(display, window, "_NET_WM_NAME",
                          XInternAtom(display, "UTF8_STRING", False), title);
    if (role) set_text_property(display, window, "WM_WINDOW_ROLE", XA_STRING, role);
    return delete_atom;
}

void raise_window(Display* display, int screen, Window window) {
    XMapRaised(display, window);
    // Window managers raise a window on request of its client through the
    // active-window message; without one, XMapRaised did it.
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = 1;  // from an application
    event.xclient.data.l[1] = CurrentTime;
    // Sent to the root window with the substructure masks, which is where a window manager listens
    // for such requests; the window itself is named in the event.
    XSendEvent(display, RootWindow(display, screen), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XFlush(display);
}

// False means there is no such window and the caller has to open one.
bool raise_open_window(const AppWindow* w) {
    if (!w) return false;
    raise_window(w->display, w->screen, w->window);
    return true;
}

KeySym key_of(XEvent& event) {
    char text[32];
    KeySym keysym = 0;
    // Takes the modifiers into account, so Shift can change the key; the text is not used. The
    // keysym stays 0 where the key has none.
    XLookupString(&event.xkey, text, 31, &keysym, nullptr);
    return keysym;
}

void theme_label(Label& label) {
    // Without a theme the widget keeps the colours it was made with.
    if (!current_theme) return;
    take_slots({{&label.selection_rgb, 2}});
    mark_changed(label);
}

void theme_graph(Graph& graph) {
    if (!current_theme) return;
    take_slots({{&graph.background_rgb, 0}, {&graph.grid_rgb, 5}, {&graph.axis_rgb, 6}});
    mark_all_changed(graph);
}

void theme_list(ListView& list) {
    if (!current_theme) return;
    take_slots({{&list.background_rgb, 2},
                {&list.disabled_rgb, 1},
                {&list.grid_rgb, 5},
                {&list.selection_rgb, 4}});
    mark_all_changed(list);
}

// Parts are added in drawing order, from the back to the front; later ones lie over earlier ones.
void add_widget_parts(std::vector<FramePart>& parts, const WindowWidget& widget) {
    // One overload for each widget type: a type added to WindowWidget without one here does not
    // compile.
    struct Parts {
        std::vector<FramePart>& parts;
        // A label paints nothing but its lines of text (and a selection's
        // mark): their band is its part.
        void operator()(Label* l) const {
            parts.push_back(FramePart{label_text_band(*l), label_generation(*l),
                                      [l] { draw_widget(*l, draw_label); }, Rect{}});
        }
        // The graph in three: the panel, whose shapes stay kept while a
        // sample changes what it holds, and the hover over content kept as
        // it is.
        void operator()(Graph* g) const {
            parts.push_back(widget_part(*g, graph_panel_generation, draw_graph_panel));
            parts.push_back(graph_content_part(*g, part_area(*g)));
            parts.push_back(widget_part(*g, graph_overlay_generation, draw_graph_overlay));
        }
        // The list's header, with its shapes, stays when the rows change.
        void operator()(ListView* l) const {
            parts.push_back(widget_part(*l, list_frame_generation, draw_list_frame));
            parts.push_back(list_rows_part(*l, part_area(*l)));
        }
        void operator()(Button* b) const {
            parts.push_back(widget_part(*b, button_generation, draw_button));
        }
    };
    std::visit(Parts{parts}, widget);
}

// The window is not mapped here, so it can be given widgets before the user sees it. w must stay
// at its address from now on, as its widgets are given pointers into it.
void create_app_window(AppWindow& w, const StyleRegistry& styles, const WindowLook& look,
                       WindowEvents serve) {
    Display* display = styles.display;
    w.display = display;
    w.screen = styles.screen;
    w.background = window_background_pixel(display, w.screen);
    const WindowGeometry& g = look.geometry;
    w.window = XCreateSimpleWindow(display, RootWindow(display, w.screen), g.x, g.y,
                                   static_cast<unsigned>(g.width), static_cast<unsigned>(g.height),
                                   1, BlackPixel(display, w.screen), w.background);
    w.delete_atom = set_up_window(display, w.window, g, look.title, look.role, window_events);
    // The main window's styles, drawn on this window.
    w.registry = styles;
    // The copied registry still names the main window; its gc is shared with it, so closing this
    // window must not free that.
    w.registry.window = w.window;
    // Of this connection from the start, so the frame's first pixmap frees
    // what the shapes kept rather than dropping it.
    w.frame.display = display;
    // Comes last, when the window is fully set up, since events may reach serve from here on.
    add_open_window(w.window, std::move(serve));
}

Label* add_label(AppWindow& w, int x, int y, int width, int height, const char* text) {
    Label* label =
        new Label(w.display, w.screen, w.window, w.registry.gc, &w.registry, x, y, width, height);
    set_text(*label, text);
    theme_label(*label);
    // The list owns the widget from now on and the window's close deletes it; the returned pointer
    // is only for use until then.
    w.widgets.push_back(label);
    return label;
}

Graph* add_graph(AppWindow& w, int x, int y, int width, int height) {
    Graph* graph =
        new Graph(w.display, w.screen, w.window, w.registry.gc, &w.registry, x, y, width, height);
    // Starts from a known empty state: no series, no x labels, and a range that follows the data.
    clear_series(*graph);
    set_x_labels(*graph, {});
    set_view(*graph, 0, 0);
    set_auto_range(*graph, true);
    theme_graph(*graph);
    w.widgets.push_back(graph);
    return graph;
}

ListView* add_list(AppWindow& w, int x, int y, int width, int height,
                   const std::vector<std::pair<const char*, int>>& columns) {
    ListView* list = new ListView(w.display, w.screen, w.window, w.registry.gc, &w.registry, x, y,
                                  width, height);
    clear_columns(*list);
    clear_rows(*list);
    // The order of the pairs is the order of the columns.
    for (const auto& [name, column_width] : columns)
        add_column(*list, name, column_width);
    theme_list(*list);
    w.widgets.push_back(list);
    return list;
}

void show_app_window(AppWindow& w) {
    // Worked out from the widgets present now: one ending at 600 by 300 and one at 400 by 420 give
    // 600 by 420, and the reach of the smooth shapes is added to both. Widgets added later do not
    // enlarge the frame.
    w.frame_width = w.frame_height = 0;
    for (const WindowWidget& widget : w.widgets) {
        const WidgetBase* b = base_of(widget);
        w.frame_width = std::max(w.frame_width, b->right);
        w.frame_height = std::max(w.frame_height, b->bottom);
    }
    w.frame_width += smooth_shape_reach();
    w.frame_height += smooth_shape_reach();
    XMapRaised(w.display, w.window);
    redraw_app_window(w);
}

void redraw_app_window(AppWindow& w) {
    Display* display = w.display;
    // Held until the frame is presented, so that requests of other threads on this display do not
    // fall between its steps.
    XLockDisplay(display);
    const Drawable target =
        begin_frame(w.frame, display, w.window, w.frame_width, w.frame_height, w.background);
    // Place 0 is kept for the clearing, which must be drawn first but can be filled in only when
    // the other parts are known.
    std::vector<FramePart> parts(1);
    for (const WindowWidget& widget : w.widgets) {
        // Points the widget at the frame's pixmap, so it draws there and not in the visible
        // window. It is set at each redraw because the pixmap may be a new one.
        base_of(widget)->window = target;
        add_widget_parts(parts, widget);
    }
    // The sum stands for all parts at once: generations 3, 5 and 2 give 10, and when the 5 becomes
    // 6 the sum is 11, so the ground is cleared again. This relies on generations that only go up.
    uint64_t any = 0;
    for (const FramePart& part : parts)
        any += part.generation;
    const int fw = w.frame_width, fh = w.frame_height;
    parts[0] = FramePart{Rect{0, 0, fw, fh}, any,
                         [display, fw, fh] { clear_frame_area(display, 0, 0, fw, fh); }, Rect{}};
    draw_frame_parts(w.frame, display, w.registry.gc, draw_context(w.registry), parts);
    present_frame(w.frame, display, w.window);
    XUnlockDisplay(display);
}

void serve_app_exposure(AppWindow& w, const XExposeEvent& event) {
    if (!repaint_from_snapshot(w.frame, w.display, w.window, event.x, event.y, event.width,
                               event.height))
        redraw_app_window(w);
}

bool is_close_request(const AppWindow& w, const XEvent& event) {
    // The type is tested first, because the event is a union and the message data means something
    // only in a ClientMessage.
    return event.type == ClientMessage &&
           static_cast<Atom>(event.xclient.data.l[0]) == w.delete_atom;
}

void send_window_word(Display* display, Window window, Atom word) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = word;
    event.xclient.format = 32;
    // With an empty mask and no propagation, the server hands the event to the client that created
    // the window. The data stays zero, so is_close_request does not take the word for a close.
    XSendEvent(display, window, False, NoEventMask, &event);
    // Sends it now; otherwise it could sit in the output buffer until some later Xlib call.
    XFlush(display);
}

void close_app_window(AppWindow& w) {
    // First of all, so that no event is dispatched to widgets that are being deleted.
    remove_open_window(w.window);
    for (const WindowWidget& widget : w.widgets) {
        // Since the last redraw the widget has pointed at the frame's pixmap; it gets the real
        // window back, which exists until the end of this function.
        base_of(widget)->window = w.window;
        // Deletes through the pointer's own type, so the right destructor runs.
        std::visit([](auto* p) { delete p; }, widget);
    }
    w.widgets.clear();
    XLockDisplay(w.display);
    // The record of the finished frame goes before the pixmap it was made from is freed, and the
    // window goes last. w itself is left to its owner.
    forget_completed_frame(w.window);
    free_frame(w.display, w.frame);
    XDestroyWindow(w.display, w.window);
    XFlush(w.display);
    XUnlockDisplay(w.display);
}

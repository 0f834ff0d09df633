// What every window of the program shares beside its own widgets: one
// set-up (identity, title, role, theme, close request, input), its widgets
// themed alike and drawn as parts of a frame, its place in the dispatch of
// events, and its close. A window of its own adds its widgets, its keys and
// its worker.
#pragma once

#include <X11/Xlib.h>

#include <functional>
#include <initializer_list>
#include <variant>
#include <vector>

#include "app/open_windows.h"
#include "app/window_worker.h"
#include "app/window_identity.h"
#include "render/render_mode.h"
#include "render/styles.h"
#include "widgets/button.h"
#include "widgets/graph.h"
#include "widgets/label.h"
#include "widgets/list_view.h"

// What the program's windows ask the server for.
constexpr long window_events = KeyPressMask | ButtonPressMask | ButtonReleaseMask |
                               PointerMotionMask | LeaveWindowMask | ExposureMask |
                               StructureNotifyMask;

// The window's background: the theme's slot 0, else white.
unsigned long window_background_pixel(Display* display, int screen);

// The set-up of a created window before it is mapped: its input, all a
// window manager reads (identity, title as WM_NAME and _NET_WM_NAME, the
// role unless nullptr) and the close request, whose atom it returns.
Atom set_up_window(Display* display, Window window, const WindowGeometry& geometry,
                   const char* title, const char* role, long event_mask);

struct AppWindow;

// Maps and raises a window, asking the window manager too.
void raise_window(Display* display, int screen, Window window);

// The key of a KeyPress.
KeySym key_of(XEvent& event);

// The themed look every window's widgets take.
void theme_label(Label& label);
void theme_graph(Graph& graph);
void theme_list(ListView& list);

// A widget of a window, drawn in its frame in the order of the window's list.
using WindowWidget = std::variant<Label*, Graph*, ListView*, Button*>;

// The parts of a frame that draw widget, added to parts.
void add_widget_parts(std::vector<FramePart>& parts, const WindowWidget& widget);

// A window beside the main one: drawn with the main window's styles, in a
// frame of its own.
struct AppWindow {
    Display* display = nullptr;
    int screen = 0;
    Window window = 0;
    StyleRegistry registry;
    FrameSnapshot frame;
    int frame_width = 0, frame_height = 0;
    unsigned long background = 0;
    Atom delete_atom = 0;
    Atom ready = 0;                     // the word of its worker
    WindowWorker* worker = nullptr;     // not owned; stopped as the window closes
    double followed = 0;                // the main window's last sample it followed
    std::vector<WindowWidget> widgets;  // in drawing order, owned
};

struct WindowLook {
    const char* title;
    const char* role;
    WindowGeometry geometry;
    const char* ready_name;  // the atom of its worker's word
};

// Creates and sets up the window on the main window's styles and the theme's
// background; from now on serve has its events. Its widgets come next, then
// show_app_window.
void create_app_window(AppWindow& w, const StyleRegistry& styles, const WindowLook& look,
                       WindowEvents serve);
// The window of a key: `open` raised where it is open, else a new one
// created as above and made the open one. nullptr when raised, or without
// a display.
template <typename W>
W* open_app_window(W*& open, const StyleRegistry& styles, const WindowLook& look,
                   WindowEvents serve) {
    if (open) {
        raise_window(open->win.display, open->win.screen, open->win.window);
        return nullptr;
    }
    if (!styles.display) return nullptr;
    W* w = new W;
    create_app_window(w->win, styles, look, std::move(serve));
    open = w;
    return w;
}
// Whether the main window has taken a sample the window has not followed
// yet; from now on it has.
bool follows_new_sample(AppWindow& w);
// Whether the event is a worker's word that a reading is ready, of any
// window opened so far (it may arrive after its window closed).
bool is_worker_word(const XEvent& event);
// Starts the window's worker, which its close stops.
void start_app_worker(AppWindow& w, WindowWorker& worker, WorkerJob job);
// Widgets of the window, themed, added to its list.
Label* add_label(AppWindow& w, int x, int y, int width, int height, const char* text);
Graph* add_graph(AppWindow& w, int x, int y, int width, int height);
ListView* add_list(AppWindow& w, int x, int y, int width, int height,
                   const std::vector<std::pair<const char*, int>>& columns);
// Empty one-line labels, one below the other from y, for the notes that
// say why something is not shown.
void add_note_labels(AppWindow& w, int x, int y, int width, std::initializer_list<Label**> notes);
// Once its widgets are there: sizes its frame to them, maps and draws it.
void show_app_window(AppWindow& w);

// Draws the window's frame: its ground cleared whenever anything changed
// (labels paint no background, and the rounded look blends shadows over
// what lies below), then its widgets.
void redraw_app_window(AppWindow& w);
// An Expose: served from the window's frame, else by a full redraw.
void serve_app_exposure(AppWindow& w, const XExposeEvent& event);
bool is_close_request(const AppWindow& w, const XEvent& event);
// What every window does alike with an event: an Expose served, its close
// request, its own key or Escape close it, the word of its worker is picked
// up. False for any other event.
bool serve_common_event(AppWindow& w, XEvent& event, KeySym own_key, void (*close)(),
                        const std::function<void()>& pick_up);

// Takes it out of the dispatch, stops its worker, frees its widgets and
// frame and destroys it.
void close_app_window(AppWindow& w);

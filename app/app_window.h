// What every window of the program shares beside its own widgets: one
// set-up (identity, title, role, theme, close request, input), its widgets
// themed alike and drawn as parts of a frame, its place in the dispatch of
// events, and its close. A window of its own adds its widgets, its keys and
// its worker.
#pragma once

#include <X11/Xlib.h>

#include <variant>
#include <vector>

#include "app/open_windows.h"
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

// The key that opens a window raises it instead when it is open (w not
// null); true then.
bool raise_open_window(const AppWindow* w);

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
    std::vector<WindowWidget> widgets;  // in drawing order, owned
};

struct WindowLook {
    const char* title;
    const char* role;
    WindowGeometry geometry;
};

// Creates and sets up the window on the main window's styles and the theme's
// background; from now on serve has its events. Its widgets come next, then
// show_app_window.
void create_app_window(AppWindow& w, const StyleRegistry& styles, const WindowLook& look,
                       WindowEvents serve);
// Widgets of the window, themed, added to its list.
Label* add_label(AppWindow& w, int x, int y, int width, int height, const char* text);
Graph* add_graph(AppWindow& w, int x, int y, int width, int height);
ListView* add_list(AppWindow& w, int x, int y, int width, int height,
                   const std::vector<std::pair<const char*, int>>& columns);
// Once its widgets are there: sizes its frame to them, maps and draws it.
void show_app_window(AppWindow& w);

// Draws the window's frame: its ground cleared whenever anything changed
// (labels paint no background, and the rounded look blends shadows over
// what lies below), then its widgets.
void redraw_app_window(AppWindow& w);
// An Expose: served from the window's frame, else by a full redraw.
void serve_app_exposure(AppWindow& w, const XExposeEvent& event);
bool is_close_request(const AppWindow& w, const XEvent& event);
// A worker's word to its window that a reading is ready: a ClientMessage of
// type word, which wakes the event loop. Safe from any thread.
void send_window_word(Display* display, Window window, Atom word);

// Takes it out of the dispatch, frees its widgets and frame and destroys it.
void close_app_window(AppWindow& w);

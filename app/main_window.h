// The content of segwatch's one window: its styles, the eight widgets in a
// fixed layout, the full redraw and the routing of input to the widgets.
#pragma once

#include <X11/Xlib.h>

#include "app/app_window.h"
#include "render/styles.h"
#include "widgets/button.h"
#include "widgets/graph.h"
#include "widgets/label.h"
#include "widgets/list_view.h"

extern StyleRegistry app_registry;

extern Label* title_label;
extern Label* status_label;
extern Graph* rate_graph;
extern ListView* sample_list;
extern Button* refresh_button;
extern Button* stop_button;
extern Button* example_button;
extern Label* summary_label;

// The program's window, not yet mapped: 960 x 680 at 20, 20, the size of
// --geometry, or the whole screen with --fullscreen.
Window create_main_window(Display* display, int screen);

// Once, after the window is mapped.
void build_main_window(Display* display, int screen, Window window, GC gc);

// What the program's window asks the server for.
constexpr long main_window_events = window_events;

// Titles a window of create_main_window, selects event_mask and exposures on
// it, asks for the close request, sets all a window manager reads when asked
// to map it, maps it and builds the widgets in it. Returns the close
// request's atom. Waits for nothing: a window manager may hold the window
// back, or never show it (started iconic), so its first Expose is the event
// loop's.
Atom map_main_window(Display* display, int screen, Window window, long event_mask);

// create_main_window, then map_main_window: a start-up with no step between.
Window open_main_window(Display* display, int screen, long event_mask);

// Waits for the window's first Expose and serves it; on return the server
// shows the whole first frame. For callers that must see it before going on,
// where a window manager shows the window at once or there is none: the
// wait lasts as long as the window stays hidden.
void draw_first_exposure(Display* display, Window window);

// Clears the two status strips, draws every widget and presents the frame;
// what the widgets' generations say is unchanged is neither drawn again nor
// shown again.
void redraw_all();

// An exposure of the window as the event loop serves it: from the last frame
// where that can, else by a full redraw.
void serve_exposure(Display* display, Window window, const XExposeEvent& event);

void route_key(unsigned long keysym);
void route_button_press(int x, int y, unsigned button);
void route_button_release(int x, int y, unsigned button);
void route_motion(int x, int y);
// The pointer left the window.
void route_leave();

// The program's open windows: each event is served by the window it
// belongs to, found by its window id.
#pragma once

#include <X11/Xlib.h>

#include <functional>

// What a window does with one of its events; true: the program ends.
using WindowEvents = std::function<bool(XEvent&)>;

// From now on the events of window go to serve.
void add_open_window(Window window, WindowEvents serve);
// First thing when a window closes: what is still queued for it is dropped.
void remove_open_window(Window window);
// Serves the event by its window; the events of a window not open (gone,
// closing, never ours) are dropped. True when the program ends.
bool dispatch_event(XEvent& event);

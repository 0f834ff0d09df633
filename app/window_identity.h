// What window managers, taskbars and session tools read off segwatch's window.
#pragma once

#include <X11/Xlib.h>

#include <string>
#include <vector>

#include "frame/options.h"  // the sizes a window may have

// The title, as WM_NAME and as the UTF-8 _NET_WM_NAME.
extern const char* const window_title;

struct WindowGeometry {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// Where the window was created and how large; asks the server.
WindowGeometry window_geometry(Display* display, Window window);

// Class, UTF-8 title, host, process id, size hints, input hint and icon.
// Window managers read most of them only when the window is mapped, so this
// comes before XMapWindow.
void set_window_identity(Display* display, Window window, const WindowGeometry& geometry);

// The _NET_WM_ICON value: for each size, width, height and the pixels.
std::vector<unsigned long> window_icon_property();

// Driving the fleet window open in this process: serving its events,
// sending it keys and clicks, and reading what its widgets show.
#pragma once

#include "support/harness.h"

#include <X11/Xlib.h>
#include <poll.h>

#include <functional>
#include <string>

#include "app/fleet_window.h"
#include "app/monitor.h"
#include "app/open_windows.h"
#include "widgets/graph.h"
#include "widgets/label.h"
#include "widgets/list_view.h"

namespace fleettest {

// The list's header row and its first row, in window coordinates.
constexpr int header_y = 320 + 8, row_y = 320 + 22 + 5;
constexpr int host_header_x = 20 + 2 + 10, out_header_x = 20 + 2 + 300 + 100 + 10;

// Serves the program's events until pred holds; false after the limit.
inline bool serve_until(Display* display, const std::function<bool()>& pred,
                        double limit_s = testenv::wait_limit_s) {
    const double limit = monotonic_seconds() + limit_s;
    while (!pred()) {
        if (monotonic_seconds() > limit) return false;
        if (XPending(display)) {
            XEvent event;
            XNextEvent(display, &event);
            dispatch_event(event);
            continue;
        }
        pollfd p{ConnectionNumber(display), POLLIN, 0};
        poll(&p, 1, 10);
    }
    return true;
}

inline void send_to_fleet(Display* display, XEvent event) {
    FleetWidgets w;
    if (!fleet_widgets(w)) return;
    event.xany.window = w.window;
    event.xkey.root = DefaultRootWindow(display);
    event.xkey.same_screen = True;
    XSendEvent(display, w.window, False, NoEventMask, &event);
    XFlush(display);
}

inline void press_key(Display* display, KeySym keysym) {
    XEvent e{};
    e.xkey.type = KeyPress;
    e.xkey.keycode = XKeysymToKeycode(display, keysym);
    send_to_fleet(display, e);
}

inline void click(Display* display, int x, int y, unsigned state = 0) {
    XEvent e{};
    e.xbutton.type = ButtonPress;
    e.xbutton.x = x;
    e.xbutton.y = y;
    e.xbutton.button = Button1;
    e.xbutton.state = state;
    send_to_fleet(display, e);
}

inline FleetWidgets widgets() {
    FleetWidgets w;
    fleet_widgets(w);
    return w;
}

inline std::string cell(int row, int column) {
    const ListView* list = widgets().list;
    if (!list || row >= static_cast<int>(list->rows.size())) return "";
    return list->rows[static_cast<size_t>(row)][static_cast<size_t>(column)];
}

inline size_t rows() {
    const ListView* l = widgets().list;
    return l ? l->rows.size() : 0;
}

inline std::string status() {
    const Label* s = widgets().status;
    return s ? s->text : "";
}

}  // namespace fleettest

// What the tests of the program's windows read of them through the server:
// their text properties and their stacking.
#pragma once

#include <X11/Xlib.h>

#include <string>
#include <vector>

namespace apptest {

inline std::string property_text(Display* dpy, Window w, const char* name) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string out;
    if (XGetWindowProperty(dpy, w, XInternAtom(dpy, name, False), 0, 1 << 20, False,
                           AnyPropertyType, &type, &format, &count, &after, &data) == Success &&
        data) {
        const size_t bytes = format == 32 ? count * sizeof(long) : count * (format / 8);
        out.assign(reinterpret_cast<const char*>(data), bytes);
    }
    if (data) XFree(data);
    return out;
}

// The top-level windows from bottom to top.
inline std::vector<Window> stacking(Display* dpy) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    std::vector<Window> out;
    if (XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &children, &n)) {
        out.assign(children, children + n);
        XFree(children);
    }
    return out;
}

inline bool above(Display* dpy, Window upper, Window lower) {
    const std::vector<Window> order = stacking(dpy);
    int u = -1, l = -1;
    for (size_t i = 0; i < order.size(); ++i) {
        if (order[i] == upper) u = static_cast<int>(i);
        if (order[i] == lower) l = static_cast<int>(i);
    }
    return u >= 0 && l >= 0 && u > l;
}

}  // namespace apptest

/*
 * Describes a window to the desktop by writing properties on it. A caller passes the geometry,
 * which window_geometry can read from the server, to set_window_identity, which first interns the
 * atoms that Xlib has no constants for and then writes text, process id, hints and icon one after
 * another. The numeric properties go through set_cardinals, and the icon is flattened by
 * window_icon_property from the compiled-in pictures. Nothing is kept between calls, and writing
 * again replaces the earlier values.
 */
#include "app/window_identity.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include "app/window_icon.h"

const char* const window_title = "segwatch - deskware";

namespace {

// The length passed to Xlib counts elements, not bytes. Where long has 64 bits, Xlib sends only
// the low 32 of each.
void set_cardinals(Display* display, Window window, Atom name,
                   const std::vector<unsigned long>& values) {
    // Format 32 properties travel as arrays of long in Xlib.
    XChangeProperty(display, window, name, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(values.data()),
                    static_cast<int>(values.size()));
}

}  // namespace

WindowGeometry window_geometry(Display* display, Window window) {
    Window root = 0;
    int x = 0, y = 0;
    unsigned width = 0, height = 0, border = 0, depth = 0;
    // A failed query gives an all-zero geometry, so callers can't tell it from real values by a
    // flag. On success x and y are relative to the parent window, and the size leaves out the
    // border.
    if (!XGetGeometry(display, window, &root, &x, &y, &width, &height, &border, &depth)) return {};
    return {x, y, static_cast<int>(width), static_cast<int>(height)};
}

void set_window_identity(Display* display, Window window, const WindowGeometry& geometry) {
    // One round trip for all the names.
    char* names[] = {const_cast<char*>("_NET_WM_NAME"), const_cast<char*>("UTF8_STRING"),
                     const_cast<char*>("_NET_WM_PID"), const_cast<char*>("_NET_WM_ICON")};
    Atom atoms[4] = {};
    // False lets the server create atoms it doesn't know yet. If interning fails, the window gets
    // none of the properties below.
    if (!XInternAtoms(display, names, 4, False, atoms)) return;
    const Atom net_wm_name = atoms[0], utf8_string = atoms[1], net_wm_pid = atoms[2],
               net_wm_icon = atoms[3];

    // Instance and class: taskbars show the class, desktop entries match it.
    XClassHint class_hint;
    // Writable arrays, since XClassHint takes plain char pointers; they need to live only until
    // XSetClassHint returns.
    char res_name[] = "segwatch";
    char res_class[] = "Segwatch";
    class_hint.res_name = res_name;
    class_hint.res_class = res_class;
    XSetClassHint(display, window, &class_hint);

    // WM_NAME is Latin-1; window managers that read UTF-8 prefer this one.
    const std::string title = window_title;
    XChangeProperty(display, window, net_wm_name, utf8_string, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title.data()),
                    static_cast<int>(title.size()));

    // Host and process id together let a window manager kill a hung client.
    char host[256] = {};
    // One byte less than the buffer is offered, so the last zero stays as terminator even if a
    // long name is cut.
    if (gethostname(host, sizeof host - 1) == 0 && host[0]) {
        XTextProperty machine;
        char* list[] = {host};
        if (XStringListToTextProperty(list, 1, &machine)) {
            XSetWMClientMachine(display, window, &machine);
            XFree(machine.value);
        }
    }
    set_cardinals(display, window, net_wm_pid, {static_cast<unsigned long>(getpid())});

    XSizeHints* size = XAllocSizeHints();
    if (size) {
        // PPosition and PSize mark the values as the program's choice, not the user's, so a window
        // manager may place the window elsewhere.
        size->flags = PPosition | PSize | PMinSize;
        size->x = geometry.x;
        size->y = geometry.y;
        size->width = geometry.width;
        size->height = geometry.height;
        size->min_width = min_window_width;
        size->min_height = min_window_height;
        XSetWMNormalHints(display, window, size);
        XFree(size);
    }

    // Without the input hint some window managers never give the keyboard focus.
    XWMHints* hints = XAllocWMHints();
    if (hints) {
        hints->flags = InputHint | StateHint;
        hints->input = True;
        hints->initial_state = NormalState;
        XSetWMHints(display, window, hints);
        XFree(hints);
    }

    set_cardinals(display, window, net_wm_icon, window_icon_property());
}

std::vector<unsigned long> window_icon_property() {
    std::vector<unsigned long> value;
    for (const IconImage& image : window_icon_images) {
        value.push_back(static_cast<unsigned long>(image.size));
        value.push_back(static_cast<unsigned long>(image.size));
        // Each 32-bit pixel widens to a long, as set_cardinals needs. Sizes 16, 32 and 48 give 258
        // + 1026 + 2306 = 3590 values.
        value.insert(value.end(), image.argb, image.argb + image.size * image.size);
    }
    return value;
}

#include "app/open_windows.h"

#include <utility>
#include <vector>

namespace {

// A handful at most: a row per window.
std::vector<std::pair<Window, WindowEvents>> open_windows;

}  // namespace

void add_open_window(Window window, WindowEvents serve) {
    remove_open_window(window);
    open_windows.emplace_back(window, std::move(serve));
}

void remove_open_window(Window window) {
    std::erase_if(open_windows, [window](const auto& row) { return row.first == window; });
}

bool dispatch_event(XEvent& event) {
    for (const auto& [window, serve] : open_windows) {
        if (window != event.xany.window) continue;
        // A copy: the window may close, and leave the table, while serving.
        const WindowEvents own = serve;
        return own(event);
    }
    return false;
}

#include "render/x_error_trap.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace {

// The handler is ours while any trap is open, and the one before is put
// back when the last one closes. One lock orders every change, so two
// threads opening and closing traps cannot lose each other's handler.
std::mutex traps_mutex;
std::vector<XErrorTrap*> open_traps;
XErrorHandler handler_outside = nullptr;

bool expects(const XErrorTrap& trap, Display* display, const XErrorEvent& event) {
    if (trap.display != display || event.serial < trap.first_serial) return false;
    for (size_t i = 0; i < trap.count; ++i) {
        const TrappedError& e = trap.errors[i];
        if (e.request_code == event.request_code &&
            (e.error_code == 0 || e.error_code == event.error_code))
            return true;
    }
    return false;
}

int on_error(Display* display, XErrorEvent* event) {
    XErrorHandler outside = nullptr;
    {
        std::lock_guard<std::mutex> lock(traps_mutex);
        for (XErrorTrap* trap : open_traps) {
            if (expects(*trap, display, *event)) {
                trap->caught = true;
                return 0;
            }
        }
        outside = handler_outside;
    }
    return outside ? outside(display, event) : 0;
}

}  // namespace

XErrorTrap::XErrorTrap(Display* display, const TrappedError* errors, size_t count)
    : display(display), errors(errors), count(count), first_serial(0) {
    XLockDisplay(display);
    first_serial = NextRequest(display);
    std::lock_guard<std::mutex> lock(traps_mutex);
    if (open_traps.empty()) handler_outside = XSetErrorHandler(on_error);
    open_traps.push_back(this);
}

XErrorTrap::~XErrorTrap() {
    {
        std::lock_guard<std::mutex> lock(traps_mutex);
        open_traps.erase(std::find(open_traps.begin(), open_traps.end(), this));
        if (open_traps.empty()) XSetErrorHandler(handler_outside);
    }
    XUnlockDisplay(display);
}

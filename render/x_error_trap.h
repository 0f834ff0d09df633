// Expected X errors of a stretch of requests, caught instead of ending the
// program: a read-back of a window partly off the screen, say. Traps of
// several threads may be open at once; every error no trap expects still
// goes to the handler that was in place before.
#pragma once

#include <X11/Xlib.h>

#include <cstddef>

struct TrappedError {
    unsigned char request_code = 0;
    unsigned char error_code = 0;  // 0: any error of that request
};

// Open from construction to destruction. It holds the display's lock for
// that long, so the requests made meanwhile are this thread's alone; only
// requests that wait for their reply report their errors within it.
struct XErrorTrap {
    XErrorTrap(Display* display, const TrappedError* errors, size_t count);
    template <size_t N>
    XErrorTrap(Display* display, const TrappedError (&errors)[N])
        : XErrorTrap(display, errors, N) {}
    ~XErrorTrap();
    XErrorTrap(const XErrorTrap&) = delete;
    XErrorTrap& operator=(const XErrorTrap&) = delete;

    Display* display;
    const TrappedError* errors;
    size_t count;
    unsigned long first_serial;
    bool caught = false;  // one of the expected errors arrived
};

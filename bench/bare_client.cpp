// The least an Xlib program of segwatch's kind does before its first frame:
// connect, create and map a window, wait for the first Expose. perf_bench
// times its start-up against segwatch's.
//
// bare_client FD [hold]: writes one byte to FD after the first Expose; with
// "hold" it then sleeps until killed, so its resident memory can be read.
#include <X11/Xlib.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return 1;
    int screen = DefaultScreen(display);
    Window window = XCreateSimpleWindow(display, RootWindow(display, screen), 20, 20, 960, 680, 1,
                                        BlackPixel(display, screen), WhitePixel(display, screen));
    XSelectInput(display, window, ExposureMask);
    XMapWindow(display, window);
    XEvent event;
    do {
        XNextEvent(display, &event);
    } while (event.type != Expose);
    if (argc > 1) {
        int fd = std::atoi(argv[1]);
        if (write(fd, "F", 1) != 1) return 1;
        close(fd);
    }
    if (argc > 2 && std::strcmp(argv[2], "hold") == 0)
        for (;;)
            pause();
    XCloseDisplay(display);
    return 0;
}

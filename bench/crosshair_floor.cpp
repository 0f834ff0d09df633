// The least a crosshair over a graph can cost: the graph's picture is kept in
// a pixmap, and every pointer motion copies it back to the window, draws two
// lines through the pointer and waits for the server. perf_bench measures
// segwatch's pointer motions beside this.
//
// crosshair_floor FD [WIDTHxHEIGHT+X+Y]: the window is segwatch's (960x680 at
// 20,20 unless given), the graph its 920 by 220 at (20, 70); one byte goes
// to FD after the first frame.
#include <X11/Xlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

constexpr int graph_x = 20, graph_y = 70, graph_w = 920, graph_h = 220;

// Something like a rate graph: a panel, a grid and a series.
Pixmap draw_graph_picture(Display* display, Window window, GC gc) {
    const int screen = DefaultScreen(display);
    Pixmap pixmap = XCreatePixmap(display, window, graph_w, graph_h, DefaultDepth(display, screen));
    XSetForeground(display, gc, WhitePixel(display, screen));
    XFillRectangle(display, pixmap, gc, 0, 0, graph_w, graph_h);
    XSetForeground(display, gc, BlackPixel(display, screen));
    for (int x = 0; x < graph_w; x += 92)
        XDrawLine(display, pixmap, gc, x, 0, x, graph_h);
    XPoint points[120];
    for (int i = 0; i < 120; ++i)
        points[i] = XPoint{static_cast<short>(i * graph_w / 120),
                           static_cast<short>(graph_h / 2 + (i * 37 % 60) - 30)};
    XDrawLines(display, pixmap, gc, points, 120, CoordModeOrigin);
    return pixmap;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: crosshair_floor FD [WIDTHxHEIGHT+X+Y]\n", stderr);
        return 2;
    }
    int x = 20, y = 20;
    unsigned width = 960, height = 680;
    if (argc > 2 && std::sscanf(argv[2], "%ux%u+%d+%d", &width, &height, &x, &y) != 4) return 2;
    Display* display = XOpenDisplay(nullptr);
    if (!display) return 1;
    const int screen = DefaultScreen(display);
    Window window =
        XCreateSimpleWindow(display, RootWindow(display, screen), x, y, width, height, 1,
                            BlackPixel(display, screen), WhitePixel(display, screen));
    XSelectInput(display, window, ExposureMask | PointerMotionMask);
    XMapWindow(display, window);
    GC gc = DefaultGC(display, screen);
    Pixmap graph = draw_graph_picture(display, window, gc);
    int frame_fd = std::atoi(argv[1]);
    for (;;) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == Expose && event.xexpose.count == 0) {
            XCopyArea(display, graph, window, gc, 0, 0, graph_w, graph_h, graph_x, graph_y);
            XSync(display, False);
            if (frame_fd >= 0) {
                if (write(frame_fd, "F", 1) != 1) return 1;
                close(frame_fd);
                frame_fd = -1;
            }
        } else if (event.type == MotionNotify) {
            XCopyArea(display, graph, window, gc, 0, 0, graph_w, graph_h, graph_x, graph_y);
            const int px = event.xmotion.x, py = event.xmotion.y;
            XDrawLine(display, window, gc, px, graph_y, px, graph_y + graph_h - 1);
            XDrawLine(display, window, gc, graph_x, py, graph_x + graph_w - 1, py);
            XSync(display, False);
        }
    }
}

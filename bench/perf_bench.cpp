// segwatch as a whole against the X operations its work cannot avoid.
//
// Every figure of the program is measured beside a bare counterpart in the
// same run, and the table gives their ratio:
//   - a full redraw beside a replay of the same requests (rectangles, lines,
//     strings, GC changes, the snapshot copy, and for the themed look one
//     XGetImage and XPutImage of each smooth shape's clipped rectangle),
//     recorded from one redraw and sent without any toolkit logic;
//   - one live sample beside reading /proc/net/snmp plus the replay;
//   - an Expose served from the snapshot beside one XCopyArea of the window;
//   - the start-up of the real binary to its first frame beside a bare Xlib
//     client that maps a window and waits for its first Expose;
//   - resident memory after 200 samples (an in-process loop of
//     take_sample_from with synthetic readings, in a fresh child);
//   - the CPU of the real binary watching idle for 30 seconds, scaled to a
//     minute, beside 60 times the CPU of one bare sample;
//   - the X server's CPU per redraw while the pointer moves over the graph,
//     in the default window and in one that fills the screen.
// Themes are process-wide, so each look runs in its own child process: the
// benchmark re-executes itself with --child LOOK or --rss LOOK.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app/identity.h"
#include "app/main_window.h"
#include "app/monitor.h"
#include "frame/options.h"
#include "frame/themes.h"
#include "render/render_mode.h"
#include "render/smooth_shapes.h"

#ifndef BARE_CLIENT
#define BARE_CLIENT "bare_client"
#endif

namespace {

// --- the tape: the X requests of one redraw -----------------------------

enum class Op {
    clear_area,
    set_foreground,
    set_font,
    change_gc,
    fill_rectangle,
    draw_rectangle,
    draw_line,
    draw_lines,
    draw_string,
    fill_arc,
    draw_arc,
    copy_area,
    smooth_shape,  // one XGetImage and XPutImage of the shape's clipped rectangle
};

struct Request {
    Op op = Op::clear_area;
    Drawable drawable = 0, source = 0;
    GC gc = nullptr;
    int x = 0, y = 0, x2 = 0, y2 = 0;
    unsigned w = 0, h = 0;
    unsigned long value = 0;  // foreground, font, GC mask
    XGCValues gc_values{};
    int mode = 0;
    std::string text;
    std::vector<XPoint> points;
};

Request request(Op op) {
    Request r;
    r.op = op;
    return r;
}

struct Recorder {
    bool on = false;
    bool in_smooth_shape = false;  // the renderer's own requests are not the bare part
    std::vector<Request> tape;
    // Requests that wait for the server's reply.
    long round_trips = 0;
    long get_geometry = 0, get_window_attributes = 0, alloc_colour = 0;
    long get_image = 0, put_image = 0;
    double image_kib = 0;  // written by XPutImage
};

Recorder recorder;

template <typename F>
F real(const char* name) {
    void* sym = dlsym(RTLD_NEXT, name);
    if (!sym) {
        std::fprintf(stderr, "perf_bench: no %s in libX11\n", name);
        std::abort();
    }
    return reinterpret_cast<F>(sym);
}

#define REAL(name) static const auto real_##name = real<decltype(&name)>(#name)

void record(Request r) {
    if (recorder.on && !recorder.in_smooth_shape) recorder.tape.push_back(std::move(r));
}

}  // namespace

// The program's code linked into this benchmark calls these definitions
// instead of libX11's; each records the request while a redraw is being
// taped and passes it on unchanged.
extern "C" {

int XClearArea(Display* d, Window w, int x, int y, unsigned width, unsigned height, Bool e) {
    REAL(XClearArea);
    Request r = request(Op::clear_area);
    r.drawable = w, r.x = x, r.y = y, r.w = width, r.h = height, r.mode = e;
    record(r);
    return real_XClearArea(d, w, x, y, width, height, e);
}

int XSetForeground(Display* d, GC gc, unsigned long pixel) {
    REAL(XSetForeground);
    Request r = request(Op::set_foreground);
    r.gc = gc, r.value = pixel;
    record(r);
    return real_XSetForeground(d, gc, pixel);
}

int XSetFont(Display* d, GC gc, Font font) {
    REAL(XSetFont);
    Request r = request(Op::set_font);
    r.gc = gc, r.value = font;
    record(r);
    return real_XSetFont(d, gc, font);
}

int XChangeGC(Display* d, GC gc, unsigned long mask, XGCValues* values) {
    REAL(XChangeGC);
    Request r = request(Op::change_gc);
    r.gc = gc, r.value = mask, r.gc_values = *values;
    record(r);
    return real_XChangeGC(d, gc, mask, values);
}

int XFillRectangle(Display* d, Drawable dr, GC gc, int x, int y, unsigned w, unsigned h) {
    REAL(XFillRectangle);
    Request r = request(Op::fill_rectangle);
    r.drawable = dr, r.gc = gc, r.x = x, r.y = y, r.w = w, r.h = h;
    record(r);
    return real_XFillRectangle(d, dr, gc, x, y, w, h);
}

int XDrawRectangle(Display* d, Drawable dr, GC gc, int x, int y, unsigned w, unsigned h) {
    REAL(XDrawRectangle);
    Request r = request(Op::draw_rectangle);
    r.drawable = dr, r.gc = gc, r.x = x, r.y = y, r.w = w, r.h = h;
    record(r);
    return real_XDrawRectangle(d, dr, gc, x, y, w, h);
}

int XDrawLine(Display* d, Drawable dr, GC gc, int x1, int y1, int x2, int y2) {
    REAL(XDrawLine);
    Request r = request(Op::draw_line);
    r.drawable = dr, r.gc = gc, r.x = x1, r.y = y1, r.x2 = x2, r.y2 = y2;
    record(r);
    return real_XDrawLine(d, dr, gc, x1, y1, x2, y2);
}

int XDrawLines(Display* d, Drawable dr, GC gc, XPoint* points, int n, int mode) {
    REAL(XDrawLines);
    Request r = request(Op::draw_lines);
    r.drawable = dr, r.gc = gc, r.mode = mode;
    if (recorder.on) r.points.assign(points, points + n);
    record(std::move(r));
    return real_XDrawLines(d, dr, gc, points, n, mode);
}

int XDrawString(Display* d, Drawable dr, GC gc, int x, int y, const char* s, int n) {
    REAL(XDrawString);
    Request r = request(Op::draw_string);
    r.drawable = dr, r.gc = gc, r.x = x, r.y = y;
    if (recorder.on) r.text.assign(s, static_cast<size_t>(n));
    record(std::move(r));
    return real_XDrawString(d, dr, gc, x, y, s, n);
}

int XFillArc(Display* d, Drawable dr, GC gc, int x, int y, unsigned w, unsigned h, int a1, int a2) {
    REAL(XFillArc);
    Request r = request(Op::fill_arc);
    r.drawable = dr, r.gc = gc, r.x = x, r.y = y, r.w = w, r.h = h, r.x2 = a1, r.y2 = a2;
    record(r);
    return real_XFillArc(d, dr, gc, x, y, w, h, a1, a2);
}

int XDrawArc(Display* d, Drawable dr, GC gc, int x, int y, unsigned w, unsigned h, int a1, int a2) {
    REAL(XDrawArc);
    Request r = request(Op::draw_arc);
    r.drawable = dr, r.gc = gc, r.x = x, r.y = y, r.w = w, r.h = h, r.x2 = a1, r.y2 = a2;
    record(r);
    return real_XDrawArc(d, dr, gc, x, y, w, h, a1, a2);
}

int XCopyArea(Display* d, Drawable src, Drawable dst, GC gc, int sx, int sy, unsigned w, unsigned h,
              int dx, int dy) {
    REAL(XCopyArea);
    Request r = request(Op::copy_area);
    r.source = src, r.drawable = dst, r.gc = gc, r.x = sx, r.y = sy, r.w = w, r.h = h, r.x2 = dx,
    r.y2 = dy;
    record(r);
    return real_XCopyArea(d, src, dst, gc, sx, sy, w, h, dx, dy);
}

XImage* XGetImage(Display* d, Drawable dr, int x, int y, unsigned w, unsigned h,
                  unsigned long planes, int format) {
    REAL(XGetImage);
    if (recorder.on) ++recorder.round_trips, ++recorder.get_image;
    return real_XGetImage(d, dr, x, y, w, h, planes, format);
}

int XPutImage(Display* d, Drawable dr, GC gc, XImage* image, int sx, int sy, int dx, int dy,
              unsigned w, unsigned h) {
    REAL(XPutImage);
    if (recorder.on) {
        ++recorder.put_image;
        recorder.image_kib += static_cast<double>(w) * h * 4 / 1024.0;
    }
    return real_XPutImage(d, dr, gc, image, sx, sy, dx, dy, w, h);
}

Status XGetGeometry(Display* d, Drawable dr, Window* root, int* x, int* y, unsigned* w, unsigned* h,
                    unsigned* bw, unsigned* depth) {
    REAL(XGetGeometry);
    if (recorder.on) ++recorder.round_trips, ++recorder.get_geometry;
    return real_XGetGeometry(d, dr, root, x, y, w, h, bw, depth);
}

Status XGetWindowAttributes(Display* d, Window w, XWindowAttributes* attrs) {
    REAL(XGetWindowAttributes);
    // Xlib sends its GetWindowAttributes and GetGeometry together: one wait.
    if (recorder.on) ++recorder.round_trips, ++recorder.get_window_attributes;
    return real_XGetWindowAttributes(d, w, attrs);
}

Status XAllocColor(Display* d, Colormap cmap, XColor* colour) {
    REAL(XAllocColor);
    if (recorder.on) ++recorder.round_trips, ++recorder.alloc_colour;
    return real_XAllocColor(d, cmap, colour);
}

}  // extern "C"

// The link wraps the renderer's entry point (see bench/CMakeLists.txt): the
// bare part of a smooth shape is one read-back and write of its image's
// rectangle clipped to the drawable, whatever the renderer makes of it.
#define RENDER_SMOOTH_SHAPE \
    _Z19render_smooth_shapeP9_XDisplaymP4_XGCiiiii3RgbS3_S3_dSt8optionalIS3_E
#define WRAPPED(prefix, name) WRAPPED2(prefix, name)
#define WRAPPED2(prefix, name) prefix##name
#define QUOTED(x) QUOTED2(x)
#define QUOTED2(x) #x

bool real_render_smooth_shape(Display*, Drawable, GC, int, int, int, int, int, Rgb, Rgb, Rgb,
                              double, std::optional<Rgb>) asm(QUOTED(WRAPPED(__real_,
                                                                             RENDER_SMOOTH_SHAPE)));
bool wrapped_render_smooth_shape(Display*, Drawable, GC, int, int, int, int, int, Rgb, Rgb, Rgb,
                                 double,
                                 std::optional<Rgb>) asm(QUOTED(WRAPPED(__wrap_,
                                                                        RENDER_SMOOTH_SHAPE)));

bool wrapped_render_smooth_shape(Display* display, Drawable drawable, GC gc, int left, int top,
                                 int right, int bottom, int radius, Rgb top_colour,
                                 Rgb bottom_colour, Rgb edge_colour, double shadow_scale,
                                 std::optional<Rgb> backdrop) {
    if (!recorder.on)
        return real_render_smooth_shape(display, drawable, gc, left, top, right, bottom, radius,
                                        top_colour, bottom_colour, edge_colour, shadow_scale,
                                        backdrop);
    recorder.in_smooth_shape = true;
    const bool drawn =
        real_render_smooth_shape(display, drawable, gc, left, top, right, bottom, radius,
                                 top_colour, bottom_colour, edge_colour, shadow_scale, backdrop);
    recorder.in_smooth_shape = false;
    if (!drawn) return false;
    const ShapeKey key = make_shape_key(right - left, bottom - top, radius, top_colour,
                                        bottom_colour, edge_colour, shadow_scale, backdrop);
    const int margin = key.shadow_alpha > 0 ? std::abs(key.shadow_dy) + key.shadow_blur + 2 : 2;
    Window root;
    int gx = 0, gy = 0;
    unsigned dw = 0, dh = 0, bw = 0, depth = 0;
    static const auto real_geometry = real<decltype(&XGetGeometry)>("XGetGeometry");
    if (!real_geometry(display, drawable, &root, &gx, &gy, &dw, &dh, &bw, &depth)) return drawn;
    const int x0 = std::max(left - margin, 0), y0 = std::max(top - margin, 0);
    const int x1 = std::min(right + margin, static_cast<int>(dw));
    const int y1 = std::min(bottom + margin, static_cast<int>(dh));
    if (x0 >= x1 || y0 >= y1) return drawn;
    Request r = request(Op::smooth_shape);
    r.drawable = drawable, r.gc = gc, r.x = x0, r.y = y0, r.w = unsigned(x1 - x0),
    r.h = unsigned(y1 - y0);
    record(r);
    return drawn;
}

namespace {

// --- replay -------------------------------------------------------------

REAL(XClearArea);
REAL(XSetForeground);
REAL(XSetFont);
REAL(XChangeGC);
REAL(XFillRectangle);
REAL(XDrawRectangle);
REAL(XDrawLine);
REAL(XDrawLines);
REAL(XDrawString);
REAL(XFillArc);
REAL(XDrawArc);
REAL(XCopyArea);
REAL(XGetImage);
REAL(XPutImage);

// The requests of the tape, straight to libX11.
void replay(Display* d, std::vector<Request>& tape) {
    for (Request& r : tape) {
        switch (r.op) {
            case Op::clear_area:
                real_XClearArea(d, r.drawable, r.x, r.y, r.w, r.h, r.mode);
                break;
            case Op::set_foreground:
                real_XSetForeground(d, r.gc, r.value);
                break;
            case Op::set_font:
                real_XSetFont(d, r.gc, r.value);
                break;
            case Op::change_gc:
                real_XChangeGC(d, r.gc, r.value, &r.gc_values);
                break;
            case Op::fill_rectangle:
                real_XFillRectangle(d, r.drawable, r.gc, r.x, r.y, r.w, r.h);
                break;
            case Op::draw_rectangle:
                real_XDrawRectangle(d, r.drawable, r.gc, r.x, r.y, r.w, r.h);
                break;
            case Op::draw_line:
                real_XDrawLine(d, r.drawable, r.gc, r.x, r.y, r.x2, r.y2);
                break;
            case Op::draw_lines:
                real_XDrawLines(d, r.drawable, r.gc, r.points.data(),
                                static_cast<int>(r.points.size()), r.mode);
                break;
            case Op::draw_string:
                real_XDrawString(d, r.drawable, r.gc, r.x, r.y, r.text.data(),
                                 static_cast<int>(r.text.size()));
                break;
            case Op::fill_arc:
                real_XFillArc(d, r.drawable, r.gc, r.x, r.y, r.w, r.h, r.x2, r.y2);
                break;
            case Op::draw_arc:
                real_XDrawArc(d, r.drawable, r.gc, r.x, r.y, r.w, r.h, r.x2, r.y2);
                break;
            case Op::copy_area:
                real_XCopyArea(d, r.source, r.drawable, r.gc, r.x, r.y, r.w, r.h, r.x2, r.y2);
                break;
            case Op::smooth_shape:
                if (XImage* image =
                        real_XGetImage(d, r.drawable, r.x, r.y, r.w, r.h, AllPlanes, ZPixmap)) {
                    real_XPutImage(d, r.drawable, r.gc, image, 0, 0, r.x, r.y, r.w, r.h);
                    XDestroyImage(image);
                }
                break;
        }
    }
}

// --- timing -------------------------------------------------------------

double wall_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double cpu_now() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Comparison {
    double program_us = 0, bare_us = 0, ratio = 0;
    double program_cpu_us = 0, bare_cpu_us = 0;
};

int batch_size(const std::function<void()>& f, double batch_s) {
    const double t0 = wall_now();
    f();
    const double one = std::max(wall_now() - t0, 1e-6);
    return std::clamp(static_cast<int>(batch_s / one), 1, 100000);
}

// Interleaved batches of both, alternating which goes first, so that the
// load of a shared machine falls on both alike; medians of the batch means
// and of the per-round ratios.
Comparison compare(const std::function<void()>& program, const std::function<void()>& bare,
                   int rounds = 31, double batch_s = 0.02) {
    for (int i = 0; i < 3; ++i)
        program(), bare();
    const int np = batch_size(program, batch_s), nb = batch_size(bare, batch_s);
    std::vector<double> pw, bw, pc, bc, ratios;
    auto timed = [](const std::function<void()>& f, int n, std::vector<double>& wall,
                    std::vector<double>& cpu) {
        const double w0 = wall_now(), c0 = cpu_now();
        for (int i = 0; i < n; ++i)
            f();
        wall.push_back((wall_now() - w0) / n);
        cpu.push_back((cpu_now() - c0) / n);
    };
    for (int r = 0; r < rounds; ++r) {
        if (r % 2) {
            timed(program, np, pw, pc);
            timed(bare, nb, bw, bc);
        } else {
            timed(bare, nb, bw, bc);
            timed(program, np, pw, pc);
        }
        ratios.push_back(pw.back() / bw.back());
    }
    return Comparison{median(pw) * 1e6, median(bw) * 1e6, median(ratios), median(pc) * 1e6,
                      median(bc) * 1e6};
}

// --- one look, as segwatch sets it up -----------------------------------

struct Look {
    const char* name;
    const char* theme;  // nullptr: plain
};

const Look looks[] = {{"plain", nullptr}, {"nord", "nord"}};

const Look* find_look(const char* name) {
    for (const Look& look : looks)
        if (std::strcmp(look.name, name) == 0) return &look;
    return nullptr;
}

struct App {
    Display* display = nullptr;
    Window window = 0;
};

// The command line, the window, the widgets and the first exposure, in the
// order of segwatch's start-up; false without a display.
bool start_like_main(const Look& look, App& app, bool fullscreen = false) {
    std::vector<std::string> args = {"segwatch"};
    if (look.theme) args.insert(args.end(), {"--theme", look.theme});
    if (fullscreen) args.push_back("--fullscreen");
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    if (parse_segwatch_options(static_cast<int>(args.size()), argv.data()) != ParseOutcome::proceed)
        return false;
    app.display = XOpenDisplay(nullptr);
    if (!app.display) return false;
    Display* d = app.display;
    const int screen = DefaultScreen(d);
    app.window = create_main_window(d, screen);
    XStoreName(d, app.window, "perf_bench");
    XSelectInput(d, app.window,
                 KeyPressMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask |
                     ExposureMask | StructureNotifyMask);
    XMapWindow(d, app.window);
    build_main_window(d, screen, app.window, DefaultGC(d, screen));
    XEvent event;
    XWindowEvent(d, app.window, ExposureMask, &event);
    if (!repaint_from_snapshot(d, app.window, event.xexpose.x, event.xexpose.y, event.xexpose.width,
                               event.xexpose.height))
        redraw_all();
    XSync(d, False);
    return true;
}

// Two minutes and a half of watching at one sample a second, synthetic.
void synthetic_samples(int count) {
    uint64_t out = monitor.prev_out_segs, retrans = monitor.prev_retrans_segs;
    for (int i = 0; i < count; ++i) {
        out += 900 + static_cast<uint64_t>((i * 37) % 400);
        retrans += static_cast<uint64_t>((i * 13) % 11);
        take_sample_from(out, retrans, monitor.prev_time + 1.0);
    }
}

void watch_from(uint64_t out, uint64_t retrans) {
    reset_statistics();
    monitor.live_source = true;
    monitor.watching = true;
    monitor.prev_out_segs = out;
    monitor.prev_retrans_segs = retrans;
    monitor.prev_time = 100.0;
}

// What a live sample must read at the least.
void read_snmp_bare() {
    static char buffer[8192];
    int fd = open("/proc/net/snmp", O_RDONLY);
    if (fd < 0) return;
    while (read(fd, buffer, sizeof buffer) > 0) {
    }
    close(fd);
}

long resident_kib(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
    FILE* f = std::fopen(path, "r");
    if (!f) return -1;
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "VmRSS: %ld kB", &kib) == 1) break;
    std::fclose(f);
    return kib;
}

struct Taped {
    std::vector<Request> tape;
    long round_trips = 0, get_geometry = 0, get_window_attributes = 0, alloc_colour = 0;
    long shapes = 0, get_image = 0, put_image = 0;
    double image_kib = 0, bare_image_kib = 0;
};

Taped tape_of(const std::function<void()>& work) {
    recorder = Recorder{};
    recorder.on = true;
    work();
    recorder.on = false;
    Taped t;
    t.round_trips = recorder.round_trips;
    t.get_geometry = recorder.get_geometry;
    t.get_window_attributes = recorder.get_window_attributes;
    t.alloc_colour = recorder.alloc_colour;
    t.get_image = recorder.get_image;
    t.put_image = recorder.put_image;
    t.image_kib = recorder.image_kib;
    for (const Request& r : recorder.tape) {
        if (r.op != Op::smooth_shape) continue;
        ++t.shapes;
        t.bare_image_kib += static_cast<double>(r.w) * r.h * 4 / 1024.0;
    }
    t.tape = std::move(recorder.tape);
    return t;
}

// Results go to the parent as "key value" lines.
FILE* report = nullptr;

void put(const char* key, double value) {
    std::fprintf(report, "%s %.6g\n", key, value);
}

void put_comparison(const std::string& prefix, const Comparison& c) {
    put((prefix + ".program_us").c_str(), c.program_us);
    put((prefix + ".bare_us").c_str(), c.bare_us);
    put((prefix + ".ratio").c_str(), c.ratio);
    put((prefix + ".program_cpu_us").c_str(), c.program_cpu_us);
    put((prefix + ".bare_cpu_us").c_str(), c.bare_cpu_us);
}

// Sends the console lines of the monitor away; results keep the old stdout.
void quiet_stdout() {
    std::fflush(stdout);
    report = fdopen(dup(1), "w");
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    close(devnull);
}

// The X server's process, from the credentials of a local connection.
pid_t server_pid(Display* d) {
    ucred peer{};
    socklen_t size = sizeof peer;
    if (getsockopt(ConnectionNumber(d), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return -1;
    return peer.pid;
}

double scheduled_s(pid_t pid);

// The server's CPU per redraw while the pointer moves over the graph, each
// motion a full redraw, as route_motion does it.
double server_cpu_per_redraw_us(Display* d, int redraws = 300) {
    const pid_t server = server_pid(d);
    if (server <= 0) return -1;
    XSync(d, False);
    const double before = scheduled_s(server);
    for (int i = 0; i < redraws; ++i)
        route_motion(600 + (i % 2) * 300, 200);
    XSync(d, False);
    const double after = scheduled_s(server);
    if (before < 0 || after < 0) return -1;
    return (after - before) * 1e6 / redraws;
}

// One window size in its own child, so both sizes are measured alike.
int run_server_child(const Look& look, bool fullscreen) {
    quiet_stdout();
    App app;
    if (!start_like_main(look, app, fullscreen)) return 1;
    watch_from(500000, 7000);
    synthetic_samples(150);
    XWindowAttributes attrs;
    XGetWindowAttributes(app.display, app.window, &attrs);
    const std::string kind = fullscreen ? "server.fullscreen" : "server.default";
    put((kind + "_width").c_str(), attrs.width);
    put((kind + "_height").c_str(), attrs.height);
    put((kind + "_cpu_us").c_str(), server_cpu_per_redraw_us(app.display));
    std::fflush(report);
    return 0;
}

int run_child(const Look& look) {
    quiet_stdout();
    App app;
    if (!start_like_main(look, app)) return 1;
    Display* d = app.display;

    // As after two and a half minutes of watching, the pointer resting in the graph.
    watch_from(500000, 7000);
    synthetic_samples(150);
    route_motion(900, 200);
    XSync(d, False);

    Taped redraw = tape_of([] { redraw_all(); });
    XSync(d, False);
    put("redraw.round_trips", static_cast<double>(redraw.round_trips));
    put("redraw.get_geometry", static_cast<double>(redraw.get_geometry));
    put("redraw.get_window_attributes", static_cast<double>(redraw.get_window_attributes));
    put("redraw.alloc_colour", static_cast<double>(redraw.alloc_colour));
    put("redraw.requests", static_cast<double>(redraw.tape.size()));
    put("redraw.shapes", static_cast<double>(redraw.shapes));
    put("redraw.get_image", static_cast<double>(redraw.get_image));
    put("redraw.image_kib", redraw.image_kib);
    put("redraw.bare_image_kib", redraw.bare_image_kib);
    put_comparison("redraw", compare(
                                 [&] {
                                     redraw_all();
                                     XSync(d, False);
                                 },
                                 [&] {
                                     replay(d, redraw.tape);
                                     XSync(d, False);
                                 }));

    // The pointer away from the graph, as while watching unattended.
    rate_graph->hovering = false;
    Taped sample = tape_of([] {
        if (take_sample()) redraw_all();
    });
    XSync(d, False);
    put_comparison("sample", compare(
                                 [&] {
                                     if (take_sample()) redraw_all();
                                     XSync(d, False);
                                 },
                                 [&] {
                                     read_snmp_bare();
                                     replay(d, sample.tape);
                                     XSync(d, False);
                                 }));

    redraw_all();
    XSync(d, False);
    GC gc = DefaultGC(d, DefaultScreen(d));
    int served = 0, calls = 0;
    put_comparison("expose", compare(
                                 [&] {
                                     ++calls;
                                     if (repaint_from_snapshot(d, app.window, 0, 0, 960, 680))
                                         ++served;
                                     else
                                         redraw_all();
                                     XSync(d, False);
                                 },
                                 [&] {
                                     real_XCopyArea(d, frame_snapshot.pixmap, app.window, gc, 0, 0,
                                                    static_cast<unsigned>(frame_snapshot.width),
                                                    static_cast<unsigned>(frame_snapshot.height), 0,
                                                    0);
                                     XSync(d, False);
                                 }));
    put("expose.full_redraws", calls - served);
    std::fflush(report);
    return 0;
}

int run_rss_child(const Look& look) {
    quiet_stdout();
    App app;
    if (!start_like_main(look, app)) return 1;
    put("rss.start_kib", static_cast<double>(resident_kib(getpid())));
    refresh_watch();
    // take_sample's step with synthetic readings, then the loop's redraw.
    uint64_t out = monitor.prev_out_segs, retrans = monitor.prev_retrans_segs;
    for (int i = 0; i < 200; ++i) {
        out += 900 + static_cast<uint64_t>((i * 37) % 400);
        retrans += static_cast<uint64_t>((i * 13) % 11);
        if (take_sample_from(out, retrans, monitor.prev_time + 1.0)) redraw_all();
    }
    XSync(app.display, False);
    put("rss.after_200_kib", static_cast<double>(resident_kib(getpid())));
    put("rss.shape_images", static_cast<double>(shape_cache_size()));
    std::fflush(report);
    return 0;
}

// --- the parent: children, the real binary, the table -------------------

std::string self_path;

// Runs argv to its end and parses its "key value" lines into results.
bool collect(const std::vector<std::string>& args, std::map<std::string, double>& results) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(fds[1]);
    FILE* in = fdopen(fds[0], "r");
    char key[128];
    double value = 0;
    while (std::fscanf(in, "%127s %lf", key, &value) == 2)
        results[key] = value;
    std::fclose(in);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Child {
    pid_t pid = -1;
    int marker = -1;  // read end of the first-frame pipe
    double started = 0;
};

// Starts a program whose first frame is announced by one byte on a pipe.
Child spawn(const std::vector<std::string>& args, bool segwatch) {
    Child c;
    int fds[2];
    if (pipe(fds) != 0) return c;
    const std::string fd = std::to_string(fds[1]);
    std::vector<std::string> argv = args;
    if (!segwatch) argv.insert(argv.begin() + 1, fd);
    c.started = wall_now();
    c.pid = fork();
    if (c.pid == 0) {
        close(fds[0]);
        int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(devnull, 1);
        if (segwatch) setenv("SEGWATCH_FIRST_FRAME_FD", fd.c_str(), 1);
        std::vector<char*> v;
        for (const std::string& a : argv)
            v.push_back(const_cast<char*>(a.c_str()));
        v.push_back(nullptr);
        execv(v[0], v.data());
        _exit(127);
    }
    close(fds[1]);
    c.marker = fds[0];
    return c;
}

// Seconds from the fork to the first frame, or -1.
double wait_first_frame(Child& c, double timeout_s = 30) {
    pollfd p{c.marker, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout_s * 1000)) != 1) return -1;
    char byte = 0;
    if (read(c.marker, &byte, 1) != 1) return -1;
    return wall_now() - c.started;
}

void finish(Child& c) {
    if (c.pid > 0) {
        kill(c.pid, SIGKILL);
        waitpid(c.pid, nullptr, 0);
    }
    if (c.marker >= 0) close(c.marker);
    c = Child{};
}

std::vector<std::string> segwatch_args(const Look& look) {
    std::vector<std::string> args = {SEGWATCH_BINARY};
    if (look.theme) args.insert(args.end(), {"--theme", look.theme});
    return args;
}

struct Startup {
    double program_ms = 0, bare_ms = 0, ratio = 0;
};

Startup measure_startup(const Look& look, int runs = 15) {
    std::vector<double> program, bare, ratios;
    for (int i = 0; i < runs; ++i) {
        Child s = spawn(segwatch_args(look), true);
        const double ts = wait_first_frame(s);
        finish(s);
        Child b = spawn({BARE_CLIENT}, false);
        const double tb = wait_first_frame(b);
        waitpid(b.pid, nullptr, 0);
        close(b.marker);
        if (ts <= 0 || tb <= 0) continue;
        program.push_back(ts * 1e3);
        bare.push_back(tb * 1e3);
        ratios.push_back(ts / tb);
    }
    return {median(program), median(bare), median(ratios)};
}

// CPU time of a process in seconds: the scheduler's nanoseconds, and utime +
// stime in clock ticks.
double scheduled_s(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/schedstat", static_cast<int>(pid));
    FILE* f = std::fopen(path, "r");
    if (!f) return -1;
    unsigned long long ns = 0;
    int n = std::fscanf(f, "%llu", &ns);
    std::fclose(f);
    return n == 1 ? static_cast<double>(ns) / 1e9 : -1;
}

double stat_cpu_s(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    FILE* f = std::fopen(path, "r");
    if (!f) return -1;
    char buf[1024];
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    // Fields after the command name, which ends at the last ')'.
    const char* p = std::strrchr(buf, ')');
    if (!p) return -1;
    unsigned long long utime = 0, stime = 0;
    if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime,
                    &stime) != 2)
        return -1;
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Idle {
    double sched_ms_per_min = -1, stat_ms_per_min = -1;
    long rss_kib = -1;
    long bare_rss_kib = -1;
};

// Both looks at once: idle watching costs next to nothing, so they hardly
// disturb each other.
void measure_idle(double seconds, Idle out[2]) {
    Child c[2];
    double s0[2], t0[2], w0[2];
    for (int i = 0; i < 2; ++i) {
        c[i] = spawn(segwatch_args(looks[i]), true);
        wait_first_frame(c[i]);
    }
    // Past the start-up, into the steady watching.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    for (int i = 0; i < 2; ++i) {
        s0[i] = scheduled_s(c[i].pid);
        t0[i] = stat_cpu_s(c[i].pid);
        w0[i] = wall_now();
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    for (int i = 0; i < 2; ++i) {
        const double minutes = (wall_now() - w0[i]) / 60;
        out[i].sched_ms_per_min = (scheduled_s(c[i].pid) - s0[i]) * 1e3 / minutes;
        out[i].stat_ms_per_min = (stat_cpu_s(c[i].pid) - t0[i]) * 1e3 / minutes;
        out[i].rss_kib = resident_kib(c[i].pid);
        finish(c[i]);
    }
    // The bare client's own, held after its first Expose.
    Child held = spawn({BARE_CLIENT, "hold"}, false);
    if (wait_first_frame(held) > 0)
        out[0].bare_rss_kib = out[1].bare_rss_kib = resident_kib(held.pid);
    finish(held);
}

void row(const char* figure, const std::string& program, const std::string& bare,
         const std::string& ratio, const std::string& goal, const std::string& verdict) {
    std::printf("%-40s %14s %14s %8s %10s %6s\n", figure, program.c_str(), bare.c_str(),
                ratio.c_str(), goal.c_str(), verdict.c_str());
}

std::string fmt(const char* format, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, format, v);
    return buf;
}

std::string verdict(bool ok) {
    return ok ? "met" : "MISSED";
}

int run_parent(double idle_seconds) {
    if (!std::getenv("DISPLAY")) {
        std::puts("perf_bench: no DISPLAY; skipped");
        return 0;
    }
    std::map<std::string, double> r[2], rss[2];
    for (int i = 0; i < 2; ++i) {
        if (!collect({self_path, "--child", looks[i].name}, r[i]))
            std::fprintf(stderr, "perf_bench: the %s child failed\n", looks[i].name);
        if (!collect({self_path, "--rss", looks[i].name}, rss[i]))
            std::fprintf(stderr, "perf_bench: the %s memory child failed\n", looks[i].name);
        for (const char* size : {"default", "fullscreen"})
            if (!collect({self_path, "--server", looks[i].name, size}, r[i]))
                std::fprintf(stderr, "perf_bench: the %s %s server child failed\n", looks[i].name,
                             size);
    }
    Startup start[2] = {measure_startup(looks[0]), measure_startup(looks[1])};
    Idle idle[2];
    measure_idle(idle_seconds, idle);

    std::printf("\nsegwatch against the X operations its work cannot avoid (themed: nord)\n");
    row("figure", "program", "bare", "ratio", "goal", "");
    const double goal_redraw[2] = {2.0, 1.3};
    for (int i = 0; i < 2; ++i) {
        auto& m = r[i];
        const std::string name = std::string("full redraw, ") + looks[i].name;
        row(name.c_str(), fmt("%.1f us", m["redraw.program_us"]),
            fmt("%.1f us", m["redraw.bare_us"]), fmt("%.2f", m["redraw.ratio"]),
            fmt("<= %.1f", goal_redraw[i]), verdict(m["redraw.ratio"] <= goal_redraw[i]));
    }
    for (int i = 0; i < 2; ++i) {
        auto& m = r[i];
        const std::string name = std::string("  client CPU per redraw, ") + looks[i].name;
        row(name.c_str(), fmt("%.1f us", m["redraw.program_cpu_us"]),
            fmt("%.1f us", m["redraw.bare_cpu_us"]),
            fmt("%.2f", m["redraw.program_cpu_us"] / m["redraw.bare_cpu_us"]), "", "");
    }
    for (int i = 0; i < 2; ++i) {
        auto& m = r[i];
        const std::string name = std::string("  round trips per redraw, ") + looks[i].name;
        row(name.c_str(), fmt("%.0f", m["redraw.round_trips"]), fmt("%.0f", m["redraw.shapes"]), "",
            "", "");
        const std::string kib = std::string("  image KiB written per redraw, ") + looks[i].name;
        row(kib.c_str(), fmt("%.0f", m["redraw.image_kib"]),
            fmt("%.0f", m["redraw.bare_image_kib"]), "", "", "");
    }
    for (int i = 0; i < 2; ++i) {
        auto& m = r[i];
        for (const char* size : {"default", "fullscreen"}) {
            const std::string key = std::string("server.") + size;
            const std::string name = std::string("  X server CPU per redraw, ") +
                                     fmt("%.0f", m[key + "_width"]) + "x" +
                                     fmt("%.0f", m[key + "_height"]) + ", " + looks[i].name;
            row(name.c_str(), fmt("%.1f us", m[key + "_cpu_us"]), "", "", "", "");
        }
    }
    for (int i = 0; i < 2; ++i) {
        auto& m = r[i];
        const std::string name = std::string("live sample, ") + looks[i].name;
        row(name.c_str(), fmt("%.1f us", m["sample.program_us"]),
            fmt("%.1f us", m["sample.bare_us"]), fmt("%.2f", m["sample.ratio"]), "", "");
    }
    for (int i = 0; i < 2; ++i) {
        auto& m = r[i];
        const std::string name = std::string("Expose from the snapshot, ") + looks[i].name;
        row(name.c_str(), fmt("%.1f us", m["expose.program_us"]),
            fmt("%.1f us", m["expose.bare_us"]), fmt("%.2f", m["expose.ratio"]), "<= 1.5",
            verdict(m["expose.ratio"] <= 1.5 && m["expose.full_redraws"] == 0));
    }
    for (int i = 0; i < 2; ++i) {
        const std::string name = std::string("start-up to first frame, ") + looks[i].name;
        row(name.c_str(), fmt("%.2f ms", start[i].program_ms), fmt("%.2f ms", start[i].bare_ms),
            fmt("%.2f", start[i].ratio), "<= 4", verdict(start[i].ratio <= 4));
    }
    for (int i = 0; i < 2; ++i) {
        const double mib = rss[i]["rss.after_200_kib"] / 1024;
        const std::string name = std::string("RSS after 200 samples, ") + looks[i].name;
        const double bare = idle[i].bare_rss_kib / 1024.0;
        row(name.c_str(), fmt("%.2f MiB", mib), fmt("%.2f MiB", bare), fmt("%.2f", mib / bare),
            i ? "< 8 MiB" : "", i ? verdict(mib < 8) : "");
    }
    for (int i = 0; i < 2; ++i) {
        const std::string name = std::string("  RSS of segwatch after idle run, ") + looks[i].name;
        row(name.c_str(), fmt("%.2f MiB", idle[i].rss_kib / 1024.0), "", "", "", "");
    }
    for (int i = 0; i < 2; ++i) {
        const double ms = idle[i].sched_ms_per_min;
        const double bare = r[i]["sample.bare_cpu_us"] * 60 / 1e3;
        const std::string name = std::string("idle watching CPU/min, ") + looks[i].name;
        row(name.c_str(), fmt("%.1f ms", ms), fmt("%.1f ms", bare), fmt("%.2f", ms / bare),
            i ? "< 0.2 %" : "", i ? verdict(ms / 600.0 < 0.2) : "");
        const std::string share = std::string("  share of one core, ") + looks[i].name;
        row(share.c_str(), fmt("%.3f %%", ms / 600.0), fmt("%.3f %%", bare / 600.0), "", "", "");
        const std::string ticks = std::string("  utime+stime per minute, ") + looks[i].name;
        row(ticks.c_str(), fmt("%.0f ms", idle[i].stat_ms_per_min), "", "", "", "");
    }
    std::printf(
        "\nbare: redraw = the same X requests replayed without toolkit logic (themed: plus one\n"
        "XGetImage/XPutImage per smooth shape); sample = /proc/net/snmp read plus that replay;\n"
        "Expose = one XCopyArea of the window; start-up = a bare Xlib client to its first\n"
        "Expose; RSS = that client's; CPU = 60 bare samples. Every timed figure ends in XSync.\n"
        "RSS after 200 samples: in-process take_sample_from loop with synthetic readings in a\n"
        "fresh child; CPU: the real binary watching for %.0f s, scaled to a minute.\n",
        idle_seconds);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    self_path = n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string(argv[0]);
    if (argc >= 3 && std::strcmp(argv[1], "--child") == 0) {
        const Look* look = find_look(argv[2]);
        return look ? run_child(*look) : 2;
    }
    if (argc >= 4 && std::strcmp(argv[1], "--server") == 0) {
        const Look* look = find_look(argv[2]);
        return look ? run_server_child(*look, std::strcmp(argv[3], "fullscreen") == 0) : 2;
    }
    if (argc >= 3 && std::strcmp(argv[1], "--rss") == 0) {
        const Look* look = find_look(argv[2]);
        return look ? run_rss_child(*look) : 2;
    }
    double idle_seconds = 30;
    if (const char* s = std::getenv("PERF_BENCH_IDLE_SECONDS")) idle_seconds = std::atof(s);
    // Google Benchmark's flags from scripts/run-bench mean nothing here.
    return run_parent(idle_seconds);
}

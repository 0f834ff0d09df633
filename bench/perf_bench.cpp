// segwatch as its user pays for it: the CPU of the program over all its
// threads and of the X server it draws on, each program on an X server of its
// own, every figure beside the cheapest program that shows the same thing:
//   - idle watching, plain, beside `xclock -update 1` (a picture that
//     changes once a second) on a screen of the same size, at its own size
//     and, for comparison, at segwatch's;
//   - the themed look beside the plain look, idle and per pointer motion;
//   - a pointer motion over the graph beside crosshair_floor (the graph
//     copied from a pixmap, two lines, a sync);
//   - the window full screen on 3840x2160 and 7680x4320 beside the default
//     window: the X server's CPU per frame and its memory;
//   - the round trips of one redraw, counted where Xlib waits for a reply;
//   - the start-up to the first frame beside a bare Xlib client, the resident
//     memory after 200 samples, and an Expose served from the snapshot beside
//     one XCopyArea.
// CPU is the scheduler's own account (/proc/PID/task/*/schedstat), in % of
// one core while idle and in microseconds per motion.
//
// perf_bench [--peers]: the report (with --peers: conky and gkrellm beside
// segwatch instead). The in-process figures run in children of their own,
// since a theme is process-wide: --child LOOK, --rss LOOK.
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/Xutil.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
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
#include "render/render_mode.h"
#include "render/x_error_trap.h"
#include "support/interpose.h"

#ifndef BARE_CLIENT
#define BARE_CLIENT "bare_client"
#endif
#ifndef CROSSHAIR_FLOOR
#define CROSSHAIR_FLOOR "crosshair_floor"
#endif

// Xlib waits for every reply in _XReply, whichever call asked; libX11 calls it
// through its own symbol table, so this definition sees them all.
extern "C" int _XReply(Display* display, void* reply, int extra, int discard);

namespace {

struct Counts {
    bool on = false;
    long replies = 0;
    double read_kib = 0, written_kib = 0;  // image data both ways
};

Counts counts;

}  // namespace

extern "C" int _XReply(Display* display, void* reply, int extra, int discard) {
    static const auto real = testenv::next_definition(&_XReply, "_XReply");
    if (counts.on) ++counts.replies;
    return real(display, reply, extra, discard);
}

extern "C" XImage* XGetImage(Display* d, Drawable dr, int x, int y, unsigned w, unsigned h,
                             unsigned long planes, int format) {
    static const auto real = testenv::next_definition(&XGetImage, "XGetImage");
    if (counts.on) counts.read_kib += static_cast<double>(w) * h * 4 / 1024.0;
    return real(d, dr, x, y, w, h, planes, format);
}

extern "C" int XPutImage(Display* d, Drawable dr, GC gc, XImage* image, int sx, int sy, int dx,
                         int dy, unsigned w, unsigned h) {
    static const auto real = testenv::next_definition(&XPutImage, "XPutImage");
    if (counts.on) counts.written_kib += static_cast<double>(w) * h * 4 / 1024.0;
    return real(d, dr, gc, image, sx, sy, dx, dy, w, h);
}

namespace {

// --- small things ---------------------------------------------------------

double wall_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void sleep_s(double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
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

// Seconds the scheduler ran a process, over all its threads.
double threads_cpu_s(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/task", static_cast<int>(pid));
    DIR* dir = opendir(path);
    if (!dir) return -1;
    unsigned long long total = 0;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const std::string file = std::string(path) + "/" + entry->d_name + "/schedstat";
        if (FILE* f = std::fopen(file.c_str(), "r")) {
            unsigned long long ns = 0;
            if (std::fscanf(f, "%llu", &ns) == 1) total += ns;
            std::fclose(f);
        }
    }
    closedir(dir);
    return static_cast<double>(total) / 1e9;
}

// Seconds of the children a process has waited for (a peer that runs a
// command every second pays for it), in clock ticks.
double reaped_children_cpu_s(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    FILE* f = std::fopen(path, "r");
    if (!f) return 0;
    char buf[1024];
    const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    const char* p = std::strrchr(buf, ')');  // the command name may hold anything
    long long cutime = 0, cstime = 0;
    if (!p || std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %lld %lld",
                          &cutime, &cstime) != 2)
        return 0;
    return static_cast<double>(cutime + cstime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// --- one look, set up as segwatch does it ---------------------------------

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
// order of segwatch's start-up; false without a display. The one place the
// benchmark makes segwatch's window.
bool start_like_main(const Look& look, App& app) {
    XInitThreads();
    std::vector<std::string> args = {"segwatch"};
    if (look.theme) args.insert(args.end(), {"--theme", look.theme});
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    if (parse_segwatch_options(static_cast<int>(args.size()), argv.data()) != ParseOutcome::proceed)
        return false;
    app.display = XOpenDisplay(nullptr);
    if (!app.display) return false;
    Display* d = app.display;
    app.window = open_main_window(d, DefaultScreen(d), main_window_events);
    draw_first_exposure(d, app.window);
    return true;
}

void watch_from(uint64_t out, uint64_t retrans) {
    reset_statistics();
    monitor.live_source = true;
    monitor.watching = true;
    monitor.prev_out_segs = out;
    monitor.prev_retrans_segs = retrans;
    monitor.prev_time = 100.0;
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

// Results go to the parent as "key value" lines.
FILE* report = nullptr;

void put(const std::string& key, double value) {
    std::fprintf(report, "%s %.6g\n", key.c_str(), value);
}

// Sends the console lines of the monitor away; results keep the old stdout.
void quiet_stdout() {
    std::fflush(stdout);
    report = fdopen(dup(1), "w");
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    close(devnull);
}

// The replies waited for and the image data moved by one run of work, the
// mean of runs.
void count_redraws(const std::string& prefix, Display* d, const std::function<void(int)>& work,
                   int runs = 20) {
    XSync(d, False);
    counts = Counts{};
    counts.on = true;
    for (int i = 0; i < runs; ++i)
        work(i);
    counts.on = false;
    XSync(d, False);
    put(prefix + ".round_trips", static_cast<double>(counts.replies) / runs);
    put(prefix + ".read_kib", counts.read_kib / runs);
    put(prefix + ".written_kib", counts.written_kib / runs);
}

// Batches of each, interleaved so that a shared machine's load falls on both
// alike; the median of the per-round ratios.
double compare_wall(const std::function<void()>& program, const std::function<void()>& bare,
                    int rounds = 31, int batch = 50) {
    std::vector<double> ratios;
    for (int r = 0; r < rounds; ++r) {
        double t0 = wall_now();
        for (int i = 0; i < batch; ++i)
            program();
        const double tp = wall_now() - t0;
        t0 = wall_now();
        for (int i = 0; i < batch; ++i)
            bare();
        ratios.push_back(tp / std::max(wall_now() - t0, 1e-9));
    }
    return median(ratios);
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
    // The first redraw composites every smooth shape; the ones after it find
    // their ground drawn alike and copy what they kept.
    count_redraws(
        "first", d, [](int) { redraw_all(); }, 1);
    for (int i = 0; i < 3; ++i)
        redraw_all();
    count_redraws("redraw", d, [](int) { redraw_all(); });
    // Like the redraws, after a few: the first rows drawn apart compose
    // the shadows over them once.
    for (int i = 0; i < 3; ++i) {
        take_sample_from(monitor.prev_out_segs + 1000, monitor.prev_retrans_segs + 3,
                         monitor.prev_time + 1.0);
        redraw_all();
    }
    count_redraws("sample", d, [](int) {
        take_sample_from(monitor.prev_out_segs + 1000, monitor.prev_retrans_segs + 3,
                         monitor.prev_time + 1.0);
        redraw_all();
    });
    count_redraws("motion", d, [](int i) { route_motion(100 + 31 * i, 150 + i % 7); });

    redraw_all();
    XSync(d, False);
    GC gc = DefaultGC(d, DefaultScreen(d));
    int served = 0, calls = 0;
    put("expose.ratio", compare_wall(
                            [&] {
                                ++calls;
                                if (repaint_from_snapshot(d, app.window, 0, 0, 960, 680))
                                    ++served;
                                else
                                    redraw_all();
                                XSync(d, False);
                            },
                            [&] {
                                XCopyArea(d, frame_snapshot.pixmap, app.window, gc, 0, 0,
                                          static_cast<unsigned>(frame_snapshot.width),
                                          static_cast<unsigned>(frame_snapshot.height), 0, 0);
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
    std::fflush(report);
    return 0;
}

// --- processes: X servers and the programs on them -------------------------

std::string self_path;

// In a fresh child: die with the benchmark, keep the console clean.
void child_setup() {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(devnull, 2);
    if (devnull > 2) close(devnull);
}

void exec_args(const std::vector<std::string>& args) {
    std::vector<char*> v;
    for (const std::string& a : args)
        v.push_back(const_cast<char*>(a.c_str()));
    v.push_back(nullptr);
    execvp(v[0], v.data());
    _exit(127);
}

void end_process(pid_t& pid) {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
}

struct Server {
    pid_t pid = -1;
    std::string display;  // ":N"
    int width = 0, height = 0;
    long rss_before_kib = -1;  // before any client came
};

bool start_server(Server& s, int width, int height) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    const std::string fd = std::to_string(fds[1]);
    s.pid = fork();
    if (s.pid == 0) {
        close(fds[0]);
        child_setup();
        exec_args({"Xvfb", "-displayfd", fd, "-nolisten", "tcp", "-noreset", "-screen", "0", screen,
                   "-fp", "/usr/share/fonts/X11/misc,built-ins"});
    }
    close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    char c = 0;
    while (poll(&p, 1, 30000) == 1 && read(fds[0], &c, 1) == 1 && c != '\n')
        number += c;
    close(fds[0]);
    if (number.empty()) {
        end_process(s.pid);
        return false;
    }
    s.display = ":" + number;
    s.width = width;
    s.height = height;
    s.rss_before_kib = resident_kib(s.pid);
    return true;
}

// How a program tells that its first frame is out.
enum class Ready {
    drawn,        // nothing: its window is seen drawn through the server
    fd_argument,  // the descriptor as the first argument
    mapped,       // nothing: its window has been mapped
};

struct Client {
    pid_t pid = -1;
    int marker = -1;
    Window window = 0;
    double started = 0;
    Ready ready = Ready::mapped;
    std::string display;
};

Client start_client(std::vector<std::string> args, Ready ready, const std::string& display,
                    const std::vector<std::pair<std::string, std::string>>& env = {}) {
    Client c;
    c.ready = ready;
    c.display = display;
    int fds[2] = {-1, -1};
    if (ready == Ready::fd_argument && pipe(fds) != 0) return c;
    const std::string fd = std::to_string(fds[1]);
    if (ready == Ready::fd_argument) args.insert(args.begin() + 1, fd);
    c.started = wall_now();
    c.pid = fork();
    if (c.pid == 0) {
        if (fds[0] >= 0) close(fds[0]);
        child_setup();
        if (!display.empty()) setenv("DISPLAY", display.c_str(), 1);
        for (const auto& [name, value] : env)
            setenv(name.c_str(), value.c_str(), 1);
        exec_args(args);
    }
    if (fds[1] >= 0) close(fds[1]);
    c.marker = fds[0];
    return c;
}

// The top-level window whose class hint names this instance, or 0.
Window find_by_class(Display* d, const char* instance) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n)) return 0;
    Window found = 0;
    for (unsigned i = 0; i < n && !found; ++i) {
        XClassHint hint{};
        if (!XGetClassHint(d, children[i], &hint)) continue;
        if (hint.res_name && std::strcmp(hint.res_name, instance) == 0) found = children[i];
        XFree(hint.res_name);
        XFree(hint.res_class);
    }
    if (children) XFree(children);
    return found;
}

// A grab of a window not (or no longer) viewable is a BadMatch; the poll
// below only tries again.
int ignore_x_error(Display*, XErrorEvent*) {
    return 0;
}

// Whether the column through the window's left margin, the graph, the table
// and the Refresh button shows anything but the background: a frame of
// segwatch reaches the window in one copy, so the first one is then out.
bool column_drawn(Display* d, Window w) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable || a.width <= 60) return false;
    XImage* image = XGetImage(d, w, 60, 0, 1, static_cast<unsigned>(a.height), AllPlanes, ZPixmap);
    if (!image) return false;
    bool drawn = false;
    for (int y = 1; y < a.height && !drawn; ++y)
        drawn = XGetPixel(image, 0, y) != XGetPixel(image, 0, 0);
    XDestroyImage(image);
    return drawn;
}

// segwatch's first frame seen from outside: its window, found by its class,
// is looked at through the server every millisecond until it is drawn.
double wait_drawn(Client& c, double timeout_s) {
    Display* d = XOpenDisplay(c.display.c_str());
    if (!d) return -1;
    XErrorHandler previous = XSetErrorHandler(ignore_x_error);
    const double end = c.started + timeout_s;
    double at = -1;
    Window w = 0;
    while (at < 0 && wall_now() < end) {
        if (!w) w = find_by_class(d, "segwatch");
        if (w && column_drawn(d, w))
            at = wall_now() - c.started;
        else
            sleep_s(0.001);
    }
    XSync(d, False);
    XSetErrorHandler(previous);
    XCloseDisplay(d);
    return at;
}

// Seconds from the start to the first frame, or -1.
double wait_first_frame(Client& c, double timeout_s = 30) {
    if (c.ready == Ready::drawn) return wait_drawn(c, timeout_s);
    pollfd p{c.marker, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout_s * 1000)) != 1) return -1;
    char byte = 0;
    if (read(c.marker, &byte, 1) != 1) return -1;
    return wall_now() - c.started;
}

// The one viewable top-level window on the server, or 0. A window that
// goes between the listing and the look is passed over.
Window find_window(Display* d) {
    static constexpr TrappedError gone[] = {{X_GetWindowAttributes, BadWindow},
                                            {X_GetGeometry, BadDrawable}};
    const XErrorTrap trap(d, gone);
    Window root = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n)) return 0;
    Window found = 0;
    for (unsigned i = n; i-- > 0 && !found;) {
        XWindowAttributes a;
        if (XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable && a.width > 1 &&
            a.height > 1)
            found = children[i];
    }
    if (children) XFree(children);
    return found;
}

// Waits until the program has shown itself; fills in its window.
bool wait_ready(Client& c, Ready ready, const Server& s, double timeout_s = 30) {
    if (ready != Ready::mapped && wait_first_frame(c, timeout_s) < 0) return false;
    Display* d = XOpenDisplay(s.display.c_str());
    if (!d) return false;
    const double end = wall_now() + timeout_s;
    while (!(c.window = find_window(d)) && wall_now() < end)
        sleep_s(0.05);
    XCloseDisplay(d);
    return c.window != 0;
}

void end_client(Client& c) {
    end_process(c.pid);
    if (c.marker >= 0) close(c.marker);
    c = Client{};
}

// --- what is measured ------------------------------------------------------

// One program on its own X server.
struct Setup {
    std::string name;
    int screen_w = 1280, screen_h = 1024;
    std::vector<std::string> args;
    Ready ready = Ready::drawn;
    std::vector<std::pair<std::string, std::string>> env;
    bool count_reaped = false;  // add the CPU of the commands it runs
};

struct Figures {
    bool ok = false;
    double client_s = 0, server_s = 0, wall_s = 0;
    long client_rss_kib = -1, server_rss_kib = -1, server_rss_before_kib = -1;
};

struct Running {
    Setup setup;
    Server server;
    Client client;
    double c0 = 0, s0 = 0, w0 = 0;
};

// Still running: a program that died while measured gives no figure.
bool alive(const Running& r) {
    return r.client.pid > 0 && r.server.pid > 0 && waitpid(r.client.pid, nullptr, WNOHANG) == 0 &&
           waitpid(r.server.pid, nullptr, WNOHANG) == 0;
}

double client_cpu(const Running& r) {
    double s = threads_cpu_s(r.client.pid);
    if (r.setup.count_reaped) s += reaped_children_cpu_s(r.client.pid);
    return s;
}

bool bring_up(Running& r) {
    if (!start_server(r.server, r.setup.screen_w, r.setup.screen_h)) {
        std::fprintf(stderr, "perf_bench: no X server for %s\n", r.setup.name.c_str());
        return false;
    }
    r.client = start_client(r.setup.args, r.setup.ready, r.server.display, r.setup.env);
    return true;
}

bool wait_up(Running& r) {
    if (r.server.pid > 0 && r.client.pid > 0 && wait_ready(r.client, r.setup.ready, r.server))
        return true;
    std::fprintf(stderr, "perf_bench: %s did not come up\n", r.setup.name.c_str());
    return false;
}

void take_down(Running& r) {
    end_client(r.client);
    end_process(r.server.pid);
}

// Every program started at once, then waited for; which of them came up.
std::vector<bool> bring_all_up(const std::vector<Setup>& setups, std::vector<Running>& runs) {
    std::vector<bool> up(setups.size(), false);
    for (size_t i = 0; i < setups.size(); ++i) {
        runs[i].setup = setups[i];
        up[i] = bring_up(runs[i]);
    }
    for (size_t i = 0; i < setups.size(); ++i)
        up[i] = up[i] && wait_up(runs[i]);
    return up;
}

// All programs started together and left alone: the CPU of seconds of
// watching after a few seconds of settling.
std::vector<Figures> measure_idle(const std::vector<Setup>& setups, double seconds) {
    std::vector<Running> runs(setups.size());
    const std::vector<bool> up = bring_all_up(setups, runs);
    sleep_s(3);
    for (Running& r : runs) {
        r.c0 = client_cpu(r);
        r.s0 = threads_cpu_s(r.server.pid);
        r.w0 = wall_now();
    }
    sleep_s(seconds);
    std::vector<Figures> out(setups.size());
    for (size_t i = 0; i < setups.size(); ++i) {
        Running& r = runs[i];
        Figures& f = out[i];
        f.ok = up[i] && alive(r);
        f.client_s = client_cpu(r) - r.c0;
        f.server_s = threads_cpu_s(r.server.pid) - r.s0;
        f.wall_s = wall_now() - r.w0;
        f.client_rss_kib = resident_kib(r.client.pid);
        f.server_rss_kib = resident_kib(r.server.pid);
        f.server_rss_before_kib = r.server.rss_before_kib;
    }
    for (Running& r : runs)
        take_down(r);
    return out;
}

// Until neither the program nor its server has run for more than a little
// of the last quarter second: the motions sent have all been drawn.
void wait_quiet(const Running& r, double timeout_s = 120) {
    const double end = wall_now() + timeout_s;
    double last = client_cpu(r) + threads_cpu_s(r.server.pid);
    while (wall_now() < end) {
        sleep_s(0.25);
        const double now = client_cpu(r) + threads_cpu_s(r.server.pid);
        if (now - last < 0.004) return;
        last = now;
    }
}

// Pointer motions over the graph, each a real MotionNotify from the server;
// nothing merges them, so every one is drawn.
Figures send_motions(Running& r, int motions) {
    Figures f;
    Display* driver = XOpenDisplay(r.server.display.c_str());
    if (!driver) return f;
    // Into the window first: the first motion of all is not the steady kind.
    XWarpPointer(driver, None, r.client.window, 0, 0, 0, 0, 480, 180);
    XSync(driver, False);
    wait_quiet(r);
    r.c0 = client_cpu(r);
    r.s0 = threads_cpu_s(r.server.pid);
    r.w0 = wall_now();
    for (int i = 0; i < motions; ++i) {
        // Inside the graph (20, 70, 920 by 220), never twice at one place.
        const int x = 30 + (i * 37) % 900, y = 80 + (i * 13) % 200;
        XWarpPointer(driver, None, r.client.window, 0, 0, 0, 0, x, y);
        if (i % 10 == 9) XSync(driver, False);
    }
    XSync(driver, False);
    wait_quiet(r);
    f.ok = alive(r);
    f.client_s = client_cpu(r) - r.c0;
    f.server_s = threads_cpu_s(r.server.pid) - r.s0;
    f.wall_s = wall_now() - r.w0;
    XCloseDisplay(driver);
    return f;
}

// All programs started together and left to watch for warmup seconds, so
// the graph and the table hold samples; then the motions, one program at a
// time while the others idle on.
std::vector<Figures> measure_motions(const std::vector<Setup>& setups, int motions,
                                     double warmup_s) {
    std::vector<Running> runs(setups.size());
    const std::vector<bool> up = bring_all_up(setups, runs);
    sleep_s(warmup_s);
    std::vector<Figures> out(setups.size());
    for (size_t i = 0; i < setups.size(); ++i) {
        if (up[i]) out[i] = send_motions(runs[i], motions);
        take_down(runs[i]);
    }
    return out;
}

// --- the report --------------------------------------------------------------

// Runs argv to its end and parses its "key value" lines into results.
bool collect(const std::vector<std::string>& args, std::map<std::string, double>& results) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        exec_args(args);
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

struct Startup {
    double program_ms = 0, bare_ms = 0, ratio = 0;
    // CPU to the first frame, in ms: the program's and its server's.
    double program_client_ms = 0, program_server_ms = 0, bare_client_ms = 0, bare_server_ms = 0;
};

// Wall time and CPU to the first frame, with the bare client's beside it,
// run by run on one X server of their own.
Startup measure_startup(const Look& look, int runs = 15) {
    Startup out;
    Server server;
    if (!start_server(server, 1280, 1024)) return out;
    std::vector<std::string> args = {SEGWATCH_BINARY};
    if (look.theme) args.insert(args.end(), {"--theme", look.theme});
    std::vector<double> program, bare, ratios, pc, ps, bc, bs;
    // The client's CPU, and the server's since s0, once the first frame is out.
    auto first_frame = [&](Client c, double& client_ms, double& server_ms, double s0) {
        const double t = wait_first_frame(c);
        client_ms = threads_cpu_s(c.pid) * 1e3;
        server_ms = (threads_cpu_s(server.pid) - s0) * 1e3;
        end_client(c);
        return t;
    };
    for (int i = 0; i < runs; ++i) {
        double c1 = 0, s1 = 0, c2 = 0, s2 = 0;
        const double ts = first_frame(start_client(args, Ready::drawn, server.display), c1, s1,
                                      threads_cpu_s(server.pid));
        // "hold" keeps it alive after its first frame, so that its CPU can be read.
        const double tb =
            first_frame(start_client({BARE_CLIENT, "hold"}, Ready::fd_argument, server.display), c2,
                        s2, threads_cpu_s(server.pid));
        if (ts <= 0 || tb <= 0) continue;
        program.push_back(ts * 1e3);
        bare.push_back(tb * 1e3);
        ratios.push_back(ts / tb);
        pc.push_back(c1), ps.push_back(s1), bc.push_back(c2), bs.push_back(s2);
    }
    end_process(server.pid);
    out.program_ms = median(program);
    out.bare_ms = median(bare);
    out.ratio = median(ratios);
    out.program_client_ms = median(pc);
    out.program_server_ms = median(ps);
    out.bare_client_ms = median(bc);
    out.bare_server_ms = median(bs);
    return out;
}

std::string fmt(const char* format, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, format, v);
    return buf;
}

void line(const std::string& figure, const std::string& a, const std::string& b,
          const std::string& c, const std::string& floor, const std::string& ratio,
          const std::string& goal = "", const std::string& verdict = "") {
    std::printf("%-44s %10s %10s %10s  %-34s %7s %7s %6s\n", figure.c_str(), a.c_str(), b.c_str(),
                c.c_str(), floor.c_str(), ratio.c_str(), goal.c_str(), verdict.c_str());
}

std::string verdict(bool ok) {
    return ok ? "met" : "MISSED";
}

std::string goal_text(double goal) {
    return goal > 0 ? fmt("<= %g", goal) : "";
}

std::string verdict_for(double ratio, double goal) {
    return goal > 0 ? verdict(ratio <= goal) : "";
}

// Idle CPU in % of one core.
double pct(double s, const Figures& f) {
    return f.wall_s > 0 ? s / f.wall_s * 100 : 0;
}

double total_pct(const Figures& f) {
    return pct(f.client_s + f.server_s, f);
}

void idle_line(const std::string& name, const Figures& f, const std::string& floor_name,
               const Figures* floor, double goal) {
    if (!f.ok) {
        line(name, "failed", "", "", floor_name, "");
        return;
    }
    const double ratio = floor && floor->ok ? total_pct(f) / total_pct(*floor) : 0;
    line(name, fmt("%.3f", pct(f.client_s, f)), fmt("%.3f", pct(f.server_s, f)),
         fmt("%.3f", total_pct(f)), floor_name, floor ? fmt("%.2f", ratio) : "", goal_text(goal),
         floor ? verdict_for(ratio, goal) : "");
}

double per_motion_us(double s, int motions) {
    return s / motions * 1e6;
}

void motion_line(const std::string& name, const Figures& f, int motions,
                 const std::string& floor_name, const Figures* floor, double goal) {
    if (!f.ok) {
        line(name, "failed", "", "", floor_name, "");
        return;
    }
    const double total = f.client_s + f.server_s;
    const double ratio = floor && floor->ok ? total / (floor->client_s + floor->server_s) : 0;
    line(name, fmt("%.0f", per_motion_us(f.client_s, motions)),
         fmt("%.0f", per_motion_us(f.server_s, motions)),
         fmt("%.0f", per_motion_us(total, motions)), floor_name, floor ? fmt("%.2f", ratio) : "",
         goal_text(goal), floor ? verdict_for(ratio, goal) : "");
}

std::vector<std::string> segwatch_args(const Look& look, bool fullscreen) {
    std::vector<std::string> args = {SEGWATCH_BINARY};
    if (look.theme) args.insert(args.end(), {"--theme", look.theme});
    if (fullscreen) args.push_back("--fullscreen");
    return args;
}

// The sizes every figure is taken at: segwatch's default window on a
// 1280x1024 screen, and the window full screen.
struct Size {
    const char* name;
    int screen_w, screen_h;
    bool fullscreen;
};

const Size sizes[] = {{"960x680", 1280, 1024, false}, {"3840x2160", 3840, 2160, true}};
const Size huge = {"7680x4320", 7680, 4320, true};

// Settings files of the benchmark's own, so a user's cannot change what is
// measured: the alert on (the default) or off. Removed at exit.
std::string settings_home(bool alert) {
    static std::string dir;
    if (dir.empty()) {
        char dir_template[] = "/tmp/perf_bench_settings.XXXXXX";
        if (!mkdtemp(dir_template)) return "/nonexistent";
        dir = dir_template;
        for (const char* name : {"on", "off"}) {
            const std::string d = dir + "/" + name;
            mkdir(d.c_str(), 0700);
            mkdir((d + "/segwatch").c_str(), 0700);
            if (FILE* f = std::fopen((d + "/segwatch/segwatch.conf").c_str(), "w")) {
                std::fprintf(f, "alert = %s\n", name);
                std::fclose(f);
            }
        }
        std::atexit([] {
            for (const char* name : {"on", "off"}) {
                const std::string d = dir + "/" + name;
                unlink((d + "/segwatch/segwatch.conf").c_str());
                rmdir((d + "/segwatch").c_str());
                rmdir(d.c_str());
            }
            rmdir(dir.c_str());
        });
    }
    return dir + (alert ? "/on" : "/off");
}

Setup segwatch_setup(const Look& look, const Size& size, bool alert = true) {
    Setup s;
    s.name = std::string("segwatch ") + look.name + " " + size.name + (alert ? "" : " no alert");
    s.screen_w = size.screen_w;
    s.screen_h = size.screen_h;
    s.args = segwatch_args(look, size.fullscreen);
    s.env = {{"XDG_CONFIG_HOME", settings_home(alert)}};
    return s;
}

// Segwatch's window geometry at a size, as an X geometry string.
std::string window_geometry(const Size& size) {
    if (!size.fullscreen) return "960x680+20+20";
    return std::to_string(size.screen_w - 2) + "x" + std::to_string(size.screen_h - 2) + "+0+0";
}

// At its own size (164 by 164), or at segwatch's window's.
Setup xclock_setup(const Size& size, bool own_size) {
    Setup s;
    s.name = std::string("xclock ") + size.name;
    s.screen_w = size.screen_w;
    s.screen_h = size.screen_h;
    s.args = {"xclock", "-update", "1"};
    if (!own_size) s.args.insert(s.args.end(), {"-geometry", window_geometry(size)});
    s.ready = Ready::mapped;
    return s;
}

Setup floor_setup(const Size& size) {
    Setup s;
    s.name = std::string("crosshair floor ") + size.name;
    s.screen_w = size.screen_w;
    s.screen_h = size.screen_h;
    s.args = {CROSSHAIR_FLOOR, window_geometry(size)};
    s.ready = Ready::fd_argument;
    return s;
}

bool on_path(const char* program) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        const size_t end = std::min(dirs.find(':', start), dirs.size());
        const std::string file = dirs.substr(start, end - start) + "/" + program;
        if (access(file.c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

double mib(long kib) {
    return static_cast<double>(kib) / 1024.0;
}

int run_report(double idle_seconds, int motions, double motion_warmup_s) {
    if (!std::getenv("DISPLAY")) {
        std::puts("perf_bench: no DISPLAY; skipped");
        return 0;
    }
    const bool have_xclock = on_path("xclock");
    if (!have_xclock) std::fputs("perf_bench: no xclock (scripts/install-deps bench)\n", stderr);

    std::map<std::string, double> inproc[2], rss[2];
    for (int i = 0; i < 2; ++i) {
        if (!collect({self_path, "--child", looks[i].name}, inproc[i]))
            std::fprintf(stderr, "perf_bench: the %s child failed\n", looks[i].name);
        if (!collect({self_path, "--rss", looks[i].name}, rss[i]))
            std::fprintf(stderr, "perf_bench: the %s memory child failed\n", looks[i].name);
    }
    const Startup start[2] = {measure_startup(looks[0]), measure_startup(looks[1])};

    // Idle: [size][look], the clocks, and the largest screen.
    std::vector<Setup> idle_setups;
    for (const Size& size : sizes)
        for (const Look& look : looks)
            idle_setups.push_back(segwatch_setup(look, size));
    for (const Look& look : looks)
        idle_setups.push_back(segwatch_setup(look, huge));
    if (have_xclock)
        for (const bool own_size : {true, false})
            for (const Size& size : sizes)
                idle_setups.push_back(xclock_setup(size, own_size));
    idle_setups.push_back(segwatch_setup(looks[0], sizes[0], false));
    // A Prometheus server set, the fleet window closed: nothing is asked.
    Setup fleet_set = segwatch_setup(looks[0], sizes[0]);
    fleet_set.name += " fleet set";
    fleet_set.env.push_back({"SEGWATCH_PROMETHEUS", "http://127.0.0.1:9"});
    idle_setups.push_back(fleet_set);
    const std::vector<Figures> idle = measure_idle(idle_setups, idle_seconds);
    const Figures& alert_off = idle[idle.size() - 2];
    const Figures& fleet_closed = idle.back();
    auto idle_of = [&](int size, int look) -> const Figures& { return idle[size * 2 + look]; };
    auto idle_huge = [&](int look) -> const Figures& { return idle[4 + look]; };
    const Figures none;
    auto clock_of = [&](int size, bool own_size = true) -> const Figures& {
        return have_xclock ? idle[6 + (own_size ? 0 : 2) + size] : none;
    };

    // Motions: [size][look], and the floor of each size.
    std::vector<Setup> motion_setups;
    for (const Size& size : sizes) {
        for (const Look& look : looks)
            motion_setups.push_back(segwatch_setup(look, size));
        motion_setups.push_back(floor_setup(size));
    }
    const std::vector<Figures> moved = measure_motions(motion_setups, motions, motion_warmup_s);
    Figures motion[2][2], floor[2];
    for (int s = 0; s < 2; ++s) {
        for (int l = 0; l < 2; ++l)
            motion[s][l] = moved[s * 3 + l];
        floor[s] = moved[s * 3 + 2];
    }

    std::printf(
        "\nsegwatch as its user pays for it: client CPU over all threads and the X server's,"
        "\neach program on an X server of its own (themed: nord)\n\n");
    line("idle watching, % of one core", "client", "X server", "total", "floor", "ratio", "goal");
    for (int s = 0; s < 2; ++s) {
        const std::string at = std::string(", ") + sizes[s].name;
        idle_line("plain" + at, idle_of(s, 0), "xclock -update 1",
                  have_xclock ? &clock_of(s) : nullptr, 1.5);
        idle_line("nord" + at, idle_of(s, 1), "plain" + at, &idle_of(s, 0), 1.3);
        if (!have_xclock) continue;
        idle_line("  xclock -update 1" + at, clock_of(s), "", nullptr, 0);
        idle_line("  xclock in segwatch's window" + at, clock_of(s, false), "", nullptr, 0);
    }
    for (int l = 0; l < 2; ++l)
        idle_line(std::string(looks[l].name) + ", " + huge.name, idle_huge(l), "", nullptr, 0);
    idle_line(std::string("plain, alert on, ") + sizes[0].name, idle_of(0, 0), "alert off",
              &alert_off, 1.05);
    idle_line(std::string("plain, fleet set, window closed, ") + sizes[0].name, fleet_closed,
              "no fleet", &idle_of(0, 0), 1.05);

    std::printf("\n");
    line("pointer motion, us per motion", "client", "X server", "total", "floor", "ratio", "goal");
    for (int s = 0; s < 2; ++s) {
        const std::string at = std::string(", ") + sizes[s].name;
        motion_line("plain" + at, motion[s][0], motions, "crosshair floor" + at, &floor[s], 1.5);
        motion_line("nord" + at, motion[s][1], motions, "plain" + at, &motion[s][0], 1.2);
        motion_line("  crosshair floor" + at, floor[s], motions, "", nullptr, 0);
    }

    std::printf("\n");
    line("full screen against the default window", "full", "default", "", "", "ratio", "goal");
    for (int l = 0; l < 2; ++l) {
        const std::string look = looks[l].name;
        // The window draws one frame a second while idle, so its CPU share
        // stands for the CPU per frame.
        const Figures& full = idle_of(1, l);
        const Figures& def = idle_of(0, l);
        const double per_sample = pct(full.server_s, full) / pct(def.server_s, def);
        line("X server per idle frame, " + look + ", 3840x2160",
             fmt("%.3f %%", pct(full.server_s, full)), fmt("%.3f %%", pct(def.server_s, def)), "",
             "", fmt("%.2f", per_sample), "<= 1.1", verdict(per_sample <= 1.1));
        const Figures& h = idle_huge(l);
        const double per_sample_huge = pct(h.server_s, h) / pct(def.server_s, def);
        line("X server per idle frame, " + look + ", 7680x4320", fmt("%.3f %%", pct(h.server_s, h)),
             fmt("%.3f %%", pct(def.server_s, def)), "", "", fmt("%.2f", per_sample_huge), "<= 1.1",
             verdict(per_sample_huge <= 1.1));
        const double per_motion = motion[1][l].server_s / std::max(motion[0][l].server_s, 1e-9);
        line("X server per motion frame, " + look + ", 3840x2160",
             fmt("%.0f us", per_motion_us(motion[1][l].server_s, motions)),
             fmt("%.0f us", per_motion_us(motion[0][l].server_s, motions)), "", "",
             fmt("%.2f", per_motion), "<= 1.1", verdict(per_motion <= 1.1));
    }

    std::printf("\n");
    line("X server memory (Xvfb RSS)", "total", "+client", "", "", "ratio", "goal");
    for (int l = 0; l < 2; ++l) {
        const std::string look = looks[l].name;
        const Figures& def = idle_of(0, l);
        const double def_growth = mib(def.server_rss_kib - def.server_rss_before_kib);
        line(look + ", 960x680 on 1280x1024", fmt("%.1f MiB", mib(def.server_rss_kib)),
             fmt("%.1f MiB", def_growth), "", "", "");
        const Figures* big[] = {&idle_of(1, l), &idle_huge(l)};
        const char* names[] = {"3840x2160", "7680x4320"};
        for (int b = 0; b < 2; ++b) {
            const Figures& f = *big[b];
            const double growth = mib(f.server_rss_kib - f.server_rss_before_kib);
            const double ratio = growth / std::max(def_growth, 1e-3);
            line(look + ", full screen " + names[b], fmt("%.1f MiB", mib(f.server_rss_kib)),
                 fmt("%.1f MiB", growth), "", "+client of the default window", fmt("%.2f", ratio),
                 "<= 1.1", verdict(ratio <= 1.1));
        }
    }
    if (have_xclock) {
        const Figures& c = clock_of(0);
        line("  xclock, 960x680 on 1280x1024", fmt("%.1f MiB", mib(c.server_rss_kib)),
             fmt("%.1f MiB", mib(c.server_rss_kib - c.server_rss_before_kib)), "", "", "");
    }

    std::printf("\n");
    line("start-up to the first frame", "client", "X server", "total", "floor", "ratio", "goal");
    for (int l = 0; l < 2; ++l) {
        const Startup& st = start[l];
        const std::string look = looks[l].name;
        const double goal = l ? 4.0 : 0;
        line(look + ", wall ms", "", "", fmt("%.2f", st.program_ms),
             fmt("bare client %.2f", st.bare_ms), fmt("%.2f", st.ratio), goal_text(goal),
             verdict_for(st.ratio, goal));
        const double program = st.program_client_ms + st.program_server_ms;
        const double bare = st.bare_client_ms + st.bare_server_ms;
        line(look + ", CPU ms", fmt("%.2f", st.program_client_ms),
             fmt("%.2f", st.program_server_ms), fmt("%.2f", program),
             fmt("bare client %.2f", st.bare_client_ms) + fmt(" + %.2f", st.bare_server_ms),
             fmt("%.2f", program / std::max(bare, 1e-9)));
    }

    std::printf("\n");
    line("in one process", "plain", "nord", "", "", "", "goal");
    line("round trips, the first redraw", fmt("%.1f", inproc[0]["first.round_trips"]),
         fmt("%.1f", inproc[1]["first.round_trips"]), "", "", "");
    // Steady: nothing to wait for, and nothing read back.
    for (const char* what : {"redraw", "sample"}) {
        const std::string trips = std::string(what) + ".round_trips";
        const std::string read = std::string(what) + ".read_kib";
        line(std::string("round trips per ") +
                 (what[0] == 'r' ? "redraw" : "live sample and redraw"),
             fmt("%.1f", inproc[0][trips]), fmt("%.1f", inproc[1][trips]), "", "", "", "0",
             verdict(inproc[0][trips] == 0 && inproc[1][trips] == 0 && inproc[0][read] == 0 &&
                     inproc[1][read] == 0));
    }
    line("round trips per pointer motion", fmt("%.1f", inproc[0]["motion.round_trips"]),
         fmt("%.1f", inproc[1]["motion.round_trips"]), "", "", "");
    line("image KiB read back per redraw", fmt("%.0f", inproc[0]["redraw.read_kib"]),
         fmt("%.0f", inproc[1]["redraw.read_kib"]), "", "", "");
    line("image KiB written per redraw", fmt("%.0f", inproc[0]["redraw.written_kib"]),
         fmt("%.0f", inproc[1]["redraw.written_kib"]), "", "", "");
    line("Expose from the snapshot / one XCopyArea", fmt("%.2f", inproc[0]["expose.ratio"]),
         fmt("%.2f", inproc[1]["expose.ratio"]), "", "", "", "<= 1.5",
         verdict(inproc[0]["expose.ratio"] <= 1.5 && inproc[1]["expose.ratio"] <= 1.5 &&
                 inproc[0]["expose.full_redraws"] == 0 && inproc[1]["expose.full_redraws"] == 0));
    const double rss_mib[2] = {rss[0]["rss.after_200_kib"] / 1024,
                               rss[1]["rss.after_200_kib"] / 1024};
    line("RSS after 200 samples, MiB", fmt("%.2f", rss_mib[0]), fmt("%.2f", rss_mib[1]), "", "", "",
         "< 8", verdict(rss_mib[0] < 8 && rss_mib[1] < 8));
    line("RSS of the real binary after idle run, MiB",
         fmt("%.2f", mib(idle_of(0, 0).client_rss_kib)),
         fmt("%.2f", mib(idle_of(0, 1).client_rss_kib)), "", "", "");

    std::printf(
        "\nIdle: every program started together on its own Xvfb, %.0f s after 3 s of settling.\n"
        "Motions: %d pointer warps over the graph per program after %.0f s of watching, one\n"
        "program at a time, CPU until both it and its server went quiet. Round trips: the\n"
        "replies Xlib waited for.\n",
        idle_seconds, motions, motion_warmup_s);
    return 0;
}

// conky showing one number of /proc/net/snmp a second, and gkrellm as it
// comes, beside segwatch, measured as the report measures idle watching.
int run_peers(double idle_seconds) {
    char dir_template[] = "/tmp/perf_bench_peers.XXXXXX";
    const char* dir = mkdtemp(dir_template);
    if (!dir) return 1;
    const std::string home = dir;
    const std::string conky_config = home + "/conky.conf";
    if (FILE* f = std::fopen(conky_config.c_str(), "w")) {
        std::fputs(
            "conky.config = {\n"
            "    out_to_x = true, out_to_console = false, own_window = true,\n"
            "    own_window_type = 'normal', double_buffer = true, update_interval = 1,\n"
            "    use_xft = false, font = 'fixed', alignment = 'top_left', gap_x = 20, gap_y = 20,\n"
            "    background = false,\n"
            "}\n"
            "conky.text = [[RetransSegs ${execi 1 awk '/^Tcp: [0-9]/ { print $13 }' "
            "/proc/net/snmp}]]\n",
            f);
        std::fclose(f);
    }
    std::vector<Setup> setups;
    for (const Look& look : looks)
        setups.push_back(segwatch_setup(look, sizes[0]));
    const bool have_conky = on_path("conky"), have_gkrellm = on_path("gkrellm");
    if (have_conky) {
        Setup s;
        s.name = "conky";
        s.args = {"conky", "-c", conky_config};
        s.ready = Ready::mapped;
        s.env = {{"HOME", home}};
        s.count_reaped = true;
        setups.push_back(s);
    }
    if (have_gkrellm) {
        Setup s;
        s.name = "gkrellm";
        s.args = {"gkrellm"};
        s.ready = Ready::mapped;
        s.env = {{"HOME", home}};
        setups.push_back(s);
    }
    if (!have_conky || !have_gkrellm)
        std::fputs("perf_bench: conky or gkrellm missing (scripts/install-deps peers)\n", stderr);
    const std::vector<Figures> idle = measure_idle(setups, idle_seconds);
    std::printf("\nsegwatch beside its peers, idle, each on its own Xvfb, %.0f s\n\n",
                idle_seconds);
    line("idle, % of one core", "client", "X server", "total", "client RSS", "/ plain");
    for (size_t i = 0; i < setups.size(); ++i) {
        const Figures& f = idle[i];
        if (!f.ok) {
            line(setups[i].name, "failed", "", "", "", "");
            continue;
        }
        line(setups[i].name, fmt("%.3f", pct(f.client_s, f)), fmt("%.3f", pct(f.server_s, f)),
             fmt("%.3f", total_pct(f)), fmt("%.1f MiB", mib(f.client_rss_kib)),
             fmt("%.2f", total_pct(f) / total_pct(idle[0])));
    }
    std::string cleanup = "rm -rf '" + home + "'";
    if (std::system(cleanup.c_str()) != 0) return 1;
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
    if (argc >= 3 && std::strcmp(argv[1], "--rss") == 0) {
        const Look* look = find_look(argv[2]);
        return look ? run_rss_child(*look) : 2;
    }
    double idle_seconds = 30;
    if (const char* s = std::getenv("PERF_BENCH_IDLE_SECONDS")) idle_seconds = std::atof(s);
    int motions = 600;
    if (const char* s = std::getenv("PERF_BENCH_MOTIONS")) motions = std::max(1, std::atoi(s));
    double motion_warmup_s = 20;
    if (const char* s = std::getenv("PERF_BENCH_MOTION_WARMUP")) motion_warmup_s = std::atof(s);
    if (argc >= 2 && std::strcmp(argv[1], "--peers") == 0) return run_peers(idle_seconds);
    // Google Benchmark's flags from scripts/run-bench mean nothing here.
    return run_report(idle_seconds, motions, motion_warmup_s);
}

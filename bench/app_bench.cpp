// The cost of one live sample from the kernel to the presented frame, plain
// and themed, and with the other windows closed; and of an exposure served
// from the frame snapshot.
#include <benchmark/benchmark.h>

#include <X11/Xlib.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "app/details_window.h"
#include "app/main_window.h"
#include "app/monitor.h"
#include "app/namespaces_window.h"
#include "app/netns_watch.h"
#include "frame/themes.h"
#include "render/render_mode.h"

namespace {

// The console lines of the samples would drown the report.
class QuietStdout {
public:
    QuietStdout() {
        std::fflush(stdout);
        saved_ = dup(1);
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        close(devnull);
    }
    ~QuietStdout() {
        std::fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
    }

private:
    int saved_ = -1;
};

struct AppWindow {
    Display* display = nullptr;
    Window window = 0;
    const Theme* theme = nullptr;
};

AppWindow app;

// A mapped window with the main window built for the given look (none:
// plain), its first exposure served and 120 samples in the histories, as
// after two minutes of watching.
bool show_main_window(const Theme* theme) {
    if (app.display && app.window && app.theme == theme) return true;
    if (!app.display) app.display = XOpenDisplay(nullptr);
    if (!app.display) return false;
    Display* d = app.display;
    if (app.window) XDestroyWindow(d, app.window);
    current_theme = theme;
    style_metrics = StyleMetrics{};
    apply_theme_metrics(theme);
    app.window = open_main_window(d, DefaultScreen(d), 0);
    app.theme = theme;
    draw_first_exposure(d, app.window);

    QuietStdout quiet;
    refresh_watch();
    for (int i = 0; i < 120; ++i)
        take_sample_from(monitor.prev_out_segs + 1000, monitor.prev_retrans_segs + (i % 7),
                         monitor.prev_time + 1.0);
    redraw_all();
    XSync(d, False);
    return monitor.watching;
}

// What the event loop does at an idle second; XSync counts the server's
// work. `follow`: as the loop has it now, the watched namespace checked and
// each window beside the main one (all closed) asked to follow the sample.
void live_sample(benchmark::State& state, const Theme* theme, bool follow = false) {
    if (!show_main_window(theme)) {
        state.SkipWithError("no display or no /proc/net/snmp");
        return;
    }
    QuietStdout quiet;
    for (auto _ : state) {
        if (take_sample()) redraw_all();
        if (follow) {
            check_watched_netns();
            follow_main_samples();
            follow_namespaces_samples();
        }
        XSync(app.display, False);
    }
}

void BM_LiveSamplePlain(benchmark::State& state) {
    live_sample(state, nullptr);
}
BENCHMARK(BM_LiveSamplePlain)->Unit(benchmark::kMicrosecond);

// Goal: within 1.05 times BM_LiveSamplePlain.
void BM_LiveSampleWindowsClosed(benchmark::State& state) {
    live_sample(state, nullptr, true);
}
BENCHMARK(BM_LiveSampleWindowsClosed)->Unit(benchmark::kMicrosecond);

void BM_LiveSampleThemed(benchmark::State& state) {
    live_sample(state, &theme_catalogue[0]);
}
BENCHMARK(BM_LiveSampleThemed)->Unit(benchmark::kMicrosecond);

void BM_ExposeFromSnapshot(benchmark::State& state) {
    if (!show_main_window(&theme_catalogue[0])) {
        state.SkipWithError("no display or no /proc/net/snmp");
        return;
    }
    int64_t redraws = 0;
    for (auto _ : state) {
        if (!repaint_from_snapshot(app.display, app.window, 0, 0, 960, 680)) {
            redraw_all();
            ++redraws;
        }
        XSync(app.display, False);
    }
    // Should stay 0: every exposure is a server-side copy.
    state.counters["full_redraws"] = static_cast<double>(redraws);
}
BENCHMARK(BM_ExposeFromSnapshot)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

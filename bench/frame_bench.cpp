// The command line's cost and the price of serving an exposure from the
// frame compared with showing a frame after a full redraw.
#include <benchmark/benchmark.h>

#include <X11/Xlib.h>

#include <cstdio>
#include <string>
#include <vector>

#include "frame/options.h"
#include "frame/themes.h"
#include "render/render_mode.h"

namespace {

void BM_ParseTypicalCommandLine(benchmark::State& state) {
    std::vector<std::string> store = {"segwatch",   "--theme", "nord",
                                      "--geometry", "960x680", "--render-mode=dirty",
                                      "--interval", "2.5",     "--logging=/tmp/x.csv"};
    std::vector<char*> argv;
    // Iterates by reference: argv points into the strings of store, so store must stay unchanged
    // while argv is used.
    for (std::string& s : store)
        argv.push_back(s.data());
    const std::vector<std::string> columns = {"rx_bytes", "tx_bytes"};
    for (auto _ : state) {
        // Fresh options in each iteration, so no parse starts from the values the last one left;
        // their construction is timed too.
        CommonOptions options;
        benchmark::DoNotOptimize(parse_common_options(static_cast<int>(argv.size()), argv.data(),
                                                      "segwatch", "1.0.0", "help", columns,
                                                      options));
    }
}
BENCHMARK(BM_ParseTypicalCommandLine);

struct BenchWindow {
    Display* dpy = nullptr;
    Window win = 0;
    bool open(int w, int h) {
        dpy = XOpenDisplay(nullptr);
        if (!dpy) return false;
        win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, w, h, 0, 0, 0x334455);
        XMapWindow(dpy, win);
        XSync(dpy, False);
        // XSync only shows that the server handled the map request; a window manager may map the
        // window later. Each try is a round trip without a sleep, so the limit is 1000 queries,
        // not a fixed time.
        for (int i = 0; i < 1000; ++i) {
            XWindowAttributes a;
            if (XGetWindowAttributes(dpy, win, &a) && a.map_state == IsViewable) return true;
        }
        return false;
    }
    ~BenchWindow() {
        // Closing the connection also destroys the window. After a failed XOpenDisplay there is
        // nothing to close.
        if (dpy) XCloseDisplay(dpy);
    }
};

// Each iteration ends with XSync so the server's work is counted too.
void BM_RepaintFromSnapshot(benchmark::State& state) {
    BenchWindow bw;
    if (!bw.open(960, 680)) {
        // SkipWithError only marks the run as failed, so the return is what keeps the code below
        // from using a null display.
        state.SkipWithError("no display");
        return;
    }
    set_render_mode(state.range(0) ? RenderMode::Dirty : RenderMode::Retained);
    // The snapshot is global and outlives each BenchWindow, so it is emptied before use; otherwise
    // it could still name a pixmap of a connection already closed.
    frame_snapshot = FrameSnapshot{};
    // One frame is presented before timing starts, so that the loop has a snapshot to repaint
    // from.
    begin_frame(bw.dpy, bw.win, 960, 680, 0x334455);
    present_frame(bw.dpy, bw.win);
    for (auto _ : state) {
        benchmark::DoNotOptimize(repaint_from_snapshot(bw.dpy, bw.win, 100, 100, 200, 150));
        XSync(bw.dpy, False);
    }
    state.SetLabel(state.range(0) ? "dirty 200x150" : "retained 960x680");
}
// Argument 0 selects Retained and 1 Dirty; both ask for the same 200 by 150 area at (100, 100).
BENCHMARK(BM_RepaintFromSnapshot)->Arg(0)->Arg(1);

void BM_PresentFrame(benchmark::State& state) {
    BenchWindow bw;
    if (!bw.open(960, 680)) {
        state.SkipWithError("no display");
        return;
    }
    // The mode is global too: after the Dirty run above it would still be Dirty here.
    set_render_mode(RenderMode::Retained);
    frame_snapshot = FrameSnapshot{};
    for (auto _ : state) {
        // Here begin_frame is inside the timed loop, unlike in BM_RepaintFromSnapshot. Nothing is
        // drawn between the two calls, so the figure leaves out the cost of widgets.
        begin_frame(bw.dpy, bw.win, 960, 680, 0x334455);
        present_frame(bw.dpy, bw.win);
        XSync(bw.dpy, False);
    }
}
BENCHMARK(BM_PresentFrame);

}  // namespace

BENCHMARK_MAIN();

// Costs of the themed drawing: a warm smooth shape against the bare read-back
// and write of its rectangle, the cold build of a panel image, and the cache
// hits of text measurement and colour allocation. Runs on $DISPLAY.
#include <benchmark/benchmark.h>

#include <X11/Xutil.h>

#include <algorithm>
#include <optional>

#include "frame/themes.h"
#include "render/colours.h"
#include "render/smooth_shapes.h"
#include "render/styles.h"

namespace {

struct Scene {
    Display* display = nullptr;
    Window window = 0;
    GC gc = nullptr;
};

// One mapped window of the program's size, themed as nord would be.
Scene* scene() {
    // The initialiser runs once, so all benchmarks here that need a window share it. If the
    // display cannot be opened, the Scene comes back with window still 0, which is what callers
    // test before drawing. Nothing deletes it, so it lasts until the process ends.
    static Scene* s = [] {
        auto* sc = new Scene;
        sc->display = XOpenDisplay(nullptr);
        if (!sc->display) return sc;
        apply_theme_metrics(find_theme("nord"));
        sc->window = XCreateSimpleWindow(sc->display, DefaultRootWindow(sc->display), 0, 0, 960,
                                         680, 0, 0, 0x2E3440);
        // Exposure events are selected before mapping. Selected afterwards, the first Expose could
        // already have passed, and the XWindowEvent below would block for good.
        XSelectInput(sc->display, sc->window, ExposureMask);
        XMapWindow(sc->display, sc->window);
        XEvent ev;
        // Blocks until the window is on screen. XGetImage in bare() fails with BadMatch on a
        // window that is not viewable.
        XWindowEvent(sc->display, sc->window, ExposureMask, &ev);
        sc->gc = XCreateGC(sc->display, sc->window, 0, nullptr);
        XSync(sc->display, False);
        return sc;
    }();
    return s;
}

struct Shape {
    int left, top, right, bottom, radius;
};
// Edges, not sizes: 940 - 20 = 920 wide and 360 - 140 = 220 high. BM_PanelCoverageBuild passes
// 920, 220 and radius 18 by hand, so a change here must be repeated there.
constexpr Shape panel{20, 140, 940, 360, 18};
constexpr Shape button{20, 600, 140, 634, 8};

const Rgb top_colour{66, 73, 90}, bottom_colour{56, 63, 78}, edge_colour{76, 86, 106};

bool draw_shape(Scene* s, const Shape& shape) {
    return render_smooth_shape(s->display, s->window, s->gc, shape.left, shape.top, shape.right,
                               shape.bottom, shape.radius, top_colour, bottom_colour, edge_colour,
                               1.0, std::nullopt);
}

void warm(benchmark::State& state, const Shape& shape) {
    Scene* s = scene();
    if (!s->window) return state.SkipWithError("no display");
    draw_shape(s, shape);  // builds the image
    for (auto _ : state) {
        draw_shape(s, shape);
        // Xlib queues requests, so without the round trip an iteration could end before the server
        // had done its drawing. bare() syncs in the same way, which keeps the two figures
        // comparable.
        XSync(s->display, False);
    }
}

// What a draw cannot avoid: reading back and writing its rectangle (margin
// included, clipped to the window).
void bare(benchmark::State& state, const Shape& shape) {
    Scene* s = scene();
    if (!s->window) return state.SkipWithError("no display");
    const int margin = 6 + 16 + 2;
    // XGetImage rejects a rectangle that reaches outside the window, hence the clipping. With a
    // margin of 24, the panel becomes x 0..960 and y 116..384, or 960 by 268 pixels; the button
    // becomes x 0..164 and y 576..658, or 164 by 82.
    const int x0 = std::max(shape.left - margin, 0), y0 = std::max(shape.top - margin, 0);
    const int x1 = std::min(shape.right + margin, 960), y1 = std::min(shape.bottom + margin, 680);
    const unsigned w = unsigned(x1 - x0), h = unsigned(y1 - y0);
    for (auto _ : state) {
        XImage* image = XGetImage(s->display, s->window, x0, y0, w, h, AllPlanes, ZPixmap);
        XPutImage(s->display, s->window, s->gc, image, 0, 0, x0, y0, w, h);
        // Frees the pixel data along with the XImage; each iteration gets a new one from
        // XGetImage.
        XDestroyImage(image);
        XSync(s->display, False);
    }
}

void BM_PanelWarm(benchmark::State& state) {
    warm(state, panel);
}
void BM_PanelBareReadWrite(benchmark::State& state) {
    bare(state, panel);
}
void BM_ButtonWarm(benchmark::State& state) {
    warm(state, button);
}
void BM_ButtonBareReadWrite(benchmark::State& state) {
    bare(state, button);
}
BENCHMARK(BM_PanelWarm)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PanelBareReadWrite)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ButtonWarm)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ButtonBareReadWrite)->Unit(benchmark::kMicrosecond);

void BM_PanelCoverageBuild(benchmark::State& state) {
    // Applied here too because this benchmark does not call scene() and may be run alone through a
    // filter. It needs no display.
    apply_theme_metrics(find_theme("nord"));
    // The key is made once outside the loop, so the timing covers just the image build.
    const ShapeKey key =
        make_shape_key(920, 220, 18, top_colour, bottom_colour, edge_colour, 1.0, std::nullopt);
    for (auto _ : state)
        benchmark::DoNotOptimize(build_coverage_image(key));
}
BENCHMARK(BM_PanelCoverageBuild)->Unit(benchmark::kMicrosecond);

void BM_MeasureTextHit(benchmark::State& state) {
    Scene* s = scene();
    if (!s->window) return state.SkipWithError("no display");
    Style style;
    style.font = cached_font(s->display, "-misc-fixed-medium-r-normal--13-*");
    const std::string text = "Retransmit share 0.42 %";
    // An untimed first call, so the loop measures text that has been seen before.
    measure_text(style, text);
    for (auto _ : state)
        benchmark::DoNotOptimize(measure_text(style, text));
}
BENCHMARK(BM_MeasureTextHit);

void BM_AllocRgbPixelHit(benchmark::State& state) {
    Scene* s = scene();
    if (!s->window) return state.SkipWithError("no display");
    const int screen = DefaultScreen(s->display);
    // Asks for the colour once before timing. 46, 52, 64 is 0x2E3440, the background scene() gives
    // its window.
    alloc_rgb_pixel(s->display, screen, 46, 52, 64);
    for (auto _ : state)
        benchmark::DoNotOptimize(alloc_rgb_pixel(s->display, screen, 46, 52, 64));
}
BENCHMARK(BM_AllocRgbPixelHit);

}  // namespace

BENCHMARK_MAIN();

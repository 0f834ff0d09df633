// Larger smooth shapes are drawn from a plan (only the pixels with any alpha
// read back; opaque runs filled, the rest read back in parts); every pixel
// must still come out as blending the whole coverage image over the
// drawable would make it.
#include <gtest/gtest.h>

#include "support/harness.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <optional>
#include <string>
#include <vector>

#include "frame/themes.h"
#include "render/smooth_shapes.h"

namespace {

// Checks the renderer against an independent reference: each case is drawn once onto an off-screen
// pixmap and compared with a pixel-by-pixel blend computed here from the full coverage image. The
// connection, pixmap and GC are made once and shared, while the style metrics are saved and
// restored around each test. Within a case the order matters: paint the pattern, read it back,
// draw, then read again, since the first reading is the background of the expected blend.
constexpr int canvas_w = 1100, canvas_h = 420;

class LargeShapeTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        display = testenv::open_test_display();
        ASSERT_NE(display, nullptr);
        pixmap = XCreatePixmap(display, DefaultRootWindow(display), canvas_w, canvas_h,
                               DefaultDepth(display, DefaultScreen(display)));
        gc = XCreateGC(display, pixmap, 0, nullptr);
    }
    void SetUp() override {
        // Taken before the theme is applied, so that TearDown can put the global metrics back for
        // later tests in the same process.
        saved = style_metrics;
        apply_theme_metrics(find_theme("nord"));
    }
    void TearDown() override { style_metrics = saved; }

    // Every pixel different, so a pixel blended twice or not at all shows.
    void paint_pattern() {
        // Read only to get an image in the pixmap's own format; the loop overwrites each pixel of
        // it.
        XImage* image = XGetImage(display, pixmap, 0, 0, canvas_w, canvas_h, AllPlanes, ZPixmap);
        // A step right moves red by 7 and a step down moves green by 5, modulo 256, so neighbours
        // always differ. At x=300, y=2 the pixel is 0x34362e.
        for (int y = 0; y < canvas_h; ++y)
            for (int x = 0; x < canvas_w; ++x)
                XPutPixel(image, x, y,
                          static_cast<unsigned long>(((x * 7) & 255) << 16 |
                                                     ((y * 5 + x) & 255) << 8 | ((x ^ y) & 255)));
        XPutImage(display, pixmap, gc, image, 0, 0, 0, 0, canvas_w, canvas_h);
        XDestroyImage(image);
    }
    std::vector<unsigned long> canvas() {
        return testenv::read_area(display, pixmap, 0, 0, canvas_w, canvas_h);
    }

    static Display* display;
    static Pixmap pixmap;
    static GC gc;
    StyleMetrics saved;
};
Display* LargeShapeTest::display = nullptr;
Pixmap LargeShapeTest::pixmap = 0;
GC LargeShapeTest::gc = nullptr;

struct Case {
    const char* name;
    int left, top, right, bottom, radius;
    double shadow_scale;
};

TEST_F(LargeShapeTest, EveryPixelIsTheWholeImageBlendedOnce) {
    // "large radius" is a 300 by 300 square with radius 150, so a full circle. "past the right and
    // bottom" ends 10 columns and 5 rows inside the canvas, so only the margin around the shape
    // can cross those edges.
    const Case cases[] = {
        {"panel", 60, 60, 980, 280, 18, 1.0},
        {"panel without shadow", 60, 60, 980, 280, 18, 0},
        {"wide and thin", 100, 200, 1000, 219, 9, 1.0},
        {"past the left and top", -30, -10, 700, 200, 18, 1.0},
        {"past the right and bottom", 500, 250, 1090, 415, 18, 0.5},
        {"large radius", 200, 40, 500, 340, 150, 1.0},
        {"button", 100, 300, 220, 334, 8, 1.0},
        {"table header", 300, 350, 700, 369, 9, 1.0},
        {"box without shadow", 600, 100, 710, 195, 8, 0},
    };
    const Rgb top{200, 40, 90}, bottom{20, 180, 240}, edge{255, 255, 0};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        paint_pattern();
        const std::vector<unsigned long> before = canvas();
        // An arbitrary marker, set after the pattern is painted, to show whether drawing leaves
        // the GC's foreground as it was.
        XSetForeground(display, gc, 0x123456);
        ASSERT_TRUE(render_smooth_shape(display, pixmap, gc, c.left, c.top, c.right, c.bottom,
                                        c.radius, top, bottom, edge, c.shadow_scale, std::nullopt));
        XGCValues values;
        ASSERT_TRUE(XGetGCValues(display, gc, GCForeground, &values));
        EXPECT_EQ(values.foreground, 0x123456u) << "the caller's foreground";

        const std::vector<unsigned long> after = canvas();
        const ShapeImage image =
            build_coverage_image(make_shape_key(c.right - c.left, c.bottom - c.top, c.radius, top,
                                                bottom, edge, c.shadow_scale, std::nullopt));
        int mismatches = 0;
        for (int y = 0; y < canvas_h; ++y) {
            for (int x = 0; x < canvas_w; ++x) {
                const size_t at = static_cast<size_t>(y) * canvas_w + static_cast<size_t>(x);
                // The coverage image starts one margin above and left of the shape. With left =
                // -30, canvas column 0 is image column 30 + margin.
                const int i = x - (c.left - image.margin), j = y - (c.top - image.margin);
                auto b = static_cast<uint32_t>(before[at]);
                uint32_t expected = b;
                // Outside the coverage image the background must be untouched.
                if (i >= 0 && j >= 0 && i < image.width && j < image.height) {
                    const uint32_t s =
                        image.pixels[static_cast<size_t>(j) * image.width + static_cast<size_t>(i)];
                    const uint32_t a = s >> 24;
                    expected = 0;
                    for (int shift : {16, 8, 0}) {
                        // Both products are summed before the one truncating division. Source 200
                        // at alpha 128 over 100 gives 38300 / 255 = 150; dividing each product
                        // separately would give 149.
                        const uint32_t v =
                            (((s >> shift) & 255) * a + ((b >> shift) & 255) * (255 - a)) / 255;
                        expected |= v << shift;
                    }
                }
                // Mismatches are all counted, but only the first three are printed.
                if (after[at] != expected && ++mismatches <= 3)
                    ADD_FAILURE() << "pixel " << x << "," << y << ": " << std::hex << after[at]
                                  << ", expected " << expected;
            }
        }
        EXPECT_EQ(mismatches, 0);
    }
}

}  // namespace

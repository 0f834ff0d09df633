/*
 * Checks render_smooth_shape by drawing into a pixmap on a real X server and comparing pixels with
 * values worked out by hand. XGetImage and XPutImage are defined here in front of Xlib's own, so
 * the renderer's calls land in wrappers that note each rectangle while recording is on and then
 * pass the call along. The fixture switches recording on before a test body, and its canvas
 * helpers switch it off around their own transfers, so reads and writes hold the renderer's
 * traffic alone. The last two tests use no fixture: they start servers of other depths and visuals
 * and handle the flags and the theme metrics themselves.
 */
#include <gtest/gtest.h>

#include "frame/themes.h"
#include "render/smooth_shapes.h"
#include "support/harness.h"
#include "support/interpose.h"

#include <X11/Xutil.h>

#include <bit>
#include <cmath>
#include <map>
#include <string>
#include <vector>

// The renderer's image round trips are written down on their way to the
// server, and the read-back can be made to fail.
namespace {
// A rectangle in the drawable's coordinates; for a write it is the destination, not the offset
// into the image. The defaulted comparison lets a test match a whole vector of transfers at once.
struct Transfer {
    int x, y, w, h;
    bool operator==(const Transfer&) const = default;
};
// Gates the failure switch as well as the logging: with recording off, a read succeeds even while
// fail_reads is set.
bool recording = false;
bool fail_reads = false;
std::vector<Transfer> reads, writes;
}  // namespace

extern "C" XImage* XGetImage(Display* d, Drawable w, int x, int y, unsigned width, unsigned height,
                             unsigned long planes, int format) {
    // Looked up once, on the first call. Calling XGetImage by name here would enter this wrapper
    // again without end.
    static const auto real = testenv::next_definition(&XGetImage, "XGetImage");
    if (recording) {
        // Noted before the failure is decided, so a refused read still counts as an attempted
        // round trip.
        reads.push_back(Transfer{x, y, int(width), int(height)});
        if (fail_reads) return nullptr;
    }
    return real(d, w, x, y, width, height, planes, format);
}

extern "C" int XPutImage(Display* d, Drawable w, GC gc, XImage* image, int sx, int sy, int dx,
                         int dy, unsigned width, unsigned height) {
    static const auto real = testenv::next_definition(&XPutImage, "XPutImage");
    // Takes dx and dy rather than sx and sy, so that a write can be compared directly with the
    // read of the same area.
    if (recording) writes.push_back(Transfer{dx, dy, int(width), int(height)});
    return real(d, w, gc, image, sx, sy, dx, dy, width, height);
}

namespace {

using testenv::Pixel;

constexpr int canvas_w = 300, canvas_h = 200;

class SmoothShapeTest : public testing::Test {
protected:
    // Connection, pixmap and GC are shared by the whole suite, so the pixels one test leaves are
    // still there for the next. A test that looks at pixels has to paint the canvas first.
    static void SetUpTestSuite() {
        display = testenv::open_test_display();
        ASSERT_NE(display, nullptr);
        pixmap = XCreatePixmap(display, DefaultRootWindow(display), canvas_w, canvas_h,
                               DefaultDepth(display, DefaultScreen(display)));
        gc = XCreateGC(display, pixmap, 0, nullptr);
    }
    // The metrics are a global that the shape keys are built from. They are saved before the theme
    // overwrites them, and the shadow figures in the tests below hold for this theme alone.
    void SetUp() override {
        saved = style_metrics;
        apply_theme_metrics(find_theme("nord"));  // shadow strength 0.45
        reads.clear();
        writes.clear();
        fail_reads = false;
        recording = true;
    }
    // Puts back the global metrics and clears both switches, since a failed ASSERT leaves a test
    // body early and could not do it there.
    void TearDown() override {
        style_metrics = saved;
        recording = false;
        fail_reads = false;
    }
    // Fills the canvas with one colour, or with a pattern that differs per pixel.
    void paint_canvas(unsigned long pixel) {
        XSetForeground(display, gc, pixel);
        XFillRectangle(display, pixmap, gc, 0, 0, canvas_w, canvas_h);
    }
    // Columns step red by 7 and rows step green by 5 over a constant blue, so a blend that picks
    // up a neighbour's background shows. Pixel (1, 2), for example, becomes 0x070A63.
    void paint_pattern() {
        // The former value is restored rather than plain true, so the helper also works for a
        // caller that has recording off.
        const bool was = recording;
        recording = false;
        // Read only to get an XImage in the server's own layout; the loop overwrites each pixel of
        // it.
        XImage* image = XGetImage(display, pixmap, 0, 0, canvas_w, canvas_h, AllPlanes, ZPixmap);
        for (int y = 0; y < canvas_h; ++y)
            for (int x = 0; x < canvas_w; ++x)
                XPutPixel(image, x, y,
                          static_cast<unsigned long>((x * 7) << 16 | (y * 5) << 8 | 99));
        XPutImage(display, pixmap, gc, image, 0, 0, 0, 0, canvas_w, canvas_h);
        XDestroyImage(image);
        recording = was;
    }
    // Returns the canvas row by row: pixel (x, y) is at index y * canvas_w + x, which the tests
    // rely on when they compare snapshots.
    std::vector<unsigned long> canvas() {
        const bool was = recording;
        recording = false;
        auto area = testenv::read_area(display, pixmap, 0, 0, canvas_w, canvas_h);
        recording = was;
        return area;
    }
    Pixel at(int x, int y) {
        const bool was = recording;
        recording = false;
        Pixel p = testenv::read_pixel(display, pixmap, x, y);
        recording = was;
        return p;
    }
    // True means the shape has been dealt with, false that it was declined and nothing was drawn.
    // Without a backdrop the theme's background is used, as the key test below shows.
    bool draw(int left, int top, int right, int bottom, int radius, Rgb top_colour,
              Rgb bottom_colour, Rgb edge, double shadow_scale,
              std::optional<Rgb> backdrop = std::nullopt) {
        return render_smooth_shape(display, pixmap, gc, left, top, right, bottom, radius,
                                   top_colour, bottom_colour, edge, shadow_scale, backdrop);
    }
    static Display* display;
    static Pixmap pixmap;
    static GC gc;
    StyleMetrics saved;
};
Display* SmoothShapeTest::display = nullptr;
Pixmap SmoothShapeTest::pixmap = 0;
GC SmoothShapeTest::gc = nullptr;

TEST_F(SmoothShapeTest, KeyTakesTheLookAndCapsTheRadius) {
    // The radius is cut to half the shorter side in whole pixels: 20 / 2 = 10 here, and 21 / 2 =
    // 10 for the odd size below. The shadow strength is the theme's 0.45 times the scale 0.5,
    // giving 0.225, while offset and blur stay unscaled.
    ShapeKey key =
        make_shape_key(40, 20, 50, Rgb{1, 2, 3}, Rgb{4, 5, 6}, Rgb{7, 8, 9}, 0.5, std::nullopt);
    EXPECT_EQ(key.radius, 10);
    EXPECT_EQ(key.border, 1);
    EXPECT_EQ(key.shadow_dy, 6);
    EXPECT_EQ(key.shadow_blur, 16);
    EXPECT_DOUBLE_EQ(key.shadow_alpha, 0.225);
    EXPECT_EQ(key.backdrop, (Rgb{0x2e, 0x34, 0x40}));
    EXPECT_EQ(make_shape_key(41, 21, 50, {}, {}, {}, 1, Rgb{9, 9, 9}).radius, 10);
    EXPECT_EQ(make_shape_key(41, 21, 50, {}, {}, {}, 1, Rgb{9, 9, 9}).backdrop, (Rgb{9, 9, 9}));
}

TEST_F(SmoothShapeTest, RowsFollowTheGradient) {
    paint_canvas(0);
    // The first and last gradient rows are left out because the red edge colours them. Row 2 gives
    // 30 - 2 * 0.2 = 29.6, so truncating instead of rounding would show 29 and fail.
    ASSERT_TRUE(draw(20, 20, 80, 31, 4, Rgb{30, 30, 46}, Rgb{28, 28, 44}, Rgb{255, 0, 0}, 0));
    // Height 11: t = y / 10 on the middle column.
    const struct {
        int y;
        Pixel expected;
    } rows[] = {
        {2, {30, 30, 46}},  // 29.6 and 45.6
        {5, {29, 29, 45}},
        {8, {28, 28, 44}},  // 28.4 and 44.4
    };
    for (const auto& row : rows) {
        SCOPED_TRACE("row " + std::to_string(row.y));
        EXPECT_EQ(at(50, 20 + row.y), row.expected);
    }
}

TEST_F(SmoothShapeTest, WithoutShadowTheMarginKeepsTheDrawablesPixels) {
    paint_pattern();
    const auto before = canvas();
    // 60 by 30 at (100, 50), radius 8, no shadow: the margin is 2.
    ASSERT_TRUE(
        draw(100, 50, 160, 80, 8, Rgb{200, 200, 200}, Rgb{100, 100, 100}, Rgb{0, 0, 255}, 0));
    // Two pixels are added on each side: 100 - 2 = 98 and 60 + 4 = 64 across, 50 - 2 = 48 and 30 +
    // 4 = 34 down. The same rectangle is read once and written back once.
    ASSERT_EQ(reads, (std::vector<Transfer>{{98, 48, 64, 34}}));
    ASSERT_EQ(writes, (std::vector<Transfer>{{98, 48, 64, 34}}));
    const auto after = canvas();
    auto unchanged = [&](int x, int y) {
        const size_t i = static_cast<size_t>(y * canvas_w + x);
        return before[i] == after[i];
    };
    // Right and bottom are exclusive, so the shape ends at column 159 and row 79; 160, 161, 80 and
    // 81 already belong to the margin.
    for (int x = 98; x < 162; ++x) {
        for (int y : {48, 49, 80, 81})
            EXPECT_TRUE(unchanged(x, y)) << x << "," << y;
    }
    for (int y = 48; y < 82; ++y) {
        for (int x : {98, 99, 160, 161})
            EXPECT_TRUE(unchanged(x, y)) << x << "," << y;
    }
    // Corner pixels whose centre lies well outside the arc keep theirs as well.
    for (auto [x, y] : {std::pair{0, 0}, {1, 0}, {0, 1}, {59, 0}, {0, 29}, {59, 29}})
        EXPECT_TRUE(unchanged(100 + x, 50 + y)) << "corner " << x << "," << y;
    // The straight edges are crisp: the first row is half-way to the edge colour.
    EXPECT_EQ(at(130, 50), (Pixel{100, 100, 228}));
    // Shows that the comparison can tell a drawn pixel from the pattern; without it, the checks
    // above would also pass if nothing had been drawn.
    EXPECT_FALSE(unchanged(130, 50));
}

TEST_F(SmoothShapeTest, BlendingDividesBy255AndTruncates) {
    // Row 76 has its centre at 76.5, and the shadow's bottom edge is 70 moved down by 6, hence the
    // distance 0.5. With a blur of 16, u = 0.5 - 0.5 / 16 = 0.46875.
    paint_canvas(0xC86432);  // (200, 100, 50)
    // 100 by 40 at (30, 30) with the full shadow (0.45). Six rows below the
    // middle of the bottom edge the shadow distance is 0.5: u = 0.46875,
    // s = 0.45 u^2 (3 - 2u) = 0.20393, alpha round(52.003) = 52.
    ASSERT_TRUE(draw(30, 30, 130, 70, 8, Rgb{90, 90, 90}, Rgb{90, 90, 90}, Rgb{9, 9, 9}, 1.0));
    // 200 * 203 / 255 = 159.2, 100 * 203 / 255 = 79.6, 50 * 203 / 255 = 39.8
    EXPECT_EQ(at(80, 76), (Pixel{159, 79, 39}));

    // A corner pixel with colour: 20 by 20, radius 8, no shadow; pixel (2, 2)
    // has d = sqrt(60.5) - 8 = -0.2218, so coverage 0.7218 (alpha 184) and the
    // border ramp takes it 0.7782 of the way to the edge: (178, 22, 100).
    paint_canvas(0x0A141E);  // (10, 20, 30)
    // The centre of pixel (2, 2) is (2.5, 2.5), which is 5.5 from the arc's centre (8, 8) on both
    // axes: 2 * 5.5^2 = 60.5. Coverage is 0.5 + 0.2218, and 0.7218 * 255 rounds to 184.
    ASSERT_TRUE(
        draw(200, 100, 220, 120, 8, Rgb{100, 100, 100}, Rgb{100, 100, 100}, Rgb{200, 0, 100}, 0));
    // (178 * 184 + 10 * 71) / 255 = 131.2, (22 * 184 + 20 * 71) / 255 = 21.4,
    // (100 * 184 + 30 * 71) / 255 = 80.5
    EXPECT_EQ(at(202, 102), (Pixel{131, 21, 80}));
}

TEST_F(SmoothShapeTest, EveryPixelOfTheImageIsBlendedAlike) {
    // Odd sizes and a background that differs per pixel: every column of a
    // row, whichever way it is computed, must blend the same way.
    paint_pattern();
    const auto before = canvas();
    const Rgb top{250, 3, 128}, bottom{5, 240, 60}, edge{255, 255, 0};
    ASSERT_TRUE(draw(50, 40, 87, 63, 7, top, bottom, edge, 1.0));
    // Built from the same inputs as the draw above, with 87 - 50 = 37 and 63 - 40 = 23 as its
    // size, so these are the source pixels that were blended.
    const ShapeImage image =
        build_coverage_image(make_shape_key(37, 23, 7, top, bottom, edge, 1.0, std::nullopt));
    const auto after = canvas();
    int mismatches = 0;
    for (int j = 0; j < image.height; ++j) {
        for (int i = 0; i < image.width; ++i) {
            // Image pixel (0, 0) lies one margin left of and above the shape. With the margin of
            // 24 the image covers x 26 to 110 and y 16 to 86, inside the canvas, so the indexes
            // below stay in range.
            const int x = 50 - image.margin + i, y = 40 - image.margin + j;
            const uint32_t s = image.pixels[static_cast<size_t>(j * image.width + i)];
            // Alpha sits in the top byte and the colours are not premultiplied. Alpha 0 gives b *
            // 255 / 255, the background unchanged, and alpha 255 gives the source colour exactly.
            const uint32_t a = s >> 24;
            const auto b = static_cast<uint32_t>(before[static_cast<size_t>(y * canvas_w + x)]);
            uint32_t expected = 0;
            for (int shift : {16, 8, 0}) {
                const uint32_t c =
                    (((s >> shift) & 255) * a + ((b >> shift) & 255) * (255 - a)) / 255;
                expected |= c << shift;
            }
            // The count goes up for each differing pixel, but only the first four are reported,
            // which keeps a broad failure readable.
            if (after[static_cast<size_t>(y * canvas_w + x)] != expected && ++mismatches < 5)
                ADD_FAILURE() << "pixel " << i << "," << j << " alpha " << a;
        }
    }
    EXPECT_EQ(mismatches, 0);
}

TEST_F(SmoothShapeTest, TooThinShapesAreLeftToThePlainDrawing) {
    paint_pattern();
    const auto before = canvas();
    // Two pixels across or down is declined before any transfer, leaving the canvas as it was for
    // the caller's plain drawing. Three by three, tried last, is the smallest size accepted here.
    EXPECT_FALSE(draw(10, 10, 12, 50, 4, Rgb{1, 1, 1}, Rgb{1, 1, 1}, Rgb{1, 1, 1}, 1.0));
    EXPECT_FALSE(draw(10, 10, 50, 12, 4, Rgb{1, 1, 1}, Rgb{1, 1, 1}, Rgb{1, 1, 1}, 1.0));
    EXPECT_TRUE(reads.empty());
    EXPECT_TRUE(writes.empty());
    EXPECT_EQ(canvas(), before);
    EXPECT_TRUE(draw(10, 10, 13, 13, 4, Rgb{1, 1, 1}, Rgb{1, 1, 1}, Rgb{1, 1, 1}, 0));
    EXPECT_EQ(at(11, 11), (Pixel{1, 1, 1}));
}

TEST_F(SmoothShapeTest, ClippedToTheDrawable) {
    paint_canvas(0);
    // Partly left of and above the pixmap: only columns and rows from 0 on.
    ASSERT_TRUE(draw(-20, -5, 40, 30, 6, Rgb{50, 60, 70}, Rgb{50, 60, 70}, Rgb{50, 60, 70}, 1.0));
    // Margin 24: the image spans x -44..64, y -29..54.
    EXPECT_EQ(reads, (std::vector<Transfer>{{0, 0, 64, 54}}));
    EXPECT_EQ(writes, (std::vector<Transfer>{{0, 0, 64, 54}}));
    // Checks the offset into the clipped image: drawable pixel (0, 10) must come from image column
    // 0 + 44 and row 10 + 29, which is fill. Starting at the image's own corner would put margin
    // pixels here.
    EXPECT_EQ(at(0, 10), (Pixel{50, 60, 70}));

    // Past the right and bottom edges.
    reads.clear();
    writes.clear();
    // The image starts at 280 - 24 = 256 and 190 - 24 = 166, which leaves 300 - 256 = 44 columns
    // and 200 - 166 = 34 rows.
    ASSERT_TRUE(draw(280, 190, 340, 230, 6, Rgb{1, 2, 3}, Rgb{1, 2, 3}, Rgb{1, 2, 3}, 1.0));
    EXPECT_EQ(reads, (std::vector<Transfer>{{256, 166, 44, 34}}));

    // Wholly outside: drawn as far as anyone can tell, without a round trip.
    reads.clear();
    writes.clear();
    // The shadow is outside too: the first image ends at x = -30 + 24 = -6, and the second starts
    // at y = 230 - 24 = 206, below the 200 rows. The result is still true, so the caller does not
    // fall back to the plain shape.
    EXPECT_TRUE(draw(-200, 10, -30, 40, 6, Rgb{1, 2, 3}, Rgb{1, 2, 3}, Rgb{1, 2, 3}, 1.0));
    EXPECT_TRUE(draw(10, 230, 50, 260, 6, Rgb{1, 2, 3}, Rgb{1, 2, 3}, Rgb{1, 2, 3}, 1.0));
    EXPECT_TRUE(reads.empty());
    EXPECT_TRUE(writes.empty());
}

TEST_F(SmoothShapeTest, UnreadableDrawableGetsTheShapeOverTheBackdrop) {
    paint_canvas(0x000000);
    // Affects the renderer's read alone; at() below turns recording off and so still reads the
    // real pixels.
    fail_reads = true;
    ASSERT_TRUE(draw(30, 30, 130, 70, 8, Rgb{90, 90, 90}, Rgb{90, 90, 90}, Rgb{9, 9, 9}, 1.0,
                     Rgb{200, 100, 50}));
    // Written whole and unclipped at the image origin.
    EXPECT_EQ(writes, (std::vector<Transfer>{{6, 6, 148, 88}}));
    // The same shadow pixel as above, composed by rounding over the backdrop:
    // 200 - 200 s = 159.2, 100 - 100 s = 79.6, 50 - 50 s = 39.8.
    EXPECT_EQ(at(80, 76), (Pixel{159, 80, 40}));
    // The canvas was black here, so this also shows that the margin is overwritten with the
    // backdrop instead of keeping the old pixels.
    EXPECT_EQ(at(6, 6), (Pixel{200, 100, 50})) << "no shadow reaches the image corner";
    EXPECT_EQ(at(80, 50), (Pixel{90, 90, 90}));
}

TEST_F(SmoothShapeTest, ImagesAreBuiltOnceAndBlendedAtEveryDraw) {
    paint_canvas(0);
    // A colour no other test draws with, so the first draw has to build the image. The second
    // leaves the cache size alone yet reads and writes again, because the cached image is kept
    // apart from the background under it.
    const Rgb unique{3, 141, 59};
    ASSERT_TRUE(draw(10, 10, 50, 40, 5, unique, unique, unique, 1.0));
    const size_t size = shape_cache_size();
    ASSERT_TRUE(draw(10, 10, 50, 40, 5, unique, unique, unique, 1.0));
    EXPECT_EQ(shape_cache_size(), size);
    EXPECT_EQ(reads.size(), 2u);
    EXPECT_EQ(writes.size(), 2u);
}

TEST_F(SmoothShapeTest, CacheIsEmptiedWholePast1024Images) {
    // Shapes wholly outside the pixmap are cached without any drawing.
    int n = 0;
    // Spreads n over two channels so that each call makes a new key: n = 300 gives the colour (44,
    // 1, 77).
    auto distinct = [&] {
        ++n;
        return draw(-500, 0, -400, 30, 4, Rgb{n & 255, n >> 8, 77}, Rgb{}, Rgb{}, 1.0);
    };
    // Runs until the size is reached rather than a fixed number of times, since earlier tests
    // leave images in the same cache.
    while (shape_cache_size() < 1025)
        ASSERT_TRUE(distinct());
    EXPECT_EQ(shape_cache_size(), 1025u);
    // Repeats the last key. A hit at the limit must not empty the cache; only the next new key
    // does, and then it is the single entry left.
    ASSERT_TRUE(draw(-500, 0, -400, 30, 4, Rgb{n & 255, n >> 8, 77}, Rgb{}, Rgb{}, 1.0));
    EXPECT_EQ(shape_cache_size(), 1025u) << "a cached shape adds nothing";
    ASSERT_TRUE(distinct());
    EXPECT_EQ(shape_cache_size(), 1u);
}

// A channel of 8 bits into a field of the mask and back, rounded to the
// nearest value, worked out in floating point.
unsigned long to_field(int channel, unsigned long mask) {
    // The lowest set bit of the mask gives the field's position, so the mask must not be zero. For
    // a 10-bit field max is 1023, and 99 becomes round(99 * 1023 / 255) = 397.
    const int shift = std::countr_zero(mask);
    const double max = static_cast<double>(mask >> shift);
    return static_cast<unsigned long>(std::lround(channel * max / 255)) << shift;
}
// Undoes to_field: 397 in a 10-bit field gives round(397 * 255 / 1023) = 99. With 8 bits or more
// the rounding error stays below half a step, so each channel value comes back exactly.
int from_field(unsigned long pixel, unsigned long mask) {
    const int shift = std::countr_zero(mask);
    const double max = static_cast<double>(mask >> shift);
    return static_cast<int>(std::lround(static_cast<double>((pixel & mask) >> shift) * 255 / max));
}

// The same shapes over the same background on screens whose channels hold
// every 8-bit value: read back through each screen's masks, one picture.
TEST(SmoothShapeScreenTest, DeepScreensShowTheColoursOfTheTwentyFourBitScreen) {
    struct Case {
        const char* name;
        int left, top, right, bottom, radius;
        bool readable;
    };
    const Case cases[] = {
        {"one read-back", 40, 30, 100, 70, 8, true},
        {"a plan of fills and patches", 20, 20, 280, 180, 12, true},
        {"no read-back, over the backdrop", 40, 30, 100, 70, 8, false},
    };
    // No fixture restores the metrics here, so they are saved now and put back after the last
    // server has stopped.
    const StyleMetrics saved = style_metrics;
    apply_theme_metrics(find_theme("nord"));
    std::map<int, std::vector<std::vector<Pixel>>> pictures;  // by depth, then case
    for (int depth : {24, 30}) {
        testenv::XServer server = testenv::start_xvfb("320x240x" + std::to_string(depth));
        ASSERT_GT(server.pid, 0);
        Display* display = XOpenDisplay(server.name.c_str());
        ASSERT_NE(display, nullptr);
        const Visual* visual = DefaultVisual(display, DefaultScreen(display));
        ASSERT_EQ(DefaultDepth(display, DefaultScreen(display)), depth);
        Pixmap pixmap = XCreatePixmap(display, DefaultRootWindow(display), canvas_w, canvas_h,
                                      static_cast<unsigned>(depth));
        GC gc = XCreateGC(display, pixmap, 0, nullptr);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " at depth " + std::to_string(depth));
            XImage* image =
                XGetImage(display, pixmap, 0, 0, canvas_w, canvas_h, AllPlanes, ZPixmap);
            ASSERT_NE(image, nullptr);
            // Wrapping to 8 bits before the conversion keeps each channel inside its own field,
            // whatever the depth; the masks are combined with an or.
            for (int y = 0; y < canvas_h; ++y)
                for (int x = 0; x < canvas_w; ++x)
                    XPutPixel(image, x, y,
                              to_field(x * 7 & 255, visual->red_mask) |
                                  to_field(y * 5 & 255, visual->green_mask) |
                                  to_field(99, visual->blue_mask));
            XPutImage(display, pixmap, gc, image, 0, 0, 0, 0, canvas_w, canvas_h);
            XDestroyImage(image);

            // fail_reads works only while recording is on. Both go off again before the read-back
            // below, which would otherwise return null in the unreadable case.
            recording = true;
            fail_reads = !c.readable;
            EXPECT_TRUE(render_smooth_shape(display, pixmap, gc, c.left, c.top, c.right, c.bottom,
                                            c.radius, Rgb{250, 3, 128}, Rgb{5, 240, 60},
                                            Rgb{255, 255, 0}, 1.0, Rgb{201, 77, 13}));
            recording = fail_reads = false;

            image = XGetImage(display, pixmap, 0, 0, canvas_w, canvas_h, AllPlanes, ZPixmap);
            ASSERT_NE(image, nullptr);
            std::vector<Pixel> shown;
            for (int y = 0; y < canvas_h; ++y) {
                for (int x = 0; x < canvas_w; ++x) {
                    const unsigned long v = XGetPixel(image, x, y);
                    shown.push_back(Pixel{from_field(v, visual->red_mask),
                                          from_field(v, visual->green_mask),
                                          from_field(v, visual->blue_mask)});
                }
            }
            XDestroyImage(image);
            pictures[depth].push_back(shown);
        }
        // The connection is closed while its server still runs, because Xlib's default handler
        // ends the process when a connection breaks. Closing it also releases the pixmap.
        XFreeGC(display, gc);
        XCloseDisplay(display);
        testenv::stop_xvfb(server);
    }
    style_metrics = saved;
    // Both depths must have a picture for each case before the loop indexes them.
    ASSERT_EQ(pictures[24].size(), std::size(cases));
    ASSERT_EQ(pictures[30].size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        const std::vector<Pixel>& want = pictures[24][i];
        const std::vector<Pixel>& got = pictures[30][i];
        int differing = 0;
        // p counts along the rows, so p = 601 is column 1 of row 2. All differences are counted,
        // but only the first three are printed.
        for (size_t p = 0; p < want.size(); ++p)
            if (want[p] != got[p] && differing++ < 3)
                ADD_FAILURE() << "pixel " << p % canvas_w << "," << p / canvas_w << ": " << got[p]
                              << " instead of " << want[p];
        EXPECT_EQ(differing, 0);
    }
}

// Below 24 bits, and on visuals that are not TrueColor, the plain shape is
// drawn instead.
TEST(SmoothShapeScreenTest, NarrowAndColormappedScreensAreDeclined) {
    struct Case {
        const char* screen;
        std::vector<std::string> options;
    };
    const Case cases[] = {
        {"320x240x16", {}},
        {"320x240x8", {}},             // PseudoColor
        {"320x240x24", {"-cc", "5"}},  // DirectColor
    };
    const StyleMetrics saved = style_metrics;
    apply_theme_metrics(find_theme("nord"));
    for (const Case& c : cases) {
        // Options are either empty or a flag with its value; the value is what tells the
        // DirectColor run apart in the trace.
        SCOPED_TRACE(c.screen + (c.options.empty() ? "" : " " + c.options[1]));
        testenv::XServer server = testenv::start_xvfb(c.screen, c.options);
        ASSERT_GT(server.pid, 0);
        Display* display = XOpenDisplay(server.name.c_str());
        ASSERT_NE(display, nullptr);
        Window root = DefaultRootWindow(display);
        GC gc = XCreateGC(display, root, 0, nullptr);
        EXPECT_FALSE(render_smooth_shape(display, root, gc, 10, 10, 100, 50, 8, Rgb{1, 2, 3},
                                         Rgb{1, 2, 3}, Rgb{1, 2, 3}, 1.0, std::nullopt));
        // Three by three without a shadow is accepted on the 24-bit screen of the fixture, so the
        // refusal here comes from the screen and not from the size.
        EXPECT_FALSE(render_smooth_shape(display, root, gc, 0, 0, 3, 3, 1, Rgb{}, Rgb{}, Rgb{}, 0,
                                         std::nullopt));
        XFreeGC(display, gc);
        XCloseDisplay(display);
        testenv::stop_xvfb(server);
    }
    style_metrics = saved;
}

}  // namespace

#include <gtest/gtest.h>

#include "render/colours.h"
#include "support/harness.h"
#include "support/interpose.h"

#include <cmath>
#include <cstdlib>
#include <vector>

// Every XAllocColor of the toolkit passes through here, so the tests see what
// reaches the server and can make the allocation fail.
namespace {
std::vector<XColor> alloc_requests;
bool fail_allocations = false;
}  // namespace

extern "C" Status XAllocColor(Display* display, Colormap colormap, XColor* colour) {
    static const auto real = testenv::next_definition(&XAllocColor, "XAllocColor");
    alloc_requests.push_back(*colour);
    if (fail_allocations) return 0;
    return real(display, colormap, colour);
}

namespace {

// One connection for the whole file: the cache is keyed by the display
// pointer, and a closed connection's address may come back.
Display* shared_display() {
    static Display* display = testenv::open_test_display();
    return display;
}

class ColourCacheTest : public testing::Test {
protected:
    void SetUp() override {
        display = shared_display();
        ASSERT_NE(display, nullptr);
        alloc_requests.clear();
        fail_allocations = false;
    }
    void TearDown() override { fail_allocations = false; }
    Display* display = nullptr;
};

TEST_F(ColourCacheTest, WhiteAsksForFullIntensityOnceAndIsRemembered) {
    const int screen = DefaultScreen(display);
    unsigned long first = alloc_rgb_pixel(display, screen, 255, 255, 255);
    ASSERT_EQ(alloc_requests.size(), 1u);
    EXPECT_EQ(alloc_requests[0].red, 65535);
    EXPECT_EQ(alloc_requests[0].green, 65535);
    EXPECT_EQ(alloc_requests[0].blue, 65535);
    EXPECT_EQ(alloc_requests[0].flags, DoRed | DoGreen | DoBlue);
    EXPECT_EQ(first, 0xFFFFFFul);

    EXPECT_EQ(alloc_rgb_pixel(display, screen, Rgb{255, 255, 255}), first);
    EXPECT_EQ(alloc_requests.size(), 1u) << "the second request must come from the cache";
}

TEST_F(ColourCacheTest, ChannelsAreScaledToSixteenBits) {
    const int screen = DefaultScreen(display);
    unsigned long pixel = alloc_rgb_pixel(display, screen, 18, 52, 86);
    ASSERT_EQ(alloc_requests.size(), 1u);
    EXPECT_EQ(alloc_requests[0].red, 18 * 257);
    EXPECT_EQ(alloc_requests[0].green, 52 * 257);
    EXPECT_EQ(alloc_requests[0].blue, 86 * 257);
    EXPECT_EQ(pixel, 0x123456ul);
}

// The server keeps the top bits of each requested channel: a 10-bit channel
// needs all 16 of them to reach its top value, and every screen must show
// the colour asked for to within its own steps.
TEST_F(ColourCacheTest, EveryScreenGetsTheColourAskedFor) {
    struct Case {
        const char* screen;
        unsigned long white;
        int step;  // the largest error a channel may show, in 8-bit units
    };
    const Case cases[] = {
        {"64x64x30", 0x3FFFFFFF, 0},
        {"64x64x24", 0xFFFFFF, 0},
        {"64x64x16", 0xFFFF, 4},
        {"64x64x8", 0, 0},  // PseudoColor: a cell of the exact colour
    };
    // Open until the process ends: the cache is keyed by connection address.
    static std::vector<Display*> displays;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.screen);
        testenv::XServer server = testenv::start_xvfb(c.screen);
        ASSERT_GT(server.pid, 0);
        Display* other = XOpenDisplay(server.name.c_str());
        ASSERT_NE(other, nullptr);
        displays.push_back(other);
        const int screen = DefaultScreen(other);
        const Colormap colormap = DefaultColormap(other, screen);
        const unsigned long white = alloc_rgb_pixel(other, screen, 255, 255, 255);
        if (c.white) {
            EXPECT_EQ(white, c.white);
        }
        for (Rgb want : {Rgb{255, 255, 255}, Rgb{128, 64, 200}, Rgb{1, 254, 37}}) {
            XColor shown{};
            shown.pixel = alloc_rgb_pixel(other, screen, want);
            XQueryColor(other, colormap, &shown);
            auto eight_bits = [](unsigned short v) { return std::lround(v * 255.0 / 65535); };
            EXPECT_LE(std::abs(eight_bits(shown.red) - want.r), c.step) << shown.red;
            EXPECT_LE(std::abs(eight_bits(shown.green) - want.g), c.step) << shown.green;
            EXPECT_LE(std::abs(eight_bits(shown.blue) - want.b), c.step) << shown.blue;
        }
        testenv::stop_xvfb(server);
    }
}

TEST_F(ColourCacheTest, EachDisplayHasItsOwnEntries) {
    Display* other = testenv::open_test_display();
    ASSERT_NE(other, nullptr);
    const size_t before = colour_cache_size();
    alloc_rgb_pixel(display, DefaultScreen(display), 1, 2, 3);
    alloc_rgb_pixel(other, DefaultScreen(other), 1, 2, 3);
    alloc_rgb_pixel(other, DefaultScreen(other), 1, 2, 3);
    EXPECT_EQ(colour_cache_size(), before + 2);
    EXPECT_EQ(alloc_requests.size(), 2u);
}

TEST_F(ColourCacheTest, FailedAllocationGivesBlackAndIsNotRemembered) {
    const int screen = DefaultScreen(display);
    const size_t before = colour_cache_size();
    fail_allocations = true;
    EXPECT_EQ(alloc_rgb_pixel(display, screen, 200, 10, 10), BlackPixel(display, screen));
    EXPECT_EQ(colour_cache_size(), before);
    EXPECT_EQ(alloc_rgb_pixel(display, screen, 200, 10, 10), BlackPixel(display, screen));
    EXPECT_EQ(alloc_requests.size(), 2u) << "a failure is asked again every time";

    fail_allocations = false;
    EXPECT_EQ(alloc_rgb_pixel(display, screen, 200, 10, 10), 0xC80A0Aul);
    EXPECT_EQ(colour_cache_size(), before + 1);
}

}  // namespace

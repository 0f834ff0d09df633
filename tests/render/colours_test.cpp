#include <gtest/gtest.h>

#include "render/colours.h"
#include "support/harness.h"
#include "support/interpose.h"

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

TEST_F(ColourCacheTest, WhiteAsksForShiftedChannelsOnceAndIsRemembered) {
    const int screen = DefaultScreen(display);
    unsigned long first = alloc_rgb_pixel(display, screen, 255, 255, 255);
    ASSERT_EQ(alloc_requests.size(), 1u);
    EXPECT_EQ(alloc_requests[0].red, 65280);
    EXPECT_EQ(alloc_requests[0].green, 65280);
    EXPECT_EQ(alloc_requests[0].blue, 65280);
    EXPECT_EQ(alloc_requests[0].flags, DoRed | DoGreen | DoBlue);
    EXPECT_EQ(first, 0xFFFFFFul);

    EXPECT_EQ(alloc_rgb_pixel(display, screen, Rgb{255, 255, 255}), first);
    EXPECT_EQ(alloc_requests.size(), 1u) << "the second request must come from the cache";
}

TEST_F(ColourCacheTest, ChannelsAreShiftedNotScaled) {
    const int screen = DefaultScreen(display);
    unsigned long pixel = alloc_rgb_pixel(display, screen, 18, 52, 86);
    ASSERT_EQ(alloc_requests.size(), 1u);
    EXPECT_EQ(alloc_requests[0].red, 18 << 8);
    EXPECT_EQ(alloc_requests[0].green, 52 << 8);
    EXPECT_EQ(alloc_requests[0].blue, 86 << 8);
    EXPECT_EQ(pixel, 0x123456ul);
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

#include <gtest/gtest.h>

#include "render/shape_raster.h"

namespace {

// A key as a theme with a shadow makes it: a border of one pixel and the
// shadow six pixels down, blurred over sixteen.
ShapeKey themed_key(int width, int height, int radius, double shadow_alpha) {
    ShapeKey key;
    key.width = width;
    key.height = height;
    key.radius = radius;
    key.border = 1;
    key.shadow_dy = 6;
    key.shadow_blur = 16;
    key.shadow_alpha = shadow_alpha;
    return key;
}

TEST(ShapeRasterTest, KeysThatCompareEqualHashEqually) {
    // A negative zero shadow included.
    const ShapeKey zero = themed_key(10, 10, 3, 0.0);
    const ShapeKey negative_zero = themed_key(10, 10, 3, -0.0);
    ASSERT_EQ(zero, negative_zero);
    EXPECT_EQ(hash_shape_key(zero), hash_shape_key(negative_zero));
}

TEST(ShapeRasterTest, MarginIsTheShadowsReach) {
    ShapeImage plain = build_coverage_image(themed_key(920, 220, 18, 0));
    EXPECT_EQ(plain.margin, 2);
    EXPECT_EQ(plain.width, 924);
    EXPECT_EQ(plain.height, 224);
    ShapeImage panel = build_coverage_image(themed_key(920, 220, 18, 0.45));
    EXPECT_EQ(panel.margin, 24);
    EXPECT_EQ(panel.width, 968);
    EXPECT_EQ(panel.height, 268);
    EXPECT_EQ(panel.pixels.size(), 968u * 268u);
}

}  // namespace

// Colour values as the rendering core computes them: 8-bit triples,
// rounded and packed without any display.
#pragma once

#include <cstdint>

struct Rgb {
    int32_t r = 0;
    int32_t g = 0;
    int32_t b = 0;
    bool operator==(const Rgb&) const = default;
};

// Computed colours and metrics round half away from zero: std::round without
// the library call, exact for every value below 2^31.
inline int round_half_away(double v) {
    const int i = static_cast<int>(v);
    const double f = v - i;
    return f >= 0.5 ? i + 1 : f <= -0.5 ? i - 1 : i;
}

// 0xRRGGBB of three channels 0 to 255.
inline uint32_t pack_rgb(int r, int g, int b) {
    return (static_cast<uint32_t>(r) << 16) | (static_cast<uint32_t>(g) << 8) |
           static_cast<uint32_t>(b);
}

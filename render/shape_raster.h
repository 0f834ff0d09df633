// Images of anti-aliased rounded rectangles with gradient, border ramp and
// drop shadow, computed from their key alone: no display takes part.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "render/rgb.h"

struct ShapeKey {
    int32_t width = 0;
    int32_t height = 0;
    int32_t radius = 0;
    int32_t border = 0;
    int32_t shadow_dy = 0;
    int32_t shadow_blur = 0;
    double shadow_alpha = 0;
    Rgb top, bottom, edge, backdrop;
    bool operator==(const ShapeKey&) const = default;
};

uint64_t hash_shape_key(const ShapeKey& key);
// One step of the hash the keys are hashed with (FNV-1a over 64-bit values),
// for keys that hold a ShapeKey and hash on from hash_shape_key.
uint64_t fnv_mix(uint64_t h, uint64_t v);

struct ShapeImage {
    ShapeKey key;
    std::vector<uint32_t> pixels;  // 0xAARRGGBB, straight alpha, row-major
    int width = 0;
    int height = 0;
    int margin = 0;
};

// A coverage image row by row, without its uniform middles: a row is its
// first `edge` pixels, then the interior colour, then the first pixels
// again in mirror order. The shape and its shadow are mirror images left to
// right, bit for bit: the distance takes |px - W/2|, and px - W/2 is exact.
struct CoverageRows {
    struct Row {
        int edge = 0;
        uint32_t inner = 0;
        std::vector<uint32_t> left;
    };
    int width = 0, height = 0, margin = 0;
    std::vector<Row> rows;

    uint32_t at(int i, int j) const {
        const Row& row = rows[static_cast<size_t>(j)];
        if (i < row.edge) return row.left[static_cast<size_t>(i)];
        if (i >= width - row.edge) return row.left[static_cast<size_t>(width - 1 - i)];
        return row.inner;
    }
    // The pixels from i on that are sure to equal pixel i.
    int run_end(int i, int j) const {
        const Row& row = rows[static_cast<size_t>(j)];
        return i >= row.edge && i < width - row.edge ? width - row.edge : i + 1;
    }
};

CoverageRows coverage_rows(const ShapeKey& key);
// The rows written out whole; without the key.
ShapeImage flatten(const CoverageRows& rows);

ShapeImage build_coverage_image(const ShapeKey& key);
// For drawables that cannot be read back: composed over key.backdrop, no alpha.
std::vector<uint32_t> build_opaque_image(const ShapeKey& key);

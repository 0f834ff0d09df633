#include "render/shape_raster.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

constexpr uint64_t fnv_offset_basis = 0xcbf29ce484222325ull;
constexpr uint64_t fnv_prime = 0x100000001b3ull;

uint64_t sign_extended(int32_t v) {
    return static_cast<uint64_t>(static_cast<int64_t>(v));
}

// Zero for both zeros, so keys that compare equal hash equally.
uint64_t hash_double(double v) {
    if (v == 0) return 0;
    unsigned char bytes[sizeof v];
    std::memcpy(bytes, &v, sizeof v);
    uint64_t h = fnv_offset_basis;
    for (unsigned char b : bytes)
        h = fnv_mix(h, b);
    return h;
}

int margin_of(const ShapeKey& key) {
    return key.shadow_alpha > 0 ? std::abs(key.shadow_dy) + key.shadow_blur + 2 : 2;
}

// What one image pixel is made of; shared by the alpha and the opaque image.
struct Shading {
    bool interior = false;
    double shadow = 0;        // s: strength of the drop shadow under the pixel
    double coverage = 0;      // c: how much of the pixel the shape covers, at most 1
    int r = 0, g = 0, b = 0;  // row colour, with the border ramp applied
};

class Shader {
public:
    explicit Shader(const ShapeKey& key) : key_(key), margin_(margin_of(key)) {
        const int rows = key.height + 2 * margin_;
        row_colours_.resize(static_cast<size_t>(rows));
        for (int j = 0; j < rows; ++j) {
            const int y = j - margin_;
            double t = 0;
            if (key.height >= 2) t = std::clamp(double(y) / (key.height - 1), 0.0, 1.0);
            row_colours_[static_cast<size_t>(j)] =
                Rgb{round_half_away(key.top.r + (key.bottom.r - key.top.r) * t),
                    round_half_away(key.top.g + (key.bottom.g - key.top.g) * t),
                    round_half_away(key.top.b + (key.bottom.b - key.top.b) * t)};
        }
    }

    int margin() const { return margin_; }
    const Rgb& row_colour(int j) const { return row_colours_[static_cast<size_t>(j)]; }

    // Pixel (i, j) of the image: shape-relative x = i - margin, y = j - margin.
    Shading shade(int i, int j) const {
        const int x = i - margin_, y = j - margin_;
        const int W = key_.width, H = key_.height, R = key_.radius, border = key_.border;
        const Rgb& row = row_colour(j);
        Shading out;
        if (R < x && x < W - R - 1 && border < y && y < H - border - 1 && border < x &&
            x < W - border - 1) {
            out.interior = true;
            out.coverage = 1;
            out.r = row.r, out.g = row.g, out.b = row.b;
            return out;
        }
        const double px = x + 0.5, py = y + 0.5;
        if (key_.shadow_alpha > 0) {
            const double ds = distance(px, py - key_.shadow_dy);
            const double blur = key_.shadow_blur > 0 ? key_.shadow_blur : 1;
            const double u = std::clamp(0.5 - ds / blur, 0.0, 1.0);
            out.shadow = key_.shadow_alpha * u * u * (3 - 2 * u);
        }
        const double d = distance(px, py);
        out.coverage = std::min(0.5 - d, 1.0);
        if (out.coverage <= 0) return out;
        out.r = row.r, out.g = row.g, out.b = row.b;
        if (border > 0 && d > -border) {
            const double l = std::clamp((d + border) / border, 0.0, 1.0);
            out.r = round_half_away(out.r + (key_.edge.r - out.r) * l);
            out.g = round_half_away(out.g + (key_.edge.g - out.g) * l);
            out.b = round_half_away(out.b + (key_.edge.b - out.b) * l);
        }
        return out;
    }

    // Columns of row j whose q_x (below) is at most this limit give the
    // distances, so the pixel, of every other such column of the row: their
    // q_x enters only through max(q_x, 0) = 0 and max(q_x, q_y) = q_y.
    double flat_limit(int j) const {
        const double py = j - margin_ + 0.5;
        double limit = std::min(0.0, q_y(py));
        if (key_.shadow_alpha > 0) limit = std::min(limit, q_y(py - key_.shadow_dy));
        return limit;
    }
    double q_x(int i) const {
        const double w = key_.width, r = key_.radius;
        return std::fabs((i - margin_ + 0.5) - w / 2) - (w / 2 - r);
    }

private:
    double q_y(double py) const {
        const double h = key_.height, r = key_.radius;
        return std::fabs(py - h / 2) - (h / 2 - r);
    }

    // Negative inside the rounded rectangle, zero on its outline.
    double distance(double px, double py) const {
        const double w = key_.width, r = key_.radius;
        const double qx = std::fabs(px - w / 2) - (w / 2 - r);
        const double qy = q_y(py);
        const double ox = std::max(qx, 0.0), oy = std::max(qy, 0.0);
        return std::sqrt(ox * ox + oy * oy) + std::min(std::max(qx, qy), 0.0) - r;
    }

    const ShapeKey& key_;
    int margin_;
    std::vector<Rgb> row_colours_;
};

// Pixels whose centre lies this far outside the shape, and outside the
// shadow's reach, are transparent. The signed distance is never below the
// distance to the bounding box; one pixel more covers its rounding.
struct Reach {
    double outline = 0.5 + 1, shadow = 0;
    bool has_shadow = false;
    explicit Reach(const ShapeKey& key) {
        has_shadow = key.shadow_alpha > 0;
        const double blur = key.shadow_blur > 0 ? key.shadow_blur : 1;
        shadow = blur / 2 + 1;
    }
};

double outside(double p, double size) {
    return std::max({-p, p - size, 0.0});
}

uint32_t coverage_pixel(const Shading& p) {
    if (p.interior) return 0xFF000000u | pack_rgb(p.r, p.g, p.b);
    if (p.coverage <= 0) {
        // Only the shadow, black, shows here.
        return p.shadow > 0 ? static_cast<uint32_t>(round_half_away(255 * p.shadow)) << 24 : 0u;
    }
    // The shape over its black shadow, as straight alpha.
    const double c = p.coverage;
    const double a = p.shadow * (1 - c) + c;
    return static_cast<uint32_t>(round_half_away(255 * a)) << 24 |
           pack_rgb(round_half_away(p.r * c / a), round_half_away(p.g * c / a),
                    round_half_away(p.b * c / a));
}

}  // namespace

uint64_t fnv_mix(uint64_t h, uint64_t v) {
    return (h ^ v) * fnv_prime;
}

uint64_t hash_shape_key(const ShapeKey& key) {
    uint64_t h = fnv_offset_basis;
    for (int32_t v :
         {key.width, key.height, key.radius, key.border, key.shadow_dy, key.shadow_blur})
        h = fnv_mix(h, sign_extended(v));
    h = fnv_mix(h, hash_double(key.shadow_alpha));
    for (Rgb c : {key.top, key.bottom, key.edge, key.backdrop})
        h = fnv_mix(h, pack_rgb(c.r, c.g, c.b));
    return h;
}

CoverageRows coverage_rows(const ShapeKey& key) {
    const Shader shader(key);
    const Reach reach(key);
    CoverageRows out;
    out.margin = shader.margin();
    out.width = key.width + 2 * out.margin;
    out.height = key.height + 2 * out.margin;
    out.rows.resize(static_cast<size_t>(out.height));
    const int m = out.margin;
    // Columns far enough outside on both sides stay transparent.
    int first_col = 0;
    while (first_col < out.width &&
           outside(first_col - m + 0.5, key.width) >=
               std::max(reach.outline, reach.has_shadow ? reach.shadow : 0.0))
        ++first_col;
    const int half = (out.width + 1) / 2;
    for (int j = 0; j < out.height; ++j) {
        CoverageRows::Row& row = out.rows[static_cast<size_t>(j)];
        const double py = j - m + 0.5;
        const bool shape_far = outside(py, key.height) >= reach.outline;
        const bool shadow_far =
            !reach.has_shadow || outside(py - key.shadow_dy, key.height) >= reach.shadow;
        if (shape_far && shadow_far) continue;  // wholly transparent
        // The interior shortcut's columns of this row, as image columns.
        const int y = j - m, inset = std::max(key.radius, key.border);
        row.edge = half;
        if (key.border < y && y < key.height - key.border - 1) {
            row.edge = std::min(inset + 1 + m, half);
            const Rgb& c = shader.row_colour(j);
            row.inner = 0xFF000000u | pack_rgb(c.r, c.g, c.b);
        }
        row.left.assign(static_cast<size_t>(row.edge), 0u);
        const double flat = shader.flat_limit(j);
        bool have_flat = false;
        uint32_t flat_pixel = 0;
        for (int i = first_col; i < row.edge; ++i) {
            uint32_t& v = row.left[static_cast<size_t>(i)];
            if (shader.q_x(i) > flat) {
                v = coverage_pixel(shader.shade(i, j));
            } else {
                if (!have_flat) flat_pixel = coverage_pixel(shader.shade(i, j)), have_flat = true;
                v = flat_pixel;
            }
        }
    }
    return out;
}

ShapeImage flatten(const CoverageRows& rows) {
    ShapeImage image;
    image.margin = rows.margin;
    image.width = rows.width;
    image.height = rows.height;
    image.pixels.resize(static_cast<size_t>(image.width) * static_cast<size_t>(image.height));
    for (int j = 0; j < rows.height; ++j) {
        const CoverageRows::Row& row = rows.rows[static_cast<size_t>(j)];
        uint32_t* out = image.pixels.data() + static_cast<size_t>(j) * image.width;
        // An odd row without interior has its middle pixel in both halves.
        const int edge = row.edge;
        std::copy(row.left.begin(), row.left.begin() + edge, out);
        if (edge < image.width - edge) std::fill(out + edge, out + image.width - edge, row.inner);
        std::reverse_copy(row.left.begin(), row.left.begin() + edge, out + image.width - edge);
    }
    return image;
}

ShapeImage build_coverage_image(const ShapeKey& key) {
    ShapeImage image = flatten(coverage_rows(key));
    image.key = key;
    return image;
}

std::vector<uint32_t> build_opaque_image(const ShapeKey& key) {
    const Shader shader(key);
    const int width = key.width + 2 * shader.margin();
    const int height = key.height + 2 * shader.margin();
    std::vector<uint32_t> pixels(static_cast<size_t>(width) * static_cast<size_t>(height));
    uint32_t* out = pixels.data();
    const Rgb& bd = key.backdrop;
    for (int j = 0; j < height; ++j) {
        for (int i = 0; i < width; ++i, ++out) {
            const Shading p = shader.shade(i, j);
            if (p.interior) {
                *out = pack_rgb(p.r, p.g, p.b);
                continue;
            }
            const double s = p.shadow;
            const int sr = round_half_away(bd.r - bd.r * s);
            const int sg = round_half_away(bd.g - bd.g * s);
            const int sb = round_half_away(bd.b - bd.b * s);
            if (p.coverage <= 0) {
                *out = pack_rgb(sr, sg, sb);
                continue;
            }
            const double c = p.coverage;
            *out =
                pack_rgb(round_half_away((p.r - sr) * c + sr), round_half_away((p.g - sg) * c + sg),
                         round_half_away((p.b - sb) * c + sb));
        }
    }
    return pixels;
}

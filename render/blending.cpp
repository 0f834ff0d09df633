/*
 * Blends pixels with alpha in the top byte over a background image and sends the result to the X
 * server. blend_and_put sizes one shared buffer, composite fills it row by row, and put_pixels
 * wraps it in a short-lived XImage to write it out. Rows go through blend_row when background and
 * screen are both plain 32-bit RGB; other formats are decoded, blended and encoded pixel by pixel.
 * The colours are not premultiplied: each is multiplied by its alpha here.
 */
#include "render/blending.h"

#include <X11/Xutil.h>

#include <bit>
#include <cstddef>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Goes through memcpy because a char pointer need not be aligned for a 32-bit read. Big-endian
// hosts build the value byte by byte instead.
uint32_t load_le32(const char* p) {
    if constexpr (std::endian::native == std::endian::little) {
        uint32_t v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return uint32_t(u[0]) | uint32_t(u[1]) << 8 | uint32_t(u[2]) << 16 | uint32_t(u[3]) << 24;
}

// Exact x / 255 for 0 <= x <= 65534; blended channels stay below 255 * 256.
inline uint32_t div255(uint32_t x) {
    // For example 254 gives 255 >> 8 = 0, 255 gives 256 >> 8 = 1, and 65025 gives (65025 + 1 +
    // 254) >> 8 = 255.
    return (x + 1 + (x >> 8)) >> 8;
}

// The weights a and 255 - a add up to 255, so a channel sum is at most 65025, within div255's
// range. With a = 128, channel 0 over 255 gives 255 * 127 = 32385, then 127. The result's top byte
// is 0.
inline uint32_t blend(uint32_t s, uint32_t a, uint32_t b) {
    const uint32_t na = 255 - a;
    const uint32_t r = div255(((s >> 16) & 255) * a + ((b >> 16) & 255) * na);
    const uint32_t g = div255(((s >> 8) & 255) * a + ((b >> 8) & 255) * na);
    const uint32_t bl = div255((s & 255) * a + (b & 255) * na);
    return (r << 16) | (g << 8) | bl;
}

// One row of the fast path: shape pixels over 32-bit little-endian background
// pixels. Alpha 255 blends to the shape's colour and alpha 0 to the
// background's, exactly, so one branch-free pass serves every pixel.
void blend_row(const uint32_t* src, const char* back, uint32_t* dst, int w) {
    // Both loops share col: with w = 10 the vector loop does 8 pixels and the scalar loop the last
    // 2. Without SSE2 the scalar loop does the whole row.
    int col = 0;
#if defined(__SSE2__)
    // Four pixels at a time in 16-bit lanes: every sum stays below 65281.
    const __m128i zero = _mm_setzero_si128();
    const __m128i full = _mm_set1_epi16(255);
    const __m128i one = _mm_set1_epi16(1);
    const __m128i rgb = _mm_set1_epi32(0x00FFFFFF);
    // Blends two pixels, one channel per lane. The shuffles copy each pixel's alpha, its fourth
    // lane, over all four of its lanes.
    auto half = [&](__m128i s, __m128i b) {
        const __m128i a = _mm_shufflehi_epi16(_mm_shufflelo_epi16(s, 0xFF), 0xFF);
        __m128i x =
            _mm_add_epi16(_mm_mullo_epi16(s, a), _mm_mullo_epi16(b, _mm_sub_epi16(full, a)));
        // The same rounding as div255. The sum peaks at 65280, which fits an unsigned lane, and
        // the logical shift keeps it unsigned.
        x = _mm_add_epi16(x, _mm_add_epi16(one, _mm_srli_epi16(x, 8)));
        return _mm_srli_epi16(x, 8);
    };
    if constexpr (std::endian::native == std::endian::little) {
        for (; col + 4 <= w; col += 4) {
            const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + col));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(back + col * 4));
            const __m128i lo = half(_mm_unpacklo_epi8(s, zero), _mm_unpacklo_epi8(b, zero));
            const __m128i hi = half(_mm_unpackhi_epi8(s, zero), _mm_unpackhi_epi8(b, zero));
            // Lanes are at most 255 here, so packing doesn't saturate. The mask clears the blended
            // alpha byte, to match what blend returns.
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + col),
                             _mm_and_si128(_mm_packus_epi16(lo, hi), rgb));
        }
    }
#endif
    for (; col < w; ++col) {
        const uint32_t s = src[col];
        dst[col] = blend(s, s >> 24, load_le32(back + col * 4));
    }
}

// Blends w x h pixels of an image (stride pixels a row) from (sx, sy) on over
// the fetched background, giving the screen's pixel values.
void composite(const uint32_t* pixels, int stride, int sx, int sy, XImage* back, uint32_t* out,
               int w, int h, const PixelFormat& format) {
    const bool direct = back->bits_per_pixel == 32 && back->byte_order == LSBFirst;
    const bool rgb888 = is_rgb888(format);
    const uint32_t mask = static_cast<uint32_t>(channel_mask(format));
    for (int row = 0; row < h; ++row) {
        // Widened before multiplying, so a large image can't overflow int.
        const uint32_t* src =
            pixels + static_cast<size_t>(sy + row) * static_cast<size_t>(stride) + sx;
        uint32_t* dst = out + static_cast<size_t>(row) * static_cast<size_t>(w);
        // Steps by bytes_per_line, since the background's rows may be padded beyond w pixels.
        const char* back_row = back->data + static_cast<ptrdiff_t>(row) * back->bytes_per_line;
        if (direct && rgb888) {
            blend_row(src, back_row, dst, w);
            continue;
        }
        for (int col = 0; col < w; ++col) {
            const uint32_t s = src[col];
            const uint32_t a = s >> 24;
            // An opaque pixel hides the background, so that isn't read at all.
            if (a == 255) {
                dst[col] = static_cast<uint32_t>(encode_packed(format, s & 0xFFFFFFu));
                continue;
            }
            // XGetPixel copes with the other depths and byte orders, at the price of a call per
            // pixel.
            const auto b = direct ? load_le32(back_row + col * 4)
                                  : static_cast<uint32_t>(XGetPixel(back, col, row));
            // A fully transparent pixel keeps the background's own value, without a round trip
            // through decode and encode that could round it.
            dst[col] = a == 0 ? b & mask
                              : static_cast<uint32_t>(
                                    encode_packed(format, blend(s, a, decode_packed(format, b))));
        }
    }
}

}  // namespace

PixelFormat screen_format(Display* display) {
    return pixel_format_of(DefaultVisual(display, DefaultScreen(display)));
}

bool put_pixels(Display* display, Drawable drawable, GC gc, uint32_t* pixels, int w, int h, int x,
                int y) {
    const int screen = DefaultScreen(display);
    // With 0 bytes per line Xlib works out the row length from the width, so the pixels must lie
    // in consecutive rows of w.
    XImage* image = XCreateImage(display, DefaultVisual(display, screen),
                                 static_cast<unsigned>(DefaultDepth(display, screen)), ZPixmap, 0,
                                 reinterpret_cast<char*>(pixels), static_cast<unsigned>(w),
                                 static_cast<unsigned>(h), 32, 0);
    if (!image) return false;
    // XCreateImage presets the server's byte order; XPutImage converts from the order named here
    // if they differ.
    image->byte_order = LSBFirst;
    XPutImage(display, drawable, gc, image, 0, 0, x, y, static_cast<unsigned>(w),
              static_cast<unsigned>(h));
    // XDestroyImage frees the data it finds, and these pixels belong to the caller.
    image->data = nullptr;
    XDestroyImage(image);
    return true;
}

std::vector<uint32_t>& composite_buffer() {
    static std::vector<uint32_t> buffer;
    return buffer;
}

bool blend_and_put(Display* display, Drawable drawable, GC gc, const uint32_t* pixels, int stride,
                   int sx, int sy, XImage* back, int x, int y, int w, int h) {
    std::vector<uint32_t>& buffer = composite_buffer();
    // Old contents may remain after the resize, but composite writes every pixel.
    buffer.resize(static_cast<size_t>(w) * static_cast<size_t>(h));
    composite(pixels, stride, sx, sy, back, buffer.data(), w, h, screen_format(display));
    // Released once it has been read and before the write, so it is gone even when put_pixels
    // fails.
    XDestroyImage(back);
    return put_pixels(display, drawable, gc, buffer.data(), w, h, x, y);
}

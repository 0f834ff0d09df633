/*
 * Converts between X pixel values and 8-bit RGB. The visual's masks are turned into a shift and a
 * width per channel, and encoding and decoding scale through those fields. A whole image takes one
 * of two paths: TrueColor is decoded locally from the fields, while other visuals have their
 * distinct pixels looked up in the colormap, which waits for the server. No state is kept between
 * calls.
 */
#include "render/pixel_format.h"

#include <X11/Xutil.h>

#include <algorithm>
#include <bit>
#include <unordered_map>

namespace {

ChannelField field_of(unsigned long mask) {
    // Without this, a zero mask would give a shift as wide as the type, which is undefined when
    // used. A mask of 0xF800 gives shift 11 and 5 bits; the bit count is the width only because
    // mask bits are contiguous.
    if (mask == 0) return {};
    return {std::countr_zero(mask), std::popcount(mask)};
}

// Xlib sends one request however many pixels it is given; this keeps each
// well below the core protocol's request size.
constexpr size_t query_batch = 4096;

void decode_by_masks(const PixelFormat& format, XImage* image, uint8_t* out) {
    if (is_rgb888(format)) {
        // Nothing to scale on the common screen.
        for (int y = 0; y < image->height; ++y) {
            for (int x = 0; x < image->width; ++x) {
                const unsigned long pixel = XGetPixel(image, x, y);
                *out++ = static_cast<uint8_t>(pixel >> 16);
                *out++ = static_cast<uint8_t>(pixel >> 8);
                *out++ = static_cast<uint8_t>(pixel);
            }
        }
        return;
    }
    // Narrower fields are stretched to the full range: 16 in a 5-bit field becomes (16 * 255 + 15)
    // / 31 = 132.
    for (int y = 0; y < image->height; ++y) {
        for (int x = 0; x < image->width; ++x) {
            const unsigned long pixel = XGetPixel(image, x, y);
            *out++ = static_cast<uint8_t>(scale_from_field(pixel, format.red));
            *out++ = static_cast<uint8_t>(scale_from_field(pixel, format.green));
            *out++ = static_cast<uint8_t>(scale_from_field(pixel, format.blue));
        }
    }
}

void decode_by_colormap(Display* display, Colormap colormap, XImage* image, uint8_t* out) {
    // A window shows few distinct pixels; each is asked for once.
    std::unordered_map<unsigned long, uint32_t> colours;
    for (int y = 0; y < image->height; ++y)
        for (int x = 0; x < image->width; ++x)
            colours.emplace(XGetPixel(image, x, y), 0);
    std::vector<XColor> query;
    query.reserve(std::min(colours.size(), query_batch));
    // Runs while colours is being iterated, which is valid because each pixel queried is already a
    // key: the assignment inserts nothing and cannot rehash. With 5000 distinct pixels it sends
    // 4096, then the last call sends 904.
    auto flush = [&] {
        if (query.empty()) return;
        XQueryColors(display, colormap, query.data(), static_cast<int>(query.size()));
        for (const XColor& c : query)
            colours[c.pixel] = uint32_t{channel_from_16(c.red)} << 16 |
                               uint32_t{channel_from_16(c.green)} << 8 | channel_from_16(c.blue);
        query.clear();
    };
    for (const auto& entry : colours) {
        XColor c{};
        c.pixel = entry.first;
        query.push_back(c);
        if (query.size() == query_batch) flush();
    }
    flush();
    // Pixel 0 is a valid value, so last_pixel alone cannot tell that nothing was looked up yet.
    // Runs of one pixel then cost a single lookup.
    bool have_last = false;
    unsigned long last_pixel = 0;
    uint32_t last = 0;
    for (int y = 0; y < image->height; ++y) {
        for (int x = 0; x < image->width; ++x) {
            const unsigned long pixel = XGetPixel(image, x, y);
            if (!have_last || pixel != last_pixel) {
                last_pixel = pixel, last = colours[pixel];
                have_last = true;
            }
            *out++ = static_cast<uint8_t>(last >> 16);
            *out++ = static_cast<uint8_t>(last >> 8);
            *out++ = static_cast<uint8_t>(last);
        }
    }
}

}  // namespace

PixelFormat pixel_format_of(const Visual* visual) {
    PixelFormat format;
    // DirectColor has masks too, but its fields are indexes into the colormap, so it must not be
    // decoded by masks. A null visual also leaves by_masks false.
    if (!visual || visual->c_class != TrueColor) return format;
    format.by_masks = true;
    format.red = field_of(visual->red_mask);
    format.green = field_of(visual->green_mask);
    format.blue = field_of(visual->blue_mask);
    return format;
}

bool is_rgb888(const PixelFormat& f) {
    return f.by_masks && f.red.shift == 16 && f.red.bits == 8 && f.green.shift == 8 &&
           f.green.bits == 8 && f.blue.shift == 0 && f.blue.bits == 8;
}

unsigned long channel_mask(const PixelFormat& f) {
    auto mask = [](const ChannelField& c) {
        // A 5-bit field at shift 11 gives 31 << 11 = 0xF800.
        return c.bits ? ((1ul << c.bits) - 1) << c.shift : 0ul;
    };
    return mask(f.red) | mask(f.green) | mask(f.blue);
}

unsigned long encode_pixel(const PixelFormat& format, Rgb c) {
    // Clamped while still signed: a negative channel cast first would become a huge value and
    // spill into other fields.
    return scale_to_field(static_cast<uint32_t>(std::clamp(c.r, 0, 255)), format.red) |
           scale_to_field(static_cast<uint32_t>(std::clamp(c.g, 0, 255)), format.green) |
           scale_to_field(static_cast<uint32_t>(std::clamp(c.b, 0, 255)), format.blue);
}

Rgb decode_pixel(const PixelFormat& format, unsigned long pixel) {
    return Rgb{static_cast<int32_t>(scale_from_field(pixel, format.red)),
               static_cast<int32_t>(scale_from_field(pixel, format.green)),
               static_cast<int32_t>(scale_from_field(pixel, format.blue))};
}

void decode_image(Display* display, const Visual* visual, Colormap colormap, XImage* image,
                  std::vector<uint8_t>& rgb) {
    // The decoders write through a bare pointer without bounds checks, so rgb must have its full
    // size first: 12 bytes for 2x2 pixels.
    rgb.assign(static_cast<size_t>(image->width) * static_cast<size_t>(image->height) * 3, 0);
    const PixelFormat format = pixel_format_of(visual);
    if (format.by_masks)
        decode_by_masks(format, image, rgb.data());
    else
        decode_by_colormap(display, colormap, image, rgb.data());
}

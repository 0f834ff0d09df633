// Pixel values of a visual: 8-bit channels put into and taken out of the
// visual's red, green and blue masks, or looked up in a colormap.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <vector>

#include "render/colours.h"

struct ChannelField {
    int shift = 0;  // lowest bit of the mask
    int bits = 0;   // width of the mask
};

struct PixelFormat {
    bool by_masks = false;  // TrueColor: the channels are the pixel's bits
    ChannelField red, green, blue;
};

PixelFormat pixel_format_of(const Visual* visual);

// True when a pixel value reads as 0xRRGGBB: 8 bits each, red highest.
bool is_rgb888(const PixelFormat& format);

// All bits of the three channels.
unsigned long channel_mask(const PixelFormat& format);

// An 8-bit channel scaled to a field's width and back, both rounded to the
// nearest value; a field of 8 bits or more gives every channel back exactly.
inline unsigned long scale_to_field(uint32_t channel, const ChannelField& field) {
    const uint64_t max = (uint64_t{1} << field.bits) - 1;
    return static_cast<unsigned long>((channel * max + 127) / 255) << field.shift;
}
inline uint32_t scale_from_field(unsigned long pixel, const ChannelField& field) {
    const uint64_t max = (uint64_t{1} << field.bits) - 1;
    if (max == 0) return 0;
    const uint64_t v = (uint64_t{pixel} >> field.shift) & max;
    return static_cast<uint32_t>((v * 255 + max / 2) / max);
}

// 0xRRGGBB to the pixel value of a by_masks format, and back.
inline unsigned long encode_packed(const PixelFormat& f, uint32_t rgb) {
    return scale_to_field((rgb >> 16) & 255, f.red) | scale_to_field((rgb >> 8) & 255, f.green) |
           scale_to_field(rgb & 255, f.blue);
}
inline uint32_t decode_packed(const PixelFormat& f, unsigned long pixel) {
    return scale_from_field(pixel, f.red) << 16 | scale_from_field(pixel, f.green) << 8 |
           scale_from_field(pixel, f.blue);
}

unsigned long encode_pixel(const PixelFormat& format, Rgb colour);
Rgb decode_pixel(const PixelFormat& format, unsigned long pixel);

// A 16-bit colormap channel as 8 bits, rounded to the nearest value.
inline uint8_t channel_from_16(unsigned short v) {
    return static_cast<uint8_t>((uint32_t{v} * 255 + 32767) / 65535);
}

// The colours an image of a drawable of this visual shows, as rows of RGB
// bytes (3 a pixel, no padding) into rgb: through the masks on TrueColor,
// otherwise from the colormap, one query for all distinct pixels.
void decode_image(Display* display, const Visual* visual, Colormap colormap, XImage* image,
                  std::vector<uint8_t>& rgb);

// The PNG writer: every image it writes decodes with libpng to the same
// pixels.
#include <png.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "services/capture.h"

// Gives the image's size and its rows packed without padding; false when the file won't open,
// libpng rejects it or it isn't 8-bit RGB.
static bool decode(const std::string& path, int* w, int* h, std::vector<uint8_t>* rgb) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return false;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    bool ok = false;
    // With no error handler given, libpng jumps back here with a nonzero value on an error, so ok
    // stays false and the cleanup below still runs.
    if (setjmp(png_jmpbuf(png)) == 0) {
        png_init_io(png, f);
        png_read_info(png, info);
        *w = static_cast<int>(png_get_image_width(png, info));
        *h = static_cast<int>(png_get_image_height(png, info));
        // Only this format has rows of exactly w * 3 bytes, the stride used below.
        if (png_get_color_type(png, info) == PNG_COLOR_TYPE_RGB &&
            png_get_bit_depth(png, info) == 8) {
            rgb->assign(static_cast<size_t>(*w) * static_cast<size_t>(*h) * 3, 0);
            for (int y = 0; y < *h; ++y)
                png_read_row(png, rgb->data() + static_cast<size_t>(y) * (*w) * 3, nullptr);
            png_read_end(png, nullptr);
            ok = true;
        }
    }
    png_destroy_read_struct(&png, &info, nullptr);
    fclose(f);
    return ok;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    static const std::string path = "/tmp/segwatch-fuzz-" + std::to_string(getpid()) + ".png";
    // Up to 256 x 256: large enough for images of several stored blocks.
    const int width = 1 + data[0];
    const int height = 1 + data[1];
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 3);
    // The bytes after the two sizes repeat over the image: size 5 gives data[2], data[3], data[4],
    // data[2] and so on. Size 2 leaves none, so the image is black and the modulo is never by
    // zero.
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = size > 2 ? data[2 + i % (size - 2)] : 0;
    std::string error;
    if (!write_png(path, width, height, pixels, error)) abort();
    int w = 0, h = 0;
    std::vector<uint8_t> decoded;
    if (!decode(path, &w, &h, &decoded) || w != width || h != height || decoded != pixels) abort();
    unlink(path.c_str());
    return 0;
}

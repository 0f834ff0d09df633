#include "services/capture.h"

#include <X11/Xproto.h>
#include <X11/Xutil.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "services/csv_log.h"

namespace {

// Slice-by-8 tables of the reflected polynomial 0xEDB88320, built at compile
// time: the CRC runs over every byte of the image, so byte-at-a-time (let
// alone bit-at-a-time) would dominate the writer's cost.
using CrcTables = std::array<std::array<uint32_t, 256>, 8>;

constexpr CrcTables make_crc_tables() {
    CrcTables t{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[0][n] = c;
    }
    for (uint32_t n = 0; n < 256; ++n)
        for (int s = 1; s < 8; ++s)
            t[s][n] = (t[s - 1][n] >> 8) ^ t[0][t[s - 1][n] & 0xFF];
    return t;
}

constexpr CrcTables crc_tables = make_crc_tables();

void put_be32(uint8_t* out, uint32_t v) {
    out[0] = static_cast<uint8_t>(v >> 24);
    out[1] = static_cast<uint8_t>(v >> 16);
    out[2] = static_cast<uint8_t>(v >> 8);
    out[3] = static_cast<uint8_t>(v);
}

void append_be32(std::vector<uint8_t>& out, uint32_t v) {
    uint8_t b[4];
    put_be32(b, v);
    out.insert(out.end(), b, b + 4);
}

// XGetImage of a window that is not wholly on the screen (or not viewable)
// is a BadMatch, and Xlib's default handler would end the program. While a
// grab runs, its own error is swallowed so XGetImage simply returns no
// image; every other error still goes to the handler that was installed.
std::mutex grab_mutex;
std::atomic<Display*> grab_display{nullptr};
std::atomic<unsigned long> grab_serial{0};
XErrorHandler outer_handler = nullptr;

int on_grab_error(Display* display, XErrorEvent* event) {
    if (display == grab_display.load() && event->request_code == X_GetImage &&
        event->serial >= grab_serial.load())
        return 0;
    return outer_handler ? outer_handler(display, event) : 0;
}

XImage* get_window_image(Display* display, Window window, int width, int height) {
    std::lock_guard<std::mutex> lock(grab_mutex);
    grab_display = display;
    grab_serial = NextRequest(display);
    outer_handler = XSetErrorHandler(on_grab_error);
    XImage* image = XGetImage(display, window, 0, 0, static_cast<unsigned>(width),
                              static_cast<unsigned>(height), AllPlanes, ZPixmap);
    XSetErrorHandler(outer_handler);
    grab_display = nullptr;
    return image;
}

bool all_zero(const std::vector<uint8_t>& bytes) {
    for (uint8_t b : bytes)
        if (b) return false;
    return true;
}

}  // namespace

uint32_t crc32_update(uint32_t crc, const uint8_t* p, size_t n) {
    const CrcTables& t = crc_tables;
    crc = ~crc;
    while (n >= 8) {
        uint32_t a = crc ^ (uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 |
                            uint32_t{p[3]} << 24);
        crc = t[7][a & 0xFF] ^ t[6][(a >> 8) & 0xFF] ^ t[5][(a >> 16) & 0xFF] ^ t[4][a >> 24] ^
              t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
        p += 8;
        n -= 8;
    }
    while (n--)
        crc = t[0][(crc ^ *p++) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

uint32_t adler32(const uint8_t* p, size_t n) {
    // 5552 bytes is the longest run whose sums cannot overflow 32 bits, so
    // the modulo is taken once per run rather than once per byte.
    const uint32_t mod = 65521;
    uint32_t a = 1, b = 0;
    while (n > 0) {
        size_t run = n < 5552 ? n : 5552;
        n -= run;
        while (run--) {
            a += *p++;
            b += a;
        }
        a %= mod;
        b %= mod;
    }
    return b << 16 | a;
}

std::vector<uint8_t> png_image_stream(int width, int height, const std::vector<uint8_t>& pixels) {
    const size_t row_bytes = 3 * static_cast<size_t>(width);
    std::vector<uint8_t> raw(static_cast<size_t>(height) * (1 + row_bytes));
    for (size_t y = 0; y < static_cast<size_t>(height); ++y) {
        uint8_t* row = raw.data() + y * (1 + row_bytes);
        row[0] = 0;  // filter None
        if (row_bytes) std::memcpy(row + 1, pixels.data() + y * row_bytes, row_bytes);
    }

    const size_t max_block = 65535;
    const size_t blocks = raw.empty() ? 1 : (raw.size() + max_block - 1) / max_block;
    std::vector<uint8_t> stream;
    stream.reserve(2 + 5 * blocks + raw.size() + 4);
    stream.push_back(0x78);
    stream.push_back(0x01);
    size_t offset = 0;
    for (size_t i = 0; i < blocks; ++i) {
        const size_t len = std::min(max_block, raw.size() - offset);
        const uint16_t nlen = static_cast<uint16_t>(~len);
        stream.push_back(i + 1 == blocks ? 1 : 0);
        stream.push_back(static_cast<uint8_t>(len));
        stream.push_back(static_cast<uint8_t>(len >> 8));
        stream.push_back(static_cast<uint8_t>(nlen));
        stream.push_back(static_cast<uint8_t>(nlen >> 8));
        stream.insert(stream.end(), raw.begin() + offset, raw.begin() + offset + len);
        offset += len;
    }
    append_be32(stream, adler32(raw.data(), raw.size()));
    return stream;
}

void write_png_chunk(FILE* file, const char* type, const std::vector<uint8_t>& data) {
    uint8_t head[8];
    put_be32(head, static_cast<uint32_t>(data.size()));
    std::memcpy(head + 4, type, 4);
    uint32_t crc = crc32_update(0, head + 4, 4);
    crc = crc32_update(crc, data.data(), data.size());
    uint8_t tail[4];
    put_be32(tail, crc);
    fwrite(head, 1, sizeof head, file);
    if (!data.empty()) fwrite(data.data(), 1, data.size(), file);
    fwrite(tail, 1, sizeof tail, file);
}

bool write_png(const std::string& path, int width, int height, const std::vector<uint8_t>& pixels,
               std::string& error) {
    make_parent_dirs(path);
    FILE* file = fopen(path.c_str(), "wb");
    if (!file) {
        error = "cannot write screenshot " + path;
        return false;
    }
    // Only a regular file that this call created or truncated may be
    // removed after a failure; never a device such as /dev/full.
    struct stat st;
    const bool removable = fstat(fileno(file), &st) == 0 && S_ISREG(st.st_mode);

    static const uint8_t signature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    std::vector<uint8_t> header(13, 0);
    put_be32(header.data(), static_cast<uint32_t>(width));
    put_be32(header.data() + 4, static_cast<uint32_t>(height));
    header[8] = 8;  // bit depth
    header[9] = 2;  // truecolour RGB

    fwrite(signature, 1, sizeof signature, file);
    write_png_chunk(file, "IHDR", header);
    write_png_chunk(file, "IDAT", png_image_stream(width, height, pixels));
    write_png_chunk(file, "IEND", {});
    bool ok = !ferror(file);
    if (fclose(file) != 0) ok = false;
    if (!ok) {
        struct stat now;
        if (removable && stat(path.c_str(), &now) == 0 && now.st_dev == st.st_dev &&
            now.st_ino == st.st_ino)
            unlink(path.c_str());
        error = "cannot write screenshot " + path;
    }
    return ok;
}

bool capture_window(Display* display, Window window, int width, int height, const std::string& path,
                    std::string& error) {
    return capture_window_observed(display, window, width, height, path, error, {});
}

bool capture_window_observed(Display* display, Window window, int width, int height,
                             const std::string& path, std::string& error,
                             const std::function<void(int attempt)>& before_grab) {
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display, window, &attributes)) {
        width = attributes.width;
        height = attributes.height;
    }
    std::vector<uint8_t> pixels;
    for (int attempt = 0; attempt < 3; ++attempt) {
        XSync(display, False);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        if (before_grab) before_grab(attempt);
        XImage* image = get_window_image(display, window, width, height);
        if (!image) {
            error = "XGetImage failed";
            return false;
        }
        pixels.assign(static_cast<size_t>(width) * static_cast<size_t>(height) * 3, 0);
        uint8_t* out = pixels.data();
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                unsigned long value = XGetPixel(image, x, y);
                *out++ = static_cast<uint8_t>((value >> 16) & 0xFF);
                *out++ = static_cast<uint8_t>((value >> 8) & 0xFF);
                *out++ = static_cast<uint8_t>(value & 0xFF);
            }
        }
        XDestroyImage(image);
        // A solid black grab is a window not yet drawn: try again.
        if (!all_zero(pixels)) break;
    }
    if (!all_zero(pixels)) return write_png(path, width, height, pixels, error);
    error = "screenshot is solid black after retries";
    return false;
}

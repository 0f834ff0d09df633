// Capture of a window into an uncompressed PNG file.
#pragma once

#include <X11/Xlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

// The pixels of one grab: width x height RGB, rows top to bottom, 3 bytes
// per pixel, no padding.
struct WindowPixels {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb;
};

// Grabs the window (its own size when it can be read, else width x height)
// into memory. Retries up to three times, 300 ms apart, while the grab is
// solid black (a window that has not been drawn yet). The caller holds
// XLockDisplay for the whole call.
bool grab_window(Display* display, Window window, int width, int height, WindowPixels& pixels,
                 std::string& error);
// The same, calling before_grab(attempt) right before each grab (after the
// pause), so a caller can see or stage each attempt.
bool grab_window_observed(Display* display, Window window, int width, int height,
                          WindowPixels& pixels, std::string& error,
                          const std::function<void(int attempt)>& before_grab);

// A grab, then write_png of it to path. The caller holds XLockDisplay for the
// whole call; a caller that must not keep the display locked while a file is
// written uses grab_window and write_png apart.
bool capture_window(Display* display, Window window, int width, int height, const std::string& path,
                    std::string& error);
bool capture_window_observed(Display* display, Window window, int width, int height,
                             const std::string& path, std::string& error,
                             const std::function<void(int attempt)>& before_grab);

// Writes width x height RGB pixels (rows top to bottom, 3 bytes per pixel, no
// padding) as an 8-bit truecolour PNG with stored deflate blocks. A new file,
// or a regular file that a new one can stand in for unchanged (its only link,
// owned by the writer, no ACL or other attributes, in a directory the writer
// may write), is written beside the path and renamed over it once whole, so
// the path holds the old file or the new one and a failure leaves nothing
// behind. Any other file (shared, another's, a FIFO, /dev/stdout) is written
// in place, opened without blocking, so a FIFO without a reader fails at
// once; a failure there may leave it cut. A symbolic link stays one: what it
// points to is written, made when missing (and removed after a failure). A
// write that would block (a FIFO whose reader is slow) waits for room, or
// gives up when a byte arrives on one of give_up_fds (negative ones are left
// out). A file that cannot be created or opened gives "cannot write
// screenshot PATH"; a failure after that adds ": " and the reason.
bool write_png(const std::string& path, int width, int height, const std::vector<uint8_t>& pixels,
               std::string& error, const std::vector<int>& give_up_fds = {});
// Whether path names the file standard output is open on (/dev/stdout, or
// the file it was redirected to): the picture is then the program's output.
bool is_standard_output(const std::string& path);
// One chunk: length, type, data, CRC of type and data. Errors stay in the
// stream's error indicator for the caller to check.
void write_png_chunk(FILE* file, const char* type, const std::vector<uint8_t>& data);

// The IDAT payload: a zlib stream of stored blocks holding the rows, each
// preceded by filter byte 0.
std::vector<uint8_t> png_image_stream(int width, int height, const std::vector<uint8_t>& pixels);

// The PNG/zlib CRC-32; pass the previous result to continue a running CRC.
uint32_t crc32_update(uint32_t crc, const uint8_t* data, size_t size);
// Adler-32; adler32_update continues from a previous value (1 to start).
uint32_t adler32(const uint8_t* data, size_t size);
uint32_t adler32_update(uint32_t adler, const uint8_t* data, size_t size);

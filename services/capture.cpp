#include "services/capture.h"

#include <X11/Xproto.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include "frame/terminal_text.h"
#include "render/pixel_format.h"
#include "render/render_mode.h"
#include "render/x_error_trap.h"
#include "services/csv_log.h"

namespace {

// Slice-by-16 tables of the reflected polynomial 0xEDB88320, built at compile
// time: the CRC runs over every byte of the image, so byte-at-a-time (let
// alone bit-at-a-time) would dominate the writer's cost.
using CrcTables = std::array<std::array<uint32_t, 256>, 16>;

constexpr CrcTables make_crc_tables() {
    CrcTables t{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[0][n] = c;
    }
    for (uint32_t n = 0; n < 256; ++n)
        for (int s = 1; s < 16; ++s)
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

// XGetImage of a window that is not wholly on the screen (or not viewable)
// is a BadMatch, and Xlib's default handler would end the program: the grab
// fails instead.
constexpr TrappedError grab_errors[] = {{X_GetImage, 0}};

XImage* get_image(Display* display, Drawable drawable, int width, int height) {
    XErrorTrap trap(display, grab_errors);
    return XGetImage(display, drawable, 0, 0, static_cast<unsigned>(width),
                     static_cast<unsigned>(height), AllPlanes, ZPixmap);
}

// What a grab reads: the last completed frame where the window has one,
// with the window's background beyond it, else the window itself.
struct GrabSource {
    Drawable drawable = 0;
    int width = 0, height = 0;  // of what is read from the drawable
    unsigned long background = 0;
};

GrabSource grab_source(Window window, int width, int height) {
    CompletedFrame frame;
    if (!completed_frame(window, frame)) return {window, width, height, 0};
    return {frame.pixmap, std::min(width, frame.width), std::min(height, frame.height),
            frame.background};
}

// The decoded frame placed at the origin of a width x height picture whose
// rest is the window's background, decoded as the frame's pixels are.
std::vector<uint8_t> frame_on_background(Display* display, const Visual* visual, Colormap colormap,
                                         XImage* image, const GrabSource& source,
                                         const std::vector<uint8_t>& frame, int width, int height) {
    std::vector<uint8_t> ground(3, 0);
    if (XImage* one = XSubImage(image, 0, 0, 1, 1)) {
        XPutPixel(one, 0, 0, source.background);
        decode_image(display, visual, colormap, one, ground);
        XDestroyImage(one);
    }
    std::vector<uint8_t> out(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
    for (size_t i = 0; i < out.size(); i += 3)
        std::copy(ground.begin(), ground.end(), &out[i]);
    const size_t row = static_cast<size_t>(source.width) * 3;
    for (int y = 0; y < source.height; ++y)
        std::copy(frame.begin() + static_cast<std::ptrdiff_t>(y * row),
                  frame.begin() + static_cast<std::ptrdiff_t>((y + 1) * row),
                  out.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(y) * width * 3));
    return out;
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
    while (n >= 16) {
        const uint32_t a = crc ^ (uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 |
                                  uint32_t{p[3]} << 24);
        crc = t[15][a & 0xFF] ^ t[14][(a >> 8) & 0xFF] ^ t[13][(a >> 16) & 0xFF] ^ t[12][a >> 24] ^
              t[11][p[4]] ^ t[10][p[5]] ^ t[9][p[6]] ^ t[8][p[7]] ^ t[7][p[8]] ^ t[6][p[9]] ^
              t[5][p[10]] ^ t[4][p[11]] ^ t[3][p[12]] ^ t[2][p[13]] ^ t[1][p[14]] ^ t[0][p[15]];
        p += 16;
        n -= 16;
    }
    while (n--)
        crc = t[0][(crc ^ *p++) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

uint32_t adler32_update(uint32_t adler, const uint8_t* p, size_t n) {
    // Over a run of k bytes, a grows by their sum and b by k times the old a
    // plus the sum of (k - i) * byte i. Runs of at most 5552 bytes keep both
    // sums within 32 bits, so the modulo is taken once per run, and the two
    // plain sums let the compiler vectorise the loop.
    const uint32_t mod = 65521;
    uint32_t a = adler & 0xFFFF, b = adler >> 16;
    while (n > 0) {
        const uint32_t run = static_cast<uint32_t>(n < 5552 ? n : 5552);
        uint32_t sum = 0, weighted = 0;
        for (uint32_t i = 0; i < run; ++i) {
            sum += p[i];
            weighted += (run - i) * p[i];
        }
        b = (b + run * a + weighted) % mod;
        a = (a + sum) % mod;
        p += run;
        n -= run;
    }
    return b << 16 | a;
}

uint32_t adler32(const uint8_t* p, size_t n) {
    return adler32_update(1, p, n);
}

std::vector<uint8_t> png_image_stream(int width, int height, const std::vector<uint8_t>& pixels) {
    const size_t row_bytes = 3 * static_cast<size_t>(width);
    const size_t rows = static_cast<size_t>(height);
    const size_t raw_size = rows * (1 + row_bytes);
    const size_t max_block = 65535;
    const size_t blocks = raw_size == 0 ? 1 : (raw_size + max_block - 1) / max_block;

    // The raw rows (filter byte 0, then the pixels) go straight into their
    // stored blocks; no separate copy of the raw data is made.
    std::vector<uint8_t> stream;
    stream.reserve(2 + 5 * blocks + raw_size + 4);
    stream.push_back(0x78);
    stream.push_back(0x01);
    size_t raw_left = raw_size;
    size_t block_left = 0;
    auto block_header = [&] {
        const size_t len = std::min(max_block, raw_left);
        const uint16_t nlen = static_cast<uint16_t>(~len);
        const uint8_t head[5] = {static_cast<uint8_t>(len == raw_left ? 1 : 0),  // BFINAL
                                 static_cast<uint8_t>(len), static_cast<uint8_t>(len >> 8),
                                 static_cast<uint8_t>(nlen), static_cast<uint8_t>(nlen >> 8)};
        stream.insert(stream.end(), head, head + 5);
        block_left = len;
    };
    auto put_raw = [&](const uint8_t* src, size_t n) {
        while (n > 0) {
            if (block_left == 0) block_header();
            const size_t k = std::min(n, block_left);
            stream.insert(stream.end(), src, src + k);
            src += k;
            n -= k;
            block_left -= k;
            raw_left -= k;
        }
    };
    if (raw_size == 0) block_header();
    const uint8_t filter_none = 0;
    uint32_t adler = 1;
    for (size_t y = 0; y < rows; ++y) {
        const uint8_t* row = pixels.data() + y * row_bytes;
        put_raw(&filter_none, 1);
        put_raw(row, row_bytes);
        adler = adler32_update(adler, &filter_none, 1);
        adler = adler32_update(adler, row, row_bytes);
    }
    uint8_t tail[4];
    put_be32(tail, adler);
    stream.insert(stream.end(), tail, tail + 4);
    return stream;
}

namespace {

// The framing of one chunk: length and type before the data, the CRC of type
// and data after it.
void chunk_frame(const char* type, const std::vector<uint8_t>& data, uint8_t head[8],
                 uint8_t tail[4]) {
    put_be32(head, static_cast<uint32_t>(data.size()));
    std::memcpy(head + 4, type, 4);
    uint32_t crc = crc32_update(0, head + 4, 4);
    crc = crc32_update(crc, data.data(), data.size());
    put_be32(tail, crc);
}

// Writes all n bytes to a descriptor that may be non-blocking; false with
// errno set when it cannot. A full pipe is waited for, unless a byte arrives
// on one of give_up_fds first.
bool write_all(int fd, const uint8_t* p, size_t n, const std::vector<int>& give_up_fds) {
    while (n > 0) {
        const ssize_t written = write(fd, p, n);
        if (written > 0) {
            p += written;
            n -= static_cast<size_t>(written);
            continue;
        }
        if (written < 0 && errno == EINTR) continue;
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            std::vector<pollfd> wait = {{fd, POLLOUT, 0}};
            for (int give_up : give_up_fds)
                if (give_up >= 0) wait.push_back({give_up, POLLIN, 0});
            if (poll(wait.data(), wait.size(), -1) < 0 && errno != EINTR) return false;
            for (size_t i = 1; i < wait.size(); ++i) {
                if (wait[i].revents & POLLIN) {
                    errno = ECANCELED;
                    return false;
                }
            }
            continue;
        }
        if (written == 0) errno = EIO;
        return false;
    }
    return true;
}

}  // namespace

void write_png_chunk(FILE* file, const char* type, const std::vector<uint8_t>& data) {
    uint8_t head[8], tail[4];
    chunk_frame(type, data, head, tail);
    fwrite(head, 1, sizeof head, file);
    if (!data.empty()) fwrite(data.data(), 1, data.size(), file);
    fwrite(tail, 1, sizeof tail, file);
}

namespace {

// Whether writes through this path reach a file that is no regular file of
// a directory: a device, or a descriptor of this process (/dev/stdout), the
// path itself or a symbolic link on the way there.
bool names_a_device_or_descriptor(std::string path) {
    for (int hops = 0; hops < 40; ++hops) {
        if (path.rfind("/dev/", 0) == 0 || path.rfind("/proc/", 0) == 0) return true;
        char target[PATH_MAX];
        const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
        if (n <= 0) return false;
        target[n] = '\0';
        const size_t slash = path.rfind('/');
        path = target[0] == '/' || slash == std::string::npos ? std::string(target)
                                                              : path.substr(0, slash + 1) + target;
    }
    return false;
}

std::string directory_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Where the picture is written. A new file, or an existing one that the
// swap leaves as it was (see keeps_what_it_is), gets the picture in a new
// file of the same directory, put in its place only once it is whole: a
// failure or a kill midway leaves the old file as it was. Everything else
// (a FIFO, a terminal, /dev/stdout, a file shared or owned by others) is
// written in place, as an ordinary open for writing would.
struct PngOutput {
    int fd = -1;
    bool replaces = false;
    bool unnamed = false;  // O_TMPFILE: nothing to remove after a failure
    std::string target;    // the file the path leads to
    std::string temp;      // the new file's name, once it has one
    // A file that the open made through a dangling link: removed again
    // after a failure, when it is still that file.
    std::string made;
    dev_t made_device = 0;
    ino_t made_inode = 0;
};

std::string temp_name(const std::string& target) {
    static std::atomic<unsigned> serial{0};
    const size_t slash = target.rfind('/');
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    return directory_of(target) + "/." + base + "." + std::to_string(getpid()) + "." +
           std::to_string(serial++) + ".tmp";
}

// Extended attributes that a new file would not have: an ACL, user data.
// security.* (an SELinux label) the system gives every new file itself.
bool has_own_attributes(int fd) {
    const ssize_t size = flistxattr(fd, nullptr, 0);
    if (size <= 0) return false;  // none, or a file system without them
    std::vector<char> names(static_cast<size_t>(size));
    const ssize_t got = flistxattr(fd, names.data(), names.size());
    if (got < 0) return true;  // changed meanwhile: not known to be plain
    for (size_t i = 0; i < static_cast<size_t>(got); i += strlen(&names[i]) + 1)
        if (strncmp(&names[i], "security.", 9) != 0) return true;
    return false;
}

// Whether a new file renamed over this one leaves the path as it was: the
// only name of a file of this writer, without attributes a new file lacks,
// in a directory the writer may change. Anything else would lose a link, an
// ACL or the owner, or fail where writing in place works.
bool keeps_what_it_is(int fd, const struct stat& st, const std::string& dir) {
    return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == geteuid() &&
           faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) == 0 &&
           !has_own_attributes(fd);
}

// A new file in dir for the picture: unnamed where the file system allows,
// else under a hidden name. False with errno set.
bool open_temp(PngOutput& out) {
    out.fd = open(directory_of(out.target).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    out.unnamed = out.fd >= 0;
    if (out.fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        for (int tries = 0; out.fd < 0 && tries < 100; ++tries) {
            out.temp = temp_name(out.target);
            out.fd = open(out.temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (out.fd < 0 && errno != EEXIST) break;
        }
        if (out.fd < 0) out.temp.clear();
    }
    return out.fd >= 0;
}

void drop_temp(PngOutput& out) {
    if (out.fd >= 0) close(out.fd);
    if (!out.temp.empty()) unlink(out.temp.c_str());
    out = PngOutput{};
}

// The picture's descriptor, or false with errno set.
bool open_output(const std::string& path, PngOutput& out) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) return false;
        out.replaces = true;
        out.target = path;
        return open_temp(out);
    }
    // Never blocking in open: a FIFO without a reader fails with ENXIO
    // instead of waiting for one. Opened through the path as it is, so the
    // kernel's rules for following links apply, and a dangling link is
    // written through (its target created), never replaced by a file.
    const int flags = O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC;
    if (names_a_device_or_descriptor(path)) {
        out.fd = open(path.c_str(), flags | O_TRUNC, 0666);
        return out.fd >= 0;
    }
    struct stat there;
    const bool dangling = stat(path.c_str(), &there) != 0 && errno == ENOENT;
    const int fd = open(path.c_str(), flags, 0666);
    if (fd < 0 || fstat(fd, &st) != 0) {
        const int error_number = errno;
        if (fd >= 0) close(fd);
        errno = error_number;
        return false;
    }
    std::string target = path;
    if (char* real = realpath(path.c_str(), nullptr)) {
        target = real;
        free(real);
    }
    const bool same =
        stat(target.c_str(), &there) == 0 && there.st_dev == st.st_dev && there.st_ino == st.st_ino;
    if (same && dangling) {
        out.made = target;
        out.made_device = st.st_dev;
        out.made_inode = st.st_ino;
    }
    if (same && keeps_what_it_is(fd, st, directory_of(target))) {
        PngOutput temp;
        temp.replaces = true;
        temp.target = target;
        temp.made = out.made;
        temp.made_device = out.made_device;
        temp.made_inode = out.made_inode;
        struct stat made;
        // The new file takes the old one's group and mode (in this order:
        // a change of group clears the set-id bits); where it cannot, the
        // old file is written in place instead.
        if (open_temp(temp) && fstat(temp.fd, &made) == 0 &&
            (made.st_gid == st.st_gid || fchown(temp.fd, static_cast<uid_t>(-1), st.st_gid) == 0) &&
            fchmod(temp.fd, st.st_mode & 07777) == 0) {
            close(fd);
            out = std::move(temp);
            return true;
        }
        drop_temp(temp);
    }
    if (S_ISREG(st.st_mode) && ftruncate(fd, 0) != 0) {
        const int error_number = errno;
        close(fd);
        errno = error_number;
        return false;
    }
    out.fd = fd;
    return true;
}

// Names the whole new file and moves it over the target; false with errno.
bool put_in_place(PngOutput& out) {
    if (fsync(out.fd) != 0) return false;
    if (out.unnamed) {
        const std::string self = "/proc/self/fd/" + std::to_string(out.fd);
        for (int tries = 0; out.temp.empty() && tries < 100; ++tries) {
            const std::string name = temp_name(out.target);
            if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0 ||
                linkat(out.fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0)
                out.temp = name;
            else if (errno != EEXIST)
                return false;
        }
        if (out.temp.empty()) return false;
    }
    return rename(out.temp.c_str(), out.target.c_str()) == 0;
}

}  // namespace

bool write_png(const std::string& path, int width, int height, const std::vector<uint8_t>& pixels,
               std::string& error, const std::vector<int>& give_up_fds) {
    make_parent_dirs(path);
    PngOutput out;
    if (!open_output(path, out)) {
        // The file cannot be created or opened: the message alone, as the
        // callers that match it expect.
        error = "cannot write screenshot " + shown_safely(path);
        return false;
    }

    static const uint8_t signature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    std::vector<uint8_t> header(13, 0);
    put_be32(header.data(), static_cast<uint32_t>(width));
    put_be32(header.data() + 4, static_cast<uint32_t>(height));
    header[8] = 8;  // bit depth
    header[9] = 2;  // truecolour RGB

    // Everything but the image data in three small runs around it.
    const std::vector<uint8_t> stream = png_image_stream(width, height, pixels);
    uint8_t before[8 + 25 + 8], after[4 + 12];
    std::memcpy(before, signature, 8);
    chunk_frame("IHDR", header, before + 8, before + 8 + 8 + 13);
    std::memcpy(before + 16, header.data(), 13);
    chunk_frame("IDAT", stream, before + 33, after);
    chunk_frame("IEND", {}, after + 4, after + 12);

    const int fd = out.fd;
    bool ok = write_all(fd, before, sizeof before, give_up_fds) &&
              write_all(fd, stream.data(), stream.size(), give_up_fds) &&
              write_all(fd, after, sizeof after, give_up_fds) &&
              (!out.replaces || put_in_place(out));
    int reason = ok ? 0 : errno;
    if (close(fd) != 0 && ok && !out.replaces) {
        ok = false;
        reason = errno;
    }
    if (!ok) {
        if (!out.temp.empty()) unlink(out.temp.c_str());
        struct stat made;
        if (!out.made.empty() && stat(out.made.c_str(), &made) == 0 &&
            made.st_dev == out.made_device && made.st_ino == out.made_inode)
            unlink(out.made.c_str());
        error = "cannot write screenshot " + shown_safely(path) + ": " + std::strerror(reason);
    }
    return ok;
}

bool is_standard_output(const std::string& path) {
    struct stat out, named;
    return fstat(STDOUT_FILENO, &out) == 0 && stat(path.c_str(), &named) == 0 &&
           out.st_dev == named.st_dev && out.st_ino == named.st_ino;
}

bool capture_window(Display* display, Window window, int width, int height, const std::string& path,
                    std::string& error) {
    return capture_window_observed(display, window, width, height, path, error, {});
}

bool capture_window_observed(Display* display, Window window, int width, int height,
                             const std::string& path, std::string& error,
                             const std::function<void(int attempt)>& before_grab) {
    WindowPixels grab;
    return grab_window_observed(display, window, width, height, grab, error, before_grab) &&
           write_png(path, grab.width, grab.height, grab.rgb, error);
}

bool grab_window(Display* display, Window window, int width, int height, WindowPixels& grab,
                 std::string& error) {
    return grab_window_observed(display, window, width, height, grab, error, {});
}

bool grab_window_observed(Display* display, Window window, int width, int height,
                          WindowPixels& grab, std::string& error,
                          const std::function<void(int attempt)>& before_grab) {
    XWindowAttributes attributes;
    const Visual* visual = DefaultVisual(display, DefaultScreen(display));
    Colormap colormap = DefaultColormap(display, DefaultScreen(display));
    if (XGetWindowAttributes(display, window, &attributes)) {
        width = attributes.width;
        height = attributes.height;
        visual = attributes.visual;
        colormap = attributes.colormap;
    }
    std::vector<uint8_t> pixels;
    for (int attempt = 0; attempt < 3; ++attempt) {
        XSync(display, False);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        if (before_grab) before_grab(attempt);
        const GrabSource source = grab_source(window, width, height);
        XImage* image = get_image(display, source.drawable, source.width, source.height);
        if (!image) {
            error = "XGetImage failed";
            return false;
        }
        decode_image(display, visual, colormap, image, pixels);
        if (source.width < width || source.height < height)
            pixels = frame_on_background(display, visual, colormap, image, source, pixels, width,
                                         height);
        XDestroyImage(image);
        // A solid black grab is a window not yet drawn: try again.
        if (!all_zero(pixels)) break;
    }
    if (all_zero(pixels)) {
        error = "screenshot is solid black after retries";
        return false;
    }
    grab.width = width;
    grab.height = height;
    grab.rgb = std::move(pixels);
    return true;
}

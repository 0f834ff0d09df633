#include <gtest/gtest.h>

#include "services/capture.h"
#include "support/harness.h"
#include "support/interpose.h"

#include <X11/Xutil.h>
#include <fcntl.h>
#include <grp.h>
#include <png.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <functional>
#include <ostream>

// The file-system faults a child of a test may ask for: O_TMPFILE refused
// as vfat, NFSv3 and many FUSE file systems refuse it, and every rename
// failing. The parent never sets them.
bool refuse_unnamed_files = false;
bool refuse_renames = false;

extern "C" int interposed_open(const char* path, int flags, ...) __asm__("open");
extern "C" int interposed_open(const char* path, int flags, ...) {
    static const auto real = testenv::next_definition(&interposed_open, "open");
    mode_t mode = 0;
    if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, int));
        va_end(args);
    }
    if (refuse_unnamed_files && (flags & O_TMPFILE) == O_TMPFILE) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return real(path, flags, mode);
}

extern "C" int interposed_rename(const char* from, const char* to) __asm__("rename");
extern "C" int interposed_rename(const char* from, const char* to) {
    static const auto real = testenv::next_definition(&interposed_rename, "rename");
    if (refuse_renames) {
        errno = EBUSY;
        return -1;
    }
    return real(from, to);
}

namespace {

using Bytes = std::vector<uint8_t>;

// Each char is converted to uint8_t modulo 256, so a signature byte of 0x89 comes out as 0x89 even
// where char is signed.
Bytes file_bytes(const std::string& path) {
    std::string s = testenv::read_file(path);
    return Bytes(s.begin(), s.end());
}

// The checksums as their definitions state them, one bit and one byte at a
// time, to check the fast versions against.
uint32_t reference_crc(const uint8_t* p, size_t n) {
    // The register starts as all ones and is inverted at the end, so empty input gives 0. Unlike
    // crc32_update this takes no earlier result and handles a buffer in one go.
    uint32_t c = 0xFFFFFFFF;
    for (size_t i = 0; i < n; ++i) {
        c ^= p[i];
        // Bits are taken lowest first: each step shifts one out and applies the polynomial, in its
        // reflected form, when that bit was 1.
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    }
    return ~c;
}

// Reducing after each byte keeps both sums below 65521, so nothing overflows. For the one-pixel
// row 00 10 20 30, a goes 1, 0x11, 0x31, 0x61 and b goes 1, 0x12, 0x43, 0xA4. The result
// 0x00A40061 is the checksum in the 72-byte file below.
uint32_t reference_adler(const uint8_t* p, size_t n) {
    uint32_t a = 1, b = 0;
    for (size_t i = 0; i < n; ++i) {
        a = (a + p[i]) % 65521;
        b = (b + a) % 65521;
    }
    return b * 65536 + a;
}

// Needs four readable bytes. They are widened to uint32_t before the shift, since a byte of 0x80
// or more moved up 24 bits would not fit an int.
uint32_t be32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// Length and CRC are not kept, because chunks_of has already checked them against the data.
struct Chunk {
    std::string type;
    Bytes data;
};

// Splits a PNG file into its chunks, checking the signature and every CRC.
std::vector<Chunk> chunks_of(const Bytes& file) {
    static const uint8_t signature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    std::vector<Chunk> chunks;
    EXPECT_GE(file.size(), 8u);
    if (file.size() < 8 || std::memcmp(file.data(), signature, 8) != 0) {
        ADD_FAILURE() << "no PNG signature";
        return chunks;
    }
    // Starts behind the signature. In the 72-byte file the position goes 8, 33, 60, 72, as the
    // chunks hold 13, 15 and 0 bytes of data and 12 bytes around it: length, type and CRC.
    size_t at = 8;
    while (at + 12 <= file.size()) {
        uint32_t len = be32(&file[at]);
        // A length that runs past the end stops the walk before anything is copied; the check for
        // trailing bytes then reports it.
        if (at + 12 + len > file.size()) break;
        Chunk c{std::string(file.begin() + at + 4, file.begin() + at + 8),
                Bytes(file.begin() + at + 8, file.begin() + at + 8 + len)};
        // The CRC covers the type and the data but not the length field, hence the start at 4 and
        // the 4 extra bytes.
        EXPECT_EQ(be32(&file[at + 8 + len]), reference_crc(&file[at + 4], 4 + len)) << c.type;
        chunks.push_back(c);
        at += 12 + len;
    }
    EXPECT_EQ(at, file.size()) << "trailing bytes";
    return chunks;
}

// Decodes with libpng, which checks the zlib stream and its Adler-32 too.
bool decode_png(const std::string& path, int& width, int& height, Bytes& rgb) {
    // libpng's simplified interface requires a zeroed structure with the version filled in before
    // the first call.
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
    // The format is checked before it is overwritten, because libpng would convert a file with
    // alpha or grey pixels to RGB without complaint.
    EXPECT_EQ(image.format, static_cast<png_uint_32>(PNG_FORMAT_RGB));
    image.format = PNG_FORMAT_RGB;
    // The size macro works from the width, height and format in the structure, so it comes after
    // the header was read and the format set.
    rgb.assign(PNG_IMAGE_SIZE(image), 0);
    width = static_cast<int>(image.width);
    height = static_cast<int>(image.height);
    // A row stride of 0 means tightly packed rows from the top down, the layout that write_png is
    // given.
    bool ok = png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr) != 0;
    if (!ok) ADD_FAILURE() << image.message;
    png_image_free(&image);
    return ok;
}

// Repeatable noise: the seed is fixed, so equal sizes give equal bytes and a failure can be
// reproduced. The product wraps at 32 bits, which is defined for unsigned values. The byte comes
// from the middle of the word, as the lowest bits of such a generator repeat quickly.
Bytes pattern(int width, int height) {
    Bytes px(static_cast<size_t>(width) * height * 3);
    uint32_t x = 12345;
    for (uint8_t& b : px) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    return px;
}

// Stops at the first difference, so a shifted picture gives one message and not thousands. The
// width only serves to name the place: at width 64, byte 200 is pixel 66, reported as 2,1 channel
// 2.
void expect_same_pixels(const Bytes& got, const Bytes& want, int width) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        if (got[i] != want[i]) {
            size_t p = i / 3;
            FAIL() << "pixel " << p % width << "," << p / width << " channel " << i % 3 << ": "
                   << int(got[i]) << " instead of " << int(want[i]);
        }
    }
}

// The PNG's pixels as the 0xRRGGBB values read_area gives.
std::vector<unsigned long> decoded_values(const std::string& path, int& width, int& height) {
    Bytes rgb;
    std::vector<unsigned long> values;
    // A file that cannot be decoded gives an empty list, which fails the caller's comparison.
    if (!decode_png(path, width, height, rgb)) return values;
    for (size_t i = 0; i + 2 < rgb.size(); i += 3)
        values.push_back(static_cast<unsigned long>(rgb[i]) << 16 | rgb[i + 1] << 8 | rgb[i + 2]);
    return values;
}

// A mapped top-level window of the test server, removed afterwards.
struct TestWindow {
    // Borrowed: the connection has to stay open until the destructor has run, which is why the
    // tests put their windows in inner blocks or loops.
    Display* dpy;
    Window id;
    TestWindow(Display* d, int x, int y, int w, int h, unsigned long background, bool map = true)
        : dpy(d) {
        id = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), x, y, static_cast<unsigned>(w),
                                 static_cast<unsigned>(h), 0, 0, background);
        // The counter is shared by the windows of the whole run, so each title is new and the wait
        // below cannot find an earlier window.
        static int serial = 0;
        const std::string title = "capture test " + std::to_string(++serial);
        XStoreName(dpy, id, title.c_str());
        if (map) {
            XMapWindow(dpy, id);
            EXPECT_EQ(testenv::wait_for_window(dpy, title), id);
        }
        // Paints the background and waits until the server has done so, so that a grab over
        // another connection sees it as well.
        XClearWindow(dpy, id);
        XSync(dpy, False);
    }
    // Draws with the connection's shared default GC and leaves its foreground changed; the next
    // fill sets its own. The sync makes the pixels visible to other connections before this
    // returns.
    void fill(unsigned long pixel, int x, int y, int w, int h) {
        GC gc = DefaultGC(dpy, DefaultScreen(dpy));
        XSetForeground(dpy, gc, pixel);
        XFillRectangle(dpy, id, gc, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
        XSync(dpy, False);
    }
    ~TestWindow() {
        XDestroyWindow(dpy, id);
        XSync(dpy, False);
    }
};

// Set back to 0 by the test before each count, as TestWindow calls and earlier cases share it.
int outer_errors = 0;
// Xlib ignores the returned value. While this handler is installed an X error is counted, where
// Xlib's default handler would end the program.
int count_outer_error(Display*, XErrorEvent*) {
    ++outer_errors;
    return 0;
}

}  // namespace

TEST(Checksums, KnownAnswersAndEveryLengthAgainstTheDefinition) {
    const char* fox = "The quick brown fox jumps over the lazy dog";
    const auto* fox_bytes = reinterpret_cast<const uint8_t*>(fox);
    EXPECT_EQ(crc32_update(0, fox_bytes, strlen(fox)), 0x414FA339u);
    // A checksum can be continued: the result for the first 10 bytes is the starting value for the
    // rest and must give the same answer as one call.
    EXPECT_EQ(crc32_update(crc32_update(0, fox_bytes, 10), fox_bytes + 10, strlen(fox) - 10),
              0x414FA339u);
    EXPECT_EQ(crc32_update(0, nullptr, 0), 0u);
    EXPECT_EQ(adler32(reinterpret_cast<const uint8_t*>("Wikipedia"), 9), 0x11E60398u);

    // Every length and alignment around the 8-byte slices.
    Bytes data = pattern(40, 1);
    // The pattern holds 120 bytes, so start 0 tries lengths 0 to 120 and start 7 tries 0 to 113. A
    // mismatch prints as start+length.
    for (size_t start = 0; start < 8; ++start)
        for (size_t n = 0; start + n <= data.size(); ++n)
            ASSERT_EQ(crc32_update(0, data.data() + start, n),
                      reference_crc(data.data() + start, n))
                << start << "+" << n;
    // All 0xFF is the worst case for the deferred modulo of Adler-32.
    Bytes ones(200000, 0xFF);
    EXPECT_EQ(adler32(ones.data(), ones.size()), reference_adler(ones.data(), ones.size()));
    Bytes mixed = pattern(300, 300);
    EXPECT_EQ(adler32(mixed.data(), mixed.size()), reference_adler(mixed.data(), mixed.size()));
}

TEST(PngWriter, OnePixelFileIsExactly72KnownBytes) {
    const std::string path = testenv::make_temp_dir() + "/one.png";
    std::string error;
    ASSERT_TRUE(write_png(path, 1, 1, {0x10, 0x20, 0x30}, error)) << error;
    // IDAT holds 15 bytes: 2 of zlib header, 5 of block header, 4 of row and 4 of Adler-32. The
    // block length 4 is stored low byte first as 04 00 with its complement FB FF, and the row is
    // filter byte 0 followed by the pixel.
    const Bytes want = {
        0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A,                          // signature
        0x00, 0x00, 0x00, 0x0D, 'I',  'H',  'D',  'R',  0x00, 0x00, 0x00, 0x01,  // IHDR
        0x00, 0x00, 0x00, 0x01, 0x08, 0x02, 0x00, 0x00, 0x00, 0x90, 0x77, 0x53,
        0xDE, 0x00, 0x00, 0x00, 0x0F, 'I',  'D',  'A',  'T',                     // IDAT
        0x78, 0x01, 0x01, 0x04, 0x00, 0xFB, 0xFF, 0x00, 0x10, 0x20, 0x30,        //
        0x00, 0xA4, 0x00, 0x61, 0x30, 0xD0, 0xDE, 0x26,                          //
        0x00, 0x00, 0x00, 0x00, 'I',  'E',  'N',  'D',  0xAE, 0x42, 0x60, 0x82,  // IEND
    };
    ASSERT_EQ(want.size(), 72u);
    EXPECT_EQ(file_bytes(path), want);
}

// The stored blocks are 65535 bytes each but the last, which holds the rest
// and alone carries BFINAL; every file decodes to the pixels written.
TEST(PngWriter, CutsTheRowsIntoStoredBlocksThatDecode) {
    // Gives the expected block lengths: a number of full blocks, then the rest. The raw size is
    // height times (1 + 3 * width), so 960x680 makes 1959080 bytes, which is 29 * 65535 + 58565.
    auto blocks_of = [](size_t full, size_t last) {
        std::vector<size_t> sizes(full, 65535);
        sizes.push_back(last);
        return sizes;
    };
    struct Case {
        int width, height;
        std::vector<size_t> blocks;
    } cases[] = {
        {1, 1, {4}},
        {100, 300, {65535, 24765}},        // 300 rows of 301 bytes
        {28, 771, {65535}},                // exactly one full block
        {960, 680, blocks_of(29, 58565)},  // 680 rows of 2881 bytes
    };
    const std::string dir = testenv::make_temp_dir();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        // Only the width names the file, so a new case needs a width of its own or it overwrites
        // another's picture.
        const std::string path = dir + "/" + std::to_string(c.width) + ".png";
        const Bytes pixels = pattern(c.width, c.height);
        std::string error;
        ASSERT_TRUE(write_png(path, c.width, c.height, pixels, error)) << error;

        std::vector<Chunk> chunks = chunks_of(file_bytes(path));
        ASSERT_EQ(chunks.size(), 3u);
        EXPECT_EQ(chunks[0].type, "IHDR");
        // Width and height are four bytes each, high byte first; the upper two are written as 0,
        // which suits sizes below 65536. Then come 8 bits per channel, colour type 2 for RGB, and
        // compression, filter and interlace methods of 0.
        EXPECT_EQ(chunks[0].data,
                  (Bytes{0, 0, uint8_t(c.width >> 8), uint8_t(c.width), 0, 0,
                         uint8_t(c.height >> 8), uint8_t(c.height), 8, 2, 0, 0, 0}));
        EXPECT_EQ(chunks[2].type, "IEND");
        EXPECT_TRUE(chunks[2].data.empty());
        ASSERT_EQ(chunks[1].type, "IDAT");

        const Bytes& z = chunks[1].data;
        ASSERT_GE(z.size(), 6u);
        EXPECT_EQ(z[0], 0x78);
        EXPECT_EQ(z[1], 0x01);
        std::vector<size_t> blocks;
        Bytes raw;
        size_t at = 2;
        bool final_seen = false;
        while (!final_seen && at + 5 <= z.size()) {
            // A stored block has type bits 00 and is padded to a whole byte, so its first byte can
            // only be 0, or 1 for the last block.
            final_seen = z[at] == 1;
            EXPECT_TRUE(z[at] == 0 || z[at] == 1) << "block header " << int(z[at]);
            size_t len = z[at + 1] | z[at + 2] << 8;
            size_t nlen = z[at + 3] | z[at + 4] << 8;
            // The second length is the bitwise complement of the first, so the two differ in each
            // of the 16 bits.
            EXPECT_EQ(len ^ nlen, 0xFFFFu);
            blocks.push_back(len);
            raw.insert(raw.end(), z.begin() + at + 5, z.begin() + at + 5 + len);
            at += 5 + len;
        }
        EXPECT_TRUE(final_seen);
        EXPECT_EQ(blocks, c.blocks);
        // Only the four bytes of the Adler-32 may follow the last block. It is computed over the
        // joined rows with their filter bytes, not over the block headers.
        ASSERT_EQ(at + 4, z.size());
        EXPECT_EQ(be32(&z[at]), reference_adler(raw.data(), raw.size()));
        EXPECT_EQ(raw.size(), size_t(c.height) * (1 + 3 * c.width));

        int w = 0, h = 0;
        Bytes decoded;
        ASSERT_TRUE(decode_png(path, w, h, decoded));
        EXPECT_EQ(w, c.width);
        EXPECT_EQ(h, c.height);
        expect_same_pixels(decoded, pixels, c.width);
    }
}

TEST(PngWriter, CreatesMissingDirectories) {
    // Two directory levels are missing, and the space in the second must reach the file system
    // unchanged.
    const std::string path = testenv::make_temp_dir() + "/shots/run 1/shot.png";
    std::string error;
    ASSERT_TRUE(write_png(path, 2, 1, {1, 2, 3, 4, 5, 6}, error)) << error;
    int w = 0, h = 0;
    Bytes decoded;
    ASSERT_TRUE(decode_png(path, w, h, decoded));
    EXPECT_EQ(decoded, (Bytes{1, 2, 3, 4, 5, 6}));
}

// A failed write reads "cannot write screenshot <path>: <reason>", a path
// that cannot be opened the same without the reason; no partly written
// file is left, and a device is never removed.
TEST(PngWriter, FailsCleanlyWhenTheFileCannotBeWritten) {
    const Bytes pixels = pattern(200, 100);
    std::string error;
    // The device can be opened, but writing to it fails with ENOSPC, so this takes the path that
    // gives a reason.
    EXPECT_FALSE(write_png("/dev/full", 200, 100, pixels, error));
    EXPECT_EQ(error, "cannot write screenshot /dev/full: " + std::string(strerror(ENOSPC)));
    struct stat st;
    ASSERT_EQ(stat("/dev/full", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));

    const std::string dir = testenv::make_temp_dir();
    // A regular file stands where a directory would be needed, so the picture can be neither
    // placed nor opened there.
    testenv::write_file(dir + "/plain", "x");
    error.clear();
    EXPECT_FALSE(write_png(dir + "/plain/shot.png", 200, 100, pixels, error));
    EXPECT_EQ(error, "cannot write screenshot " + dir + "/plain/shot.png");

    // A disk that fills up part way through, in a child whose file size is
    // limited.
    const std::string path = dir + "/partial.png";
    // Output still buffered at the fork would exist in both processes and could be printed twice.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // By default, passing the file size limit kills the process with this signal; ignored, the
        // write fails with EFBIG instead. The picture has 100 rows of 601 bytes, so the limit of
        // 10000 is hit part way through.
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit{10000, RLIM_INFINITY};
        setrlimit(RLIMIT_FSIZE, &limit);
        std::string child_error;
        bool ok = write_png(path, 200, 100, pixels, child_error);
        // _exit skips the exit handlers and buffers inherited from the test program. The parent
        // would not see a failed expectation in the child, so the verdict travels in the status.
        _exit(!ok && child_error == "cannot write screenshot " + path + ": " + strerror(EFBIG) ? 0
                                                                                               : 1);
    }
    int raw = 0;
    waitpid(pid, &raw, 0);
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0);
    EXPECT_NE(access(path.c_str(), F_OK), 0) << "partial file left behind";
}

// A regular file is replaced whole (through a symbolic link its target, the
// link kept; the old file's mode kept); a descriptor of the process such as
// /dev/stdout is written in place, whatever file it is open on.
TEST(PngWriter, ReplacesRegularFilesAndWritesDescriptorsInPlace) {
    const Bytes pixels = {1, 2, 3, 4, 5, 6};
    const std::string dir = testenv::make_temp_dir();
    const std::string file = dir + "/shot.png", link = dir + "/link.png";
    testenv::write_file(file, "old");
    // The old file gets a mode of its own, so that a replacement created with default permissions
    // would be noticed below.
    ASSERT_EQ(chmod(file.c_str(), 0640), 0);
    // The link's target is relative and is resolved from the link's directory, not from the
    // working directory.
    ASSERT_EQ(symlink("shot.png", link.c_str()), 0);
    std::string error;
    ASSERT_TRUE(write_png(link, 2, 1, pixels, error)) << error;
    struct stat st;
    // lstat looks at the link itself, while the stat further down follows it to the file.
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced";
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    int w = 0, h = 0;
    Bytes decoded;
    ASSERT_TRUE(decode_png(file, w, h, decoded));
    EXPECT_EQ(decoded, pixels);

    // Standard output on a file of its own: the same file, same inode, gets
    // the picture.
    const std::string out = dir + "/out.png";
    testenv::write_file(out, "");
    struct stat before;
    ASSERT_EQ(stat(out.c_str(), &before), 0);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        const int fd = open(out.c_str(), O_WRONLY);
        std::string child_error;
        // After dup2, descriptor 1 of the child is open on out.png, and /dev/stdout leads there.
        // The parent's own standard output is untouched.
        _exit(fd >= 0 && dup2(fd, 1) == 1 && write_png("/dev/stdout", 2, 1, pixels, child_error)
                  ? 0
                  : 1);
    }
    int raw = 0;
    waitpid(pid, &raw, 0);
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0);
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    // An unchanged inode shows that no new file was renamed over the old one, which would leave
    // other holders of the descriptor with the old contents.
    EXPECT_EQ(st.st_ino, before.st_ino) << "standard output's file was replaced";
    ASSERT_TRUE(decode_png(out, w, h, decoded));
    EXPECT_EQ(decoded, pixels);
}

namespace {

// What a file is, beyond its bytes: the things a user relies on that a new
// file renamed over it would change.
struct FileIdentity {
    bool link = false;  // the path itself is a symbolic link
    ino_t inode = 0;
    nlink_t links = 0;
    uid_t owner = 0;
    gid_t group = 0;
    mode_t mode = 0;
    std::string acl;  // the access ACL as stored, or empty
};

FileIdentity identity_of(const std::string& path) {
    FileIdentity id;
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) id.link = S_ISLNK(st.st_mode);
    if (stat(path.c_str(), &st) != 0) return id;
    id.inode = st.st_ino;
    id.links = st.st_nlink;
    id.owner = st.st_uid;
    id.group = st.st_gid;
    id.mode = st.st_mode & 07777;
    char acl[256];
    const ssize_t n = getxattr(path.c_str(), "system.posix_acl_access", acl, sizeof acl);
    if (n > 0) id.acl.assign(acl, static_cast<size_t>(n));
    return id;
}

std::ostream& operator<<(std::ostream& os, const FileIdentity& id) {
    return os << (id.link ? "link to " : "") << "inode " << id.inode << ", " << id.links
              << " links, owner " << id.owner << ":" << id.group << ", mode 0" << std::oct
              << id.mode << std::dec << (id.acl.empty() ? ", no ACL" : ", an ACL");
}

// An access ACL in the kernel's stored form: the owner rw, the user `user`
// rw, the group r, the mask rw, others nothing (what `setfacl -m u:USER:rw`
// gives a 0640 file; ls then shows 0660).
std::string acl_granting(uid_t user) {
    struct Entry {
        uint16_t tag, perm;
        uint32_t id;
    };
    const uint32_t version = 2, none = 0xFFFFFFFF;
    const Entry entries[] = {
        {0x01, 6, none}, {0x02, 6, user}, {0x04, 4, none}, {0x10, 6, none}, {0x20, 0, none}};
    std::string acl(reinterpret_cast<const char*>(&version), sizeof version);
    acl.append(reinterpret_cast<const char*>(entries), sizeof entries);
    return acl;
}

}  // namespace

// A file that a new one renamed over it would change (another's, shared by
// a second link, with an ACL, or in a directory or sticky directory the
// writer may not change) is written in place and stays what it was: same
// inode, links, owner, group, mode and ACL; a link stays a link, and a
// dangling one gets its target. A plain file of the writer's own is
// replaced by a new one with its mode and group.
TEST(PngWriter, KeepsWhatTheFileIsWhereverItIsWritten) {
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const uid_t user = nobody->pw_uid;
    const gid_t user_group = nobody->pw_gid;
    struct Case {
        const char* name;
        uid_t writer;
        mode_t dir_mode;
        // Makes dir/shot.png (or what it names); returns the file that the
        // path leads to.
        std::function<std::string(const std::string& dir)> setup;
        bool replaced;  // a new inode in the file's place
        int names;      // the directory's entries afterwards
    };
    auto file = [](const std::string& path, uid_t owner, gid_t group, mode_t mode) {
        testenv::write_file(path, "old picture");
        EXPECT_EQ(chown(path.c_str(), owner, group), 0);
        EXPECT_EQ(chmod(path.c_str(), mode), 0);
        return path;
    };
    const Case cases[] = {
        {"the user's file in a directory the user cannot write", user, 0755,
         [&](const std::string& dir) { return file(dir + "/shot.png", user, user_group, 0644); },
         false, 1},
        {"another's file the user may write, in a sticky directory", user, 01777,
         [&](const std::string& dir) { return file(dir + "/shot.png", 0, 0, 0666); }, false, 1},
        {"root over a user's 0600 file", 0, 0755,
         [&](const std::string& dir) { return file(dir + "/shot.png", user, user_group, 0600); },
         false, 1},
        {"a file with an ACL", 0, 0755,
         [&](const std::string& dir) {
             const std::string path = file(dir + "/shot.png", 0, 0, 0640);
             const std::string acl = acl_granting(user);
             EXPECT_EQ(setxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0),
                       0)
                 << strerror(errno);
             return path;
         },
         false, 1},
        {"a file with a second hard link", 0, 0755,
         [&](const std::string& dir) {
             const std::string path = file(dir + "/shot.png", 0, 0, 0644);
             EXPECT_EQ(link(path.c_str(), (dir + "/other.png").c_str()), 0);
             return path;
         },
         false, 2},
        {"a symbolic link to a file of another", 0, 0755,
         [&](const std::string& dir) {
             EXPECT_EQ(symlink("real.png", (dir + "/shot.png").c_str()), 0);
             return file(dir + "/real.png", user, user_group, 0644);
         },
         false, 2},
        {"a dangling symbolic link", 0, 0755,
         [&](const std::string& dir) {
             EXPECT_EQ(symlink("made.png", (dir + "/shot.png").c_str()), 0);
             return dir + "/made.png";
         },
         false, 2},
        {"root's own file of another group", 0, 0755,
         [&](const std::string& dir) { return file(dir + "/shot.png", 0, user_group, 0640); }, true,
         1},
        {"the user's own file in a directory the user may write", user, 0777,
         [&](const std::string& dir) { return file(dir + "/shot.png", user, user_group, 0604); },
         true, 1},
    };
    const Bytes pixels = pattern(20, 10);
    const std::string base = testenv::make_temp_dir();
    ASSERT_EQ(chmod(base.c_str(), 0755), 0);
    int serial = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = base + "/" + std::to_string(++serial);
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        const std::string path = dir + "/shot.png";
        const std::string target = c.setup(dir);
        ASSERT_EQ(chmod(dir.c_str(), c.dir_mode), 0);
        const FileIdentity before = identity_of(path);
        const testenv::ChildReport child = testenv::run_in_child([&](int report) {
            if (c.writer != 0 &&
                (setgroups(0, nullptr) != 0 || setgid(user_group) != 0 || setuid(c.writer) != 0))
                return 2;
            std::string error;
            const bool ok = write_png(path, 20, 10, pixels, error);
            ssize_t written = write(report, error.data(), error.size());
            (void)written;
            return ok ? 0 : 1;
        });
        EXPECT_EQ(child.status, 0) << child.text;
        const FileIdentity after = identity_of(path);
        EXPECT_EQ(after.link, before.link) << after;
        if (before.inode == 0) {
            // The dangling link's target: a new file, the link kept.
            EXPECT_TRUE(after.link);
            EXPECT_NE(after.inode, 0u);
        } else {
            EXPECT_EQ(after.inode != before.inode, c.replaced) << before << " / " << after;
            EXPECT_EQ(after.links, before.links) << after;
            EXPECT_EQ(after.owner, before.owner) << after;
            EXPECT_EQ(after.group, before.group) << after;
            EXPECT_EQ(after.mode, before.mode) << after;
            EXPECT_EQ(after.acl, before.acl) << after;
        }
        int w = 0, h = 0;
        Bytes decoded;
        EXPECT_TRUE(decode_png(target, w, h, decoded) && decoded == pixels);
        // Nothing beside the picture but what was there.
        int names = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir))
            ++names;
        EXPECT_EQ(names, c.names);
    }
}

// A write that fails after the new file was made (a file-size limit of 100
// bytes, a rename refused) removes that file: nothing is left beside the
// picture, named or hidden, an old picture stays whole and a dangling link
// stays dangling. Whether the file system makes unnamed files (O_TMPFILE)
// or not.
TEST(PngWriter, AFailedSwapLeavesNoTemporaryFile) {
    struct Case {
        const char* name;
        bool unnamed_refused, rename_refused, size_limited;
        int error_number;
    } cases[] = {
        {"no O_TMPFILE, file-size limit", true, false, true, EFBIG},
        {"no O_TMPFILE, rename refused", true, true, false, EBUSY},
        {"O_TMPFILE, rename refused", false, true, false, EBUSY},
    };
    const Bytes pixels = pattern(200, 100);
    for (const Case& c : cases) {
        enum Before { nothing, old_file, dangling_link };
        for (const Before before : {nothing, old_file, dangling_link}) {
            const bool over_old = before == old_file;
            SCOPED_TRACE(std::string(c.name) + (over_old                  ? ", over an old file"
                                                : before == dangling_link ? ", a dangling link"
                                                                          : ", a new file"));
            const std::string dir = testenv::make_temp_dir(), path = dir + "/shot.png";
            if (over_old) testenv::write_file(path, "old picture");
            if (before == dangling_link) {
                ASSERT_EQ(symlink("made.png", path.c_str()), 0);
            }
            const testenv::ChildReport child = testenv::run_in_child([&](int report) {
                refuse_unnamed_files = c.unnamed_refused;
                refuse_renames = c.rename_refused;
                signal(SIGXFSZ, SIG_IGN);
                rlimit limit{100, RLIM_INFINITY};
                if (c.size_limited && setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
                std::string error;
                const bool ok = write_png(path, 200, 100, pixels, error);
                ssize_t written = write(report, error.data(), error.size());
                (void)written;
                return ok ? 0 : 1;
            });
            EXPECT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 1) << child.text;
            EXPECT_EQ(child.text,
                      "cannot write screenshot " + path + ": " + strerror(c.error_number));
            std::vector<std::string> names;
            for (const auto& entry : std::filesystem::directory_iterator(dir))
                names.push_back(entry.path().filename());
            EXPECT_EQ(names, before == nothing ? std::vector<std::string>{}
                                               : std::vector<std::string>{"shot.png"});
            if (over_old) {
                EXPECT_EQ(testenv::read_file(path), "old picture");
            }
        }
    }
}

// What is on the screen is what the file holds, pixel for pixel, whatever
// size was requested; a 1x1 window gives the 72-byte file.
TEST(Capture, WritesTheWindowAsDrawn) {
    Display* dpy = testenv::open_test_display();
    ASSERT_NE(dpy, nullptr);
    const std::string dir = testenv::make_temp_dir();
    {
        TestWindow one(dpy, 10, 10, 1, 1, 0x102030);
        std::string error;
        ASSERT_TRUE(capture_window(dpy, one.id, 0, 0, dir + "/one.png", error)) << error;
        EXPECT_EQ(file_bytes(dir + "/one.png").size(), 72u);
        int w = 0, h = 0;
        EXPECT_EQ(decoded_values(dir + "/one.png", w, h), std::vector<unsigned long>{0x102030});
    }
    {
        TestWindow drawn(dpy, 40, 30, 64, 48, 0xFFFFFF);
        // The shapes reach the right and bottom edges and their colours have unequal channels, so
        // a lost row or column or a swapped red and blue shows up.
        drawn.fill(0xC01020, 5, 5, 20, 10);
        drawn.fill(0x00FF7F, 30, 20, 34, 28);
        drawn.fill(0x000000, 0, 47, 64, 1);
        const std::vector<unsigned long> on_screen =
            testenv::read_area(dpy, drawn.id, 0, 0, 64, 48);
        std::string error;
        // The requested size of 7x9 differs from the window on purpose; the file must still be
        // 64x48.
        ASSERT_TRUE(capture_window(dpy, drawn.id, 7, 9, dir + "/drawn.png", error)) << error;
        int w = 0, h = 0;
        const std::vector<unsigned long> in_file = decoded_values(dir + "/drawn.png", w, h);
        EXPECT_EQ(w, 64);
        EXPECT_EQ(h, 48);
        ASSERT_EQ(in_file.size(), on_screen.size());
        for (size_t i = 0; i < in_file.size(); ++i)
            ASSERT_EQ(in_file[i], on_screen[i]) << "pixel " << i % 64 << "," << i / 64;
    }
    XCloseDisplay(dpy);
}

// A window that is still black is grabbed again; the file comes from the
// first grab that shows something. The window is drawn through a second
// connection right before the third grab.
TEST(Capture, RetriesBlackGrabsAndGivesUpAfterThree) {
    Display* dpy = testenv::open_test_display();
    Display* app = testenv::open_test_display();
    ASSERT_TRUE(dpy && app);
    const std::string dir = testenv::make_temp_dir();
    {
        TestWindow late(app, 10, 10, 30, 20, 0x000000);
        std::vector<int> attempts;
        std::string error;
        ASSERT_TRUE(capture_window_observed(dpy, late.id, 0, 0, dir + "/late.png", error,
                                            [&](int attempt) {
                                                attempts.push_back(attempt);
                                                // Attempts count from 0, so 2 is the third grab.
                                                // fill waits for the server, so the colour is there
                                                // when the grab arrives over the other connection.
                                                if (attempt == 2) late.fill(0x336699, 0, 0, 30, 20);
                                            }))
            << error;
        EXPECT_EQ(attempts, (std::vector<int>{0, 1, 2}));
        int w = 0, h = 0;
        EXPECT_EQ(decoded_values(dir + "/late.png", w, h),
                  std::vector<unsigned long>(30 * 20, 0x336699));
    }
    {
        TestWindow black(app, 10, 10, 30, 20, 0x000000);
        int attempts = 0;
        std::string error;
        EXPECT_FALSE(capture_window_observed(dpy, black.id, 0, 0, dir + "/black.png", error,
                                             [&](int) { ++attempts; }));
        EXPECT_EQ(attempts, 3);
        EXPECT_EQ(error, "screenshot is solid black after retries");
        EXPECT_NE(access((dir + "/black.png").c_str(), F_OK), 0);
    }
    XCloseDisplay(app);
    XCloseDisplay(dpy);
}

// A window the server cannot read back (partly off the screen, or not
// mapped) fails as "XGetImage failed" instead of ending the program through
// Xlib's error handler; other errors still reach the handler in place.
TEST(Capture, UnreadableWindowFailsWithoutAnXError) {
    Display* dpy = testenv::open_test_display();
    ASSERT_NE(dpy, nullptr);
    const int screen_w = DisplayWidth(dpy, DefaultScreen(dpy));
    const int screen_h = DisplayHeight(dpy, DefaultScreen(dpy));
    struct Case {
        const char* name;
        int x, y;
        bool map;
    } cases[] = {
        {"off the right and bottom edges", screen_w - 50, screen_h - 40, true},
        {"off the top left corner", -30, -30, true},
        {"not mapped", 10, 10, false},
    };
    XErrorHandler before = XSetErrorHandler(count_outer_error);
    const std::string dir = testenv::make_temp_dir();
    // The window is 200x150, so at screen_w - 50 its last 150 columns lie outside the screen.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestWindow w(dpy, c.x, c.y, 200, 150, 0x808080, c.map);
        outer_errors = 0;
        std::string error;
        int attempts = 0;
        EXPECT_FALSE(capture_window_observed(dpy, w.id, 0, 0, dir + "/x.png", error,
                                             [&](int) { ++attempts; }));
        EXPECT_EQ(error, "XGetImage failed");
        // A failed read is final at the first attempt; only black pictures are tried again.
        EXPECT_EQ(attempts, 1);
        EXPECT_EQ(outer_errors, 0);
        EXPECT_NE(access((dir + "/x.png").c_str(), F_OK), 0);
    }
    // The handler in place before the capture is in place again.
    outer_errors = 0;
    // The id names no window of this test, so the request draws an error. Requests are only
    // queued, and XSync waits until that error has reached the handler.
    XMapWindow(dpy, 0x7FFFFFF);
    XSync(dpy, False);
    EXPECT_EQ(outer_errors, 1);
    XSetErrorHandler(before);
    XCloseDisplay(dpy);
}

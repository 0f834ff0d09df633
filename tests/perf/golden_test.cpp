// The whole window, pixel for pixel, against committed reference images: any
// speed-up of the drawing must leave every drawn pixel as it was.
//
// Each case runs in a child process, because the theme, the style metrics
// and the caches are process-wide. SEGWATCH_WRITE_GOLDEN=dir rewrites the
// references into dir instead of comparing.
#include <gtest/gtest.h>

#include "support/harness.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <png.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "app/identity.h"
#include "app/main_window.h"
#include "app/monitor.h"
#include "frame/options.h"
#include "frame/themes.h"
#include "render/render_mode.h"

namespace {

// Raw dumps carry no header, so writer and reader both rely on this size: 960 x 680 x 3 makes
// 1,958,400 bytes.
constexpr int window_w = 960, window_h = 680;

struct Look {
    const char* name;
    const char* theme;  // nullptr: the plain grey look
};

enum class Content {
    example,        // Show example data
    example_hover,  // the same with the pointer inside the plot
    live_hover,     // 120 live samples, pointer near the plot's right edge
};

struct Case {
    Look look;
    Content content;
    const char* content_name;
};

// Serves as test name and as file name, "nord_hover" and nord_hover.png. Test names allow no dash,
// which is why the look is github_light while its theme is github-light.
std::string case_name(const Case& c) {
    return std::string(c.look.name) + "_" + c.content_name;
}

// Lets googletest print the name of a failing case in place of its raw bytes.
void PrintTo(const Case& c, std::ostream* os) {
    *os << case_name(c);
}

// --- in the child ------------------------------------------------------

// 150 samples of a steady, slightly varying load at exactly one a second;
// the histories keep the last 120.
void fill_live_samples() {
    // Clears the statistics before the starting counters are set, so the samples do not build on
    // earlier ones.
    reset_statistics();
    monitor.live_source = true;
    monitor.watching = false;
    // The previous counters equal the starting values of the loop, so the first sample already has
    // a true difference: 900 segments sent and none retransmitted.
    monitor.prev_out_segs = 500000;
    monitor.prev_retrans_segs = 7000;
    monitor.prev_time = 100.0;
    uint64_t out = 500000, retrans = 7000;
    for (int i = 0; i < 150; ++i) {
        // The steps come from i alone, so each run draws the same curve. For i = 1 they are 937
        // segments and 2 retransmissions.
        out += 900 + static_cast<uint64_t>((i * 37) % 400);
        retrans += static_cast<uint64_t>((i * 13) % 11);
        // Times run from 101 to 250, one second after the previous sample each time.
        take_sample_from(out, retrans, 100.0 + (i + 1));
    }
}

bool write_pixels(Display* display, Window window, const std::string& path) {
    std::vector<unsigned long> px = testenv::read_area(display, window, 0, 0, window_w, window_h);
    if (px.size() != static_cast<size_t>(window_w) * window_h) return false;
    std::vector<uint8_t> rgb;
    rgb.reserve(px.size() * 3);
    // A pixel value is 0xRRGGBB; 0x123456 gives the bytes 12, 34, 56, in the order the PNG
    // functions expect.
    for (unsigned long v : px) {
        rgb.push_back(static_cast<uint8_t>(v >> 16));
        rgb.push_back(static_cast<uint8_t>(v >> 8));
        rgb.push_back(static_cast<uint8_t>(v));
    }
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(rgb.data(), 1, rgb.size(), f) == rgb.size();
    // fclose comes first in the expression, so the file is closed even after a short write, and an
    // error in the last flush counts as a failure.
    return std::fclose(f) == 0 && ok;
}

// Draws the case as segwatch would and writes the window's pixels to
// shown_path, then the window repainted from the snapshot to repaint_path.
int render_case(const Case& c, const std::string& shown_path, const std::string& repaint_path) {
    std::vector<std::string> args = {"segwatch"};
    if (c.look.theme) args.insert(args.end(), {"--theme", c.look.theme});
    // The theme has to be chosen before the window is made. The codes 10 to 14 become the child's
    // exit status and tell the test which step failed.
    if (testenv::parse_segwatch_words(args) != ParseOutcome::proceed) return 10;

    Display* display = XOpenDisplay(nullptr);
    if (!display) return 11;
    const Window window =
        testenv::show_main_window(display, KeyPressMask | ButtonPressMask | ButtonReleaseMask |
                                               PointerMotionMask | StructureNotifyMask);

    switch (c.content) {
        case Content::example:
            show_example_data();
            break;
        case Content::example_hover:
            show_example_data();
            // The motion is handed to the window's code directly, so the result does not depend on
            // where the real pointer is.
            route_motion(430, 160);
            break;
        case Content::live_hover:
            fill_live_samples();
            update_live_view();
            redraw_all();
            route_motion(900, 200);
            break;
    }
    redraw_all();
    XSync(display, False);
    if (!write_pixels(display, window, shown_path)) return 12;

    // Zero width and height clear the whole window, so the second dump can show only what the
    // snapshot brings back. False asks for no Expose event.
    XClearArea(display, window, 0, 0, 0, 0, False);
    if (!repaint_from_snapshot(display, window, 0, 0, window_w, window_h)) return 13;
    XSync(display, False);
    if (!write_pixels(display, window, repaint_path)) return 14;
    return 0;
}

// --- in the test -------------------------------------------------------

struct Image {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;
};

bool read_raw(const std::string& path, Image& image) {
    image.width = window_w;
    image.height = window_h;
    std::string bytes = testenv::read_file(path);
    // A dump cut short is refused before its bytes are indexed as pixels.
    if (bytes.size() != static_cast<size_t>(window_w) * window_h * 3) return false;
    image.rgb.assign(bytes.begin(), bytes.end());
    return true;
}

bool read_png(const std::string& path, Image& image) {
    return testenv::decode_png(path, image.width, image.height, image.rgb);
}

bool write_png(const std::string& path, const Image& image) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    png.width = static_cast<png_uint_32>(image.width);
    png.height = static_cast<png_uint_32>(image.height);
    png.format = PNG_FORMAT_RGB;
    // A row stride of 0 lets libpng work it out from width and format; a result of 0 means
    // failure.
    return png_image_write_to_file(&png, path.c_str(), 0, image.rgb.data(), 0, nullptr) != 0;
}

// Empty when equal, else the count of differing pixels and the first one.
std::string compare(const Image& want, const Image& got) {
    // Sizes are settled first, because the loop indexes both images with the reference's width.
    if (want.width != got.width || want.height != got.height)
        return "size " + std::to_string(got.width) + "x" + std::to_string(got.height) +
               ", reference " + std::to_string(want.width) + "x" + std::to_string(want.height);
    long differing = 0;
    std::string first;
    for (int y = 0; y < want.height; ++y) {
        for (int x = 0; x < want.width; ++x) {
            // Three bytes to a pixel, row by row: (2, 1) at width 960 is pixel 962, byte 2886.
            const size_t i = (static_cast<size_t>(y) * want.width + x) * 3;
            if (want.rgb[i] == got.rgb[i] && want.rgb[i + 1] == got.rgb[i + 1] &&
                want.rgb[i + 2] == got.rgb[i + 2])
                continue;
            // The count goes up for each differing pixel, but only the first one is described.
            if (differing++ == 0) {
                char buf[128];
                std::snprintf(buf, sizeof buf, "first at (%d, %d): %d,%d,%d, reference %d,%d,%d", x,
                              y, got.rgb[i], got.rgb[i + 1], got.rgb[i + 2], want.rgb[i],
                              want.rgb[i + 1], want.rgb[i + 2]);
                first = buf;
            }
        }
    }
    if (differing == 0) return std::string();
    return std::to_string(differing) + " pixels differ, " + first;
}

std::filesystem::path golden_dir() {
    return std::filesystem::path(__FILE__).parent_path() / "golden";
}

// Runs render_case in a child; its exit status (or -1 when it died or hung).
int run_child(const Case& c, const std::string& shown, const std::string& repaint) {
    testenv::test_display_name();  // the server, and DISPLAY, before the fork
    // Text still in the buffers would be copied by fork and printed a second time when the child
    // flushes.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // The console lines of the monitor are not wanted here.
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        int status = render_case(c, shown, repaint);
        std::fflush(nullptr);
        // _exit skips the exit handlers and static destructors the child inherited from the test
        // program.
        _exit(status);
    }
    if (pid < 0) return -1;
    int status = 0;
    // Polls without blocking so that a hanging child runs into the limit; `status` is filled by
    // the call that reaps it.
    bool done = testenv::wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; },
                                    testenv::wait_limit_s, 0.02);
    if (!done) {
        kill(pid, SIGKILL);
        // After SIGKILL the child still has to be reaped, or it would remain as a zombie.
        waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class GoldenImage : public testing::TestWithParam<Case> {};

TEST_P(GoldenImage, WindowMatchesTheReferenceAndItsSnapshotRepaint) {
    const Case& c = GetParam();
    const std::string dir = testenv::make_temp_dir();
    const std::string shown = dir + "/shown.rgb", repaint = dir + "/repaint.rgb";
    // Fatal, since the two dumps are complete only when the child returned 0.
    ASSERT_EQ(run_child(c, shown, repaint), 0) << "the drawing child failed";

    Image got, repainted;
    ASSERT_TRUE(read_raw(shown, got));
    ASSERT_TRUE(read_raw(repaint, repainted));
    const std::string file = case_name(c) + ".png";

    // An empty variable counts as unset, so the test then compares.
    if (const char* out = std::getenv("SEGWATCH_WRITE_GOLDEN"); out && *out) {
        std::filesystem::create_directories(out);
        ASSERT_TRUE(write_png((std::filesystem::path(out) / file).string(), got));
        // Even when references are being written, the repaint has to agree with the window just
        // drawn.
        EXPECT_EQ(compare(got, repainted), "") << "the snapshot repaint differs";
        return;
    }

    Image want;
    ASSERT_TRUE(read_png((golden_dir() / file).string(), want))
        << "no reference " << (golden_dir() / file);
    const std::string shown_diff = compare(want, got);
    // On a difference the drawn window is saved as a PNG to hold against the reference; the
    // message below gives its path.
    if (!shown_diff.empty()) write_png(dir + "/" + file, got);
    EXPECT_EQ(shown_diff, "") << "drawn window (written to " << dir << "/" << file << ")";
    EXPECT_EQ(compare(want, repainted), "") << "window repainted from the snapshot";
}

const Look plain{"plain", nullptr};
const Look nord{"nord", "nord"};
const Look github_light{"github_light", "github-light"};

INSTANTIATE_TEST_SUITE_P(Looks, GoldenImage,
                         testing::Values(Case{plain, Content::example, "example"},
                                         Case{plain, Content::example_hover, "hover"},
                                         Case{plain, Content::live_hover, "live"},
                                         Case{nord, Content::example, "example"},
                                         Case{nord, Content::example_hover, "hover"},
                                         Case{nord, Content::live_hover, "live"},
                                         Case{github_light, Content::example, "example"},
                                         Case{github_light, Content::example_hover, "hover"},
                                         Case{github_light, Content::live_hover, "live"}),
                         [](const testing::TestParamInfo<Case>& info) {
                             // Names have to be unique within the suite; three looks with three
                             // contents give nine different ones.
                             return case_name(info.param);
                         });

}  // namespace

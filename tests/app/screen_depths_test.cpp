// The main window on screens of every depth: what the window shows, read
// back and decoded through the screen's visual, against the 24-bit picture
// and against the PNG the capture writes of it.
//
// Each case draws in a child process, because the theme, the style metrics
// and the caches (keyed by connection address) are process-wide.
#include <gtest/gtest.h>

#include "support/harness.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "app/identity.h"
#include "app/main_window.h"
#include "app/monitor.h"
#include "frame/options.h"
#include "render/render_mode.h"
#include "services/capture.h"

namespace {

constexpr int window_w = 960, window_h = 680;

struct Screen {
    const char* name;
    int depth;
    const char* visual_option;  // Xvfb's "-cc" for the default visual, or nullptr
    int visual_class;           // the default visual the server then gives
};

const Screen screens[] = {
    {"8-bit", 8, nullptr, PseudoColor},           {"16-bit", 16, nullptr, TrueColor},
    {"24-bit", 24, nullptr, TrueColor},           {"30-bit", 30, nullptr, TrueColor},
    {"8-bit static grey", 8, "0", StaticGray},    {"8-bit grey", 8, "1", GrayScale},
    {"8-bit static colour", 8, "2", StaticColor}, {"24-bit direct colour", 24, "5", DirectColor},
};

struct Look {
    const char* name;
    const char* theme;  // nullptr: the plain grey look
};

const Look looks[] = {{"plain", nullptr}, {"nord", "nord"}};

struct Image {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;
};

// --- in the child ------------------------------------------------------

// The colour of a channel field as the screen shows it, worked out in
// floating point, apart from the program's own integer decoding.
int channel_of(unsigned long pixel, unsigned long mask) {
    if (mask == 0) return 0;
    const int shift = std::countr_zero(mask);
    const double max = static_cast<double>(mask >> shift);
    return static_cast<int>(std::lround(static_cast<double>((pixel & mask) >> shift) * 255 / max));
}

// The window as it shows: every pixel through the masks, or through the
// colormap asked one pixel at a time.
Image window_colours(Display* display, Window window) {
    Image out;
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, window, &attributes)) return out;
    XImage* image = XGetImage(display, window, 0, 0, window_w, window_h, AllPlanes, ZPixmap);
    if (!image) return out;
    const Visual* visual = attributes.visual;
    std::map<unsigned long, XColor> colormap;
    out.width = window_w;
    out.height = window_h;
    for (int y = 0; y < window_h; ++y) {
        for (int x = 0; x < window_w; ++x) {
            const unsigned long pixel = XGetPixel(image, x, y);
            if (visual->c_class == TrueColor) {
                out.rgb.push_back(static_cast<uint8_t>(channel_of(pixel, visual->red_mask)));
                out.rgb.push_back(static_cast<uint8_t>(channel_of(pixel, visual->green_mask)));
                out.rgb.push_back(static_cast<uint8_t>(channel_of(pixel, visual->blue_mask)));
                continue;
            }
            auto it = colormap.find(pixel);
            if (it == colormap.end()) {
                XColor c{};
                c.pixel = pixel;
                XQueryColor(display, attributes.colormap, &c);
                it = colormap.emplace(pixel, c).first;
            }
            for (unsigned short v : {it->second.red, it->second.green, it->second.blue})
                out.rgb.push_back(static_cast<uint8_t>(std::lround(v * 255.0 / 65535)));
        }
    }
    XDestroyImage(image);
    return out;
}

bool write_raw(const std::string& path, const Image& image) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(image.rgb.data(), 1, image.rgb.size(), f) == image.rgb.size();
    return std::fclose(f) == 0 && ok;
}

// Draws the example data as segwatch would on the server, then writes what
// the window shows to shown_path and the capture of it to png_path.
int render_case(const std::string& server, const Look& look, const std::string& shown_path,
                const std::string& png_path) {
    std::vector<std::string> args = {"segwatch"};
    if (look.theme) args.insert(args.end(), {"--theme", look.theme});
    if (testenv::parse_segwatch_words(args) != ParseOutcome::proceed) return 10;

    Display* display = XOpenDisplay(server.c_str());
    if (!display) return 11;
    const Window window = testenv::show_main_window(display, 0);
    show_example_data();
    redraw_all();
    XSync(display, False);

    const Image shown = window_colours(display, window);
    if (shown.rgb.size() != static_cast<size_t>(window_w) * window_h * 3) return 12;
    if (!write_raw(shown_path, shown)) return 13;
    std::string error;
    if (!capture_window(display, window, 0, 0, png_path, error)) {
        std::fprintf(stderr, "capture: %s\n", error.c_str());
        return 14;
    }
    XCloseDisplay(display);
    return 0;
}

// --- in the test -------------------------------------------------------

bool read_raw(const std::string& path, Image& image) {
    std::string bytes = testenv::read_file(path);
    if (bytes.size() != static_cast<size_t>(window_w) * window_h * 3) return false;
    image.width = window_w;
    image.height = window_h;
    image.rgb.assign(bytes.begin(), bytes.end());
    return true;
}

bool read_png(const std::string& path, Image& image) {
    return testenv::decode_png(path, image.width, image.height, image.rgb);
}

// Empty when every channel of got lies within tolerance of want, else the
// count of pixels beyond it and the first of them.
std::string compare(const Image& want, const Image& got, int tolerance = 0) {
    if (want.width != got.width || want.height != got.height)
        return "size " + std::to_string(got.width) + "x" + std::to_string(got.height) +
               " instead of " + std::to_string(want.width) + "x" + std::to_string(want.height);
    long differing = 0;
    std::string first;
    for (size_t p = 0; p * 3 < want.rgb.size(); ++p) {
        const uint8_t* w = &want.rgb[p * 3];
        const uint8_t* g = &got.rgb[p * 3];
        bool close = true;
        for (int c = 0; c < 3; ++c)
            close = close && std::abs(int(w[c]) - int(g[c])) <= tolerance;
        if (close) continue;
        if (differing++ == 0) {
            char buf[128];
            std::snprintf(buf, sizeof buf, "first at (%d, %d): %d,%d,%d instead of %d,%d,%d",
                          int(p % want.width), int(p / want.width), g[0], g[1], g[2], w[0], w[1],
                          w[2]);
            first = buf;
        }
    }
    if (differing == 0) return std::string();
    return std::to_string(differing) + " pixels differ, " + first;
}

struct Pictures {
    Image shown;     // the window, decoded through its visual
    Image captured;  // the PNG
};

class ScreenDepths : public testing::Test {
protected:
    static void SetUpTestSuite() {
        for (const Screen& s : screens) {
            std::vector<std::string> options;
            if (s.visual_option) options = {"-cc", s.visual_option};
            servers[s.name] = testenv::start_xvfb("1280x1024x" + std::to_string(s.depth), options);
        }
    }
    static void TearDownTestSuite() {
        for (auto& [name, server] : servers)
            testenv::stop_xvfb(server);
        servers.clear();
    }

    // Runs render_case in a child; its exit status (or -1 when it died or hung).
    static int run_child(const std::string& server, const Look& look, const std::string& shown,
                         const std::string& png) {
        std::fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            // The console lines of the monitor are not wanted here.
            int devnull = open("/dev/null", O_WRONLY);
            dup2(devnull, 1);
            int status = render_case(server, look, shown, png);
            std::fflush(nullptr);
            _exit(status);
        }
        if (pid < 0) return -1;
        int status = 0;
        bool done =
            testenv::wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 180.0, 0.02);
        if (!done) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    static bool draw(const std::string& screen, const Look& look, Pictures& out) {
        const testenv::XServer& server = servers[screen];
        if (server.pid <= 0) {
            ADD_FAILURE() << "no " << screen << " server";
            return false;
        }
        const std::string dir = testenv::make_temp_dir();
        const std::string shown = dir + "/shown.rgb", png = dir + "/captured.png";
        const int status = run_child(server.name, look, shown, png);
        if (status != 0) {
            ADD_FAILURE() << "child status " << status;
            return false;
        }
        bool ok = read_raw(shown, out.shown);
        if (!ok) ADD_FAILURE() << "no window picture";
        if (!read_png(png, out.captured)) {
            ADD_FAILURE() << "the PNG does not decode";
            ok = false;
        }
        return ok;
    }

    static std::map<std::string, testenv::XServer> servers;
};

std::map<std::string, testenv::XServer> ScreenDepths::servers;

TEST_F(ScreenDepths, ServersGiveTheVisualsTheTableExpects) {
    for (const Screen& s : screens) {
        SCOPED_TRACE(s.name);
        ASSERT_GT(servers[s.name].pid, 0);
        Display* display = XOpenDisplay(servers[s.name].name.c_str());
        ASSERT_NE(display, nullptr);
        EXPECT_EQ(DefaultDepth(display, DefaultScreen(display)), s.depth);
        EXPECT_EQ(DefaultVisual(display, DefaultScreen(display))->c_class, s.visual_class);
        XCloseDisplay(display);
    }
}

// The PNG holds exactly the colours the window shows, on every screen.
TEST_F(ScreenDepths, CaptureHoldsTheColoursTheWindowShows) {
    for (const Look& look : looks) {
        for (const Screen& s : screens) {
            SCOPED_TRACE(std::string(look.name) + " on the " + s.name + " screen");
            Pictures p;
            if (!draw(s.name, look, p)) continue;
            EXPECT_EQ(compare(p.shown, p.captured), "");
        }
    }
}

// A screen that holds every 8-bit colour exactly shows the 24-bit picture;
// a narrower one shows it to within half a step of its narrowest channel.
// Below 24 bits the themed look is drawn with plain shapes, so only the
// plain look compares there.
TEST_F(ScreenDepths, DeepAndNarrowScreensShowTheTwentyFourBitPicture) {
    struct Case {
        const char* screen;
        const Look* look;
        int tolerance;
    };
    const Case cases[] = {
        {"30-bit", &looks[0], 0},
        {"30-bit", &looks[1], 0},
        {"16-bit", &looks[0], 4},  // 5 bits: steps of 255 / 31
        {"8-bit", &looks[0], 0},   // the plain look's few colours all find a cell
        {"24-bit direct colour", &looks[0], 0},
    };
    std::map<std::string, Pictures> reference;
    for (const Look& look : looks) {
        Pictures p;
        if (draw("24-bit", look, p)) reference[look.name] = p;
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.look->name) + " on the " + c.screen + " screen");
        auto want = reference.find(c.look->name);
        if (want == reference.end()) continue;
        Pictures p;
        if (!draw(c.screen, *c.look, p)) continue;
        EXPECT_EQ(compare(want->second.shown, p.shown, c.tolerance), "") << "the window";
        EXPECT_EQ(compare(want->second.captured, p.captured, c.tolerance), "") << "the PNG";
    }
}

}  // namespace

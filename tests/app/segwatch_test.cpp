// The built program driven as a user would: pointer and keys through the
// server, the console read back, pixels read from the window.
#include <gtest/gtest.h>

#include "support/harness.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "frame/themes.h"

namespace {

using testenv::Pixel;
using testenv::SegwatchProcess;

const char* const title = "segwatch - deskware";
const char* const font_name = "-misc-fixed-medium-r-normal--13-*";

// Without a window manager the window sits where it asked to be; its
// inside begins after the one-pixel border.
constexpr int origin = 21;

// Points inside the widgets, in window coordinates.
constexpr int buttons_y = 562;
constexpr int refresh_x = 80, stop_x = 220, example_x = 390;
constexpr int face_y = 550;  // on a button face, clear of caption and focus ring
constexpr int graph_x = 500, graph_y = 180;
constexpr int empty_x = 700, empty_y = 560;
constexpr int list_x = 100;
// Below the last row the list can draw: only its background shows there.
constexpr int list_gap_x = 600, list_gap_y = 525;

constexpr unsigned long white = 0xFFFFFF;
constexpr unsigned long ink = 0x141414;  // the default style's text colour

const Pixel face_colour{225, 225, 225};
const Pixel pressed_face_colour{120, 120, 120};

class Segwatch : public testing::Test {
protected:
    void SetUp() override {
        dpy = testenv::open_test_display();
        ASSERT_NE(dpy, nullptr);
    }
    void TearDown() override {
        proc.reset();
        // The next program's window must not be confused with this one's.
        if (dpy) {
            testenv::settle_until([&] { return !find_window(); });
            XCloseDisplay(dpy);
        }
    }

    Window find_window() { return testenv::find_window(dpy, title); }

    // Starts segwatch and waits for its window and its first console line.
    void start(const std::vector<std::string>& args = {}, testenv::RunOptions opts = {}) {
        proc = std::make_unique<SegwatchProcess>(args, opts);
        win = testenv::wait_for_window(dpy, title);
        ASSERT_NE(win, 0u) << proc->err();
        ASSERT_TRUE(proc->wait_for_out("established connections\n")) << proc->err();
    }

    void click(int x, int y) { testenv::click(dpy, origin + x, origin + y); }
    void move(int x, int y) { testenv::move_pointer(dpy, origin + x, origin + y); }
    Pixel pixel(int x, int y) { return testenv::read_pixel(dpy, win, x, y); }
    bool pixel_becomes(int x, int y, const Pixel& want) {
        return testenv::wait_until([&] { return pixel(x, y) == want; });
    }
    std::vector<unsigned long> area(int x, int y, int w, int h) {
        return testenv::read_area(dpy, win, x, y, w, h);
    }

    // What a w x h area holds when it shows text at (text_x, baseline) in the
    // default style's font and colour on white: drawn by the test itself.
    std::vector<unsigned long> expected_text(int w, int h, int text_x, int baseline,
                                             const std::string& text) {
        XFontStruct* font = XLoadQueryFont(dpy, font_name);
        EXPECT_NE(font, nullptr);
        Window root = DefaultRootWindow(dpy);
        Pixmap pm = XCreatePixmap(dpy, root, static_cast<unsigned>(w), static_cast<unsigned>(h),
                                  static_cast<unsigned>(DefaultDepth(dpy, DefaultScreen(dpy))));
        GC gc = XCreateGC(dpy, pm, 0, nullptr);
        XSetForeground(dpy, gc, white);
        XFillRectangle(dpy, pm, gc, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h));
        if (font) {
            XSetFont(dpy, gc, font->fid);
            XSetForeground(dpy, gc, ink);
            XDrawString(dpy, pm, gc, text_x, baseline, text.c_str(), static_cast<int>(text.size()));
        }
        std::vector<unsigned long> px = testenv::read_area(dpy, pm, 0, 0, w, h);
        XFreeGC(dpy, gc);
        XFreePixmap(dpy, pm);
        if (font) XFreeFont(dpy, font);
        return px;
    }

    // A one-line label of the layout (920 wide at x 20) showing text, left aligned
    // and vertically centred as the plain look draws it.
    std::vector<unsigned long> expected_label(int height, const std::string& text) {
        XFontStruct* font = XLoadQueryFont(dpy, font_name);
        if (!font) return {};
        int line = font->ascent + font->descent + 2;
        int baseline = (height - line) / 2 + font->ascent;
        XFreeFont(dpy, font);
        return expected_text(920, height, 2, baseline, text);
    }
    bool status_shows(const std::string& text) {
        auto want = expected_label(26, text);
        return testenv::wait_until([&] { return area(20, 40, 920, 26) == want; });
    }
    bool summary_shows(const std::string& text) {
        auto want = expected_label(28, text);
        return testenv::wait_until([&] { return area(20, 600, 920, 28) == want; });
    }

    // Holding the Stop button shows its pressed face only once every earlier
    // event has been handled; releasing it does nothing while not watching.
    void hold_stop_until_redrawn() {
        move(stop_x, face_y);
        testenv::press_button(dpy, Button1);
        EXPECT_TRUE(pixel_becomes(stop_x, face_y, pressed_face_colour));
        testenv::release_button(dpy, Button1);
        EXPECT_TRUE(pixel_becomes(stop_x, face_y, face_colour));
    }

    Display* dpy = nullptr;
    Window win = 0;
    std::unique_ptr<SegwatchProcess> proc;
};

TEST_F(Segwatch, PrintsTheBaselineThenASampleEveryIdleSecond) {
    start();
    ASSERT_TRUE(proc->wait_for_out("[1] retrans")) << proc->out();
    std::string out = proc->out();
    std::regex first("TCP retransmits: [0-9]+ total so far, [0-9]+ established connections\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, first)) << out;
    EXPECT_EQ(m.position(0), 0);
    std::regex sample_line(
        "\\[0\\] retrans +[0-9]+\\.[0-9]{2}/s  out +[0-9]+\\.[0-9]{2}/s  share +[0-9]+\\.[0-9]{2}% "
        " "
        "total [0-9]+ \\|[#-]{30}\\|\n");
    std::string rest = m.suffix();
    EXPECT_TRUE(std::regex_search(rest, m, sample_line)) << out;
    EXPECT_EQ(m.position(0), 0) << out;
    EXPECT_EQ(proc->err(), "");
}

// A sample needs a whole idle second: about three seconds of watching give
// two to four sample lines. Line n cannot come before n + 1 seconds have
// passed since the start, so a slow machine only ever sees fewer lines; a
// loop that samples without waiting shows thousands at once.
TEST_F(Segwatch, SamplesOncePerIdleSecond) {
    const auto now = [] {
        using namespace std::chrono;
        return duration<double>(steady_clock::now().time_since_epoch()).count();
    };
    const auto sample_lines = [&] { return testenv::count_of(proc->out(), "] retrans "); };
    const double began = now();
    start();
    ASSERT_TRUE(proc->wait_for_out("[0] retrans", 60)) << proc->out();
    const double first = now();
    EXPECT_TRUE(testenv::wait_until(
        [&] { return sample_lines() > 4 || (now() - first >= 3 && sample_lines() >= 2); }, 60))
        << "no second sample line within a minute: " << proc->out();
    const int lines = sample_lines();
    const double elapsed = now() - began;
    EXPECT_GE(lines, 2);
    EXPECT_LE(lines, elapsed) << lines << " sample lines in " << elapsed << " s";
}

TEST_F(Segwatch, ExampleDataPrintsTheSyntheticRunAndFillsTheWindow) {
    start();
    click(example_x, buttons_y);
    ASSERT_TRUE(proc->wait_for_out("example: ok")) << proc->out();
    const std::string expected =
        "TCP retransmits: 12000 total so far, 2 established connections\n"
        "[0] retrans     0.50/s  out    120.00/s  share  0.83%  total 12001 "
        "|###############---------------|\n"
        "[1] retrans     2.00/s  out    180.00/s  share  1.11%  total 12003 "
        "|##############################|\n"
        "[2] retrans     8.50/s  out    250.00/s  share  3.60%  total 12012 "
        "|##############################|\n"
        "[3] retrans    25.00/s  out    320.00/s  share  7.81%  total 12037 "
        "|##############################|\n"
        "[4] retrans    60.00/s  out    410.00/s  share 14.63%  total 12097 "
        "|##############################|\n"
        "[5] retrans    15.00/s  out    300.00/s  share  5.00%  total 12112 "
        "|########----------------------|\n"
        "[6] retrans     3.00/s  out    200.00/s  share  1.50%  total 12115 "
        "|##----------------------------|\n"
        "[7] retrans     0.80/s  out    150.00/s  share  0.67%  total 12116 "
        "|------------------------------|\n"
        "peak 60.00 retrans/s, 116 retransmits during run\n"
        "example: ok (8 samples, synthetic retrans sequence)\n";
    ASSERT_TRUE(proc->wait_for_out(expected.substr(expected.size() - 20)));
    std::string out = proc->out();
    size_t at = out.find("TCP retransmits: 12000 total so far");
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_EQ(out.substr(at), expected);

    EXPECT_TRUE(status_shows("segwatch (mock data)"));
    EXPECT_TRUE(summary_shows("mock: 8 samples; peak 60.00 retrans/s, 116 retransmits"));
    // The SHARE% cell of sample 4: the row below the header, between its separators.
    XFontStruct* font = XLoadQueryFont(dpy, font_name);
    ASSERT_NE(font, nullptr);
    int baseline = (18 + font->ascent - font->descent) / 2;
    XFreeFont(dpy, font);
    // The row's first pixel line is the separator of the row above.
    auto want = expected_text(90, 17, 5, baseline - 1, "14.63");
    int cell_x = 20 + 2 + 80 + 110 + 110, cell_y = 300 + 20 + 4 * 18 + 2 + 1;
    EXPECT_TRUE(testenv::wait_until([&] { return area(cell_x, cell_y, 90, 17) == want; }));
    // No ninth row.
    auto empty = expected_text(900, 17, 0, 0, "");
    EXPECT_TRUE(area(30, 300 + 20 + 8 * 18 + 2 + 1, 900, 17) == empty) << "a ninth row";
}

TEST_F(Segwatch, StopPrintsItsSummaryOnce) {
    start();
    click(stop_x, buttons_y);
    ASSERT_TRUE(proc->wait_for_out("segwatch: stopped after ")) << proc->out();
    ASSERT_TRUE(proc->wait_for_out(" retransmits\n", 20, 1));
    std::string out = proc->out();
    size_t at = out.find("segwatch: stopped after ");
    std::string summary = out.substr(at, out.find('\n', at) - at);
    EXPECT_TRUE(std::regex_match(
        summary, std::regex("segwatch: stopped after [0-9]+ samples; peak [0-9]+\\.[0-9]{2} "
                            "retrans/s, [0-9]+ retransmits")))
        << summary;
    EXPECT_TRUE(status_shows("stopped"));
    EXPECT_TRUE(summary_shows(summary));

    click(stop_x, buttons_y);
    // Anything after the second Stop shows that it was handled.
    click(example_x, buttons_y);
    ASSERT_TRUE(proc->wait_for_out("example: ok"));
    EXPECT_EQ(testenv::count_of(proc->out(), "segwatch: stopped after "), 1);
}

TEST_F(Segwatch, RefreshRestartsAtSampleZero) {
    start();
    ASSERT_TRUE(proc->wait_for_out("[1] retrans")) << proc->out();
    click(refresh_x, buttons_y);
    ASSERT_TRUE(proc->wait_for_out("established connections\n", 20, 2));
    ASSERT_TRUE(proc->wait_for_out("[0] retrans", 20, 2)) << proc->out();
    std::string out = proc->out();
    size_t second =
        out.find("established connections\n", out.find("established connections\n") + 1);
    std::string after = out.substr(second + std::string("established connections\n").size());
    EXPECT_EQ(after.rfind("[0] retrans", 0), 0u) << out;
}

TEST_F(Segwatch, PlusZoomsOnlyAfterAClickIntoTheGraph) {
    start();
    click(example_x, buttons_y);
    ASSERT_TRUE(proc->wait_for_out("example: ok"));
    ASSERT_TRUE(summary_shows("mock: 8 samples; peak 60.00 retrans/s, 116 retransmits"));
    auto before = area(20, 70, 920, 220);

    testenv::press_key(dpy, XK_plus);
    hold_stop_until_redrawn();
    EXPECT_TRUE(area(20, 70, 920, 220) == before) << "+ changed an unfocused graph";

    click(graph_x, graph_y);
    // Off the plot again, so no crosshair: a click alone leaves the graph as it was.
    hold_stop_until_redrawn();
    EXPECT_TRUE(area(20, 70, 920, 220) == before) << "a click changed the graph";

    testenv::press_key(dpy, XK_plus);
    EXPECT_TRUE(testenv::wait_until([&] { return area(20, 70, 920, 220) != before; }));
}

TEST_F(Segwatch, PressMoveOffAndReleaseRunsNothing) {
    start();
    click(example_x, buttons_y);
    ASSERT_TRUE(proc->wait_for_out("example: ok"));
    move(refresh_x, face_y);
    testenv::press_button(dpy, Button1);
    ASSERT_TRUE(pixel_becomes(refresh_x, face_y, pressed_face_colour));
    move(empty_x, empty_y);
    testenv::release_button(dpy, Button1);
    EXPECT_TRUE(pixel_becomes(refresh_x, face_y, face_colour));
    click(example_x, buttons_y);
    ASSERT_TRUE(proc->wait_for_out("example: ok", 20, 2));
    // The start-up refresh and two example runs: no Refresh in between.
    EXPECT_EQ(testenv::count_of(proc->out(), "established connections\n"), 3) << proc->out();
}

// Pixels outside every widget's rectangle (right and bottom edges included,
// where the plain borders lie) that are not the white background.
int marks_outside_the_widgets(const std::vector<unsigned long>& window) {
    struct Box {
        int left, top, width, height;
    } widgets[] = {{20, 12, 920, 26},   {20, 40, 920, 26},  {20, 70, 920, 220},
                   {20, 300, 920, 230}, {20, 545, 120, 34}, {160, 545, 120, 34},
                   {300, 545, 180, 34}, {20, 600, 920, 28}};
    int marks = 0;
    for (int y = 0; y < 680; ++y) {
        for (int x = 0; x < 960; ++x) {
            bool inside = false;
            for (const Box& b : widgets)
                inside = inside || (x >= b.left && x <= b.left + b.width && y >= b.top &&
                                    y <= b.top + b.height);
            if (!inside && window[static_cast<size_t>(y * 960 + x)] != white) ++marks;
        }
    }
    return marks;
}

TEST_F(Segwatch, ZoomPanAndResetLeaveNothingOutsideTheWidgets) {
    // A step is a wheel turn at a point of the graph or a key.
    struct Step {
        unsigned wheel;
        int x;
        unsigned long key;
    };
    const Step middle_up{4, 500, 0}, left_end_up{4, 77, 0}, right{0, 0, XK_Right},
        left{0, 0, XK_Left}, reset{0, 0, XK_r};
    struct Case {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"zoom in the middle, pan right, right, left, reset",
         {middle_up, right, right, left, reset}},
        {"zoom twice at the left end, pan right, right, reset",
         {left_end_up, left_end_up, right, right, reset}},
    };
    start();
    click(example_x, buttons_y);
    ASSERT_TRUE(proc->wait_for_out("example: ok"));
    ASSERT_TRUE(summary_shows("mock: 8 samples; peak 60.00 retrans/s, 116 retransmits"));
    click(graph_x, graph_y);  // focus for the keys
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const Step& step : c.steps) {
            if (step.wheel) {
                testenv::click(dpy, origin + step.x, origin + graph_y, step.wheel);
            } else {
                testenv::press_key(dpy, step.key);
            }
            hold_stop_until_redrawn();
            EXPECT_EQ(marks_outside_the_widgets(area(0, 0, 960, 680)), 0)
                << "after step " << (&step - c.steps.data());
        }
    }
}

TEST_F(Segwatch, CrosshairGoesWhenThePointerLeavesTheWindow) {
    start();
    click(example_x, buttons_y);
    ASSERT_TRUE(proc->wait_for_out("example: ok"));
    ASSERT_TRUE(summary_shows("mock: 8 samples; peak 60.00 retrans/s, 116 retransmits"));
    move(empty_x, empty_y);
    hold_stop_until_redrawn();
    const auto steady = area(20, 70, 921, 221);

    move(graph_x, graph_y);
    ASSERT_TRUE(testenv::wait_until([&] { return area(20, 70, 921, 221) != steady; }))
        << "no crosshair over the plot";
    // Straight out of the window from the plot: no motion event outside the plot first.
    testenv::move_pointer(dpy, 1200, origin + graph_y);
    EXPECT_TRUE(testenv::wait_until([&] { return area(20, 70, 921, 221) == steady; }))
        << "the crosshair stays after the pointer left";
}

TEST_F(Segwatch, SelectedRowStandsOutInEveryTheme) {
    // Rows 2 to 4 of the example data from right of the bar text to the rows'
    // right end, below the separator above each: the selected row 3 against
    // its neighbours, which must look alike.
    auto strip = [&](int row) { return area(740, 322 + 18 * row + 1, 198, 17); };
    for (int i = 0; i < theme_count; ++i) {
        const Theme& theme = theme_catalogue[i];
        SCOPED_TRACE(theme.id);
        start({"--theme", theme.id});
        click(example_x, buttons_y);
        ASSERT_TRUE(proc->wait_for_out("example: ok"));
        click(list_x, 322 + 18 * 3 + 8);
        // The themed faces differ, so the click's redraw is awaited by its result.
        auto stands_out = [&] {
            const auto above = strip(2), selected = strip(3), below = strip(4);
            int differing = 0;
            for (size_t k = 0; k < selected.size(); ++k)
                differing += selected[k] != below[k];
            return above == below && differing >= 198;
        };
        EXPECT_TRUE(testenv::wait_until(stands_out)) << "the selected row looks like the others";
        proc.reset();
        ASSERT_TRUE(testenv::wait_until([&] { return !find_window(); }));
    }
}

TEST_F(Segwatch, CloseRequestEndsWithStatusZero) {
    start();
    testenv::send_delete_window(dpy, win);
    ASSERT_TRUE(proc->wait_exit());
    EXPECT_EQ(proc->term_signal(), 0);
    EXPECT_EQ(proc->status(), 0);
}

TEST_F(Segwatch, SigintWithoutLoggingEndsByTheSignal) {
    start();
    proc->send_signal(SIGINT);
    ASSERT_TRUE(proc->wait_exit());
    EXPECT_EQ(proc->term_signal(), SIGINT);
}

TEST_F(Segwatch, BackgroundIsWhiteWithoutATheme) {
    start();
    EXPECT_EQ(pixel(5, 5), (Pixel{255, 255, 255}));
    EXPECT_EQ(pixel(950, 670), (Pixel{255, 255, 255}));
    EXPECT_TRUE(pixel_becomes(list_gap_x, list_gap_y, Pixel{255, 255, 255}))
        << pixel(list_gap_x, list_gap_y);
    // Until the first idle second has passed.
    EXPECT_TRUE(status_shows("watching live..."));
}

TEST_F(Segwatch, BackgroundIsPaletteSlotZeroWithATheme) {
    for (const Theme* theme : {&theme_catalogue[0], &theme_catalogue[theme_count - 1]}) {
        start({"--theme", theme->id});
        const ThemeColour& c = theme->palette[0];
        EXPECT_EQ(pixel(5, 5), (Pixel{c.r, c.g, c.b})) << theme->id;
        const ThemeColour& surface = theme->palette[2];
        EXPECT_TRUE(pixel_becomes(list_gap_x, list_gap_y, Pixel{surface.r, surface.g, surface.b}))
            << theme->id << " " << pixel(list_gap_x, list_gap_y);
        proc.reset();
        ASSERT_TRUE(testenv::wait_until([&] { return !find_window(); }));
    }
}

TEST_F(Segwatch, WindowTakesItsGeometry) {
    ASSERT_NO_FATAL_FAILURE(start({"--geometry", "800x600"}));
    XWindowAttributes wa;
    ASSERT_TRUE(XGetWindowAttributes(dpy, win, &wa));
    EXPECT_EQ(wa.x, 20);
    EXPECT_EQ(wa.y, 20);
    EXPECT_EQ(wa.width, 800);
    EXPECT_EQ(wa.height, 600);
    EXPECT_EQ(wa.border_width, 1);
}

TEST(SegwatchScreen, FullscreenFillsTheScreenInsideItsBorder) {
    testenv::XServer server = testenv::start_xvfb("800x600x24");
    ASSERT_GT(server.pid, 0);
    Display* dpy = XOpenDisplay(server.name.c_str());
    ASSERT_NE(dpy, nullptr);
    testenv::RunOptions opts;
    opts.env = {{"DISPLAY", server.name}};
    {
        SegwatchProcess proc({"--fullscreen", "--geometry", "400x300"}, opts);
        Window win = testenv::wait_for_window(dpy, title);
        ASSERT_NE(win, 0u) << proc.err();
        XWindowAttributes wa;
        ASSERT_TRUE(XGetWindowAttributes(dpy, win, &wa));
        EXPECT_EQ(wa.x, 0);
        EXPECT_EQ(wa.y, 0);
        EXPECT_EQ(wa.width, 798);
        EXPECT_EQ(wa.height, 598);
    }
    XCloseDisplay(dpy);
    testenv::stop_xvfb(server);
}

TEST(SegwatchStart, NoDisplayIsStatusOne) {
    testenv::RunOptions opts;
    opts.env = {{"DISPLAY", ":9999"}};
    testenv::RunResult r = testenv::run_segwatch({}, opts);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "segwatch: cannot open display\n");
    EXPECT_EQ(r.out, "");
}

TEST_F(Segwatch, LoggingRunsAlongsideAndClosingStillEndsWithStatusZero) {
    std::string dir = testenv::make_temp_dir();
    std::string log = dir + "/run/log.csv";
    start({"--logging", log, "--interval", "0.2"});
    ASSERT_TRUE(testenv::wait_until([&] {
        return testenv::count_of(testenv::read_file(log), ",segwatch,sample,") >= 2;
    })) << testenv::read_file(log)
        << proc->err();
    EXPECT_EQ(testenv::read_file(log).rfind("timestamp,app,event,rx_bytes,tx_bytes\n", 0), 0u);
    testenv::send_delete_window(dpy, win);
    ASSERT_TRUE(proc->wait_exit());
    EXPECT_EQ(proc->term_signal(), 0);
    EXPECT_EQ(proc->status(), 0);
    std::string all = testenv::read_file(log);
    ASSERT_GE(all.size(), 1u);
    std::string last = all.substr(all.rfind('\n', all.size() - 2) + 1);
    EXPECT_TRUE(std::regex_match(last, std::regex("[0-9T:Z-]+,segwatch,shutdown,,\n"))) << all;
}

TEST(SegwatchStart, ScreenshotAloneStartsTheServicesAndEnds) {
    std::string path = testenv::make_temp_dir() + "/shot.png";
    testenv::RunResult r = testenv::run_segwatch({"--screenshot", path});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "screenshot written to " + path + "\n");
    EXPECT_EQ(testenv::read_file(path).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
}

}  // namespace

// The details window of the real binary, driven through the server: the key
// d in the main window, its ways of closing, its names, its theme, and what
// it costs while open and closed.
#include <gtest/gtest.h>

#include "support/harness.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/monitor.h"
#include "app/app_windows_test.h"
#include "app/x_properties.h"
#include "frame/themes.h"

namespace {

using apptest::details_title;
using apptest::expected_label;
using apptest::main_title;

// Root coordinates: on the main window clear of the details window (at 60,
// 60 with its border), and on the details window.
constexpr int main_x = 40, main_y = 400;
constexpr int details_x = 700, details_y = 300;

using apptest::above;
using apptest::property_text;
using apptest::stacking;

// What the process holds: its threads, and its descriptors by what they are.
struct Holdings {
    int threads = 0, sockets = 0, netstat = 0;
};

// A snapshot from /proc, where each entry of task is a thread and each entry of fd a link naming
// what is open. A directory that cannot be opened leaves its counts at 0.
Holdings holdings(pid_t pid) {
    Holdings h;
    const std::string base = "/proc/" + std::to_string(pid);
    if (DIR* d = opendir((base + "/task").c_str())) {
        while (dirent* e = readdir(d))
            h.threads += e->d_name[0] != '.';
        closedir(d);
    }
    if (DIR* d = opendir((base + "/fd").c_str())) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            char target[4096];
            // readlink does not end the text with a zero byte, so the string below is made from
            // the returned length.
            const ssize_t n = readlink((base + "/fd/" + e->d_name).c_str(), target, sizeof target);
            // A descriptor can be closed between the listing and this call; it is then left out.
            if (n <= 0) continue;
            const std::string t(target, static_cast<size_t>(n));
            h.sockets += t.rfind("socket:", 0) == 0;
            // Only the last 12 characters, the length of "/net/netstat", are compared, because
            // /proc/net leads through the process's own directory and the full path contains its
            // number.
            h.netstat += t.size() >= 12 && t.compare(t.size() - 12, 12, "/net/netstat") == 0;
        }
        closedir(d);
    }
    return h;
}

class DetailsWindow : public apptest::AppWindowsTest {
protected:
    void key_in_main(unsigned long keysym) { key_at(main_x, main_y, keysym); }
    void key_in_details(unsigned long keysym) { key_at(details_x, details_y, keysym); }
    Window open_details() { return open_by_key(main_x, main_y, XK_d, details_title); }
    testing::AssertionResult closed_alone() { return AppWindowsTest::closed_alone(details_title); }
};

TEST_F(DetailsWindow, EachWayOfClosingClosesItAloneAndItOpensAgain) {
    start();
    struct Way {
        const char* name;
        unsigned long keysym;  // 0: the window manager's close
    };
    // All three run in one process, so each turn after the first also shows that the window opens
    // again after the previous way of closing it.
    const Way ways[] = {{"d", XK_d}, {"Escape", XK_Escape}, {"WM_DELETE_WINDOW", 0}};
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        const Window w = open_details();
        ASSERT_NE(w, 0u);
        // Checked with the window open and again after closing it, since either could hold up the
        // main window's sampling.
        ASSERT_TRUE(samples_go_on());
        if (way.keysym)
            key_in_details(way.keysym);
        else
            testenv::send_delete_window(dpy, w);
        EXPECT_TRUE(closed_alone());
        EXPECT_TRUE(samples_go_on());
    }
    EXPECT_EQ(proc->err(), "");
}

// Events sent straight to a window, as a window manager or a quick user
// queues them: all of them reach the program in one flush.
void send_key(Display* dpy, Window w, unsigned long keysym) {
    XEvent ev{};
    ev.xkey.type = KeyPress;
    ev.xkey.window = w;
    ev.xkey.root = DefaultRootWindow(dpy);
    ev.xkey.same_screen = True;
    ev.xkey.keycode = XKeysymToKeycode(dpy, keysym);
    XSendEvent(dpy, w, False, NoEventMask, &ev);
}

void send_click(Display* dpy, Window w, int x, int y) {
    for (int type : {ButtonPress, ButtonRelease}) {
        XEvent ev{};
        ev.xbutton.type = type;
        ev.xbutton.window = w;
        ev.xbutton.root = DefaultRootWindow(dpy);
        ev.xbutton.same_screen = True;
        ev.xbutton.x = x;
        ev.xbutton.y = y;
        ev.xbutton.button = Button1;
        XSendEvent(dpy, w, False, NoEventMask, &ev);
    }
}

TEST_F(DetailsWindow, WhatIsQueuedForItAfterItClosesNeverReachesTheMainWindow) {
    // Within the details window where, in the main window, Stop lies.
    constexpr int stop_x = 220, stop_y = 562;
    struct Burst {
        const char* name;
        void (*send)(Display*, Window);
    };
    const Burst bursts[] = {
        {"the close request twice (a double click on the close button)",
         [](Display* dpy, Window w) {
             testenv::queue_delete_window(dpy, w);
             testenv::queue_delete_window(dpy, w);
         }},
        {"Escape, then a click",
         [](Display* dpy, Window w) {
             send_key(dpy, w, XK_Escape);
             send_click(dpy, w, stop_x, stop_y);
         }},
    };
    for (const Burst& burst : bursts) {
        SCOPED_TRACE(burst.name);
        start();
        const Window w = open_details();
        ASSERT_NE(w, 0u);
        ASSERT_TRUE(samples_go_on());
        burst.send(dpy, w);
        XSync(dpy, False);
        EXPECT_TRUE(closed_alone());
        EXPECT_TRUE(samples_go_on());
        EXPECT_EQ(testenv::count_of(proc->out(), "stopped after"), 0) << proc->out();
        EXPECT_EQ(proc->err(), "");
        proc.reset();
        ASSERT_TRUE(testenv::wait_until([&] {
            return !testenv::find_window(dpy, main_title) &&
                   !testenv::find_window(dpy, details_title);
        }));
    }
}

TEST_F(DetailsWindow, TheKeyRaisesItWhenOpenRatherThanOpeningAnother) {
    start();
    const Window w = open_details();
    ASSERT_NE(w, 0u);
    XLowerWindow(dpy, w);
    XSync(dpy, False);
    // Without waiting for the lowered order to be seen, the check after the key could pass on the
    // order from before.
    ASSERT_TRUE(testenv::wait_until([&] { return above(dpy, main_win, w); }));
    key_in_main(XK_d);
    EXPECT_TRUE(testenv::wait_until([&] { return above(dpy, w, main_win); }))
        << "d did not raise the open window";
    // Looks through all top-level windows, since finding one by its title would not reveal a
    // second.
    int titled = 0;
    for (Window top : stacking(dpy))
        titled += property_text(dpy, top, "WM_NAME") == details_title;
    EXPECT_EQ(titled, 1);
}

TEST_F(DetailsWindow, CarriesTheMainWindowsIdentityWithItsOwnTitleAndRole) {
    start();
    const Window w = open_details();
    ASSERT_NE(w, 0u);
    expect_identity(w, details_title, "details");
}

TEST_F(DetailsWindow, ACaptureShowsItsTitleAndLeavesTheMainWindowAsItWas) {
    start();
    // Stopped, so the main window holds still.
    testenv::click(dpy, 21 + 220, 21 + 562);
    ASSERT_TRUE(proc->wait_for_out("stopped after"));
    testenv::move_pointer(dpy, main_x, main_y);
    std::vector<unsigned long> main_before;
    // Still means that two readings in a row are equal. The first is compared with an empty vector
    // and cannot match, and the last one stays in main_before as the picture to compare with at
    // the end.
    ASSERT_TRUE(testenv::wait_until([&] {
        std::vector<unsigned long> now = testenv::read_area(dpy, main_win, 0, 0, 960, 680);
        const bool still = now == main_before;
        main_before = std::move(now);
        return still;
    }));

    const Window w = open_details();
    ASSERT_NE(w, 0u);
    const std::vector<unsigned long> title =
        expected_label(dpy, 1120, 22, "Why: the causes of the retransmits (the graph per second)");
    EXPECT_TRUE(
        testenv::wait_until([&] { return testenv::read_area(dpy, w, 20, 8, 1120, 22) == title; }));
    // Taken only after the title has matched, so the window has been drawn. Only pixels of exactly
    // the text colour count as ink.
    const std::vector<unsigned long> capture = testenv::read_area(dpy, w, 0, 0, 1160, 840);
    int ink = 0;
    for (unsigned long p : capture)
        ink += p == 0x141414;
    EXPECT_GT(ink, 2000) << "the tables hold no text";

    key_in_details(XK_Escape);
    ASSERT_TRUE(closed_alone());
    // Uncovered, the main window is served from its own frame.
    EXPECT_TRUE(testenv::wait_until(
        [&] { return testenv::read_area(dpy, main_win, 0, 0, 960, 680) == main_before; }));
}

struct ThemeCase {
    const char* theme;  // nullptr: the plain look
    unsigned long background, list_background, text;
};

// Packs a palette entry as 0xRRGGBB: 1, 2, 3 gives 0x010203. The name must be a known theme,
// because the result of find_theme is used without a check.
unsigned long rgb_of(const char* theme, int slot) {
    const ThemeColour c = find_theme(theme)->palette[slot];
    return (static_cast<unsigned long>(c.r) << 16) | (static_cast<unsigned long>(c.g) << 8) | c.b;
}

TEST_F(DetailsWindow, DrawsInTheChosenTheme) {
    const ThemeCase cases[] = {
        {nullptr, 0xFFFFFF, 0xFFFFFF, 0x141414},
        {"nord", rgb_of("nord", 0), rgb_of("nord", 2), rgb_of("nord", 1)},
    };
    for (const ThemeCase& c : cases) {
        SCOPED_TRACE(c.theme ? c.theme : "plain");
        std::vector<std::string> args;
        if (c.theme) args = {"--theme", c.theme};
        start(args);
        const Window w = open_details();
        ASSERT_NE(w, 0u);
        // Beside the layout, and low in the endpoints' table.
        EXPECT_TRUE(testenv::wait_until([&] {
            // The packed colour is split into its three channels to compare with a Pixel: 0xFFFFFF
            // gives 255, 255, 255.
            return testenv::read_pixel(dpy, w, 1150, 400) ==
                   testenv::Pixel{int(c.background >> 16), int(c.background >> 8 & 255),
                                  int(c.background & 255)};
        }));
        EXPECT_TRUE(testenv::wait_until([&] {
            const testenv::Pixel p = testenv::read_pixel(dpy, w, 1100, 830);
            return p == testenv::Pixel{int(c.list_background >> 16),
                                       int(c.list_background >> 8 & 255),
                                       int(c.list_background & 255)};
        })) << testenv::read_pixel(dpy, w, 1100, 830);
        // The causes' names in the theme's text colour.
        EXPECT_TRUE(testenv::wait_until([&] {
            int ink = 0;
            for (unsigned long p : testenv::read_area(dpy, w, 20, 230, 300, 150))
                ink += p == c.text;
            return ink > 200;
        }));
        // The next turn starts another process with the same titles, so this one and its windows
        // have to be gone, or start() could find the old main window.
        proc.reset();
        ASSERT_TRUE(testenv::wait_until([&] {
            return !testenv::find_window(dpy, main_title) &&
                   !testenv::find_window(dpy, details_title);
        }));
    }
}

TEST_F(DetailsWindow, ReadsNothingWhileClosedAndLetsAllGoWhenClosed) {
    start();
    ASSERT_TRUE(samples_go_on());
    const Holdings before = holdings(proc->pid());
    EXPECT_EQ(before.netstat, 0);
    // The second round is measured against the same starting values, so something left behind by
    // the first would show up.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_NE(open_details(), 0u);
        // A sanitizer's runtime may start a thread of its own with the first
        // one the program starts, so threads are counted against the open
        // window's.
        int open_threads = 0;
        EXPECT_TRUE(testenv::wait_for("the worker reading netstat", [&] {
            const Holdings h = holdings(proc->pid());
            // Written at each try, so it ends up with the count from the try that succeeded, the
            // worker included.
            open_threads = h.threads;
            return h.netstat == 1 && h.threads > before.threads;
        }));
        key_in_details(XK_d);
        ASSERT_TRUE(closed_alone());
        EXPECT_TRUE(testenv::wait_for("what the window held let go", [&] {
            const Holdings h = holdings(proc->pid());
            // Just one thread fewer than while open. If a runtime added its own, the counts might
            // go from 1 to 3 and back to 2, and a comparison with the first count would fail.
            return h.netstat == 0 && h.threads == open_threads - 1 && h.sockets == before.sockets;
        }));
        ASSERT_TRUE(samples_go_on());
        // Looked at again after one more sample, to see that the main window's sampling does not
        // open netstat or keep a further socket.
        const Holdings idle = holdings(proc->pid());
        EXPECT_EQ(idle.netstat, 0);
        EXPECT_EQ(idle.sockets, before.sockets);
    }
    EXPECT_EQ(proc->err(), "");
}

// A connection over loopback, both ends held by the test.
struct LoopbackPair {
    int listener = -1, client = -1, server = -1;
    LoopbackPair() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            listen(listener, 1) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length) != 0 ||
            connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            return;
        server = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    }
    ~LoopbackPair() {
        for (int fd : {listener, client, server})
            if (fd >= 0) close(fd);
    }
};

TEST_F(DetailsWindow, AStalledUserLookUpHoldsNeitherTheCloseNorTheQuit) {
    const LoopbackPair connection;  // an owner for the readings to look up
    ASSERT_GE(connection.server, 0);
    const std::string mark = testenv::make_temp_dir() + "/looked-up";
    testenv::RunOptions opts;
    const char* asan = std::getenv("ASAN_OPTIONS");
    opts.env = {{"LD_PRELOAD", STALLED_USER_LOOKUP},
                {"STALLED_LOOKUP_MARK", mark},
                {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0"}};
    start({}, opts);
    struct stat st;
    for (const char* way : {"Escape", "quit"}) {
        SCOPED_TRACE(way);
        ASSERT_NE(open_details(), 0u);
        // The look-up began, and never ends.
        ASSERT_TRUE(
            testenv::wait_for("a user look-up", [&] { return stat(mark.c_str(), &st) == 0; }));
        ASSERT_TRUE(samples_go_on());
        if (way == std::string("Escape")) {
            key_in_details(XK_Escape);
            EXPECT_TRUE(closed_alone());
            EXPECT_TRUE(samples_go_on());
        } else {
            testenv::send_delete_window(dpy, main_win);
            ASSERT_TRUE(proc->wait_exit());
            EXPECT_EQ(proc->status(), 0) << proc->err();
        }
    }
    EXPECT_EQ(proc->err(), "");
}

// The main window samples after each full second without input, and the
// worker's word that its reading is ready is no input: a worker whose
// readings take most of a second does not stretch the main window's.
TEST_F(DetailsWindow, TheMainWindowKeepsItsSecondWhileTheWorkerReads) {
    testenv::RunOptions opts;
    const char* asan = std::getenv("ASAN_OPTIONS");
    opts.env = {{"LD_PRELOAD", SLOW_NETLINK},
                {"SLOW_NETLINK_MS", "700"},
                {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0"}};
    start({}, opts);
    ASSERT_NE(open_details(), 0u);
    ASSERT_TRUE(samples_go_on());
    // When sample lines arrive; each wait looks every 10 ms.
    std::vector<double> arrivals;
    for (int seen = testenv::count_of(proc->out(), "] retrans "); arrivals.size() < 11;) {
        ASSERT_TRUE(testenv::wait_for(
            "a sample", [&] { return testenv::count_of(proc->out(), "] retrans ") > seen; }));
        arrivals.push_back(monotonic_seconds());
        seen = testenv::count_of(proc->out(), "] retrans ");
    }
    // A second and the sample itself on a loaded machine; restarted by each
    // reading, it is 1.7 s.
    const double mean = (arrivals.back() - arrivals.front()) / 10;
    EXPECT_LT(mean, 1.35);
    EXPECT_TRUE(testenv::find_window(dpy, details_title));
    EXPECT_EQ(proc->err(), "");
}

}  // namespace

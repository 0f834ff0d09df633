// The fleet window of the real binary, driven through the server: the key f
// in the main window, its ways of closing, its names, its theme, the line
// it shows without a server, and that it asks the network only while open.
#include <gtest/gtest.h>

#include "support/harness.h"
#include "support/prometheus_fleet.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "frame/themes.h"
#include "app/app_windows_test.h"

namespace {

using apptest::fleet_title;
using apptest::main_title;
const char* const no_server_line =
    "No Prometheus server is set: add the line prometheus_url = http://HOST:9090 to "
    "segwatch.conf, or set SEGWATCH_PROMETHEUS.";

// Root coordinates: on the main window left of the fleet window (at 80, 40),
// and on the fleet window.
constexpr int main_x = 40, main_y = 400;
constexpr int fleet_x = 700, fleet_y = 60;

class FleetWindow : public apptest::AppWindowsTest {
protected:
    // Without a server unless url is given.
    void start(const std::vector<std::string>& args = {}, const std::string& url = "") {
        testenv::RunOptions opts;
        // No settings file of the machine's user is read.
        home = testenv::make_temp_dir();
        opts.env = {{"XDG_CONFIG_HOME", home}};
        // A refresh a second: a worker left running would soon ask again.
        mkdir((home + "/segwatch").c_str(), 0700);
        testenv::write_file(home + "/segwatch/segwatch.conf", "fleet_refresh = 1\n");
        if (url.empty())
            opts.unset = {"SEGWATCH_PROMETHEUS"};
        else
            opts.env.push_back({"SEGWATCH_PROMETHEUS", url});
        AppWindowsTest::start(args, opts);
    }

    Window open_fleet() { return open_by_key(main_x, main_y, XK_f, fleet_title); }
    testing::AssertionResult closed_alone() { return AppWindowsTest::closed_alone(fleet_title); }

    std::string home;
};

TEST_F(FleetWindow, EachWayOfClosingClosesItAloneAndItOpensAgain) {
    start();
    struct Way {
        const char* name;
        unsigned long keysym;  // 0: the window manager's close
    };
    const Way ways[] = {{"f", XK_f}, {"Escape", XK_Escape}, {"WM_DELETE_WINDOW", 0}};
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        const Window w = open_fleet();
        ASSERT_NE(w, 0u);
        ASSERT_TRUE(samples_go_on());
        if (way.keysym)
            key_at(fleet_x, fleet_y, way.keysym);
        else
            testenv::send_delete_window(dpy, w);
        EXPECT_TRUE(closed_alone());
        EXPECT_TRUE(samples_go_on());
    }
    EXPECT_EQ(proc->err(), "");
}

TEST_F(FleetWindow, TheKeyRaisesItWhenOpenAndItCarriesTheProgramsIdentity) {
    start();
    const Window w = open_fleet();
    ASSERT_NE(w, 0u);
    expect_identity(w, fleet_title, "fleet");
    XLowerWindow(dpy, w);
    XSync(dpy, False);
    ASSERT_TRUE(testenv::wait_until([&] { return apptest::above(dpy, main_win, w); }));
    key_at(main_x, main_y, XK_f);
    EXPECT_TRUE(testenv::wait_until([&] { return apptest::above(dpy, w, main_win); }))
        << "f did not raise the open window";
    int titled = 0;
    for (Window top : apptest::stacking(dpy))
        titled += apptest::property_text(dpy, top, "WM_NAME") == fleet_title;
    EXPECT_EQ(titled, 1);
    EXPECT_EQ(proc->err(), "");
}

TEST_F(FleetWindow, WithoutAServerItSaysHowToSetOne) {
    start();
    const Window w = open_fleet();
    ASSERT_NE(w, 0u);
    const std::vector<unsigned long> line = apptest::expected_label(dpy, 1120, 22, no_server_line);
    EXPECT_TRUE(
        testenv::wait_until([&] { return testenv::read_area(dpy, w, 20, 20, 1120, 22) == line; }));
    EXPECT_EQ(proc->err(), "");
}

unsigned long rgb_of(const char* theme, int slot) {
    const ThemeColour c = find_theme(theme)->palette[slot];
    return (static_cast<unsigned long>(c.r) << 16) | (static_cast<unsigned long>(c.g) << 8) | c.b;
}

TEST_F(FleetWindow, DrawsInTheChosenTheme) {
    struct Case {
        const char* theme;  // nullptr: the plain look
        unsigned long background, text;
    };
    const Case cases[] = {
        {nullptr, 0xFFFFFF, 0x141414},
        {"nord", rgb_of("nord", 0), rgb_of("nord", 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.theme ? c.theme : "plain");
        std::vector<std::string> args;
        if (c.theme) args = {"--theme", c.theme};
        start(args);
        const Window w = open_fleet();
        ASSERT_NE(w, 0u);
        EXPECT_TRUE(testenv::wait_until([&] {
            return testenv::read_pixel(dpy, w, 1150, 50) ==
                   testenv::Pixel{int(c.background >> 16), int(c.background >> 8 & 255),
                                  int(c.background & 255)};
        }));
        EXPECT_TRUE(testenv::wait_until([&] {
            int ink = 0;
            for (unsigned long p : testenv::read_area(dpy, w, 20, 20, 800, 22))
                ink += p == c.text;
            return ink > 200;
        }));
        EXPECT_EQ(proc->err(), "");
        proc.reset();
        ASSERT_TRUE(testenv::wait_until([&] {
            return !testenv::find_window(dpy, main_title) &&
                   !testenv::find_window(dpy, fleet_title);
        }));
    }
}

// A server on loopback that takes connections and never answers: each
// connection is one request of the window.
struct SilentServer {
    int fd = -1;
    int port = 0;
    std::vector<int> taken;
    SilentServer() {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            listen(fd, 16) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port = ntohs(a.sin_port);
    }
    ~SilentServer() {
        for (int c : taken)
            close(c);
        if (fd >= 0) close(fd);
    }
    // The connections made since the last call.
    int take() {
        int n = 0;
        for (pollfd p{fd, POLLIN, 0}; poll(&p, 1, 0) == 1; ++n)
            taken.push_back(accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));
        return n;
    }
};

TEST_F(FleetWindow, AsksTheServerOnlyWhileOpen) {
    SilentServer server;
    ASSERT_NE(server.port, 0);
    start({}, "http://127.0.0.1:" + std::to_string(server.port));
    ASSERT_TRUE(samples_go_on());
    ASSERT_TRUE(samples_go_on());
    EXPECT_EQ(server.take(), 0) << "asked with the window closed";
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_NE(open_fleet(), 0u);
        int asked = 0;
        EXPECT_TRUE(testenv::wait_for("the window's first query", [&] {
            asked += server.take();
            return asked > 0;
        }));
        // A server that never answers holds up neither window.
        EXPECT_TRUE(samples_go_on());
        key_at(fleet_x, fleet_y, XK_Escape);
        EXPECT_TRUE(closed_alone());
        // What was asked before the close came in.
        server.take();
        // Past the request's 5 s and a refresh, when a worker still at work
        // would ask again.
        for (int s = 0; s < 7; ++s)
            ASSERT_TRUE(samples_go_on());
        EXPECT_EQ(server.take(), 0) << "asked after the window closed";
    }
    EXPECT_EQ(proc->err(), "");
}

// The program ends while the worker waits for an answer that never comes:
// at once, and cleanly, each way it can be ended (SIGTERM ends it cleanly
// while it logs).
TEST_F(FleetWindow, EndsWhileARequestIsUnderWay) {
    const struct {
        const char* name;
        int signal;  // 0: the main window's close
    } ends[] = {{"the main window's close", 0}, {"SIGTERM", SIGTERM}};
    for (const auto& end : ends) {
        SCOPED_TRACE(end.name);
        SilentServer server;
        ASSERT_NE(server.port, 0);
        const std::string log = testenv::make_temp_dir() + "/log.csv";
        std::vector<std::string> args;
        if (end.signal) args = {"--logging", log};
        start(args, "http://127.0.0.1:" + std::to_string(server.port));
        ASSERT_NE(open_fleet(), 0u);
        ASSERT_TRUE(
            testenv::wait_for("the window's first query", [&] { return server.take() > 0; }));
        if (end.signal)
            proc->send_signal(end.signal);
        else
            testenv::send_delete_window(dpy, main_win);
        ASSERT_TRUE(proc->wait_exit());
        EXPECT_EQ(proc->err(), "");
        EXPECT_EQ(proc->term_signal(), 0);
        EXPECT_EQ(proc->status(), 0);
        proc.reset();
    }
}

// Events sent straight to the window, where it lies on the screen or not.
void send_to(Display* dpy, Window w, int type, unsigned code, int x = 0, int y = 0) {
    XEvent ev{};
    ev.xkey.type = type;
    ev.xkey.window = w;
    ev.xkey.root = DefaultRootWindow(dpy);
    ev.xkey.same_screen = True;
    ev.xkey.x = x;
    ev.xkey.y = y;
    if (type == KeyPress)
        ev.xkey.keycode = XKeysymToKeycode(dpy, code);
    else
        ev.xbutton.button = code;
    XSendEvent(dpy, w, False, NoEventMask, &ev);
    XFlush(dpy);
}

TEST_F(FleetWindow, AThousandHostsScrollAndSortWhileTheMainWindowGoesOn) {
    if (const std::string why = fleet::backfill_unavailable(); !why.empty()) GTEST_SKIP() << why;
    fleet::BackfilledFleet f;
    ASSERT_TRUE(f.ok()) << f.failure();
    start({}, f.url());
    const Window w = open_fleet();
    ASSERT_NE(w, 0u);
    // The hosts' names (a refresh changes the scrapes' ages, not them),
    // and the graph.
    auto rows = [&] { return testenv::read_area(dpy, w, 22, 344, 296, 440); };
    auto graph = [&] { return testenv::read_area(dpy, w, 20, 54, 1120, 236); };
    auto inked = [](const std::vector<unsigned long>& px) {
        int ink = 0;
        for (unsigned long p : px)
            ink += p == 0x141414;
        return ink;
    };
    ASSERT_TRUE(testenv::wait_for("the rows drawn", [&] { return inked(rows()) > 3000; }));
    std::vector<unsigned long> before = rows();
    for (int i = 0; i < 4; ++i)
        send_to(dpy, w, KeyPress, XK_Page_Down);
    EXPECT_TRUE(testenv::wait_for("the rows scrolled", [&] { return rows() != before; }));
    EXPECT_TRUE(samples_go_on());
    // A click on the header of HOST.
    before = rows();
    send_to(dpy, w, ButtonPress, Button1, 40, 328);
    send_to(dpy, w, ButtonRelease, Button1, 40, 328);
    EXPECT_TRUE(testenv::wait_for("the rows sorted", [&] { return rows() != before; }));
    EXPECT_TRUE(samples_go_on());
    // The week of the selected host.
    before = graph();
    send_to(dpy, w, KeyPress, XK_7);
    EXPECT_TRUE(testenv::wait_for("the week drawn", [&] { return graph() != before; }));
    EXPECT_TRUE(samples_go_on());
    EXPECT_EQ(proc->err(), "");
}

}  // namespace

// What a window manager reads off segwatch's window when it is asked to map
// it: the test stands in for the window manager, so the window waits,
// unmapped, until every property has been read.
#include <gtest/gtest.h>

#include "support/harness.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "app/window_icon.h"

#ifndef SEGWATCH_SOURCE_DIR
#error "the tests' build passes SEGWATCH_SOURCE_DIR"
#endif

namespace {

const char* const title = "segwatch - deskware";

// A format 8 reply fills bytes and a format 32 reply fills longs, so the other vector stays empty.
// A property that is not set keeps type None and leaves both empty.
struct Property {
    Atom type = None;
    int format = 0;
    std::vector<unsigned char> bytes;  // format 8
    std::vector<unsigned long> longs;  // format 32, as Xlib hands them out
};

// Accepts any type and leaves the caller to check it. The length limit counts 32-bit units, so 1
// << 20 of them allow 4 MiB in a single call.
Property read_property(Display* dpy, Window w, const char* name) {
    Property p;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, w, XInternAtom(dpy, name, False), 0, 1 << 20, False,
                           AnyPropertyType, &type, &format, &count, &after, &data) != Success)
        return p;
    p.type = type;
    p.format = format;
    if (data && format == 8) p.bytes.assign(data, data + count);
    if (data && format == 32) {
        // Xlib widens the 32-bit items to long, sign and all.
        const unsigned long* values = reinterpret_cast<const unsigned long*>(data);
        // The mask undoes the sign: where long has 64 bits, a pixel 0xFF102030 may arrive as
        // 0xFFFFFFFFFF102030 and would not equal the icon table's value.
        for (unsigned long i = 0; i < count; ++i)
            p.longs.push_back(values[i] & 0xFFFFFFFFul);
    }
    if (data) XFree(data);
    return p;
}

// Takes the part of the window manager: map requests of top-level windows
// come to this connection and nothing is mapped until it says so.
class WindowManagerStandIn : public testing::Test {
protected:
    void SetUp() override {
        dpy = testenv::open_test_display();
        ASSERT_NE(dpy, nullptr);
        // The server grants this mask on the root window to one client at a time, so no other
        // window manager may run on the test display. XSync makes the server act on it before
        // segwatch starts; otherwise the window could be mapped directly and no MapRequest would
        // come.
        XSelectInput(dpy, DefaultRootWindow(dpy), SubstructureRedirectMask);
        XSync(dpy, False);
    }
    // GoogleTest runs this even when SetUp failed, hence the check of dpy. The process goes first
    // and its window is waited out, so that a later search by title does not find the old one.
    void TearDown() override {
        proc.reset();
        if (dpy) {
            testenv::settle_until([&] { return !testenv::find_window(dpy, title); });
            XSelectInput(dpy, DefaultRootWindow(dpy), NoEventMask);
            XCloseDisplay(dpy);
        }
    }

    // Starts segwatch and returns the window it asks to have mapped.
    Window start_and_hold(const std::vector<std::string>& args) {
        proc = std::make_unique<testenv::SegwatchProcess>(args);
        Window requested = 0;
        // The queue is drained each time and other events are dropped, since the redirect also
        // delivers configure requests. An exited process ends the wait too; the result is then 0
        // unless a request came first.
        testenv::wait_until([&] {
            while (XPending(dpy)) {
                XEvent e;
                XNextEvent(dpy, &e);
                if (e.type == MapRequest) requested = e.xmaprequest.window;
            }
            return requested != 0 || proc->exited();
        });
        return requested;
    }

    Display* dpy = nullptr;
    std::unique_ptr<testenv::SegwatchProcess> proc;
};

TEST_F(WindowManagerStandIn, FindsEveryPropertyBeforeMapping) {
    struct Case {
        std::vector<std::string> args;
        int x, y, width, height;
    };
    const int screen_w = DisplayWidth(dpy, DefaultScreen(dpy));
    const int screen_h = DisplayHeight(dpy, DefaultScreen(dpy));
    // The geometry option changes the size but not the position. Fullscreen is expected two pixels
    // short of the screen each way: 1280x1024 gives 1278x1022 at 0,0.
    const Case cases[] = {
        {{}, 20, 20, 960, 680},
        {{"--geometry", "640x480"}, 20, 20, 640, 480},
        {{"--fullscreen"}, 0, 0, screen_w - 2, screen_h - 2},
    };
    // One byte less than the array is offered, so the last zero survives and host is terminated
    // even if the name is cut short.
    char host[256] = {};
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.empty() ? std::string("no options") : c.args[0]);
        const Window w = start_and_hold(c.args);
        ASSERT_NE(w, 0u) << proc->err();
        XWindowAttributes attrs;
        ASSERT_TRUE(XGetWindowAttributes(dpy, w, &attrs));
        EXPECT_EQ(attrs.map_state, IsUnmapped);

        XClassHint class_hint{};
        ASSERT_TRUE(XGetClassHint(dpy, w, &class_hint));
        EXPECT_STREQ(class_hint.res_name, "segwatch");
        EXPECT_STREQ(class_hint.res_class, "Segwatch");
        XFree(class_hint.res_name);
        XFree(class_hint.res_class);

        char* wm_name = nullptr;
        ASSERT_TRUE(XFetchName(dpy, w, &wm_name));
        EXPECT_STREQ(wm_name, title);
        XFree(wm_name);
        const Property net_name = read_property(dpy, w, "_NET_WM_NAME");
        EXPECT_EQ(net_name.type, XInternAtom(dpy, "UTF8_STRING", False));
        EXPECT_EQ(std::string(net_name.bytes.begin(), net_name.bytes.end()), title);

        XTextProperty machine{};
        ASSERT_TRUE(XGetWMClientMachine(dpy, w, &machine));
        EXPECT_EQ(std::string(reinterpret_cast<char*>(machine.value), machine.nitems), host);
        XFree(machine.value);
        const Property pid = read_property(dpy, w, "_NET_WM_PID");
        EXPECT_EQ(pid.type, XA_CARDINAL);
        // Comparing whole vectors demands exactly one 32-bit item; a format 8 property would leave
        // longs empty and fail.
        EXPECT_EQ(pid.longs, std::vector<unsigned long>{static_cast<unsigned long>(proc->pid())});

        XSizeHints size{};
        long supplied = 0;
        ASSERT_TRUE(XGetWMNormalHints(dpy, w, &size, &supplied));
        EXPECT_EQ(size.flags & (PPosition | PSize | PMinSize), PPosition | PSize | PMinSize);
        EXPECT_EQ(size.x, c.x);
        EXPECT_EQ(size.y, c.y);
        EXPECT_EQ(size.width, c.width);
        EXPECT_EQ(size.height, c.height);
        EXPECT_EQ(size.min_width, 200);
        EXPECT_EQ(size.min_height, 150);

        XWMHints* hints = XGetWMHints(dpy, w);
        ASSERT_NE(hints, nullptr);
        EXPECT_TRUE(hints->flags & InputHint);
        EXPECT_TRUE(hints->input);
        XFree(hints);

        Atom* protocols = nullptr;
        int n_protocols = 0;
        ASSERT_TRUE(XGetWMProtocols(dpy, w, &protocols, &n_protocols));
        ASSERT_EQ(n_protocols, 1);
        EXPECT_EQ(protocols[0], XInternAtom(dpy, "WM_DELETE_WINDOW", False));
        XFree(protocols);

        // Width, height and the pixels, for each size in turn, and nothing more.
        const Property icon = read_property(dpy, w, "_NET_WM_ICON");
        EXPECT_EQ(icon.type, XA_CARDINAL);
        // Index of the next unread item. A 16 px image would take 2 + 16 * 16 = 258 items, putting
        // the next width at 258. Both bounds are asserted before indexing, as a short property
        // would otherwise be read past its end.
        size_t at = 0;
        for (const IconImage& image : window_icon_images) {
            ASSERT_LE(at + 2, icon.longs.size());
            EXPECT_EQ(icon.longs[at], static_cast<unsigned long>(image.size));
            EXPECT_EQ(icon.longs[at + 1], static_cast<unsigned long>(image.size));
            at += 2;
            const size_t n = static_cast<size_t>(image.size * image.size);
            ASSERT_LE(at + n, icon.longs.size());
            for (size_t i = 0; i < n; ++i)
                if (icon.longs[at + i] != image.argb[i]) {
                    // The first differing pixel is enough; without the break a shifted icon would
                    // report nearly all of them.
                    ADD_FAILURE() << image.size << " px icon differs at pixel " << i;
                    break;
                }
            at += n;
        }
        EXPECT_EQ(at, icon.longs.size());

        // Let it map and run; closing it ends the case.
        XMapWindow(dpy, w);
        XSync(dpy, False);
        // Waiting for this output keeps the close request from being sent before the program has
        // got that far.
        ASSERT_TRUE(proc->wait_for_out("established connections\n")) << proc->err();
        testenv::send_delete_window(dpy, w);
        ASSERT_TRUE(proc->wait_exit());
        EXPECT_EQ(proc->status(), 0);
        proc.reset();
    }
}

// A desktop's launcher ties its entry to the window by the window's class.
TEST(DesktopEntry, NamesTheWindowClass) {
    const std::string entry =
        testenv::read_file(std::string(SEGWATCH_SOURCE_DIR) + "/packaging/segwatch.desktop");
    // The newlines at both ends make this a whole-line match, so StartupWMClass=SegwatchX would
    // not pass. The value has to equal the res_class checked on the live window, capital S
    // included.
    EXPECT_NE(entry.find("\nStartupWMClass=Segwatch\n"), std::string::npos) << entry;
}

}  // namespace

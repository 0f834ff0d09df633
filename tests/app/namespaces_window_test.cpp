// The namespaces window of the real binary, driven through the server: the
// key n in the main and the details window, its ways of closing, its names,
// its theme and what it shows.
#include <gtest/gtest.h>

#include "support/harness.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <memory>
#include <string>
#include <vector>

#include "app/app_windows_test.h"
#include "app/x_properties.h"
#include "frame/themes.h"

namespace {

using apptest::above;
using apptest::property_text;

using apptest::details_title;
using apptest::main_title;
using apptest::namespaces_title;

// Root coordinates: on the main window clear of the others; on the details
// window below the namespaces window; on the namespaces window.
constexpr int main_x = 40, main_y = 400;
constexpr int details_x = 80, details_y = 850;
constexpr int namespaces_x = 1200, namespaces_y = 700;

class NamespacesWindow : public apptest::AppWindowsTest {
protected:
    Window open_from(int x, int y) { return open_by_key(x, y, XK_n, namespaces_title); }
};

TEST_F(NamespacesWindow, EachWayOfClosingClosesItAloneFromEitherWindow) {
    start();
    struct Way {
        const char* name;
        unsigned long keysym;  // 0: the window manager's close
    };
    const Way ways[] = {{"n", XK_n}, {"Escape", XK_Escape}, {"WM_DELETE_WINDOW", 0}};
    for (const bool from_details : {false, true}) {
        if (from_details) {
            key_at(main_x, main_y, XK_d);
            ASSERT_NE(testenv::wait_for_window(dpy, details_title), 0u);
        }
        for (const Way& way : ways) {
            SCOPED_TRACE(std::string(way.name) + (from_details ? " from details" : " from main"));
            const Window w =
                from_details ? open_from(details_x, details_y) : open_from(main_x, main_y);
            ASSERT_NE(w, 0u);
            ASSERT_TRUE(samples_go_on());
            if (way.keysym)
                key_at(namespaces_x, namespaces_y, way.keysym);
            else
                testenv::send_delete_window(dpy, w);
            EXPECT_TRUE(closed_alone(namespaces_title, from_details ? details_title : nullptr));
            EXPECT_TRUE(samples_go_on());
        }
    }
    EXPECT_EQ(proc->err(), "");
}

TEST_F(NamespacesWindow, TheKeyRaisesItWhenOpenRatherThanOpeningAnother) {
    start();
    const Window w = open_from(main_x, main_y);
    ASSERT_NE(w, 0u);
    XLowerWindow(dpy, w);
    XSync(dpy, False);
    ASSERT_TRUE(testenv::wait_until([&] { return above(dpy, main_win, w); }));
    key_at(main_x, main_y, XK_n);
    EXPECT_TRUE(testenv::wait_until([&] { return above(dpy, w, main_win); }))
        << "n did not raise the open window";
    int titled = 0;
    for (Window top : apptest::stacking(dpy))
        titled += property_text(dpy, top, "WM_NAME") == namespaces_title;
    EXPECT_EQ(titled, 1);
}

TEST_F(NamespacesWindow, CarriesTheMainWindowsIdentityWithItsOwnTitleAndRole) {
    start();
    const Window w = open_from(main_x, main_y);
    ASSERT_NE(w, 0u);
    expect_identity(w, namespaces_title, "namespaces");
}

unsigned long rgb_of(const char* theme, int slot) {
    const ThemeColour c = find_theme(theme)->palette[slot];
    return (static_cast<unsigned long>(c.r) << 16) | (static_cast<unsigned long>(c.g) << 8) | c.b;
}

testenv::Pixel pixel_of(unsigned long rgb) {
    return {int(rgb >> 16), int(rgb >> 8 & 255), int(rgb & 255)};
}

// Window coordinates of the list: the row of the first namespace, and low
// in the list where no namespace of a test machine reaches.
constexpr int first_row_y = 74 + 20 + 2 + 9;
constexpr int empty_list_y = 660;

TEST_F(NamespacesWindow, DrawsItsRowsInTheChosenTheme) {
    struct Case {
        const char* theme;  // nullptr: the plain look
        unsigned long background, list_background, text;
    };
    const Case cases[] = {
        {nullptr, 0xFFFFFF, 0xFFFFFF, 0x141414},
        {"nord", rgb_of("nord", 0), rgb_of("nord", 2), rgb_of("nord", 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.theme ? c.theme : "plain");
        std::vector<std::string> args;
        if (c.theme) args = {"--theme", c.theme};
        start(args);
        const Window w = open_from(main_x, main_y);
        ASSERT_NE(w, 0u);
        EXPECT_TRUE(testenv::wait_until(
            [&] { return testenv::read_pixel(dpy, w, 1150, 300) == pixel_of(c.background); }));
        EXPECT_TRUE(testenv::wait_until([&] {
            return testenv::read_pixel(dpy, w, 1100, empty_list_y) == pixel_of(c.list_background);
        })) << testenv::read_pixel(dpy, w, 1100, empty_list_y);
        // The title, and a namespace's id in the first row, in the theme's
        // text colour: read back from the window.
        auto ink = [&](int x, int y, int width, int height) {
            int n = 0;
            for (unsigned long p : testenv::read_area(dpy, w, x, y, width, height))
                n += p == c.text;
            return n;
        };
        EXPECT_TRUE(testenv::wait_until([&] { return ink(20, 8, 600, 22) > 300; }));
        EXPECT_TRUE(testenv::wait_for(
            "a namespace's id in the first row",
            [&] { return ink(70, first_row_y - 8, 160, 16) > 150; }, testenv::wait_limit_s,
            [&] { return std::to_string(ink(70, first_row_y - 8, 160, 16)) + " pixels of ink"; }));
        EXPECT_EQ(proc->err(), "");
        stop();
    }
}

}  // namespace

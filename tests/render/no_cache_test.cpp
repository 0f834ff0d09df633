// PLAINKIT_NO_CACHE is read once per process, at the first use of a cache, so
// every case runs in a forked child; nothing in this parent touches a cache.
#include <gtest/gtest.h>

#include "render/colours.h"
#include "render/styles.h"
#include "support/harness.h"
#include "support/interpose.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

namespace {
// The parent never makes these calls, so each forked child starts counting from zero and its
// counts end with it.
int alloc_calls = 0;
int load_calls = 0;
int width_calls = 0;
}  // namespace

// Defined in the test program itself, this and the two wrappers below are found ahead of libX11's
// functions, so calls made by the rendering code are counted too. Each looks up the real function
// once and passes the call on unchanged.
extern "C" Status XAllocColor(Display* display, Colormap colormap, XColor* colour) {
    static const auto real = testenv::next_definition(&XAllocColor, "XAllocColor");
    ++alloc_calls;
    return real(display, colormap, colour);
}

extern "C" XFontStruct* XLoadQueryFont(Display* display, const char* name) {
    static const auto real = testenv::next_definition(&XLoadQueryFont, "XLoadQueryFont");
    ++load_calls;
    return real(display, name);
}

extern "C" int XTextWidth(XFontStruct* font, const char* text, int count) {
    static const auto real = testenv::next_definition(&XTextWidth, "XTextWidth");
    ++width_calls;
    return real(font, text, count);
}

namespace {

// Runs body in a child with PLAINKIT_NO_CACHE as given; the child's exit
// status is the number of failed checks.
int in_child(std::optional<std::string> value, const std::function<int(Display*)>& body) {
    const std::string name = testenv::test_display_name();
    // Text still buffered at the fork would be copied into the child and could be printed twice.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        // Set in the child only, before body can touch a cache; the parent's environment stays as
        // it was for the next case.
        if (value)
            setenv("PLAINKIT_NO_CACHE", value->c_str(), 1);
        else
            unsetenv("PLAINKIT_NO_CACHE");
        Display* display = XOpenDisplay(name.c_str());
        // _exit skips the exit handlers and static destructors inherited from the parent. The
        // child opens its own connection, so no X socket is shared across the fork.
        _exit(display ? body(display) : 100);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

// Returns 1 for a failure so that callers can add the results up.
int check(bool ok, const char* what) {
    if (!ok) fprintf(stderr, "child: %s\n", what);
    return ok ? 0 : 1;
}

TEST(NoCacheSwitchTest, OnlyOneAndOnTurnAllThreeCachesOff) {
    const struct {
        std::optional<std::string> value;
        bool disabled;
    } cases[] = {
        {std::nullopt, false}, {"1", true},   {"on", true}, {"true", false},
        {"yes", false},        {"ON", false}, {"0", false}, {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("PLAINKIT_NO_CACHE=" + c.value.value_or("(unset)"));
        const bool disabled = c.disabled;
        int failures = in_child(c.value, [disabled](Display* display) {
            int bad = check(caches_disabled() == disabled, "caches_disabled");
            const int screen = DefaultScreen(display);
            // The same colour twice: with the cache on the second call is answered without a
            // request, giving 1, otherwise 2. The count is checked before any style is added, so
            // colours needed by styles cannot disturb it.
            alloc_rgb_pixel(display, screen, 12, 34, 56);
            alloc_rgb_pixel(display, screen, 12, 34, 56);
            bad += check(alloc_calls == (disabled ? 2 : 1), "XAllocColor requests");

            StyleRegistry registry;
            registry.display = display;
            registry.screen = screen;
            // Both styles name the same font. With the cache on they share one font struct and one
            // load; with it off each loads its own.
            add_style(registry, "a", Rgb{}, Rgb{}, Rgb{}, Rgb{}, 0, 1, "fixed");
            add_style(registry, "b", Rgb{}, Rgb{}, Rgb{}, Rgb{}, 0, 1, "fixed");
            bad += check(registry.styles.size() == 2, "two styles");
            if (registry.styles.size() == 2)
                bad += check((registry.styles[0].font != registry.styles[1].font) == disabled,
                             "shared font struct");
            bad += check(load_calls == (disabled ? 2 : 1), "XLoadQueryFont requests");

            XFontStruct* font = registry.styles.empty() ? nullptr : registry.styles[0].font;
            // Measuring the same string twice reaches XTextWidth once when widths are kept,
            // leaving one entry, and twice when they are not, leaving none.
            text_width(font, "measured");
            text_width(font, "measured");
            bad += check(width_calls == (disabled ? 2 : 1), "XTextWidth calls");
            bad += check(text_width_cache_size() == (disabled ? 0u : 1u), "width entries");
            return bad;
        });
        EXPECT_EQ(failures, 0);
    }
}

TEST(NoCacheSwitchTest, TheVariableIsReadOnlyAtTheFirstCacheUse) {
    // Set after the first use: the caches stay on.
    EXPECT_EQ(in_child(std::nullopt,
                       [](Display* display) {
                           const int screen = DefaultScreen(display);
                           alloc_rgb_pixel(display, screen, 1, 1, 1);
                           // The first allocation has already fixed the switch, so the second is
                           // still answered from the cache and the count stays at 1.
                           setenv("PLAINKIT_NO_CACHE", "1", 1);
                           alloc_rgb_pixel(display, screen, 1, 1, 1);
                           return check(alloc_calls == 1 && !caches_disabled(), "stayed on");
                       }),
              0);
    // Removed after the first use: the caches stay off.
    EXPECT_EQ(in_child("on",
                       [](Display* display) {
                           const int screen = DefaultScreen(display);
                           // Here the font cache is the first one used, and the colour cache must
                           // then follow the same decision: two equal allocations make two
                           // requests.
                           XFontStruct* first = cached_font(display, "fixed");
                           unsetenv("PLAINKIT_NO_CACHE");
                           alloc_rgb_pixel(display, screen, 1, 1, 1);
                           alloc_rgb_pixel(display, screen, 1, 1, 1);
                           // The first font is not freed here, so a fresh load cannot come back at
                           // the same address and a different pointer proves a second load.
                           return check(alloc_calls == 2 && caches_disabled() &&
                                            cached_font(display, "fixed") != first,
                                        "stayed off");
                       }),
              0);
}

}  // namespace

// The frame's ground: a shape may reuse its composite only where every pixel
// it blends over was set in this frame by drawing the ground knows, and
// nothing it was not told about may have drawn there since. The signature
// tells equal grounds from changed ones.
#include <gtest/gtest.h>

#include "render/ground.h"
#include "support/harness.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

// Gives every test its own connection and a 100 by 100 pixmap to draw on. The drawing helpers are
// public because the case lambdas reach the fixture through a plain Ground&, which protected
// members would not allow.
class Ground : public testing::Test {
protected:
    void SetUp() override {
        display = testenv::open_test_display();
        ASSERT_NE(display, nullptr);
        pixmap =
            XCreatePixmap(display, DefaultRootWindow(display), 100, 100,
                          static_cast<unsigned>(DefaultDepth(display, DefaultScreen(display))));
        gc = XCreateGC(display, pixmap, 0, nullptr);
    }
    // Also runs when SetUp failed, hence the null check on display. The frame is ended first, so
    // that one left open by a failed test does not outlast its connection.
    void TearDown() override {
        ground_end();
        if (!display) return;
        XFreeGC(display, gc);
        XFreePixmap(display, pixmap);
        XCloseDisplay(display);
    }

public:
    // A request the ground is not told about.
    void unnoted(int x, int y) { XDrawPoint(display, pixmap, gc, x, y); }
    // Uses the same pixmap and GC as fill, so Xlib may add this rectangle to a pending fill
    // request instead of starting a new one; counting requests alone would not show it.
    void unnoted_fill(int x, int y) { XFillRectangle(display, pixmap, gc, x, y, 4, 4); }
    // The order matters: ground_before comes ahead of the request, so that earlier unnoted
    // requests are told apart from this one, which ground_note then claims with its area and id.
    void fill(GroundRect r, uint64_t id, GroundKind kind = GroundKind::covered) {
        ground_before();
        XFillRectangle(display, pixmap, gc, r.x0, r.y0, static_cast<unsigned>(r.x1 - r.x0),
                       static_cast<unsigned>(r.y1 - r.y0));
        ground_note(kind, r, id);
    }

protected:
    Display* display = nullptr;
    Pixmap pixmap = 0;
    GC gc = nullptr;
};

// What a shape at area would find, or nothing when it must read back.
std::optional<uint64_t> look(const GroundRect& area, const std::vector<GroundRect>& depends) {
    // The third argument is 7 in every look, so two signatures can differ only through the ground
    // and the areas depended on.
    uint64_t signature = 0;
    if (!ground_signature(area, depends, 7, signature)) return std::nullopt;
    return signature;
}

// Rectangles are half open: this one holds columns and rows 10 to 39, 30 by 30 pixels, which is
// how fill computes its width and height.
const GroundRect area{10, 10, 40, 40};

TEST_F(Ground, OnlyGroundSetInThisFrameAndUntouchedSinceCounts) {
    struct Case {
        const char* name;
        std::function<void(Ground&)> draw;
        std::vector<GroundRect> depends;
        bool known;
        // Compared only when a signature was given; for unknown ground the value has no effect.
        bool same_as_plain_cover;  // the signature of one cover with id 1
    };
    const std::vector<GroundRect> all = {area};
    const Case cases[] = {
        {"one cover", [](Ground& g) { g.fill(area, 1); }, all, true, true},
        {"nothing drawn yet", [](Ground&) {}, all, false, false},
        {"half covered",
         [](Ground& g) {
             g.fill({10, 10, 25, 40}, 1);
         },
         all, false, false},
        {"two covers tiling it",
         [](Ground& g) {
             // Columns 10 to 24 and 25 to 39 meet without a gap, so the whole area is known, yet
             // two covers must not sign like one.
             g.fill({10, 10, 25, 40}, 1);
             g.fill({25, 10, 40, 40}, 1);
         },
         all, true, false},
        {"only touched", [](Ground& g) { g.fill(area, 1, GroundKind::touched); }, all, false,
         false},
        {"covered, then touched",
         [](Ground& g) {
             g.fill(area, 1);
             g.fill({12, 12, 20, 20}, 2, GroundKind::touched);
         },
         all, true, false},
        {"another colour", [](Ground& g) { g.fill(area, 2); }, all, true, false},
        {"a cover elsewhere after",
         [](Ground& g) {
             g.fill(area, 1);
             g.fill({60, 60, 90, 90}, 3);
         },
         all, true, true},
        {"an unnoted request in the widget over it",
         [](Ground& g) {
             g.fill(area, 1);
             // The widget's 0 to 50 contains the area, so a request nobody noted while it is
             // current may have hit any pixel there.
             ground_widget({0, 0, 50, 50});
             g.unnoted(20, 20);
             ground_before();
         },
         all, false, false},
        {"an unnoted fill that Xlib appends to the noted one",
         [](Ground& g) {
             // The widget is set before the fill so that the two fills follow each other directly
             // and Xlib can merge them.
             ground_widget({0, 0, 50, 50});
             g.fill(area, 1);
             g.unnoted_fill(20, 20);
             ground_before();
         },
         all, false, false},
        {"an unnoted request in a widget elsewhere",
         [](Ground& g) {
             g.fill(area, 1);
             ground_widget({60, 60, 90, 90});
             g.unnoted(70, 70);
             // Leaving the widget has to charge the pending point to 60 to 90, which misses the
             // area.
             ground_widget({});
         },
         all, true, true},
        {"an unnoted request of the widget before",
         [](Ground& g) {
             ground_widget({60, 60, 90, 90});
             g.fill(area, 1);
             g.unnoted(70, 70);
             // The point was drawn under the old widget, so it must not be charged to the new one,
             // which overlaps the area.
             ground_widget({0, 0, 50, 50});
         },
         all, true, true},
        {"an unnoted request between widgets lands anywhere",
         [](Ground& g) {
             // With no widget current there are no bounds for the request, so even a point at 70,
             // 70 makes the area unknown.
             g.fill(area, 1);
             g.unnoted(70, 70);
             ground_before();
         },
         all, false, false},
        {"unnoted, then covered",
         [](Ground& g) {
             ground_widget({0, 0, 50, 50});
             g.unnoted(20, 20);
             // The cover sets every pixel again, which makes the area known once more, though with
             // another signature than a plain cover.
             g.fill(area, 1);
         },
         all, true, false},
        {"unknown only where nothing depends",
         [](Ground& g) {
             g.fill(area, 1);
             ground_widget({30, 30, 40, 40});
             g.unnoted(35, 35);
             ground_before();
         },
         {{10, 10, 25, 25}},
         true,
         false},
        {"a clip leaves part of the cover out",
         [](Ground& g) {
             const GroundRect clip{0, 0, 30, 100};
             ground_clip(&clip);
             g.fill(area, 1);
             // Columns 30 to 39 were left out of the note. The clip is cleared here so that the
             // next case starts without one.
             ground_clip(nullptr);
         },
         all, false, false},
        {"a frame limited to part of it",
         [](Ground& g) {
             // Only rows 10 to 19 of the area lie inside the limit; rows 20 to 39 stay unknown.
             ground_limit({0, 0, 100, 20});
             g.fill(area, 1);
         },
         all, false, false},
    };
    std::optional<uint64_t> plain;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case is a frame of its own. The pixmap still holds the pixels of earlier cases, but
        // those must not count as ground.
        ground_begin(display, pixmap, 100, 100);
        c.draw(*this);
        // Has to come before ground_end, after which no signature is given.
        const std::optional<uint64_t> got = look(area, c.depends);
        ground_end();
        EXPECT_EQ(got.has_value(), c.known);
        if (!plain) plain = got;  // the first case is the plain cover
        if (got && plain) {
            EXPECT_EQ(*got == *plain, c.same_as_plain_cover);
        }
    }
}

TEST_F(Ground, OnlyTheFrameBeingNotedIsNoted) {
    ground_begin(display, pixmap, 100, 100);
    EXPECT_TRUE(ground_noting(pixmap));
    EXPECT_FALSE(ground_noting(DefaultRootWindow(display)));
    ground_end();
    EXPECT_FALSE(ground_noting(pixmap));
    uint64_t signature = 0;
    EXPECT_FALSE(ground_signature(area, {area}, 7, signature));
}

}  // namespace

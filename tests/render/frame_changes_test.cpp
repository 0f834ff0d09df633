// Which parts of a frame can differ from the last: a part counts as the same
// only when it sent the same requests from the same GC state, and every one
// of its requests was seen on its way out.
#include <gtest/gtest.h>

#include "render/frame_changes.h"
#include "support/harness.h"

#include <X11/Xlibint.h>
#undef min
#undef max

#include <functional>
#include <string>
#include <vector>

namespace {

// Corners are x0, y0, x1, y1. part_a ends at x = 50 where part_b begins, and the sparing test
// expects a to be spared while b changes, so a shared edge must not count as meeting.
const GroundRect whole{0, 0, 100, 100};
const GroundRect part_a{0, 0, 50, 50};
const GroundRect part_b{50, 0, 100, 50};

// Each test gets its own connection, with a pixmap playing the frame. The drawing helpers share
// one GC on purpose, because what a part leaves in it is the state the next part starts from.
class FrameChangesTest : public testing::Test {
protected:
    void SetUp() override {
        display = testenv::open_test_display();
        ASSERT_NE(display, nullptr);
        pixmap =
            XCreatePixmap(display, DefaultRootWindow(display), 100, 100,
                          static_cast<unsigned>(DefaultDepth(display, DefaultScreen(display))));
        gc = XCreateGC(display, pixmap, 0, nullptr);
        frame_gc = XCreateGC(display, pixmap, 0, nullptr);
        probe_gc = XCreateGC(display, pixmap, 0, nullptr);
        // The remembered frame lives outside the fixture, so it is dropped here and again in
        // TearDown to keep one test's frame from being compared with another's.
        changes_forget();
    }
    void TearDown() override {
        changes_forget();
        // mark leaves its clip set globally. This reset and the one above it come before the null
        // check, so they also happen when no display could be opened.
        ground_clip(nullptr);
        if (!display) return;
        XFreeGC(display, gc);
        XFreeGC(display, frame_gc);
        XFreeGC(display, probe_gc);
        XFreePixmap(display, pixmap);
        XCloseDisplay(display);
    }

public:
    // changed has a meaning only together with compared: true with no rectangles means nothing
    // differs, while false means there was no usable earlier frame.
    struct Result {
        bool compared = false;
        std::vector<GroundRect> changed;
    };
    // Runs one whole frame. The flush at the start empties Xlib's output buffer, so what is in it
    // afterwards belongs to this frame; passing false leaves earlier output waiting there.
    Result frame(const std::function<void(FrameChangesTest&)>& draw, bool flush_first = true) {
        if (flush_first) XFlush(display);
        changes_begin(display, pixmap, whole, frame_gc);
        draw(*this);
        Result r;
        // This has to come before the flush below, since drawing can be withheld from the server
        // only while it still sits in the buffer.
        r.compared = changes_end(r.changed);
        XFlush(display);
        return r;
    }
    void mark(const GroundRect& area, const GroundRect& clip = whole) {
        // Set before the part is marked, so that the clip belongs to that part. The default
        // replaces a narrower clip left by the part before.
        ground_clip(&clip);
        changes_mark(area, gc);
    }
    void fill(int x, int y, unsigned long colour = 1) {
        // Xlib holds the new colour back until the next drawing request, and setting the colour
        // the GC already has sends nothing. That is why fills of one colour can be merged into one
        // request.
        XSetForeground(display, gc, colour);
        XFillRectangle(display, pixmap, gc, x, y, 10, 10);
    }
    void text(int x, int y, const std::string& s) {
        XDrawString(display, pixmap, gc, x, y, s.data(), static_cast<int>(s.size()));
    }

    Display* display = nullptr;
    Pixmap pixmap = 0;
    GC gc = nullptr;
    GC frame_gc = nullptr;
    GC probe_gc = nullptr;  // marks a pixel behind the frames' back
};

using Draw = std::function<void(FrameChangesTest&)>;

// Two parts, each a fill and a line of text.
Draw two_parts(unsigned long b_colour = 1, const std::string& a_text = "ab",
               const GroundRect& b_clip = whole) {
    // Captured by value, because the Draw runs after the text and clip passed in may be gone.
    return [=](FrameChangesTest& t) {
        t.mark(part_a);
        t.fill(5, 5);
        t.text(5, 30, a_text);
        t.mark(part_b, b_clip);
        t.fill(60, 5, b_colour);
        t.text(60, 30, "cd");
    };
}

// b fills with whatever colour a's last drawing left in the GC.
Draw b_in_the_colour_a_left(unsigned long a_last_colour) {
    return [=](FrameChangesTest& t) {
        t.mark(part_a);
        t.fill(5, 5, 1);
        // With 3, the point below makes Xlib send the colour change inside a. b's own request then
        // has the same bytes in both frames and differs just in the state it is drawn from, which
        // must be enough to report b.
        XSetForeground(t.display, t.gc, a_last_colour);
        XDrawPoint(t.display, t.pixmap, t.gc, 1, 1);
        t.mark(part_b);
        XFillRectangle(t.display, t.pixmap, t.gc, 60, 5, 10, 10);
    };
}

// a's second fill, which Xlib appends to its first.
Draw merged_in_a(short second_y) {
    return [=](FrameChangesTest& t) {
        t.mark(part_a);
        t.fill(5, 5);
        // No colour is set in between, so this rectangle lengthens the request already in the
        // buffer. Moving it from y = 5 to 6 changes bytes added after that request was begun, and
        // a must still be reported.
        XFillRectangle(t.display, t.pixmap, t.gc, 20, second_y, 10, 10);
        t.mark(part_b);
        t.fill(60, 5);
    };
}

// b's fill, which Xlib appends to a's.
Draw merged_across(short b_y) {
    return [=](FrameChangesTest& t) {
        t.mark(part_a);
        t.fill(5, 5);
        t.mark(part_b);
        // The request begins in a and ends in b. With y going from 5 to 6, b alone is reported as
        // changed, yet a cannot be spared, as the two share one request.
        XFillRectangle(t.display, t.pixmap, t.gc, 60, b_y, 10, 10);
    };
}

Draw line_in_a(int coordinate_mode) {
    return [=](FrameChangesTest& t) {
        // The same two points end the line at 10,10 in CoordModeOrigin but at 15,15 in
        // CoordModePrevious, so the mode byte is the sole difference in the request.
        XPoint p[] = {{5, 5}, {10, 10}};
        t.mark(part_a);
        XDrawLines(t.display, t.pixmap, t.gc, p, 2, coordinate_mode);
        t.mark(part_b);
    };
}

// a's fill, with the request's unused second byte overwritten or not.
Draw fill_in_a(bool scribble_unused_byte) {
    return [=](FrameChangesTest& t) {
        t.mark(part_a);
        t.fill(5, 5);
        // The cast reaches Xlib's internal structure, where last_req points at the newest request
        // in the buffer. The write must follow the fill directly, before another request or a
        // flush makes last_req stand for something else.
        if (scribble_unused_byte) reinterpret_cast<_XDisplay*>(t.display)->last_req[1] = 0x55;
        t.mark(part_b);
    };
}

// Two parts, a round trip, then more of b's text.
Draw round_trip_in_b(int texts_after) {
    return [=](FrameChangesTest& t) {
        two_parts()(t);
        // XSync empties the buffer in the middle of b, so b's earlier requests can no longer be
        // looked at and b must be reported even when nothing differs.
        XSync(t.display, False);
        // Four more texts can fill the emptied buffer past the point where b began, so its fill
        // level alone does not reveal the round trip.
        for (int i = 0; i < texts_after; ++i)
            t.text(60, 30 + i, "cd");
    };
}

void too_big_for_the_buffer_in_b(FrameChangesTest& t) {
    // 5000 rectangles of 8 bytes make 40000 bytes, more than Xlib's usual 16384-byte buffer, so
    // this data does not wait there to be compared.
    std::vector<XRectangle> many(5000, XRectangle{60, 5, 2, 2});
    t.mark(part_a);
    t.fill(5, 5);
    t.mark(part_b);
    XFillRectangles(t.display, t.pixmap, t.gc, many.data(), 5000);
}

// Tells parts apart by their left edge alone, 0 for a and 50 for b, and puts a space after each
// name, so both in order give "a b ".
std::string names(const std::vector<GroundRect>& rects) {
    std::string s;
    for (const GroundRect& r : rects)
        s += r.x0 == part_a.x0 ? "a " : r.x0 == part_b.x0 ? "b " : "? ";
    return s;
}

TEST_F(FrameChangesTest, OnlyPartsWhoseRequestsOrStateChangedDiffer) {
    struct Case {
        const char* name;
        Draw before, after;
        const char* changed;
    };
    const Case cases[] = {
        {"the same drawing", two_parts(), two_parts(), ""},
        {"another colour in b", two_parts(), two_parts(2), "b "},
        {"other text in a", two_parts(), two_parts(1, "ax"), "a "},
        {"b draws with the colour a left it", b_in_the_colour_a_left(1), b_in_the_colour_a_left(3),
         "a b "},
        {"a fill Xlib appends to the one before it differs", merged_in_a(5), merged_in_a(6), "a "},
        {"a fill b appends to a's differs", merged_across(5), merged_across(6), "b "},
        {"the line's coordinate mode, in the request's second byte", line_in_a(CoordModeOrigin),
         line_in_a(CoordModePrevious), "a "},
        {"whatever the unused second byte of a fill holds", fill_in_a(false), fill_in_a(true), ""},
        {"another clip for b", two_parts(), two_parts(1, "ab", part_b), "b "},
        {"a round trip in b, the same both times", round_trip_in_b(0), round_trip_in_b(0), "b "},
        {"a round trip in b and as much drawing again after it", round_trip_in_b(4),
         round_trip_in_b(4), "b "},
        {"b's request too big for the buffer, the same both times", too_big_for_the_buffer_in_b,
         too_big_for_the_buffer_in_b, "b "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        changes_forget();
        // Nothing is remembered after the forgetting, so the first frame has to say that it
        // compared nothing.
        EXPECT_FALSE(frame(c.before).compared);
        // Again, so the GC is as the drawing before leaves it.
        frame(c.before);
        const Result r = frame(c.after);
        ASSERT_TRUE(r.compared);
        EXPECT_EQ(names(r.changed), c.changed);
    }
}

TEST_F(FrameChangesTest, NothingToCompareWithShowsEverything) {
    struct Case {
        const char* name;
        std::function<void(FrameChangesTest&)> between;
        Draw after;
    };
    const Case cases[] = {
        {"a frame forgotten", [](FrameChangesTest&) { changes_forget(); }, two_parts()},
        {"another number of parts", [](FrameChangesTest&) {},
         [](FrameChangesTest& t) {
             two_parts()(t);
             t.mark(part_a);
         }},
        {"a part moved", [](FrameChangesTest&) {},
         [](FrameChangesTest& t) {
             t.mark(part_a);
             t.fill(5, 5);
             t.text(5, 30, "ab");
             // The bottom edge goes from 50 to 60 while the requests stay those of two_parts, so
             // the area alone must rule out a comparison.
             t.mark({50, 0, 100, 60});
             t.fill(60, 5);
             t.text(60, 30, "cd");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        changes_forget();
        frame(two_parts());
        c.between(*this);
        const Result r = frame(c.after);
        EXPECT_FALSE(r.compared);
        // An empty list here does not mean an unchanged frame; a caller has to look at compared
        // first.
        EXPECT_TRUE(r.changed.empty());
    }
}

// A shape's shadow widens the part that draws it, on the frame only, and the
// window is then shown the whole of it.
TEST_F(FrameChangesTest, ShapesWidenThePartTheyAreDrawnIn) {
    auto draw = [](unsigned long colour) -> Draw {
        return [=](FrameChangesTest& t) {
            t.mark({40, 40, 50, 50});
            // The part grows from 40,40,50,50 to 30,35,60,70. The root window's rectangle is
            // ignored, or the corner would become 0,0. The last one stretches the part to 200,200,
            // which is cut to the frame's 100,100.
            changes_extend(t.pixmap, {30, 35, 60, 70});
            changes_extend(DefaultRootWindow(t.display), {0, 0, 100, 100});
            changes_extend(t.pixmap, {90, 90, 200, 200});
            t.fill(42, 42, colour);
        };
    };
    frame(draw(1));
    frame(draw(1));
    const Result r = frame(draw(2));
    ASSERT_TRUE(r.compared);
    ASSERT_EQ(r.changed.size(), 1u);
    const GroundRect a = r.changed[0];
    EXPECT_EQ((std::vector<int>{a.x0, a.y0, a.x1, a.y1}), (std::vector<int>{30, 35, 100, 100}));
}

// The server is spared an unchanged part's drawing only where no changed
// part meets it and every request of the frame is still unsent. A pixel
// marked behind the frames' back in part a shows whether a was drawn again.
TEST_F(FrameChangesTest, UnchangedDrawingIsSparedOnlyWhereNothingChangedMeetsIt) {
    // Overlaps a between x = 40 and 50, although b's fill at 60 stays clear of a. The areas decide
    // whether parts meet, not the pixels drawn.
    const GroundRect wide_b{40, 0, 100, 50};
    struct Case {
        const char* name;
        Draw before, after;
        bool a_spared;
        bool flush_first = true;
    };
    auto overlapping = [wide_b](unsigned long b_colour) -> Draw {
        return [=](FrameChangesTest& t) {
            t.mark(part_a);
            t.fill(5, 5);
            t.mark(wide_b);
            t.fill(60, 5, b_colour);
        };
    };
    // Both parts cover the same area. When the upper one stops drawing its text, the lower one
    // must be drawn again to clear the old pixels.
    auto over_a = [](const char* text) -> Draw {
        return [=](FrameChangesTest& t) {
            t.mark(part_a);
            t.fill(5, 5);
            t.mark(part_a);
            t.text(5, 30, text);
        };
    };
    XFontStruct* font = XLoadQueryFont(display, "fixed");
    XFontStruct* other = XLoadQueryFont(display, "cursor");
    ASSERT_NE(font, nullptr);
    ASSERT_NE(other, nullptr);
    auto shifting = [font, other](FrameChangesTest& t) {
        char chars[] = "ab";
        // A font in a text item changes the GC's font on the server as part of the text request.
        // Withholding a would lose that change for later drawing, so a is sent even though nothing
        // differs.
        XTextItem item{chars, 2, 0, font->fid};
        t.mark(part_a);
        t.fill(5, 5);
        XSetFont(t.display, t.gc, other->fid);
        XDrawText(t.display, t.pixmap, t.gc, 5, 30, &item, 1);
        t.mark(part_b);
        t.fill(60, 5, 2);
    };
    const Case cases[] = {
        {"nothing changed", two_parts(), two_parts(), true},
        {"b changed apart from a", two_parts(), two_parts(2), true},
        {"a changed", two_parts(), two_parts(1, "ax"), false},
        {"b changed where it overlaps a", overlapping(1), overlapping(2), false},
        {"b changed a request it shares with a", merged_across(5), merged_across(6), false},
        {"what a covered stopped drawing over it", over_a("ab"), over_a(""), false},
        {"a round trip in the frame", two_parts(),
         [](FrameChangesTest& t) {
             two_parts(2)(t);
             XSync(t.display, False);
         },
         false},
        {"the frame copied from itself", two_parts(),
         [](FrameChangesTest& t) {
             two_parts(2)(t);
             // Both rectangles lie in b, yet a is not spared: a copy reads pixels of the frame,
             // which depend on earlier drawing having been done.
             XCopyArea(t.display, t.pixmap, t.pixmap, t.gc, 60, 5, 5, 5, 80, 5);
         },
         false},
        {"output waiting when the frame began", two_parts(), two_parts(2), false, false},
        {"a's text shifting the GC's font", shifting, shifting, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        changes_forget();
        frame(c.before);
        frame(c.before);
        XSetForeground(display, probe_gc, 0x123456);
        // Covers 9 to 11 both ways, inside a's fill from 5 to 15. If a is sent again, pixel 10,10
        // turns to 1; if spared, it stays 0x123456. A GC of its own keeps the probe out of the
        // state being compared.
        XFillRectangle(display, pixmap, probe_gc, 9, 9, 2, 2);
        // Without this flush the probe's own request is the output still waiting when the frame
        // begins.
        if (c.flush_first) XFlush(display);
        frame(c.after, c.flush_first);
        XSync(display, False);
        const unsigned long probe = testenv::read_area(display, pixmap, 10, 10, 1, 1).at(0);
        EXPECT_EQ(probe == 0x123456, c.a_spared) << std::hex << probe;
    }
    // The shifting case names both fonts by id, so they must stay loaded until the last frame has
    // run.
    XFreeFont(display, font);
    XFreeFont(display, other);
}

}  // namespace

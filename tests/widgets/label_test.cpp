/*
 * Checks how a Label breaks its text into lines, reacts to new text, answers hit tests and draws.
 * The tests before the drawing section need no display: make_label passes null handles, and the
 * empty style makes text measure 8 pixels a byte. The LabelDraw tests draw into a TestWindow and
 * count pixels of one exact colour, often gathering their bounds in a Box. A field written
 * directly is followed by mark_changed before the result is read, while set_text needs no such
 * call.
 */
#include <gtest/gtest.h>

#include "widgets/label.h"

#include <string>
#include <vector>

#include "render/render_mode.h"
#include "render/shapes.h"
#include "widget_fixture.h"

using widget_test::kText;
using widget_test::TestWindow;
using widget_test::ThemedLook;

namespace {

Label make_label(int width, int height, const std::string& text) {
    Label label(nullptr, 0, 0, nullptr, nullptr, 10, 10, width, height);
    set_text(label, text);
    return label;
}

// With no font in the style, widths come from the byte count alone, so the expected line breaks do
// not depend on installed fonts.
const Style no_font{};

}  // namespace

TEST(LabelLines, MnemonicMarkersAreRemovedOnlyWhenAsked) {
    // Markers are read from left to right: a doubled one yields a single "&" and a lone one
    // vanishes, even at the end. In "&&&x" the first two give "&" and the third is dropped before
    // x, leaving "&x".
    struct Case {
        const char* text;
        bool mnemonics;
        const char* shown;
    } cases[] = {
        {"&File", true, "File"},
        {"Save && Quit", true, "Save & Quit"},
        {"end&", true, "end"},
        {"&&&x", true, "&x"},
        {"&", true, ""},
        {"Save && Quit&", false, "Save && Quit&"},
        {"plain text", true, "plain text"},
    };
    for (const Case& c : cases) {
        Label label = make_label(200, 20, c.text);
        label.mnemonics = c.mnemonics;
        mark_changed(label);
        EXPECT_EQ(break_label_lines(label, no_font), std::vector<std::string>{c.shown}) << c.text;
    }
}

TEST(LabelLines, WrapsAtSpacesWithinTheInsetWidth) {
    using Lines = std::vector<std::string>;
    // The room is the width less 2 pixels on each side. At width 50 that is 46: "a b c" takes 5 *
    // 8 = 40 and fits, while "a b c d" would take 56, so the break falls before d. Empty text
    // still gives one empty line, not an empty list.
    struct Case {
        int width;
        const char* text;
        Lines lines;
    } cases[] = {
        // Usable 46 pixels; "abcd efgh" would be 72.
        {50, "abcd efgh", {"abcd", "efgh"}},
        // Usable 76: the 9-byte candidate fits.
        {80, "abcd efgh", {"abcd efgh"}},
        // A word wider than the room gets its own line, uncut.
        {50, "abcdefghijkl xy", {"abcdefghijkl", "xy"}},
        {50, "", {""}},
        // Runs of spaces stay inside a line.
        {200, "ab  cd", {"ab  cd"}},
        {50, "a b c d e f", {"a b c", "d e f"}},
    };
    for (const Case& c : cases) {
        Label label = make_label(c.width, 40, c.text);
        label.wrap = true;
        mark_changed(label);
        EXPECT_EQ(break_label_lines(label, no_font), c.lines) << c.text << " in " << c.width;
    }
}

TEST(LabelLines, WithoutWrapTextStaysOneLineWhateverItsWidth) {
    // Just 6 pixels are usable here, and the text holds a newline, yet neither splits it while
    // wrap is off.
    Label label = make_label(10, 20, "a long line\nwith a newline");
    EXPECT_EQ(break_label_lines(label, no_font),
              std::vector<std::string>{"a long line\nwith a newline"});
}

TEST(LabelLines, RoundedLookWidensTheInsets) {
    // Padding 14 instead of 2: 50 - 28 leaves 22 pixels, too few for "ab cd".
    Label label = make_label(50, 40, "ab cd");
    label.wrap = true;
    mark_changed(label);
    EXPECT_EQ(break_label_lines(label, no_font), std::vector<std::string>{"ab cd"});
    // The look applies from this declaration on. The label is not marked changed in between, so
    // the second call has to notice the new insets by itself: "ab cd" needs 40 pixels, which fits
    // in 46 but not in 22.
    ThemedLook look;
    EXPECT_EQ(break_label_lines(label, no_font), (std::vector<std::string>{"ab", "cd"}));
}

TEST(LabelText, SetTextDropsTheSelectionEvenForTheSameText) {
    Label label = make_label(100, 20, "same");
    // A real selection is set first; otherwise the -1 checks below would pass on a label that
    // never had one.
    select_text(label, 1, 3);
    set_text(label, "same");
    EXPECT_EQ(label.text, "same");
    EXPECT_EQ(label.sel_start, -1);
    EXPECT_EQ(label.sel_end, -1);
}

TEST(LabelConstruction, DefaultsAndThemeColours) {
    Label plain = make_label(100, 20, "");
    EXPECT_EQ(plain.class_name, "GtkLabel");
    EXPECT_EQ(plain.right, 110);
    EXPECT_EQ(plain.bottom, 30);
    EXPECT_EQ(plain.disabled_rgb, (Rgb{140, 140, 140}));
    EXPECT_EQ(plain.selection_rgb, (Rgb{160, 190, 230}));
    // This label is built directly because make_label replaces the constructor's default text.
    EXPECT_EQ(Label(nullptr, 0, 0, nullptr, nullptr, 0, 0, 1, 1).text, "Label");

    const Theme* saved = current_theme;
    current_theme = find_theme("nord");
    Label themed = make_label(100, 20, "");
    current_theme = saved;
    EXPECT_EQ(themed.disabled_rgb, (Rgb{0xd8, 0xde, 0xe9}));  // muted
}

TEST(WidgetContains, EdgesHitAndRoundedCornersMiss) {
    // A 120 x 34 widget at (10, 10): radius 8 with the rounded look.
    Label w = make_label(120, 34, "");
    // Edges are inclusive: the widget spans x 10 to 130 and y 10 to 44. With radius 8 the top left
    // arc is centred on (18, 18), so (18, 10) is exactly 8 away and hits, while the corner (10,
    // 10) is about 11.3 away and misses.
    struct Case {
        int x, y;
        bool plain, rounded;
    } cases[] = {
        {10, 10, true, false},   {130, 44, true, false}, {9, 20, false, false},
        {131, 20, false, false}, {130, 27, true, true},  {70, 44, true, true},
        {18, 10, true, true},    {70, 27, true, true},   {70, 45, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(widget_contains(w, c.x, c.y), c.plain) << c.x << "," << c.y;
    }
    ThemedLook look;
    for (const Case& c : cases) {
        EXPECT_EQ(widget_contains(w, c.x, c.y), c.rounded) << "rounded " << c.x << "," << c.y;
    }
}

// Drawing ---------------------------------------------------------------

namespace {

struct Box {
    // The starting values are inverted so that the first added point sets all four bounds. A Box
    // that received nothing would still pass checks like min_x >= 22 and max_x < n, so tests also
    // need a pixel count or a lower bound on the maximum.
    int min_x = 1 << 30, min_y = 1 << 30, max_x = -1, max_y = -1;
    void add(int x, int y) {
        min_x = std::min(min_x, x);
        min_y = std::min(min_y, y);
        max_x = std::max(max_x, x);
        max_y = std::max(max_y, y);
    }
};

const Rgb kPaint{200, 100, 50};

}  // namespace

TEST(LabelDraw, TextOverAnUntouchedBackground) {
    TestWindow tw(300, 100);
    tw.fill(0, 0, 300, 100, kPaint);
    Label label(tw.dpy, 0, tw.win, tw.gc, &tw.registry, 20, 20, 200, 26);
    set_text(label, "H&ello");
    draw_widget(label, draw_label);

    int line_h = tw.font()->ascent + tw.font()->descent + 2;
    // The line is centred in the height of 26. With ascent plus descent of 13, line_h is 15 and y0
    // is 20 + 11 / 2 = 25.
    int y0 = 20 + (26 - line_h) / 2;
    Box ink;
    int text = tw.count(0, 0, 300, 100, kText, [&](int x, int y) { ink.add(x, y); });
    int paint = tw.count(0, 0, 300, 100, kPaint);
    EXPECT_GT(text, 0);
    // Labels paint no background: every other pixel keeps the old paint.
    EXPECT_EQ(text + paint, 300 * 100);
    EXPECT_GE(ink.min_x, 22);
    // The limit is the width of "Hello" without its marker, since markers are removed by default.
    EXPECT_LT(ink.max_x, 22 + text_width(tw.font(), "Hello"));
    EXPECT_GE(ink.min_y, y0);
    EXPECT_LT(ink.max_y, y0 + line_h);
}

TEST(LabelDraw, EmptyTextDrawsNothing) {
    TestWindow tw(200, 60);
    tw.fill(0, 0, 200, 60, kPaint);
    Label label(tw.dpy, 0, tw.win, tw.gc, &tw.registry, 10, 10, 150, 30);
    set_text(label, "");
    // Being selectable must not bring out a highlight when there is no text to select.
    label.selectable = true;
    mark_changed(label);
    draw_widget(label, draw_label);
    EXPECT_EQ(tw.count(0, 0, 200, 60, kPaint), 200 * 60);
}

TEST(LabelDraw, RightAlignmentEndsAtTheInset) {
    TestWindow tw(300, 60);
    Label label(tw.dpy, 0, tw.win, tw.gc, &tw.registry, 20, 10, 200, 26);
    set_text(label, "MMMM");
    label.h_align = 1.0;
    mark_changed(label);
    draw_widget(label, draw_label);
    Box ink;
    tw.count(0, 0, 300, 60, kText, [&](int x, int y) { ink.add(x, y); });
    int w = text_width(tw.font(), "MMMM");
    // The label's right edge is 220 and the inset 2, so the text box ends at 218 and 217 is the
    // last column it may use. The check for 214 leaves up to three blank columns beside the last
    // glyph and also fails if nothing was drawn.
    EXPECT_GE(ink.min_x, 218 - w);
    EXPECT_LE(ink.max_x, 217);
    EXPECT_GE(ink.max_x, 214);
}

TEST(LabelDraw, OnlyWholeLinesAreDrawn) {
    TestWindow tw(300, 120);
    // Three wrapped lines of 15 pixels in 40: y0 = top - 2, the third is dropped.
    int cw = text_width(tw.font(), "M");
    // The fixed row numbers below rest on this font height, so the test stops here if it differs.
    // The label's width leaves room for exactly five characters between the insets, one word to a
    // line.
    ASSERT_EQ(tw.font()->ascent + tw.font()->descent, 13);
    Label label(tw.dpy, 0, tw.win, tw.gc, &tw.registry, 20, 30, 4 + 5 * cw, 40);
    label.wrap = true;
    mark_changed(label);
    set_text(label, "MMMMM MMMMM MMMMM");
    draw_widget(label, draw_label);
    // The block is 45 high in 40, so it starts at 30 - 5 / 2 = 28. Its lines take rows 28 to 42,
    // 43 to 57 and 58 to 72, and the third would pass the bottom edge at 70.
    Box ink;
    int n = tw.count(0, 0, 300, 120, kText, [&](int x, int y) { ink.add(x, y); });
    EXPECT_GT(n, 0);
    EXPECT_GE(ink.min_y, 28);
    EXPECT_LT(ink.max_y, 58);                       // nothing of a third line from row 58 on
    EXPECT_GT(tw.count(0, 43, 300, 15, kText), 0);  // the second line is there
}

TEST(LabelDraw, SelectionHighlightSitsUnderTheSelectedBytes) {
    TestWindow tw(300, 60);
    Label label(tw.dpy, 0, tw.win, tw.gc, &tw.registry, 20, 10, 200, 26);
    set_text(label, "&abcdef");
    label.selectable = true;
    mark_changed(label);
    // The end is exclusive: bytes 1, 2 and 3 are selected.
    select_text(label, 1, 4);  // raw bytes: the prefix is "&", the selection "abc"
    draw_widget(label, draw_label);
    int line_h = tw.font()->ascent + tw.font()->descent + 2;
    int y0 = 10 + (26 - line_h) / 2;
    int x0 = 22 + text_width(tw.font(), "&");
    int w = text_width(tw.font(), "abc");
    Box sel;
    int n = tw.count(0, 0, 300, 60, label.selection_rgb, [&](int x, int y) { sel.add(x, y); });
    EXPECT_GT(n, 0);
    EXPECT_EQ(sel.min_x, x0);
    EXPECT_EQ(sel.max_x, x0 + w - 1);
    // The highlight leaves one row free at the top and bottom of the line. For a line of 15
    // starting at row 15 it covers rows 16 to 28.
    EXPECT_EQ(sel.min_y, y0 + 1);
    EXPECT_EQ(sel.max_y, y0 + line_h - 2);
    EXPECT_GT(tw.count(0, 0, 300, 60, kText), 0);  // text drawn over the highlight
}

TEST(LabelDraw, NoHighlightOnAWrappedLabel) {
    TestWindow tw(300, 80);
    Label label(tw.dpy, 0, tw.win, tw.gc, &tw.registry, 20, 10, 60, 60);
    set_text(label, "abcdefgh ijklmnop");
    label.wrap = true;
    label.selectable = true;
    mark_changed(label);
    // The selection is valid and the label selectable, so wrapping is the one thing that can
    // suppress the highlight.
    select_text(label, 0, 4);
    draw_widget(label, draw_label);
    EXPECT_EQ(tw.count(0, 0, 300, 80, label.selection_rgb), 0);
    EXPECT_GT(tw.count(0, 0, 300, 80, kText), 0);
}

TEST(LabelDraw, DisabledTextTakesTheDisabledColour) {
    TestWindow tw(300, 60);
    Label label(tw.dpy, 0, tw.win, tw.gc, &tw.registry, 20, 10, 200, 26);
    set_text(label, "disabled");
    set_enabled(label, false);
    draw_widget(label, draw_label);
    // No pixel may keep the normal colour: the disabled colour replaces it rather than being drawn
    // beside it.
    EXPECT_EQ(tw.count(0, 0, 300, 60, kText), 0);
    EXPECT_GT(tw.count(0, 0, 300, 60, Rgb{140, 140, 140}), 0);
}

TEST(LabelDraw, InvisibleLabelDrawsNothing) {
    TestWindow tw(300, 60);
    Label label(tw.dpy, 0, tw.win, tw.gc, &tw.registry, 20, 10, 200, 26);
    set_text(label, "hidden");
    set_visible(label, false);
    draw_widget(label, draw_label);
    EXPECT_EQ(tw.count(0, 0, 300, 60, kText), 0);
}

// A label whose text outgrows it, in frames drawn in parts: the new text
// reaches the window as far as its glyphs go, and so does the old one's
// clearing, as in a frame drawn whole onto the window.
TEST(LabelDraw, TextOutgrowingItsLabelChangesInFramesDrawnInParts) {
    TestWindow tw(200, 60);
    Label label(tw.dpy, 0, tw.win, tw.gc, &tw.registry, 10, 20, 40, 20);
    // The render mode is global, so it is saved here and restored at the end. The checks between
    // are EXPECT, which lets the test run on to the restore; a failing ASSERT would return early
    // and leave the mode changed.
    const RenderMode mode = render_mode();
    // The part's box reaches 2 pixels past the label on each side. The generation is read again on
    // each call, so a set_text between two frames shows up as a changed part.
    auto frame = [&] {
        widget_test::show_frame(tw, label,
                                {{{8, 18, 52, 42},
                                  label_generation(label),
                                  [&] { draw_widget(label, draw_label); },
                                  {}}});
        return testenv::read_area(tw.dpy, tw.win, 0, 0, 200, 60);
    };
    for (RenderMode own : {RenderMode::Dirty, RenderMode::Retained}) {
        SCOPED_TRACE(static_cast<int>(own));
        set_render_mode(own);
        // Starting from an empty snapshot keeps the frame of the previous mode from counting as
        // what is already on the window.
        frame_snapshot = FrameSnapshot{};
        set_text(label, "sample 12");
        // This frame's pixels are not kept; it puts the old text on the window so that the next
        // frame has something to replace. Between "sample 12" and "sample 13" just the last
        // character differs, far from the label's left edge.
        frame();
        set_text(label, "sample 13");
        const std::vector<unsigned long> parts = frame();
        set_text(label, "s");
        const std::vector<unsigned long> shorter = frame();
        // The same two texts are drawn again in immediate mode and serve as the reference. Both
        // sides read the same 200 x 60 area, so equal indexes mean equal pixels.
        set_render_mode(RenderMode::Immediate);
        set_text(label, "sample 13");
        const std::vector<unsigned long> whole = frame();
        set_text(label, "s");
        const std::vector<unsigned long> whole_shorter = frame();
        long wrong = 0, wrong_shorter = 0;
        for (size_t i = 0; i < whole.size(); ++i) {
            // Differences are summed instead of checked one by one, so a failure reports how many
            // pixels are wrong. The shorter text catches leftovers of old glyphs that the first
            // comparison cannot.
            wrong += parts[i] != whole[i];
            wrong_shorter += shorter[i] != whole_shorter[i];
        }
        EXPECT_EQ(wrong, 0);
        EXPECT_EQ(wrong_shorter, 0);
    }
    set_render_mode(mode);
    // Later tests start without a remembered frame.
    frame_snapshot = FrameSnapshot{};
}

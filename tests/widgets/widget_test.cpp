// What a widget draws is known to change from its generations alone: after
// every operation that changes a widget's pixels, a frame drawn in parts,
// as the program's window draws it, matches the same parts drawn straight
// onto the window. An operation that forgot to raise a count, or raised
// another part's, leaves a part of the last frame standing.
#include <gtest/gtest.h>

#include <X11/keysym.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "render/render_mode.h"
#include "render/shapes.h"
#include "widget_fixture.h"
#include "widgets/button.h"
#include "widgets/graph.h"
#include "widgets/label.h"
#include "widgets/list_view.h"

using widget_test::TestWindow;
using widget_test::ThemedLook;

namespace {

// One case of a test. apply runs on a widget that two frames have already drawn, so a part whose
// count it fails to raise keeps its old pixels in the third.
template <typename W>
struct Change {
    const char* name;
    std::function<void(W&)> apply;
    // Before the first frame, when the change needs more than the scene.
    std::function<void(W&)> prepare = nullptr;
};

// How a test builds its widget and describes it to a frame. make runs anew for every change, mode
// and look, so one change never sees the effects of another. parts runs again for every frame,
// because the generations are read at the moment the parts are described.
template <typename W>
struct Scene {
    std::function<std::unique_ptr<W>(TestWindow&)> make;
    // The widget's parts, as the window describes them.
    std::function<std::vector<FramePart>(W&)> parts;
    // Between the first two frames: a change that redraws parts unchanged
    // themselves, so that the second frame keeps what they drew.
    std::function<void(W&)> between = nullptr;
};

// A part has to cover all that its drawing touches, so the widget's box is widened by the reach of
// an outline lying on its edge.
template <typename W>
Rect area_of(const W& widget) {
    return grown({widget.left, widget.top, widget.right, widget.bottom}, outline_reach);
}

// The part holds a reference to the widget, not a copy, so the widget must outlive it. The
// generation is passed in by value and stays as it was when the part was described.
template <typename W>
FramePart part_of(W& widget, uint64_t generation, void (*draw)(W&, DrawList&)) {
    return FramePart{area_of(widget), generation, [&widget, draw] { draw_widget(widget, draw); },
                     Rect{}};
}

// One frame of the widget's parts over a cleared ground, as the window shows it.
template <typename W>
std::vector<unsigned long> frame(TestWindow& tw, W& widget, const Scene<W>& scene) {
    // Describing the parts here, after the change was applied, is what lets the frame see the
    // raised generations.
    widget_test::show_frame(tw, widget, scene.parts(widget));
    // The whole window is read, not just the widget's box, so pixels left beside the widget count
    // as well.
    return testenv::read_area(tw.dpy, tw.win, 0, 0, tw.width, tw.height);
}

// Every change, plain and in the rounded look, in both modes that draw in
// parts: the frame after it against one drawn straight onto the window.
template <typename W>
void expect_every_change_shows(int width, int height, const Scene<W>& scene,
                               const std::vector<Change<W>>& changes) {
    // The mode is a global setting which the loops below overwrite, so it is kept here and put
    // back at the end.
    const RenderMode mode = render_mode();
    // Four label changes, for instance, make 2 looks x 2 modes x 4 = 16 passes.
    for (bool themed : {false, true}) {
        std::unique_ptr<ThemedLook> look;
        // Made before the window and destroyed after it, so that the look is in force for as long
        // as any widget in that window lives.
        if (themed) look = std::make_unique<ThemedLook>();
        TestWindow tw(width, height);
        for (RenderMode own : {RenderMode::Dirty, RenderMode::Retained}) {
            for (const Change<W>& c : changes) {
                SCOPED_TRACE(std::string(c.name) + (themed ? ", themed" : ", plain") +
                             (own == RenderMode::Dirty ? ", dirty" : ", retained"));
                // Set in every pass, since the pass before ended in immediate mode.
                set_render_mode(own);
                std::unique_ptr<W> widget = scene.make(tw);
                if (c.prepare) c.prepare(*widget);
                // This frame finds nothing of the new widget drawn yet. The next one may keep
                // parts, and a forgotten count shows only once something is kept.
                frame(tw, *widget, scene);
                if (scene.between) scene.between(*widget);
                const std::vector<unsigned long> before = frame(tw, *widget, scene);
                c.apply(*widget);
                const std::vector<unsigned long> got = frame(tw, *widget, scene);
                // The same widget in the same state is now drawn without kept parts, which gives
                // the picture the frame before should have shown.
                set_render_mode(RenderMode::Immediate);
                const std::vector<unsigned long> want = frame(tw, *widget, scene);
                // Were the two equal, a frame that redrew nothing would pass the check below as
                // well.
                EXPECT_NE(before, want) << "the change shows nothing: it tests nothing";
                // A count reports a failure as one number instead of lists of pixels: the label's
                // window alone has 200 x 46 = 9200. Both readings cover the same window, so one
                // index serves both.
                long wrong = 0;
                for (size_t i = 0; i < want.size(); ++i)
                    wrong += got[i] != want[i];
                EXPECT_EQ(wrong, 0) << "pixels of the last frame left standing";
            }
        }
    }
    set_render_mode(mode);
    // Nothing recorded for these windows, which are gone by now, may reach the next test.
    frame_snapshot = FrameSnapshot{};
}

}  // namespace

TEST(WidgetGenerations, EveryLabelChangeShowsInTheNextFrame) {
    const Scene<Label> scene{[](TestWindow& tw) {
                                 auto label = std::make_unique<Label>(
                                     tw.dpy, 0, tw.win, tw.gc, &tw.registry, 10, 10, 180, 26);
                                 // Written straight into the field, so the change has to be marked
                                 // by hand on the next line.
                                 label->selectable = true;
                                 mark_changed(*label);
                                 set_text(*label, "retransmits");
                                 return label;
                             },
                             [](Label& label) {
                                 // One part, whose area is the label's text band rather than its
                                 // grown box.
                                 return std::vector<FramePart>{FramePart{
                                     label_text_band(label), label_generation(label),
                                     [&label] { draw_widget(label, draw_label); }, Rect{}}};
                             }};
    const std::vector<Change<Label>> changes = {
        {"a new text", [](Label& l) { set_text(l, "a longer text than before"); }},
        {"a selection", [](Label& l) { select_text(l, 2, 6); }},
        {"disabled", [](Label& l) { set_enabled(l, false); }},
        {"hidden", [](Label& l) { set_visible(l, false); }},
    };
    // The window leaves 10 pixels of ground on every side: 10 + 180 + 10 wide and 10 + 26 + 10
    // high.
    expect_every_change_shows(200, 46, scene, changes);
}

TEST(WidgetGenerations, EveryButtonChangeShowsInTheNextFrame) {
    const Scene<Button> scene{
        [](TestWindow& tw) {
            auto button =
                std::make_unique<Button>(tw.dpy, 0, tw.win, tw.gc, &tw.registry, 20, 20, 120, 34);
            set_caption(*button, "Refresh");
            return button;
        },
        [](Button& button) {
            // One generation covers the whole button, so any change redraws all of it.
            return std::vector<FramePart>{part_of(button, button_generation(button), draw_button)};
        }};
    const std::vector<Change<Button>> changes = {
        {"a new caption", [](Button& b) { set_caption(b, "Stop"); }},
        {"pressed", [](Button& b) { set_pressed(b, true); }},
        {"focused", [](Button& b) { set_focused(b, true); }},
        {"disabled", [](Button& b) { set_enabled(b, false); }},
        {"hidden", [](Button& b) { set_visible(b, false); }},
    };
    expect_every_change_shows(160, 74, scene, changes);
}

TEST(WidgetGenerations, EveryGraphChangeShowsInTheNextFrame) {
    const Scene<Graph> scene{
        [](TestWindow& tw) {
            auto graph =
                std::make_unique<Graph>(tw.dpy, 0, tw.win, tw.gc, &tw.registry, 10, 10, 300, 200);
            // The constructor fills in sample series; without this they would be drawn along with
            // the one below.
            clear_series(*graph);
            add_series(*graph, "rate", Rgb{200, 0, 0}, {5, 1, 8, 2, 9, 3, 7, 4, 6, 2});
            set_x_labels(*graph, {"0s", "1s", "2s", "3s", "4s", "5s", "6s", "7s", "8s", "9s"});
            // Six of the ten points, from point 2 on, leave room to move both ways: the left key
            // goes to 1.4, the right key to 2.6.
            set_view(*graph, 2, 6);
            // graph_key ignores keys while the graph has no focus.
            set_focused(*graph, true);
            // Inside the plot, so the crosshair is on. The second motion, between the first two
            // frames, raises the overlay alone and leaves the content to be kept.
            graph_motion(*graph, 150, 100);
            return graph;
        },
        [](Graph& graph) {
            // Listed in drawing order: the overlay has to come after the content it lies on.
            return std::vector<FramePart>{
                part_of(graph, graph_panel_generation(graph), draw_graph_panel),
                graph_content_part(graph, area_of(graph)),
                part_of(graph, graph_overlay_generation(graph), draw_graph_overlay)};
        },
        [](Graph& graph) { graph_motion(graph, 160, 110); }};
    const std::vector<Change<Graph>> changes = {
        {"another series",
         [](Graph& g) {
             // Points 2 and 3 of the four fall into the view, so the new line is visible.
             add_series(g, "sent", Rgb{0, 0, 200}, {1, 2, 3, 4});
         }},
        {"no series", [](Graph& g) { clear_series(g); }},
        {"another view", [](Graph& g) { set_view(g, 0, 4); }},
        {"a fixed range", [](Graph& g) { set_fixed_range(g, -20, 40); }},
        {"new labels",
         [](Graph& g) {
             set_x_labels(g, {"a", "b", "c", "d", "e", "f", "g"});
         }},
        {"zoomed by the wheel", [](Graph& g) { graph_press(g, 150, 100, 4); }},
        {"dragged",
         [](Graph& g) {
             // The drag of 80 pixels to the left is worth more than two points at this width, so
             // the view stops at its last start, 10 - 6 = 4.
             graph_press(g, 200, 100, 1);
             graph_motion(g, 120, 100);
             graph_release(g, 1);
         }},
        {"the left arrow key", [](Graph& g) { graph_key(g, XK_Left); }},
        {"the right arrow key", [](Graph& g) { graph_key(g, XK_Right); }},
        {"the home key", [](Graph& g) { graph_key(g, XK_Home); }},
        {"the pointer moved", [](Graph& g) { graph_motion(g, 250, 60); }},
        {"the pointer left", [](Graph& g) { graph_leave(g); }},
        {"hidden", [](Graph& g) { set_visible(g, false); }},
        {"other colours",
         [](Graph& g) {
             // Colours have no setter here. The background belongs to the panel and the grid to
             // the content, so every part has to be marked.
             g.background_rgb = Rgb{250, 240, 200};
             g.grid_rgb = Rgb{200, 160, 100};
             mark_all_changed(g);
         }},
    };
    expect_every_change_shows(330, 230, scene, changes);
}

TEST(WidgetGenerations, EveryListChangeShowsInTheNextFrame) {
    const Scene<ListView> scene{
        [](TestWindow& tw) {
            auto list = std::make_unique<ListView>(tw.dpy, 0, tw.win, tw.gc, &tw.registry, 10, 10,
                                                   400, 150);
            clear_rows(*list);
            // Twenty rows of 18 pixels are 360 high, more than the list's 150, so there is
            // something to scroll to.
            for (int i = 0; i < 20; ++i)
                add_row(*list, {"row " + std::to_string(i), std::to_string(i * 7), "cell"});
            set_selected(*list, 1);
            set_focused(*list, true);
            return list;
        },
        [](ListView& list) {
            return std::vector<FramePart>{
                part_of(list, list_frame_generation(list), draw_list_frame),
                list_rows_part(list, area_of(list))};
        }};
    const std::vector<Change<ListView>> changes = {
        {"another row",
         [](ListView& l) {
             // Replaces all twenty rows.
             set_rows(l, {{"only", "one", "row"}});
         }},
        {"a row added to a short list",
         [](ListView& l) {
             // Below twenty rows the new one would lie out of sight and change no pixel, so the
             // list is first cut down to a single row.
             add_row(l, {"last", "1", "x"});
         },
         [](ListView& l) {
             set_rows(l, {{"first", "0", "x"}});
         }},
        {"no rows", [](ListView& l) { clear_rows(l); }},
        {"another column", [](ListView& l) { add_column(l, "More", 60); }},
        {"no columns", [](ListView& l) { clear_columns(l); }},
        {"the small list", [](ListView& l) { set_view_mode(l, 1); }},
        {"another selection", [](ListView& l) { set_selected(l, 3); }},
        {"scrolled", [](ListView& l) { set_first_row(l, 4); }},
        {"the down key past the last row shown",
         [](ListView& l) {
             // Eight steps down from row 1 lead to row 9, while 150 pixels hold at most eight rows
             // of 18, so the list has to scroll.
             for (int i = 0; i < 8; ++i)
                 list_key(l, XK_Down);
         }},
        {"a row clicked", [](ListView& l) { list_press(l, 100, 10 + 20 + 2 + 2 * 18 + 5, 1); }},
        {"disabled", [](ListView& l) { set_enabled(l, false); }},
        {"hidden", [](ListView& l) { set_visible(l, false); }},
        {"other colours",
         [](ListView& l) {
             // As with the graph, fields written directly need the mark that follows.
             l.background_rgb = Rgb{250, 240, 200};
             l.selection_rgb = Rgb{120, 200, 120};
             mark_all_changed(l);
         }},
    };
    expect_every_change_shows(420, 170, scene, changes);
}

// The frame of the first live sample: one point, one x label ("0s") and its
// tick, drawn while the series is still too short for a line. The tick is
// as long in that frame as in every later one, in every render mode.
//
// Each look runs in a child process: the theme is process-wide.
#include <gtest/gtest.h>

#include "support/harness.h"

#include <X11/Xlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "app/main_window.h"
#include "app/monitor.h"
#include "frame/options.h"
#include "widgets/graph.h"

namespace {

struct Look {
    const char* name;
    const char* theme;  // nullptr: the plain grey look
};

// In the child: the window with sample 0 drawn; writes the length of the
// tick under the first x label, or a reason.
int first_tick(const Look& look, const char* mode, int report) {
    std::vector<std::string> words = {"segwatch", "--render-mode", mode};
    if (look.theme) words.insert(words.end(), {"--theme", look.theme});
    auto say = [report](const std::string& text) {
        if (write(report, text.data(), text.size()) < 0) return;
    };
    if (testenv::parse_segwatch_words(words) != ParseOutcome::proceed) {
        say("options refused");
        return 10;
    }
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        say("no display");
        return 11;
    }
    const Window window = testenv::show_main_window(display, 0);
    monitor.live_source = true;
    monitor.watching = true;
    monitor.prev_out_segs = 500000;
    monitor.prev_retrans_segs = 7000;
    monitor.prev_time = 100;
    fclose(stdout);  // the sample's console line is not this test's
    take_sample_from(501300, 7009, 101);
    redraw_all();
    XSync(display, False);
    const Graph& graph = *rate_graph;
    if (graph.x_labels.size() != 1 || graph.x_labels[0] != "0s") {
        say("the first sample is not labelled 0s");
        return 12;
    }
    const int x = point_x(graph, 0);
    const int pb = graph.top + 6 + (graph.bottom - graph.top) - graph.x_label_band - 12;
    const std::vector<unsigned long> column = testenv::read_area(display, window, x, pb, 1, 12);
    int length = 0;
    while (length < static_cast<int>(column.size()) && column[length] == column[0])
        ++length;
    say(std::to_string(length));
    XCloseDisplay(display);
    return 0;
}

}  // namespace

// The tick runs from the axis 4 pixels down, drawn at the line width the
// frame keeps between widgets: 4 pixels long, the axis's own row included.
TEST(FirstSample, TheFirstXTickIsAsLongAsEveryOther) {
    testenv::test_display_name();  // the server outlives the children
    const Look looks[] = {
        {"plain", nullptr}, {"nord", "nord"}, {"solarized-light", "solarized-light"}};
    for (const Look& look : looks) {
        for (const char* mode : {"retained", "dirty", "immediate"}) {
            SCOPED_TRACE(std::string(look.name) + ", " + mode);
            const testenv::ChildReport child =
                testenv::run_in_child([&](int report) { return first_tick(look, mode, report); });
            ASSERT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << child.text;
            EXPECT_EQ(child.text, "4") << "tick length in pixels";
        }
    }
}

/*
 * Runs the monitor on counter values the tests choose and checks the printed lines, the global
 * `monitor` state and the contents of the window's widgets. A refresh reads a baseline through
 * tcp_counter_reader, which the fixture points at a fake. Most samples then bring their own values
 * and time, and each is measured against the reading before it, so a refresh has to come first.
 * Example data replaces the live run with a fixed one. State and reader are shared, so the fixture
 * sets them anew for each test.
 */
#include <gtest/gtest.h>

#include "app/monitor.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "app/counters.h"
#include "app/main_window.h"
#include "window_fixture.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

constexpr uint64_t max_u64 = std::numeric_limits<uint64_t>::max();

// What the fake reader hands the monitor.
struct Reading {
    int rc = 0;
    uint64_t out_segs = 0, retrans_segs = 0, curr_estab = 0;
};
// The reader's signature has no place for this, so the fake finds it here. It stays in force until
// changed, and repeated reads see the same values.
Reading next_reading;

int fake_reader(uint64_t& out_segs, uint64_t& retrans_segs, uint64_t& curr_estab) {
    if (next_reading.rc != 0) return next_reading.rc;
    out_segs = next_reading.out_segs;
    retrans_segs = next_reading.retrans_segs;
    curr_estab = next_reading.curr_estab;
    return 0;
}

// Finds the file beside this source: __FILE__ up to its last slash, then /fixtures/ and the name.
// The source tree must therefore be reachable at run time under the path it was compiled with. A
// missing file fails the test and gives zeros.
Reading fixture_reading(const std::string& name) {
    std::string here = __FILE__;
    std::string path = here.substr(0, here.rfind('/')) + "/fixtures/" + name;
    Reading r;
    FILE* in = std::fopen(path.c_str(), "r");
    EXPECT_NE(in, nullptr) << path;
    if (!in) return r;
    r.rc = read_tcp_snmp(in, r.out_segs, r.retrans_segs, r.curr_estab);
    std::fclose(in);
    EXPECT_EQ(r.rc, 0) << name;
    return r;
}

class Monitor : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(apptest::main_window_under_test().display, nullptr);
        // The widgets are not reset here: they show what an earlier test left until a refresh or
        // the example data fills them.
        monitor = MonitorState{};
        next_reading = Reading{};
        tcp_counter_reader = fake_reader;
    }
    void TearDown() override { tcp_counter_reader = read_tcp_snmp; }

    // Refresh with the given baseline; returns what it printed.
    std::string refresh_with(uint64_t out_segs, uint64_t retrans_segs, uint64_t curr_estab) {
        next_reading = Reading{0, out_segs, retrans_segs, curr_estab};
        CaptureStdout();
        refresh_watch();
        return GetCapturedStdout();
    }
    // The time is the last one plus dt, so the rates come out exact however long the test really
    // takes. The fake reader is not asked.
    std::string sample(uint64_t out_segs, uint64_t retrans_segs, double dt) {
        CaptureStdout();
        EXPECT_TRUE(take_sample_from(out_segs, retrans_segs, monitor.prev_time + dt));
        return GetCapturedStdout();
    }
};

TEST_F(Monitor, RefreshTakesTheBaselineAndShowsNoSamples) {
    EXPECT_EQ(refresh_with(50000, 1000, 3),
              "TCP retransmits: 1000 total so far, 3 established connections\n");
    EXPECT_TRUE(monitor.watching);
    EXPECT_TRUE(monitor.live_source);
    EXPECT_EQ(monitor.prev_out_segs, 50000u);
    EXPECT_EQ(monitor.prev_retrans_segs, 1000u);
    EXPECT_GT(monitor.prev_time, 0);
    EXPECT_EQ(status_label->text, "watching live...");
    EXPECT_EQ(summary_label->text, "(no samples yet)");
    ASSERT_EQ(rate_graph->series.size(), 1u);
    EXPECT_EQ(rate_graph->series[0].name, "retrans/s");
    EXPECT_EQ(rate_graph->series[0].colour, (Rgb{200, 30, 30}));
    EXPECT_TRUE(rate_graph->series[0].values.empty());
    EXPECT_TRUE(rate_graph->x_labels.empty());
    EXPECT_TRUE(sample_list->rows.empty());
}

// Worked through: 10 retransmits in 2 s are 5.00/s, 2000 segments in 2 s are 1000.00/s, and 10 of
// 2000 is a share of 0.50%. The first rate is also the peak and the bar's scale, so the bar is
// full.
TEST_F(Monitor, TwoSecondsApartGiveRatesShareAndTotal) {
    refresh_with(50000, 1000, 3);
    EXPECT_EQ(sample(52000, 1010, 2.0),
              "[0] retrans     5.00/s  out   1000.00/s  share  0.50%  total 1010 "
              "|##############################|\n");
    EXPECT_EQ(monitor.run_retransmits, 10u);
    EXPECT_EQ(monitor.sample_count, 1);
    EXPECT_DOUBLE_EQ(monitor.bar_scale, 5.0);
    EXPECT_DOUBLE_EQ(monitor.peak_rate, 5.0);
    EXPECT_EQ(status_label->text, "watching live (sample 0: 5.00 retrans/s, 0.50% share)");
    EXPECT_EQ(summary_label->text, "live: 1 samples; peak 5.00 retrans/s, 10 retransmits");
    ASSERT_EQ(sample_list->rows.size(), 1u);
    EXPECT_EQ(sample_list->rows[0],
              (std::vector<std::string>{"0", "5.00", "1000.00", "0.50", "1010",
                                        "##############################"}));
    EXPECT_EQ(rate_graph->series[0].values, (std::vector<double>{5.0}));
    EXPECT_EQ(rate_graph->x_labels, (std::vector<std::string>{"0s"}));
}

// One sample after a baseline: the counters before and after, the seconds between, the whole
// printed line, and what the run has counted by then.
struct DeltaCase {
    const char* name;
    uint64_t prev_out, prev_retrans, out, retrans;
    double dt;
    const char* line;
    uint64_t run_retransmits;
};

class SampleDeltas : public Monitor, public testing::WithParamInterface<DeltaCase> {};

TEST_P(SampleDeltas, PrintTheLineAndCount) {
    const DeltaCase& c = GetParam();
    refresh_with(c.prev_out, c.prev_retrans, 1);
    EXPECT_EQ(sample(c.out, c.retrans, c.dt), c.line);
    EXPECT_EQ(monitor.run_retransmits, c.run_retransmits);
    // Whatever the difference was, the new reading becomes the baseline, even when it is below the
    // old one.
    EXPECT_EQ(monitor.prev_out_segs, c.out);
    EXPECT_EQ(monitor.prev_retrans_segs, c.retrans);
}

// The share is retransmits over segments sent, whatever the time: 2 of 200 is 1.00% even when no
// time passed, and no segments sent gives 0.00% instead of a division by zero. A restart is judged
// for each counter by itself, so when only the retransmits fall, 400 segments in 2 s still give
// 200.00/s. A retransmit rate of zero leaves the bar all dashes.
INSTANTIATE_TEST_SUITE_P(
    Cases, SampleDeltas,
    testing::Values(
        DeltaCase{"unchanged_out_segs", 400, 10, 400, 14, 1.0,
                  "[0] retrans     4.00/s  out      0.00/s  share  0.00%  total 14 "
                  "|##############################|\n",
                  4},
        // The clock did not advance: no rates, but the share and the counters still move.
        DeltaCase{"no_time_passed", 400, 10, 600, 12, 0.0,
                  "[0] retrans     0.00/s  out      0.00/s  share  1.00%  total 12 "
                  "|------------------------------|\n",
                  2},
        // Restarted counters count nothing instead of wrapping to about 1.8e19.
        DeltaCase{"both_counters_restarted", 900000, 4500, 150, 2, 1.0,
                  "[0] retrans     0.00/s  out      0.00/s  share  0.00%  total 2 "
                  "|------------------------------|\n",
                  0},
        DeltaCase{"retransmits_restarted", 1000, 4500, 1400, 2, 2.0,
                  "[0] retrans     0.00/s  out    200.00/s  share  0.00%  total 2 "
                  "|------------------------------|\n",
                  0},
        DeltaCase{"total_of_full_width", 10, max_u64 - 3, 20, max_u64, 1.0,
                  "[0] retrans     3.00/s  out     10.00/s  share 30.00%  total "
                  "18446744073709551615 |##############################|\n",
                  3}),
    [](const testing::TestParamInfo<DeltaCase>& info) { return std::string(info.param.name); });

TEST_F(Monitor, CounterResetBecomesTheNewBaseline) {
    Reading before = fixture_reading("snmp_before_reset");
    Reading after = fixture_reading("snmp_after_reset");
    refresh_with(before.out_segs, before.retrans_segs, before.curr_estab);
    // The reset counts as a sample with rate 0, so the history gets an entry and the next line is
    // numbered [1].
    sample(after.out_segs, after.retrans_segs, 1.0);
    EXPECT_EQ(monitor.rate_history, (std::vector<double>{0.0}));
    EXPECT_DOUBLE_EQ(monitor.bar_scale, 1.0);
    EXPECT_DOUBLE_EQ(monitor.peak_rate, 0.0);
    EXPECT_EQ(monitor.run_retransmits, 0u);
    // Counting resumes from the restarted values.
    EXPECT_EQ(sample(after.out_segs + 200, after.retrans_segs + 5, 1.0),
              "[1] retrans     5.00/s  out    200.00/s  share  2.50%  total 7 "
              "|##############################|\n");
    EXPECT_EQ(monitor.run_retransmits, 5u);
    EXPECT_EQ(summary_label->text, "live: 2 samples; peak 5.00 retrans/s, 5 retransmits");
}

TEST_F(Monitor, TableShowsAllTwentyDigitsOfTheTotal) {
    refresh_with(10, max_u64 - 3, 1);
    sample(20, max_u64, 1.0);
    ASSERT_EQ(sample_list->rows.size(), 1u);
    // A double cannot hold this number exactly: it would come out ending in 616.
    EXPECT_EQ(sample_list->rows[0][4], "18446744073709551615");
}

TEST_F(Monitor, HistoriesKeepTheLast120Samples) {
    refresh_with(0, 0, 0);
    for (int i = 1; i <= 12; ++i)
        sample(100u * i, i, 1.0);
    std::vector<std::string> twelve(12, "");
    // Every tenth position carries a label and the others an empty string, so twelve points have
    // two labels.
    twelve[0] = "0s";
    twelve[10] = "10s";
    EXPECT_EQ(rate_graph->x_labels, twelve);
    ASSERT_EQ(sample_list->rows.size(), 12u);
    EXPECT_EQ(sample_list->rows.back()[0], "11");

    for (int i = 13; i <= 121; ++i)
        sample(100u * i, i, 1.0);
    // With 121 samples the oldest, index 0, has dropped out of the histories, while sample_count
    // and the summary go on counting the whole run.
    EXPECT_EQ(monitor.sample_count, 121);
    ASSERT_EQ(monitor.rate_history.size(), 120u);
    ASSERT_EQ(monitor.sample_rows.size(), 120u);
    EXPECT_EQ(monitor.sample_rows.front().index, 1);
    EXPECT_EQ(monitor.sample_rows.back().index, 120);
    ASSERT_EQ(sample_list->rows.size(), 120u);
    EXPECT_EQ(sample_list->rows.front()[0], "1");
    EXPECT_EQ(sample_list->rows.back()[0], "120");
    // Labels number positions in the history, not sample indexes.
    ASSERT_EQ(rate_graph->x_labels.size(), 120u);
    EXPECT_EQ(rate_graph->x_labels[0], "0s");
    // Position 110 holds sample 111 by now and is still labelled 110s.
    EXPECT_EQ(rate_graph->x_labels[110], "110s");
    EXPECT_EQ(rate_graph->x_labels[119], "");
    EXPECT_EQ(summary_label->text, "live: 121 samples; peak 1.00 retrans/s, 121 retransmits");
}

TEST_F(Monitor, LiveUpdateUndoesSelectionScrollAndZoom) {
    refresh_with(0, 0, 0);
    for (int i = 1; i <= 30; ++i)
        sample(10u * i, i, 1.0);
    set_selected(*sample_list, 17);
    set_first_row(*sample_list, 9);
    zoom(*rate_graph, 0.8, 0.5);
    sample(400, 40, 1.0);
    EXPECT_EQ(sample_list->selected, 0);
    EXPECT_EQ(sample_list->first_row, 0);
    EXPECT_EQ(rate_graph->view_start, 0);
    EXPECT_EQ(rate_graph->view_count, 0);
    EXPECT_TRUE(rate_graph->auto_range);
}

// The length is 30 * value / scale, rounded to the nearest whole and held between 0 and 30. 1 of
// 60 is 0.5 and rounds up to one mark, while 0.8 of 60 is 0.4 and gives none; 2 of 1 is cut to 30,
// and -3 of 1 is raised to 0.
TEST(MakeBar, ScalesToThirtyCharacters) {
    struct Case {
        double value, scale;
        int hashes;
    } cases[] = {{0.5, 1.0, 15}, {0.8, 60.0, 0}, {60.0, 60.0, 30}, {0.01, 0.01, 30},
                 {2.0, 1.0, 30}, {-3.0, 1.0, 0}, {1.0, 60.0, 1},   {0.49, 30.0, 0}};
    for (const Case& c : cases) {
        std::string bar = make_bar(c.value, c.scale);
        EXPECT_EQ(bar, std::string(c.hashes, '#') + std::string(30 - c.hashes, '-'))
            << c.value << " of " << c.scale;
    }
}

TEST_F(Monitor, StopPrintsItsSummaryOnce) {
    refresh_with(50000, 1000, 3);
    sample(52000, 1010, 2.0);
    CaptureStdout();
    stop_watch();
    EXPECT_EQ(GetCapturedStdout(),
              "segwatch: stopped after 1 samples; peak 5.00 retrans/s, 10 retransmits\n");
    EXPECT_FALSE(monitor.watching);
    EXPECT_EQ(status_label->text, "stopped");
    EXPECT_EQ(summary_label->text,
              "segwatch: stopped after 1 samples; peak 5.00 retrans/s, 10 retransmits");
    // The run stays on show.
    EXPECT_EQ(sample_list->rows.size(), 1u);

    // The second stop finds nothing being watched, so it prints nothing and leaves the label.
    CaptureStdout();
    stop_watch();
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(status_label->text, "stopped");
}

TEST_F(Monitor, ExampleDataFillsTableAndSummaryAndStopsWatching) {
    refresh_with(50000, 1000, 3);
    CaptureStdout();
    show_example_data();
    std::string out = GetCapturedStdout();
    EXPECT_EQ(out.rfind("TCP retransmits: 12000 total so far, 2 established connections\n", 0), 0u);
    EXPECT_FALSE(monitor.watching);
    EXPECT_FALSE(monitor.live_source);
    EXPECT_EQ(monitor.sample_count, 8);
    EXPECT_EQ(monitor.run_retransmits, 116u);
    EXPECT_EQ(status_label->text, "segwatch (mock data)");
    EXPECT_EQ(summary_label->text, "mock: 8 samples; peak 60.00 retrans/s, 116 retransmits");
    ASSERT_EQ(sample_list->rows.size(), 8u);
    EXPECT_EQ(sample_list->rows[4][3], "14.63");
    // The 12000 of the start plus the run's 116 retransmits.
    EXPECT_EQ(sample_list->rows[7][4], "12116");
    // Bars keep the scale of their own moment.
    EXPECT_EQ(sample_list->rows[0][5], std::string(15, '#') + std::string(15, '-'));
    EXPECT_EQ(sample_list->rows[5][5], std::string(8, '#') + std::string(22, '-'));

    CaptureStdout();
    // The example data has already ended the watch, so a stop neither prints nor replaces the mock
    // summary.
    stop_watch();
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(summary_label->text, "mock: 8 samples; peak 60.00 retrans/s, 116 retransmits");
}

// State and window part ways here: the refresh clears the run in `monitor` although the read
// fails, but does not touch the widgets. The state then says 0 samples while the list still shows
// the eight example rows.
TEST_F(Monitor, FailedRefreshResetsButLeavesTheWindowAlone) {
    CaptureStdout();
    show_example_data();
    GetCapturedStdout();
    next_reading.rc = -1;
    CaptureStdout();
    CaptureStderr();
    refresh_watch();
    EXPECT_EQ(GetCapturedStderr(), "segwatch: cannot read Tcp counters from /proc/net/snmp\n");
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_FALSE(monitor.watching);
    EXPECT_EQ(monitor.sample_count, 0);
    EXPECT_TRUE(monitor.sample_rows.empty());
    EXPECT_EQ(monitor.run_retransmits, 0u);
    EXPECT_EQ(status_label->text, "segwatch (mock data)");
    EXPECT_EQ(sample_list->rows.size(), 8u);
}

TEST_F(Monitor, FailedSampleChangesNothingAndKeepsWatching) {
    refresh_with(50000, 1000, 3);
    sample(52000, 1010, 2.0);
    double prev_time = monitor.prev_time;
    next_reading.rc = -1;
    CaptureStdout();
    CaptureStderr();
    EXPECT_FALSE(take_sample());
    EXPECT_EQ(GetCapturedStderr(), "segwatch: cannot read /proc/net/snmp\n");
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_TRUE(monitor.watching);
    EXPECT_EQ(monitor.sample_count, 1);
    // The baseline and its time stay at the last good reading, so the next sample covers the whole
    // gap instead of losing what was counted in it.
    EXPECT_EQ(monitor.prev_time, prev_time);
    EXPECT_EQ(monitor.prev_retrans_segs, 1010u);
    EXPECT_EQ(status_label->text, "watching live (sample 0: 5.00 retrans/s, 0.50% share)");
}

TEST_F(Monitor, TimeAxisShowsEveryTenSecondLabelThatFits) {
    // Nine labels fit the program's graph; more are thinned to every second one.
    struct Case {
        // `shown` lists the points that must carry a label. 90 samples end at point 89 and have
        // nine labels, 0 to 80; one more sample adds a tenth at 90, so every second one is kept:
        // 0, 20, 40, 60, 80.
        int samples;
        std::vector<int> shown;
    } cases[] = {
        {1, {0}},
        {10, {0}},
        {11, {0, 10}},
        {62, {0, 10, 20, 30, 40, 50, 60}},
        {90, {0, 10, 20, 30, 40, 50, 60, 70, 80}},
        {91, {0, 20, 40, 60, 80}},
        {119, {0, 20, 40, 60, 80, 100}},
        {120, {0, 20, 40, 60, 80, 100}},
    };
    Display* dpy = apptest::main_window_under_test().display;
    Window win = apptest::main_window_under_test().window;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.samples);
        refresh_with(50000, 1000, 3);
        for (int i = 0; i < c.samples; ++i)
            sample(50000 + 100 * (i + 1), 1000 + (i + 1), 1.0);
        graph_leave(*rate_graph);
        redraw_all();
        XSync(dpy, False);
        // Ticks hang below the plot's bottom edge, the labels below them.
        const int pb = rate_graph->top + 6 + (220 - rate_graph->x_label_band - 12);
        for (int i = 0; i < c.samples; ++i) {
            const bool shown = std::find(c.shown.begin(), c.shown.end(), i) != c.shown.end();
            const int x = point_x(*rate_graph, i);
            // Looks two pixels under the plot at each point, so a tick where none belongs fails as
            // much as a missing one.
            const bool tick =
                testenv::read_pixel(dpy, win, x, pb + 2) != testenv::Pixel{255, 255, 255};
            EXPECT_EQ(tick, shown) << "tick of point " << i;
            // Labels sit at multiples of ten, so the other points have only their tick checked.
            if (i % 10 != 0) continue;
            int ink = 0;
            // Counts the pixels of exactly the colour 0x141414 in a box 31 wide and 14 high,
            // centred on the point.
            for (unsigned long p : testenv::read_area(dpy, win, x - 15, pb + 5, 31, 14))
                ink += p == 0x141414;
            EXPECT_EQ(ink > 0, shown) << "label of point " << i;
        }
    }
}

TEST_F(Monitor, LiveSampleMeasuresTheRealInterval) {
    refresh_with(1000, 10, 0);
    next_reading = Reading{0, 1000, 10, 0};
    CaptureStdout();
    // No time is passed in here, so the interval is whatever has really gone by. Unchanged
    // counters make both rates 0.00 for any interval, and the comparison stops before the total
    // and the bar.
    ASSERT_TRUE(take_sample());
    EXPECT_EQ(GetCapturedStdout().rfind("[0] retrans     0.00/s  out      0.00/s  share  0.00%", 0),
              0u);
}

}  // namespace

// A start whose first reading of the kernel counters fails: the window is
// built and the first Refresh finds nothing to show.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "app/counters.h"
#include "app/main_window.h"
#include "app/monitor.h"
#include "window_fixture.h"

namespace {

int unreadable(uint64_t&, uint64_t&, uint64_t&) {
    return -1;
}

TEST(FirstReading, FailedShowsTheSampleHeadersOverAnEmptyTable) {
    apptest::TestWindow& tw = apptest::main_window_under_test();
    ASSERT_NE(tw.display, nullptr);
    tcp_counter_reader = unreadable;
    testing::internal::CaptureStderr();
    refresh_watch();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "segwatch: cannot read Tcp counters from /proc/net/snmp\n");
    redraw_all();
    XSync(tw.display, False);

    EXPECT_TRUE(sample_list->rows.empty());
    ASSERT_EQ(sample_list->columns.size(), 6u);
    EXPECT_EQ(sample_list->columns[0].name, "SAMPLE");
    // Below the header, inside the frame: only the list's background.
    const int left = sample_list->left + 1, top = sample_list->top + sample_list->header_height + 1;
    const int w = sample_list->right - sample_list->left - 2;
    const int h = sample_list->bottom - top - 1;
    int marked = 0;
    for (unsigned long p : testenv::read_area(tw.display, tw.window, left, top, w, h))
        marked += p != 0xFFFFFF;
    EXPECT_EQ(marked, 0);
    tcp_counter_reader = read_tcp_snmp;
}

}  // namespace

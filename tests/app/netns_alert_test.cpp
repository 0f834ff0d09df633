// A change of the watched namespace restarts the alert's grace, as a
// Refresh does: an alert raised on the namespace left is withdrawn.
#include <gtest/gtest.h>

#include <X11/Xutil.h>

#include <string>
#include <vector>

#include "app/alert.h"
#include "app/main_window.h"
#include "app/monitor.h"
#include "app/netns_watch.h"
#include "settings/settings.h"
#include "support/harness.h"

namespace {

// Raises an alert on made-up samples, switches to the program's own namespace and checks that the
// window's urgency hint goes away. The hint is read back from the X server by urgent, while the
// rates come from the shared monitor, which the test fills and empties itself.
bool urgent(Display* d, Window w) {
    XWMHints* h = XGetWMHints(d, w);
    const bool on = h && (h->flags & XUrgencyHint);
    if (h) XFree(h);
    return on;
}

TEST(NamespaceChange, WithdrawsARaisedAlert) {
    Display* d = testenv::open_test_display();
    ASSERT_NE(d, nullptr);
    const Window w = testenv::show_main_window(d, main_window_events);
    Settings settings;
    std::vector<std::string> problems;
    parse_settings("alert_for = 5\nalert_share = 3\n", settings, problems);
    start_alert(d, w, alert_rule_of(settings), "unix:path=/nonexistent/bus");
    const double start = monotonic_seconds();
    monitor.sample_rows.assign(1, Sample{});
    monitor.sample_rows[0].retrans_rate = 40;
    monitor.sample_rows[0].out_rate = 1000;
    // 40 of 1000 is 4 %, above the alert_share of 3 set above.
    monitor.sample_rows[0].share_pct = 4;
    // The time is passed in, so 66 seconds go by without any waiting.
    for (int t = 1; t <= 66; ++t)
        follow_alert(start + t);
    ASSERT_TRUE(urgent(d, w));
    testing::internal::CaptureStdout();
    watch_own_netns();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(urgent(d, w)) << "the namespace left still raises its alert";
    EXPECT_NE(alert_status_text().find(" -- quiet since "), std::string::npos);
    // rfind from position 0 matches only at the very start of the output.
    EXPECT_EQ(out.rfind("segwatch: watching its own network namespace\n", 0), 0u) << out;
    stop_alert();
    monitor.sample_rows.clear();
    XCloseDisplay(d);
}

}  // namespace

#include <gtest/gtest.h>

#include <X11/Xutil.h>

#include <regex>
#include <string>

#include "app/alert.h"
#include "app/main_window.h"
#include "app/monitor.h"
#include "app/netns_watch.h"
#include "settings/settings.h"
#include "support/harness.h"

namespace {

bool urgent(Display* d, Window w) {
    XWMHints* h = XGetWMHints(d, w);
    const bool on = h && (h->flags & XUrgencyHint);
    if (h) XFree(h);
    return on;
}

// A minute past the grace of samples 4 % of whose segments are resent.
void raise_over(double start) {
    monitor.sample_rows.assign(1, Sample{});
    monitor.sample_rows[0].retrans_rate = 40;
    monitor.sample_rows[0].out_rate = 1000;
    monitor.sample_rows[0].share_pct = 4;
    for (int t = 1; t <= 66; ++t)
        follow_alert(start + t);
}

// What the details window shows of the alert, and the mark on the window,
// through a raise, a Refresh's withdrawal and the settings' rule.
TEST(ProgramAlert, TellsItsRuleAndStateAndMarksTheWindow) {
    Display* d = testenv::open_test_display();
    ASSERT_NE(d, nullptr);
    const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 10, 10, 0, 0, 0);
    Settings settings;
    std::vector<std::string> problems;
    parse_settings("alert_for = 5\nalert_share = 3\n", settings, problems);
    const AlertRule rule = alert_rule_of(settings);
    EXPECT_EQ(rule.raise_after, 5);
    EXPECT_EQ(rule.share_pct, 3);
    // No bus: the mark alone, which is what is looked at here.
    start_alert(d, w, rule, "unix:path=/nonexistent/bus");
    const std::regex quiet(
        R"(alert: share >= 3 % at >= 100 out/s for 5 s; clear below 1 % for 60 s -- quiet since \d\d:\d\d:\d\d)");
    EXPECT_TRUE(std::regex_match(alert_status_text(), quiet)) << alert_status_text();

    const double start = monotonic_seconds();
    raise_over(start);
    EXPECT_NE(alert_status_text().find(" -- raised since "), std::string::npos)
        << alert_status_text();
    EXPECT_TRUE(urgent(d, w));

    restart_alert_grace(start + 67);
    EXPECT_FALSE(urgent(d, w)) << "a Refresh withdraws the alert";
    EXPECT_NE(alert_status_text().find(" -- quiet since "), std::string::npos);
    stop_alert();
    monitor.sample_rows.clear();
    XDestroyWindow(d, w);
    XCloseDisplay(d);
}

// A change of the watched namespace restarts the grace, as a Refresh does:
// an alert raised on the namespace left is withdrawn.
TEST(NamespaceChange, WithdrawsARaisedAlert) {
    Display* d = testenv::open_test_display();
    ASSERT_NE(d, nullptr);
    const Window w = testenv::show_main_window(d, main_window_events);
    Settings settings;
    std::vector<std::string> problems;
    parse_settings("alert_for = 5\nalert_share = 3\n", settings, problems);
    start_alert(d, w, alert_rule_of(settings), "unix:path=/nonexistent/bus");
    const double start = monotonic_seconds();
    raise_over(start);
    ASSERT_TRUE(urgent(d, w));
    testing::internal::CaptureStdout();
    watch_own_netns();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(urgent(d, w)) << "the namespace left still raises its alert";
    EXPECT_NE(alert_status_text().find(" -- quiet since "), std::string::npos);
    EXPECT_EQ(out.rfind("segwatch: watching its own network namespace\n", 0), 0u) << out;
    stop_alert();
    monitor.sample_rows.clear();
    XCloseDisplay(d);
}

}  // namespace

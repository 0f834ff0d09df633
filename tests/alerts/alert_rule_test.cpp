/*
 * Feeds made-up traffic to the alert rule and compares the seconds at which it raises and clears.
 * Time is an argument of observe_alert, so minutes of samples pass without waiting. Most cases go
 * through run, which writes the changes as a short string; the restart test steps the state by
 * hand, and the last one checks only the description.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "alerts/alert_rule.h"

namespace {

// The share is passed on as given, not worked out from the two rates, so each case has to keep
// them consistent: 30 of 1000 is 3.0.
struct Traffic {
    double retrans_rate, out_rate, share_pct;
};

// One sample a second from t = 1 after a start at 0; the seconds at which
// the alert was raised (+) and cleared (-).
std::string run(const AlertRule& rule, int seconds, const std::function<Traffic(int)>& at) {
    AlertState state;
    restart_alert(state, 0);
    std::string changes;
    for (int t = 1; t <= seconds; ++t) {
        const Traffic x = at(t);
        const AlertChange c =
            observe_alert(rule, state, t, x.retrans_rate, x.out_rate, x.share_pct);
        if (c == AlertChange::Unchanged) continue;
        // Every change is followed by a space, so expected strings end in one: "+30 -160 ".
        changes += c == AlertChange::Raised ? '+' : '-';
        changes += std::to_string(t);
        changes += ' ';
    }
    return changes;
}

// Above the default 2 % share and the floor of 100 segments a second. The unused second lets it
// serve directly as a case's `at`.
Traffic lossy(int) {
    return {30, 1000, 3.0};
}
Traffic healthy(int) {
    return {2, 1000, 0.2};
}

TEST(AlertRule, RaisesAndClearsOnlyAfterTheirRuns) {
    const AlertRule d;
    // With no grace the expected seconds show the run alone. The later copies start from this one
    // and so have no grace either.
    AlertRule quick = d;
    quick.grace = 0;
    AlertRule rate = quick;
    rate.rate = 50;
    AlertRule off = quick;
    off.enabled = false;
    const struct {
        const char* name;
        AlertRule rule;
        int seconds;
        std::function<Traffic(int)> at;
        std::string changes;
    } cases[] = {
        {"steady loss: raised after the grace and 30 s of it", d, 200, lossy, "+90 "},
        {"healthy traffic raises nothing", d, 300, healthy, ""},
        {"loss, then healthy: cleared after 60 s of calm", quick, 200,
         [](int t) { return t <= 100 ? lossy(t) : healthy(t); }, "+30 -160 "},
        {"a share high only under the floor raises nothing", quick, 300,
         [](int) {
             return Traffic{1, 10, 10.0};
         },
         ""},
        {"a share that dips once starts the run again", quick, 100,
         [](int t) { return t == 20 ? healthy(t) : lossy(t); }, "+50 "},
        {"between the two shares it stays raised", quick, 400,
         [](int t) {
             return t <= 40 ? lossy(t) : Traffic{15, 1000, 1.5};
         },
         "+30 "},
        {"traffic falling under the floor clears it", quick, 200,
         [](int t) {
             return t <= 40 ? lossy(t) : Traffic{1, 5, 20.0};
         },
         "+30 -100 "},
        {"loss on and off every 5 s never lasts the 30 s asked", quick, 300,
         [](int t) { return (t / 5) % 2 == 0 ? lossy(t) : healthy(t); }, ""},
        {"the second rule: retransmits per second alone", rate, 100,
         [](int) {
             return Traffic{80, 100000, 0.08};
         },
         "+30 "},
        {"off raises nothing", off, 200, lossy, ""},
    };
    // The 30th lossy sample in a row raises: a dip at 20 moves that to 50. The 60th calm one
    // clears: loss up to 100 gives 160.
    for (const auto& c : cases)
        EXPECT_EQ(run(c.rule, c.seconds, c.at), c.changes) << c.name;
}

// A short raise_after meets flapping loss: one alert that holds through
// the gaps, since none of them lasts the 60 s that clearing needs.
TEST(AlertRule, FlappingLossRaisesOneAlert) {
    // Loss holds for seconds 1 to 4, then each state lasts 5 s: enough for a run of 3, far from 60
    // of calm.
    AlertRule r;
    r.grace = 0;
    r.raise_after = 3;
    EXPECT_EQ(run(r, 300, [](int t) { return (t / 5) % 2 == 0 ? lossy(t) : healthy(t); }), "+3 ");
}

TEST(AlertRule, ARestartForgetsAndWaitsOutTheGrace) {
    const AlertRule rule;
    AlertState state;
    restart_alert(state, 0);
    double t = 0;
    // The cap of 200 ends the loop should the alert never come.
    while (!state.raised && t < 200) {
        t += 1;
        observe_alert(rule, state, t, 30, 1000, 3.0);
    }
    ASSERT_TRUE(state.raised);
    EXPECT_TRUE(restart_alert(state, t)) << "says it took a raised alert away";
    EXPECT_FALSE(state.raised);
    const double restarted = t;
    while (!state.raised && t < restarted + 200) {
        t += 1;
        observe_alert(rule, state, t, 30, 1000, 3.0);
    }
    // 60 s of grace plus the run of 30. Whole seconds are exact in a double, so plain equality
    // works.
    EXPECT_EQ(t - restarted, 90) << "the grace and the run again";
}

TEST(AlertRule, DescribesItself) {
    AlertRule r;
    EXPECT_EQ(describe_alert_rule(r),
              "alert: share >= 2 % at >= 100 out/s for 30 s; clear below 1 % for 60 s");
    r.rate = 25;
    EXPECT_EQ(describe_alert_rule(r),
              "alert: share >= 2 % at >= 100 out/s for 30 s; clear below 1 % for 60 s; or >= 25 "
              "retrans/s");
    // The rate is still 25 here, yet a disabled rule mentions none of its numbers.
    r.enabled = false;
    EXPECT_EQ(describe_alert_rule(r), "alert: off");
}

}  // namespace

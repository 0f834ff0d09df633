/*
 * Judges one sample at a time whether a retransmit alert goes up or comes down, without a clock of
 * its own: the caller passes each time in. restart_alert sets where the grace begins, and
 * observe_alert moves the state on by a sample. What is remembered lies in the caller's
 * AlertState, so samples must come in order of time.
 */
#include "alerts/alert_rule.h"

#include <algorithm>
#include <cstdio>

bool restart_alert(AlertState& state, double now) {
    const bool was_raised = state.raised;
    state = AlertState{};
    state.started = now;
    state.last_time = now;
    state.since = now;
    return was_raised;
}

AlertChange observe_alert(const AlertRule& rule, AlertState& state, double now, double retrans_rate,
                          double out_rate, double share_pct) {
    // A sample stands for the time since the one before it, and counts
    // only from the end of the grace.
    const double quiet_until = state.started + rule.grace;
    // With a start at 0 and a grace of 60, a sample at 61 after one at 59 counts from 60.
    const double from = std::max(state.last_time, quiet_until);
    state.last_time = now;
    if (!rule.enabled || now <= quiet_until) {
        state.run_since = -1;
        return AlertChange::Unchanged;
    }
    const bool traffic = out_rate >= rule.min_out;
    const bool rate_high = rule.rate > 0 && retrans_rate >= rule.rate;
    if (!state.raised) {
        const bool high = (traffic && share_pct >= rule.share_pct) || rate_high;
        if (!high) {
            state.run_since = -1;
            return AlertChange::Unchanged;
        }
        // The run begins where the first high sample's span begins: samples at 70 and 71, the
        // second high, give 70, so 30 s are full at 100.
        if (state.run_since < 0) state.run_since = from;
        if (now - state.run_since < rule.raise_after) return AlertChange::Unchanged;
        state.raised = true;
        state.since = now;
        // The same field times the calm run next, which must not inherit this start.
        state.run_since = -1;
        return AlertChange::Raised;
    }
    // Between the two limits nothing moves: by default a raised alert at 1.5 % stays up, and its
    // calm run starts over.
    const bool calm = (!traffic || share_pct < rule.clear_share_pct) && !rate_high;
    if (!calm) {
        state.run_since = -1;
        return AlertChange::Unchanged;
    }
    if (state.run_since < 0) state.run_since = from;
    if (now - state.run_since < rule.clear_after) return AlertChange::Unchanged;
    state.raised = false;
    state.since = now;
    state.run_since = -1;
    return AlertChange::Cleared;
}

std::string describe_alert_rule(const AlertRule& rule) {
    if (!rule.enabled) return "alert: off";
    char text[256];
    std::snprintf(text, sizeof text,
                  "alert: share >= %g %% at >= %g out/s for %g s; clear below %g %% for %g s",
                  rule.share_pct, rule.min_out, rule.raise_after, rule.clear_share_pct,
                  rule.clear_after);
    std::string line = text;
    if (rule.rate > 0) {
        std::snprintf(text, sizeof text, "; or >= %g retrans/s", rule.rate);
        line += text;
    }
    return line;
}

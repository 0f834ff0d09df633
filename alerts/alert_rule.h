// When a retransmit alert is raised and cleared. Alerts that cry wolf are
// switched off and then missed when they matter, so the rule asks for
// traffic worth judging (a floor of sent segments), for the share to stay
// high a while before raising and low a while before clearing, and for
// quiet in the first minute after a start, when a rate can mislead.
#pragma once

#include <string>

struct AlertRule {
    bool enabled = true;
    double share_pct = 2.0;        // high at or above, with out/s at the floor
    double min_out = 100.0;        // the floor, sent segments per second
    double raise_after = 30.0;     // seconds of high samples in a row
    double clear_share_pct = 1.0;  // calm below, or below the floor
    double clear_after = 60.0;     // seconds of calm samples in a row
    double rate = 0;               // a second rule: retransmits/s at or above; 0 is off
    double grace = 60.0;           // nothing this long after a start
};

struct AlertState {
    bool raised = false;
    double started = 0;     // the start, a Refresh or a change of namespace
    double last_time = 0;   // the previous sample's, or the start's
    double run_since = -1;  // start of the run of high (quiet) or calm (raised) samples
    double since = 0;       // when it was last raised or cleared
};

enum class AlertChange { Unchanged, Raised, Cleared };

// A new start: what was seen before is forgotten, a raised alert with it
// (true when there was one), and nothing is raised within the grace.
bool restart_alert(AlertState& state, double now);

// One sample, covering the time since the previous one.
AlertChange observe_alert(const AlertRule& rule, AlertState& state, double now, double retrans_rate,
                          double out_rate, double share_pct);

// One line on what the rule is, for the details window.
std::string describe_alert_rule(const AlertRule& rule);

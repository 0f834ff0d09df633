/*
 * Ties the alert rule to the main window and the desktop notification. start_alert fills the one
 * AlertWatch; after that, follow_alert feeds the newest sample row to the rule and turns the
 * change it reports into an urgency mark and a notice. The notifier starts with the first notice,
 * and its problems are picked up on later samples, since they arise on its own thread.
 */
#include "app/alert.h"

#include <X11/Xutil.h>

#include <cstdio>
#include <ctime>

#include "alerts/notifier.h"
#include "app/monitor.h"
#include "settings/settings.h"

namespace {

// While raised, the notification is brought up to date this often, in place.
constexpr double update_every_s = 10;

struct AlertWatch {
    Display* display = nullptr;
    Window window = 0;
    AlertRule rule;
    AlertState state;
    std::string bus_address;
    Notifier notifier;  // started with the first notice
    bool started = false;
    double updated = 0;
};

// The single state behind all functions here; it has no lock, so they belong on one thread.
AlertWatch watch;

// One round trip, only when the alert changes.
void mark_urgent(bool urgent) {
    // XSetWMHints replaces the whole property, so the present hints are read first and only the
    // urgency bit is changed; otherwise the window would lose its other hints.
    XWMHints* old = XGetWMHints(watch.display, watch.window);
    XWMHints hints{};
    if (old) {
        hints = *old;
        XFree(old);
    }
    if (urgent)
        hints.flags |= XUrgencyHint;
    else
        hints.flags &= ~XUrgencyHint;
    XSetWMHints(watch.display, watch.window, &hints);
    XFlush(watch.display);
}

std::string numbers(const Sample& s) {
    char text[128];
    std::snprintf(text, sizeof text, "retrans/s %.2f, out/s %.2f", s.retrans_rate, s.out_rate);
    return text;
}

Notice raised_notice(const Sample& s, const std::string& cause, const std::string& endpoint) {
    char summary[96];
    std::snprintf(summary, sizeof summary, "segwatch: retransmit share %.1f %%", s.share_pct);
    std::string body = numbers(s);
    if (!cause.empty()) body += "\nmain cause: " + cause;
    if (!endpoint.empty()) body += "\nbusiest endpoint: " + endpoint;
    // The true makes it critical: it stays on the screen until it is closed or replaced.
    return {summary, body, true};
}

void post(const Notice& notice) {
    if (!watch.notifier.shared) watch.notifier = start_notifier(watch.bus_address);
    post_notice(watch.notifier, notice);
}

// Once: the notifier says each problem only once.
void say_problem() {
    const std::string problem = take_notifier_problem(watch.notifier);
    if (problem.empty()) return;
    std::fprintf(stderr, "%s; the window is marked urgent instead\n", problem.c_str());
}

// Points into the monitor's rows, so it holds only until they change; nullptr before the first
// sample.
const Sample* last_sample() {
    return monitor.sample_rows.empty() ? nullptr : &monitor.sample_rows.back();
}

}  // namespace

AlertRule alert_rule_of(const Settings& settings) {
    AlertRule r;
    r.enabled = settings.alert;
    r.share_pct = settings.alert_share;
    r.min_out = settings.alert_min_out;
    r.raise_after = settings.alert_for;
    r.clear_share_pct = settings.alert_clear_share;
    r.clear_after = settings.alert_clear_for;
    r.rate = settings.alert_rate;
    // The grace is not among the settings and keeps the rule's default of 60 s.
    return r;
}

void start_alert(Display* display, Window window, const AlertRule& rule,
                 const std::string& bus_address) {
    watch.display = display;
    watch.window = window;
    watch.rule = rule;
    watch.bus_address = bus_address;
    watch.started = true;
    restart_alert(watch.state, monotonic_seconds());
}

void restart_alert_grace(double now) {
    if (!watch.started) return;
    // True only when a raised alert was dropped, so a restart while quiet posts nothing and leaves
    // the hints alone.
    if (!restart_alert(watch.state, now)) return;
    mark_urgent(false);
    post({"segwatch: alert withdrawn", "watching again; nothing is raised in the first minute",
          false});
}

// Does nothing before start_alert or without a sample; the rates come from the newest row, the
// time from the caller.
void follow_alert(double now, const std::string& cause, const std::string& endpoint) {
    const Sample* s = last_sample();
    if (!watch.started || !s) return;
    switch (
        observe_alert(watch.rule, watch.state, now, s->retrans_rate, s->out_rate, s->share_pct)) {
        case AlertChange::Raised:
            mark_urgent(true);
            post(raised_notice(*s, cause, endpoint));
            watch.updated = now;
            break;
        case AlertChange::Cleared: {
            mark_urgent(false);
            char body[160];
            std::snprintf(body, sizeof body, "retransmit share %.1f %%, %s", s->share_pct,
                          numbers(*s).c_str());
            post({"segwatch: back to normal", body, false});
            break;
        }
        case AlertChange::Unchanged:
            // Raised at 100, the notice is sent again with fresh numbers at the first sample from
            // 110 on, then 10 s after that one.
            if (watch.state.raised && now - watch.updated >= update_every_s) {
                post(raised_notice(*s, cause, endpoint));
                watch.updated = now;
            }
            break;
    }
    // Asked at every sample, not just after a post, because a failed call shows up only later.
    say_problem();
}

std::string alert_status_text() {
    std::string text = describe_alert_rule(watch.rule);
    if (!watch.rule.enabled || !watch.started) return text;
    // The state's times are the monotonic clock's; the user reads the wall's.
    const time_t since =
        std::time(nullptr) - static_cast<time_t>(monotonic_seconds() - watch.state.since);
    tm local{};
    char when[32] = "";
    if (localtime_r(&since, &local)) std::strftime(when, sizeof when, "%H:%M:%S", &local);
    text += watch.state.raised ? " -- raised since " : " -- quiet since ";
    text += when;
    return text;
}

void stop_alert() {
    stop_notifier(watch.notifier);
    // Clears started too, so samples and restarts that still arrive are ignored until the next
    // start_alert.
    watch = AlertWatch{};
}

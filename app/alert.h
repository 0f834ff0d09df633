// The program's retransmit alert: the rule of the settings applied to every
// live sample of the watched namespace. Raised, it marks the main window
// urgent (the window manager flashes or marks it) and shows one desktop
// notification, updated in place while it lasts; cleared, the mark goes and
// the notification says so. Without a notification service the mark alone
// stays, and one line says why. Nothing here changes what the main window
// draws or prints.
#pragma once

#include <X11/Xlib.h>

#include <string>

#include "alerts/alert_rule.h"

struct Settings;

AlertRule alert_rule_of(const Settings& settings);

// Once, after the main window is mapped. `bus_address` empty: the user's
// session bus.
void start_alert(Display* display, Window window, const AlertRule& rule,
                 const std::string& bus_address = "");
// A start, a Refresh or a change of namespace: nothing is raised for the
// rule's grace, and a raised alert is withdrawn.
void restart_alert_grace(double now);
// After each live sample; the notification names the main cause and the
// busiest endpoint where they are given.
void follow_alert(double now, const std::string& cause = "", const std::string& endpoint = "");
// The rule, the state and since when, for the details window.
std::string alert_status_text();
void stop_alert();

// Desktop notifications through the freedesktop notification service on the
// session bus. The bus is talked to on a thread of the notifier's own, so a
// service that never answers, or a bus that goes away, cannot hold up the
// caller: posting only hands the notice over.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

struct Notice {
    std::string summary;
    std::string body;
    bool critical = false;
};

struct NotifierShared;

struct Notifier {
    std::shared_ptr<NotifierShared> shared;  // also held by the thread
};

// The thread starts at once; the bus is opened with the first notice.
// `bus_address` empty: the user's session bus (DBUS_SESSION_BUS_ADDRESS).
// `call_timeout_s` bounds each call to the service.
Notifier start_notifier(const std::string& bus_address = "", double call_timeout_s = 5.0);

// Shows the notice, in place of the one shown before: while an alert lasts
// and when it clears, the user sees one notification, not a stream. A
// notice not yet sent is replaced by a newer one.
void post_notice(Notifier& notifier, const Notice& notice);

// The first problem with the bus or the service, as one line, once; empty
// when there is none or it was taken. It is for the caller to say.
std::string take_notifier_problem(Notifier& notifier);

// How many notices the service took, and the id it gave the last one.
struct NotifierCounts {
    uint64_t sent = 0;
    uint32_t id = 0;
};
NotifierCounts notifier_counts(Notifier& notifier);

// Asks the thread to end and lets it go: a call that hangs ends with its
// time limit, on its own, after the caller has moved on.
void stop_notifier(Notifier& notifier);

/*
 * Sends notices over D-Bus from a detached thread. The caller leaves a notice in a slot for one
 * and wakes the thread, which opens the bus if it has none, sends the notice and keeps the id it
 * gets, so that the next notice replaces this one on the screen. The two sides meet only in
 * NotifierShared, under its mutex. Failures travel back as one line of text that the caller
 * fetches when it likes.
 */
#include "alerts/notifier.h"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

// Owned jointly by the Notifier and the thread, so it lasts until the later of the two lets go.
// Every field but the mutex and the condition is read and written with the mutex held.
struct NotifierShared {
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
    std::optional<Notice> pending;
    std::string problem;
    bool problem_said = false;
    NotifierCounts counts;
};

namespace {

// Keeps the first problem only; once it is there or has been taken, later ones are dropped, so a
// service that stays away does not fill the caller's output.
void note_problem(NotifierShared& s, const std::string& what) {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.problem_said || !s.problem.empty()) return;
    s.problem = "segwatch: no desktop notifications: " + what;
}

// Returns a bus the caller must release, or nullptr with the problem noted.
sd_bus* open_bus(NotifierShared& s, const std::string& address, double timeout_s) {
    sd_bus* bus = nullptr;
    int r = 0;
    if (address.empty()) {
        r = sd_bus_open_user(&bus);
    } else {
        r = sd_bus_new(&bus);
        if (r >= 0) r = sd_bus_set_address(bus, address.c_str());
        // A bus daemon expects a Hello before anything else; this flag makes the library send it,
        // and it has to be set before the start.
        if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
        if (r >= 0) r = sd_bus_start(bus);
    }
    if (r < 0) {
        note_problem(s, std::string("cannot reach the session bus: ") + std::strerror(-r));
        sd_bus_unref(bus);
        return nullptr;
    }
    sd_bus_set_method_call_timeout(bus, static_cast<uint64_t>(timeout_s * 1e6));
    return bus;
}

// Lives on the stack of notify and is filled in by on_reply.
struct Call {
    bool done = false;
    uint32_t id = 0;
    std::string error;
};

// Runs inside sd_bus_process, on the thread that waits in notify, so Call needs no lock.
int on_reply(sd_bus_message* reply, void* data, sd_bus_error*) {
    Call& call = *static_cast<Call*>(data);
    call.done = true;
    const sd_bus_error* e = sd_bus_message_get_error(reply);
    if (e) {
        call.error = e->message ? e->message : e->name;
        return 0;
    }
    const int r = sd_bus_message_read(reply, "u", &call.id);
    if (r < 0) call.error = std::strerror(-r);
    return 0;
}

// Notify(app_name, replaces_id, app_icon, summary, body, actions, hints,
// expire_timeout) -> id. The id of the notice shown, or 0. The whole call,
// the connection's authentication included, ends within the time limit:
// the library's own limits on the latter are far longer.
uint32_t notify(NotifierShared& s, sd_bus* bus, const Notice& notice, uint32_t replaces,
                double timeout_s) {
    const uint8_t urgency = notice.critical ? 2 : 1;
    // A critical notice stays until the user or the next notice closes it.
    const int32_t expire = notice.critical ? 0 : -1;
    Call call;
    sd_bus_slot* slot = nullptr;
    // After the signature come the arguments in order; the 0 is the length of an empty actions
    // array and the 1 the number of hints, here the urgency as a byte.
    int r = sd_bus_call_method_async(
        bus, &slot, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
        "org.freedesktop.Notifications", "Notify", on_reply, &call, "susssasa{sv}i", "segwatch",
        replaces, "", notice.summary.c_str(), notice.body.c_str(), 0, 1, "urgency", "y", urgency,
        expire);
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::microseconds(static_cast<int64_t>(timeout_s * 1e6));
    while (r >= 0 && !call.done) {
        r = sd_bus_process(bus, nullptr);
        // Above 0 something was handled, perhaps the reply, so done is looked at before any wait;
        // below 0 the loop ends.
        if (r != 0) continue;
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) {
            r = -ETIMEDOUT;
            break;
        }
        r = sd_bus_wait(bus,
                        static_cast<uint64_t>(
                            std::chrono::duration_cast<std::chrono::microseconds>(left).count()));
    }
    // Drops the callback with the slot: a reply that comes after the time limit must not write to
    // a Call that is gone.
    sd_bus_slot_unref(slot);
    if (r < 0) call.error = std::strerror(-r);
    if (!call.error.empty() || call.id == 0) {
        note_problem(s, "the notification service did not take one: " +
                            (call.error.empty() ? std::string("no id") : call.error));
        return 0;
    }
    return call.id;
}

void run_notifier(std::shared_ptr<NotifierShared> shared, std::string address, double timeout_s) {
    NotifierShared& s = *shared;
    sd_bus* bus = nullptr;
    uint32_t shown = 0;
    for (;;) {
        Notice notice;
        {
            std::unique_lock<std::mutex> lock(s.mutex);
            s.wake.wait(lock, [&] { return s.stop || s.pending; });
            // Stop goes before a pending notice, which is then not sent. The lock ends with this
            // block, so posting never waits for the bus.
            if (s.stop) break;
            notice = std::move(*s.pending);
            s.pending.reset();
        }
        if (!bus) bus = open_bus(s, address, timeout_s);
        // This notice is dropped; the next one tries the bus again.
        if (!bus) continue;
        const uint32_t id = notify(s, bus, notice, shown, timeout_s);
        if (id == 0) {
            // The bus may have gone: the next notice opens it again.
            sd_bus_flush_close_unref(bus);
            bus = nullptr;
            // An id belongs to the service that gave it, so after a new connection the next notice
            // starts afresh.
            shown = 0;
            continue;
        }
        shown = id;
        std::lock_guard<std::mutex> lock(s.mutex);
        ++s.counts.sent;
        s.counts.id = id;
    }
    sd_bus_flush_close_unref(bus);
}

}  // namespace

Notifier start_notifier(const std::string& bus_address, double call_timeout_s) {
    Notifier n{std::make_shared<NotifierShared>()};
    // std::thread copies its arguments, so the address and the shared state do not depend on the
    // caller's variables.
    std::thread(run_notifier, n.shared, bus_address, call_timeout_s).detach();
    return n;
}

void post_notice(Notifier& notifier, const Notice& notice) {
    if (!notifier.shared) return;
    {
        std::lock_guard<std::mutex> lock(notifier.shared->mutex);
        notifier.shared->pending = notice;
    }
    notifier.shared->wake.notify_one();
}

std::string take_notifier_problem(Notifier& notifier) {
    if (!notifier.shared) return {};
    std::lock_guard<std::mutex> lock(notifier.shared->mutex);
    if (notifier.shared->problem_said) return {};
    // Set only when there is something to tell, so asking early does not use up the one time.
    if (!notifier.shared->problem.empty()) notifier.shared->problem_said = true;
    return notifier.shared->problem;
}

NotifierCounts notifier_counts(Notifier& notifier) {
    if (!notifier.shared) return {};
    std::lock_guard<std::mutex> lock(notifier.shared->mutex);
    return notifier.shared->counts;
}

void stop_notifier(Notifier& notifier) {
    if (!notifier.shared) return;
    {
        std::lock_guard<std::mutex> lock(notifier.shared->mutex);
        notifier.shared->stop = true;
    }
    notifier.shared->wake.notify_one();
    // With the pointer gone, the other calls on this Notifier return at once.
    notifier.shared.reset();
}

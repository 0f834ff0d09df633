#include "readers/user_names.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Machines with user namespaces may show a great many uids.
constexpr size_t max_names = 10000;

struct Names {
    std::mutex mutex;
    std::condition_variable asked, answered;
    std::unordered_map<uint32_t, std::string> known;
    std::deque<uint32_t> queue;
    std::unordered_set<uint32_t> pending;  // queued or being looked up
    bool started = false;
    bool busy = false;
    Clock::time_point busy_since;
};

// Never freed: the look-up thread may still sit in a stalled call when the
// process ends.
Names& names() {
    static Names* const n = new Names;
    return *n;
}

std::string look_up(uint32_t uid) {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 1024);
    for (int tries = 0; tries < 8; ++tries) {
        passwd entry{};
        passwd* result = nullptr;
        const int rc = getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &result);
        if (rc == ERANGE) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc == 0 && result && result->pw_name && *result->pw_name) return result->pw_name;
        break;
    }
    return std::to_string(uid);
}

void run_look_ups(Names* n) {
    std::unique_lock<std::mutex> lock(n->mutex);
    for (;;) {
        n->asked.wait(lock, [n] { return !n->queue.empty(); });
        const uint32_t uid = n->queue.front();
        n->queue.pop_front();
        n->busy = true;
        n->busy_since = Clock::now();
        lock.unlock();
        std::string name = look_up(uid);
        lock.lock();
        n->busy = false;
        n->pending.erase(uid);
        n->known.emplace(uid, std::move(name));
        n->answered.notify_all();
    }
}

}  // namespace

bool user_name(uint32_t uid, std::string& name, std::chrono::milliseconds bound) {
    Names& n = names();
    std::unique_lock<std::mutex> lock(n.mutex);
    auto found = n.known.find(uid);
    if (found == n.known.end()) {
        if (!n.pending.count(uid)) {
            if (n.known.size() + n.pending.size() >= max_names) return false;
            if (!n.started) {
                try {
                    std::thread(run_look_ups, &n).detach();
                } catch (const std::system_error&) {
                    return false;
                }
                n.started = true;
            }
            n.pending.insert(uid);
            n.queue.push_back(uid);
            n.asked.notify_one();
        }
        Clock::time_point until = Clock::now() + bound;
        if (n.busy) until = std::min(until, n.busy_since + bound);
        n.answered.wait_until(lock, until, [&] { return n.known.count(uid) != 0; });
        found = n.known.find(uid);
        if (found == n.known.end()) return false;
    }
    name = found->second;
    return true;
}

#include "readers/socket_retransmits.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <vector>

#include "readers/user_names.h"

namespace {

// Endpoints that had retransmits stay listed after their connections are
// gone; a machine that talks to ever new peers must not grow this forever.
constexpr size_t max_idle_endpoints = 10000;

struct Tally {
    uint64_t retrans = 0, bytes = 0;
    bool has_bytes = false;
    uint64_t rtt_sum = 0;
    int rtt_count = 0;
    int connections = 0;
    bool has_uid = false, several = false;
    uint32_t uid = 0;
};

// A name not known yet is shown as the uid and asked for again next time.
std::string owner_name(SocketRetransmits& model, uint32_t uid) {
    auto found = model.owners.find(uid);
    if (found != model.owners.end()) return found->second;
    std::string name;
    if (!user_name(uid, name)) return std::to_string(uid);
    return model.owners.emplace(uid, std::move(name)).first->second;
}

void remember(SocketRetransmits::Gone& g, uint64_t cookie, const SocketRetransmits::Known& k) {
    g.by_cookie[cookie] = k;
    g.order.emplace_back(cookie, k.generation);
}

// Drops the oldest past `limit`, and those gone before generation `oldest`.
void trim(SocketRetransmits::Gone& g, size_t limit, uint64_t oldest) {
    auto live = [&](const std::pair<uint64_t, uint64_t>& o) {
        auto found = g.by_cookie.find(o.first);
        return found != g.by_cookie.end() && found->second.generation == o.second;
    };
    while (!g.order.empty()) {
        const std::pair<uint64_t, uint64_t> front = g.order.front();
        if (live(front)) {
            if (g.by_cookie.size() <= limit && front.second >= oldest) break;
            g.by_cookie.erase(front.first);
        }
        g.order.pop_front();
    }
    // Those that came back or closed leave stale entries behind a live one.
    if (g.order.size() > 2 * g.by_cookie.size() + 1024)
        std::erase_if(g.order, [&](const auto& o) { return !live(o); });
}

bool counted(const TcpSocket& s) {
    return s.has_info && s.state != TCP_LISTEN && s.remote_port != 0;
}

// Before `b` in the table.
bool busier(const EndpointRetransmits* a, const EndpointRetransmits* b) {
    if (a->last_retrans != b->last_retrans) return a->last_retrans > b->last_retrans;
    if (a->total_retrans != b->total_retrans) return a->total_retrans > b->total_retrans;
    if (a->connections != b->connections) return a->connections > b->connections;
    return a->endpoint < b->endpoint;
}

}  // namespace

size_t EndpointKeyHash::operator()(const EndpointKey& k) const {
    uint64_t h = 1469598103934665603ULL ^ static_cast<uint64_t>(k.family);
    for (uint8_t b : k.address)
        h = (h ^ b) * 1099511628211ULL;
    h = (h ^ k.port) * 1099511628211ULL;
    return static_cast<size_t>(h ^ (h >> 29));
}

EndpointKey remote_endpoint(const TcpSocket& s) {
    EndpointKey k;
    k.port = s.remote_port;
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (s.family == AF_INET6 && std::memcmp(s.remote, mapped, sizeof mapped) == 0) {
        k.family = AF_INET;
        std::memcpy(k.address, s.remote + 12, 4);
    } else {
        k.family = s.family;
        std::memcpy(k.address, s.remote, s.family == AF_INET ? 4 : 16);
    }
    return k;
}

std::string endpoint_text(const EndpointKey& k) {
    char address[INET6_ADDRSTRLEN] = "?";
    inet_ntop(k.family, k.address, address, sizeof address);
    char text[INET6_ADDRSTRLEN + 16];
    std::snprintf(text, sizeof text, k.family == AF_INET6 ? "[%s]:%u" : "%s:%u", address,
                  static_cast<unsigned>(k.port));
    return text;
}

void update_socket_retransmits(SocketRetransmits& model, const TcpDump& dump,
                               const std::vector<TcpSocket>& closed, double now) {
    const uint64_t generation = ++model.generation;
    const bool counting = model.started;
    // Only a socket first seen after a full dump is known to be new since it.
    const bool unseen_are_new = counting && model.previous_complete;
    model.last_seconds = counting ? now - model.previous_time : 0;
    model.closed_counted = 0;

    std::unordered_map<EndpointKey, Tally, EndpointKeyHash> tallies;
    using Known = SocketRetransmits::Known;
    // Each cookie is in at most one of the three: in the last dump, gone from
    // it, or closed lately.
    auto prior = [&](uint64_t cookie) -> const Known* {
        for (auto* map :
             {&model.known, &model.vanished.by_cookie, &model.closed_lately.by_cookie}) {
            auto found = map->find(cookie);
            if (found != map->end()) return &found->second;
        }
        return nullptr;
    };
    auto count = [&](const TcpSocket& s, bool open) {
        Tally& t = tallies[remote_endpoint(s)];
        const Known* k = prior(s.cookie);
        uint64_t retrans = 0, bytes = 0;
        Known now_known{s.total_retrans, s.bytes_retrans, generation};
        if (k) {
            // Neither goes down on a living connection; if it seems to, count nothing.
            if (s.total_retrans > k->total_retrans) retrans = s.total_retrans - k->total_retrans;
            if (s.bytes_retrans > k->bytes_retrans) bytes = s.bytes_retrans - k->bytes_retrans;
            // A close is final: a record that lags it must not count again.
            if (!open) {
                now_known.total_retrans = std::max(now_known.total_retrans, k->total_retrans);
                now_known.bytes_retrans = std::max(now_known.bytes_retrans, k->bytes_retrans);
            }
        } else if (unseen_are_new) {
            retrans = s.total_retrans;
            bytes = s.bytes_retrans;
        }
        model.vanished.by_cookie.erase(s.cookie);
        if (open) {
            model.closed_lately.by_cookie.erase(s.cookie);
            model.known[s.cookie] = now_known;
        } else {
            model.known.erase(s.cookie);
            remember(model.closed_lately, s.cookie, now_known);
        }
        t.retrans += retrans;
        t.bytes += bytes;
        t.has_bytes = t.has_bytes || s.has_bytes_retrans;
        if (open) {
            ++t.connections;
            t.rtt_sum += s.rtt_us;
            ++t.rtt_count;
        }
        if (!t.has_uid) {
            t.has_uid = true;
            t.uid = s.uid;
        } else if (t.uid != s.uid) {
            t.several = true;
        }
    };

    // A connection may close after the dump read it and before its close
    // was read, or the other way round: each cookie is counted once, from
    // whichever record is further along.
    std::unordered_map<uint64_t, const TcpSocket*> closing;
    if (counting) {
        for (const TcpSocket& s : closed)
            if (counted(s)) closing[s.cookie] = &s;
    }
    for (const TcpSocket& s : dump.sockets) {
        if (!counted(s)) continue;
        auto c = closing.find(s.cookie);
        if (c != closing.end()) {
            if (c->second->total_retrans >= s.total_retrans) continue;  // counted as closed
            closing.erase(c);
        }
        count(s, true);
    }
    for (const TcpSocket& s : closed) {
        auto c = closing.find(s.cookie);
        if (c == closing.end() || c->second != &s) continue;
        count(s, false);
        ++model.closed_counted;
    }
    // One that left the dump without a close may have timed out while its
    // program holds it, or closed after the feed was read: its close is yet
    // to come, and counts only what this one has not.
    for (auto k = model.known.begin(); k != model.known.end();) {
        if (k->second.generation == generation) {
            ++k;
            continue;
        }
        remember(model.vanished, k->first,
                 {k->second.total_retrans, k->second.bytes_retrans, generation});
        k = model.known.erase(k);
    }
    trim(model.vanished, model.gone_limit, 0);
    trim(model.closed_lately, model.gone_limit, generation > 1 ? generation - 1 : 0);

    for (auto& [key, e] : model.endpoints) {
        e.last_retrans = 0;
        e.last_bytes_retrans = 0;
        e.connections = 0;
        e.retrans_per_second = 0;
    }
    model.last_retrans = 0;
    for (const auto& [key, t] : tallies) {
        model.last_retrans += t.retrans;
        auto [at, added] = model.endpoints.try_emplace(key);
        EndpointRetransmits& e = at->second;
        if (added) {
            e.key = key;
            e.endpoint = endpoint_text(key);
        }
        e.last_retrans = t.retrans;
        e.total_retrans += t.retrans;
        e.last_bytes_retrans = t.bytes;
        e.total_bytes_retrans += t.bytes;
        e.has_bytes = e.has_bytes || t.has_bytes;
        e.connections = t.connections;
        if (t.rtt_count > 0) e.srtt_us = static_cast<uint32_t>(t.rtt_sum / t.rtt_count);
        if (model.last_seconds > 0) e.retrans_per_second = t.retrans / model.last_seconds;
        if (t.has_uid) {
            e.uid = t.uid;
            e.owner = owner_name(model, t.uid);
            e.several_owners = t.several;
        }
    }

    model.total_retrans += model.last_retrans;

    size_t idle = 0;
    for (auto e = model.endpoints.begin(); e != model.endpoints.end();) {
        if (e->second.connections == 0 && e->second.total_retrans == 0) {
            e = model.endpoints.erase(e);
            continue;
        }
        idle += e->second.connections == 0;
        ++e;
    }
    if (idle > max_idle_endpoints) {
        std::vector<std::pair<uint64_t, EndpointKey>> quiet;
        for (const auto& [key, e] : model.endpoints)
            if (e.connections == 0) quiet.emplace_back(e.total_retrans, key);
        const size_t drop = idle - max_idle_endpoints;
        std::nth_element(quiet.begin(), quiet.begin() + static_cast<long>(drop), quiet.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (size_t i = 0; i < drop; ++i)
            model.endpoints.erase(quiet[i].second);
    }

    std::vector<const EndpointRetransmits*> rows;
    rows.reserve(model.endpoints.size());
    for (const auto& [key, e] : model.endpoints)
        rows.push_back(&e);
    const size_t shown = std::min(rows.size(), busiest_endpoints);
    std::partial_sort(rows.begin(), rows.begin() + static_cast<long>(shown), rows.end(), busier);
    model.busiest.clear();
    for (size_t i = 0; i < shown; ++i)
        model.busiest.push_back(*rows[i]);

    model.started = true;
    model.previous_complete = !dump.stopped_at_limit;
    model.previous_time = now;
}

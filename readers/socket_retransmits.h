// Who suffers the retransmits: TCP sockets followed by their cookie from one
// dump to the next, their retransmits summed per remote endpoint.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "readers/tcp_sockets.h"

// The rows the window shows at most.
constexpr size_t busiest_endpoints = 20;

// Connections gone from the dump that are remembered at most. One that timed
// out while its program holds it leaves the dump at once, but its close comes
// only when the program lets it go, maybe long after.
constexpr size_t remembered_gone = tcp_dump_limit;

// A remote address and port. An IPv4 peer reached through an IPv6 socket
// (::ffff:a.b.c.d) is the same peer as over IPv4, and is kept as IPv4.
struct EndpointKey {
    int family = 0;
    uint8_t address[16] = {};
    uint16_t port = 0;
    bool operator==(const EndpointKey&) const = default;
};

struct EndpointKeyHash {
    size_t operator()(const EndpointKey& k) const;
};

struct EndpointRetransmits {
    EndpointKey key;
    std::string endpoint;        // "192.0.2.7:443", "[2001:db8::7]:443"
    uint64_t last_retrans = 0;   // segments retransmitted in the last sample
    uint64_t total_retrans = 0;  // since the start
    double retrans_per_second = 0;
    // Only from kernels whose tcp_info has tcpi_bytes_retrans.
    bool has_bytes = false;
    uint64_t last_bytes_retrans = 0, total_bytes_retrans = 0;
    uint32_t srtt_us = 0;  // the mean over its open connections, else the last known
    int connections = 0;   // open now
    uint32_t uid = 0;
    std::string owner;            // user name of the uid, or the uid in decimal
    bool several_owners = false;  // the connections are not all the uid's
};

struct SocketRetransmits {
    struct Known {
        uint32_t total_retrans = 0;
        uint64_t bytes_retrans = 0;
        uint64_t generation = 0;
    };
    // Cookies no longer in the dump with what was counted of them, so that a
    // record of one that comes later counts only what is new. Oldest out first.
    struct Gone {
        std::unordered_map<uint64_t, Known> by_cookie;    // generation: the sample it went
        std::deque<std::pair<uint64_t, uint64_t>> order;  // cookie, generation
    };

    bool started = false;
    uint64_t generation = 0;
    double previous_time = 0;
    double last_seconds = 0;
    // A dump stopped at its limit did not see every socket: one first seen
    // in the next is not known to be new, and only starts there.
    bool previous_complete = false;
    std::unordered_map<uint64_t, Known> known;  // by cookie, those of the last dump
    Gone vanished;                              // left the dump without a close: it may yet come
    Gone closed_lately;                         // counted closed, for a record that lags a sample
    size_t gone_limit = remembered_gone;        // for each of the two
    std::unordered_map<EndpointKey, EndpointRetransmits, EndpointKeyHash> endpoints;
    std::unordered_map<uint32_t, std::string> owners;  // user names by uid

    // After each update:
    std::vector<EndpointRetransmits> busiest;      // by last_retrans, at most busiest_endpoints
    uint64_t last_retrans = 0, total_retrans = 0;  // over every endpoint
    size_t closed_counted = 0;  // connections of the close feed counted in the last sample
};

// One sample: the dump, and the connections the close feed said closed since
// the previous one (empty without the feed; their retransmits since the last
// dump are then lost). The first sample is the start point and counts nothing.
void update_socket_retransmits(SocketRetransmits& model, const TcpDump& dump,
                               const std::vector<TcpSocket>& closed, double now);

// "192.0.2.7:443" or "[2001:db8::7]:443".
std::string endpoint_text(const EndpointKey& key);
EndpointKey remote_endpoint(const TcpSocket& socket);

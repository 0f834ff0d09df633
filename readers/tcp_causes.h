// Why segments are retransmitted: the kernel's TcpExt counters of
// /proc/net/netstat that split RetransSegs by cause. The parser takes an
// opened stream so fixtures can stand in for procfs; read_tcp_causes reads
// the real file, which it keeps open between calls on one thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

constexpr int tcp_cause_count = 8;

struct TcpCause {
    const char* field;    // the kernel's name in the TcpExt header line
    const char* label;    // what the window calls it
    const char* meaning;  // one line on when the kernel counts it
};

// In the order the window lists them, the most common causes first.
extern const TcpCause tcp_causes[tcp_cause_count];

// One reading. A field the kernel does not have is absent, not zero.
struct TcpCauseReading {
    bool present[tcp_cause_count] = {};
    uint64_t value[tcp_cause_count] = {};
};

// The first pair of "TcpExt:" lines, fields found by their names. False with
// a one-line reason (and `out` untouched) for input that is not such a pair:
// no TcpExt lines, a names line without its values, more names than values or
// the other way round, a line too long for the line buffer, or a wanted value
// that is not a number or does not fit 64 bits.
bool parse_tcp_causes(FILE* in, TcpCauseReading& out, std::string& error);

// /proc/net/netstat, or another file of that form.
bool read_tcp_causes(TcpCauseReading& out, std::string& error,
                     const char* path = "/proc/net/netstat");

// Counts per sample and since a start point.
struct TcpCauseTracker {
    bool started = false;
    TcpCauseReading previous;
    bool present[tcp_cause_count] = {};
    uint64_t last[tcp_cause_count] = {};   // in the last sample
    uint64_t total[tcp_cause_count] = {};  // since the start
    double last_seconds = 0;               // the last sample's length
    double previous_time = 0;
};

// The first reading is the start point and counts nothing. A counter that went
// down (a reset, another namespace) counts nothing for that sample and starts
// again from its new value, rather than wrapping to a count near 2^64; so does
// a field that has just appeared.
void track_tcp_causes(TcpCauseTracker& tracker, const TcpCauseReading& reading, double now);

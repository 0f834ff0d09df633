// The retransmit monitor: its state, the per-sample statistics with their
// console report, the three button actions and the live view update.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct Sample {
    int32_t index = 0;
    double retrans_rate = 0;
    double out_rate = 0;
    double share_pct = 0;
    uint64_t total = 0;  // the kernel's cumulative RetransSegs
    std::string bar;
    // The table's row, formatted once: the table is rebuilt every sample.
    std::vector<std::string> cells;
};

struct MonitorState {
    bool watching = false;
    bool live_source = false;
    int32_t sample_count = 0;
    uint64_t prev_out_segs = 0;
    uint64_t prev_retrans_segs = 0;
    double prev_time = 0;
    double bar_scale = 1.0;
    double peak_rate = 0;
    uint64_t run_retransmits = 0;
    std::vector<double> rate_history;
    std::vector<Sample> sample_rows;
};

extern MonitorState monitor;

// Where the monitor reads OutSegs, RetransSegs and CurrEstab; read_tcp_snmp
// of /proc/net/snmp unless a test puts a fixture reader here.
using TcpCounterReader = int (*)(uint64_t& out_segs, uint64_t& retrans_segs, uint64_t& curr_estab);
extern TcpCounterReader tcp_counter_reader;

constexpr size_t history_limit = 120;

void reset_statistics();

// The Refresh action: reset, baseline reading, watching again.
void refresh_watch();

// One live sample from the kernel and the monotonic clock; false (nothing
// changed) when the counters cannot be read.
bool take_sample();
// The sample step itself, with the reading and its time given.
bool take_sample_from(uint64_t out_segs, uint64_t retrans_segs, double now);

void print_sample_line(int32_t index, double retrans_rate, double out_rate, double share_pct,
                       uint64_t total, double scale);
std::string make_bar(double value, double scale);
void record_sample(double retrans_rate, double out_rate, double share_pct, uint64_t total);

void stop_watch();
void show_example_data();

// Rebuilds the graph, the table and the summary line from the statistics.
void update_live_view();
// The x labels of a graph of one point a second, oldest first: "0s",
// "10s"... every tenth point, the others empty.
std::vector<std::string> seconds_labels(size_t points);

double monotonic_seconds();

// The fleet as Prometheus sees it: the query a refresh asks, the hosts made
// from its answer, their rows as the window shows them, and the range query
// of one host's graph. Pure: the window's worker asks, the window shows.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "readers/prometheus_answer.h"

// The causes a host may export, as the details window names them.
constexpr int fleet_cause_count = 4;
struct FleetCause {
    const char* column;  // the window's header
    const char* metric;  // node_exporter's
    const char* key;     // the "m" label the query gives its series
};
extern const FleetCause fleet_causes[fleet_cause_count];

// What a host's node_exporter needs to export every cause.
extern const char* const fleet_fields_flag;

// The one instant query of a refresh: every host's retransmits, sent
// segments and causes per second over the last minute, and the age of its
// last scrape, told apart by an "m" label.
std::string fleet_query();

struct FleetHost {
    std::string instance, job;
    bool has_retrans = false, has_out = false, has_age = false;
    double retrans = 0, out = 0, age = 0;  // per second; seconds
    bool has_cause[fleet_cause_count] = {};
    double cause[fleet_cause_count] = {};
    bool local = false;
};

// The hosts of the fleet query's answer, in no order. False with a one-line
// reason: an empty result, a host without the retransmit or sent-segment
// metric, a NaN, an answer that is not a vector.
bool fleet_hosts(const PromAnswer& answer, std::vector<FleetHost>& hosts, std::string& reason);

// The host part of an instance label ("name:9100", "[::1]:9100", "name").
std::string instance_host(const std::string& instance);
// Whether the instance names this machine: one of its names or addresses.
bool instance_is_local(const std::string& instance, const std::vector<std::string>& names,
                       const std::vector<std::string>& addresses);
// This machine's host name (and its first label) and addresses.
void local_identities(std::vector<std::string>& names, std::vector<std::string>& addresses);

// The table's columns and the order of its rows.
enum FleetColumn {
    col_host,
    col_retrans,
    col_out,
    col_share,
    col_fast,
    col_timeouts,
    col_probes,
    col_syn,
    col_age,
    fleet_column_count
};
extern const std::pair<const char*, int> fleet_columns[fleet_column_count];
struct FleetSort {
    int column = col_retrans;
    bool descending = true;  // numbers busiest first; names A to Z
};
// A click on a header: that column, its own way first; again: the other way.
FleetSort clicked_sort(FleetSort sort, int column);

// A host by its instance and job.
using FleetHostName = std::pair<std::string, std::string>;

// The window's table, made from the last good hosts.
struct FleetRows {
    std::vector<std::vector<std::string>> rows;
    std::vector<FleetHostName> keys;  // per row, to keep a selection across refreshes
    std::string note;                 // empty, or which causes are not exported and the flag
};
// The share of sent segments retransmitted, per cent; 0 with nothing sent.
double fleet_share(const FleetHost& host);
FleetRows fleet_rows(std::vector<FleetHost> hosts, const FleetSort& sort, bool stale);
FleetHostName host_key(const FleetHost& host);

// The window's status line: the reason of the last failure and since when
// the rows are stale, or the count of hosts.
std::string fleet_status(size_t hosts, const std::string& failure, bool have_rows);

// The graph's ranges: 1 hour, 6 hours, 24 hours and 7 days.
constexpr int fleet_range_count = 4;
extern const double fleet_ranges[fleet_range_count];  // seconds
// The step that keeps a series of the range under 1,000 points.
double range_step(double range);
// The range query of a host's retransmits per second and share, told apart
// by the "m" label ("retrans", "share").
std::string host_range_query(const std::string& instance, const std::string& job, double step);
// A PromQL string literal of text.
std::string promql_string(const std::string& text);

// One host's series over [start, end] at step, a point per step; a point
// the answer lacks is 0.
struct HostHistory {
    std::vector<double> retrans, share;
};
bool host_history(const PromAnswer& answer, double start, double end, double step, HostHistory& out,
                  std::string& reason);
// Labels of the points of a range, local times.
std::vector<std::string> range_labels(double start, double step, size_t points);

/*
 * Builds the PromQL text the fleet window sends and turns parsed answers into table rows and graph
 * points. For a refresh, fleet_query makes the question, fleet_hosts folds the answered series
 * into one record per instance and job, and fleet_rows sorts and formats those records. For a
 * graph, range_step picks the spacing, host_range_query asks with it, and host_history and
 * range_labels need the same start and step to line up. An "m" label ties the two ends together:
 * the queries write it and the parsers tell series apart by it. No state is kept between calls.
 */
#include "app/fleet_view.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>
#include <set>

// The order is that of col_fast to col_syn: sort_value finds a cause by subtracting col_fast from
// the column, and fleet_rows appends its cells in this order.
const FleetCause fleet_causes[fleet_cause_count] = {
    {"FAST/S", "node_netstat_TcpExt_TCPFastRetrans", "fast"},
    {"TIMEOUTS/S", "node_netstat_TcpExt_TCPTimeouts", "timeouts"},
    {"PROBES/S", "node_netstat_TcpExt_TCPLossProbes", "probes"},
    {"SYN/S", "node_netstat_TcpExt_TCPSynRetrans", "syn"},
};

const char* const fleet_fields_flag = "--collector.netstat.fields='^(Tcp_.*|TcpExt_.*)$'";

const std::pair<const char*, int> fleet_columns[fleet_column_count] = {
    {"HOST", 300},       {"RETRANS/S", 100}, {"OUT/S", 100}, {"SHARE %", 80},  {"FAST/S", 90},
    {"TIMEOUTS/S", 100}, {"PROBES/S", 90},   {"SYN/S", 80},  {"SCRAPED", 178},
};

namespace {

// Sets label m to key on the series of expr. rate() drops the metric name, so without m a host's
// series would carry equal labels and "or" would keep just the left one. Both arguments are pasted
// in unescaped, so key must be a plain word.
std::string tagged(const std::string& expr, const char* key) {
    return "label_replace(" + expr + ",\"m\",\"" + key + "\",\"\",\"\")";
}

std::string per_second(const char* metric) {
    return std::string("rate(") + metric + "[1m])";
}

std::string text_of(const char* format, double v) {
    char cell[48];
    std::snprintf(cell, sizeof cell, format, v);
    return cell;
}

}  // namespace

std::string fleet_query() {
    std::string q = tagged(per_second("node_netstat_Tcp_RetransSegs"), "retrans") + " or " +
                    tagged(per_second("node_netstat_Tcp_OutSegs"), "out");
    for (const FleetCause& c : fleet_causes)
        q += " or " + tagged(per_second(c.metric), c.key);
    // A plain selector answers after a single scrape, while rate() needs two samples in its
    // minute. fleet_hosts relies on that to tell a new host from one lacking a metric.
    q += " or " + tagged("time() - timestamp(node_netstat_Tcp_OutSegs)", "age");
    return q;
}

// Collects the series into by_host first and checks them for completeness afterwards, because one
// host's values arrive as separate series. On every false return hosts is empty; on success reason
// is left as it was.
bool fleet_hosts(const PromAnswer& answer, std::vector<FleetHost>& hosts, std::string& reason) {
    hosts.clear();
    if (answer.result_type != "vector") {
        reason =
            "the answer is not of the expected shape (a " + answer.result_type + ", not a vector)";
        return false;
    }
    if (answer.series.empty()) {
        reason = "Prometheus has no node_netstat_Tcp series (empty result)";
        return false;
    }
    // The key holds the job too, so an instance scraped by two jobs stays two hosts.
    std::map<std::pair<std::string, std::string>, FleetHost> by_host;
    for (const PromSeries& s : answer.series) {
        const auto m = s.labels.find("m");
        const auto instance = s.labels.find("instance");
        if (m == s.labels.end() || instance == s.labels.end() || s.samples.empty()) continue;
        const auto job = s.labels.find("job");
        const std::string job_name = job == s.labels.end() ? std::string() : job->second;
        FleetHost& h = by_host[{instance->second, job_name}];
        h.instance = instance->second;
        h.job = job_name;
        const double v = s.samples.back().v;
        // One NaN fails the entire answer. It is unordered against any number, so it would break
        // the ordering std::stable_sort needs in fleet_rows.
        if (std::isnan(v)) {
            reason = "Prometheus answered NaN for " + h.instance + " (" + m->second + ")";
            return false;
        }
        if (m->second == "retrans") {
            h.has_retrans = true, h.retrans = v;
        } else if (m->second == "out") {
            h.has_out = true, h.out = v;
        } else if (m->second == "age") {
            h.has_age = true, h.age = v;
        } else {
            for (int c = 0; c < fleet_cause_count; ++c)
                if (m->second == fleet_causes[c].key) h.has_cause[c] = true, h.cause[c] = v;
        }
    }
    if (by_host.empty()) {
        reason =
            "the answer is not of the expected shape (no series with an instance and an m "
            "label)";
        return false;
    }
    for (auto& [key, h] : by_host) {
        // A host scraped once has no rate yet: it is shown when it has one.
        if (!h.has_retrans && !h.has_out && h.has_age) continue;
        // One incomplete host fails the answer for all. With both metrics missing, and no age
        // either, the retransmit metric is the one named.
        if (!h.has_retrans || !h.has_out) {
            reason = "missing metric " +
                     std::string(h.has_retrans ? "node_netstat_Tcp_OutSegs"
                                               : "node_netstat_Tcp_RetransSegs") +
                     " for " + h.instance;
            hosts.clear();
            return false;
        }
        hosts.push_back(std::move(h));
    }
    if (hosts.empty()) {
        reason = "no host has been scraped twice yet (empty result)";
        return false;
    }
    return true;
}

// "[::1]:9100" has its closing bracket at index 4, so substr(1, 3) gives "::1". An unclosed
// bracket returns the label whole.
std::string instance_host(const std::string& instance) {
    if (!instance.empty() && instance[0] == '[') {
        const size_t close = instance.find(']');
        return close == std::string::npos ? instance : instance.substr(1, close - 1);
    }
    const size_t colon = instance.find(':');
    // Two colons: an IPv6 address without brackets, so without a port.
    if (colon == std::string::npos || instance.find(':', colon + 1) != std::string::npos)
        return instance;
    return instance.substr(0, colon);
}

// Names ignore case, so both sides are lowered before comparing. Addresses are compared as text;
// inet_ntop, which local_identities uses, already writes IPv6 in lower case.
bool instance_is_local(const std::string& instance, const std::vector<std::string>& names,
                       const std::vector<std::string>& addresses) {
    std::string host = instance_host(instance);
    std::transform(host.begin(), host.end(), host.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (host.empty()) return false;
    for (std::string n : names) {
        std::transform(n.begin(), n.end(), n.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (n == host) return true;
    }
    return std::find(addresses.begin(), addresses.end(), host) != addresses.end();
}

void local_identities(std::vector<std::string>& names, std::vector<std::string>& addresses) {
    names.clear();
    addresses.clear();
    char name[256] = {};
    // The size passed leaves the last byte zero, so a cut name is still terminated.
    if (gethostname(name, sizeof name - 1) == 0 && name[0]) {
        names.push_back(name);
        const std::string full = name;
        const size_t dot = full.find('.');
        if (dot != std::string::npos && dot > 0) names.push_back(full.substr(0, dot));
    }
    names.push_back("localhost");
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr) continue;
        char text[INET6_ADDRSTRLEN] = {};
        if (a->ifa_addr->sa_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
            if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) addresses.push_back(text);
        } else if (a->ifa_addr->sa_family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
            if (inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text)) addresses.push_back(text);
        }
    }
    freeifaddrs(list);
}

FleetSort clicked_sort(FleetSort sort, int column) {
    if (column < 0 || column >= fleet_column_count) return sort;
    if (sort.column == column) {
        sort.descending = !sort.descending;
        return sort;
    }
    return {column, column != col_host};
}

// 5 retransmits against 200 segments give 2.5. The test also keeps 0 / 0, a NaN, out of the sort.
double fleet_share(const FleetHost& host) {
    return host.out > 0 ? 100.0 * host.retrans / host.out : 0.0;
}

FleetHostName host_key(const FleetHost& host) {
    return {host.instance, host.job};
}

namespace {

// The value a numeric column sorts by; a cause not exported sorts last.
double sort_value(const FleetHost& h, int column) {
    // Rates are not negative, so -1 puts a host without the value at the bottom when descending
    // and at the top when ascending.
    switch (column) {
        case col_retrans:
            return h.retrans;
        case col_out:
            return h.out;
        case col_share:
            return fleet_share(h);
        case col_age:
            return h.has_age ? h.age : -1;
        default: {
            // For col_timeouts this is 5 - 4 = 1, the timeouts entry of fleet_causes.
            const int c = column - col_fast;
            if (c >= 0 && c < fleet_cause_count) return h.has_cause[c] ? h.cause[c] : -1;
            return 0;
        }
    }
}

}  // namespace

FleetRows fleet_rows(std::vector<FleetHost> hosts, const FleetSort& sort, bool stale) {
    std::set<std::string> jobs;
    for (const FleetHost& h : hosts)
        jobs.insert(h.job);
    const bool several_jobs = jobs.size() > 1;
    std::stable_sort(hosts.begin(), hosts.end(), [&](const FleetHost& a, const FleetHost& b) {
        if (sort.column != col_host) {
            const double x = sort_value(a, sort.column), y = sort_value(b, sort.column);
            if (x != y) return sort.descending ? x > y : x < y;
        } else if (a.instance != b.instance) {
            return sort.descending ? a.instance > b.instance : a.instance < b.instance;
        }
        // Ties: the busier first, then by name, so a refresh does not shuffle them.
        if (a.retrans != b.retrans) return a.retrans > b.retrans;
        // fleet_hosts gives each pair of instance and job once, so these two settle any tie that
        // is left.
        if (a.instance != b.instance) return a.instance < b.instance;
        return a.job < b.job;
    });
    FleetRows out;
    bool missing[fleet_cause_count] = {};
    for (const FleetHost& h : hosts) {
        std::string name = h.instance;
        if (several_jobs) name += " (" + h.job + ")";
        if (h.local) name += " - this host";
        // The cells must follow fleet_columns: these four, then the causes, then the age.
        std::vector<std::string> row{name, text_of("%.2f", h.retrans), text_of("%.1f", h.out),
                                     text_of("%.2f", fleet_share(h))};
        for (int c = 0; c < fleet_cause_count; ++c) {
            row.push_back(h.has_cause[c] ? text_of("%.2f", h.cause[c]) : "n/a");
            if (!h.has_cause[c]) missing[c] = true;
        }
        std::string age = h.has_age ? text_of("%.0f s ago", std::max(h.age, 0.0)) : "n/a";
        if (stale) age += ", stale";
        row.push_back(age);
        out.rows.push_back(std::move(row));
        // Pushed in step with rows, so an index means the same host in both.
        out.keys.push_back(host_key(h));
    }
    std::string absent;
    for (int c = 0; c < fleet_cause_count; ++c)
        if (missing[c]) absent += std::string(absent.empty() ? "" : ", ") + fleet_causes[c].column;
    if (!absent.empty())
        out.note =
            "n/a: not exported (" + absent + "); run node_exporter with " + fleet_fields_flag;
    return out;
}

std::string fleet_status(size_t hosts, const std::string& failure, bool have_rows) {
    if (!failure.empty())
        return have_rows ? "stale: " + failure + "; the rows are the last ones read" : failure;
    return std::to_string(hosts) + (hosts == 1 ? " host" : " hosts") +
           "; f, Escape: close; 1, 6, 2, 7: the graph's last 1 h, 6 h, 24 h, 7 d";
}

// The window uses the same index for its range names and number keys, so the three orders must
// agree.
const double fleet_ranges[fleet_range_count] = {3600, 6 * 3600, 24 * 3600, 7 * 24 * 3600};

// One hour: 3600 / 998 rounds up to 4 s, which gives 901 points. Seven days give 607 s and 997
// points.
double range_step(double range) {
    // range / step + 1 points, fewer than 1,000.
    return std::max(1.0, std::ceil(range / 998.0));
}

std::string promql_string(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '\\' || c == '"') out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out + '"';
}

// With a 4 s step the rate window is 60 s, since 4 * 4 is less; with 607 s it is 2428 s. The
// request must be sent with the same step.
std::string host_range_query(const std::string& instance, const std::string& job, double step) {
    std::string match = "{instance=" + promql_string(instance);
    if (!job.empty()) match += ",job=" + promql_string(job);
    match += "}";
    // Over a window of at least a minute and of a few steps, so no
    // retransmit falls between two points.
    const std::string window =
        "[" + std::to_string(static_cast<long>(std::max(60.0, 4 * step))) + "s])";
    // window ends with the parenthesis that closes rate(, so none is added here. Both rates share
    // selector and window, so the division compares like with like.
    const std::string retrans = "rate(node_netstat_Tcp_RetransSegs" + match + window;
    const std::string out = "rate(node_netstat_Tcp_OutSegs" + match + window;
    // With nothing sent the share is NaN or infinite; host_history drops such samples and the
    // point stays 0.
    return tagged(retrans, "retrans") + " or " + tagged("100 * " + retrans + " / " + out, "share");
}

// Lays the samples on a grid of zeros, so both series have one length whatever the answer lacks. A
// wrong type or range leaves out empty; an answer without usable samples leaves it full of zeros.
bool host_history(const PromAnswer& answer, double start, double end, double step, HostHistory& out,
                  std::string& reason) {
    out = {};
    if (answer.result_type != "matrix") {
        reason =
            "the answer is not of the expected shape (a " + answer.result_type + ", not a matrix)";
        return false;
    }
    if (!(step > 0) || end < start) {
        reason = "no range";
        return false;
    }
    const size_t points = static_cast<size_t>(std::floor((end - start) / step)) + 1;
    out.retrans.assign(points, 0.0);
    out.share.assign(points, 0.0);
    bool any = false;
    for (const PromSeries& s : answer.series) {
        const auto m = s.labels.find("m");
        if (m == s.labels.end()) continue;
        std::vector<double>* into = m->second == "retrans" ? &out.retrans
                                    : m->second == "share" ? &out.share
                                                           : nullptr;
        if (!into) continue;
        for (const PromSample& p : s.samples) {
            // Rounds to the nearest slot, which absorbs small errors in the fractions: with start
            // 1000 and step 4, a sample at 1008 lands in slot 2.
            const double at = std::round((p.t - start) / step);
            if (at < 0 || at >= static_cast<double>(points) || !std::isfinite(p.v)) continue;
            (*into)[static_cast<size_t>(at)] = p.v;
            any = true;
        }
    }
    // A recorded 0 counts as found, so a quiet host succeeds; this is for an answer without one
    // usable sample.
    if (!any) {
        reason = "no retransmits recorded for the host in this range (empty result)";
        return false;
    }
    return true;
}

std::vector<std::string> range_labels(double start, double step, size_t points) {
    std::vector<std::string> labels;
    labels.reserve(points);
    // points * step can exceed the span by up to one step, hence the allowance: 24 hours are 994
    // points of 87 s, 86478 in all, which stays under 86487. Seven days go over and get the
    // weekday.
    const bool days = step * static_cast<double>(points) > 24 * 3600 + step;
    for (size_t i = 0; i < points; ++i) {
        const time_t t = static_cast<time_t>(start + step * static_cast<double>(i));
        tm local{};
        localtime_r(&t, &local);
        char text[32];
        std::strftime(text, sizeof text, days ? "%a %H:%M" : "%H:%M", &local);
        labels.push_back(text);
    }
    return labels;
}

// A fleet of hosts for the tests, through Debian's own Prometheus and
// node_exporter: each host a network namespace of the test's own with TCP
// traffic on its loopback, its counters exported by a node_exporter reading
// /proc/PID of a process inside it, all scraped every second by a Prometheus
// on loopback; and a Prometheus serving a backfilled day of 1,000 synthetic
// hosts. Everything the fixture starts, it ends; nothing of the system's own
// Prometheus (its ports, its data) is used.
//
// Start, stop and restart the processes from one thread that outlives them
// (the test's own): a child is killed when the thread that started it ends.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/harness.h"

namespace fleet {

// Empty when this machine can run a scraped fleet (root, and the programs it
// needs); else why not, for GTEST_SKIP.
std::string fleet_unavailable();
// The same for a backfilled one (no root needed).
std::string backfill_unavailable();

// The counters the exporters are asked for: with it a host exports every Tcp
// and TcpExt counter, the causes of retransmits among them; without it only
// node_exporter's default few (TCPSynRetrans and TCPTimeouts of TcpExt).
constexpr const char* netstat_fields_flag = "--collector.netstat.fields=^(Tcp_.*|TcpExt_.*)$";

struct HostSpec {
    std::string name;            // its instance label, such as "host-a"
    bool lossy = false;          // drops 5 % of its flow's packets on input
    bool exports_causes = true;  // its exporter gets netstat_fields_flag
    std::string job;             // its job label; empty: the fleet's
};

// host-a clean, host-b lossy, host-c clean and without the causes.
std::vector<HostSpec> three_hosts();

// A host's own counters, from /proc/PID/net/snmp of a process inside it.
struct TcpSegments {
    uint64_t retrans = 0;  // RetransSegs
    uint64_t out = 0;      // OutSegs
    double at_s = 0;       // when read, seconds since the epoch
};

struct SegmentRates {
    double retrans_per_s = 0;
    double out_per_s = 0;
    double share = 0;  // retrans / out over the interval, 0 without segments
};
// The rates between two readings of one host (the later second).
SegmentRates rates_between(const TcpSegments& from, const TcpSegments& to);

// The port of each host's flow (and of its loss, on a lossy host), inside
// its namespace.
constexpr uint16_t flow_port = 5001;

class FleetHost;

class PrometheusServer {
public:
    // Serves `data_dir` (made when missing) with the configuration `config`
    // (YAML text) on a free loopback port, chosen when first started.
    PrometheusServer(std::string dir, std::string config);
    ~PrometheusServer();
    PrometheusServer(const PrometheusServer&) = delete;
    PrometheusServer& operator=(const PrometheusServer&) = delete;

    // Starts it and waits until it says it is ready; again after stop, on
    // the same port and data. False with the reason when it does not come up.
    bool start(std::string& reason);
    // Ends it (SIGTERM, then SIGKILL after a while) and waits for its end;
    // the port refuses connections from then on.
    void stop();
    bool running() const { return process_ != nullptr; }
    int port() const { return port_; }
    // "http://127.0.0.1:PORT", valid once started (and after a stop).
    std::string url() const;
    const std::string& data_dir() const { return data_dir_; }
    // What it wrote to standard error so far, for a failure's message.
    std::string log() const;

private:
    std::string dir_, data_dir_, config_path_;
    int port_ = 0;
    std::unique_ptr<testenv::SegwatchProcess> process_;
    std::string last_log_;
};

// Hosts exported and scraped. Made at once; ok() says whether it came up.
class PrometheusFleet {
public:
    explicit PrometheusFleet(const std::vector<HostSpec>& hosts = three_hosts(),
                             const std::string& job = "node");
    ~PrometheusFleet();
    PrometheusFleet(const PrometheusFleet&) = delete;
    PrometheusFleet& operator=(const PrometheusFleet&) = delete;

    bool ok() const { return failure_.empty(); }
    const std::string& failure() const { return failure_; }

    size_t size() const { return hosts_.size(); }
    const FleetHost& host(size_t i) const { return *hosts_[i]; }
    // nullptr when no host has this name.
    const FleetHost* find(const std::string& name) const;

    // Valid when ok().
    PrometheusServer& prometheus() { return *prometheus_; }
    std::string url() const { return prometheus_ ? prometheus_->url() : std::string(); }

    // Waits until Prometheus has scraped every host `scrapes` times since the
    // call, each time successfully (its /api/v1/targets says "up").
    testenv::WaitResult wait_scraped(int scrapes = 2, double timeout_s = testenv::wait_limit_s);

private:
    std::string dir_, failure_;
    std::vector<std::unique_ptr<FleetHost>> hosts_;
    std::unique_ptr<PrometheusServer> prometheus_;
};

class FleetHost {
public:
    const std::string& name() const { return spec_.name; }
    const HostSpec& spec() const { return spec_; }
    // The network namespace, as `ip netns` names it.
    const std::string& netns() const { return netns_; }
    // A process inside the namespace, whose /proc/PID the exporter reads.
    pid_t pid() const;
    // "127.0.0.1:PORT" of its exporter, in the test's own namespace.
    std::string exporter_address() const;
    // Reads /proc/PID/net/snmp; false when it cannot.
    bool read_segments(TcpSegments& out) const;

    ~FleetHost();
    FleetHost(const FleetHost&) = delete;
    FleetHost& operator=(const FleetHost&) = delete;

private:
    friend class PrometheusFleet;
    struct Flow;
    FleetHost(HostSpec spec, std::string netns);
    bool start(const std::string& dir, std::string& reason);

    HostSpec spec_;
    std::string netns_;
    bool netns_made_ = false;
    int netns_fd_ = -1;
    int exporter_port_ = 0;
    std::unique_ptr<testenv::SegwatchProcess> inside_, exporter_;
    std::unique_ptr<Flow> flow_;
};

// A day of synthetic hosts for promtool to turn into blocks. Every host has
// node_netstat_Tcp_OutSegs, node_netstat_Tcp_RetransSegs and the four
// causes (TcpExt_TCPFastRetrans, TCPTimeouts, TCPLossProbes, TCPSynRetrans),
// counters growing at steady rates, instance "host-0000" onwards.
//
// The samples end `live_after_s` after the backfill, not before it: a
// Prometheus serving blocks does not scrape, and a rate over the last minute
// at "now" must find samples for as long as the test runs. Before
// `live_before_s` ago they are `history_step_s` apart (enough for ranges of
// hours and days), after it `live_step_s` (enough for a rate over 1 minute).
struct BackfillSpec {
    int hosts = 1000;
    std::string job = "node";
    int lossy_every = 5;  // host i is lossy when i % lossy_every == 0
    double history_s = 86400;
    double history_step_s = 600;
    double live_before_s = 600;
    double live_after_s = 3600;
    double live_step_s = 15;
};

std::string backfilled_host_name(int i);  // "host-0042"
bool backfilled_host_lossy(const BackfillSpec& spec, int i);
// The per-second rates host i's counters grow at.
struct BackfilledRates {
    double out = 0, retrans = 0;
    double fast_retrans = 0, timeouts = 0, loss_probes = 0, syn_retrans = 0;
};
BackfilledRates backfilled_rates(const BackfillSpec& spec, int i);

// Writes the OpenMetrics text of those hosts around `now_s` to a temporary file
// and has promtool make blocks of it in `data_dir`; the text is removed.
bool backfill(const std::string& data_dir, const BackfillSpec& spec, double now_s,
              std::string& reason);

// A backfilled data directory and a Prometheus serving it (scraping nothing).
class BackfilledFleet {
public:
    explicit BackfilledFleet(const BackfillSpec& spec = {});
    bool ok() const { return failure_.empty(); }
    const std::string& failure() const { return failure_; }
    const BackfillSpec& spec() const { return spec_; }
    double made_at_s() const { return now_s_; }  // the "now" of the samples
    // Valid when ok().
    PrometheusServer& prometheus() { return *prometheus_; }
    std::string url() const { return prometheus_ ? prometheus_->url() : std::string(); }

private:
    BackfillSpec spec_;
    double now_s_ = 0;
    std::string failure_;
    std::unique_ptr<PrometheusServer> prometheus_;
};

// Talking to a server on loopback, for the tests (through libcurl).
struct HttpReply {
    long status = 0;
    std::string body;
};
// GETs url; false with the reason when no HTTP answer came within timeout_s.
bool http_get(const std::string& url, HttpReply& reply, std::string& reason, double timeout_s = 5);

struct Series {
    std::map<std::string, std::string> labels;
    std::vector<std::pair<double, double>> values;  // (t, v); one for an instant query
};
// An instant query at `at_s` (0: the server's now) and a range query, through
// /api/v1/query and /api/v1/query_range; false with the reason (Prometheus's
// error, or the answer's fault) when no result came.
bool query(const std::string& url, const std::string& promql, std::vector<Series>& out,
           std::string& reason, double at_s = 0);
bool query_range(const std::string& url, const std::string& promql, double start_s, double end_s,
                 double step_s, std::vector<Series>& out, std::string& reason);
// The series whose instance label is this; nullptr when none.
const Series* of_instance(const std::vector<Series>& series, const std::string& instance);

double wall_now_s();
// A loopback port nothing listens on just now.
int free_loopback_port();

}  // namespace fleet

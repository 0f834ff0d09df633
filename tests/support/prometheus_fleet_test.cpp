// The fleet fixture against Debian's own Prometheus and node_exporter: what
// Prometheus reads of each host is that host's own counters, the lossy one
// loses, the host without the netstat fields lacks the causes, a stopped
// Prometheus comes back with its data; and the backfilled day of 1,000 hosts
// answers as a scraped one would.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/harness.h"
#include "support/prometheus_fleet.h"

namespace {

using fleet::Series;

double value_of(const Series* s) {
    return s && !s->values.empty() ? s->values.back().second : std::nan("");
}

std::string instances_of(const std::vector<Series>& series) {
    std::string out;
    for (const auto& s : series) {
        const auto it = s.labels.find("instance");
        out += (it == s.labels.end() ? "?" : it->second) + "=" +
               std::to_string(s.values.empty() ? 0 : s.values.back().second) + " ";
    }
    return out;
}

uint64_t own_out_segs() {
    std::ifstream in("/proc/self/net/snmp");
    std::string names, values;
    while (std::getline(in, names)) {
        if (names.rfind("Tcp:", 0) != 0) continue;
        std::getline(in, values);
        std::istringstream n(names), v(values);
        std::string name, value;
        while (n >> name && v >> value)
            if (name == "OutSegs") return std::stoull(value);
    }
    return 0;
}

TEST(PrometheusFleet, ScrapesEachHostsOwnCountersAndComesBackAfterARestart) {
    if (const std::string why = fleet::fleet_unavailable(); !why.empty()) GTEST_SKIP() << why;
    fleet::PrometheusFleet f;
    ASSERT_TRUE(f.ok()) << f.failure();
    ASSERT_EQ(f.size(), 3u);
    const fleet::FleetHost& lossy = *f.find("host-b");
    ASSERT_TRUE(f.wait_scraped(2));

    // What an exporter serves through /proc/PID is its host's namespace,
    // not the test's: between two readings of that host's own counters, and
    // far from the test's own.
    fleet::TcpSegments before, after;
    fleet::HttpReply metrics;
    std::string reason;
    ASSERT_TRUE(lossy.read_segments(before));
    ASSERT_TRUE(fleet::http_get("http://" + lossy.exporter_address() + "/metrics", metrics, reason))
        << reason;
    ASSERT_TRUE(lossy.read_segments(after));
    const std::string key = "\nnode_netstat_Tcp_OutSegs ";
    const size_t at = metrics.body.find(key);
    ASSERT_NE(at, std::string::npos) << metrics.body;
    const double exported = std::stod(metrics.body.substr(at + key.size()));
    EXPECT_GE(exported, static_cast<double>(before.out));
    EXPECT_LE(exported, static_cast<double>(after.out));
    EXPECT_NE(static_cast<uint64_t>(exported), own_out_segs());

    // A minute of each host's own counters beside Prometheus's rate over it.
    std::vector<fleet::TcpSegments> start(f.size()), end(f.size());
    for (size_t i = 0; i < f.size(); ++i)
        ASSERT_TRUE(f.host(i).read_segments(start[i]));
    std::this_thread::sleep_for(std::chrono::seconds(60));
    for (size_t i = 0; i < f.size(); ++i)
        ASSERT_TRUE(f.host(i).read_segments(end[i]));
    const double at_s = end[0].at_s;
    const int window_s = static_cast<int>(std::lround(at_s - start[0].at_s));
    // The scrape at the minute's end, in before the query.
    ASSERT_TRUE(f.wait_scraped(2));

    std::vector<Series> retrans, share;
    const std::string range = "[" + std::to_string(window_s) + "s]";
    ASSERT_TRUE(fleet::query(f.url(), "rate(node_netstat_Tcp_RetransSegs" + range + ")", retrans,
                             reason, at_s))
        << reason;
    ASSERT_TRUE(fleet::query(f.url(),
                             "rate(node_netstat_Tcp_RetransSegs" + range +
                                 ") / rate(node_netstat_Tcp_OutSegs" + range + ")",
                             share, reason, at_s))
        << reason;
    ASSERT_EQ(retrans.size(), 3u) << instances_of(retrans);
    const auto highest = std::max_element(retrans.begin(), retrans.end(), [](auto& a, auto& b) {
        return a.values.back().second < b.values.back().second;
    });
    EXPECT_EQ(highest->labels["instance"], "host-b") << instances_of(retrans);
    const fleet::SegmentRates own = fleet::rates_between(start[1], end[1]);
    ASSERT_GT(own.retrans_per_s, 1.0) << "the lossy host hardly lost anything";
    EXPECT_NEAR(value_of(fleet::of_instance(retrans, "host-b")), own.retrans_per_s,
                0.2 * own.retrans_per_s)
        << instances_of(retrans);
    EXPECT_NEAR(value_of(fleet::of_instance(share, "host-b")), own.share, 0.2 * own.share)
        << instances_of(share);
    for (size_t i : {0u, 2u})
        EXPECT_LT(fleet::rates_between(start[i], end[i]).share, own.share / 10)
            << f.host(i).name() << " loses segments too";

    // The causes only where the netstat fields were asked for; the default
    // few everywhere.
    std::vector<Series> fast, timeouts;
    ASSERT_TRUE(fleet::query(f.url(), "node_netstat_TcpExt_TCPFastRetrans", fast, reason))
        << reason;
    EXPECT_NE(fleet::of_instance(fast, "host-a"), nullptr) << instances_of(fast);
    EXPECT_NE(fleet::of_instance(fast, "host-b"), nullptr) << instances_of(fast);
    EXPECT_EQ(fleet::of_instance(fast, "host-c"), nullptr) << instances_of(fast);
    ASSERT_TRUE(fleet::query(f.url(), "node_netstat_TcpExt_TCPTimeouts", timeouts, reason))
        << reason;
    EXPECT_EQ(timeouts.size(), 3u) << instances_of(timeouts);

    // Stopped: refused. Started again: the same address, scraping, and the
    // minute before the stop still there.
    const std::string url = f.url();
    f.prometheus().stop();
    fleet::HttpReply ready;
    EXPECT_FALSE(fleet::http_get(url + "/-/ready", ready, reason)) << ready.status;
    ASSERT_TRUE(f.prometheus().start(reason)) << reason;
    EXPECT_EQ(f.url(), url);
    ASSERT_TRUE(f.wait_scraped(2));
    std::vector<Series> kept;
    ASSERT_TRUE(
        fleet::query(f.url(), "count_over_time(up{instance=\"host-a\"}[10m])", kept, reason))
        << reason;
    EXPECT_GT(value_of(fleet::of_instance(kept, "host-a")), 60) << instances_of(kept);
}

TEST(PrometheusFleet, ABackfilledDayOfAThousandHostsAnswersLikeAScrapedOne) {
    if (const std::string why = fleet::backfill_unavailable(); !why.empty()) GTEST_SKIP() << why;
    const fleet::BackfillSpec spec;
    fleet::BackfilledFleet f(spec);
    ASSERT_TRUE(f.ok()) << f.failure();
    std::string reason;

    // What the fleet window asks: a rate over the last minute at the
    // server's now, found for every host, each at the rate it was made with.
    struct Case {
        const char* metric;
        double fleet::BackfilledRates::*rate;
    };
    const Case cases[] = {
        {"node_netstat_Tcp_OutSegs", &fleet::BackfilledRates::out},
        {"node_netstat_Tcp_RetransSegs", &fleet::BackfilledRates::retrans},
        {"node_netstat_TcpExt_TCPFastRetrans", &fleet::BackfilledRates::fast_retrans},
        {"node_netstat_TcpExt_TCPTimeouts", &fleet::BackfilledRates::timeouts},
        {"node_netstat_TcpExt_TCPLossProbes", &fleet::BackfilledRates::loss_probes},
        {"node_netstat_TcpExt_TCPSynRetrans", &fleet::BackfilledRates::syn_retrans},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.metric);
        std::vector<Series> now;
        ASSERT_TRUE(fleet::query(f.url(), "rate(" + std::string(c.metric) + "[1m])", now, reason))
            << reason;
        ASSERT_EQ(now.size(), 1000u);
        for (int i : {0, 1, 499, 999}) {
            const double want = fleet::backfilled_rates(spec, i).*(c.rate);
            EXPECT_NEAR(value_of(fleet::of_instance(now, fleet::backfilled_host_name(i))), want,
                        0.01 * want + 0.02)
                << fleet::backfilled_host_name(i);
        }
    }

    // A test that takes its time still finds the last minute.
    std::vector<Series> later;
    ASSERT_TRUE(fleet::query(f.url(), "rate(node_netstat_Tcp_OutSegs[1m])", later, reason,
                             f.made_at_s() + 0.9 * spec.live_after_s))
        << reason;
    EXPECT_EQ(later.size(), 1000u);

    // The lossy hosts, one in five, are the top shares.
    std::vector<Series> top;
    ASSERT_TRUE(fleet::query(f.url(),
                             "topk(200, rate(node_netstat_Tcp_RetransSegs[1m]) / "
                             "rate(node_netstat_Tcp_OutSegs[1m]))",
                             top, reason))
        << reason;
    ASSERT_EQ(top.size(), 200u);
    for (const auto& s : top) {
        const int i = std::stoi(s.labels.at("instance").substr(5));
        EXPECT_TRUE(fleet::backfilled_host_lossy(spec, i)) << s.labels.at("instance");
    }

    // A week's graph of one host at under 1,000 points: the day there is.
    const double end = fleet::wall_now_s(), week = 7 * 86400.0, step = std::ceil(week / 999);
    std::vector<Series> graph;
    ASSERT_TRUE(fleet::query_range(f.url(),
                                   "rate(node_netstat_Tcp_RetransSegs{instance=\"host-0005\"}[" +
                                       std::to_string(static_cast<int>(2 * step)) + "s])",
                                   end - week, end, step, graph, reason))
        << reason;
    ASSERT_EQ(graph.size(), 1u);
    const auto& points = graph[0].values;
    EXPECT_GE(points.size(), static_cast<size_t>(0.9 * spec.history_s / step));
    EXPECT_LT(points.size(), 1000u);
    EXPECT_LT(points.front().first, end - 0.9 * spec.history_s);
    EXPECT_GT(points.back().first, end - step - 1);
    // The first point's range reaches back before the day, where there is
    // nothing to rate.
    const double want = fleet::backfilled_rates(spec, 5).retrans;
    for (size_t i = 1; i < points.size(); ++i)
        EXPECT_NEAR(points[i].second, want, 0.02 * want) << "at " << points[i].first;
}

}  // namespace

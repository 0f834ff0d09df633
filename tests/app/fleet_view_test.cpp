// The fleet window's model: the hosts made from Prometheus's answers, their
// rows and order, the local host, and the graph's range queries.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "app/fleet_view.h"
#include "support/harness.h"

namespace {

// Makes one series of a vector answer: a single sample, with the m label telling which metric the
// value belongs to. One answer carries the metrics of several hosts mixed together, so instance,
// job and m are what sorts them apart.
PromSeries sample(const std::string& instance, const std::string& m, double v,
                  const std::string& job = "node") {
    PromSeries s;
    s.labels = {{"instance", instance}, {"m", m}};
    // An empty job leaves the label out altogether instead of setting it to an empty string.
    if (!job.empty()) s.labels["job"] = job;
    s.samples = {{1700000000, v}};
    return s;
}

// A host as node_exporter exports it by default: of the causes only the
// timeouts and SYN retransmits.
void add_host(PromAnswer& a, const std::string& instance, double retrans, double out,
              bool all_fields = false, const std::string& job = "node") {
    // The order of these pushes matters: retrans comes first and out second, and cases below reach
    // the first host's series by position, begin() for retrans and index 1 for out. The causes are
    // fixed fractions of retrans, so expected cells can be worked out by hand.
    a.series.push_back(sample(instance, "retrans", retrans, job));
    a.series.push_back(sample(instance, "out", out, job));
    a.series.push_back(sample(instance, "timeouts", retrans / 4, job));
    a.series.push_back(sample(instance, "syn", 0, job));
    if (all_fields) {
        a.series.push_back(sample(instance, "fast", retrans / 2, job));
        a.series.push_back(sample(instance, "probes", retrans / 8, job));
    }
    // An age of 1.4 seconds is expected in the rows as "1 s ago".
    a.series.push_back(sample(instance, "age", 1.4, job));
}

// The shares are 0.5/1000 = 0.05%, 40/800 = 5% and 2/400 = 0.5%. By retransmits or by share the
// order is .3, .4, .2; by sent segments it is .2, .3, .4. Changing a number here can change the
// orders expected by the sorting test.
PromAnswer three_hosts() {
    PromAnswer a;
    a.result_type = "vector";
    add_host(a, "10.200.0.2:9100", 0.5, 1000, true);
    add_host(a, "10.200.0.3:9100", 40, 800, true);
    add_host(a, "10.200.0.4:9100", 2, 400, true);
    return a;
}

// Reads one column from top to bottom. at() throws on a row with too few cells, so a short row
// fails the test instead of reading past its end.
std::vector<std::string> column(const FleetRows& rows, int c) {
    std::vector<std::string> out;
    for (const auto& r : rows.rows)
        out.push_back(r.at(static_cast<size_t>(c)));
    return out;
}

TEST(FleetView, TheQueryAsksEveryMetricOnceTaggedApart) {
    // The parts are looked for one by one, so their order and the way they are joined may change.
    // The quoted m pairs must stay as they are, since fleet_hosts tells the series apart by those
    // tags.
    const std::string q = fleet_query();
    for (const char* want :
         {"rate(node_netstat_Tcp_RetransSegs[1m])", "rate(node_netstat_Tcp_OutSegs[1m])",
          "rate(node_netstat_TcpExt_TCPFastRetrans[1m])",
          "rate(node_netstat_TcpExt_TCPTimeouts[1m])",
          "rate(node_netstat_TcpExt_TCPLossProbes[1m])",
          "rate(node_netstat_TcpExt_TCPSynRetrans[1m])",
          "time() - timestamp(node_netstat_Tcp_OutSegs)", "\"m\",\"retrans\"", "\"m\",\"age\""})
        EXPECT_NE(q.find(want), std::string::npos) << want;
}

// A refusal covers the whole answer: a NaN or a missing metric on one host leaves no hosts at all,
// although the other two are complete. A host with only an age is no error while others have
// rates, because a rate needs two scrapes; it is left out, and only when nobody has a rate does
// the answer fail.
TEST(FleetView, AnswersThatGiveNoRowsSayWhyInOneLine) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        std::function<void(PromAnswer&)> change;
        const char* reason;  // empty: hosts are made
        size_t hosts;
    };
    const Case cases[] = {
        {"three hosts", [](PromAnswer&) {}, "", 3},
        {"empty result", [](PromAnswer& a) { a.series.clear(); }, "empty result", 0},
        {"a matrix", [](PromAnswer& a) { a.result_type = "matrix"; }, "not a vector", 0},
        {"NaN", [&](PromAnswer& a) { a.series[1].samples[0].v = nan; },
         "NaN for 10.200.0.2:9100 (out)", 0},
        {"no sent segments",
         [](PromAnswer& a) {
             // Index 1 is the first host's out, pushed right after its retrans.
             a.series.erase(a.series.begin() + 1);  // the first host's "out"
         },
         "missing metric node_netstat_Tcp_OutSegs for 10.200.0.2:9100", 0},
        {"no retransmits", [](PromAnswer& a) { a.series.erase(a.series.begin()); },
         "missing metric node_netstat_Tcp_RetransSegs for 10.200.0.2:9100", 0},
        {"no instance label",
         [](PromAnswer& a) {
             for (PromSeries& s : a.series)
                 s.labels.erase("instance");
         },
         "no series with an instance", 0},
        {"a host scraped once has its age only",
         [](PromAnswer& a) { a.series.push_back(sample("new:9100", "age", 0.2)); }, "", 3},
        {"only hosts scraped once",
         [](PromAnswer& a) { a.series = {sample("new:9100", "age", 0.2)}; },
         "scraped twice yet (empty result)", 0},
        {"series without samples are skipped",
         [](PromAnswer& a) {
             // Had this series counted, odd:9100 would be a fourth host, and one without sent
             // segments. The count staying at 3 shows that a series with no samples is passed over
             // before it makes a host.
             PromSeries s = sample("odd:9100", "retrans", 1);
             s.samples.clear();
             a.series.push_back(s);
         },
         "", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case changes its own fresh answer, so no change carries over into the next case.
        PromAnswer a = three_hosts();
        c.change(a);
        std::vector<FleetHost> hosts;
        std::string reason;
        const bool ok = fleet_hosts(a, hosts, reason);
        EXPECT_EQ(ok, std::string(c.reason).empty()) << reason;
        if (ok) {
            EXPECT_EQ(hosts.size(), c.hosts);
        } else {
            EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
            // The reason ends up in the window's one-line status, so it must hold no line break.
            EXPECT_EQ(reason.find('\n'), std::string::npos);
            EXPECT_TRUE(hosts.empty());
        }
    }
}

TEST(FleetView, RowsAreBusiestFirstWithTheirShareAndCauses) {
    std::vector<FleetHost> hosts;
    std::string reason;
    ASSERT_TRUE(fleet_hosts(three_hosts(), hosts, reason)) << reason;
    const FleetRows rows = fleet_rows(hosts, {}, false);
    ASSERT_EQ(rows.rows.size(), 3u);
    // The busiest host traced: share 40/800 = 5.00%, fast 40/2 = 20.00, timeouts 40/4 = 10.00,
    // probes 40/8 = 5.00, SYN 0.00.
    EXPECT_EQ(rows.rows[0],
              (std::vector<std::string>{"10.200.0.3:9100", "40.00", "800.0", "5.00", "20.00",
                                        "10.00", "5.00", "0.00", "1 s ago"}));
    EXPECT_EQ(column(rows, col_host),
              (std::vector<std::string>{"10.200.0.3:9100", "10.200.0.4:9100", "10.200.0.2:9100"}));
    // The key at an index names the host of the row at that index, with its job, which the visible
    // text leaves out here.
    EXPECT_EQ(rows.keys[0], (FleetHostName{"10.200.0.3:9100", "node"}));
    EXPECT_EQ(rows.note, "");

    const FleetRows stale = fleet_rows(hosts, {}, true);
    EXPECT_EQ(stale.rows[0][col_age], "1 s ago, stale");
}

TEST(FleetView, CausesNotExportedAreNaWithTheFlagThatExportsThem) {
    PromAnswer a;
    a.result_type = "vector";
    add_host(a, "a:9100", 3, 100, false);
    add_host(a, "b:9100", 1, 100, true);
    std::vector<FleetHost> hosts;
    std::string reason;
    ASSERT_TRUE(fleet_hosts(a, hosts, reason)) << reason;
    const FleetRows rows = fleet_rows(hosts, {}, false);
    // Host a has 3 retransmits a second against 1 for b, so it comes first. A cause it does not
    // export reads n/a rather than 0.00, which would claim a measurement. For b, 1/2 gives 0.50
    // and 1/8 = 0.125 prints as 0.12.
    EXPECT_EQ(column(rows, col_fast), (std::vector<std::string>{"n/a", "0.50"}));
    EXPECT_EQ(column(rows, col_probes), (std::vector<std::string>{"n/a", "0.12"}));
    EXPECT_EQ(column(rows, col_timeouts), (std::vector<std::string>{"0.75", "0.25"}));
    EXPECT_EQ(rows.note,
              "n/a: not exported (FAST/S, PROBES/S); run node_exporter with "
              "--collector.netstat.fields='^(Tcp_.*|TcpExt_.*)$'");
}

// The same instance under two jobs makes two hosts, not one with mixed values; edge leads with 2
// retransmits against 1.
TEST(FleetView, TheJobIsShownOnlyWhereSeveralJobsAreScraped) {
    PromAnswer a;
    a.result_type = "vector";
    add_host(a, "a:9100", 1, 100, true, "node");
    add_host(a, "a:9100", 2, 100, true, "edge");
    std::vector<FleetHost> hosts;
    std::string reason;
    ASSERT_TRUE(fleet_hosts(a, hosts, reason)) << reason;
    EXPECT_EQ(column(fleet_rows(hosts, {}, false), col_host),
              (std::vector<std::string>{"a:9100 (edge)", "a:9100 (node)"}));
    // Whichever host is left, only one job remains, so the suffix goes.
    hosts.pop_back();
    EXPECT_EQ(column(fleet_rows(hosts, {}, false), col_host).front(), "a:9100");
}

// The first click on a column gives that column's own starting order, names ascending and numbers
// descending, and a second click reverses it. Moving to another column starts afresh: out then
// retrans gives .3, .4, .2. A column number outside the table, -1 or fleet_column_count, leaves
// the busiest-first order.
TEST(FleetView, AClickOnAHeaderSortsByItsColumn) {
    std::vector<FleetHost> hosts;
    std::string reason;
    ASSERT_TRUE(fleet_hosts(three_hosts(), hosts, reason)) << reason;
    struct Case {
        std::vector<int> clicks;
        std::vector<std::string> order;  // the hosts' last address byte
    };
    const Case cases[] = {
        {{}, {"3", "4", "2"}},
        {{col_out}, {"2", "3", "4"}},
        {{col_out, col_out}, {"4", "3", "2"}},
        {{col_host}, {"2", "3", "4"}},
        {{col_host, col_host}, {"4", "3", "2"}},
        {{col_share}, {"3", "4", "2"}},
        {{col_share, col_share}, {"2", "4", "3"}},
        {{col_out, col_retrans}, {"3", "4", "2"}},
        {{-1}, {"3", "4", "2"}},
        {{fleet_column_count}, {"3", "4", "2"}},
    };
    for (const Case& c : cases) {
        FleetSort sort;
        for (int click : c.clicks)
            sort = clicked_sort(sort, click);
        std::vector<std::string> order;
        for (const std::string& host : column(fleet_rows(hosts, sort, false), col_host))
            order.push_back(host.substr(9, 1));
        EXPECT_EQ(order, c.order) << "clicks " << c.clicks.size() << " sort " << sort.column;
    }
}

TEST(FleetView, TheLocalHostIsKnownByNameOrAddress) {
    const std::vector<std::string> names{"Desk.example.org", "desk", "localhost"};
    const std::vector<std::string> addresses{"127.0.0.1", "192.0.2.9", "::1", "2001:db8::9"};
    struct Case {
        const char* instance;
        bool local;
    };
    const Case cases[] = {
        {"desk:9100", true},
        {"DESK:9100", true},
        {"desk.example.org:9100", true},
        {"desk", true},
        {"192.0.2.9:9100", true},
        {"[::1]:9100", true},
        {"[2001:db8::9]:9100", true},
        {"2001:db8::9", true},
        {"desktop:9100", false},
        {"192.0.2.90:9100", false},
        {"[2001:db8::90]:9100", false},
        {"", false},
        {":9100", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(instance_is_local(c.instance, names, addresses), c.local) << c.instance;

    // These come from the machine running the test, so only what can be expected of it is checked:
    // some name, and the IPv4 loopback address.
    std::vector<std::string> mine, my_addresses;
    local_identities(mine, my_addresses);
    EXPECT_FALSE(mine.empty());
    EXPECT_NE(std::find(my_addresses.begin(), my_addresses.end(), "127.0.0.1"), my_addresses.end());
    EXPECT_TRUE(instance_is_local("127.0.0.1:9100", mine, my_addresses));
}

// Points are counted with both ends included. A week is 604800 s; at a step of 606 s that is
// floor(998.02) + 1 = 999 points, while 605 s would give 1000 and fail. The lower bound keeps the
// step from growing too coarse, and steps are whole seconds.
TEST(FleetView, EveryRangeIsDrawnInFewerThanAThousandPoints) {
    for (const double range : fleet_ranges) {
        const double step = range_step(range);
        EXPECT_LT(std::floor(range / step) + 1, 1000) << range;
        EXPECT_GT(std::floor(range / step) + 1, 900) << range;
        EXPECT_EQ(step, std::floor(step)) << range;
    }
}

TEST(FleetView, TheRangeQueryNamesItsHostQuoted) {
    EXPECT_EQ(promql_string("a\"b\\c\nd"), "\"a\\\"b\\\\c\\nd\"");
    // A step of 4 s keeps a 60 s window, while 606 s widens it to 4 × 606 = 2424 s. An empty job
    // leaves its matcher out of the selector.
    const std::string q = host_range_query("h\"x:9100", "node", 4);
    EXPECT_NE(q.find("node_netstat_Tcp_RetransSegs{instance=\"h\\\"x:9100\",job=\"node\"}[60s]"),
              std::string::npos)
        << q;
    EXPECT_NE(q.find("\"m\",\"share\""), std::string::npos) << q;
    // A week's step: the rate's window spans several steps.
    EXPECT_NE(host_range_query("h", "", 606).find("{instance=\"h\"}[2424s]"), std::string::npos);
}

TEST(FleetView, AHostsHistoryLiesOnTheGridOfItsRange) {
    PromAnswer a;
    a.result_type = "matrix";
    PromSeries r;
    r.labels = {{"m", "retrans"}};
    // From 1000 to 1040 in steps of 10 there are five slots. The sample at 1030 lands in slot 3,
    // the missing 1020 and 1040 stay 0, and 990 and 1050 fall outside and are dropped. An infinite
    // share also becomes 0.
    r.samples = {{1000, 1}, {1010, 2}, {1030, 4}, {990, 9}, {1050, 9}};
    PromSeries s;
    s.labels = {{"m", "share"}};
    s.samples = {{1020, 0.5}, {1040, std::numeric_limits<double>::infinity()}};
    a.series = {r, s};
    HostHistory h;
    std::string reason;
    ASSERT_TRUE(host_history(a, 1000, 1040, 10, h, reason)) << reason;
    EXPECT_EQ(h.retrans, (std::vector<double>{1, 2, 0, 4, 0}));
    EXPECT_EQ(h.share, (std::vector<double>{0, 0, 0.5, 0, 0}));
    EXPECT_EQ(range_labels(1000, 10, 5).size(), 5u);

    a.series.clear();
    EXPECT_FALSE(host_history(a, 1000, 1040, 10, h, reason));
    EXPECT_NE(reason.find("empty result"), std::string::npos);
    // The series are still empty here, so the expected reason shows that the result type is judged
    // before emptiness.
    a.result_type = "vector";
    EXPECT_FALSE(host_history(a, 1000, 1040, 10, h, reason));
    EXPECT_NE(reason.find("not a matrix"), std::string::npos);
}

TEST(FleetView, TheStatusSaysTheFailureAndThatTheRowsAreOld) {
    EXPECT_EQ(fleet_status(0, "cannot connect to http://127.0.0.1:9: Connection refused", false),
              "cannot connect to http://127.0.0.1:9: Connection refused");
    // With rows on screen the failure is marked stale and says the rows are old; with none, as
    // above, the failure stands alone.
    EXPECT_EQ(fleet_status(3, "no answer from http://h:9090 within 5 s", true),
              "stale: no answer from http://h:9090 within 5 s; the rows are the last ones read");
    // rfind with position 0 tests only the start of the text, so what follows the count is left
    // open.
    EXPECT_EQ(fleet_status(3, "", true).rfind("3 hosts;", 0), 0u);
}

TEST(FleetView, RecordedAnswersOfPrometheus) {
    const std::string dir = SEGWATCH_SOURCE_DIR "/tests/";
    struct Case {
        const char* file;
        const char* reason;  // empty: hosts are made
        size_t hosts;
    };
    const Case cases[] = {
        // The fleet query of one node_exporter on loopback, all fields.
        {"app/fixtures/fleet_one_host.json", "", 1},
        {"readers/fixtures/prometheus/empty", "empty result", 0},
        {"readers/fixtures/prometheus/scalar", "a scalar, not a vector", 0},
        {"readers/fixtures/prometheus/no_labels", "no series with an instance", 0},
        // One metric a query, as another client would ask: no m labels.
        {"readers/fixtures/prometheus/fleet_1000", "no series with an instance", 0},
        {"readers/fixtures/prometheus/matrix", "not a vector", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string body = testenv::read_file(dir + c.file);
        ASSERT_FALSE(body.empty());
        PromAnswer answer;
        std::string reason;
        // Reading must succeed for all the recordings, even those refused afterwards: a scalar or
        // a matrix is a valid answer, and only fleet_hosts decides that it holds no hosts.
        ASSERT_TRUE(read_prom_answer(body, 200, answer, reason)) << reason;
        std::vector<FleetHost> hosts;
        const bool ok = fleet_hosts(answer, hosts, reason);
        EXPECT_EQ(ok, std::string(c.reason).empty()) << reason;
        if (!ok) {
            EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
            continue;
        }
        ASSERT_EQ(hosts.size(), c.hosts);
        const FleetHost& h = hosts[0];
        EXPECT_EQ(h.instance, "127.0.0.1:19101");
        EXPECT_TRUE(h.has_retrans && h.has_out && h.has_age);
        EXPECT_GT(h.out, 0);
        for (int k = 0; k < fleet_cause_count; ++k)
            EXPECT_TRUE(h.has_cause[k]) << fleet_causes[k].key;
        // With all the causes present there is no n/a cell, hence no note about the flag.
        EXPECT_EQ(fleet_rows(hosts, {}, false).note, "");
    }
}

}  // namespace

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "readers/socket_retransmits.h"
#include "readers/tcp_sockets.h"
#include "readers/user_names.h"
#include "tests/support/harness.h"

namespace {

// A connection as a dump or the close feed reports it.
TcpSocket sock(uint64_t cookie, uint32_t retrans, const char* remote = "192.0.2.7",
               uint16_t port = 443, uint64_t bytes = 0, uint32_t uid = 0) {
    TcpSocket s;
    s.cookie = cookie;
    s.family = strchr(remote, ':') ? AF_INET6 : AF_INET;
    inet_pton(s.family, remote, s.remote);
    inet_pton(s.family, s.family == AF_INET ? "10.0.0.1" : "2001:db8::1", s.local);
    s.local_port = static_cast<uint16_t>(30000 + cookie % 30000);
    s.remote_port = port;
    s.uid = uid;
    s.state = TCP_ESTABLISHED;
    s.has_info = true;
    s.total_retrans = retrans;
    s.rtt_us = 1000;
    s.has_bytes_retrans = true;
    s.bytes_retrans = bytes;
    return s;
}

TcpSocket time_wait(uint64_t cookie) {
    TcpSocket s = sock(cookie, 0);
    s.state = TCP_TIME_WAIT;
    s.has_info = false;
    return s;
}

struct Step {
    std::vector<TcpSocket> dump;
    std::vector<TcpSocket> closed = {};
    bool stopped_at_limit = false;
};

const EndpointRetransmits* row(const SocketRetransmits& m, const std::string& endpoint) {
    for (const EndpointRetransmits& e : m.busiest)
        if (e.endpoint == endpoint) return &e;
    return nullptr;
}

void run(SocketRetransmits& m, const std::vector<Step>& steps) {
    double now = 100;
    for (const Step& s : steps) {
        TcpDump d;
        d.sockets = s.dump;
        d.stopped_at_limit = s.stopped_at_limit;
        update_socket_retransmits(m, d, s.closed, now);
        now += 1;
    }
}

// Connections to 192.0.2.7:443 over a few samples, and what the last one shows.
struct Story {
    const char* name;
    std::vector<Step> steps;
    uint64_t last, total;
    int connections;
    size_t closed_counted;
};

void PrintTo(const Story& s, std::ostream* os) {
    *os << s.name;
}

std::vector<Story> stories() {
    return {
        {"the_start_counts_nothing", {{{sock(1, 40), sock(2, 7)}}}, 0, 0, 2, 0},
        {"deltas_of_each_connection_summed",
         {{{sock(1, 40), sock(2, 7)}}, {{sock(1, 43), sock(2, 9)}}, {{sock(1, 44), sock(2, 9)}}},
         1,
         6,
         2,
         0},
        // The same address and port, a new cookie: a new connection from 0.
        {"a_port_reused_by_a_new_connection", {{{sock(1, 50)}}, {{sock(2, 3)}}}, 3, 3, 1, 0},
        {"a_connection_new_since_a_full_dump_counts_from_0",
         {{{sock(1, 5)}}, {{sock(1, 5), sock(2, 8)}}},
         8,
         8,
         2,
         0},
        {"after_a_dump_stopped_at_its_limit_only_starts",
         {{{sock(1, 5)}, {}, true}, {{sock(1, 6), sock(2, 8)}}},
         1,
         1,
         2,
         0},
        {"a_close_counts_from_its_final_info",
         {{{sock(1, 10), sock(2, 1)}}, {{sock(2, 1), time_wait(1)}, {sock(1, 14)}}},
         4,
         4,
         1,
         1},
        {"a_close_is_counted_once",
         {{{sock(1, 10)}}, {{time_wait(1)}, {sock(1, 14)}}, {{time_wait(1)}}},
         0,
         4,
         0,
         0},
        {"opened_and_closed_between_two_samples",
         {{{sock(1, 2)}}, {{sock(1, 2)}, {sock(9, 6)}}},
         6,
         6,
         1,
         1},
        // The dump read it after it had closed: the further record counts.
        {"in_the_dump_and_the_close_feed",
         {{{sock(1, 10)}}, {{sock(1, 12)}, {sock(1, 15)}}},
         5,
         5,
         0,
         1},
        {"the_dump_further_than_a_stale_close",
         {{{sock(1, 10)}}, {{sock(1, 15)}, {sock(1, 12)}}},
         5,
         5,
         1,
         0},
        {"without_the_close_feed_a_close_is_lost",
         {{{sock(1, 10), sock(2, 0)}}, {{sock(2, 0)}}},
         0,
         0,
         1,
         0},
        {"closings_before_the_start_are_not_counted",
         {{{sock(1, 10)}, {sock(5, 9)}}, {{sock(1, 10)}}},
         0,
         0,
         1,
         0},
        {"a_counter_that_went_down_counts_nothing",
         {{{sock(1, 10)}}, {{sock(1, 4)}}, {{sock(1, 6)}}},
         2,
         2,
         1,
         0},
    };
}

class Stories : public testing::TestWithParam<Story> {};

TEST_P(Stories, CountEachConnectionByItsCookie) {
    const Story& s = GetParam();
    SocketRetransmits m;
    run(m, s.steps);
    const EndpointRetransmits* e = row(m, "192.0.2.7:443");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->last_retrans, s.last);
    EXPECT_EQ(e->total_retrans, s.total);
    EXPECT_EQ(e->connections, s.connections);
    EXPECT_EQ(m.closed_counted, s.closed_counted);
    EXPECT_EQ(m.last_retrans, s.last);
    EXPECT_EQ(m.total_retrans, s.total);
}

INSTANTIATE_TEST_SUITE_P(Cases, Stories, testing::ValuesIn(stories()),
                         [](const testing::TestParamInfo<Story>& info) {
                             return std::string(info.param.name);
                         });

// One connection's retransmits and bytes, 1000 bytes a segment.
TcpSocket lossy(uint32_t retrans) {
    return sock(1, retrans, "192.0.2.7", 443, retrans * 1000ull);
}

// However its records reach the model, and in whatever order, a connection
// counts each retransmit once.
struct Order {
    const char* name;
    std::vector<Step> steps;  // after a start that saw it with none
    uint64_t total, bytes;
    int connections;
    size_t closed_counted;
};

void PrintTo(const Order& o, std::ostream* os) {
    *os << o.name;
}

std::vector<Order> orders() {
    const Step gone = {{}};
    std::vector<Step> held_long = {{{lossy(5)}}};
    for (int i = 0; i < 40; ++i)
        held_long.push_back(gone);
    held_long.push_back({{}, {lossy(5)}});
    return {
        // Timed out while its program holds it: out of the dump at once, the
        // close only when the program closes it.
        {"out_of_the_dump_then_closed_samples_later",
         {{{lossy(5)}}, gone, gone, {{}, {lossy(5)}}},
         5,
         5000,
         0,
         1},
        // Closed after the feed was read and before the dump: the close
        // comes in the next sample, with what it sent since the last dump.
        {"out_of_the_dump_then_closed_with_more",
         {{{lossy(3)}}, gone, {{}, {lossy(5)}}},
         5,
         5000,
         0,
         1},
        {"out_of_the_dump_and_closed_in_the_same_sample",
         {{{lossy(3)}}, {{}, {lossy(5)}}},
         5,
         5000,
         0,
         1},
        // Read by the dump and the feed alike: it is closed.
        {"in_the_dump_and_the_close_feed_alike",
         {{{lossy(3)}}, {{lossy(5)}, {lossy(5)}}},
         5,
         5000,
         0,
         1},
        {"in_the_dump_and_the_close_feed_then_closed_again",
         {{{lossy(3)}}, {{lossy(5)}, {lossy(5)}}, gone, {{}, {lossy(5)}}},
         5,
         5000,
         0,
         1},
        {"closed_then_a_dump_that_lags", {{{}, {lossy(5)}}, {{lossy(5)}}}, 5, 5000, 1, 0},
        {"closed_twice", {{{lossy(5)}}, {{}, {lossy(5)}}, {{}, {lossy(5)}}}, 5, 5000, 0, 1},
        {"hidden_by_a_dump_stopped_at_its_limit",
         {{{lossy(3)}}, {{}, {}, true}, {{lossy(5)}}},
         5,
         5000,
         1,
         0},
        {"held_dead_for_forty_samples", held_long, 5, 5000, 0, 1},
    };
}

class Orders : public testing::TestWithParam<Order> {};

TEST_P(Orders, EachRetransmitCountsOnce) {
    const Order& o = GetParam();
    std::vector<Step> steps = {{{lossy(0)}}};
    steps.insert(steps.end(), o.steps.begin(), o.steps.end());
    SocketRetransmits m;
    run(m, steps);
    const EndpointRetransmits* e = row(m, "192.0.2.7:443");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->total_retrans, o.total);
    EXPECT_EQ(e->total_bytes_retrans, o.bytes);
    EXPECT_EQ(e->connections, o.connections);
    EXPECT_EQ(m.closed_counted, o.closed_counted);
    EXPECT_EQ(m.total_retrans, o.total);
}

INSTANTIATE_TEST_SUITE_P(Cases, Orders, testing::ValuesIn(orders()),
                         [](const testing::TestParamInfo<Order>& info) {
                             return std::string(info.param.name);
                         });

TEST(GoneConnections, WhatIsRememberedOfThemIsBounded) {
    SocketRetransmits m;
    m.gone_limit = 4;
    std::vector<TcpSocket> none, five;
    for (uint64_t c = 1; c <= 6; ++c) {
        none.push_back(sock(c, 0));
        five.push_back(sock(c, 5));
    }
    // Six leave the dump: the newest four are remembered, the two oldest
    // count again at their close, the price of the bound.
    run(m, {{none}, {five}, {{five[2], five[3], five[4], five[5]}}, {{}}, {{}, five}});
    EXPECT_EQ(m.total_retrans, 6u * 5 + 2 * 5);
    EXPECT_LE(m.vanished.by_cookie.size(), 4u);
    EXPECT_TRUE(m.vanished.by_cookie.empty()) << "each close forgets its cookie";
    // Closings are remembered two samples, for a record that lags, and as
    // many at most.
    EXPECT_EQ(m.closed_lately.by_cookie.size(), 4u);
    run(m, {{{}}, {{}}});
    EXPECT_TRUE(m.closed_lately.by_cookie.empty());
    EXPECT_TRUE(m.closed_lately.order.empty());

    // A connection that keeps leaving and coming back, as behind dumps
    // stopped at their limit, leaves no growing trail behind one that went
    // before it and stays gone.
    run(m, {{{sock(8, 0)}}, {{}}});
    for (int i = 0; i < 3000; ++i)
        run(m, {{{sock(9, 0)}}, {{}, {}, true}});
    EXPECT_EQ(m.vanished.by_cookie.size(), 2u);
    EXPECT_LE(m.vanished.order.size(), 2 * 2 + 1024u);
}

TEST(Endpoints, RatesBytesRttAndTheSampleLength) {
    SocketRetransmits m;
    TcpSocket a = sock(1, 10, "192.0.2.7", 443, 5000);
    TcpSocket b = sock(2, 0, "192.0.2.7", 443, 0);
    TcpDump d;
    d.sockets = {a, b};
    update_socket_retransmits(m, d, {}, 10.0);
    a.total_retrans = 16;
    a.bytes_retrans = 5000 + 6 * 1448;
    a.rtt_us = 3000;
    b.rtt_us = 5000;
    d.sockets = {a, b};
    update_socket_retransmits(m, d, {}, 12.0);
    const EndpointRetransmits* e = row(m, "192.0.2.7:443");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(m.last_seconds, 2.0);
    EXPECT_EQ(e->last_retrans, 6u);
    EXPECT_DOUBLE_EQ(e->retrans_per_second, 3.0);
    EXPECT_TRUE(e->has_bytes);
    EXPECT_EQ(e->last_bytes_retrans, 6u * 1448);
    EXPECT_EQ(e->total_bytes_retrans, 6u * 1448);
    EXPECT_EQ(e->srtt_us, 4000u);  // the mean of the two
    EXPECT_EQ(e->connections, 2);

    // Its connections gone, it keeps its count and its last RTT; a quiet
    // endpoint whose connections are gone leaves the table.
    d.sockets = {sock(3, 0, "198.51.100.1", 80)};
    update_socket_retransmits(m, d, {}, 13.0);
    e = row(m, "192.0.2.7:443");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->connections, 0);
    EXPECT_EQ(e->last_retrans, 0u);
    EXPECT_EQ(e->retrans_per_second, 0.0);
    EXPECT_EQ(e->total_retrans, 6u);
    EXPECT_EQ(e->srtt_us, 4000u);
    d.sockets = {};
    update_socket_retransmits(m, d, {}, 14.0);
    EXPECT_EQ(row(m, "198.51.100.1:80"), nullptr);
    EXPECT_NE(row(m, "192.0.2.7:443"), nullptr);
}

TEST(Endpoints, AddressFamiliesListenersAndOwners) {
    TcpSocket v4 = sock(1, 0, "192.0.2.7", 443, 0, 0);
    TcpSocket mapped = sock(2, 0, "::ffff:192.0.2.7", 443, 0, 3999999);
    TcpSocket v6 = sock(3, 0, "2001:db8::7", 443, 0, 3999999);
    TcpSocket listener = sock(4, 0, "0.0.0.0", 0);
    listener.state = TCP_LISTEN;
    TcpSocket old_kernel = sock(5, 0, "203.0.113.9", 22);
    old_kernel.has_bytes_retrans = false;
    TcpDump d;
    d.sockets = {v4, mapped, v6, listener, old_kernel, time_wait(6)};
    // Looked up already, so the look-up's bound does not decide the names.
    std::string name;
    ASSERT_TRUE(user_name(0, name, std::chrono::seconds(60)));
    ASSERT_TRUE(user_name(3999999, name, std::chrono::seconds(60)));
    SocketRetransmits m;
    update_socket_retransmits(m, d, {}, 1.0);

    const EndpointRetransmits* e4 = row(m, "192.0.2.7:443");
    ASSERT_NE(e4, nullptr);
    EXPECT_EQ(e4->connections, 2);  // over IPv4 and through an IPv6 socket
    EXPECT_EQ(e4->owner, "root");
    EXPECT_TRUE(e4->several_owners);
    const EndpointRetransmits* e6 = row(m, "[2001:db8::7]:443");
    ASSERT_NE(e6, nullptr);
    EXPECT_EQ(e6->owner, "3999999");  // no such user: the uid
    EXPECT_FALSE(e6->several_owners);
    const EndpointRetransmits* old = row(m, "203.0.113.9:22");
    ASSERT_NE(old, nullptr);
    EXPECT_FALSE(old->has_bytes);
    EXPECT_EQ(m.busiest.size(), 3u);  // no listener, no socket without tcp_info
}

TEST(Endpoints, TheBusiestTwentyByTheLastSample) {
    std::vector<TcpSocket> before, after;
    for (int i = 0; i < 25; ++i) {
        const std::string address = "198.51.100." + std::to_string(i + 1);
        before.push_back(sock(100 + i, 0, address.c_str(), 443));
        after.push_back(sock(100 + i, i, address.c_str(), 443));  // i retransmits
    }
    TcpDump d;
    d.sockets = before;
    SocketRetransmits m;
    update_socket_retransmits(m, d, {}, 1.0);
    d.sockets = after;
    update_socket_retransmits(m, d, {}, 2.0);
    ASSERT_EQ(m.busiest.size(), busiest_endpoints);
    EXPECT_EQ(m.busiest[0].endpoint, "198.51.100.25:443");
    EXPECT_EQ(m.busiest[0].last_retrans, 24u);
    for (size_t i = 1; i < m.busiest.size(); ++i)
        EXPECT_GE(m.busiest[i - 1].last_retrans, m.busiest[i].last_retrans) << i;
    EXPECT_EQ(m.busiest.back().last_retrans, 5u);

    // One more each for .2 (1 so far) and .3 (2 so far): a tie on the last
    // sample goes to the one with more over the run.
    after[1].total_retrans += 1;
    after[2].total_retrans += 1;
    d.sockets = after;
    update_socket_retransmits(m, d, {}, 3.0);
    ASSERT_GE(m.busiest.size(), 2u);
    EXPECT_EQ(m.busiest[0].endpoint, "198.51.100.3:443");
    EXPECT_EQ(m.busiest[1].endpoint, "198.51.100.2:443");
    EXPECT_EQ(m.busiest[2].last_retrans, 0u);
}

// The case as a user meets it, on a real kernel in a network namespace of
// the test's own: a connection whose every packet to its peer is dropped
// retransmits, then times out while its program still holds the socket, so
// it leaves the dump long before its close comes.
constexpr uint16_t dead_port = 5003;
constexpr int skip_status = 77;

bool bring_up_loopback() {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq r{};
    std::strcpy(r.ifr_name, "lo");
    const bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &r) == 0 &&
                    (r.ifr_flags |= IFF_UP, ioctl(fd, SIOCSIFFLAGS, &r) == 0);
    if (fd >= 0) close(fd);
    return up;
}

bool drop_all_to(uint16_t port) {
    FILE* nft = popen("nft -f - >/dev/null 2>&1", "w");
    if (!nft) return false;
    std::fprintf(nft,
                 "table inet segwatch_dead {\n"
                 "  chain in {\n"
                 "    type filter hook input priority 0;\n"
                 "    tcp dport %u drop\n"
                 "  }\n"
                 "}\n",
                 port);
    return pclose(nft) == 0;
}

tcp_info info_of(int fd) {
    tcp_info info{};
    socklen_t len = sizeof info;
    getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len);
    return info;
}

// Runs in the child. Writes "key value" lines to `report`; exits 0,
// skip_status with a reason, or 1 with a reason.
int dead_connection_held_open(FILE* report) {
    auto fail = [&](int status, const std::string& why) {
        std::fprintf(report, "reason %s\n", why.c_str());
        return status;
    };
    if (unshare(CLONE_NEWNET) != 0)
        return fail(skip_status, std::string("no network namespace: ") + std::strerror(errno));
    if (!bring_up_loopback()) return fail(1, "cannot bring up loopback");
    TcpCloseFeed feed;
    open_close_feed(feed);
    if (feed.state != TcpCloseFeed::Open) return fail(skip_status, "no close feed: " + feed.reason);

    SocketRetransmits model;
    std::vector<TcpSocket> closed;
    std::string error;
    double now = 0;
    bool in_dump = false;
    uint64_t cookie = 0;
    uint16_t client_port = 0;
    uint32_t dumped_retrans = 0;
    // As the details window samples: the feed drained, then the dump.
    auto sample = [&] {
        TcpDump dump;
        if (!drain_close_feed(feed, closed, error) || !dump_tcp_sockets(dump, error)) return false;
        in_dump = false;
        for (const TcpSocket& s : dump.sockets) {
            if (s.local_port != client_port || s.remote_port != dead_port) continue;
            in_dump = true;
            cookie = s.cookie;
            dumped_retrans = std::max(dumped_retrans, s.total_retrans);
        }
        update_socket_retransmits(model, dump, closed, now += 1);
        closed.clear();
        return true;
    };
    if (!sample()) return fail(1, "first sample: " + error);

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(dead_port);
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener, 1) != 0 ||
        connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return fail(1, std::string("cannot connect: ") + std::strerror(errno));
    const int server = accept(listener, nullptr, nullptr);
    sockaddr_in mine{};
    socklen_t len = sizeof mine;
    getsockname(client, reinterpret_cast<sockaddr*>(&mine), &len);
    client_port = ntohs(mine.sin_port);
    // A few retransmits, then the connection gives up.
    const unsigned timeout_ms = 3000;
    setsockopt(client, IPPROTO_TCP, TCP_USER_TIMEOUT, &timeout_ms, sizeof timeout_ms);
    if (!drop_all_to(dead_port)) return fail(1, "nft did not take the drop rule");
    static const char data[1000] = {};
    if (write(client, data, sizeof data) != static_cast<ssize_t>(sizeof data))
        return fail(1, std::string("cannot write: ") + std::strerror(errno));

    // Sampled while it retransmits, until it has timed out and left the dump.
    const bool timed_out = testenv::wait_until(
        [&] { return sample() && info_of(client).tcpi_state == TCP_CLOSE && !in_dump; }, 60, 0.1);
    if (!timed_out) return fail(1, "the connection did not time out: " + error);
    for (int i = 0; i < 3; ++i)
        if (!sample()) return fail(1, "sample: " + error);
    std::fprintf(report, "dumped_retrans %u\nown_retrans %u\n", dumped_retrans,
                 info_of(client).tcpi_total_retrans);

    // The program lets it go at last: now its close comes.
    close(client);
    bool close_seen = false;
    testenv::wait_until(
        [&] {
            if (!drain_close_feed(feed, closed, error)) return true;
            for (const TcpSocket& s : closed) {
                if (s.cookie != cookie || close_seen) continue;
                close_seen = true;
                std::fprintf(report, "final_retrans %u\nfinal_bytes %llu\n", s.total_retrans,
                             static_cast<unsigned long long>(s.bytes_retrans));
            }
            return close_seen;
        },
        60, 0.05);
    std::fprintf(report, "close_seen %d\n", close_seen ? 1 : 0);
    if (!sample()) return fail(1, "sample: " + error);
    for (const auto& [key, e] : model.endpoints) {
        if (e.endpoint != "127.0.0.1:" + std::to_string(dead_port)) continue;
        std::fprintf(report, "counted %llu\ncounted_bytes %llu\n",
                     static_cast<unsigned long long>(e.total_retrans),
                     static_cast<unsigned long long>(e.total_bytes_retrans));
    }
    close(server);
    close(listener);
    close_close_feed(feed);
    return 0;
}

TEST(DeadConnection, HeldOpenAfterItTimedOutItsRetransmitsCountOnce) {
    if (geteuid() != 0) GTEST_SKIP() << "a network namespace with a drop rule needs root";
    ASSERT_EQ(std::system("command -v nft >/dev/null"), 0)
        << "nft is not installed (scripts/install-deps installs it)";
    const testenv::ChildReport child = testenv::run_in_child([](int out) {
        FILE* report = fdopen(out, "w");
        const int status = dead_connection_held_open(report);
        std::fclose(report);
        return status;
    });
    ASSERT_TRUE(WIFEXITED(child.status)) << "the child died\n" << child.text;
    std::istringstream lines(child.text);
    std::map<std::string, uint64_t> values;
    std::string reason;
    for (std::string key; lines >> key;) {
        if (key == "reason")
            std::getline(lines, reason);
        else
            lines >> values[key];
    }
    if (WEXITSTATUS(child.status) == skip_status) GTEST_SKIP() << reason;
    ASSERT_EQ(WEXITSTATUS(child.status), 0) << reason;
    // The dump saw it retransmit before it went, and its close came later.
    EXPECT_GT(values["dumped_retrans"], 0u) << child.text;
    EXPECT_EQ(values["close_seen"], 1u) << child.text;
    EXPECT_GT(values["final_retrans"], 0u) << child.text;
    EXPECT_EQ(values["final_retrans"], values["own_retrans"]) << child.text;
    EXPECT_GT(values["final_bytes"], 0u) << child.text;
    EXPECT_EQ(values["counted"], values["final_retrans"]) << child.text;
    EXPECT_EQ(values["counted_bytes"], values["final_bytes"]) << child.text;
}

}  // namespace

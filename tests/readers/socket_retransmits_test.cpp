#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "readers/socket_retransmits.h"
#include "readers/user_names.h"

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

}  // namespace

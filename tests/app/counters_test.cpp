#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <string>

#include "app/counters.h"

namespace {

// A fixture file, or a path of the system as it stands.
std::string fixture(const std::string& name) {
    if (name[0] == '/') return name;
    std::string here = __FILE__;
    return here.substr(0, here.rfind('/')) + "/fixtures/" + name;
}

std::string case_name(const char* file) {
    std::string name = file;
    for (char& c : name)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

struct SnmpCase {
    const char* file;
    int rc;
    uint64_t out_segs, retrans_segs, curr_estab;
};

class TcpSnmpFixture : public testing::TestWithParam<SnmpCase> {};

TEST_P(TcpSnmpFixture, TakesPositionsTenElevenAndEight) {
    const SnmpCase& c = GetParam();
    FILE* in = std::fopen(fixture(c.file).c_str(), "r");
    ASSERT_NE(in, nullptr) << c.file;
    // Failure must leave the outputs alone, so start from values no fixture holds.
    uint64_t out = 91, retrans = 92, estab = 93;
    EXPECT_EQ(read_tcp_snmp(in, out, retrans, estab), c.rc);
    std::fclose(in);
    if (c.rc == 0) {
        EXPECT_EQ(out, c.out_segs);
        EXPECT_EQ(retrans, c.retrans_segs);
        EXPECT_EQ(estab, c.curr_estab);
    } else {
        EXPECT_EQ(out, 91u);
        EXPECT_EQ(retrans, 92u);
        EXPECT_EQ(estab, 93u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, TcpSnmpFixture,
    testing::Values(
        // Kernel layout with MaxConn -1 among the sections of a real file.
        SnmpCase{"snmp_kernel", 0, 52000, 1010, 7}, SnmpCase{"snmp_12_values", 0, 800, 30, 4},
        // Too short a value line fails even though a good pair follows.
        SnmpCase{"snmp_11_values", -1, 0, 0, 0}, SnmpCase{"snmp_20_values", 0, 810, 31, 6},
        // A header followed by another section's line is skipped.
        SnmpCase{"snmp_tcp_then_other", 0, 11, 12, 2}, SnmpCase{"snmp_lone_tcp_last", -1, 0, 0, 0},
        // Only the first 1023 bytes of the value line count: ten numbers.
        SnmpCase{"snmp_long_value_line", -1, 0, 0, 0},
        // A file that never ends, and the last line read of a long one.
        SnmpCase{"/dev/zero", -1, 0, 0, 0}, SnmpCase{"snmp_pair_ends_at_piece_256", 0, 800, 30, 4},
        SnmpCase{"snmp_pair_ends_at_piece_257", -1, 0, 0, 0}),
    [](const testing::TestParamInfo<SnmpCase>& info) { return case_name(info.param.file); });

TEST(TcpSnmp, EmptyStreamFails) {
    FILE* in = std::tmpfile();
    ASSERT_NE(in, nullptr);
    uint64_t out = 1, retrans = 2, estab = 3;
    EXPECT_EQ(read_tcp_snmp(in, out, retrans, estab), -1);
    EXPECT_EQ(out, 1u);
    std::fclose(in);
}

TEST(DevTotals, SumsEveryInterfaceLoopbackIncluded) {
    FILE* in = std::fopen(fixture("dev_two_interfaces").c_str(), "r");
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(read_dev_totals(in), (std::vector<std::string>{"5100", "800"}));
    std::fclose(in);
}

TEST(DevTotals, HeadersOnlyNoFileOrOneThatNeverEndsGiveZeros) {
    for (const char* file : {"dev_headers_only", "/dev/zero"}) {
        SCOPED_TRACE(file);
        FILE* in = std::fopen(fixture(file).c_str(), "r");
        ASSERT_NE(in, nullptr);
        EXPECT_EQ(read_dev_totals(in), (std::vector<std::string>{"0", "0"}));
        std::fclose(in);
    }
    EXPECT_EQ(read_dev_totals(nullptr), (std::vector<std::string>{"0", "0"}));
}

// 2^18 pieces are read; a file with more lines than that is taken as one
// that cannot be read, not summed in part.
TEST(DevTotals, CountsInterfacesUpToTheBoundOnly) {
    struct Case {
        int interfaces;
        std::vector<std::string> totals;
    } cases[] = {
        {(1 << 18) - 2, {std::to_string((1 << 18) - 2), std::to_string(2 * ((1 << 18) - 2))}},
        {(1 << 18) - 1, {"0", "0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.interfaces);
        FILE* in = std::tmpfile();
        ASSERT_NE(in, nullptr);
        std::fputs("h1\nh2\n", in);
        for (int i = 0; i < c.interfaces; ++i)
            std::fputs(" v: 1 0 0 0 0 0 0 0 2\n", in);
        std::rewind(in);
        EXPECT_EQ(read_dev_totals(in), c.totals);
        std::fclose(in);
    }
}

TEST(DevTotals, SkipsLinesThatDoNotScanAndKeepsFullWidth) {
    FILE* in = std::tmpfile();
    ASSERT_NE(in, nullptr);
    std::fputs("h1\nh2\n", in);
    std::fputs("  eth0: 18446744073709551615 1 2 3 4 5 6 7 9\n", in);
    std::fputs("  bad: 1 2 3\n", in);
    std::fputs("garbage without colon\n", in);
    std::fputs("  wlan0: 0 0 0 0 0 0 0 0 6\n", in);
    std::rewind(in);
    EXPECT_EQ(read_dev_totals(in), (std::vector<std::string>{"18446744073709551615", "15"}));
    std::fclose(in);
}

TEST(ProcReaders, ReadTheRunningKernel) {
    uint64_t out = 0, retrans = 0, estab = 0;
    if (std::FILE* f = std::fopen("/proc/net/snmp", "r")) {
        std::fclose(f);
        EXPECT_EQ(read_tcp_snmp(out, retrans, estab), 0);
    }
    std::vector<std::string> totals = read_dev_totals();
    ASSERT_EQ(totals.size(), 2u);
    for (const std::string& t : totals) {
        ASSERT_FALSE(t.empty());
        EXPECT_EQ(t.find_first_not_of("0123456789"), std::string::npos) << t;
        EXPECT_TRUE(t == "0" || t[0] != '0') << t;
    }
}

// Segments sent over loopback: a connection made, a byte each way, closed.
void send_over_loopback() {
    const int server = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(server, 1), 0);
    ASSERT_EQ(getsockname(server, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const int client = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const int accepted = accept(server, nullptr, nullptr);
    char byte = 'x';
    EXPECT_EQ(write(client, &byte, 1), 1);
    EXPECT_EQ(read(accepted, &byte, 1), 1);
    for (int fd : {accepted, client, server})
        close(fd);
}

TEST(ProcReaders, EveryReadSeesTheCountersAsTheyAreNow) {
    // The file stays open between samples; each read must still be fresh.
    if (std::FILE* f = std::fopen("/proc/net/snmp", "r")) {
        std::fclose(f);
    } else {
        GTEST_SKIP() << "without /proc/net/snmp";
    }
    uint64_t before = 0, retrans = 0, estab = 0;
    ASSERT_EQ(read_tcp_snmp(before, retrans, estab), 0);
    for (int i = 0; i < 3; ++i) {
        send_over_loopback();
        uint64_t now = 0;
        ASSERT_EQ(read_tcp_snmp(now, retrans, estab), 0) << "read " << i + 1;
        EXPECT_GT(now, before) << "read " << i + 1;
        before = now;
    }
}

}  // namespace

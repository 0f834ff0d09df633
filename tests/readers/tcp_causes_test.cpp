/*
 * Takes the TcpExt counters through three stages: text parsed into a reading, a file read into a
 * reading, and successive readings turned into deltas and totals by a tracker. The parser is
 * driven by a table of texts held in memory, the file reader by a fixture, temporary files,
 * devices and the running kernel, and the tracker by readings built by hand. The stages share one
 * index: a counter's place in tcp_causes is its place in the arrays of a reading and of a tracker,
 * and cause() finds it from the name. The file reader keeps state between calls, a file left open
 * for the calling thread, so some tests depend on the order of their writes and reads.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <climits>
#include <cstdlib>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "readers/tcp_causes.h"
#include "tests/support/harness.h"

namespace {

// The fixtures are found beside this source through the path the compiler was given, so the source
// tree must still be there when the test runs. A relative __FILE__ also ties the result to the
// working directory.
std::string fixture(const std::string& name) {
    std::string here = __FILE__;
    return here.substr(0, here.rfind('/')) + "/fixtures/" + name;
}

// Gives -1 for a name the table lacks. Several tests use the result as an array index without
// checking it, so a name passed here must be spelled exactly as in tcp_causes.
int cause(const std::string& field) {
    for (int c = 0; c < tcp_cause_count; ++c)
        if (field == tcp_causes[c].field) return c;
    return -1;
}

bool parse_text(const std::string& text, TcpCauseReading& out, std::string& error) {
    // The const_cast is sound because the stream is opened for reading only. The size leaves out
    // the string's NUL, so the parser meets the end of the file right after the last byte of the
    // text.
    FILE* in = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    // The reason stays empty here, so a case that expects one still fails instead of taking this
    // for a refusal by the parser.
    if (!in) return false;
    const bool ok = parse_tcp_causes(in, out, error);
    std::fclose(in);
    return ok;
}

// A reading no parse makes, to see that a failure leaves it alone.
TcpCauseReading marked() {
    TcpCauseReading r;
    for (int c = 0; c < tcp_cause_count; ++c) {
        r.present[c] = true;
        // A number that no case in the table expects, so a mark left behind cannot pass for a
        // parsed value.
        r.value[c] = 4242;
    }
    return r;
}

struct NetstatCase {
    // Also becomes the last part of the test's name, so it must be unique in the table and made of
    // letters, digits and underscores.
    const char* name;
    std::string text;
    // Fields expected present with their values; every other one absent.
    std::vector<std::pair<const char*, uint64_t>> fields;
    const char* error;  // a part of the reason, or null for success
};

// The order matters: the first case pairs these names with the values 1 to 8 by position, and the
// short value line drops the eighth value.
const std::string all_eight_names =
    "TCPFastRetrans TCPTimeouts TCPLossProbes TCPSynRetrans TCPSlowStartRetrans "
    "TCPLostRetransmit TCPSpuriousRtxHostQueues TCPRetransFail";

std::vector<NetstatCase> netstat_cases() {
    // Well over the limit of 16,383 bytes, whichever label stands before it.
    const std::string long_line(20000, 'x');
    std::string many_lines;
    for (int i = 0; i < 300; ++i)
        many_lines += "Other: 1\n";
    // A line of exactly `bytes` bytes before its newline; the buffer holds
    // 16,384 with the NUL.
    auto sized = [](std::string line, size_t bytes) {
        // Blanks add no field, so only the length changes. "TcpExt: 7" is 9 bytes; sized to 16,383
        // it gets 16,374 blanks and must still read as 7, while one blank more must be refused.
        // The newline is not part of the count.
        line.resize(bytes, ' ');
        return line + "\n";
    };
    // Limits are tried from both sides: 18446744073709551615 is the largest 64-bit value and must
    // be read, and the number after it must fail. Likewise -1 passes under a name that is not
    // wanted, while -3 under a wanted name is an error.
    return {
        {"all_eight_in_order",
         "TcpExt: " + all_eight_names + "\nTcpExt: 1 2 3 4 5 6 7 8\n",
         {{"TCPFastRetrans", 1},
          {"TCPTimeouts", 2},
          {"TCPLossProbes", 3},
          {"TCPSynRetrans", 4},
          {"TCPSlowStartRetrans", 5},
          {"TCPLostRetransmit", 6},
          {"TCPSpuriousRtxHostQueues", 7},
          {"TCPRetransFail", 8}},
         nullptr},
        {"reordered_among_others_after_another_section",
         "IpExt: InNoRoutes\nIpExt: 9\n"
         "TcpExt: TW TCPRetransFail DelayedACKs TCPTimeouts TCPFastRetrans\n"
         "TcpExt: 70 5 71 40 30\n",
         {{"TCPRetransFail", 5}, {"TCPTimeouts", 40}, {"TCPFastRetrans", 30}},
         nullptr},
        // An older kernel: the counters it lacks are absent, not zero.
        {"missing_fields_are_absent",
         "TcpExt: TCPLossProbes TCPSynRetrans\nTcpExt: 0 12\n",
         {{"TCPLossProbes", 0}, {"TCPSynRetrans", 12}},
         nullptr},
        {"names_that_only_begin_alike_are_not_taken",
         "TcpExt: TCPTimeoutsX TCPTimeout TCPFastRetransmits TCPTimeouts\nTcpExt: 1 2 3 4\n",
         {{"TCPTimeouts", 4}},
         nullptr},
        {"blanks_tabs_and_no_final_newline",
         "TcpExt:\tTCPFastRetrans   TCPTimeouts \nTcpExt:  17\t\t18 ",
         {{"TCPFastRetrans", 17}, {"TCPTimeouts", 18}},
         nullptr},
        {"the_largest_64_bit_value",
         "TcpExt: TCPTimeouts\nTcpExt: 18446744073709551615\n",
         {{"TCPTimeouts", UINT64_MAX}},
         nullptr},
        {"an_odd_value_of_an_unwanted_field_is_left_alone",
         "TcpExt: TW TCPTimeouts\nTcpExt: -1 3\n",
         {{"TCPTimeouts", 3}},
         nullptr},
        {"only_the_first_pair_counts",
         "TcpExt: TCPTimeouts\nTcpExt: 1\nTcpExt: TCPTimeouts\nTcpExt: 2\n",
         {{"TCPTimeouts", 1}},
         nullptr},
        {"a_value_over_64_bits",
         "TcpExt: TCPFastRetrans TCPTimeouts\nTcpExt: 1 18446744073709551616\n",
         {},
         "TCPTimeouts does not fit 64 bits"},
        {"a_value_of_thirty_digits",
         "TcpExt: TCPLossProbes\nTcpExt: 123456789012345678901234567890\n",
         {},
         "TCPLossProbes does not fit 64 bits"},
        {"a_wanted_value_not_a_number",
         "TcpExt: TCPFastRetrans\nTcpExt: 12a\n",
         {},
         "TCPFastRetrans is not a number"},
        {"a_negative_wanted_value", "TcpExt: TCPFastRetrans\nTcpExt: -3\n", {}, "not a number"},
        {"a_short_value_line",
         "TcpExt: " + all_eight_names + "\nTcpExt: 1 2 3 4 5 6 7\n",
         {},
         "8 names but 7 values"},
        {"a_long_value_line", "TcpExt: TCPTimeouts\nTcpExt: 1 2\n", {}, "1 names but 2 values"},
        {"names_without_values_then_another_section",
         "TcpExt: TCPTimeouts\nIpExt: InNoRoutes\nIpExt: 1\n",
         {},
         "without its value line"},
        {"names_as_the_last_line", "IpExt: A\nIpExt: 1\nTcpExt: TCPTimeouts\n", {}, "without its"},
        {"no_tcpext_section", "IpExt: A\nIpExt: 1\n", {}, "no TcpExt lines"},
        {"empty_input", "", {}, "no TcpExt lines"},
        {"labels_without_fields", "TcpExt:\nTcpExt:\n", {}, "without fields"},
        {"a_lower_case_label_is_another_section",
         "tcpext: TCPTimeouts\ntcpext: 1\n",
         {},
         "no TcpExt"},
        {"an_over_long_line_before",
         "IpExt: " + long_line + "\nTcpExt: A\nTcpExt: 1\n",
         {},
         "longer than 16383 bytes"},
        {"an_over_long_names_line",
         "TcpExt: " + long_line + "\nTcpExt: 1\n",
         {},
         "longer than 16383 bytes"},
        {"an_over_long_value_line",
         "TcpExt: A\nTcpExt: " + long_line + "\n",
         {},
         "value line is longer"},
        {"a_names_line_of_16383_bytes_fits",
         sized("TcpExt: TCPTimeouts", 16383) + "TcpExt: 7\n",
         {{"TCPTimeouts", 7}},
         nullptr},
        {"a_names_line_of_16384_bytes_is_too_long",
         sized("TcpExt: TCPTimeouts", 16384) + "TcpExt: 7\n",
         {},
         "line 1 is longer than 16383 bytes"},
        {"a_names_line_of_16385_bytes_is_too_long",
         sized("TcpExt: TCPTimeouts", 16385) + "TcpExt: 7\n",
         {},
         "line 1 is longer than 16383 bytes"},
        {"a_value_line_of_16383_bytes_fits",
         "TcpExt: TCPTimeouts\n" + sized("TcpExt: 7", 16383),
         {{"TCPTimeouts", 7}},
         nullptr},
        {"a_value_line_of_16384_bytes_is_too_long",
         "TcpExt: TCPTimeouts\n" + sized("TcpExt: 7", 16384),
         {},
         "value line is longer than 16383 bytes"},
        {"a_line_before_of_16383_bytes_fits",
         sized("IpExt: A", 16383) + "TcpExt: TCPTimeouts\nTcpExt: 7\n",
         {{"TCPTimeouts", 7}},
         nullptr},
        {"a_line_before_of_16384_bytes_is_too_long",
         sized("IpExt: A", 16384) + "TcpExt: TCPTimeouts\nTcpExt: 7\n",
         {},
         "line 1 is longer than 16383 bytes"},
        {"lines_without_end",
         many_lines + "TcpExt: TCPTimeouts\nTcpExt: 1\n",
         {},
         "in the first 256 lines"},
    };
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// NetstatCase. Without it a failure would print the raw bytes of the struct.
void PrintTo(const NetstatCase& c, std::ostream* os) {
    *os << c.name;
}

class NetstatText : public testing::TestWithParam<NetstatCase> {};

TEST_P(NetstatText, FindsTheCausesByName) {
    const NetstatCase& c = GetParam();
    // The marks serve both outcomes. After a failure they must all still be there; after a success
    // the present flag of a counter missing from the text must have been cleared, which a fresh
    // reading could not show.
    TcpCauseReading r = marked();
    std::string error;
    const bool ok = parse_text(c.text, r, error);
    if (c.error) {
        ASSERT_FALSE(ok);
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << "one line: " << error;
        for (int i = 0; i < tcp_cause_count; ++i)
            EXPECT_TRUE(r.present[i] && r.value[i] == 4242) << "touched " << tcp_causes[i].field;
        // A failing case lists no fields and has nothing further to check; the success checks
        // below would reject it.
        return;
    }
    ASSERT_TRUE(ok) << error;
    // Goes through the whole table and not just the listed fields, so a counter that turns up
    // without being expected is caught too.
    for (int i = 0; i < tcp_cause_count; ++i) {
        bool expected = false;
        for (const auto& [field, value] : c.fields) {
            if (cause(field) != i) continue;
            expected = true;
            EXPECT_TRUE(r.present[i]) << field;
            EXPECT_EQ(r.value[i], value) << field;
        }
        if (!expected) {
            EXPECT_FALSE(r.present[i]) << tcp_causes[i].field << " should be absent";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, NetstatText, testing::ValuesIn(netstat_cases()),
                         [](const testing::TestParamInfo<NetstatCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(NetstatFile, AKernelsFileGivesAllEight) {
    TcpCauseReading r;
    std::string error;
    ASSERT_TRUE(read_tcp_causes(r, error, fixture("netstat_kernel").c_str())) << error;
    for (int c = 0; c < tcp_cause_count; ++c) {
        EXPECT_TRUE(r.present[c]) << tcp_causes[c].field;
        // The fixture numbers the counters from 101 in table order: index 0 must read 101 and
        // index 1 must read 102. Two counters swapped would therefore show.
        EXPECT_EQ(r.value[c], 101u + c) << tcp_causes[c].field;
    }
}

TEST(NetstatFile, FilesThatAreNotNetstatFailWithTheirName) {
    const std::string fifo = testenv::make_temp_dir() + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Kept in a named string because the table below holds plain pointers; a temporary would be
    // gone before the loop reads it.
    const std::string fifo_reason = "cannot read " + fifo;
    const struct {
        const char* path;
        const char* reason;
    } cases[] = {
        {"/nonexistent/netstat", "cannot open /nonexistent/netstat"},
        // Endless, and without a newline: the line buffer stops it.
        {"/dev/zero", "/dev/zero: line 1 is longer"},
        {"/dev/null", "/dev/null: no TcpExt lines"},
        // No writer: neither the open nor the read may wait for one.
        {fifo.c_str(), fifo_reason.c_str()},
    };
    for (const auto& c : cases) {
        TcpCauseReading r;
        std::string error;
        EXPECT_FALSE(read_tcp_causes(r, error, c.path)) << c.path;
        // Searching backwards from position 0 can match only at the very start, so this asks
        // whether the message begins with the reason. Whatever follows it, such as a system error
        // text, is left open.
        EXPECT_EQ(error.rfind(c.reason, 0), 0u) << error;
    }
}

TEST(NetstatFile, EachReadSeesTheFileAsItIsNow) {
    // The file stays open between reads; what it says must still be new.
    const std::string path = testenv::make_temp_dir() + "/netstat";
    auto write_file = [&](const char* text) {
        // Mode "w" empties the file in place, so a descriptor kept from an earlier read still
        // refers to this same file.
        FILE* f = std::fopen(path.c_str(), "w");
        // Inside the lambda a failed ASSERT leaves the lambda alone, and the test itself goes on.
        ASSERT_NE(f, nullptr);
        std::fputs(text, f);
        // Closing flushes the text; before that the next read could find the file still empty.
        std::fclose(f);
    };
    TcpCauseReading r;
    std::string error;
    write_file("TcpExt: TCPTimeouts\nTcpExt: 5\n");
    ASSERT_TRUE(read_tcp_causes(r, error, path.c_str())) << error;
    EXPECT_EQ(r.value[cause("TCPTimeouts")], 5u);
    write_file("TcpExt: TCPTimeouts TCPLossProbes\nTcpExt: 6 1\n");
    ASSERT_TRUE(read_tcp_causes(r, error, path.c_str())) << error;
    EXPECT_EQ(r.value[cause("TCPTimeouts")], 6u);
    EXPECT_TRUE(r.present[cause("TCPLossProbes")]);
    // The text shrinks from 46 bytes to 30, so anything kept from the longer read would show up as
    // old fields.
    write_file("TcpExt: TCPTimeouts\nTcpExt: 7\n");
    ASSERT_TRUE(read_tcp_causes(r, error, path.c_str())) << error;
    EXPECT_FALSE(r.present[cause("TCPLossProbes")]) << "a shorter file read to its new end";
    // Another path is another file.
    ASSERT_TRUE(read_tcp_causes(r, error, fixture("netstat_kernel").c_str())) << error;
    // 102 is the fixture's value. A reader that held on to the previous file would still give 7.
    EXPECT_EQ(r.value[cause("TCPTimeouts")], 102u);
}

TEST(NetstatFile, TheRunningKernelHasTheCommonCauses) {
    if (std::FILE* f = std::fopen("/proc/net/netstat", "r")) {
        std::fclose(f);
    } else {
        GTEST_SKIP() << "without /proc/net/netstat";
    }
    TcpCauseReading r;
    std::string error;
    // Only presence is checked afterwards, since the counts of a running kernel cannot be known
    // beforehand.
    ASSERT_TRUE(read_tcp_causes(r, error)) << error;
    // In every kernel for many years.
    for (const char* field : {"TCPFastRetrans", "TCPTimeouts", "TCPLossProbes"})
        EXPECT_TRUE(r.present[cause(field)]) << field;
}

// Descriptors of this process open on the file.
int open_on(const std::string& path) {
    int n = 0;
    // Descriptors from 1024 upwards are not looked at.
    for (int fd = 0; fd < 1024; ++fd) {
        char link[64], target[4096];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        const ssize_t len = readlink(link, target, sizeof target - 1);
        // readlink gives -1 for a number that is not open and adds no NUL, hence the test on len
        // and the string built from it. The comparison is of text, so the path must be absolute
        // and free of symbolic links, as the kernel reports it.
        if (len > 0 && std::string(target, static_cast<size_t>(len)) == path) ++n;
    }
    return n;
}

TEST(NetstatFile, TheFileKeptOpenIsClosedWithItsThread) {
    const std::string path = fixture("netstat_kernel");
    char real[4096];
    ASSERT_NE(realpath(path.c_str(), real), nullptr);
    for (int round = 0; round < 3; ++round) {
        // Each round reads in a thread of its own, because the open file is expected to last as
        // long as the thread that read it. The count covers the whole process, so 1 holds only
        // while no other thread has the fixture open.
        std::thread reader([&] {
            TcpCauseReading r;
            std::string error;
            EXPECT_TRUE(read_tcp_causes(r, error, path.c_str())) << error;
            EXPECT_EQ(open_on(real), 1) << "kept open between reads";
        });
        // Destructors of thread-local objects have finished once join returns, so the count that
        // follows cannot race with the close.
        reader.join();
        EXPECT_EQ(open_on(real), 0) << "left open after round " << round;
    }
}

// Counters not listed stay as a new TcpCauseReading has them, which the tracker tests take to mean
// absent.
TcpCauseReading reading(std::vector<std::pair<const char*, uint64_t>> fields) {
    TcpCauseReading r;
    for (const auto& [field, value] : fields) {
        r.present[cause(field)] = true;
        r.value[cause(field)] = value;
    }
    return r;
}

TEST(CauseTracker, TheStartCountsNothingThenEachSampleItsDelta) {
    TcpCauseTracker t;
    // The first reading is only a start point: the 1000 was reached before tracking began and must
    // not enter the total.
    track_tcp_causes(t, reading({{"TCPTimeouts", 1000}, {"TCPFastRetrans", 5}}), 10.0);
    EXPECT_EQ(t.last[cause("TCPTimeouts")], 0u);
    EXPECT_EQ(t.total[cause("TCPTimeouts")], 0u);
    EXPECT_EQ(t.last_seconds, 0.0);
    track_tcp_causes(t, reading({{"TCPTimeouts", 1010}, {"TCPFastRetrans", 5}}), 12.0);
    EXPECT_EQ(t.last[cause("TCPTimeouts")], 10u);
    EXPECT_EQ(t.last[cause("TCPFastRetrans")], 0u);
    EXPECT_EQ(t.last_seconds, 2.0);
    track_tcp_causes(t, reading({{"TCPTimeouts", 1013}, {"TCPFastRetrans", 9}}), 13.0);
    EXPECT_EQ(t.last[cause("TCPTimeouts")], 3u);
    // 10 from the second sample and 3 from the third; the starting 1000 is left out.
    EXPECT_EQ(t.total[cause("TCPTimeouts")], 13u);
    EXPECT_EQ(t.total[cause("TCPFastRetrans")], 4u);
    EXPECT_FALSE(t.present[cause("TCPRetransFail")]);
}

TEST(CauseTracker, ACounterThatWentDownStartsAgainWithoutWrapping) {
    TcpCauseTracker t;
    track_tcp_causes(t, reading({{"TCPTimeouts", 1000}}), 1.0);
    track_tcp_causes(t, reading({{"TCPTimeouts", 1004}}), 2.0);
    // 7 lies below the 1004 before it, and an unsigned 7 - 1004 would wrap to a huge number. The
    // sample counts nothing and 7 becomes the new start point, so the 9 that follows adds 2 and
    // the total goes from 4 to 6.
    track_tcp_causes(t, reading({{"TCPTimeouts", 7}}), 3.0);  // reset
    EXPECT_EQ(t.last[cause("TCPTimeouts")], 0u);
    EXPECT_EQ(t.total[cause("TCPTimeouts")], 4u);
    track_tcp_causes(t, reading({{"TCPTimeouts", 9}}), 4.0);
    EXPECT_EQ(t.last[cause("TCPTimeouts")], 2u);
    EXPECT_EQ(t.total[cause("TCPTimeouts")], 6u);
}

TEST(CauseTracker, AFieldThatComesOrGoesCountsOnlyWhileThere) {
    TcpCauseTracker t;
    track_tcp_causes(t, reading({{"TCPTimeouts", 50}}), 1.0);
    // Appears at a high value: its start point, not fifty-odd retransmits.
    track_tcp_causes(t, reading({{"TCPTimeouts", 52}, {"TCPRetransFail", 90}}), 2.0);
    EXPECT_EQ(t.last[cause("TCPRetransFail")], 0u);
    EXPECT_TRUE(t.present[cause("TCPRetransFail")]);
    track_tcp_causes(t, reading({{"TCPTimeouts", 53}, {"TCPRetransFail", 91}}), 3.0);
    EXPECT_EQ(t.total[cause("TCPRetransFail")], 1u);
    // TCPTimeouts is missing from this reading: its last delta drops to 0 while its total keeps
    // the 2 and 1 counted before. TCPRetransFail goes on from 91 and gains 4.
    track_tcp_causes(t, reading({{"TCPRetransFail", 95}}), 4.0);
    EXPECT_FALSE(t.present[cause("TCPTimeouts")]);
    EXPECT_EQ(t.last[cause("TCPTimeouts")], 0u);
    EXPECT_EQ(t.total[cause("TCPTimeouts")], 3u);
    EXPECT_EQ(t.last[cause("TCPRetransFail")], 4u);
}

}  // namespace

// What the details window's tables and notes say, made from its data: each
// part that cannot be filled says why in one line, and the rest stands.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "app/details_window.h"

namespace {

DetailsData counted_data() {
    DetailsData d;
    TcpCauseReading r;
    for (int c = 0; c < tcp_cause_count; ++c)
        r.present[c] = c != 6;  // an older kernel without one of them
    track_tcp_causes(d.causes, r, 10.0);
    for (int c = 0; c < tcp_cause_count; ++c)
        r.value[c] = 5 + c;
    track_tcp_causes(d.causes, r, 11.0);
    d.feed.state = TcpCloseFeed::Open;
    EndpointRetransmits e;
    e.endpoint = "192.0.2.7:443";
    e.last_retrans = 3;
    e.total_retrans = 9;
    e.retrans_per_second = 3;
    e.srtt_us = 12500;
    e.connections = 2;
    e.owner = "alice";
    d.who.busiest.push_back(e);
    return d;
}

TEST(DetailsView, CountsWhatIsThereAndShowsNaForWhatIsNot) {
    const DetailsView v = details_view(counted_data());
    ASSERT_EQ(v.why_rows.size(), static_cast<size_t>(tcp_cause_count));
    for (int c = 0; c < tcp_cause_count; ++c) {
        SCOPED_TRACE(tcp_causes[c].field);
        const std::vector<std::string>& row = v.why_rows[static_cast<size_t>(c)];
        ASSERT_EQ(row.size(), 5u);
        EXPECT_EQ(row[1], tcp_causes[c].field);
        EXPECT_EQ(row[4], tcp_causes[c].meaning);
        const std::string want = c == 6 ? "n/a" : std::to_string(5 + c);
        EXPECT_EQ(row[2], want);
        EXPECT_EQ(row[3], want);
    }
    ASSERT_EQ(v.who_rows.size(), 1u);
    EXPECT_EQ(v.who_rows[0], (std::vector<std::string>{"192.0.2.7:443", "3.00", "3", "9", "n/a",
                                                       "12.5 ms", "2", "alice"}));
    EXPECT_EQ(v.why_note + v.feed_note + v.dump_note, "");
}

TEST(DetailsView, TheGraphIsLabelledInSecondsAsTheHistoryFills) {
    struct Case {
        size_t points;
        std::vector<std::string> labelled;  // the non-empty labels, in order
    };
    const Case cases[] = {
        {0, {}},
        {1, {"0s"}},
        {10, {"0s"}},
        {11, {"0s", "10s"}},
        {details_history,
         {"0s", "10s", "20s", "30s", "40s", "50s", "60s", "70s", "80s", "90s", "100s", "110s"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.points);
        DetailsData d;
        for (std::vector<double>& h : d.history)
            h.assign(c.points, 1.0);
        const DetailsView v = details_view(d);
        ASSERT_EQ(v.x_labels.size(), c.points) << "a label for each point";
        std::vector<std::string> labelled;
        for (size_t i = 0; i < v.x_labels.size(); ++i) {
            if (v.x_labels[i].empty()) continue;
            EXPECT_EQ(i % 10, 0u) << v.x_labels[i];
            labelled.push_back(v.x_labels[i]);
        }
        EXPECT_EQ(labelled, c.labelled);
    }
}

TEST(DetailsView, BeforeASecondReadingNothingIsCountedYet) {
    DetailsData d;
    TcpCauseReading r;
    r.present[0] = true;
    r.value[0] = 1000;
    track_tcp_causes(d.causes, r, 10.0);
    const DetailsView v = details_view(d);
    EXPECT_EQ(v.why_rows[0][2], "n/a") << "a first reading is no sample";
    EXPECT_EQ(v.why_rows[0][3], "0");
}

TEST(DetailsView, APartThatCannotBeFilledSaysWhyInOneLine) {
    struct Case {
        const char* name;
        void (*spoil)(DetailsData&);
        std::string why, feed, dump;
    };
    const Case cases[] = {
        {"netstat unreadable", [](DetailsData& d) { d.causes_error = "cannot open x: gone"; },
         "causes not read: cannot open x: gone", "", ""},
        {"no close feed",
         [](DetailsData& d) {
             d.feed.state = TcpCloseFeed::Cannot;
             d.feed.reason = "not permitted";
         },
         "", "closed connections not counted: not permitted", ""},
        {"close feed read failed", [](DetailsData& d) { d.feed_error = "read: broken"; }, "",
         "closed connections not counted: read: broken", ""},
        {"closings dropped", [](DetailsData& d) { d.feed_missed = true; }, "",
         "closed connections not counted: the kernel dropped some closings", ""},
        {"no sock_diag", [](DetailsData& d) { d.dump_error = "sock_diag: refused"; }, "", "",
         "connections not read: sock_diag: refused"},
        {"dump at its limit", [](DetailsData& d) { d.stopped_at_limit = true; }, "", "",
         "stopped at 100,000 sockets: the rest are not counted"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DetailsData d = counted_data();
        c.spoil(d);
        const DetailsView v = details_view(d);
        EXPECT_EQ(v.why_note, c.why);
        EXPECT_EQ(v.feed_note, c.feed);
        EXPECT_EQ(v.dump_note, c.dump);
        // The other part stands.
        EXPECT_EQ(v.who_rows.size(), 1u);
        EXPECT_EQ(v.why_rows.size(), static_cast<size_t>(tcp_cause_count));
        // A count of a reading that failed is not shown as the current one.
        EXPECT_EQ(v.why_rows[0][3], c.why.empty() ? "5" : "n/a");
        for (const std::string* note : {&v.why_note, &v.feed_note, &v.dump_note})
            EXPECT_EQ(note->find('\n'), std::string::npos);
    }
}

}  // namespace

// What the details window's tables and notes say, made from its data: each
// part that cannot be filled says why in one line, and the rest stands.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "app/details_window.h"
#include "readers/netns_entry.h"

namespace {

// Fields not set here keep their defaults, so a row made from this entry shows "n/a" for its bytes
// until a test sets has_bytes. The port goes into the key as a plain number: 443 comes out of
// endpoint_text as ":443".
EndpointRetransmits endpoint(const char* address, uint16_t port, uint64_t last, uint64_t total,
                             int connections) {
    EndpointRetransmits e;
    e.key.family = AF_INET;
    inet_pton(AF_INET, address, e.key.address);
    e.key.port = port;
    e.endpoint = endpoint_text(e.key);
    e.last_retrans = last;
    e.total_retrans = total;
    e.connections = connections;
    e.owner = "alice";
    return e;
}

// Entries are stored under their key, so a second one with the same address and port replaces the
// first. A test that wants several rows must vary one of the two.
void add_endpoint(DetailsData& d, const EndpointRetransmits& e) {
    d.who.endpoints[e.key] = e;
}

// The common starting point: causes read twice, an open close feed and one endpoint with
// retransmits, which together leave each note empty. Tests change one thing in it and see what
// that alone does to the view.
DetailsData counted_data() {
    DetailsData d;
    TcpCauseReading r;
    for (int c = 0; c < tcp_cause_count; ++c)
        r.present[c] = c != 6;  // an older kernel without one of them
    // The first reading only sets the baseline that the next one is measured from.
    track_tcp_causes(d.causes, r, 10.0);
    for (int c = 0; c < tcp_cause_count; ++c)
        r.value[c] = 5 + c;
    // Exactly one second after the baseline, so the rate and the count since opening are the same
    // number: cause 2 goes from 0 to 7, which is 7 per second and 7 in all.
    track_tcp_causes(d.causes, r, 11.0);
    d.feed.state = TcpCloseFeed::Open;
    EndpointRetransmits e = endpoint("192.0.2.7", 443, 3, 9, 2);
    e.retrans_per_second = 3;
    e.srtt_us = 12500;
    add_endpoint(d, e);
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
        // Cause 6 was absent from both readings, so it keeps its row, name and meaning but has no
        // number in either column.
        const std::string want = c == 6 ? "n/a" : std::to_string(5 + c);
        EXPECT_EQ(row[2], want);
        EXPECT_EQ(row[3], want);
    }
    ASSERT_EQ(v.who_rows.size(), 1u);
    // The fifth cell is "n/a" because has_bytes was never set, and the last is "-" because no
    // process was recorded for the endpoint. The smoothed round trip of 12500 microseconds is
    // shown as 12.5 ms.
    EXPECT_EQ(v.who_rows[0], (std::vector<std::string>{"192.0.2.7:443", "3.00", "3", "9", "n/a",
                                                       "12.5 ms", "2", "alice", "-"}));
    // Joined, so that one check covers the four notes and a failure prints whichever text turned
    // up.
    EXPECT_EQ(v.why_note + v.feed_note + v.dump_note + v.quiet_note, "");
}

TEST(DetailsView, TheGraphIsLabelledInSecondsAsTheHistoryFills) {
    struct Case {
        size_t points;
        std::vector<std::string> labelled;  // the non-empty labels, in order
    };
    // A label falls on every tenth point starting from the first, so 10 points still have only
    // "0s" and the eleventh brings "10s". The last case ties details_history to a range: ending at
    // "110s" needs at least 111 points and at most 120.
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
        // Each series gets the same length, as the number of labels is expected to follow it; the
        // value 1.0 plays no part.
        for (std::vector<double>& h : d.history)
            h.assign(c.points, 1.0);
        const DetailsView v = details_view(d);
        ASSERT_EQ(v.x_labels.size(), c.points) << "a label for each point";
        std::vector<std::string> labelled;
        for (size_t i = 0; i < v.x_labels.size(); ++i) {
            if (v.x_labels[i].empty()) continue;
            // The position is checked as well as the text, since the right labels in the right
            // order could still sit at the wrong points.
            EXPECT_EQ(i % 10, 0u) << v.x_labels[i];
            labelled.push_back(v.x_labels[i]);
        }
        EXPECT_EQ(labelled, c.labelled);
    }
}

// The counter already stands at 1000 when the window first reads it. That is the baseline, so the
// count since opening is 0 rather than 1000, and with no earlier reading to divide by there is no
// rate.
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
        // Breaks one part of otherwise good data. The lambdas capture nothing, which is what lets
        // them convert to this plain function pointer.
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
        // Built anew for each case, so that one failure does not carry over into the next.
        DetailsData d = counted_data();
        c.spoil(d);
        const DetailsView v = details_view(d);
        // All three notes are compared in every case, so a reason that shows up under the wrong
        // part fails too.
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

TEST(DetailsView, NamesTheNamespaceItReads) {
    DetailsData d = counted_data();
    EXPECT_EQ(details_view(d).who_title, "Who: the busiest remote endpoints");
    d.namespace_text = "net:[4026532172] blue";
    EXPECT_EQ(details_view(d).who_title,
              "Who: the busiest remote endpoints of net:[4026532172] blue");
}

TEST(DetailsView, TheConnectionsOfAnotherNamespaceRefusedSayWhyInOneLine) {
    DetailsData d = counted_data();
    // This reason makes up the whole note, without the "connections not read: " that goes before
    // other dump errors.
    d.dump_error = netns_needs_root;
    // The close feed is refused for the same reason: said once.
    d.feed.state = TcpCloseFeed::Cannot;
    // The feed's note is dropped because its reason equals the dump's; a different reason, such as
    // "not permitted" above, is still shown.
    d.feed.reason = netns_needs_root;
    const DetailsView v = details_view(d);
    EXPECT_EQ(v.dump_note, "the connections of another namespace need root here");
    EXPECT_EQ(v.feed_note, "");
    EXPECT_EQ(v.why_note, "");
    EXPECT_EQ(v.why_rows[0][3], "5") << "the causes stand";
}

// An endpoint is quiet when its total since opening is zero, whatever its last sample says. The
// note adds up connections, not endpoints: two quiet endpoints with 3 and 1 connections give 4.
TEST(DetailsView, QuietEndpointsAreLeftOutAndCounted) {
    struct Case {
        const char* name;
        std::vector<EndpointRetransmits> endpoints;
        std::vector<std::string> shown;  // the ENDPOINT cells, in order
        std::string note;
    };
    const Case cases[] = {
        {"none", {}, {}, ""},
        {"all quiet",
         {endpoint("192.0.2.1", 80, 0, 0, 3), endpoint("192.0.2.2", 80, 0, 0, 1)},
         {},
         "4 quiet connections (no retransmit since the window opened) not shown"},
        {"one quiet connection",
         {endpoint("192.0.2.1", 80, 0, 0, 1), endpoint("192.0.2.9", 22, 0, 5, 1)},
         {"192.0.2.9:22"},
         "1 quiet connection (no retransmit since the window opened) not shown"},
        // Busiest in the last sample first, then by the count since open; one
        // quiet now but not since open stays.
        {"order",
         {endpoint("192.0.2.1", 80, 0, 7, 1), endpoint("192.0.2.2", 80, 4, 4, 1),
          endpoint("192.0.2.3", 80, 0, 9, 0), endpoint("192.0.2.4", 80, 0, 0, 2)},
         {"192.0.2.2:80", "192.0.2.3:80", "192.0.2.1:80"},
         "2 quiet connections (no retransmit since the window opened) not shown"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DetailsData d;
        for (const EndpointRetransmits& e : c.endpoints)
            add_endpoint(d, e);
        const DetailsView v = details_view(d);
        std::vector<std::string> shown;
        for (const auto& row : v.who_rows)
            shown.push_back(row[0]);
        EXPECT_EQ(shown, c.shown);
        EXPECT_EQ(v.quiet_note, c.note);
    }
}

// Ports 1000 to 1029 have last samples of 0 to 29 and equal totals of 100, so none is quiet and
// only the limit cuts the list. Rows from 1029 down to 1010 make busiest_endpoints 20; changing
// that constant means changing the last port expected here.
TEST(DetailsView, AtMostTheBusiestEndpointsWithRetransmitsAreShown) {
    DetailsData d;
    for (int i = 0; i < 30; ++i)
        add_endpoint(d, endpoint("192.0.2.1", static_cast<uint16_t>(1000 + i),
                                 static_cast<uint64_t>(i), 100, 1));
    const DetailsView v = details_view(d);
    ASSERT_EQ(v.who_rows.size(), busiest_endpoints);
    EXPECT_EQ(v.who_rows.front()[0], "192.0.2.1:1029");
    EXPECT_EQ(v.who_rows.back()[0], "192.0.2.1:1010");
}

TEST(DetailsView, TheProcessColumnNamesTheHoldersOfAnEndpointsSockets) {
    struct Case {
        const char* name;
        std::vector<SocketHolder> holders;  // none: no entry at all
        // Tells an endpoint without an entry in the map from one whose entry is an empty list;
        // both must show "-".
        bool entry;
        std::string cell;
    };
    const Case cases[] = {
        {"no holder read", {}, false, "-"},
        {"an empty entry", {}, true, "-"},
        {"one", {{4711, "python3"}}, true, "python3 4711"},
        {"two", {{4711, "python3"}, {4712, "curl"}}, true, "2 processes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DetailsData d = counted_data();
        if (c.entry) d.processes[d.who.endpoints.begin()->first] = c.holders;
        const DetailsView v = details_view(d);
        ASSERT_EQ(v.who_rows.size(), 1u);
        EXPECT_EQ(v.who_rows[0].back(), c.cell);
    }
    // The only endpoint here has retransmits, so no quiet connections are reported and the note
    // holds just the words about the unfinished look-up of processes.
    DetailsData d = counted_data();
    d.holders.cut = true;
    EXPECT_EQ(details_view(d).quiet_note,
              "processes: not all read in this sample's time, the rest follow");
}

TEST(DetailsView, BytesAreShownInBinaryUnits) {
    struct Case {
        uint64_t bytes;
        const char* text;
    };
    // The unit is chosen after rounding: one byte short of a MiB would round to 1024.0 KiB, so it
    // reads "1.0 MiB", while 1023 KiB keeps its unit. GiB is the largest unit, so 3 * 2^50 bytes
    // are written as 3 * 1024 * 1024 = 3145728 GiB.
    const Case cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KiB"},
        {1536, "1.5 KiB"},
        {1024 * 1024 - 1, "1.0 MiB"},
        {1024 * 1023, "1023.0 KiB"},
        {1024 * 1024, "1.0 MiB"},
        {5ull * 1024 * 1024 * 1024 / 2, "2.5 GiB"},
        {3ull << 50, "3145728.0 GiB"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(bytes_text(c.bytes), c.text) << c.bytes;
    DetailsData d = counted_data();
    // A reference into the map, so the changes below reach the data that details_view is given.
    EndpointRetransmits& e = d.who.endpoints.begin()->second;
    e.has_bytes = true;
    e.total_bytes_retrans = 3 * 1024 * 1024;
    EXPECT_EQ(details_view(d).who_rows[0][4], "3.0 MiB");
}

}  // namespace

// What the namespaces window shows, made from its data: each namespace's
// counters from the text of its snmp file, the rows busiest first, the
// watched one marked, and a note for what is not shown.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/namespaces_window.h"

namespace {

// Checks what the namespaces window shows without opening a window: made-up data goes in and the
// results are compared with literal tables. Text from snmp goes through count_namespace, which
// updates one NamespaceCounters from reading to reading. For the view, ns and counted fill a
// NamespacesData, where each counters entry is keyed by the snmp_inode of its namespace.
// namespaces_view turns that into rows, choices and a note, and mark_watched_row then changes the
// finished view in place.
std::string snmp(uint64_t out_segs, uint64_t retrans_segs) {
    char values[128];
    std::snprintf(
        values, sizeof values, "Tcp: 1 200 120000 -1 120 40 3 2 7 61000 %llu %llu 0 5 0\n",
        static_cast<unsigned long long>(out_segs), static_cast<unsigned long long>(retrans_segs));
    // The names must stay in the order of the values above: OutSegs is the 11th and RetransSegs
    // the 12th, where the two arguments are printed.
    std::string text =
        "Ip: Forwarding\nIp: 1\n"
        "Tcp: RtoAlgorithm RtoMin RtoMax MaxConn ActiveOpens PassiveOpens AttemptFails "
        "EstabResets CurrEstab InSegs OutSegs RetransSegs InErrs OutRsts InCsumErrors\n";
    text.append(values);
    return text;
}

TEST(NamespaceCounters, TheFirstReadingIsTheStartAndLaterOnesMakeRates) {
    // seconds is the time since the step before; since_open is the retransmits counted from the
    // starting reading.
    struct Step {
        std::string text;
        double seconds;
        bool ok;
        bool counted;
        double retrans_rate, out_rate, share;
        uint64_t since_open;
    };
    // The order matters, as each step builds on the counters the one before left. In the second,
    // 200 segments and 10 retransmits in 2 s make 100/s, 5/s and a share of 5 %. A text that
    // cannot be read returns false and leaves the earlier rates standing.
    const Step steps[] = {
        {snmp(1000, 100), 0, true, false, 0, 0, 0, 0},
        {snmp(1200, 110), 2.0, true, true, 5, 100, 5, 10},
        {"not an snmp file\n", 1.0, false, true, 5, 100, 5, 10},
        // Nothing sent: no share, no division by zero.
        {snmp(1200, 110), 1.0, true, true, 0, 0, 0, 10},
        // A counter that went down counts nothing, and is the new start.
        {snmp(50, 5), 1.0, true, true, 0, 0, 0, 0},
        {snmp(150, 9), 1.0, true, true, 4, 100, 4, 4},
    };
    NamespaceCounters c;
    for (size_t i = 0; i < std::size(steps); ++i) {
        const Step& s = steps[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(count_namespace(c, s.text, s.seconds), s.ok);
        EXPECT_EQ(c.counted, s.counted);
        EXPECT_DOUBLE_EQ(c.retrans_rate, s.retrans_rate);
        EXPECT_DOUBLE_EQ(c.out_rate, s.out_rate);
        EXPECT_DOUBLE_EQ(c.share_pct, s.share);
        // The subtraction is unsigned, so the start has to move when the counter falls: 5 - 100
        // would wrap, while a new start of 5 gives 0, and then 9 - 5 = 4.
        EXPECT_EQ(c.retrans_segs - c.first_retrans, s.since_open);
    }
}

NetNamespace ns(uint64_t key, const std::string& name, size_t processes,
                std::vector<std::string> first_names) {
    NetNamespace n;
    n.snmp_inode = key;
    // The two inodes differ, so a mix-up of the key with the id shown would be noticed: key 2 is
    // displayed as net:[4026531002].
    n.ns_inode = key + 4026531000;
    n.id = netns_id_text(n.ns_inode);
    n.name = name;
    // Set apart from the number of names, so that a row can have 200 processes and three names, or
    // 2 and none.
    n.processes = processes;
    n.first_names = std::move(first_names);
    n.pid = static_cast<int>(key);
    return n;
}

NamespaceCounters counted(double retrans_rate, double out_rate, uint64_t since) {
    NamespaceCounters c;
    c.read = c.counted = true;
    c.retrans_rate = retrans_rate;
    c.out_rate = out_rate;
    // The same percentage the real counting gives, with 0 when nothing is sent: 12.25 of 400 is
    // 3.0625, shown as 3.06.
    c.share_pct = out_rate > 0 ? retrans_rate / out_rate * 100 : 0;
    // A start other than 0 shows that the last column is the difference and not the raw counter.
    c.first_retrans = 1000;
    c.retrans_segs = 1000 + since;
    return c;
}

TEST(NamespacesView, RowsAreTheNamespacesBusiestFirst) {
    NamespacesData d;
    d.scan.own_snmp_inode = 1;
    d.scan.namespaces = {ns(1, "host", 200, {"systemd", "kthreadd", "bash"}),
                         ns(2, "blue", 1, {"iperf3"}), ns(3, "docker 0123456789ab", 2, {}),
                         ns(4, "red", 2, {"nginx", "nginx"}), ns(5, "unread", 1, {"sleep"})};
    // Namespace 5 gets no entry: its row has dashes for numbers and comes last, even after the one
    // with a rate of 0.
    d.counters[1] = counted(0.5, 300, 20);
    d.counters[2] = counted(12.25, 400, 50);
    d.counters[3] = counted(0, 10, 0);
    d.counters[4] = counted(0.5, 300, 40);
    const NamespacesView v = namespaces_view(d);
    // The first cell is the mark, still empty here even for the own namespace, since only
    // mark_watched_row sets it.
    const std::vector<std::vector<std::string>> want = {
        {"", "net:[4026531002]", "blue", "1: iperf3", "12.25", "400.00", "3.06", "50"},
        // Equal rates: the one with more since the window opened first.
        {"", "net:[4026531004]", "red", "2: nginx, nginx", "0.50", "300.00", "0.17", "40"},
        {"", "net:[4026531001]", "host", "200: systemd, kthreadd, bash, ...", "0.50", "300.00",
         "0.17", "20"},
        {"", "net:[4026531003]", "docker 0123456789ab", "2", "0.00", "10.00", "0.00", "0"},
        {"", "net:[4026531005]", "unread", "1: sleep", "-", "-", "-", "-"},
    };
    EXPECT_EQ(v.rows, want);
    ASSERT_EQ(v.choices.size(), want.size());
    // choices runs parallel to rows, so the index of a row finds the namespace to watch.
    EXPECT_EQ(v.choices[0].snmp_inode, 2u);
    EXPECT_EQ(v.choices[0].pid, 2);
    EXPECT_EQ(v.choices[0].name, "net:[4026531002] blue");
    EXPECT_FALSE(v.choices[0].own);
    EXPECT_TRUE(v.choices[2].own);
    EXPECT_EQ(v.note, "");
}

TEST(NamespacesView, TheWatchedRowIsMarked) {
    NamespacesData d;
    d.scan.own_snmp_inode = 1;
    d.scan.namespaces = {ns(1, "host", 1, {}), ns(2, "blue", 1, {}), ns(3, "red", 1, {})};
    d.counters[2] = counted(2, 10, 2);
    d.counters[3] = counted(1, 10, 1);
    struct Case {
        uint64_t watched;
        std::vector<std::string> marks;  // by row: blue, red, host
    };
    // 0 stands for the program's own namespace, here host; 99 matches no row and leaves all of
    // them unmarked.
    const Case cases[] = {
        {0, {"", "", "*"}}, {3, {"", "*", ""}}, {2, {"*", "", ""}}, {99, {"", "", ""}}};
    // One view serves every case, so each call must also clear the mark set by the call before.
    NamespacesView v = namespaces_view(d);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.watched);
        mark_watched_row(v, c.watched);
        std::vector<std::string> marks;
        for (const auto& row : v.rows)
            marks.push_back(row[0]);
        EXPECT_EQ(marks, c.marks);
    }
}

TEST(NamespacesView, WhatIsNotShownIsSaidInOneLine) {
    struct Case {
        const char* name;
        size_t namespaces;
        // Changes the filled data just before the view is made; the lambdas capture nothing, so
        // they convert to a plain function pointer.
        void (*spoil)(NamespacesData&);
        size_t rows;
        std::string note;
    };
    const Case cases[] = {
        {"all shown", namespace_rows, [](NamespacesData&) {}, namespace_rows, ""},
        {"one more than shown", namespace_rows + 1, [](NamespacesData&) {}, namespace_rows,
         "1 more namespace not shown: the 200 busiest are"},
        {"many more", 1000, [](NamespacesData&) {}, namespace_rows,
         "800 more namespaces not shown: the 200 busiest are"},
        {"processes cut", 3,
         [](NamespacesData& d) {
             d.scan.cut = true;
             d.scan.processes_seen = 100000;
         },
         3, "stopped at 100000 processes: the namespaces of the rest are not seen"},
        {"namespace files not told apart", 3, [](NamespacesData& d) { d.scan.unmatched_netns = 2; },
         3, "2 namespaces under /run/netns not told apart from these: that needs root here"},
        {"no /proc", 0, [](NamespacesData& d) { d.scan_error = "cannot read /proc: gone"; }, 0,
         "namespaces not read: cannot read /proc: gone"},
        {"two at once", namespace_rows + 2, [](NamespacesData& d) { d.scan.unmatched_netns = 1; },
         namespace_rows,
         "2 more namespaces not shown: the 200 busiest are; 1 namespace under /run/netns not "
         "told apart from these: that needs root here"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NamespacesData d;
        for (size_t i = 0; i < c.namespaces; ++i) {
            // Rates rise with i, so the input is in the reverse of the order shown, and a view
            // that merely kept the first rows would fail.
            d.scan.namespaces.push_back(ns(i + 1, "n", 1, {}));
            d.counters[i + 1] = counted(static_cast<double>(i), 10, i);
        }
        c.spoil(d);
        const NamespacesView v = namespaces_view(d);
        EXPECT_EQ(v.rows.size(), c.rows);
        EXPECT_EQ(v.choices.size(), c.rows);
        EXPECT_EQ(v.note, c.note);
        // The busiest are the ones kept.
        if (c.rows > 0 && c.namespaces > c.rows) {
            // Of 1000 namespaces the keys 1000 down to 801 are kept, so the last choice is 1000 -
            // 200 + 1 = 801.
            EXPECT_EQ(v.choices.back().snmp_inode, c.namespaces - c.rows + 1);
        }
    }
}

}  // namespace

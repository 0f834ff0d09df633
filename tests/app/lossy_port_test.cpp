// The readers against a real kernel: in a network namespace of the test's
// own, two TCP flows over loopback, one port losing 5 % of its packets.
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

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/counters.h"
#include "app/details_window.h"
#include "readers/socket_retransmits.h"
#include "readers/tcp_causes.h"
#include "readers/tcp_sockets.h"
#include "tests/support/harness.h"

namespace {

constexpr uint16_t lossy_port = 5001, clean_port = 5002;
// The child's exit status for a machine that cannot run the test; the parent turns it into a skip
// and any other nonzero status into a failure.
constexpr int skip_status = 77;

// The retransmitted segments of all TCP sockets in the caller's network namespace, or 0 if the
// file cannot be opened. The difference of two calls is the upper bound for what the socket
// readers may find.
uint64_t retrans_segs() {
    uint64_t out = 0, retrans = 0, estab = 0;
    if (FILE* in = std::fopen("/proc/net/snmp", "r")) {
        read_tcp_snmp(in, out, retrans, estab);
        std::fclose(in);
    }
    return retrans;
}

// The TcpExt pair read another way than the reader does, as the yardstick.
std::map<std::string, uint64_t> tcpext_by_hand() {
    std::ifstream in("/proc/net/netstat");
    std::string names, values;
    // The file has its counters in pairs of lines with the same prefix, the names first and the
    // values after, so the line that follows the first TcpExt: match holds the values.
    while (std::getline(in, names)) {
        if (names.rfind("TcpExt:", 0) != 0) continue;
        std::getline(in, values);
        break;
    }
    std::istringstream n(names), v(values);
    std::string name, value;
    std::map<std::string, uint64_t> out;
    // Both lines begin with the word TcpExt:, which is taken off here so that names and values
    // pair up by position.
    n >> name;
    v >> value;
    while (n >> name && v >> value)
        out[name] = std::stoull(value);
    return out;
}

bool loopback_up() {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq r{};
    std::strcpy(r.ifr_name, "lo");
    // The flags are read first and IFF_UP is added to them, so that the write back leaves the
    // others as they were.
    const bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &r) == 0 &&
                    (r.ifr_flags |= IFF_UP, ioctl(fd, SIOCSIFFLAGS, &r) == 0);
    if (fd >= 0) close(fd);
    return up;
}

// The rule matches the destination port on input, so it hits only what a client sends to the
// listener: data, but also its SYN and FIN. The acknowledgements on their way back pass. The
// random number runs from 0 to 99, and the five values below 5 make the 5 %.
bool drop_five_percent(uint16_t port) {
    FILE* nft = popen("nft -f - >/dev/null 2>&1", "w");
    if (!nft) return false;
    std::fprintf(nft,
                 "table inet segwatch_loss {\n"
                 "  chain in {\n"
                 "    type filter hook input priority 0;\n"
                 "    tcp dport %u numgen random mod 100 < 5 drop\n"
                 "  }\n"
                 "}\n",
                 port);
    // popen succeeds as soon as a shell starts; whether nft exists and took the rules shows only
    // in the exit status that pclose returns.
    return pclose(nft) == 0;
}

// One connection with both ends in this process: the client end sends, and sink reads the server
// end empty so that the sender is not stopped by a full receive buffer.
struct Flow {
    int listener = -1, client = -1, server = -1;
    std::thread sink;
};

bool open_flow(Flow& f, uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const int one = 1;
    f.listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    setsockopt(f.listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(f.listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(f.listener, 4) != 0)
        return false;
    // The kernel completes the connection from the listener's backlog, so one thread can connect
    // first and accept afterwards. On the lossy port the SYN itself may be dropped, and connect
    // then waits until it is sent again.
    f.client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(f.client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
    f.server = accept(f.listener, nullptr, nullptr);
    if (f.server < 0) return false;
    // The thread has its own copy of the descriptor and ends when read returns 0, which happens
    // after the client end shuts down its sending side.
    f.sink = std::thread([fd = f.server] {
        char buffer[65536];
        while (read(fd, buffer, sizeof buffer) > 0) {
        }
    });
    return true;
}

// Segments sent and not yet acknowledged. A failed getsockopt gives 0 too, so it ends the wait for
// this socket instead of prolonging it.
uint32_t unacked(int fd) {
    tcp_info info{};
    socklen_t len = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return 0;
    return info.tcpi_unacked;
}

// From the steady clock, so the times given to the trackers never run backwards when the wall
// clock is set.
double seconds_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Runs in the child, in its own namespace. Writes "key value" lines to
// `report`; exits 0, skip_status with a reason, or 1 with a reason.
int lossy_and_clean_flows(FILE* report) {
    // The reason is written as the rest of one line, since the parent reads it with getline,
    // spaces included.
    auto fail = [&](int status, const std::string& why) {
        std::fprintf(report, "reason %s\n", why.c_str());
        return status;
    };
    // Comes before any socket is opened: a socket belongs to the namespace it was created in, so a
    // feed opened earlier would watch the machine's connections and not the test's.
    if (unshare(CLONE_NEWNET) != 0) return fail(skip_status, std::strerror(errno));
    if (!loopback_up()) return fail(1, "cannot bring up loopback");
    if (!drop_five_percent(lossy_port)) return fail(1, "nft did not take the drop rule");

    // Opened before the flows exist, so that it is listening by the time they close.
    TcpCloseFeed feed;
    open_close_feed(feed);
    std::fprintf(report, "feed %d\n", static_cast<int>(feed.state));
    TcpCauseTracker causes;
    SocketRetransmits model;
    std::vector<TcpSocket> closed;
    std::string error;
    // The details window's own readings, side by side with the readers'.
    DetailsData details;
    // One round of all readers: the window's data, then the causes, then the closed and the living
    // sockets for the model. A false return leaves the reason in error. The list closed is cleared
    // only after the model was given it, so what the wait loop further down drains still reaches
    // the next sample.
    auto sample = [&] {
        sample_details(details, seconds_now());
        TcpCauseReading r;
        if (!read_tcp_causes(r, error)) return false;
        track_tcp_causes(causes, r, seconds_now());
        TcpDump dump;
        if (!drain_close_feed(feed, closed, error) || !dump_tcp_sockets(dump, error)) return false;
        update_socket_retransmits(model, dump, closed, seconds_now());
        closed.clear();
        return true;
    };

    // Everything is counted from here. The first sample is taken before a flow is opened too, so
    // even a SYN sent again falls after the starting values and counts as an increase.
    const std::map<std::string, uint64_t> start = tcpext_by_hand();
    const uint64_t segs_before = retrans_segs();
    if (!sample()) return fail(1, "first sample: " + error);

    Flow lossy, clean;
    if (!open_flow(lossy, lossy_port) || !open_flow(clean, clean_port))
        return fail(1, std::string("cannot open the flows: ") + std::strerror(errno));
    // Atomic because both sender threads read it while this one clears it.
    std::atomic<bool> sending{true};
    auto send = [&](int fd) {
        // About 16 MB/s each: loss enough to count, not a core's worth of copying.
        static const std::vector<char> chunk(16384, 'x');
        while (sending) {
            if (write(fd, chunk.data(), chunk.size()) < 0) return;
            usleep(1000);
        }
    };
    std::thread a(send, lossy.client), b(send, clean.client);
    // Six rounds of half a second: the three seconds of loss that the parent's lower bound relies
    // on.
    for (int i = 0; i < 6; ++i) {
        usleep(500 * 1000);
        if (!sample()) return fail(1, "sample: " + error);
    }
    // The senders are stopped and joined first, as the unacknowledged segments could not fall to
    // zero while they write. The wait after that lasts at most 300 times 100 ms, so 30 s.
    sending = false;
    a.join();
    b.join();
    // Every lost segment sent again and acknowledged, within a generous limit.
    for (int i = 0; i < 300 && (unacked(lossy.client) || unacked(clean.client)); ++i)
        usleep(100 * 1000);
    if (!sample()) return fail(1, "sample: " + error);

    // Then closed: the close feed gives their final counts (a lost FIN is
    // sent again too), and nothing already counted is counted again.
    for (Flow* f : {&lossy, &clean}) {
        // Shutting down the sending side lets the sink read the end of the stream. It is joined
        // before its descriptor is closed, so that it never reads a number that is closed or
        // already given to something else.
        shutdown(f->client, SHUT_WR);
        f->sink.join();
        close(f->server);
        close(f->client);
        close(f->listener);
    }
    // Without an open feed the final counts are left out and the test goes on with what the dumps
    // showed.
    if (feed.state == TcpCloseFeed::Open) {
        // Waits up to 10 s for both client ends. They are told by their remote port, since the
        // server ends have 5001 and 5002 as their local one; the server ends may come too and are
        // not counted. If the time runs out, the sample below takes what has arrived.
        for (int i = 0; i < 100; ++i) {
            if (!drain_close_feed(feed, closed, error)) return fail(1, "close feed: " + error);
            int clients = 0;
            for (const TcpSocket& s : closed)
                clients += s.remote_port == lossy_port || s.remote_port == clean_port;
            if (clients == 2) break;
            usleep(100 * 1000);
        }
        if (!sample()) return fail(1, "sample: " + error);
    }

    // The TcpExt counters at rest: the reader's reading between two by hand
    // that agree.
    std::map<std::string, uint64_t> end;
    // If the file reads the same before and after the sample, the counters stood still in between
    // and the reader must have seen those same values. Otherwise it tries again, up to 50 times.
    for (int i = 0; i < 50; ++i) {
        end = tcpext_by_hand();
        if (!sample()) return fail(1, "sample: " + error);
        if (tcpext_by_hand() == end) break;
        usleep(100 * 1000);
    }
    for (int c = 0; c < tcp_cause_count; ++c) {
        const char* field = tcp_causes[c].field;
        // A counter that this kernel does not have is passed over, so the parent checks only that
        // enough of them are left.
        if (!causes.present[c] || !end.count(field)) continue;
        // The tracker's total since its first sample, then the same increase by hand: the counter
        // now less its value at the start.
        std::fprintf(report, "cause %s %llu %llu\n", field,
                     static_cast<unsigned long long>(causes.total[c]),
                     static_cast<unsigned long long>(end[field] - start.at(field)));
    }

    uint64_t lossy_total = 0, clean_total = 0;
    // The endpoints are those of the far side, so the clients' retransmits stand under the
    // listeners' addresses. An endpoint that is not in the model leaves its total at 0.
    for (const auto& [key, e] : model.endpoints) {
        if (e.endpoint == "127.0.0.1:5001") lossy_total = e.total_retrans;
        if (e.endpoint == "127.0.0.1:5002") clean_total = e.total_retrans;
    }
    std::fprintf(report, "segs %llu\n",
                 static_cast<unsigned long long>(retrans_segs() - segs_before));
    std::fprintf(report, "total %llu\nlossy %llu\nclean %llu\n",
                 static_cast<unsigned long long>(model.total_retrans),
                 static_cast<unsigned long long>(lossy_total),
                 static_cast<unsigned long long>(clean_total));
    // The window's tables as it would show them.
    const DetailsView view = details_view(details);
    // Here row[1] is the kernel's name of the counter and row[3] the count as shown. The text is
    // passed on as it is, and the parent reads it as a number.
    for (const std::vector<std::string>& row : view.why_rows) {
        const std::string& field = row[1];
        if (row[3] == "n/a" || !end.count(field)) continue;
        std::fprintf(report, "shown_cause %s %s %llu\n", field.c_str(), row[3].c_str(),
                     static_cast<unsigned long long>(end[field] - start.at(field)));
    }
    uint64_t shown_total = 0;
    for (const std::vector<std::string>& row : view.who_rows) {
        // The cell has to begin with digits: stoull throws on other text, which would end the
        // child.
        const uint64_t since_open = std::stoull(row[3]);
        shown_total += since_open;
        if (row[0] == "127.0.0.1:5001") std::fprintf(report, "shown_lossy %s\n", row[3].c_str());
        if (row[0] == "127.0.0.1:5002") std::fprintf(report, "shown_clean %s\n", row[3].c_str());
    }
    // The lengths of the three notes added up, so 0 means that each of them is empty.
    std::fprintf(report, "shown_total %llu\nshown_notes %zu\n",
                 static_cast<unsigned long long>(shown_total),
                 view.why_note.size() + view.feed_note.size() + view.dump_note.size());
    close_details_data(details);
    close_close_feed(feed);
    return 0;
}

TEST(LossyPort, TheRetransmitsGoToTheLossyPortAndTheCausesAgreeWithTheFile) {
    if (geteuid() != 0)
        GTEST_SKIP() << "without root: a network namespace with a drop rule needs it";
    // Checked only after the test for root, so that a user without root gets a skip and not a
    // failure over a missing tool.
    ASSERT_EQ(std::system("command -v nft >/dev/null"), 0)
        << "nft is not installed (scripts/install-deps installs it)";
    const testenv::ChildReport child = testenv::run_in_child([](int out) {
        FILE* report = fdopen(out, "w");
        const int status = lossy_and_clean_flows(report);
        std::fclose(report);
        return status;
    });
    const int raw = child.status;
    const std::string& text = child.text;
    ASSERT_TRUE(WIFEXITED(raw)) << "the child died\n" << text;
    // The report is read word by word. A reason takes the rest of its line, the two kinds of cause
    // take a name and two numbers, and any other key is followed by one number that goes into
    // values.
    std::istringstream lines(text);
    std::map<std::string, uint64_t> values;
    std::string reason;
    int causes = 0, shown_causes = 0;
    uint64_t counted_causes = 0;
    for (std::string key; lines >> key;) {
        if (key == "reason") {
            std::getline(lines, reason);
        } else if (key == "cause") {
            std::string field;
            uint64_t by_reader = 0, by_hand = 0;
            lines >> field >> by_reader >> by_hand;
            EXPECT_EQ(by_reader, by_hand) << field;
            ++causes;
            counted_causes += by_reader;
        } else if (key == "shown_cause") {
            std::string field;
            uint64_t shown = 0, by_hand = 0;
            lines >> field >> shown >> by_hand;
            EXPECT_EQ(shown, by_hand) << "the window's why table, " << field;
            ++shown_causes;
        } else {
            lines >> values[key];
        }
    }
    // Looked at only after the report is read, since the reason to print comes from it.
    if (WEXITSTATUS(raw) == skip_status)
        GTEST_SKIP() << "without a network namespace of the test's own: " << reason;
    ASSERT_EQ(WEXITSTATUS(raw), 0) << reason;

    EXPECT_GE(causes, 3) << "the common causes are in every kernel";
    EXPECT_GT(counted_causes, 0u) << "the loss has causes";
    // A key the child did not write reads as 0 from the map, so the lower bounds below fail on a
    // report that lacks it.
    const uint64_t total = values["total"], lossy = values["lossy"];
    // Three seconds at 5 % loss: many more than this.
    EXPECT_GE(total, 10u) << text;
    // At least nine tenths, in whole numbers: of 200 retransmits, 180 must be on the lossy port.
    EXPECT_GE(lossy * 10, total * 9) << text;
    EXPECT_EQ(values["clean"], 0u) << text;
    // Every retransmit of the namespace is one of these sockets': the
    // connections followed lose none of them, nor count one twice.
    EXPECT_LE(total, values["segs"]) << text;
    // With the bound above, the sockets' total lies between nine tenths and all of the namespace's
    // own count: for 200 segments sent again, from 180 to 200.
    EXPECT_GE(total * 10, values["segs"] * 9) << text;

    // The details window's tables tell the same: who on the lossy port, why
    // as the file says.
    EXPECT_GE(shown_causes, 3) << text;
    const uint64_t shown = values["shown_total"];
    EXPECT_GE(shown, 10u) << text;
    EXPECT_GE(values["shown_lossy"] * 10, shown * 9) << text;
    // The child writes this key only if the table has a row for port 5002, so no row at all also
    // passes as 0.
    EXPECT_EQ(values["shown_clean"], 0u) << text;
    EXPECT_EQ(values["shown_notes"], 0u) << "nothing failed, so nothing said why\n" << text;
}

}  // namespace

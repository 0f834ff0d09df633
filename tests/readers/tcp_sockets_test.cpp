/*
 * Checks the TCP socket reader on three kinds of input: netlink messages built in memory, recorded
 * buffers, and the running kernel's own dump and close feed over loopback. In the built-in-memory
 * tests a Made holds the values, Wire turns them into message bytes, and the parser must give the
 * same values back in TcpSocket entries. The live tests hold real connections in a Pair, whose
 * destructor closes them; that closing is the event the feed tests wait for, so the feed has to be
 * open before the Pair goes out of scope. Live tests skip where the kernel or a sandbox denies
 * what they need.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "readers/tcp_sockets.h"
#include "tests/support/harness.h"

namespace {

// The directory is taken from __FILE__, so the fixtures must still be at the path the source was
// compiled from. A file that cannot be opened gives an empty vector, not an error, so callers have
// to check for that.
std::vector<uint8_t> fixture(const std::string& name) {
    std::string here = __FILE__;
    std::ifstream in(here.substr(0, here.rfind('/')) + "/fixtures/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What a made-up socket message says.
struct Made {
    int family = AF_INET;
    const char* local = "10.0.0.1";
    const char* remote = "10.0.0.2";
    uint16_t local_port = 40000, remote_port = 443;
    // Every byte differs, so halves that were swapped or dropped would show up in the comparison.
    uint64_t cookie = 0x1122334455667788ULL;
    uint32_t uid = 1000;
    uint8_t state = 1;  // established
    uint32_t total_retrans = 9, rtt_us = 2500, segs_out = 700, segs_in = 650;
    uint64_t bytes_retrans = 12345;
    // Bytes of tcp_info sent: the whole struct, or an older kernel's part.
    size_t info_length = sizeof(tcp_info);
    // False leaves the attribute out altogether; an info_length of 0 still sends the attribute,
    // with an empty payload.
    bool with_info = true;
};

// Netlink messages as the kernel lays them out, appended to one buffer.
struct Wire {
    std::vector<uint8_t> bytes;

    // The length field counts header and payload but not the padding, which is added afterwards to
    // bring the buffer to a multiple of 4. The next message therefore starts aligned, as netlink
    // requires. An end message with its 4-byte code has length 16 + 4 = 20.
    void message(uint16_t type, uint32_t seq, const std::vector<uint8_t>& payload,
                 uint16_t flags = NLM_F_MULTI) {
        nlmsghdr h{};
        h.nlmsg_len = static_cast<uint32_t>(NLMSG_HDRLEN + payload.size());
        h.nlmsg_type = type;
        h.nlmsg_flags = flags;
        h.nlmsg_seq = seq;
        append(&h, sizeof h);
        bytes.insert(bytes.end(), payload.begin(), payload.end());
        bytes.resize(NLMSG_ALIGN(bytes.size()));
    }
    void socket(uint32_t seq, const Made& m) { message(SOCK_DIAG_BY_FAMILY, seq, payload(m)); }
    // The end of a dump carries a status: 0 for a clean end, a negative errno when the dump broke
    // off.
    void done(uint32_t seq, int code = 0) { message(NLMSG_DONE, seq, as_bytes(code)); }
    // The code is a negative errno, and 0 makes the same message an acknowledgement. Flags are 0
    // here because an error reply is not one part of a multi-part answer.
    void error(uint32_t seq, int code) {
        nlmsgerr e{};
        e.error = code;
        message(NLMSG_ERROR, seq, as_bytes(e), 0);
    }

    // The tcp_info attribute has to stay last: dump_cases finds its header by counting back from
    // the end of the message.
    static std::vector<uint8_t> payload(const Made& m) {
        inet_diag_msg msg{};
        msg.idiag_family = static_cast<uint8_t>(m.family);
        msg.idiag_state = m.state;
        msg.idiag_uid = m.uid;
        // Ports travel in network byte order, while Made and TcpSocket hold them in host order.
        msg.id.idiag_sport = htons(m.local_port);
        msg.id.idiag_dport = htons(m.remote_port);
        // The low word goes first: 0x1122334455667788 is sent as 0x55667788, then 0x11223344.
        msg.id.idiag_cookie[0] = static_cast<uint32_t>(m.cookie);
        msg.id.idiag_cookie[1] = static_cast<uint32_t>(m.cookie >> 32);
        // For another family, such as AF_UNIX, there is no address text to convert and the address
        // fields stay zero.
        if (m.family == AF_INET || m.family == AF_INET6) {
            inet_pton(m.family, m.local, msg.id.idiag_src);
            inet_pton(m.family, m.remote, msg.id.idiag_dst);
        }
        std::vector<uint8_t> out = as_bytes(msg);
        // An attribute the reader does not want comes first, as the kernel's do.
        attribute(out, INET_DIAG_SHUTDOWN, std::vector<uint8_t>{0});
        if (m.with_info) {
            tcp_info info{};
            info.tcpi_total_retrans = m.total_retrans;
            info.tcpi_rtt = m.rtt_us;
            info.tcpi_segs_out = m.segs_out;
            info.tcpi_segs_in = m.segs_in;
            info.tcpi_bytes_retrans = m.bytes_retrans;
            // 0xee: a newer kernel's fields past ours.
            std::vector<uint8_t> raw(m.info_length, 0xee);
            // Copies the shorter of the two sizes. A short info_length cuts the struct off, even
            // inside a field; a long one leaves the 0xee tail in place. The empty case is kept out
            // because data() of an empty vector may be null, which memcpy must not be given.
            if (!raw.empty()) std::memcpy(raw.data(), &info, std::min(sizeof info, raw.size()));
            attribute(out, INET_DIAG_INFO, raw);
        }
        return out;
    }
    // As with messages, nla_len leaves out the padding: one byte of data gives length 5 and takes
    // up 8 bytes. Padding is counted from the start of out, which aligns the attributes because
    // inet_diag_msg itself is a multiple of 4 long. The length is 16 bits wide, so header and data
    // together must stay below 65536 bytes.
    static void attribute(std::vector<uint8_t>& out, uint16_t type,
                          const std::vector<uint8_t>& data) {
        nlattr a{};
        a.nla_len = static_cast<uint16_t>(sizeof a + data.size());
        a.nla_type = type;
        const std::vector<uint8_t> head = as_bytes(a);
        out.insert(out.end(), head.begin(), head.end());
        out.insert(out.end(), data.begin(), data.end());
        out.resize(NLA_ALIGN(out.size()));
    }
    // Copies the object's raw memory, so T must be trivially copyable.
    template <typename T>
    static std::vector<uint8_t> as_bytes(const T& value) {
        std::vector<uint8_t> out(sizeof value);
        std::memcpy(out.data(), &value, sizeof value);
        return out;
    }
    void append(const void* p, size_t n) {
        const auto* b = static_cast<const uint8_t*>(p);
        bytes.insert(bytes.end(), b, b + n);
    }
};

// The pointer must lead to as many address bytes as the socket's family has. The buffer is sized
// for the longer IPv6 text and starts empty, so a family inet_ntop does not know gives an empty
// string.
std::string address(const TcpSocket& s, const uint8_t* a) {
    char text[INET6_ADDRSTRLEN] = "";
    inet_ntop(s.family, a, text, sizeof text);
    return text;
}

struct DumpCase {
    const char* name;
    std::vector<Wire> buffers;  // fed one after the other, as received
    size_t limit;
    DumpStep last;      // what the last buffer gives
    // Counted for failed dumps too: sockets read before the failure are expected to stay in the
    // output.
    size_t sockets;     // kept in all
    const char* error;  // part of the reason when Failed
};

// GoogleTest finds this by argument-dependent lookup, so it has to sit in DumpCase's own
// namespace. Without it a failing case would be printed as raw bytes.
void PrintTo(const DumpCase& c, std::ostream* os) {
    *os << c.name;
}

// The sequence number of the dump being read. Messages with another number, such as seq + 1, stand
// for somebody else's dump.
constexpr uint32_t seq = 7;

// Gives n socket messages with cookies from 100 up and no end message. All of them are the same
// size, so sockets(1).bytes.size() is also the offset of the second message in sockets(2).
Wire sockets(int n, uint32_t s = seq) {
    Wire w;
    for (int i = 0; i < n; ++i) {
        Made m;
        m.cookie = 100 + static_cast<uint64_t>(i);
        w.socket(s, m);
    }
    return w;
}

// Takes the Wire by value, so the caller's copy stays as it was. The plain function pointer
// accepts only lambdas that capture nothing; seq needs no capture, being at namespace scope.
Wire with(Wire w, void (*more)(Wire&)) {
    more(w);
    return w;
}

// The message headers keep their old lengths, so the last message now claims more than is there.
// The size must not exceed the present one, since resize would then add zeros instead of cutting.
Wire cut(Wire w, size_t size) {
    w.bytes.resize(size);
    return w;
}

std::vector<DumpCase> dump_cases() {
    Made v6;
    v6.family = AF_INET6;
    v6.local = "2001:db8::1";
    v6.remote = "2001:db8::2";
    Made short_message;
    Wire short_socket;
    // The header's length agrees with the 40 bytes, so nothing is cut; the payload is simply
    // smaller than an inet_diag_msg, and only a check of that size can refuse it.
    short_socket.message(SOCK_DIAG_BY_FAMILY, seq, std::vector<uint8_t>(40, 0));
    Wire bad_attribute = sockets(1);
    // The tcp_info attribute claims more bytes than its message holds.
    {
        // Counting back from the end: the padded tcp_info, then the 4-byte attribute header, whose
        // first two bytes are nla_len. This holds only because the Wire has one socket and no end
        // message after it.
        const size_t info_at = bad_attribute.bytes.size() - NLA_ALIGN(sizeof(tcp_info)) - 4;
        uint16_t huge = 0xfff0;
        std::memcpy(&bad_attribute.bytes[info_at], &huge, sizeof huge);
    }
    // A complete, well-formed message of a family that is not IP: it must be passed over without
    // failing the dump, so the end message after it is still reached.
    Wire unix_socket;
    Made unix_made;
    unix_made.family = AF_UNIX;
    unix_socket.socket(seq, unix_made);
    unix_socket.done(seq);
    Wire mixed;
    mixed.socket(seq, Made{});
    mixed.socket(seq, v6);
    mixed.done(seq);
    // Some numbers behind the cases: taking 30 bytes off two sockets damages only the second, so
    // one is kept. Ten bytes past the first message are less than a 16-byte header. INT_MIN has no
    // positive counterpart in an int, so it must be reported as a number and not negated. With a
    // limit of 2, a third socket gives Full, while two sockets and an end give Done.
    return {
        {"one_buffer_to_its_end", {mixed}, 10, DumpStep::Done, 2, nullptr},
        {"multi_part",
         {sockets(2), sockets(3), with(Wire{}, [](Wire& w) { w.done(seq); })},
         10,
         DumpStep::Done,
         5,
         nullptr},
        {"a_part_without_its_end", {sockets(2)}, 10, DumpStep::More, 2, nullptr},
        {"an_error_message",
         {with(Wire{}, [](Wire& w) { w.error(seq, -EPERM); })},
         10,
         DumpStep::Failed,
         0,
         "sock_diag: Operation not permitted"},
        {"an_error_no_errno_has",
         {with(Wire{}, [](Wire& w) { w.error(seq, INT_MIN); })},
         10,
         DumpStep::Failed,
         0,
         "sock_diag: error -2147483648"},
        {"an_acknowledgement_is_no_error",
         {with(sockets(1),
               [](Wire& w) {
                   // Code 0 must not end the reading: the end message behind it is what turns the
                   // step to Done.
                   w.error(seq, 0);
                   w.done(seq);
               })},
         10,
         DumpStep::Done,
         1,
         nullptr},
        {"an_end_with_an_error",
         {sockets(2), with(Wire{}, [](Wire& w) { w.done(seq, -EINTR); })},
         10,
         DumpStep::Failed,
         2,
         "dump ended with an error: Interrupted system call"},
        {"cut_in_a_message",
         {cut(sockets(2), sockets(2).bytes.size() - 30)},
         10,
         DumpStep::Failed,
         1,
         "netlink message of"},
        {"cut_in_a_header",
         {cut(sockets(2), sockets(1).bytes.size() + 10)},
         10,
         DumpStep::Failed,
         1,
         "header cut short"},
        {"a_socket_message_too_short", {short_socket}, 10, DumpStep::Failed, 0, "too short"},
        {"an_attribute_past_its_message",
         {bad_attribute},
         10,
         DumpStep::Failed,
         0,
         "socket attribute of"},
        {"another_dumps_messages_are_left_alone",
         {with(sockets(2, seq + 1),
               [](Wire& w) {
                   // Socket, error and end messages all carry the foreign number here, so none of
                   // them may add a socket, fail the dump or finish it.
                   w.error(seq + 1, -EPERM);
                   w.done(seq + 1);
               })},
         10,
         DumpStep::More,
         0,
         nullptr},
        {"full_at_the_limit", {sockets(3)}, 2, DumpStep::Full, 2, nullptr},
        {"the_limit_exactly_is_not_full",
         {with(sockets(2), [](Wire& w) { w.done(seq); })},
         2,
         DumpStep::Done,
         2,
         nullptr},
        {"another_family_is_skipped", {unix_socket}, 10, DumpStep::Done, 0, nullptr},
    };
}

class DumpReplies : public testing::TestWithParam<DumpCase> {};

// The output vector is carried from buffer to buffer, so the count at the end covers the whole
// dump.
TEST_P(DumpReplies, EndAsTheKernelSaid) {
    const DumpCase& c = GetParam();
    std::vector<TcpSocket> out;
    DumpStep step = DumpStep::More;
    std::string error;
    for (size_t i = 0; i < c.buffers.size(); ++i) {
        step = parse_dump_replies(c.buffers[i].bytes.data(), c.buffers[i].bytes.size(), seq, out,
                                  c.limit, error);
        // Only the last buffer may end the dump. An earlier end would mean the later buffers
        // should not have been read, so the test stops there.
        if (i + 1 < c.buffers.size()) {
            ASSERT_EQ(step, DumpStep::More) << "buffer " << i;
        }
    }
    EXPECT_EQ(step, c.last);
    EXPECT_EQ(out.size(), c.sockets);
    if (c.error) {
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        // The reason has to fit on one line.
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, DumpReplies, testing::ValuesIn(dump_cases()),
                         [](const testing::TestParamInfo<DumpCase>& info) {
                             // GoogleTest allows only letters, digits and underscores in these
                             // names, and each must be unique, so a new case's name has to follow
                             // suit.
                             return std::string(info.param.name);
                         });

// The second socket uses awkward values: an IPv4-mapped address, a cookie with its top bit set,
// and uid 4294967294, which would turn negative in a signed 32-bit integer. The buffer has no end
// message, hence More as the expected step.
TEST(SocketMessage, CarriesAddressesPortsCookieOwnerAndInfo) {
    Made v6;
    v6.family = AF_INET6;
    v6.local = "2001:db8::1";
    v6.remote = "::ffff:192.0.2.7";
    v6.local_port = 51000;
    v6.remote_port = 8443;
    v6.cookie = 0xfedcba9876543210ULL;
    v6.uid = 4294967294u;
    Wire w;
    w.socket(seq, Made{});
    w.socket(seq, v6);
    std::vector<TcpSocket> out;
    std::string error;
    ASSERT_EQ(parse_dump_replies(w.bytes.data(), w.bytes.size(), seq, out, 10, error),
              DumpStep::More)
        << error;
    ASSERT_EQ(out.size(), 2u);
    const TcpSocket& a = out[0];
    EXPECT_EQ(a.family, AF_INET);
    EXPECT_EQ(address(a, a.local), "10.0.0.1");
    EXPECT_EQ(address(a, a.remote), "10.0.0.2");
    EXPECT_EQ(a.local_port, 40000);
    EXPECT_EQ(a.remote_port, 443);
    EXPECT_EQ(a.cookie, 0x1122334455667788ULL);
    EXPECT_EQ(a.uid, 1000u);
    EXPECT_EQ(a.state, 1);
    EXPECT_TRUE(a.has_info);
    EXPECT_EQ(a.total_retrans, 9u);
    EXPECT_EQ(a.rtt_us, 2500u);
    EXPECT_EQ(a.segs_out, 700u);
    EXPECT_EQ(a.segs_in, 650u);
    EXPECT_EQ(a.bytes_retrans, 12345u);
    const TcpSocket& b = out[1];
    EXPECT_EQ(b.family, AF_INET6);
    EXPECT_EQ(address(b, b.local), "2001:db8::1");
    EXPECT_EQ(address(b, b.remote), "::ffff:192.0.2.7");
    EXPECT_EQ(b.local_port, 51000);
    EXPECT_EQ(b.remote_port, 8443);
    EXPECT_EQ(b.cookie, 0xfedcba9876543210ULL);
    EXPECT_EQ(b.uid, 4294967294u);
}

// Sizes of tcp_info that kernels have sent, and cuts inside a field.
struct InfoCase {
    const char* name;
    size_t length;
    // The expected has_info, has_segs and has_bytes_retrans, in that order.
    bool info, segs, bytes;
};

TEST(SocketMessage, ATcpInfoGivesOnlyTheFieldsItsLengthHolds) {
    // Each value is the offset just past a field, 4 bytes for the 32-bit ones and 8 for
    // bytes_retrans. A field counts as sent only when the length reaches its end.
    const size_t rtt_end = offsetof(tcp_info, tcpi_rtt) + 4;
    const size_t retrans_end = offsetof(tcp_info, tcpi_total_retrans) + 4;
    // segs_in lies right behind segs_out, so its end covers both. Cutting 2 bytes off leaves
    // segs_out whole, yet the pair is taken together and both are expected to read 0.
    const size_t segs_end = offsetof(tcp_info, tcpi_segs_in) + 4;
    const size_t bytes_end = offsetof(tcp_info, tcpi_bytes_retrans) + 8;
    const InfoCase cases[] = {
        {"none_at_all", 0, false, false, false},
        {"cut_inside_total_retrans", retrans_end - 1, false, false, false},
        {"up_to_total_retrans", retrans_end, true, false, false},
        {"cut_inside_segs_in", segs_end - 2, true, false, false},
        {"up_to_the_segments", segs_end, true, true, false},
        {"cut_inside_bytes_retrans", bytes_end - 4, true, true, false},
        {"up_to_bytes_retrans", bytes_end, true, true, true},
        {"a_newer_kernels_longer_one", sizeof(tcp_info) + 24, true, true, true},
    };
    for (const InfoCase& c : cases) {
        Made m;
        m.info_length = c.length;
        Wire w;
        w.socket(seq, m);
        std::vector<TcpSocket> out;
        std::string error;
        ASSERT_EQ(parse_dump_replies(w.bytes.data(), w.bytes.size(), seq, out, 10, error),
                  DumpStep::More)
            << c.name << ": " << error;
        ASSERT_EQ(out.size(), 1u) << c.name;
        const TcpSocket& s = out[0];
        // The length as received is kept even when it is 0 or longer than the struct known here.
        EXPECT_EQ(s.info_length, c.length) << c.name;
        EXPECT_EQ(s.has_info, c.info) << c.name;
        EXPECT_EQ(s.total_retrans, c.info ? 9u : 0u) << c.name;
        // It comes before total_retrans.
        EXPECT_EQ(s.rtt_us, c.length >= rtt_end ? 2500u : 0u) << c.name;
        EXPECT_EQ(s.has_segs, c.segs) << c.name;
        EXPECT_EQ(s.segs_out, c.segs ? 700u : 0u) << c.name;
        EXPECT_EQ(s.segs_in, c.segs ? 650u : 0u) << c.name;
        EXPECT_EQ(s.has_bytes_retrans, c.bytes) << c.name;
        EXPECT_EQ(s.bytes_retrans, c.bytes ? 12345u : 0u) << c.name;
    }
    Made bare;
    // Unlike the zero-length case above, the message now has no tcp_info attribute at all.
    bare.with_info = false;
    Wire w;
    w.socket(seq, bare);
    std::vector<TcpSocket> out;
    std::string error;
    parse_dump_replies(w.bytes.data(), w.bytes.size(), seq, out, 10, error);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_FALSE(out[0].has_info);  // a socket in TIME_WAIT has none
}

TEST(RecordedMessages, ALoopbackDumpAndTheCloseOfItsClient) {
    // Recorded from a kernel: a listener on 5001, a client from 40000 that
    // sent five bytes, the accepted socket; then the client's close.
    const std::vector<uint8_t> dump = fixture("sockdiag_dump_loopback");
    // Stops here when the fixture could not be read, since that too comes back as an empty vector.
    ASSERT_FALSE(dump.empty());
    std::vector<TcpSocket> out;
    std::string error;
    // The recording was made with sequence number 1, not the seq of the built messages.
    ASSERT_EQ(parse_dump_replies(dump.data(), dump.size(), 1, out, 10, error), DumpStep::Done)
        << error;
    ASSERT_EQ(out.size(), 3u);
    // Will point into out, so out must not change while client is in use; the closings below go
    // into a vector of their own.
    const TcpSocket* client = nullptr;
    for (const TcpSocket& s : out) {
        EXPECT_EQ(address(s, s.local), "127.0.0.1");
        EXPECT_TRUE(s.has_info && s.has_segs && s.has_bytes_retrans);
        if (s.local_port == 40000) client = &s;
    }
    EXPECT_EQ(out[0].state, 10);  // the listener
    EXPECT_EQ(out[0].local_port, 5001);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->remote_port, 5001);
    EXPECT_EQ(client->state, 1);
    EXPECT_GE(client->segs_out, 3u);  // the handshake's ACK and the data

    const std::vector<uint8_t> closing = fixture("sockdiag_closed_loopback");
    std::vector<TcpSocket> closed;
    ASSERT_TRUE(parse_closed_sockets(closing.data(), closing.size(), closed, error)) << error;
    ASSERT_EQ(closed.size(), 1u);
    // The cookie is what ties a closing to the socket seen earlier in the dump.
    EXPECT_EQ(closed[0].cookie, client->cookie);
    EXPECT_EQ(closed[0].state, 7);  // TCP_CLOSE
    EXPECT_TRUE(closed[0].has_info);
    // The segment count only grows, so the final figure cannot be below the one in the dump.
    EXPECT_GE(closed[0].segs_out, client->segs_out);

    // The same close, cut: the reason, and nothing taken from the cut part.
    closed.clear();
    error.clear();
    EXPECT_FALSE(parse_closed_sockets(closing.data(), closing.size() - 50, closed, error));
    EXPECT_TRUE(closed.empty());
    EXPECT_NE(error.find("netlink message of"), std::string::npos) << error;
}

// An error message fails a dump but not a feed buffer: the error and end messages are passed over
// and the socket between them is kept. The parser takes no sequence number, as these messages
// answer no request.
TEST(RecordedMessages, CloseFeedBuffersSkipWhatIsNotASocket) {
    Wire w;
    w.error(0, -ENOBUFS);
    w.socket(0, Made{});
    w.done(0);
    std::vector<TcpSocket> closed;
    std::string error;
    EXPECT_TRUE(parse_closed_sockets(w.bytes.data(), w.bytes.size(), closed, error)) << error;
    EXPECT_EQ(closed.size(), 1u);
}

// The real dump and close feed, on this machine's own loopback.
struct Pair {
    // A value of -1 marks a descriptor that is not open. The destructor closes whatever was
    // opened, so a Pair must be passed by reference: a copy would close the same descriptors
    // twice.
    int listener = -1, client = -1, server = -1;
    uint16_t port = 0;
    ~Pair() {
        // The client goes first, which makes it the side that starts the closing.
        for (int fd : {client, server, listener})
            if (fd >= 0) close(fd);
    }
};

// On failure the sockets opened so far stay in p, and its destructor closes them.
bool connect_pair(Pair& p) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    p.listener = socket(AF_INET, SOCK_STREAM, 0);
    // The address asks for port 0, so the kernel picks a free one at bind. getsockname then writes
    // that port back into addr, which is why the same addr can be used for connect.
    if (bind(p.listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(p.listener, 4) != 0 ||
        getsockname(p.listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return false;
    p.port = ntohs(addr.sin_port);
    p.client = socket(AF_INET, SOCK_STREAM, 0);
    // One thread is enough: the kernel completes the handshake from the listen queue, so connect
    // returns before accept is called.
    if (connect(p.client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
    p.server = accept(p.listener, nullptr, nullptr);
    return p.server >= 0;
}

// Ports are in host order. Both are needed because the server's end has the same two swapped, and
// the listener shares the server's port. The pointer leads into d and lasts only until d changes.
const TcpSocket* find(const TcpDump& d, uint16_t local, uint16_t remote) {
    for (const TcpSocket& s : d.sockets)
        if (s.family == AF_INET && s.local_port == local && s.remote_port == remote) return &s;
    return nullptr;
}

TEST(LiveDump, FindsThisProcesssConnectionWithItsOwner) {
    Pair p;
    ASSERT_TRUE(connect_pair(p));
    sockaddr_in mine{};
    socklen_t len = sizeof mine;
    ASSERT_EQ(getsockname(p.client, reinterpret_cast<sockaddr*>(&mine), &len), 0);
    TcpDump d;
    std::string error;
    ASSERT_TRUE(dump_tcp_sockets(d, error)) << error;
    const TcpSocket* s = find(d, ntohs(mine.sin_port), p.port);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->uid, geteuid());
    EXPECT_TRUE(s->has_info);
    EXPECT_NE(s->cookie, 0u);
    EXPECT_FALSE(d.stopped_at_limit);

    // A limit below what there is stops there, and says so.
    ASSERT_TRUE(dump_tcp_sockets(d, error, 2)) << error;
    // The listener, client and server are still open, so there are at least three sockets to pass
    // a limit of 2. As d already held the first dump, exactly 2 also shows that a new dump
    // replaces the old one.
    EXPECT_EQ(d.sockets.size(), 2u);
    EXPECT_TRUE(d.stopped_at_limit);
}

TEST(LiveDump, TheCloseFeedGivesTheFinalInfoOfAClosedConnection) {
    TcpCloseFeed feed;
    // Opened before the connection exists, as a multicast group delivers only what is sent after
    // joining.
    open_close_feed(feed);
    if (feed.state == TcpCloseFeed::Cannot) {
        EXPECT_FALSE(feed.reason.empty());
        GTEST_SKIP() << "without the socket-destroy group: " << feed.reason;
    }
    ASSERT_EQ(feed.state, TcpCloseFeed::Open);
    // Kept outside the block below, because the Pair must be destroyed at its end to cause the
    // closing, and the dump goes with it.
    uint64_t cookie = 0;
    uint16_t client_port = 0, port = 0;
    {
        Pair p;
        ASSERT_TRUE(connect_pair(p));
        port = p.port;
        sockaddr_in mine{};
        socklen_t len = sizeof mine;
        ASSERT_EQ(getsockname(p.client, reinterpret_cast<sockaddr*>(&mine), &len), 0);
        client_port = ntohs(mine.sin_port);
        TcpDump d;
        std::string error;
        ASSERT_TRUE(dump_tcp_sockets(d, error)) << error;
        const TcpSocket* s = find(d, client_port, port);
        ASSERT_NE(s, nullptr);
        cookie = s->cookie;
    }
    // The kernel sends it from a work queue: wait for it, generously.
    bool seen = false;
    std::vector<TcpSocket> closed;
    std::string error;
    // At most 500 waits of 10 ms, about five seconds. The vector is not cleared between rounds, so
    // each round looks through everything collected so far.
    for (int i = 0; i < 500 && !seen; ++i) {
        ASSERT_TRUE(drain_close_feed(feed, closed, error)) << error;
        for (const TcpSocket& s : closed)
            seen = seen || (s.cookie == cookie && s.local_port == client_port && s.has_info);
        if (!seen) usleep(10 * 1000);
    }
    EXPECT_TRUE(seen);
    close_close_feed(feed);
    EXPECT_EQ(feed.state, TcpCloseFeed::Closed);
    EXPECT_EQ(feed.fd, -1);
}

// A loopback pair over either family; false with errno set when it cannot.
bool connect_pair_over(Pair& p, int family) {
    // Large enough and suitably aligned for either family's address; len then tells the calls how
    // much of it is used.
    sockaddr_storage addr{};
    socklen_t len = 0;
    if (family == AF_INET6) {
        auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
        a6->sin6_family = AF_INET6;
        a6->sin6_addr = in6addr_loopback;
        len = sizeof *a6;
    } else {
        auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
        a4->sin_family = AF_INET;
        a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof *a4;
    }
    auto* at = reinterpret_cast<sockaddr*>(&addr);
    p.listener = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The checks stop at the first call that fails, so errno still belongs to that call when the
    // caller reads it.
    if (p.listener < 0 || bind(p.listener, at, len) != 0 || listen(p.listener, 4) != 0 ||
        getsockname(p.listener, at, &len) != 0)
        return false;
    p.port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                                      : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    p.client = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (p.client < 0 || connect(p.client, at, len) != 0) return false;
    p.server = accept(p.listener, nullptr, nullptr);
    return p.server >= 0;
}

// Gives the port in host order, or 0 on failure, which no bound socket has.
uint16_t local_port(int fd) {
    sockaddr_storage mine{};
    socklen_t len = sizeof mine;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &len) != 0) return 0;
    return ntohs(mine.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&mine)->sin6_port
                                            : reinterpret_cast<sockaddr_in*>(&mine)->sin_port);
}

TEST(LiveDump, TheCloseFeedReportsClosingsOfBothFamilies) {
    TcpCloseFeed feed;
    open_close_feed(feed);
    if (feed.state == TcpCloseFeed::Cannot) GTEST_SKIP() << feed.reason;
    ASSERT_EQ(feed.state, TcpCloseFeed::Open);
    struct Closing {
        int family;
        uint16_t client_port = 0, server_port = 0;
        bool seen = false;
    };
    std::vector<Closing> closings = {{AF_INET}, {AF_INET6}};
    // The Pair lives for one pass, so each connection closes at the end of its pass, after its
    // ports have been noted.
    for (Closing& c : closings) {
        Pair p;
        if (!connect_pair_over(p, c.family)) {
            // Lacking IPv6 is a trait of the machine and skips the test; any other error, or any
            // error over IPv4, fails it. errno is read while p is alive, before its destructor can
            // overwrite it.
            if (c.family == AF_INET6 && (errno == EAFNOSUPPORT || errno == EADDRNOTAVAIL))
                GTEST_SKIP() << "no IPv6 loopback: " << std::strerror(errno);
            FAIL() << "cannot connect over family " << c.family << ": " << std::strerror(errno);
        }
        c.client_port = local_port(p.client);
        c.server_port = p.port;
    }
    std::vector<TcpSocket> closed;
    std::string error;
    auto all_seen = [&] {
        // A failed drain returns true merely to end the waiting; the checks on error and seen
        // afterwards then report it.
        if (!drain_close_feed(feed, closed, error)) return true;
        for (const TcpSocket& s : closed)
            for (Closing& c : closings)
                c.seen = c.seen || (s.family == c.family && s.local_port == c.client_port &&
                                    s.remote_port == c.server_port && s.has_info);
        // The seen flags stay set once matched, so sockets already looked at need not be kept.
        closed.clear();
        return std::all_of(closings.begin(), closings.end(),
                           [](const Closing& c) { return c.seen; });
    };
    EXPECT_TRUE(testenv::wait_until(all_seen));
    EXPECT_EQ(error, "");
    EXPECT_TRUE(closings[0].seen) << "the IPv4 connection's close";
    EXPECT_TRUE(closings[1].seen) << "the IPv6 connection's close";
    close_close_feed(feed);
}

TEST(LiveDump, AnOverflowingCloseFeedSaysClosingsWereMissed) {
    TcpCloseFeed feed;
    open_close_feed(feed);
    if (feed.state == TcpCloseFeed::Cannot)
        GTEST_SKIP() << "without the socket-destroy group: " << feed.reason;
    // The smallest queue the kernel allows holds a few closings at most.
    const int tiny = 1;
    ASSERT_EQ(setsockopt(feed.fd, SOL_SOCKET, SO_RCVBUF, &tiny, sizeof tiny), 0);
    // Each pass opens and closes a connection, and nothing drains the feed meanwhile, so the
    // closings pile up in the tiny queue until some are dropped.
    for (int i = 0; i < 40; ++i) {
        Pair p;
        ASSERT_TRUE(connect_pair(p));
    }
    std::vector<TcpSocket> closed;
    std::string error;
    for (int i = 0; i < 500 && !feed.missed; ++i) {
        // A loss is no failure: the drain must still return true and only set missed.
        ASSERT_TRUE(drain_close_feed(feed, closed, error)) << error;
        if (!feed.missed) usleep(10 * 1000);
    }
    EXPECT_TRUE(feed.missed);
    EXPECT_EQ(feed.state, TcpCloseFeed::Open) << "the feed goes on after a loss";
    close_close_feed(feed);
}

// A seccomp filter that answers socket(AF_NETLINK, ...) with EPERM, as a
// sandbox might.
bool forbid_netlink() {
    // The jump counts are instructions to skip when the comparison fails: 3 from the call number
    // and 1 from the family both land on the final ALLOW. Only socket with AF_NETLINK as its first
    // argument falls through to the EPERM answer.
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_NETLINK, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
    // The no-new-privileges flag must come first, as the kernel refuses a filter from an
    // unprivileged process without it. A filter cannot be taken off again, so this belongs in a
    // process that is about to end.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Runs in a child because the filter would otherwise deny netlink to every later test in this
// process. The exit code tells the outcomes apart: 2 when no filter could be set, 3 when the
// report was not fully written, 0 when it was.
TEST(LiveDump, WithoutNetlinkBothSayWhyInOneLine) {
    const testenv::ChildReport child = testenv::run_in_child([](int out) {
        // Anything printed would land among the results and spoil them.
        dup2(out, 1);
        dup2(out, 2);
        if (!forbid_netlink()) return 2;
        TcpDump d;
        std::string error;
        const bool dumped = dump_tcp_sockets(d, error);
        TcpCloseFeed feed;
        open_close_feed(feed);
        // Four lines: the dump's result, its error, the feed's state and its reason. The parent
        // compares the whole text, so an extra line break in either reason would fail the test.
        const std::string text = std::to_string(dumped) + "\n" + error + "\n" +
                                 std::to_string(feed.state) + "\n" + feed.reason + "\n";
        return write(out, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 3;
    });
    const int raw = child.status;
    const std::string& text = child.text;
    // The exit code means something only after a normal exit, so this is checked before it is
    // read.
    ASSERT_TRUE(WIFEXITED(raw));
    if (WEXITSTATUS(raw) == 2) GTEST_SKIP() << "without a seccomp filter: none could be set";
    ASSERT_EQ(WEXITSTATUS(raw), 0);
    EXPECT_EQ(text, "0\ncannot open a sock_diag socket: Operation not permitted\n" +
                        std::to_string(TcpCloseFeed::Cannot) +
                        "\ncannot open a sock_diag socket: Operation not permitted\n");
}

}  // namespace

#include "readers/tcp_sockets.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace {

// The kernel fills at most 32 KiB per read of a dump; a larger buffer lets a
// message that would not fit show up as cut rather than be lost unseen.
constexpr size_t receive_size = 64 * 1024;

size_t align4(size_t n) {
    return (n + 3) & ~size_t{3};
}

// One netlink message of a received buffer. The buffer may be anything, so
// every read goes through memcpy and is checked against what is left.
struct Message {
    nlmsghdr header;
    const uint8_t* payload;
    size_t payload_size;
};

struct Walk {
    const uint8_t* at;
    size_t left;
    bool cut = false;

    // False at the end, and false with `cut` and `error` set for a cut message.
    bool next(Message& m, std::string& error) {
        if (left == 0) return false;
        if (left < sizeof(nlmsghdr)) {
            error = "netlink message header cut short";
            cut = true;
            return false;
        }
        std::memcpy(&m.header, at, sizeof m.header);
        const size_t length = m.header.nlmsg_len;
        if (length < NLMSG_HDRLEN || length > left) {
            error = "netlink message of " + std::to_string(length) + " bytes in " +
                    std::to_string(left) + " left";
            cut = true;
            return false;
        }
        m.payload = at + NLMSG_HDRLEN;
        m.payload_size = length - NLMSG_HDRLEN;
        const size_t step = align4(length) < left ? align4(length) : left;
        at += step;
        left -= step;
        return true;
    }
};

template <typename T>
bool field_in(size_t info_length, size_t offset, T& out, const uint8_t* info) {
    if (offset + sizeof(T) > info_length) return false;
    std::memcpy(&out, info + offset, sizeof(T));
    return true;
}

// A socket message: inet_diag_msg, then its attributes. False with a reason
// for a malformed one; `keep` false for one of a family not read here.
bool parse_socket(const Message& m, TcpSocket& s, bool& keep, std::string& error) {
    keep = false;
    inet_diag_msg msg;
    if (m.payload_size < sizeof msg) {
        error = "socket message of " + std::to_string(m.payload_size) + " bytes, too short";
        return false;
    }
    std::memcpy(&msg, m.payload, sizeof msg);
    if (msg.idiag_family != AF_INET && msg.idiag_family != AF_INET6) return true;

    s = TcpSocket{};
    s.family = msg.idiag_family;
    s.cookie = uint64_t{msg.id.idiag_cookie[0]} | uint64_t{msg.id.idiag_cookie[1]} << 32;
    const size_t address_size = s.family == AF_INET ? 4 : 16;
    std::memcpy(s.local, msg.id.idiag_src, address_size);
    std::memcpy(s.remote, msg.id.idiag_dst, address_size);
    s.local_port = ntohs(msg.id.idiag_sport);
    s.remote_port = ntohs(msg.id.idiag_dport);
    s.uid = msg.idiag_uid;
    s.inode = msg.idiag_inode;
    s.state = msg.idiag_state;

    const uint8_t* at = m.payload + align4(sizeof msg);
    size_t left = m.payload_size > align4(sizeof msg) ? m.payload_size - align4(sizeof msg) : 0;
    while (left >= sizeof(nlattr)) {
        nlattr attr;
        std::memcpy(&attr, at, sizeof attr);
        if (attr.nla_len < sizeof attr || attr.nla_len > left) {
            error = "socket attribute of " + std::to_string(attr.nla_len) + " bytes in " +
                    std::to_string(left) + " left";
            return false;
        }
        if ((attr.nla_type & NLA_TYPE_MASK) == INET_DIAG_INFO) {
            const uint8_t* info = at + sizeof attr;
            const size_t length = attr.nla_len - sizeof attr;
            s.info_length = static_cast<uint32_t>(length);
            // A forged reply may repeat the attribute: the last one holds,
            // nothing of an earlier one stays behind.
            s.total_retrans = 0;
            s.rtt_us = 0;
            s.segs_out = s.segs_in = 0;
            s.bytes_retrans = 0;
            // What an older, shorter tcp_info lacks is left out, field by field.
            s.has_info =
                field_in(length, offsetof(tcp_info, tcpi_total_retrans), s.total_retrans, info);
            field_in(length, offsetof(tcp_info, tcpi_rtt), s.rtt_us, info);
            s.has_segs = field_in(length, offsetof(tcp_info, tcpi_segs_out), s.segs_out, info) &&
                         field_in(length, offsetof(tcp_info, tcpi_segs_in), s.segs_in, info);
            if (!s.has_segs) s.segs_out = 0;
            s.has_bytes_retrans =
                field_in(length, offsetof(tcp_info, tcpi_bytes_retrans), s.bytes_retrans, info);
        }
        const size_t step = align4(attr.nla_len) < left ? align4(attr.nla_len) : left;
        at += step;
        left -= step;
    }
    keep = true;
    return true;
}

int error_code(const Message& m) {
    int code = 0;
    if (m.payload_size >= sizeof code) std::memcpy(&code, m.payload, sizeof code);
    return code;
}

// The kernel sends negative errno values; a forged message may send any int.
std::string code_text(int code) {
    const long long n = code < 0 ? -static_cast<long long>(code) : code;
    if (n > 4095) return "error " + std::to_string(code);
    return std::strerror(static_cast<int>(n));
}

}  // namespace

DumpStep parse_dump_replies(const void* data, size_t size, uint32_t seq,
                            std::vector<TcpSocket>& out, size_t limit, std::string& error) {
    Walk walk{static_cast<const uint8_t*>(data), size};
    Message m;
    while (walk.next(m, error)) {
        if (m.header.nlmsg_seq != seq) continue;
        switch (m.header.nlmsg_type) {
            case NLMSG_DONE:
                // Since Linux 4.x the end of a dump carries its status.
                if (error_code(m) < 0) {
                    error = "sock_diag dump ended with an error: " + code_text(error_code(m));
                    return DumpStep::Failed;
                }
                return DumpStep::Done;
            case NLMSG_ERROR:
                if (m.payload_size < sizeof(int)) {
                    error = "netlink error message cut short";
                    return DumpStep::Failed;
                }
                if (error_code(m) == 0) continue;  // an acknowledgement
                error = "sock_diag: " + code_text(error_code(m));
                return DumpStep::Failed;
            case SOCK_DIAG_BY_FAMILY: {
                if (out.size() >= limit) return DumpStep::Full;
                TcpSocket s;
                bool keep = false;
                if (!parse_socket(m, s, keep, error)) return DumpStep::Failed;
                if (keep) out.push_back(s);
                break;
            }
            default:
                break;
        }
    }
    return walk.cut ? DumpStep::Failed : DumpStep::More;
}

bool parse_closed_sockets(const void* data, size_t size, std::vector<TcpSocket>& out,
                          std::string& error) {
    Walk walk{static_cast<const uint8_t*>(data), size};
    Message m;
    while (walk.next(m, error)) {
        if (m.header.nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
        TcpSocket s;
        bool keep = false;
        if (!parse_socket(m, s, keep, error)) return false;
        if (keep) out.push_back(s);
    }
    return !walk.cut;
}

namespace {

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

std::string socket_failure(int code) {
    if (code == EPROTONOSUPPORT || code == EAFNOSUPPORT)
        return "this kernel has no sock_diag (" + code_text(code) + ")";
    return "cannot open a sock_diag socket: " + code_text(code);
}

// One read; -1 with the errno value in `code`, or 0 there for a message cut
// to fit the buffer.
ssize_t receive(int fd, uint8_t* buffer, int flags, int& code) {
    iovec io{buffer, receive_size};
    msghdr msg{};
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    for (;;) {
        const ssize_t n = recvmsg(fd, &msg, flags);
        if (n < 0 && errno == EINTR) continue;
        code = n < 0 ? errno : 0;
        if (n >= 0 && (msg.msg_flags & MSG_TRUNC)) return -1;
        return n;
    }
}

std::string receive_failure(int code) {
    if (code == 0)
        return "sock_diag message longer than " + std::to_string(receive_size) + " bytes";
    // The wait is short: a dump is answered at once, and the window must not
    // hang on one that is not.
    if (code == EAGAIN || code == EWOULDBLOCK) return "sock_diag gave no answer";
    return "sock_diag read failed: " + code_text(code);
}

bool request_dump(int fd, uint8_t family, uint32_t seq, std::string& error) {
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    message.header.nlmsg_seq = seq;
    message.request.sdiag_family = family;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    message.request.idiag_ext = 1 << (INET_DIAG_INFO - 1);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    for (;;) {
        const ssize_t n = sendto(fd, &message, sizeof message, 0,
                                 reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
        if (n == static_cast<ssize_t>(sizeof message)) return true;
        if (n < 0 && errno == EINTR) continue;
        error = "cannot ask sock_diag for a dump: " + code_text(n < 0 ? errno : EIO);
        return false;
    }
}

}  // namespace

bool dump_tcp_sockets(TcpDump& out, std::string& error, size_t limit) {
    // A socket of its own for each dump: one stopped at the limit is dropped
    // with it, instead of being read to its end.
    Fd fd(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (fd.get() < 0) {
        out.sockets.clear();
        out.stopped_at_limit = false;
        error = socket_failure(errno);
        return false;
    }
    return dump_tcp_sockets_with(fd.get(), out, error, limit);
}

bool dump_tcp_sockets_with(int fd, TcpDump& out, std::string& error, size_t limit) {
    out.sockets.clear();
    out.stopped_at_limit = false;
    timeval wait{0, 500 * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    static thread_local std::vector<uint8_t> buffer(receive_size);
    uint32_t seq = 0;
    for (uint8_t family : {uint8_t{AF_INET}, uint8_t{AF_INET6}}) {
        ++seq;
        if (!request_dump(fd, family, seq, error)) return false;
        for (;;) {
            int code = 0;
            const ssize_t n = receive(fd, buffer.data(), 0, code);
            if (n < 0) {
                error = receive_failure(code);
                return false;
            }
            if (n == 0) {
                error = "sock_diag closed the dump";
                return false;
            }
            std::string why;
            const DumpStep step = parse_dump_replies(buffer.data(), static_cast<size_t>(n), seq,
                                                     out.sockets, limit, why);
            if (step == DumpStep::More) continue;
            if (step == DumpStep::Done) break;
            if (step == DumpStep::Full) {
                out.stopped_at_limit = true;
                return true;
            }
            // A kernel built without IPv6 has no such family to dump.
            if (family == AF_INET6 && why == "sock_diag: " + code_text(ENOENT)) break;
            error = why;
            return false;
        }
    }
    return true;
}

void open_close_feed(TcpCloseFeed& feed) {
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_SOCK_DIAG);
    if (fd < 0) {
        close_close_feed(feed);
        feed.state = TcpCloseFeed::Cannot;
        feed.reason = socket_failure(errno);
        return;
    }
    open_close_feed_with(feed, fd);
}

void open_close_feed_with(TcpCloseFeed& feed, int fd) {
    close_close_feed(feed);
    sockaddr_nl self{};
    self.nl_family = AF_NETLINK;
    if (bind(fd, reinterpret_cast<const sockaddr*>(&self), sizeof self) != 0) {
        feed.state = TcpCloseFeed::Cannot;
        feed.reason = "cannot bind a sock_diag socket: " + code_text(errno);
        close(fd);
        return;
    }
    for (int group : {SKNLGRP_INET_TCP_DESTROY, SKNLGRP_INET6_TCP_DESTROY}) {
        if (setsockopt(fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof group) != 0) {
            feed.state = TcpCloseFeed::Cannot;
            feed.reason = "the kernel does not tell this user of closing connections (" +
                          code_text(errno) + ")";
            close(fd);
            return;
        }
    }
    // Closings come in bursts between two samples: room for many of them. The
    // forced size needs privileges; the plain one is capped by the system.
    const int room = 8 << 20;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    feed.fd = fd;
    feed.state = TcpCloseFeed::Open;
    feed.reason.clear();
    feed.missed = false;
}

bool drain_close_feed(TcpCloseFeed& feed, std::vector<TcpSocket>& closed, std::string& error,
                      size_t limit) {
    if (feed.state != TcpCloseFeed::Open) return true;
    static thread_local std::vector<uint8_t> buffer(receive_size);
    const size_t start = closed.size();
    while (closed.size() - start < limit) {
        int code = 0;
        const ssize_t n = receive(feed.fd, buffer.data(), MSG_DONTWAIT, code);
        if (n < 0 && (code == EAGAIN || code == EWOULDBLOCK)) return true;  // all read
        if (n < 0 && code == ENOBUFS) {
            feed.missed = true;
            continue;
        }
        if (n < 0) {
            error = receive_failure(code);
            return false;
        }
        if (!parse_closed_sockets(buffer.data(), static_cast<size_t>(n), closed, error))
            return false;
    }
    return true;
}

void close_close_feed(TcpCloseFeed& feed) {
    if (feed.fd >= 0) close(feed.fd);
    feed = TcpCloseFeed{};
}

// Every TCP socket of the machine with its tcp_info, through sock_diag
// netlink dumps, and the final tcp_info of connections as they close. The
// parsers take the bytes of received netlink messages so recorded or made-up
// messages can stand in for the kernel; the dump and the close feed do the
// socket work around them. Nothing here needs privileges except, on some
// kernels, the close feed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// What one dump reads at most, both families together.
constexpr size_t tcp_dump_limit = 100000;

struct TcpSocket {
    uint64_t cookie = 0;  // the kernel's id of the socket, never reused until reboot
    int family = 0;       // AF_INET or AF_INET6
    uint8_t local[16] = {}, remote[16] = {};  // network order; IPv4 in the first 4 bytes
    uint16_t local_port = 0, remote_port = 0;
    uint32_t uid = 0;
    uint64_t inode = 0;  // of the socket's file, as in /proc/PID/fd; 0 for one without
    uint8_t state = 0;   // TCP_ESTABLISHED, TCP_LISTEN, ... of <netinet/tcp.h>

    // From tcp_info. An older kernel sends a shorter one: fields past its end
    // stay 0 and their flag false.
    bool has_info = false;
    uint32_t info_length = 0;
    uint32_t total_retrans = 0;  // tcpi_total_retrans: segments retransmitted
    uint32_t rtt_us = 0;         // tcpi_rtt: smoothed round-trip time
    bool has_segs = false;
    uint32_t segs_out = 0, segs_in = 0;  // tcpi_segs_out, tcpi_segs_in
    bool has_bytes_retrans = false;
    uint64_t bytes_retrans = 0;  // tcpi_bytes_retrans
};

enum class DumpStep { More, Done, Full, Failed };

// One received buffer of a dump's replies. Sockets are appended to `out`
// until it holds `limit`; messages of another sequence number are left
// alone. More: the dump goes on in the next buffer; Done: it ended;
// Full: `out` reached the limit; Failed: `error` says why in one line (an
// error message, a dump that ended with an error, a truncated message).
DumpStep parse_dump_replies(const void* data, size_t size, uint32_t seq,
                            std::vector<TcpSocket>& out, size_t limit, std::string& error);

// One received buffer of the close feed: every socket message in it is a
// connection that just closed. False with a reason for a malformed buffer;
// the sockets before the fault are kept.
bool parse_closed_sockets(const void* data, size_t size, std::vector<TcpSocket>& out,
                          std::string& error);

struct TcpDump {
    std::vector<TcpSocket> sockets;
    bool stopped_at_limit = false;  // more sockets exist than were read
};

// Dumps the IPv4 and then the IPv6 TCP sockets of this network namespace,
// in all states, with their tcp_info. False with a reason when sock_diag is
// not to be had (an old kernel, a seccomp filter) or the dump failed; what
// was read before a failure stays in `out`.
bool dump_tcp_sockets(TcpDump& out, std::string& error, size_t limit = tcp_dump_limit);
// The same through a NETLINK_SOCK_DIAG socket the caller made (in another
// namespace, say) and closes. Give each dump a new one: a dump stopped at
// the limit leaves its rest unread in the socket.
bool dump_tcp_sockets_with(int fd, TcpDump& out, std::string& error, size_t limit = tcp_dump_limit);

// The kernel's broadcast of closing TCP connections (IPv4 and IPv6).
struct TcpCloseFeed {
    enum State { Closed, Open, Cannot };
    State state = Closed;
    int fd = -1;
    std::string reason;   // why not, when Cannot
    bool missed = false;  // the kernel dropped closings: the socket's queue was full
};

// Subscribes to both groups; Cannot with the reason when the kernel refuses.
void open_close_feed(TcpCloseFeed& feed);
// The same with a NETLINK_SOCK_DIAG socket the caller made non-blocking;
// the feed owns it from here, closing it also where it cannot be used.
void open_close_feed_with(TcpCloseFeed& feed, int fd);
// Everything that arrived, without waiting; at most `limit` sockets a call.
// False (the feed left Open) with a reason when a read failed.
bool drain_close_feed(TcpCloseFeed& feed, std::vector<TcpSocket>& closed, std::string& error,
                      size_t limit = tcp_dump_limit);
void close_close_feed(TcpCloseFeed& feed);

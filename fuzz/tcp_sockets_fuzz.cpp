// sock_diag parsers and the endpoint model: any buffer ends the dump in one
// of its four ways within the limit, fields past a short tcp_info stay 0,
// and the model's table stays sorted and bounded.
#include <linux/tcp.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "readers/socket_retransmits.h"
#include "readers/tcp_sockets.h"

namespace {

void check(const TcpSocket& s) {
    if (s.has_info != (s.info_length >= offsetof(tcp_info, tcpi_total_retrans) + 4)) abort();
    if (!s.has_info && s.total_retrans != 0) abort();
    if (!s.has_segs && (s.segs_out != 0 || s.segs_in != 0)) abort();
    if (!s.has_bytes_retrans && s.bytes_retrans != 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The recorded seeds are of sequence number 1.
    const size_t limit = 1 + size % 8;
    std::vector<TcpSocket> dumped;
    std::string error;
    const DumpStep step = parse_dump_replies(data, size, 1, dumped, limit, error);
    if (dumped.size() > limit) abort();
    if (step == DumpStep::Failed && (error.empty() || error.find('\n') != std::string::npos))
        abort();
    if (step == DumpStep::Full && dumped.size() != limit) abort();

    std::vector<TcpSocket> closed;
    std::string closed_error;
    if (!parse_closed_sockets(data, size, closed, closed_error) && closed_error.empty()) abort();
    for (const std::vector<TcpSocket>* list : {&dumped, &closed})
        for (const TcpSocket& s : *list)
            check(s);

    SocketRetransmits model;
    TcpDump dump;
    dump.sockets = dumped;
    update_socket_retransmits(model, dump, {}, 1.0);
    update_socket_retransmits(model, dump, closed, 2.0);
    if (model.busiest.size() > busiest_endpoints) abort();
    for (size_t i = 1; i < model.busiest.size(); ++i)
        if (model.busiest[i - 1].last_retrans < model.busiest[i].last_retrans) abort();
    return 0;
}

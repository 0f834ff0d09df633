// What an open details window costs per sample: one TcpExt read, one
// sock_diag dump of 10, 1,000 or 10,000 sockets (opened here on loopback)
// with its parse, the endpoint model's update, and an idle close feed.
// As root it runs in a network namespace of its own, so the sockets dumped
// are just its own; elsewhere the machine's other sockets come along, and
// the "sockets" counter says how many were read.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/details_window.h"
#include "readers/socket_retransmits.h"
#include "readers/tcp_causes.h"
#include "readers/tcp_sockets.h"

namespace {

// Established pairs on one loopback listener: two sockets each.
struct Loopback {
    int listener = -1;
    std::vector<int> fds;

    // Reset, not closed: TIME_WAIT sockets would stay in the next dumps.
    void close_all() {
        const linger reset{1, 0};
        for (int fd : fds) {
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            close(fd);
        }
        fds.clear();
        if (listener >= 0) close(listener);
        listener = -1;
    }

    bool open(int sockets, std::string& error) {
        close_all();
        rlimit files{};
        getrlimit(RLIMIT_NOFILE, &files);
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
        if (files.rlim_cur < static_cast<rlim_t>(sockets + 64)) {
            error = "too few file descriptors for " + std::to_string(sockets) + " sockets";
            return false;
        }
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            listen(listener, 128) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            error = std::string("listener: ") + std::strerror(errno);
            return false;
        }
        for (int i = 0; i < sockets / 2; ++i) {
            const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (client < 0 || connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr)) {
                error = std::string("connect: ") + std::strerror(errno);
                return false;
            }
            fds.push_back(client);
            const int server = accept(listener, nullptr, nullptr);
            if (server < 0) {
                error = std::string("accept: ") + std::strerror(errno);
                return false;
            }
            fds.push_back(server);
        }
        return true;
    }
};

Loopback loopback;
int opened = -1;

bool sockets_open(benchmark::State& state) {
    const int wanted = static_cast<int>(state.range(0));
    if (opened == wanted) return true;
    std::string error;
    if (!loopback.open(wanted, error)) {
        state.SkipWithError(error.c_str());
        opened = -1;
        return false;
    }
    opened = wanted;
    return true;
}

void BM_DumpAndParse(benchmark::State& state) {
    if (!sockets_open(state)) return;
    TcpDump dump;
    std::string error;
    for (auto _ : state) {
        if (!dump_tcp_sockets(dump, error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        benchmark::DoNotOptimize(dump.sockets.data());
    }
    state.counters["sockets"] = static_cast<double>(dump.sockets.size());
}
BENCHMARK(BM_DumpAndParse)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// The who table's whole sample: the close feed drained, the dump, the model.
void BM_DumpParseAndModel(benchmark::State& state) {
    if (!sockets_open(state)) return;
    TcpCloseFeed feed;
    open_close_feed(feed);
    TcpDump dump;
    SocketRetransmits model;
    std::vector<TcpSocket> closed;
    std::string error;
    double now = 0;
    for (auto _ : state) {
        closed.clear();
        if (!drain_close_feed(feed, closed, error) || !dump_tcp_sockets(dump, error)) {
            state.SkipWithError(error.c_str());
            break;
        }
        update_socket_retransmits(model, dump, closed, now += 1);
        benchmark::DoNotOptimize(model.busiest.data());
    }
    state.counters["sockets"] = static_cast<double>(dump.sockets.size());
    state.counters["endpoints"] = static_cast<double>(model.endpoints.size());
    close_close_feed(feed);
}
BENCHMARK(BM_DumpParseAndModel)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_NetstatRead(benchmark::State& state) {
    TcpCauseReading r;
    std::string error;
    for (auto _ : state) {
        if (!read_tcp_causes(r, error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        benchmark::DoNotOptimize(r.value);
    }
}
BENCHMARK(BM_NetstatRead)->Unit(benchmark::kMicrosecond);

// The same read, the tracker's step with it.
void BM_NetstatReadAndTrack(benchmark::State& state) {
    TcpCauseReading r;
    TcpCauseTracker t;
    std::string error;
    double now = 0;
    for (auto _ : state) {
        if (!read_tcp_causes(r, error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        track_tcp_causes(t, r, now += 1);
        benchmark::DoNotOptimize(t.total);
    }
}
BENCHMARK(BM_NetstatReadAndTrack)->Unit(benchmark::kMicrosecond);

// What an open details window's worker does per sample: the TcpExt read,
// the close feed, the dump and the model, and the tables made as text.
void BM_DetailsSample(benchmark::State& state) {
    if (!sockets_open(state)) return;
    DetailsData data;
    double now = 0;
    size_t rows = 0;
    for (auto _ : state) {
        sample_details(data, now += 1);
        const DetailsView view = details_view(data);
        rows = view.who_rows.size();
        benchmark::DoNotOptimize(view.why_rows.data());
    }
    if (!data.dump_error.empty()) state.SkipWithError(data.dump_error.c_str());
    state.counters["rows"] = static_cast<double>(rows);
    close_details_data(data);
}
BENCHMARK(BM_DetailsSample)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// What a closed details window adds to each idle second of the event loop.
void BM_ClosedWindowPerSample(benchmark::State& state) {
    for (auto _ : state) {
        follow_main_samples();
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ClosedWindowPerSample);

bool private_namespace() {
    if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) return false;
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq r{};
    std::strcpy(r.ifr_name, "lo");
    const bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &r) == 0 &&
                    (r.ifr_flags |= IFF_UP, ioctl(fd, SIOCSIFFLAGS, &r) == 0);
    if (fd >= 0) close(fd);
    return up;
}

}  // namespace

int main(int argc, char** argv) {
    const bool own = private_namespace();
    std::printf("sockets dumped: %s\n",
                own ? "only the benchmark's (a network namespace of its own)"
                    : "the benchmark's and the machine's others");
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    loopback.close_all();
    return 0;
}

// What reading a fleet's answers costs the client per refresh: seven
// queries (retransmits, sent segments, four causes, the scrape's age),
// each answering one series a host, as Prometheus writes them, for 3, 100
// and 1,000 hosts. The goal at 1,000 hosts is at most 50 ms of CPU for the
// whole refresh: the reading alone, and the seven requests through libcurl
// from a loopback server of the benchmark (the client's thread's CPU only).
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "readers/prometheus_answer.h"
#include "readers/prometheus_client.h"

namespace {

// One query's answer: a vector of one series a host.
std::string fleet_answer(int hosts, int query) {
    std::string body = "{\"status\":\"success\",\"data\":{\"resultType\":\"vector\",\"result\":[";
    // One series comes to a little over 100 characters with four-digit host numbers, so 256 leaves
    // room; snprintf would cut a longer one short and leave the JSON broken.
    char series[256];
    for (int h = 0; h < hosts; ++h) {
        // The values vary by host and query so the parser doesn't read one repeated number: host 2
        // of query 1 gets (14 + 13) % 5000 = 27 and (15838 + 1) % 1000000 = 15839, written
        // "27.015839". The comma goes before each series but the first.
        std::snprintf(series, sizeof series,
                      "%s{\"metric\":{\"instance\":\"host-%04d.fleet.example:9100\",\"job\":"
                      "\"node\"},\"value\":[1799008585.468,\"%d.%06d\"]}",
                      h ? "," : "", h, (h * 7 + query * 13) % 5000, (h * 7919 + query) % 1000000);
        body += series;
    }
    return body + "]}}";
}

// The bodies are built before the timed loop, so only the reading is measured. The series count is
// checked as well as the return value, since an answer read only in part would make the time look
// better than it is.
void BM_ReadFleetRefresh(benchmark::State& state) {
    const int hosts = static_cast<int>(state.range(0));
    std::vector<std::string> bodies;
    size_t bytes = 0;
    for (int q = 0; q < 7; ++q) {
        bodies.push_back(fleet_answer(hosts, q));
        bytes += bodies.back().size();
    }
    PromAnswer answer;
    std::string reason;
    for (auto _ : state) {
        for (const std::string& body : bodies) {
            if (!read_prom_answer(body, 200, answer, reason) ||
                answer.series.size() != static_cast<size_t>(hosts))
                state.SkipWithError(reason.c_str());
            benchmark::DoNotOptimize(answer);
        }
    }
    state.counters["bytes_per_refresh"] = static_cast<double>(bytes);
    state.counters["series_per_refresh"] = 7.0 * hosts;
}
BENCHMARK(BM_ReadFleetRefresh)->Arg(3)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

// Answers "query=qN" with the Nth body, one connection a request.
class Server {
public:
    // Keeps a reference to the bodies, so the caller's vector must outlive the server and stay
    // unchanged while it runs. The thread starts last, when the socket already listens and the url
    // is set.
    explicit Server(const std::vector<std::string>& bodies) : bodies_(bodies) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        // The port is still zero here, so the kernel picks a free one and getsockname reads it
        // back for the url.
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
        listen(fd_, 16);
        url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
        thread_ = std::thread([this] { serve(); });
    }
    ~Server() {
        // The order matters: the flag ends the loop, join waits for it, and only then is the
        // descriptor closed that the thread polls.
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    std::string url;

private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The 50 ms timeout bounds how long an idle thread takes to notice stop_.
            if (poll(&p, 1, 50) <= 0) continue;
            const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::string request;
            char buffer[4096];
            // Headers and form may arrive in separate reads, so it reads on until both the blank
            // line and the query are there.
            while (request.find("query=q") == std::string::npos ||
                   request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = read(c, buffer, sizeof buffer);
                if (n <= 0) break;
                request.append(buffer, static_cast<size_t>(n));
            }
            const size_t at = request.find("query=q");
            // "query=q3" gives 3. A character below '0' wraps to a huge size_t, so the range check
            // on the next line sends it to body 0.
            const size_t q = at == std::string::npos ? 0 : request[at + 7] - '0';
            const std::string& body = bodies_[q < bodies_.size() ? q : 0];
            const std::string reply =
                "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                "Content-Length: " +
                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
            // send may take only part of a large reply. MSG_NOSIGNAL turns a client's early
            // hang-up into an error instead of a SIGPIPE that would end the benchmark.
            for (size_t sent = 0; sent < reply.size();) {
                const ssize_t n = send(c, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<size_t>(n);
            }
            close(c);
        }
    }
    const std::vector<std::string>& bodies_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

void BM_QueryFleetRefresh(benchmark::State& state) {
    const int hosts = static_cast<int>(state.range(0));
    std::vector<std::string> bodies;
    for (int q = 0; q < 7; ++q)
        bodies.push_back(fleet_answer(hosts, q));
    // Declared after the bodies, so it is destroyed first and its thread has ended before they go.
    Server server(bodies);
    PromServer prom;
    prom.url = server.url;
    PromReply reply;
    PromAnswer answer;
    std::string reason;
    for (auto _ : state) {
        // Each name's digit is the index of its body, so seven names must match the seven bodies,
        // and the server reads one digit only.
        for (const char* query : {"q0", "q1", "q2", "q3", "q4", "q5", "q6"}) {
            if (!post_prom_form(prom, "/api/v1/query", {{"query", query}}, reply, reason) ||
                !read_prom_answer(reply.body, reply.http_status, answer, reason) ||
                answer.series.size() != static_cast<size_t>(hosts))
                state.SkipWithError(reason.c_str());
            benchmark::DoNotOptimize(answer);
        }
    }
}
// CPU time is by default that of the benchmark's own thread; MeasureProcessCPUTime would add the
// server's work to it.
BENCHMARK(BM_QueryFleetRefresh)->Arg(3)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

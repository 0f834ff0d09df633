// What a refresh of the fleet window costs its client, for 3, 100 and 1,000
// hosts: the one query through libcurl from a loopback server of the
// benchmark, its answer read, the hosts made and their rows sorted, as the
// worker and the window do it. Counted: the client thread's CPU per
// refresh (goal at 1,000 hosts: at most 50 ms), the bytes received, and
// the resident memory the last refresh's answer, hosts and rows hold
// (goal: the window open costs at most 20 MiB more).
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/fleet_view.h"
#include "readers/prometheus_answer.h"
#include "readers/prometheus_client.h"

namespace {

// The fleet query's answer as Prometheus writes it: per host its
// retransmits, sent segments, four causes and the scrape's age.
std::string fleet_answer(int hosts) {
    std::string body = R"({"status":"success","data":{"resultType":"vector","result":[)";
    char item[256];
    for (int h = 0; h < hosts; ++h) {
        for (const char* m : {"retrans", "out", "fast", "timeouts", "probes", "syn", "age"}) {
            std::snprintf(item, sizeof item,
                          R"(%s{"metric":{"instance":"host-%04d.fleet.example:9100","job":"node",)"
                          R"("m":"%s"},"value":[1799008585.468,"%d.%06d"]})",
                          body.back() == '[' ? "" : ",", h, m, (h * 7) % 5000,
                          (h * 7919) % 1000000);
            body += item;
        }
    }
    return body + "]}}";
}

// Answers every request with one body, a connection each.
struct OneAnswer {
    int fd = -1;
    std::string url, reply;
    std::atomic<bool> stop{false};
    std::thread thread;

    explicit OneAnswer(const std::string& body) {
        reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
        listen(fd, 16);
        url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
        thread = std::thread([this] {
            for (pollfd p{fd, POLLIN, 0}; !stop;) {
                if (poll(&p, 1, 50) <= 0) continue;
                const int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) continue;
                // The request's head and its form, whole before the reply.
                std::string request;
                char buffer[16384];
                for (ssize_t n; (n = read(c, buffer, sizeof buffer)) > 0;) {
                    request.append(buffer, static_cast<size_t>(n));
                    const size_t head = request.find("\r\n\r\n");
                    const size_t length = request.find("Content-Length: ");
                    if (head != std::string::npos && length != std::string::npos &&
                        request.size() >= head + 4 + std::stoul(request.substr(length + 16)))
                        break;
                }
                for (size_t sent = 0; sent < reply.size();) {
                    const ssize_t n =
                        send(c, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
                    if (n <= 0) break;
                    sent += static_cast<size_t>(n);
                }
                close(c);
            }
        });
    }
    ~OneAnswer() {
        stop = true;
        thread.join();
        close(fd);
    }
};

double thread_cpu_s() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

long resident_kib() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

void BM_FleetWindowRefresh(benchmark::State& state) {
    const int hosts = static_cast<int>(state.range(0));
    OneAnswer server(fleet_answer(hosts));
    PromServer prom;
    prom.url = server.url;
    const long rss_before = resident_kib();
    PromReply reply;
    PromAnswer answer;
    std::vector<FleetHost> made;
    FleetRows rows;
    std::string reason;
    double cpu = 0;
    for (auto _ : state) {
        const double c0 = thread_cpu_s();
        if (!post_prom_form(prom, "/api/v1/query", {{"query", fleet_query()}}, reply, reason) ||
            !read_prom_answer(reply.body, reply.http_status, answer, reason) ||
            !fleet_hosts(answer, made, reason) || made.size() != static_cast<size_t>(hosts)) {
            state.SkipWithError(reason.c_str());
            break;
        }
        rows = fleet_rows(made, {}, false);
        cpu += thread_cpu_s() - c0;
        benchmark::DoNotOptimize(rows);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["client_cpu_ms_per_refresh"] = n > 0 ? cpu * 1000 / n : 0;
    state.counters["bytes_received_per_refresh"] = static_cast<double>(server.reply.size());
    state.counters["rss_growth_MiB"] = static_cast<double>(resident_kib() - rss_before) / 1024.0;
}
BENCHMARK(BM_FleetWindowRefresh)->Arg(3)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

// A click on a header with 1,000 hosts: the rows made again in the new order.
void BM_FleetWindowSort(benchmark::State& state) {
    PromAnswer answer;
    std::vector<FleetHost> made;
    std::string reason;
    if (!read_prom_answer(fleet_answer(1000), 200, answer, reason) ||
        !fleet_hosts(answer, made, reason)) {
        state.SkipWithError(reason.c_str());
        return;
    }
    FleetSort sort;
    int column = 0;
    for (auto _ : state) {
        sort = clicked_sort(sort, column++ % fleet_column_count);
        benchmark::DoNotOptimize(fleet_rows(made, sort, false));
    }
}
BENCHMARK(BM_FleetWindowSort)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// What the alert costs the event loop: the rule per sample, and handing a
// notice to the notifier while its call to the bus hangs (a service that
// took the connection and never answers), beside taking a mutex.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>

#include "alerts/alert_rule.h"
#include "alerts/notifier.h"

namespace {

void BM_ObserveAlert(benchmark::State& state) {
    const AlertRule rule;
    AlertState s;
    restart_alert(s, 0);
    double t = 0;
    for (auto _ : state) {
        t += 1;
        const double share = (static_cast<int>(t) / 97) % 2 ? 3.0 : 0.2;
        benchmark::DoNotOptimize(observe_alert(rule, s, t, share * 10, 1000, share));
    }
}
BENCHMARK(BM_ObserveAlert);

void BM_PostNoticeWhileTheBusHangs(benchmark::State& state) {
    const std::string path = "/tmp/segwatch-bench-bus-" + std::to_string(getpid());
    const int silent = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    path.copy(a.sun_path, sizeof a.sun_path - 1);
    if (bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(silent, 8) != 0) {
        state.SkipWithError("no socket to hang on");
        return;
    }
    Notifier n = start_notifier("unix:path=" + path, 600);
    const Notice notice{"segwatch: retransmit share 3.4 %", "retrans/s 34.00, out/s 1000.00", true};
    for (auto _ : state)
        post_notice(n, notice);
    stop_notifier(n);
    close(silent);
    unlink(path.c_str());
}
BENCHMARK(BM_PostNoticeWhileTheBusHangs);

// The floor: what any hand-over between threads costs.
void BM_MutexFloor(benchmark::State& state) {
    std::mutex m;
    std::string shared;
    const std::string text = "segwatch: retransmit share 3.4 %";
    for (auto _ : state) {
        std::lock_guard<std::mutex> lock(m);
        shared = text;
        benchmark::DoNotOptimize(shared);
    }
}
BENCHMARK(BM_MutexFloor);

}  // namespace

BENCHMARK_MAIN();

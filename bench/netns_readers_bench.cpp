// What the namespaces window and the PROCESS column cost per sample. The
// namespaces scan (with the names, as the window asks each sample) runs with
// 1, 10 and 100 network namespaces, made here by child processes of their
// own (root only). The socket holders' pass is measured on /proc with 100
// processes holding 10 sockets each (forked here), and on a directory laid
// out as /proc with 100 and 10,000 processes of 10 descriptors; the sample
// itself is bounded by its budget (20 ms), which the last benchmark shows.
#include <benchmark/benchmark.h>

#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_set>
#include <vector>

#include "app/namespaces_window.h"
#include "readers/namespace_names.h"
#include "readers/net_namespaces.h"
#include "readers/socket_holders.h"

namespace {

// Children that each sit in a network namespace of their own.
struct Namespaces {
    std::vector<pid_t> children;

    ~Namespaces() { stop(); }
    void stop() {
        for (const pid_t p : children)
            kill(p, SIGKILL);
        for (const pid_t p : children)
            waitpid(p, nullptr, 0);
        children.clear();
    }
    bool make(int count) {
        stop();
        for (int i = 0; i < count; ++i) {
            int ready[2];
            if (pipe(ready) != 0) return false;
            const pid_t pid = fork();
            if (pid == 0) {
                char ok = unshare(CLONE_NEWNET) == 0 ? 'y' : 'n';
                if (write(ready[1], &ok, 1) != 1) _exit(1);
                for (;;)
                    pause();
            }
            close(ready[1]);
            char ok = 0;
            const bool made = pid > 0 && read(ready[0], &ok, 1) == 1 && ok == 'y';
            close(ready[0]);
            if (pid > 0) children.push_back(pid);
            if (!made) return false;
        }
        return true;
    }
};

// The namespaces of the benchmark's argument, this program's own among
// them; false (the benchmark skipped) where they cannot be made.
bool make_for(benchmark::State& state, Namespaces& made) {
    if (geteuid() != 0) {
        state.SkipWithError("making namespaces needs root");
        return false;
    }
    if (!made.make(static_cast<int>(state.range(0)) - 1)) {
        state.SkipWithError("cannot make the namespaces");
        return false;
    }
    return true;
}

void BM_NamespacesSample(benchmark::State& state) {
    Namespaces made;
    if (!make_for(state, made)) return;
    NetNamespaceScan scan;
    NamespaceNameCache names;
    std::string error;
    for (auto _ : state) {
        if (!scan_net_namespaces(scan, error)) {
            state.SkipWithError(error.c_str());
            break;
        }
        name_net_namespaces(scan, names);
        benchmark::DoNotOptimize(scan.namespaces.data());
    }
    state.counters["namespaces"] = static_cast<double>(scan.namespaces.size());
    state.counters["processes"] = static_cast<double>(scan.processes_seen);
}
BENCHMARK(BM_NamespacesSample)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

// What the namespaces window's worker does per sample: the scan and the
// names as above, every namespace's counters, and the rows made of them.
// Goal: at most 5 ms with 100 namespaces.
void BM_NamespacesWindowSample(benchmark::State& state) {
    Namespaces made;
    if (!make_for(state, made)) return;
    NamespacesData data;
    double now = 1;
    size_t rows = 0;
    for (auto _ : state) {
        sample_namespaces(data, now += 1);
        const NamespacesView view = namespaces_view(data);
        rows = view.rows.size();
        benchmark::DoNotOptimize(view.rows.data());
    }
    close_namespaces_data(data);
    state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_NamespacesWindowSample)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

// A directory laid out as /proc: `processes` of 10 socket links each.
std::string fake_proc(int processes) {
    char root[] = "/tmp/segwatch-bench-XXXXXX";
    if (!mkdtemp(root)) return "";
    char path[128];
    for (int pid = 1; pid <= processes; ++pid) {
        std::snprintf(path, sizeof path, "%s/%d", root, pid);
        mkdir(path, 0755);
        std::snprintf(path, sizeof path, "%s/%d/comm", root, pid);
        if (FILE* f = std::fopen(path, "w")) {
            std::fputs("worker\n", f);
            std::fclose(f);
        }
        std::snprintf(path, sizeof path, "%s/%d/fd", root, pid);
        mkdir(path, 0755);
        for (int fd = 0; fd < 10; ++fd) {
            const std::string link = "socket:[" + std::to_string(pid * 100 + fd) + "]";
            std::snprintf(path, sizeof path, "%s/%d/fd/%d", root, pid, fd);
            if (symlink(link.c_str(), path) != 0) return "";
        }
    }
    return root;
}

void remove_tree(const std::string& root) {
    if (root.empty()) return;
    const std::string command = "rm -rf '" + root + "'";
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "cannot remove %s\n", root.c_str());
}

// One whole pass over a fake /proc, 20 inodes wanted (the who table's rows).
void BM_HoldersPassFake(benchmark::State& state) {
    const int processes = static_cast<int>(state.range(0));
    const std::string root = fake_proc(processes);
    if (root.empty()) {
        state.SkipWithError("cannot make the directory");
        return;
    }
    std::unordered_set<uint64_t> wanted;
    for (int i = 0; i < 20; ++i)
        wanted.insert(static_cast<uint64_t>((i * 37 % processes + 1) * 100));
    SocketHolders h;
    size_t links = 0;
    for (auto _ : state) {
        do
            scan_socket_holders(h, 10.0, &wanted, holders_process_limit, root.c_str());
        while (!h.pass_ended);
        links = h.links_read;
    }
    state.counters["links"] = static_cast<double>(links);
    remove_tree(root);
}
BENCHMARK(BM_HoldersPassFake)->Arg(100)->Arg(10000)->Unit(benchmark::kMillisecond);

// The kernel's /proc: 100 forked processes sharing 10 sockets each, beside
// the machine's own processes.
void BM_HoldersPassProc(benchmark::State& state) {
    std::vector<int> sockets;
    for (int i = 0; i < 10; ++i)
        sockets.push_back(socket(AF_INET, SOCK_STREAM, 0));
    std::vector<pid_t> children;
    for (int i = 0; i < 100; ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
            for (;;)
                pause();
        }
        if (pid > 0) children.push_back(pid);
    }
    struct stat st;
    std::unordered_set<uint64_t> wanted;
    for (const int s : sockets)
        if (fstat(s, &st) == 0) wanted.insert(st.st_ino);
    SocketHolders h;
    size_t links = 0, processes = 0;
    for (auto _ : state) {
        processes = 0;
        do {
            scan_socket_holders(h, 10.0, &wanted);
            processes += h.processes_read;
        } while (!h.pass_ended);
        links = h.links_read;
    }
    state.counters["processes"] = static_cast<double>(processes);
    state.counters["links"] = static_cast<double>(links);
    for (const pid_t p : children)
        kill(p, SIGKILL);
    for (const pid_t p : children)
        waitpid(p, nullptr, 0);
    for (const int s : sockets)
        close(s);
}
BENCHMARK(BM_HoldersPassProc)->Unit(benchmark::kMillisecond);

// One sample's call with the budget the window gives it: never much past
// 20 ms however many descriptors there are; "passes" says how many calls a
// pass of 10,000 processes takes.
void BM_HoldersSampleBudget(benchmark::State& state) {
    const std::string root = fake_proc(static_cast<int>(state.range(0)));
    if (root.empty()) {
        state.SkipWithError("cannot make the directory");
        return;
    }
    const std::unordered_set<uint64_t> wanted{100, 200, 300};
    SocketHolders h;
    size_t calls = 0, passes = 0;
    for (auto _ : state) {
        scan_socket_holders(h, 0.020, &wanted, holders_process_limit, root.c_str());
        ++calls;
        if (h.pass_ended) ++passes;
    }
    state.counters["calls_per_pass"] =
        passes ? static_cast<double>(calls) / static_cast<double>(passes) : 0;
    remove_tree(root);
}
BENCHMARK(BM_HoldersSampleBudget)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

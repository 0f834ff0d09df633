// Watching other network namespaces, end to end on the kernel: a sandbox of
// the test's own (network, PID and mount namespaces, so only its processes
// and no /run/netns file of the machine are seen) holds three namespaces
// with TCP traffic, one losing 5 % of one port's packets on input. The
// window's readings are checked inside it by this program (the probe mode
// below runs the window's own code); the real binary is driven inside it
// through the server. Root only, as CI runs.
#include <gtest/gtest.h>

#include "support/harness.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/counters.h"
#include "app/details_window.h"
#include "app/monitor.h"
#include "app/namespaces_window.h"
#include "readers/netns_entry.h"
#include "readers/netns_child.h"

namespace {

constexpr uint16_t lossy_port = 5001, clean_port = 5002;

// The command name of each flow's process: its kind and the test's PID, so
// that tests running side by side do not take each other's.
std::string flow_name(const std::string& kind, long test_pid) {
    return "nsflow" + kind + std::to_string(test_pid % 100000);
}

uint64_t snmp_retrans(const std::string& path) {
    uint64_t out = 0, retrans = 0, estab = 0;
    if (FILE* in = std::fopen(path.c_str(), "r")) {
        read_tcp_snmp(in, out, retrans, estab);
        std::fclose(in);
    }
    return retrans;
}

// The lowest PID whose command name is `name`, 0 for none.
int pid_named(const std::string& name) {
    DIR* d = opendir("/proc");
    int found = 0;
    while (const dirent* e = d ? readdir(d) : nullptr) {
        const int pid = std::atoi(e->d_name);
        if (pid <= 0) continue;
        std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
        std::string text;
        if (std::getline(comm, text) && text == name && (found == 0 || pid < found)) found = pid;
    }
    if (d) closedir(d);
    return found;
}

bool drop_five_percent(uint16_t port) {
    FILE* nft = popen("nft -f - >/dev/null 2>&1", "w");
    if (!nft) return false;
    std::fprintf(nft,
                 "table inet segwatch_loss {\n  chain in {\n"
                 "    type filter hook input priority 0;\n"
                 "    tcp dport %u numgen random mod 100 < 5 drop\n  }\n}\n",
                 port);
    return pclose(nft) == 0;
}

// A flow's process: a namespace of its own, loopback up, a connection that
// sends about 16 MB/s to a reader in the same process, forever.
int run_flow(const std::string& kind, const std::string& name, const std::string& ready) {
    prctl(PR_SET_NAME, name.c_str());
    if (unshare(CLONE_NEWNET) != 0 || !testns::loopback_up()) return 1;
    const uint16_t port = kind == "L" ? lossy_port : clean_port;
    if (kind == "L" && !drop_five_percent(port)) return 1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener, 4) != 0)
        return 1;
    const int client = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 1;
    const int server = accept(listener, nullptr, nullptr);
    if (server < 0) return 1;
    std::thread([server] {
        char buffer[65536];
        while (read(server, buffer, sizeof buffer) > 0) {
        }
    }).detach();
    std::ofstream(ready + "/" + kind) << "ready\n";
    static const std::vector<char> chunk(16384, 'x');
    for (;;) {
        if (write(client, chunk.data(), chunk.size()) < 0) return 1;
        usleep(1000);
    }
}

double now_seconds() {
    return monotonic_seconds();
}

// The probe: the window's readings made in the sandbox by its own code,
// printed as lines for the test to check. Samples a second apart; the
// lossy namespace's counter read by hand beside each.
int run_probe(long test_pid) {
    const int lossy = pid_named(flow_name("L", test_pid));
    if (lossy <= 0) return 3;
    const std::string lossy_snmp = "/proc/" + std::to_string(lossy) + "/net/snmp";
    NamespacesData data;
    DetailsData details;
    NetnsTarget target;
    target.generation = 1;
    target.other = true;
    // Refused to an unprivileged user: the connections then say why.
    target.ns_fd = open(("/proc/" + std::to_string(lossy) + "/ns/net").c_str(), O_RDONLY);
    target.pid = lossy;
    struct stat st;
    target.snmp_inode = stat(lossy_snmp.c_str(), &st) == 0 ? st.st_ino : 0;
    retarget_details(details, target);
    uint64_t first = 0, last = 0;
    double previous = 0;
    uint64_t previous_hand = 0;
    constexpr int samples = 6;
    for (int i = 0; i < samples; ++i) {
        if (i > 0) usleep(1000 * 1000);
        const double t = now_seconds();
        sample_namespaces(data, t);
        const uint64_t hand = snmp_retrans(lossy_snmp);
        sample_details(details, now_seconds());
        if (i == 0) first = hand;
        last = hand;
        if (i > 0) {
            std::printf("expected %.3f\n",
                        static_cast<double>(hand - previous_hand) / (t - previous));
            const NamespacesView v = namespaces_view(data);
            std::printf("sample %d\n", i);
            for (const auto& row : v.rows) {
                std::string line = "row";
                for (const std::string& cell : row)
                    line += "\t" + cell;
                std::printf("%s\n", line.c_str());
            }
            std::printf("note %s\n", v.note.c_str());
        }
        previous = t;
        previous_hand = hand;
    }
    std::printf("lossy_since_open %llu\n", static_cast<unsigned long long>(last - first));
    const DetailsView v = details_view(details);
    std::printf("who_total %llu\n", static_cast<unsigned long long>(details.who.total_retrans));
    for (const auto& row : v.who_rows)
        std::printf("who\t%s\t%s\t%s\n", row[0].c_str(), row[3].c_str(), row.back().c_str());
    std::printf("dump_note %s\n", v.dump_note.c_str());
    std::printf("feed_note %s\n", v.feed_note.c_str());
    std::printf("why_note %s\n", v.why_note.c_str());
    std::printf("lossy_pid %d\n", lossy);
    std::fflush(stdout);
    close_details_data(details);
    close_namespaces_data(data);
    return 0;
}

// The modes this program runs in inside the sandbox, before any test.
const int modes = [] {
    if (const char* kind = std::getenv("SEGWATCH_TEST_FLOW"))
        _exit(run_flow(kind, std::getenv("SEGWATCH_TEST_FLOW_NAME"),
                       std::getenv("SEGWATCH_TEST_READY")));
    if (const char* pid = std::getenv("SEGWATCH_TEST_PROBE")) _exit(run_probe(std::atol(pid)));
    return 0;
}();

std::string self_path() {
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

// The sandbox: its own network, PID and mount namespaces, an empty
// /run/netns, loopback up, the three flows; then the command given.
struct Sandbox {
    std::string ready = testenv::make_temp_dir();
    testenv::RunOptions options(const std::vector<std::pair<std::string, std::string>>& env = {}) {
        testenv::RunOptions o;
        o.program = "/usr/bin/unshare";
        o.env = env;
        const long me = static_cast<long>(getpid());
        o.env.push_back({"SEGWATCH_TEST_BIN", self_path()});
        o.env.push_back({"SEGWATCH_TEST_READY", ready});
        o.env.push_back({"SEGWATCH_TEST_ME", std::to_string(me)});
        return o;
    }
    static std::vector<std::string> args(const std::vector<std::string>& command) {
        std::vector<std::string> a = {
            "--net",
            "--pid",
            "--fork",
            "--mount-proc",
            "sh",
            "-c",
            "mount -t tmpfs tmpfs /run/netns && ip link set lo up && "
            "for k in L A B; do SEGWATCH_TEST_FLOW=$k "
            "SEGWATCH_TEST_FLOW_NAME=nsflow$k$((SEGWATCH_TEST_ME % 100000)) "
            "\"$SEGWATCH_TEST_BIN\" & done; "
            "while [ $(ls \"$SEGWATCH_TEST_READY\" | wc -l) -lt 3 ]; do "
            "sleep 0.05; done; exec \"$@\"",
            "sandbox"};
        a.insert(a.end(), command.begin(), command.end());
        return a;
    }
};

bool root() {
    return geteuid() == 0;
}

// The probe's lines, split.
struct ProbeReport {
    std::vector<double> expected;
    std::vector<std::vector<std::vector<std::string>>> samples;  // rows by sample
    std::vector<std::vector<std::string>> who;
    std::map<std::string, std::string> values;
};

ProbeReport parse_probe(const std::string& text) {
    ProbeReport r;
    for (const std::string& line : testenv::lines_of(text)) {
        std::vector<std::string> cells;
        std::stringstream in(line);
        std::string cell;
        const bool tabbed = line.find('\t') != std::string::npos;
        if (tabbed)
            while (std::getline(in, cell, '\t'))
                cells.push_back(cell);
        const std::string head = line.substr(0, line.find_first_of(" \t"));
        const std::string rest = line.size() > head.size() ? line.substr(head.size() + 1) : "";
        if (head == "expected") r.expected.push_back(std::atof(rest.c_str()));
        if (head == "sample") r.samples.emplace_back();
        if (head == "row" && !r.samples.empty())
            r.samples.back().push_back(std::vector<std::string>(cells.begin() + 1, cells.end()));
        if (head == "who")
            r.who.push_back(std::vector<std::string>(cells.begin() + 1, cells.end()));
        if (!tabbed) r.values[head] = rest;
    }
    return r;
}

void check_probe(const ProbeReport& r, bool privileged, long me) {
    ASSERT_EQ(r.samples.size(), 5u);
    ASSERT_EQ(r.expected.size(), 5u);
    const std::string lossy_name = flow_name("L", me);
    for (size_t s = 0; s < r.samples.size(); ++s) {
        SCOPED_TRACE("sample " + std::to_string(s + 1));
        const auto& rows = r.samples[s];
        // The three and the sandbox's own, where this program is PID 1.
        ASSERT_EQ(rows.size(), 4u);
        std::vector<std::string> names;
        for (const auto& row : rows)
            names.push_back(row[2]);
        EXPECT_EQ(names[0], lossy_name) << "the lossy one first";
        EXPECT_NE(std::find(names.begin(), names.end(), flow_name("A", me)), names.end());
        EXPECT_NE(std::find(names.begin(), names.end(), flow_name("B", me)), names.end());
        EXPECT_NE(std::find(names.begin(), names.end(), "host"), names.end());
        if (s == 0) continue;  // the first rates are of a sample of its own
        const double shown = std::atof(rows[0][4].c_str());
        EXPECT_GT(shown, 0);
        EXPECT_NEAR(shown, r.expected[s], r.expected[s] * 0.10 + 0.5);
        for (const auto& row : rows)
            EXPECT_EQ(row[1] == "net:?", !privileged && row[2] != "host") << row[1];
    }
    EXPECT_EQ(r.values.at("note"), "");
    EXPECT_GT(std::atoll(r.values.at("lossy_since_open").c_str()), 0);
    const std::string lossy_pid = r.values.at("lossy_pid");
    if (privileged) {
        EXPECT_EQ(r.values.at("dump_note"), "");
        uint64_t on_port = 0;
        bool named = false;
        for (const auto& row : r.who) {
            if (row[0] != "127.0.0.1:" + std::to_string(lossy_port)) continue;
            on_port += std::stoull(row[1]);
            named = named || row[2] == lossy_name + " " + lossy_pid;
        }
        const uint64_t total = std::stoull(r.values.at("lossy_since_open"));
        EXPECT_GE(on_port * 10, total * 9) << on_port << " of " << total;
        EXPECT_TRUE(named) << "no row names " << lossy_name;
    } else {
        EXPECT_EQ(r.values.at("dump_note"), netns_needs_root);
        EXPECT_EQ(r.values.at("feed_note"), "");
        EXPECT_TRUE(r.who.empty());
    }
    EXPECT_EQ(r.values.at("why_note"), "") << "the causes stand";
}

TEST(NetnsWatch, TheWindowsReadingsFollowEachNamespaceAsRootAndAsNobody) {
    if (!root()) GTEST_SKIP() << "making namespaces needs root";
    const long me = static_cast<long>(getpid());
    struct Case {
        const char* name;
        std::vector<std::string> command;
        bool privileged;
    };
    const Case cases[] = {
        {"root", {self_path()}, true},
        {"nobody",
         {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", self_path()},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox sandbox;
        testenv::RunOptions o = sandbox.options({{"SEGWATCH_TEST_PROBE", std::to_string(me)}});
        o.timeout_s = 120;
        const testenv::RunResult run = testenv::run_segwatch(Sandbox::args(c.command), o);
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        check_probe(parse_probe(run.out), c.privileged, me);
    }
}

// The last "total N" of the sample lines in `out` after `from`.
long long last_total(const std::string& out, size_t from) {
    long long total = -1;
    size_t at = from;
    while ((at = out.find("  total ", at)) != std::string::npos) {
        at += 8;
        total = std::atoll(out.c_str() + at);
    }
    return total;
}

int ink(Display* dpy, Window w, int x, int y, int width, int height) {
    int n = 0;
    for (unsigned long p : testenv::read_area(dpy, w, x, y, width, height))
        n += p == 0x141414;
    return n;
}

// Window coordinates of row i of the namespaces window's list.
int row_y(int i) {
    return 74 + 20 + 2 + 9 + 18 * i;
}

// The steps of choosing in the real binary, started by `command` in the
// sandbox.
void choose_rows(Display* dpy, const std::vector<std::string>& command) {
    const long me = static_cast<long>(getpid());
    Sandbox sandbox;
    auto proc =
        std::make_unique<testenv::SegwatchProcess>(Sandbox::args(command), sandbox.options());
    const Window main_win = testenv::wait_for_window(dpy, "segwatch - deskware");
    ASSERT_NE(main_win, 0u) << proc->err();
    ASSERT_TRUE(proc->wait_for_out("established connections\n")) << proc->err();
    const int lossy = pid_named(flow_name("L", me));
    ASSERT_GT(lossy, 0);
    const std::string lossy_snmp = "/proc/" + std::to_string(lossy) + "/net/snmp";

    testenv::move_pointer(dpy, 40, 400);
    testenv::press_key(dpy, XK_n);
    const Window w = testenv::wait_for_window(dpy, "segwatch - namespaces");
    ASSERT_NE(w, 0u);
    // Rates need two of its samples; the lossy one is then the first row.
    const int before = testenv::count_of(proc->out(), "] retrans ");
    ASSERT_TRUE(testenv::wait_for("three samples", [&] {
        return testenv::count_of(proc->out(), "] retrans ") >= before + 3;
    }));
    // The own namespace is the one watched: the last row, the quietest.
    EXPECT_TRUE(testenv::wait_until([&] { return ink(dpy, w, 20, row_y(3) - 8, 24, 16) > 0; }));
    EXPECT_EQ(ink(dpy, w, 20, row_y(0) - 8, 24, 16), 0);

    struct Step {
        const char* name;
        int row;
        std::string line;  // what the choice says on standard output
        bool lossy;
    };
    const Step steps[] = {
        {"the lossy one", 0, "segwatch: watching the network namespace ", true},
        {"the own one again", 3, "segwatch: watching its own network namespace\n", false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        const size_t from = proc->out().size();
        const uint64_t hand_before = snmp_retrans(lossy_snmp);
        testenv::click(dpy, 101 + 400, 101 + row_y(step.row));
        testenv::click(dpy, 101 + 400, 101 + row_y(step.row));
        ASSERT_TRUE(proc->wait_for_out(step.line)) << proc->out().substr(from);
        // The counters start over there, as after Refresh.
        ASSERT_TRUE(testenv::wait_for("the baseline line", [&] {
            return proc->out().find("established connections\n", from) != std::string::npos;
        }));
        const std::string after = proc->out().substr(from);
        if (step.lossy) {
            EXPECT_NE(after.find(flow_name("L", me)), std::string::npos) << after;
        }
        const size_t samples_from = proc->out().size();
        ASSERT_TRUE(testenv::wait_for("three samples there", [&] {
            return testenv::count_of(proc->out().substr(samples_from), "] retrans ") >= 3;
        }));
        const uint64_t hand_after = snmp_retrans(lossy_snmp);
        const long long total = last_total(proc->out(), samples_from);
        if (step.lossy) {
            // The console's totals are the lossy namespace's counter.
            EXPECT_GT(total, static_cast<long long>(hand_before));
            EXPECT_LE(total, static_cast<long long>(hand_after));
        } else {
            // The sandbox's own namespace carries no TCP at all.
            EXPECT_NE(after.find("TCP retransmits: 0 total so far, 0 established connections\n"),
                      std::string::npos)
                << after;
            EXPECT_EQ(total, 0);
        }
        // The watched row is marked, the other not.
        EXPECT_TRUE(
            testenv::wait_until([&] { return ink(dpy, w, 20, row_y(step.row) - 8, 24, 16) > 0; }));
        EXPECT_EQ(ink(dpy, w, 20, row_y(3 - step.row) - 8, 24, 16), 0);
    }
    EXPECT_EQ(proc->err(), "");
    proc.reset();
    testenv::settle_until([&] { return !testenv::find_window(dpy, "segwatch - deskware"); });
}

// As nobody the namespaces of root's processes are read through
// /proc/PID/net/ alone: the choice works the same.
TEST(NetnsWatch, ChoosingARowMakesTheProgramWatchItAndTheOwnOneReturns) {
    if (!root()) GTEST_SKIP() << "making namespaces needs root";
    Display* dpy = testenv::open_test_display();
    ASSERT_NE(dpy, nullptr);
    const std::vector<std::string> nobody = {"setpriv", "--reuid=nobody", "--regid=nogroup",
                                             "--clear-groups"};
    for (const bool as_nobody : {false, true}) {
        SCOPED_TRACE(as_nobody ? "nobody" : "root");
        std::vector<std::string> command = as_nobody ? nobody : std::vector<std::string>{};
        command.push_back(testenv::segwatch_path());
        choose_rows(dpy, command);
    }
    XCloseDisplay(dpy);
}

// SEGWATCH_NETNS on the real binary, outside any sandbox.
TEST(NetnsWatch, TheEnvironmentChoosesAtStartOrSaysWhyNot) {
    if (!root()) GTEST_SKIP() << "making namespaces needs root";
    testns::NsChild child;
    ASSERT_TRUE(child.ok);
    const std::string name = "segwatch-test-" + std::to_string(getpid());
    ASSERT_EQ(std::system(("ip netns add " + name).c_str()), 0);
    struct Removed {
        std::string name;
        ~Removed() {
            if (std::system(("ip netns delete " + name + " 2>/dev/null").c_str()) != 0)
                ADD_FAILURE() << "cannot delete " << name;
        }
    } removed{name};
    auto id_of = [](const std::string& path) {
        struct stat st;
        return stat(path.c_str(), &st) == 0 ? "net:[" + std::to_string(st.st_ino) + "]"
                                            : std::string("?");
    };
    const std::string child_ns = "/proc/" + std::to_string(child.pid) + "/ns/net";
    const pid_t gone = fork();
    if (gone == 0) _exit(0);
    waitpid(gone, nullptr, 0);
    const std::string own = "; watching its own network namespace\n";
    // A FIFO must not hold the start up.
    const std::string fifo = testenv::make_temp_dir() + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        const char* name;
        std::string value;
        std::string out;  // the choice's line on standard output; empty: none
        std::string err;
    };
    const Case cases[] = {
        {"a PID", std::to_string(child.pid),
         "segwatch: watching the network namespace " + id_of(child_ns) + " ", ""},
        {"a /run/netns name", name,
         "segwatch: watching the network namespace " + id_of("/run/netns/" + name) + " " + name +
             "\n",
         ""},
        {"a path", "/run/netns/" + name,
         "segwatch: watching the network namespace " + id_of("/run/netns/" + name) + " " + name +
             "\n",
         ""},
        {"a /proc path", child_ns, "segwatch: watching the network namespace " + id_of(child_ns),
         ""},
        {"its own, by PID", std::to_string(getpid()), "", ""},
        {"a PID that has exited", std::to_string(gone), "",
         "segwatch: SEGWATCH_NETNS=\"" + std::to_string(gone) + "\": no process " +
             std::to_string(gone) + " (it has exited?)" + own},
        {"a file that is not a namespace", "/etc/hostname", "",
         "segwatch: SEGWATCH_NETNS=\"/etc/hostname\": not a network namespace file" + own},
        {"a FIFO", fifo, "",
         "segwatch: SEGWATCH_NETNS=\"" + fifo + "\": not a network namespace file" + own},
        {"garbage", "no such\tthing", "",
         "segwatch: SEGWATCH_NETNS=\"no such?thing\": not a PID, and no such name under "
         "/run/netns" +
             own},
        {"empty", "", "", "segwatch: SEGWATCH_NETNS=\"\": empty" + own},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testenv::RunOptions o;
        o.env = {{"SEGWATCH_NETNS", c.value}};
        testenv::SegwatchProcess proc({}, o);
        ASSERT_TRUE(proc.wait_for_out("established connections\n")) << proc.err();
        const std::string out = proc.out();
        if (c.out.empty()) {
            EXPECT_EQ(out.find("segwatch: watching"), std::string::npos) << out;
        } else {
            EXPECT_EQ(out.rfind(c.out, 0), 0u) << out;
            // Counted there: a namespace with no connections.
            EXPECT_NE(out.find("TCP retransmits: 0 total so far, 0 established connections\n"),
                      std::string::npos)
                << out;
        }
        // Standard error has a reader of its own: what came first there
        // may be read after the console line.
        if (!c.err.empty()) {
            EXPECT_TRUE(proc.wait_for_err(c.err)) << proc.err();
        }
        EXPECT_EQ(proc.err(), c.err);
    }
}

TEST(NetnsWatch, WhenTheWatchedNamespaceGoesTheProgramReturnsToItsOwn) {
    if (!root()) GTEST_SKIP() << "making namespaces needs root";
    auto child = std::make_unique<testns::NsChild>();
    ASSERT_TRUE(child->ok);
    testenv::RunOptions o;
    o.env = {{"SEGWATCH_NETNS", std::to_string(child->pid)}};
    testenv::SegwatchProcess proc({}, o);
    ASSERT_TRUE(proc.wait_for_out("segwatch: watching the network namespace ")) << proc.err();
    ASSERT_TRUE(proc.wait_for_out("] retrans "));
    child.reset();
    EXPECT_TRUE(proc.wait_for_out("segwatch: watching its own network namespace\n"));
    EXPECT_TRUE(proc.wait_for_err(" is gone; watching its own network namespace\n"));
    EXPECT_EQ(testenv::count_of(proc.err(), "\n"), 1) << proc.err();
    EXPECT_EQ(proc.err().rfind("segwatch: the watched network namespace net:[", 0), 0u)
        << proc.err();
    // Sampling goes on in the own namespace.
    const int now = testenv::count_of(proc.out(), "] retrans ");
    EXPECT_TRUE(
        testenv::wait_until([&] { return testenv::count_of(proc.out(), "] retrans ") > now + 1; }));
}

}  // namespace

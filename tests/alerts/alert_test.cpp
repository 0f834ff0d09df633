// The alert on the real binary: segwatch runs in a network namespace of the
// test's own, where a flow on loopback loses 5 % of its packets (nftables),
// on an X server of its own with a session bus and dunst. Every case needs
// the first minute's quiet, so the cases run side by side.
#include <gtest/gtest.h>

#include <X11/Xutil.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "alerts/desktop_session.h"
#include "support/harness.h"

namespace {

using namespace testenv;

constexpr uint16_t port = 5301;
constexpr int grace_s = 60;  // the program's, not a setting
constexpr int raise_for_s = 5, clear_for_s = 10;

bool sh(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// A namespace of the test's own, its loopback up.
struct Namespace {
    std::string name;
    int fd = -1;
    bool make(const std::string& n) {
        name = n;
        sh("ip netns del " + name);
        if (!sh("ip netns add " + name) || !sh("ip netns exec " + name + " ip link set lo up"))
            return false;
        fd = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        return fd >= 0;
    }
    bool drop(bool on) {
        if (!on) return sh("ip netns exec " + name + " nft delete table inet segwatch_alert");
        const std::string rule =
            "table inet segwatch_alert { chain in { type filter hook input "
            "priority 0; tcp dport " +
            std::to_string(port) + " numgen random mod 100 < 5 drop; }; }";
        return sh("ip netns exec " + name + " nft '" + rule + "'");
    }
    ~Namespace() {
        if (fd >= 0) close(fd);
        if (!name.empty()) sh("ip netns del " + name);
    }
};

// A flow inside the namespace: its sockets are made on a thread that moved
// there, and stay there. `interval_ms` between writes of `bytes`.
class Flow {
public:
    Flow(int ns_fd, int bytes, int interval_ms) {
        std::atomic<int> ready{0};
        writer_ = std::thread([=, this, &ready] {
            if (setns(ns_fd, CLONE_NEWNET) != 0 || !open()) {
                ready = -1;
                return;
            }
            ready = 1;
            std::vector<char> data(static_cast<size_t>(bytes), 'x');
            while (!stop_) {
                if (send(client_, data.data(), data.size(), MSG_NOSIGNAL) < 0) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(interval_ms));
            }
        });
        while (ready == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ok_ = ready == 1;
    }
    ~Flow() {
        stop_ = true;
        if (writer_.joinable()) writer_.join();
        for (int fd : {client_, server_, listener_})
            if (fd >= 0) shutdown(fd, SHUT_RDWR);
        if (sink_.joinable()) sink_.join();
        for (int fd : {client_, server_, listener_})
            if (fd >= 0) close(fd);
    }
    bool ok() const { return ok_; }

private:
    bool open() {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        const int one = 1;
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            listen(listener_, 4) != 0)
            return false;
        client_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        setsockopt(client_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (connect(client_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
        server_ = accept(listener_, nullptr, nullptr);
        if (server_ < 0) return false;
        sink_ = std::thread([fd = server_] {
            char buffer[65536];
            while (read(fd, buffer, sizeof buffer) > 0) {
            }
        });
        return true;
    }
    std::thread writer_, sink_;
    std::atomic<bool> stop_{false};
    bool ok_ = false;
    int listener_ = -1, client_ = -1, server_ = -1;
};

enum class Bus { Dunst, Missing, Silent };

// One segwatch in a namespace with a flow, on its own X server and bus.
struct Scenario {
    const char* name;
    Bus bus;
    int bytes, interval_ms;  // the flow
    int raise_after_s;
    XServer x;
    Namespace ns;
    DesktopSession session;
    std::unique_ptr<Flow> flow;
    std::unique_ptr<SegwatchProcess> segwatch;
    Display* display = nullptr;
    Window window = 0;
    int silent = -1;

    Scenario(const char* n, Bus b, int flow_bytes, int flow_interval_ms, int raise_s)
        : name(n),
          bus(b),
          bytes(flow_bytes),
          interval_ms(flow_interval_ms),
          raise_after_s(raise_s) {}

    bool start(int n) {
        x = start_xvfb();
        if (x.pid < 0) return false;
        const std::string dir = make_temp_dir();
        std::string address;
        switch (bus) {
            case Bus::Dunst:
                if (!session.start(true, x.name)) return false;
                address = session.address();
                break;
            case Bus::Missing:
                address = "unix:path=" + dir + "/no-bus";
                break;
            case Bus::Silent: {
                // Takes the connection and never says a word.
                silent = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_un a{};
                a.sun_family = AF_UNIX;
                (dir + "/silent").copy(a.sun_path, sizeof a.sun_path - 1);
                if (bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
                    listen(silent, 8) != 0)
                    return false;
                address = "unix:path=" + dir + "/silent";
                break;
            }
        }
        if (!ns.make("segwatch-alert-" + std::to_string(getpid()) + "-" + std::to_string(n)) ||
            !ns.drop(true))
            return false;
        flow = std::make_unique<Flow>(ns.fd, bytes, interval_ms);
        if (!flow->ok()) return false;
        sh("mkdir -p " + dir + "/segwatch");
        write_file(dir + "/segwatch/segwatch.conf",
                   "# the test's\nalert_for = " + std::to_string(raise_after_s) +
                       "\nalert_clear_for = " + std::to_string(clear_for_s) + "\n");
        RunOptions o;
        o.env = {
            {"DISPLAY", x.name}, {"XDG_CONFIG_HOME", dir}, {"DBUS_SESSION_BUS_ADDRESS", address}};
        o.timeout_s = 600;
        const int fd = ns.fd;
        o.setup = [fd] { return setns(fd, CLONE_NEWNET) == 0; };
        segwatch = std::make_unique<SegwatchProcess>(std::vector<std::string>{}, o);
        display = XOpenDisplay(x.name.c_str());
        if (!display) return false;
        window = wait_for_window(display, "segwatch - deskware");
        return window != 0;
    }

    // A window that went is no urgent one; what() then tells why it went.
    bool urgent() {
        XWMHints* h = XGetWMHints(display, window);
        const bool on = h && (h->flags & XUrgencyHint);
        if (h) XFree(h);
        return on;
    }
    int lines() { return count_of(segwatch->out(), "] retrans "); }

    ~Scenario() {
        if (display) XCloseDisplay(display);
        segwatch.reset();
        flow.reset();
        if (silent >= 0) close(silent);
        if (x.pid > 0) stop_xvfb(x);
    }
};

std::string what(Scenario& s) {
    // Ended but not yet reaped: a zombie.
    const std::string stat = read_file("/proc/" + std::to_string(s.segwatch->pid()) + "/stat");
    const size_t paren = stat.rfind(')');
    const bool gone = paren == std::string::npos || stat.compare(paren, 3, ") Z") == 0;
    const std::string ended = gone ? " (ended)" : "";
    return std::string(s.name) + ended + ": " + std::to_string(s.lines()) + " samples, urgent " +
           (s.urgent() ? "yes" : "no") + ", notifications " +
           std::to_string(s.bus == Bus::Dunst ? s.session.notifications() : -1) + ", stderr '" +
           s.segwatch->err() + "'";
}

// A window that went between two looks is said by the look that follows.
int window_gone(Display*, XErrorEvent* e) {
    if (e->error_code != BadWindow) ADD_FAILURE() << "X error " << int(e->error_code);
    return 0;
}

TEST(Alert, RaisesOnceAfterTheQuietMinuteAndClears) {
    if (getuid() != 0) GTEST_SKIP() << "network namespaces of the test's own need root";
    const XErrorHandler previous = XSetErrorHandler(window_gone);
    Scenario lossy{"lossy", Bus::Dunst, 1400, 1, raise_for_s};
    Scenario thin{"10 segments a second", Bus::Dunst, 100, 100, raise_for_s};
    Scenario flapping{"loss on and off every 5 s", Bus::Dunst, 1400, 1, 3};
    Scenario no_bus{"no bus", Bus::Missing, 1400, 1, raise_for_s};
    Scenario silent{"a bus that never answers", Bus::Silent, 1400, 1, raise_for_s};
    Scenario* all[] = {&lossy, &thin, &flapping, &no_bus, &silent};
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(all[i]->start(i)) << all[i]->name;

    // Loss from the first second: nothing before the quiet minute is over,
    // then one notification within the run asked for (and some slack).
    for (Scenario* s : {&lossy, &no_bus, &silent}) {
        ASSERT_TRUE(wait_for(
            std::string(s->name) + " raised", [&] { return s->urgent(); }, 180,
            [&] { return what(*s); }));
        const int at = s->lines();
        EXPECT_GE(at, grace_s) << what(*s);
        EXPECT_LE(at, grace_s + raise_for_s + 15) << what(*s);
    }
    EXPECT_TRUE(wait_for("one notification", [&] { return lossy.session.notifications() == 1; }))
        << what(lossy);

    // The bus that never answers holds up nothing: the samples keep coming
    // at their pace while the notice waits out its time limit.
    {
        std::vector<double> arrivals;
        int seen = silent.lines();
        while (arrivals.size() < 12 &&
               wait_for("the next sample", [&] { return silent.lines() > seen; })) {
            seen = silent.lines();
            arrivals.push_back(
                std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
                    .count());
        }
        double longest = 0;
        for (size_t i = 1; i < arrivals.size(); ++i)
            longest = std::max(longest, arrivals[i] - arrivals[i - 1]);
        // A loop that waited on the bus would stand still for the notifier's
        // 5 s limit.
        EXPECT_LT(longest, 4.5) << what(silent);
    }

    // Without a bus or a service: the mark alone, and one line saying so.
    for (Scenario* s : {&no_bus, &silent}) {
        EXPECT_TRUE(wait_for(std::string(s->name) + ": the line", [&] {
            return count_of(s->segwatch->err(), "segwatch: no desktop notifications: ") == 1;
        })) << what(*s);
    }

    // Flapping loss is one alert; thin traffic is none.
    EXPECT_TRUE(wait_for(
        "flapping raised", [&] { return flapping.urgent(); }, 180, [&] { return what(flapping); }));
    std::thread toggler([&] {
        bool on = true;
        for (int i = 0; i < 8; ++i) {
            std::this_thread::sleep_for(std::chrono::seconds(5));
            on = !on;
            flapping.ns.drop(on);
        }
    });
    toggler.join();
    EXPECT_EQ(flapping.session.notifications(), 1) << what(flapping);
    EXPECT_TRUE(flapping.urgent()) << what(flapping);
    EXPECT_GE(thin.lines(), grace_s + raise_for_s + 5) << what(thin);
    EXPECT_FALSE(thin.urgent()) << what(thin);
    EXPECT_EQ(thin.session.notifications(), 0) << what(thin);

    // The loss gone: the mark goes and the notification says so, in place.
    ASSERT_TRUE(lossy.ns.drop(false));
    const int removed = lossy.lines();
    ASSERT_TRUE(wait_for(
        "lossy cleared", [&] { return !lossy.urgent(); }, 120, [&] { return what(lossy); }));
    EXPECT_LE(lossy.lines() - removed, clear_for_s + 15) << what(lossy);
    EXPECT_EQ(lossy.session.notifications(), 1) << what(lossy);
    lossy.session.dunstctl("close-all");
    EXPECT_NE(lossy.session.dunstctl("history").find("segwatch: back to normal"),
              std::string::npos);

    // Nothing said where all went well, and the console as ever.
    EXPECT_EQ(lossy.segwatch->err(), "");
    for (Scenario* s : {&lossy, &no_bus}) {
        send_delete_window(s->display, s->window);
        ASSERT_TRUE(s->segwatch->wait_exit()) << s->name;
        EXPECT_EQ(s->segwatch->status(), 0) << s->name;
        for (const std::string& line : lines_of(s->segwatch->out()))
            EXPECT_TRUE(line.rfind("[", 0) == 0 || line.rfind("TCP retransmits: ", 0) == 0 ||
                        line.empty())
                << s->name << ": " << line;
    }
    XSetErrorHandler(previous);
}

}  // namespace

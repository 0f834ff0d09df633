// The fleet window in this process against Debian's own Prometheus: three
// namespaced hosts scraped every second (the lossy one first, its share as
// its own counters tell it, its loss on the graph, the reason of a stopped
// Prometheus and the rows back when it starts again), and a backfilled day
// of 1,000 hosts. A forked child holds the windows; the test's thread,
// which started Prometheus, stops and starts it when the child asks.
#include <gtest/gtest.h>

#include "support/harness.h"
#include "support/prometheus_fleet.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>

#include "app/fleet_window.h"
#include "fleet_driver.h"
#include "app/main_window.h"
#include "app/monitor.h"
#include "app/open_windows.h"
#include "widgets/graph.h"
#include "widgets/label.h"
#include "widgets/list_view.h"

namespace {

using namespace fleettest;

// The child's side: its windows, and a line to and from the test.
struct Child {
    Display* display = nullptr;
    int to_test = -1, from_test = -1;
    std::string fails;

    void check(bool ok, const std::string& what) {
        if (!ok) fails += what + "\n";
    }
    bool serve_until(const std::function<bool()>& pred, double limit_s = testenv::wait_limit_s) {
        return fleettest::serve_until(display, pred, limit_s);
    }
    // Asks the test to do something and waits for its word.
    bool ask(const char* what) {
        dprintf(to_test, "%s\n", what);
        char c = 0;
        return read(from_test, &c, 1) == 1 && c == '+';
    }
    void key(KeySym keysym) { fleettest::press_key(display, keysym); }
    void click(int x, int y) { fleettest::click(display, x, y); }
};

// The largest value of the graph's first series; 0 without one.
double graph_peak() {
    const Graph* g = widgets().graph;
    double peak = 0;
    if (g && !g->series.empty())
        for (double v : g->series[0].values)
            peak = std::max(peak, v);
    return peak;
}

size_t graph_points() {
    const Graph* g = widgets().graph;
    return g && !g->series.empty() ? g->series[0].values.size() : 0;
}

// Runs body in a child with the windows open on url; the test's thread
// serves its asks ("stop", "start") with serve_ask. The failed checks.
std::string with_window(const std::string& url, const std::function<void(Child&)>& body,
                        const std::function<bool(const std::string&)>& serve_ask) {
    int up[2], down[2];
    if (pipe(up) != 0 || pipe(down) != 0) return "no pipes";
    const std::string display_name = testenv::test_display_name();
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(up[0]);
        close(down[1]);
        alarm(static_cast<unsigned>(testenv::wait_limit_s * 6));
        XInitThreads();
        Child c;
        c.to_test = up[1];
        c.from_test = down[0];
        c.display = XOpenDisplay(display_name.c_str());
        if (!c.display) _exit(3);
        testenv::show_main_window(c.display, main_window_events);
        FleetSettings settings;
        settings.server.url = url;
        settings.refresh_s = 1;
        set_fleet_settings(settings);
        open_fleet_window(app_registry);
        body(c);
        close_fleet_window();
        dprintf(c.to_test, "end\n%s", c.fails.c_str());
        XCloseDisplay(c.display);
        _exit(0);
    }
    close(up[1]);
    close(down[0]);
    std::string text, line;
    bool ended = false;
    char ch;
    while (read(up[0], &ch, 1) == 1) {
        if (ended) {
            text += ch;
            continue;
        }
        if (ch != '\n') {
            line += ch;
            continue;
        }
        if (line == "end") {
            ended = true;
        } else {
            const char word = serve_ask(line) ? '+' : '-';
            if (write(down[1], &word, 1) != 1) break;
        }
        line.clear();
    }
    close(up[0]);
    close(down[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        text += "the child ended with status " + std::to_string(status) + "\n";
    return text;
}

TEST(FleetPrometheus, ThreeHostsTheLossyFirstItsShareItsGraphAndAStoppedServer) {
    if (const std::string why = fleet::fleet_unavailable(); !why.empty()) GTEST_SKIP() << why;
    fleet::PrometheusFleet f;
    ASSERT_TRUE(f.ok()) << f.failure();
    ASSERT_TRUE(f.wait_scraped(2));
    const fleet::FleetHost& lossy = *f.find("host-b");
    const std::string fails = with_window(
        f.url(),
        [&](Child& c) {
            c.check(c.serve_until([] { return rows() == 3 && cell(0, 0) == "host-b"; }),
                    "not the three hosts, the lossy first: " + cell(0, 0) + " " + status());
            // Its share over a minute, beside its own counters' over the
            // same minute.
            fleet::TcpSegments from, to;
            c.check(lossy.read_segments(from), "host-b's counters");
            const double end = monotonic_seconds() + 60;
            c.serve_until([&] { return monotonic_seconds() >= end; }, 70);
            c.check(lossy.read_segments(to), "host-b's counters");
            // The next refresh's rate ends at this minute's end.
            const std::string before = cell(0, 3);
            const double next = monotonic_seconds() + 2.5;
            c.serve_until([&] { return monotonic_seconds() >= next; }, 5);
            const double own = fleet::rates_between(from, to).share * 100;
            const double shown = std::atof(cell(0, 3).c_str());
            c.check(cell(0, 0) == "host-b" && std::fabs(shown - own) <= 0.2 * own,
                    "host-b's share " + cell(0, 3) + " (before " + before + ") against " +
                        std::to_string(own) + " of its own counters");
            // The host that does not export the causes shows n/a and the flag.
            c.check(widgets().note->text.find("--collector.netstat.fields") != std::string::npos,
                    "no note of the flag: " + widgets().note->text);
            // The busiest host is graphed; its loss shows.
            c.check(c.serve_until([] { return graph_peak() > 0; }),
                    "no loss on host-b's graph: " + widgets().graph_line->text);

            c.check(c.ask("stop"), "Prometheus did not stop");
            const double stopped = monotonic_seconds();
            c.check(c.serve_until([] { return status().rfind("stale: cannot connect", 0) == 0; }),
                    "no reason of the stop: " + status());
            const double took = monotonic_seconds() - stopped;
            c.check(took <= 6, "the reason came after " + std::to_string(took) + " s");
            c.check(rows() == 3 && cell(0, 8).find(", stale") != std::string::npos,
                    "the last rows are not kept, marked stale: " + cell(0, 8));
            c.check(status().find('\n') == std::string::npos, "the reason is not one line");

            c.check(c.ask("start"), "Prometheus did not start again");
            c.check(c.serve_until([] {
                return rows() == 3 && status().rfind("3 hosts", 0) == 0 &&
                       cell(0, 8).find("stale") == std::string::npos;
            }),
                    "the rows did not come back: " + status());
        },
        [&](const std::string& ask) {
            std::string reason;
            if (ask == "stop") {
                f.prometheus().stop();
                return true;
            }
            return ask == "start" && f.prometheus().start(reason);
        });
    EXPECT_EQ(fails, "");
}

TEST(FleetPrometheus, AThousandBackfilledHostsAreListedScrolledSortedAndGraphedOverAWeek) {
    if (const std::string why = fleet::backfill_unavailable(); !why.empty()) GTEST_SKIP() << why;
    fleet::BackfilledFleet f;
    ASSERT_TRUE(f.ok()) << f.failure();
    const std::string fails = with_window(
        f.url(),
        [&](Child& c) {
            c.check(c.serve_until([] { return rows() == 1000; }),
                    "not 1,000 rows: " + std::to_string(rows()) + " " + status());
            for (int i = 0; i < 8; ++i)
                c.key(XK_Page_Down);
            c.check(c.serve_until([] { return widgets().list->first_row >= 150; }),
                    "Page Down did not scroll");
            // A click on HOST: by name.
            c.click(host_header_x, header_y);
            c.check(c.serve_until([] { return cell(0, 0) == "host-0000"; }),
                    "HOST did not sort: " + cell(0, 0));
            c.check(cell(999, 0) == "host-0999", "the last host: " + cell(999, 0));
            // The selected host over 7 days.
            c.key(XK_7);
            c.check(c.serve_until([] {
                return graph_points() > 900 && graph_points() < 1000 && graph_peak() > 0 &&
                       widgets().graph_line->text.find("7 days") != std::string::npos &&
                       widgets().graph_line->text.find("(reading)") == std::string::npos;
            }),
                    "no week of the host: " + widgets().graph_line->text + " " +
                        std::to_string(graph_points()));
        },
        [](const std::string&) { return false; });
    EXPECT_EQ(fails, "");
}

}  // namespace

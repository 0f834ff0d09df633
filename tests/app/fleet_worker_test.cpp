// The fleet window in this process, its server a recording: what its rows,
// status line and graph show as answers come and fail, and what its
// clicks and keys do to them. A forked child opens the main window and the
// fleet window; the parent reads its report.
#include <gtest/gtest.h>

#include "support/harness.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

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

// What the recorded server answers; the worker asks from its own thread.
struct Recording {
    // Guards the fields below: recorded_post takes it on the worker's thread, record and the range
    // test on the thread that serves the window.
    std::mutex mutex;
    std::string body;     // of /api/v1/query
    std::string failure;  // not empty: no answer, with this reason
    int queries = 0;
    std::vector<std::string> steps;  // of the range queries, in order
} recording;

// The first pair with this key wins; a form without the key gives an empty string, not an error.
std::string form_value(const std::vector<std::pair<std::string, std::string>>& form,
                       const char* key) {
    for (const auto& [k, v] : form)
        if (k == key) return v;
    return "";
}

// Stands in for the network once run_window assigns it to fleet_post. It returns false with a
// reason when no answer came at all, and true for whatever did answer, an HTTP 400 included, so
// the window has to read the error from the body itself.
bool recorded_post(const PromServer&, const std::string& path,
                   const std::vector<std::pair<std::string, std::string>>& form, PromReply& reply,
                   std::string& reason) {
    // Held for the whole call, so that one request sees the failure and the body of the same
    // record call.
    std::lock_guard<std::mutex> lock(recording.mutex);
    // A failure comes before the path is looked at: while one is set, the range queries of the
    // graph fail along with the fleet query.
    if (!recording.failure.empty()) {
        reason = recording.failure;
        return false;
    }
    // Prometheus's errors come with HTTP 400.
    reply.http_status = recording.body.find(R"("status":"error")") == std::string::npos ? 200 : 400;
    // Only the fleet query has this path; a request to another path is answered below as a range
    // query.
    if (path == "/api/v1/query") {
        ++recording.queries;
        reply.body = recording.body;
        return true;
    }
    // The range's last point: 7 retransmits a second, 3.5 %.
    recording.steps.push_back(form_value(form, "step"));
    // The single sample is stamped with the end the request itself names, so it lands on the last
    // point of the graph whatever the range and step. That last point is what graphed looks at.
    const std::string end = form_value(form, "end");
    reply.body = R"({"status":"success","data":{"resultType":"matrix","result":[)"
                 R"({"metric":{"m":"retrans"},"values":[[)" +
                 end + R"(,"7"]]},{"metric":{"m":"share"},"values":[[)" + end + R"(,"3.5"]]}]}})";
    return true;
}

// An answer of the fleet query for hosts host-0 ... host-(n-1); host-lossy
// retransmits most.
std::string fleet_answer(int n, int lossy) {
    // Five samples for each host, told apart by the label m, as one instant vector. No other cause
    // is among them, which is what makes the n/a cell in the first test.
    std::string body = R"({"status":"success","data":{"resultType":"vector","result":[)";
    char item[256];
    for (int i = 0; i < n; ++i) {
        // Apart from the lossy host the rates run from 0 to 0.96 and repeat every 97 hosts: host-3
        // and host-100 both get 0.03. None comes near the 50 of the lossy one, so it is first by a
        // wide margin.
        const double retrans = i == lossy ? 50 : 0.01 * (i % 97);
        // Different for each host and rising with its number, so a sort by segments sent has one
        // right order.
        const double out = 1000 + i;
        const std::pair<const char*, double> values[] = {{"retrans", retrans},
                                                         {"out", out},
                                                         {"timeouts", retrans / 5},
                                                         {"syn", 0},
                                                         {"age", 0.5 + i % 3}};
        for (const auto& [m, v] : values) {
            // The comma goes before each item but the first, which is known by the body still
            // ending in the opening bracket.
            std::snprintf(item, sizeof item,
                          R"(%s{"metric":{"instance":"host-%d:9100","job":"node","m":"%s"},)"
                          R"("value":[1799000000,"%.6g"]})",
                          body.back() == '[' ? "" : ",", i, m, v);
            body += item;
        }
    }
    return body + "]}}";
}

// Both are set under one lock, so the worker never meets a new body with an old failure. An empty
// failure means that the body is the answer.
void record(const std::string& body, const std::string& failure) {
    std::lock_guard<std::mutex> lock(recording.mutex);
    recording.body = body;
    recording.failure = failure;
}

// Each graphed host has two series, its retransmits and its share, so 2 means one host and 4 a
// host with one overlay. The first series has to end in exactly this value; the recording's 7 is a
// whole number, so comparing doubles for equality is sound.
bool graphed(size_t series, double value) {
    const Graph* g = widgets().graph;
    if (!g || g->series.size() != series) return false;
    for (const Series& s : g->series)
        if (s.values.empty() || s.values.back() == 0) return false;
    return g->series[0].values.back() == value;
}

// Runs body in a child with the main window and the fleet window open on
// the recording; each failed check adds a line to the report.
std::string run_window(int hosts, int lossy,
                       const std::function<void(Display*, std::string& fails)>& body) {
    const std::string display_name = testenv::test_display_name();
    const testenv::ChildReport r = testenv::run_in_child([&](int report) {
        // Ends a child whose window hangs by a signal, which the parent reports, instead of
        // leaving the test to wait for good.
        alarm(static_cast<unsigned>(testenv::wait_limit_s * 4));
        // Has to come before the first other Xlib call of the process.
        XInitThreads();
        Display* display = XOpenDisplay(display_name.c_str());
        if (!display) return 3;
        testenv::show_main_window(display, main_window_events);
        // The recording is put in place and filled before the window opens, so that even the
        // worker's first query is answered from it and none goes out to a network.
        fleet_post = recorded_post;
        record(fleet_answer(hosts, lossy), "");
        FleetSettings settings;
        // It has to be set for the window to ask at all, but recorded_post ignores the server. The
        // domain .invalid is reserved and never resolves.
        settings.server.url = "http://recorded.invalid";
        // The shortest wait between queries here, so that what a test records anew shows within
        // about a second.
        settings.refresh_s = 1;
        set_fleet_settings(settings);
        open_fleet_window(app_registry);
        std::string fails;
        // The body runs only once a full answer is listed, so its first checks can read cells
        // without waiting.
        if (!serve_until(display, [&] {
                const FleetWidgets w = widgets();
                return w.list && static_cast<int>(w.list->rows.size()) == hosts;
            }))
            fails += "the rows never came\n";
        else
            body(display, fails);
        // The window goes before the display connection it was opened on is closed.
        close_fleet_window();
        // Failed checks travel as text and leave the exit status 0. Another status, or a signal,
        // means that the child itself broke, and the parent reports that apart from the text.
        if (!fails.empty()) dprintf(report, "%s", fails.c_str());
        XCloseDisplay(display);
        return 0;
    });
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0)
        << "status " << r.status << (WIFSIGNALED(r.status) ? " (signal)" : "");
    return r.text;
}

void check(std::string& fails, bool ok, const std::string& what) {
    if (!ok) fails += what + "\n";
}

TEST(FleetWorker, RowsComeBusiestFirstGoStaleOnAFailureAndComeBack) {
    // Three hosts, of which host-1 is the lossy one, so the expected first row is not simply the
    // first host of the answer.
    const std::string fails = run_window(3, 1, [](Display* display, std::string& fails) {
        check(fails, cell(0, 0) == "host-1:9100", "not the lossy host first: " + cell(0, 0));
        // 50 retransmits in 1001 segments sent are 4.995 %, which two decimals round to 5.00.
        check(fails, cell(0, 3) == "5.00", "the lossy host's share: " + cell(0, 3));
        check(fails, cell(0, 4) == "n/a", "a cause not exported: " + cell(0, 4));
        check(fails, widgets().note->text.find("--collector.netstat.fields") != std::string::npos,
              "no note of the flag: " + widgets().note->text);
        // The busiest host is graphed at once.
        check(fails, serve_until(display, [] { return graphed(2, 7); }),
              "the lossy host's loss is not on the graph");

        // From here each request fails, as with a server that is down; the empty body is not
        // looked at.
        record("", "cannot connect to http://recorded.invalid: Connection refused");
        check(fails,
              serve_until(
                  display,
                  [] {
                      return widgets().status->text.rfind(
                                 "stale: cannot connect to http://recorded.invalid: Connection "
                                 "refused",
                                 0) == 0;
                  }),
              "no reason of the failure: " + widgets().status->text);
        // The status line turned stale above, so the cells are read without another wait: the same
        // host is first and its age is marked.
        check(fails, cell(0, 0) == "host-1:9100" && cell(0, 8).find(", stale") != std::string::npos,
              "the last rows are not kept, marked stale: " + cell(0, 8));

        // The lossy host is now host-2, so its place in the first row shows that the rows come
        // from the new answer and are not the old ones with the mark taken off.
        record(fleet_answer(3, 2), "");
        check(fails,
              serve_until(display,
                          [] {
                              return cell(0, 0) == "host-2:9100" &&
                                     cell(0, 8).find("stale") == std::string::npos &&
                                     widgets().status->text.rfind("3 hosts", 0) == 0;
                          }),
              "the rows did not come back: " + cell(0, 0) + " " + widgets().status->text);
    });
    EXPECT_EQ(fails, "");
}

TEST(FleetWorker, AnAnswerThatIsNoFleetSaysWhichInOneLine) {
    struct Case {
        const char* name;
        std::string body;
        const char* reason;
    };
    const Case cases[] = {
        {"an error of Prometheus",
         R"({"status":"error","errorType":"bad_data","error":"parse error at char 3"})",
         "Prometheus said bad_data: parse error at char 3"},
        {"not JSON", "<html>proxy</html>", "not JSON"},
        {"empty", R"({"status":"success","data":{"resultType":"vector","result":[]}})",
         "empty result"},
    };
    // Each case gets a child and a window of its own. It starts from a good answer of three hosts,
    // so that there are rows to go stale when the bad one comes.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string fails = run_window(3, 0, [&](Display* display, std::string& fails) {
            record(c.body, "");
            check(fails,
                  serve_until(
                      display,
                      [&] { return widgets().status->text.find(c.reason) != std::string::npos; }),
                  "status: " + widgets().status->text);
            // The reasons quote what the server sent, which must not break the one line there is
            // for it.
            check(fails, widgets().status->text.find('\n') == std::string::npos, "two lines");
            check(fails, cell(0, 8).find("stale") != std::string::npos, "rows not stale");
        });
        EXPECT_EQ(fails, "");
    }
}

TEST(FleetWorker, HeadersSortCtrlClickOverlaysAndKeysChooseTheRange) {
    const std::string fails = run_window(3, 0, [](Display* display, std::string& fails) {
        // The hosts send 1000, 1001 and 1002 segments a second, so the most sent puts host-2
        // first; the second click on the same header turns that round and puts host-0 first.
        click(display, out_header_x, header_y);
        check(fails, serve_until(display, [] { return cell(0, 0) == "host-2:9100"; }),
              "OUT/S did not sort the most sent first: " + cell(0, 0));
        click(display, out_header_x, header_y);
        check(fails, serve_until(display, [] { return cell(0, 0) == "host-0:9100"; }),
              "a second click did not turn the order: " + cell(0, 0));
        // Sorted by name, row n holds host-n. The clicks on rows below rely on this order.
        click(display, host_header_x, header_y);
        check(fails, serve_until(display, [] { return cell(2, 0) == "host-2:9100"; }),
              "HOST did not sort by name: " + cell(2, 0));

        // host-0 is graphed; a Ctrl+click on host-1 overlays it.
        check(fails, serve_until(display, [] { return graphed(2, 7); }), "nothing graphed");
        // The clicks step 18 pixels from row to row: this one hits the second row, host-1, and the
        // one at 36 the third, host-2.
        click(display, 500, row_y + 18, ControlMask);
        check(fails, serve_until(display, [] { return graphed(4, 7); }), "no overlay");
        check(fails, widgets().list->selected == 0, "the selection left the first host");
        const std::vector<Series>& series = widgets().graph->series;
        // The selected host keeps series 0 and 1; the overlay's pair follows, so its retransmits
        // are series 2.
        check(fails, series.size() == 4 && series[2].name == "host-1:9100 retrans/s",
              "the overlay is not host-1's");
        // A plain click chooses one host again.
        click(display, 500, row_y + 36);
        check(fails,
              serve_until(display,
                          [] {
                              return graphed(2, 7) &&
                                     widgets().graph->series[0].name == "host-2:9100 retrans/s";
                          }),
              "a click did not graph its host alone");

        // The step grows with the range to keep the points under a thousand. The week of key 7 is
        // 604800 s, and at 607 s a step that makes 996 whole steps, so 997 points, inside the 900
        // to 1000 checked below.
        const struct {
            KeySym key;
            const char* step;
        } ranges[] = {{XK_7, "607.000"}, {XK_2, "87.000"}, {XK_6, "22.000"}, {XK_1, "4.000"}};
        for (const auto& r : ranges) {
            press_key(display, r.key);
            check(fails,
                  serve_until(display,
                              [&] {
                                  // The worker appends to steps from its own thread, so even
                                  // reading the last one needs the lock.
                                  std::lock_guard<std::mutex> lock(recording.mutex);
                                  return !recording.steps.empty() &&
                                         recording.steps.back() == r.step;
                              }),
                  std::string("the range's step is not ") + r.step);
            // A second wait, since the step is noted when the request arrives and the graph
            // changes only after the answer. The answer holds one sample, so the many labels must
            // come from the range and step and not from the number of samples.
            check(fails,
                  serve_until(display,
                              [] {
                                  const Graph* g = widgets().graph;
                                  return graphed(2, 7) && g->x_labels.size() < 1000 &&
                                         g->x_labels.size() > 900;
                              }),
                  std::string("the graph of step ") + r.step + " has not its points");
        }
    });
    EXPECT_EQ(fails, "");
}

TEST(FleetWorker, AThousandHostsAreListedScrolledAndSorted) {
    const std::string fails = run_window(1000, 500, [](Display* display, std::string& fails) {
        check(fails, cell(0, 0) == "host-500:9100", "not the lossy host first: " + cell(0, 0));
        // Five pages have to pass row 100, so a page must be more than 20 rows.
        for (int i = 0; i < 5; ++i)
            press_key(display, XK_Page_Down);
        check(fails, serve_until(display, [] { return widgets().list->first_row > 100; }),
              "Page Down did not scroll");
        click(display, host_header_x, header_y);
        check(fails, serve_until(display, [] { return cell(0, 0) == "host-0:9100"; }),
              "the thousand did not sort by name: " + cell(0, 0));
        // By the bytes of the names: "host-9:" after "host-999:".
        check(fails, cell(999, 0) == "host-9:9100", "the last host: " + cell(999, 0));
    });
    EXPECT_EQ(fails, "");
}

}  // namespace

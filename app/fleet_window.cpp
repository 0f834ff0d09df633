/*
 * Runs the fleet window: a worker thread asks Prometheus, while the window's own thread draws the
 * answers and handles keys and clicks. The two meet in FleetShared. The window writes its graph
 * choice there and wakes the worker; the worker writes hosts and graphs back, marks them fresh and
 * sends the window a word, upon which pick_up takes them over. The open window is held in fleet.
 * Closing has to stop the worker before the window goes, so it must go through close_fleet_window.
 */
#include "app/fleet_window.h"

#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "app/app_window.h"
#include "app/fleet_view.h"
#include "app/open_windows.h"
#include "frame/themes.h"
#include "readers/prometheus_answer.h"

// Called on the worker's thread without a lock, so a replacement must be in place before the
// window opens.
FleetPost fleet_post = post_prom_form;

namespace {

FleetSettings given;

using HostName = FleetHostName;

// A host's graph over the chosen range, as the worker read it.
struct FleetGraph {
    // The hosts asked for. pick_up compares them with the present choice to drop an answer that
    // comes too late.
    std::vector<HostName> hosts;
    std::vector<HostHistory> histories;  // one per host read
    double start = 0, step = 1;
    std::string failure;
};

// What the window and its worker share. The worker holds it too: a close
// does not wait for a request under way, which ends on its own within its
// time limit and is then dropped.
struct FleetShared {
    // Held to touch the fields below, and by the worker while it sends its word.
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
    // Asked by the window.
    std::vector<HostName> graph_hosts;
    int range = 0;
    // A count, not a flag: the worker compares it with the last one it served, so several asks
    // during a slow request end in one read of the newest choice.
    uint64_t graph_asked = 0;
    // Answered by the worker.
    bool rows_fresh = false;
    bool rows_read = false;  // the last refresh gave rows
    // Left alone by a failed refresh, so the last good hosts survive it.
    std::vector<FleetHost> hosts;
    std::string failure;
    bool graph_fresh = false;
    FleetGraph graph;
};

std::string number(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", v);
    return text;
}

double epoch_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

bool ask(const PromServer& server, const char* path,
         const std::vector<std::pair<std::string, std::string>>& form, PromAnswer& answer,
         std::string& reason) {
    PromReply reply;
    return fleet_post(server, path, form, reply, reason) &&
           read_prom_answer(reply.body, reply.http_status, answer, reason);
}

// The request runs without the lock, so the window's thread does not wait on the network; the lock
// is taken just to publish the result.
void read_fleet(const PromServer& server, const std::vector<std::string>& names,
                const std::vector<std::string>& addresses, FleetShared& s) {
    PromAnswer answer;
    std::vector<FleetHost> hosts;
    std::string reason;
    const bool ok = ask(server, "/api/v1/query", {{"query", fleet_query()}}, answer, reason) &&
                    fleet_hosts(answer, hosts, reason);
    for (FleetHost& h : hosts)
        h.local = instance_is_local(h.instance, names, addresses);
    std::lock_guard<std::mutex> lock(s.mutex);
    s.rows_fresh = true;
    s.rows_read = ok;
    if (ok) {
        s.hosts = std::move(hosts);
        s.failure.clear();
    } else {
        s.failure = reason;
    }
}

void read_graph(const PromServer& server, const std::vector<HostName>& hosts, int range,
                FleetShared& s) {
    FleetGraph g;
    g.hosts = hosts;
    const double span = fleet_ranges[range];
    g.step = range_step(span);
    // On the step's grid, so each refresh draws the same points.
    const double end = std::floor(epoch_seconds() / g.step) * g.step;
    // A whole number of steps back: 900 steps of 4 s for one hour, and 993 of 87 s, or 86391 s,
    // for 24 hours.
    g.start = end - std::floor(span / g.step) * g.step;
    for (const HostName& h : hosts) {
        PromAnswer answer;
        HostHistory history;
        std::string reason;
        if (!ask(server, "/api/v1/query_range",
                 {{"query", host_range_query(h.first, h.second, g.step)},
                  {"start", number(g.start)},
                  {"end", number(end)},
                  {"step", number(g.step)}},
                 answer, reason) ||
            !host_history(answer, g.start, end, g.step, history, reason)) {
            g.failure = h.first + ": " + reason;
            // A host that can't be read gets zeros, as many as host_history would make, so
            // histories stays parallel to hosts and the other host is still drawn.
            history.retrans.assign(static_cast<size_t>((end - g.start) / g.step) + 1, 0.0);
            history.share = history.retrans;
        }
        g.histories.push_back(std::move(history));
    }
    std::lock_guard<std::mutex> lock(s.mutex);
    s.graph = std::move(g);
    s.graph_fresh = true;
}

// The worker: a refresh every refresh_s seconds, and the graph whenever the
// window asks for another host or range (and with each refresh).
void run_fleet_worker(std::shared_ptr<FleetShared> s, FleetSettings settings, Display* display,
                      Window window, Atom word) {
    std::vector<std::string> names, addresses;
    local_identities(names, addresses);
    const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(std::max(settings.refresh_s, 1.0)));
    // Due at once: the first wait times out immediately, and the first rows don't wait for a whole
    // period.
    auto next = std::chrono::steady_clock::now();
    uint64_t graphed = 0;
    for (;;) {
        std::unique_lock<std::mutex> lock(s->mutex);
        // Ends on a stop, a new ask or the due time; the predicate sends spurious wake-ups back to
        // sleep.
        s->wake.wait_until(lock, next, [&] { return s->stop || s->graph_asked != graphed; });
        if (s->stop) return;
        const bool refresh = std::chrono::steady_clock::now() >= next;
        // Taken under the same lock as the choice. An ask that arrives during the requests makes
        // the counts differ again, and the next wait returns at once.
        graphed = s->graph_asked;
        const std::vector<HostName> graph_hosts = s->graph_hosts;
        const int range = s->range;
        lock.unlock();
        if (refresh) {
            read_fleet(settings.server, names, addresses, *s);
            // Counted from the end of the read, so slow answers don't make refreshes pile up.
            next = std::chrono::steady_clock::now() + period;
        }
        if (!graph_hosts.empty()) read_graph(settings.server, graph_hosts, range, *s);
        // Held through the sending: stop_worker needs this mutex before the window is closed, so
        // the window can't go between the test and the word.
        lock.lock();
        // Once the window is closing, its id may be gone.
        if (s->stop) return;
        send_window_word(display, window, word);
    }
}

constexpr int window_width = 1160;
// 20 + 450 + 4 = 474. The key and wheel handlers subtract the same 24 to get the room for rows, so
// these numbers must change together.
constexpr int list_top = 320, list_height = 20 + 25 * 18 + 4;
constexpr int window_height = list_top + list_height + 16;

struct FleetWindow {
    AppWindow win;
    FleetWidgets w;
    std::shared_ptr<FleetShared> shared;  // none without a server
    std::vector<FleetHost> hosts;         // the last good ones
    bool stale = false;
    std::string failure;
    FleetSort sort;
    std::vector<HostName> keys;    // of the rows shown
    std::vector<HostName> chosen;  // the graph's hosts: the selection, then the overlaid one
    int range = 0;
};

FleetWindow* fleet = nullptr;

const char* const range_names[fleet_range_count] = {"1 hour", "6 hours", "24 hours", "7 days"};
// First index: the place in chosen; second: 0 for retransmits, 1 for share. host_slots is read the
// same way, and both have room for two hosts.
const Rgb host_colours[2][2] = {{{200, 30, 30}, {30, 120, 200}}, {{200, 150, 0}, {30, 150, 60}}};
const int host_slots[2][2] = {{9, 10}, {8, 7}};

// Hands the worker the present choice and range and returns without waiting; the line says
// "(reading)" until show_graph replaces it.
void ask_graph(FleetWindow& f) {
    if (!f.shared) return;
    {
        std::lock_guard<std::mutex> lock(f.shared->mutex);
        f.shared->graph_hosts = f.chosen;
        f.shared->range = f.range;
        ++f.shared->graph_asked;
    }
    f.shared->wake.notify_one();
    std::string line = "Graph: ";
    for (size_t i = 0; i < f.chosen.size(); ++i)
        line += (i ? " and " : "") + f.chosen[i].first;
    set_text(*f.w.graph_line, line + ", retransmits per second and share %, the last " +
                                  std::string(range_names[f.range]) + " (reading)");
}

// Rebuilds the table from the kept hosts without a request, so a new sort order shows at once.
// keys must change along with the rows, because choose turns a row number into a host through it.
void show_rows(FleetWindow& f) {
    const FleetRows rows = fleet_rows(f.hosts, f.sort, f.stale);
    set_rows(*f.w.list, rows.rows);
    f.keys = rows.keys;
    // The selection follows its host, wherever the order puts it.
    int selected = 0;
    if (!f.chosen.empty()) {
        const auto at = std::find(f.keys.begin(), f.keys.end(), f.chosen[0]);
        if (at != f.keys.end()) selected = static_cast<int>(at - f.keys.begin());
    }
    set_selected(*f.w.list, selected);
    set_text(*f.w.note, rows.note);
    set_text(*f.w.status, fleet_status(f.hosts.size(), f.failure, !f.hosts.empty()));
}

void show_graph(FleetWindow& f, const FleetGraph& g) {
    clear_series(*f.w.graph);
    set_view(*f.w.graph, 0, 0);
    for (size_t i = 0; i < g.histories.size() && i < 2; ++i) {
        const std::string& host = g.hosts[i].first;
        add_series(*f.w.graph, host + " retrans/s",
                   pick_palette_colour(current_theme, host_slots[i][0], host_colours[i][0]),
                   g.histories[i].retrans);
        add_series(*f.w.graph, host + " share %",
                   pick_palette_colour(current_theme, host_slots[i][1], host_colours[i][1]),
                   g.histories[i].share);
    }
    const size_t points = g.histories.empty() ? 0 : g.histories[0].retrans.size();
    set_x_labels(*f.w.graph, range_labels(g.start, g.step, points));
    set_auto_range(*f.w.graph, true);
    std::string line = "Graph: ";
    for (size_t i = 0; i < g.hosts.size(); ++i)
        line += (i ? " and " : "") + g.hosts[i].first;
    line += ", retransmits per second and share %, the last ";
    line += range_names[f.range];
    if (!g.failure.empty()) line += "; not read: " + g.failure;
    set_text(*f.w.graph_line, line);
}

// Copies under the lock and draws after releasing it: ask_graph, called further down, locks the
// same mutex, which can't be locked twice by one thread.
void pick_up(FleetWindow& f) {
    bool rows = false, graphed = false;
    FleetGraph g;
    {
        std::lock_guard<std::mutex> lock(f.shared->mutex);
        if (f.shared->rows_fresh) {
            rows = true;
            f.shared->rows_fresh = false;
            if (f.shared->rows_read) f.hosts = f.shared->hosts;
            f.failure = f.shared->failure;
            f.stale = !f.shared->rows_read;
        }
        if (f.shared->graph_fresh) {
            graphed = true;
            f.shared->graph_fresh = false;
            g = std::move(f.shared->graph);
        }
    }
    if (rows) {
        show_rows(f);
        // The first rows: the busiest host is graphed.
        if (f.chosen.empty() && !f.keys.empty()) {
            f.chosen = {f.keys[0]};
            ask_graph(f);
        }
    }
    // The choice may have changed while the worker was reading. A graph of the former hosts is
    // dropped, and the newer ask brings its own.
    if (graphed && g.hosts == f.chosen) show_graph(f, g);
    if (rows || graphed) redraw_app_window(f.win);
}

// Takes the row from the list, so the caller must have moved the selection first. Without overlay
// the host replaces the choice; with it, the host becomes the second one, in place of an earlier
// overlay.
void choose(FleetWindow& f, bool overlay) {
    const int row = f.w.list->selected;
    if (row < 0 || row >= static_cast<int>(f.keys.size())) return;
    const HostName host = f.keys[static_cast<size_t>(row)];
    if (!overlay || f.chosen.empty()) {
        f.chosen = {host};
    } else if (f.chosen[0] != host) {
        f.chosen.resize(1);
        f.chosen.push_back(host);
        // The list's selection stays on the first host.
        show_rows(f);
    }
    ask_graph(f);
}

bool serve_fleet_window(XEvent& event);

// Taking the lock waits out a word being sent; once this returns, the worker sends no more.
void stop_worker(FleetShared& s) {
    std::unique_lock<std::mutex> lock(s.mutex);
    s.stop = true;
    lock.unlock();
    s.wake.notify_one();
}

void build_widgets(FleetWindow& f, bool has_server) {
    AppWindow& win = f.win;
    const int inner = window_width - 40;
    // Without a server just the label is made; the handlers test the list or graph pointer for
    // this case.
    if (!has_server) {
        f.w.status = add_label(win, 20, 20, inner, 22,
                               "No Prometheus server is set: add the line prometheus_url = "
                               "http://HOST:9090 to segwatch.conf, or set SEGWATCH_PROMETHEUS.");
        return;
    }
    f.w.status = add_label(win, 20, 8, inner, 22, "reading...");
    f.w.note = add_label(win, 20, 30, inner, 20, "");
    f.w.graph = add_graph(win, 20, 54, inner, 236);
    f.w.graph_line = add_label(win, 20, 294, inner, 20, "");
    std::vector<std::pair<const char*, int>> columns(fleet_columns,
                                                     fleet_columns + fleet_column_count);
    f.w.list = add_list(win, 20, list_top, inner, list_height, columns);
    clear_rows(*f.w.list);
}

}  // namespace

void set_fleet_settings(const FleetSettings& settings) {
    given = settings;
}

bool fleet_window_open() {
    return fleet != nullptr;
}

void open_fleet_window(const StyleRegistry& styles) {
    const bool has_server = !given.server.url.empty();
    const WindowLook look{"segwatch - fleet",
                          "fleet",
                          {80, 40, window_width, has_server ? window_height : 62},
                          "SEGWATCH_FLEET_READY"};
    FleetWindow* f = open_app_window(fleet, styles, look, serve_fleet_window);
    if (!f) return;
    build_widgets(*f, has_server);
    f->w.window = f->win.window;
    if (has_server) {
        // The thread gets its own share of this, so it may outlive the window. It starts after the
        // widgets exist, as its answers are drawn into them.
        f->shared = std::make_shared<FleetShared>();
        std::thread(run_fleet_worker, f->shared, given, f->win.display, f->win.window, f->win.ready)
            .detach();
    }
    show_app_window(f->win);
}

void close_fleet_window() {
    // Cleared first, so a second call finds nothing. The order below matters: out of the table of
    // open windows, worker told to stop, and then the window closed and f freed.
    FleetWindow* f = std::exchange(fleet, nullptr);
    if (!f) return;
    remove_open_window(f->win.window);
    // Not joined: the worker may be waiting for an answer.
    if (f->shared) stop_worker(*f->shared);
    close_app_window(f->win);
    delete f;
}

bool fleet_widgets(FleetWidgets& out) {
    if (!fleet) return false;
    out = fleet->w;
    return true;
}

namespace {

bool fleet_key(FleetWindow& f, KeySym keysym) {
    for (int r = 0; r < fleet_range_count; ++r) {
        // In the order of fleet_ranges: 1, 6 and 2 stand for 1, 6 and 24 hours, 7 for the 7 days.
        const KeySym keys[fleet_range_count] = {XK_1, XK_6, XK_2, XK_7};
        if (keysym != keys[r] || !f.w.list) continue;
        // Kept even with no host chosen yet; the first ask then uses it.
        f.range = r;
        if (!f.chosen.empty()) ask_graph(f);
        return true;
    }
    if (!f.w.list) return false;
    const int shown = (list_height - 24) / f.w.list->row_height;
    // At least 0, because std::clamp needs an upper bound not below the lower one, also with an
    // empty list.
    const int last = std::max(static_cast<int>(f.w.list->rows.size()) - 1, 0);
    if (keysym == XK_Page_Down || keysym == XK_Page_Up) {
        const int by = keysym == XK_Page_Down ? shown : -shown;
        set_selected(*f.w.list, std::clamp(f.w.list->selected + by, 0, last));
        scroll_to_selected(*f.w.list);
        choose(f, false);
        return true;
    }
    if (list_key(*f.w.list, keysym)) {
        choose(f, false);
        return true;
    }
    return f.w.graph->focused && f.w.graph->enabled && graph_key(*f.w.graph, keysym);
}

bool fleet_press(FleetWindow& f, const XButtonEvent& b) {
    if (!f.w.list) return false;
    if (b.button == Button4 || b.button == Button5) {
        const int top = f.w.list->first_row + (b.button == Button5 ? 3 : -3);
        const int shown = (list_height - 24) / f.w.list->row_height;
        set_first_row(
            *f.w.list,
            std::clamp(top, 0, std::max(static_cast<int>(f.w.list->rows.size()) - shown, 0)));
        return true;
    }
    const int column = list_header_column(*f.w.list, b.x, b.y);
    if (column >= 0 && b.button == Button1) {
        f.sort = clicked_sort(f.sort, column);
        show_rows(f);
        return true;
    }
    const int before = f.w.list->selected;
    if (list_press(*f.w.list, b.x, b.y, b.button)) {
        if (f.w.list->selected != before || (b.state & ControlMask)) {
            choose(f, (b.state & ControlMask) != 0);
            // choose has read the clicked row by now, so the selection can go back to where it
            // was.
            if (b.state & ControlMask) set_selected(*f.w.list, before);
        }
        return true;
    }
    return graph_press(*f.w.graph, b.x, b.y, b.button);
}

// Served only while the window is open: its close takes it out of the
// table first.
bool serve_fleet_window(XEvent& event) {
    FleetWindow& f = *fleet;
    // True ends the handling here: the close function passed in deletes f, so nothing below may
    // touch it afterwards.
    if (serve_common_event(f.win, event, XK_f, close_fleet_window, [&f] {
            if (f.shared) pick_up(f);
        }))
        return false;
    bool changed = false;
    if (event.type == KeyPress) {
        changed = fleet_key(f, key_of(event));
    } else if (event.type == ButtonPress) {
        changed = fleet_press(f, event.xbutton);
    } else if (event.type == ButtonRelease && f.w.graph && f.w.graph->dragging) {
        changed = graph_release(*f.w.graph, event.xbutton.button);
    } else if (event.type == MotionNotify && f.w.graph) {
        graph_motion(*f.w.graph, event.xmotion.x, event.xmotion.y);
        changed = true;
    } else if (event.type == LeaveNotify && f.w.graph) {
        changed = graph_leave(*f.w.graph);
    }
    if (changed) redraw_app_window(f.win);
    return false;
}

}  // namespace

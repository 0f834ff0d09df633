#include "app/details_window.h"

#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>

#include "app/app_window.h"
#include "app/monitor.h"
#include "app/open_windows.h"
#include "frame/themes.h"

void drain_details_feed(DetailsData& data) {
    if (data.feed.state == TcpCloseFeed::Closed) open_close_feed(data.feed);
    if (data.feed.state != TcpCloseFeed::Open) return;
    std::string error;
    // Between two dumps the closings are bounded by what one dump reads.
    const size_t room =
        data.closed.size() < tcp_dump_limit ? tcp_dump_limit - data.closed.size() : 0;
    if (room == 0) return;
    if (!drain_close_feed(data.feed, data.closed, error, room))
        data.feed_error = error;
    else
        data.feed_error.clear();
    if (data.feed.missed) data.feed_missed = true;
}

void sample_details(DetailsData& data, double now) {
    TcpCauseReading reading;
    std::string error;
    if (read_tcp_causes(reading, error)) {
        track_tcp_causes(data.causes, reading, now);
        data.causes_error.clear();
        const double seconds = data.causes.last_seconds;
        for (int c = 0; c < graphed_causes; ++c) {
            std::vector<double>& h = data.history[c];
            const bool counted = data.causes.present[c] && seconds > 0;
            h.push_back(counted ? static_cast<double>(data.causes.last[c]) / seconds : 0.0);
            if (h.size() > details_history) h.erase(h.begin());
        }
    } else {
        data.causes_error = error;
    }

    drain_details_feed(data);
    TcpDump dump;
    if (dump_tcp_sockets(dump, error)) {
        update_socket_retransmits(data.who, dump, data.closed, now);
        data.dump_error.clear();
        data.stopped_at_limit = dump.stopped_at_limit;
    } else {
        data.dump_error = error;
    }
    // Closings of a failed sample are lost with it, not held on to.
    data.closed.clear();
}

void close_details_data(DetailsData& data) {
    close_close_feed(data.feed);
}

namespace {

std::string count_text(bool present, uint64_t value) {
    return present ? std::to_string(value) : std::string("n/a");
}

std::string number_text(const char* format, double value) {
    char cell[32];
    std::snprintf(cell, sizeof cell, format, value);
    return cell;
}

}  // namespace

DetailsView details_view(const DetailsData& data) {
    DetailsView v;
    const TcpCauseTracker& t = data.causes;
    // Before a second reading nothing has been counted yet.
    const bool counted = t.started && t.last_seconds > 0;
    for (int c = 0; c < tcp_cause_count; ++c) {
        const bool present = t.present[c] && data.causes_error.empty();
        v.why_rows.push_back({tcp_causes[c].label, tcp_causes[c].field,
                              count_text(present && counted, t.last[c]),
                              count_text(present, t.total[c]), tcp_causes[c].meaning});
    }
    if (!data.causes_error.empty()) v.why_note = "causes not read: " + data.causes_error;
    for (int c = 0; c < graphed_causes; ++c)
        v.history[c] = data.history[c];
    v.x_labels = seconds_labels(data.history[0].size());

    for (const EndpointRetransmits& e : data.who.busiest) {
        std::string owner = e.owner;
        if (e.several_owners) owner += " and others";
        v.who_rows.push_back(
            {e.endpoint, number_text("%.2f", e.retrans_per_second), std::to_string(e.last_retrans),
             std::to_string(e.total_retrans), count_text(e.has_bytes, e.total_bytes_retrans),
             number_text("%.1f ms", e.srtt_us / 1000.0), std::to_string(e.connections), owner});
    }
    if (data.feed.state == TcpCloseFeed::Cannot)
        v.feed_note = "closed connections not counted: " + data.feed.reason;
    else if (!data.feed_error.empty())
        v.feed_note = "closed connections not counted: " + data.feed_error;
    else if (data.feed_missed)
        v.feed_note = "closed connections not counted: the kernel dropped some closings";
    if (!data.dump_error.empty())
        v.dump_note = "connections not read: " + data.dump_error;
    else if (data.stopped_at_limit)
        v.dump_note = "stopped at 100,000 sockets: the rest are not counted";
    return v;
}

namespace {

// The worker: reads off the main thread, one sample per request, and
// drains the close feed between samples so its queue does not overflow.
struct DetailsWorker {
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
    uint64_t requested = 0;
    DetailsView view;
    bool fresh = false;
    std::thread thread;
};

}  // namespace

std::chrono::milliseconds details_drain_interval{200};

namespace {

void run_worker(DetailsWorker* w, Display* display, Window window, Atom ready) {
    DetailsData data;
    uint64_t done = 0;
    for (;;) {
        std::unique_lock<std::mutex> lock(w->mutex);
        w->wake.wait_for(lock, details_drain_interval,
                         [&] { return w->stop || w->requested != done; });
        if (w->stop) break;
        const bool sample = w->requested != done;
        done = w->requested;
        lock.unlock();
        if (!sample) {
            drain_details_feed(data);
            continue;
        }
        sample_details(data, monotonic_seconds());
        DetailsView view = details_view(data);
        lock.lock();
        w->view = std::move(view);
        w->fresh = true;
        lock.unlock();
        // Wakes the event loop, which shows the view at once.
        send_window_word(display, window, ready);
    }
    close_details_data(data);
}

constexpr int window_width = 1160, window_height = 870;
constexpr int list_width = 1120;

struct DetailsWindow {
    AppWindow win;
    Label* why_title = nullptr;
    Label* why_note = nullptr;
    Graph* graph = nullptr;
    ListView* why_list = nullptr;
    Label* who_title = nullptr;
    Label* feed_note = nullptr;
    Label* dump_note = nullptr;
    ListView* who_list = nullptr;
    Label* alert_line = nullptr;
    Atom ready_atom = 0;
    DetailsWorker* worker = nullptr;
    double followed = 0;  // the main window's last sample followed
};

DetailsWindow* details = nullptr;
// Kept past the window: a reading's word may arrive after it closed.
Atom ready_atom = 0;

void build_widgets(DetailsWindow& d) {
    AppWindow& w = d.win;
    d.why_title = add_label(w, 20, 8, list_width, 22,
                            "Why: the causes of the retransmits (the graph per second)");
    d.why_note = add_label(w, 20, 30, list_width, 20, "");
    d.graph = add_graph(w, 20, 52, list_width, 150);
    d.why_list = add_list(w, 20, 210, list_width, 172,
                          {{"CAUSE", 300},
                           {"COUNTER", 190},
                           {"LAST SAMPLE", 90},
                           {"SINCE OPEN", 90},
                           {"MEANING", 450}});
    d.who_title = add_label(w, 20, 390, list_width, 22, "Who: the busiest remote endpoints");
    d.feed_note = add_label(w, 20, 412, list_width, 20, "");
    d.dump_note = add_label(w, 20, 432, list_width, 20, "");
    // The header and 20 rows, whole.
    d.who_list = add_list(w, 20, 456, list_width, 384,
                          {{"ENDPOINT", 300},
                           {"RETRANS/S", 100},
                           {"LAST", 80},
                           {"SINCE OPEN", 100},
                           {"BYTES", 120},
                           {"SRTT", 100},
                           {"CONNECTIONS", 110},
                           {"OWNER", 210}});
    d.alert_line = add_label(w, 20, 846, list_width, 20, "");
    // Until the first sample arrives the tables show what they will hold.
    DetailsData empty;
    DetailsView view = details_view(empty);
    for (const auto& row : view.why_rows)
        add_row(*d.why_list, row);
}

const Rgb cause_colours[graphed_causes] = {
    {30, 120, 200}, {200, 30, 30}, {200, 150, 0}, {30, 150, 60}};
const int cause_slots[graphed_causes] = {10, 9, 8, 7};

void show_view(DetailsWindow& d, const DetailsView& v) {
    set_rows(*d.why_list, v.why_rows);
    set_rows(*d.who_list, v.who_rows);
    set_selected(*d.who_list, std::min(d.who_list->selected,
                                       std::max(static_cast<int>(v.who_rows.size()) - 1, 0)));
    set_text(*d.why_note, v.why_note);
    set_text(*d.feed_note, v.feed_note);
    set_text(*d.dump_note, v.dump_note);
    clear_series(*d.graph);
    set_view(*d.graph, 0, 0);
    for (int c = 0; c < graphed_causes; ++c)
        add_series(*d.graph, tcp_causes[c].label,
                   pick_palette_colour(current_theme, cause_slots[c], cause_colours[c]),
                   v.history[c]);
    set_x_labels(*d.graph, v.x_labels);
    set_auto_range(*d.graph, true);
}

void redraw_details(DetailsWindow& d) {
    redraw_app_window(d.win);
}

void pick_up(DetailsWindow& d) {
    DetailsView view;
    {
        std::lock_guard<std::mutex> lock(d.worker->mutex);
        if (!d.worker->fresh) return;
        view = std::move(d.worker->view);
        d.worker->fresh = false;
    }
    show_view(d, view);
    redraw_details(d);
}

void request_sample(DetailsWindow& d) {
    {
        std::lock_guard<std::mutex> lock(d.worker->mutex);
        ++d.worker->requested;
    }
    d.worker->wake.notify_one();
}

bool serve_details_window(XEvent& event);

}  // namespace

bool details_window_open() {
    return details != nullptr;
}

void open_details_window(const StyleRegistry& styles) {
    Display* display = styles.display;
    if (raise_open_window(details ? &details->win : nullptr) || !display) return;
    DetailsWindow* d = new DetailsWindow;
    create_app_window(d->win, styles,
                      {"segwatch - details", "details", {60, 60, window_width, window_height}},
                      serve_details_window);
    d->ready_atom = XInternAtom(display, "SEGWATCH_DETAILS_READY", False);
    ready_atom = d->ready_atom;
    build_widgets(*d);
    details = d;

    d->worker = new DetailsWorker;
    d->followed = monitor.prev_time;
    // The first reading is the start point of what the window counts.
    d->worker->requested = 1;
    d->worker->thread = std::thread(run_worker, d->worker, display, d->win.window, d->ready_atom);
    show_app_window(d->win);
}

void close_details_window() {
    if (!details) return;
    DetailsWindow* d = details;
    details = nullptr;
    remove_open_window(d->win.window);
    {
        std::lock_guard<std::mutex> lock(d->worker->mutex);
        d->worker->stop = true;
    }
    d->worker->wake.notify_one();
    // Joined before the window goes: the worker's last message names it.
    d->worker->thread.join();
    delete d->worker;
    close_app_window(d->win);
    delete d;
}

bool details_wake_up(const XEvent& event) {
    return event.type == ClientMessage && ready_atom != 0 &&
           event.xclient.message_type == ready_atom;
}

namespace {

// Served only while the window is open: its close takes it out of the
// table first.
bool serve_details_window(XEvent& event) {
    DetailsWindow& d = *details;
    switch (event.type) {
        case KeyPress: {
            const KeySym keysym = key_of(event);
            if (keysym == XK_d || keysym == XK_Escape) {
                close_details_window();
                return false;
            }
            if ((d.graph->focused && d.graph->enabled && graph_key(*d.graph, keysym)) ||
                list_key(*d.who_list, keysym) || list_key(*d.why_list, keysym))
                redraw_details(d);
            break;
        }
        case ButtonPress: {
            const int x = event.xbutton.x, y = event.xbutton.y;
            const unsigned b = event.xbutton.button;
            if (graph_press(*d.graph, x, y, b) || list_press(*d.why_list, x, y, b) ||
                list_press(*d.who_list, x, y, b))
                redraw_details(d);
            break;
        }
        case ButtonRelease:
            if (event.xbutton.button == Button1 && d.graph->dragging) {
                graph_release(*d.graph, event.xbutton.button);
                redraw_details(d);
            }
            break;
        case MotionNotify:
            graph_motion(*d.graph, event.xmotion.x, event.xmotion.y);
            redraw_details(d);
            break;
        case LeaveNotify:
            if (graph_leave(*d.graph)) redraw_details(d);
            break;
        case Expose:
            serve_app_exposure(d.win, event.xexpose);
            break;
        case ClientMessage:
            if (is_close_request(d.win, event)) {
                close_details_window();
                return false;
            }
            if (event.xclient.message_type == d.ready_atom) pick_up(d);
            break;
        default:
            break;
    }
    return false;
}

}  // namespace

void follow_main_samples() {
    if (!details || !monitor.watching || monitor.prev_time == details->followed) return;
    details->followed = monitor.prev_time;
    pick_up(*details);
    request_sample(*details);
}

bool details_highlights(std::string& cause, std::string& endpoint) {
    if (!details) return false;
    // The cause counted most in the last sample; the busiest endpoint heads
    // its table.
    cause.clear();
    uint64_t most = 0;
    for (const std::vector<std::string>& row : details->why_list->rows) {
        const uint64_t last = row.size() > 2 ? std::strtoull(row[2].c_str(), nullptr, 10) : 0;
        if (last > most) {
            most = last;
            cause = row[0] + " (" + row[2] + " in the last sample)";
        }
    }
    endpoint.clear();
    const auto& who = details->who_list->rows;
    if (!who.empty() && who[0].size() > 1) endpoint = who[0][0] + " (" + who[0][1] + " retrans/s)";
    return true;
}

void show_details_alert(const std::string& text) {
    if (!details || details->alert_line->text == text) return;
    set_text(*details->alert_line, text);
    redraw_details(*details);
}

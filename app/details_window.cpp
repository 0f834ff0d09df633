/*
 * Samples the kernel's retransmit counters and TCP sockets and shows the result in an X11 window.
 * On the worker, sample_details fills DetailsData and details_view turns it into text, which
 * details_sample hands off for pick_up and show_view to put in the widgets. In the other direction
 * request_sample leaves the namespace to read in the worker's target, and the next sample moves
 * over when the generation differs. Closings drained between samples gather in data.closed and are
 * used up by the next one. The target is shared under the loop's mutex, whereas DetailsData stays
 * with the worker's callbacks once they start.
 */
#include "app/details_window.h"

#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <memory>
#include <utility>

#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <unordered_set>

#include "app/app_window.h"
#include "app/main_window.h"
#include "app/monitor.h"
#include "app/namespaces_window.h"
#include "app/netns_watch.h"
#include "app/open_windows.h"
#include "app/window_worker.h"
#include "frame/themes.h"
#include "readers/namespace_names.h"
#include "readers/net_namespaces.h"
#include "readers/netns_entry.h"

namespace {

bool in_other(const DetailsData& data) {
    return data.target.other;
}

// Another namespace's connections need its namespace file, which the
// kernel gives an unprivileged user only for its own processes.
int diag_socket(const DetailsData& data, int extra_flags, std::string& reason) {
    // details_view compares the dump's error with this very text to fold two refusals into one
    // line, so it must be passed on unchanged.
    if (data.target.ns_fd < 0) {
        reason = netns_needs_root;
        return -1;
    }
    return open_diag_socket_in(data.target.ns_fd, extra_flags, reason);
}

// The own namespace has a reader of its own. Another one is read through a netstat descriptor
// opened at the first sample and kept in data until close_details_data, then parsed from memory.
// On false, error holds the reason.
bool read_causes(DetailsData& data, TcpCauseReading& reading, std::string& error) {
    if (!in_other(data)) return read_tcp_causes(reading, error);
    if (data.netstat_fd < 0) {
        data.netstat_fd =
            open_netns_proc_file(data.target.ns_fd, data.target.pid, "netstat", error);
        // The descriptor is still negative here, so the next sample tries the open again.
        if (data.netstat_fd < 0) return false;
    }
    std::string text;
    if (!read_held_file(data.netstat_fd, text, 256 * 1024)) {
        error = std::string("cannot read netstat: ") + std::strerror(errno);
        return false;
    }
    // The stream reads straight from text's buffer, so text must neither change nor go out of
    // scope before the fclose.
    FILE* in = fmemopen(text.data(), text.size(), "r");
    if (!in) {
        error = "cannot read netstat";
        return false;
    }
    const bool ok = parse_tcp_causes(in, reading, error);
    std::fclose(in);
    return ok;
}

// For another namespace the socket lasts for one dump only and is opened without extra flags,
// unlike the feed's, which is non-blocking and stays open between samples.
bool dump(DetailsData& data, TcpDump& out, std::string& error) {
    if (!in_other(data)) return dump_tcp_sockets(out, error);
    const int fd = diag_socket(data, 0, error);
    if (fd < 0) return false;
    const bool ok = dump_tcp_sockets_with(fd, out, error);
    close(fd);
    return ok;
}

// The holders of the open sockets of each endpoint with retransmits.
void map_processes(DetailsData& data, const TcpDump& dump) {
    std::unordered_map<EndpointKey, std::vector<uint64_t>, EndpointKeyHash> inodes;
    std::unordered_set<uint64_t> wanted;
    for (const TcpSocket& s : dump.sockets) {
        // Inode 0 names no socket a process could hold, and a listener has no remote endpoint.
        if (s.inode == 0 || s.state == TCP_LISTEN) continue;
        const EndpointKey key = remote_endpoint(s);
        const auto e = data.who.endpoints.find(key);
        // Endpoints without a retransmit get no row in the table, so their sockets are left out of
        // the search as well.
        if (e == data.who.endpoints.end() || e->second.total_retrans == 0) continue;
        inodes[key].push_back(s.inode);
        wanted.insert(s.inode);
    }
    data.processes.clear();
    // Without sockets to look for, the scan is saved; the map has already been emptied, so no
    // holders of an earlier sample remain.
    if (wanted.empty()) return;
    // The scan's state stays in data.holders from one sample to the next. When its time runs out,
    // details_view says so from the cut flag.
    scan_socket_holders(data.holders, holders_budget_seconds, &wanted);
    for (const auto& [key, list] : inodes) {
        std::vector<SocketHolder>& held = data.processes[key];
        // One process may hold several connections to the same endpoint. It is listed once, by
        // pid: sockets held by pids 7, 7 and 9 give two holders.
        for (const uint64_t inode : list)
            for (SocketHolder& h : holders_of(data.holders, inode))
                if (std::none_of(held.begin(), held.end(),
                                 [&](const SocketHolder& o) { return o.pid == h.pid; }))
                    held.push_back(std::move(h));
        // Ordered by pid, so the names in a row do not change places from sample to sample.
        std::sort(held.begin(), held.end(),
                  [](const SocketHolder& a, const SocketHolder& b) { return a.pid < b.pid; });
    }
}

// What the window calls the namespace it reads.
std::string name_target(const NetnsTarget& target) {
    NetNamespaceScan scan;
    NamespaceNameCache names;
    std::string error;
    if (!scan_net_namespaces(scan, error)) return "net:?";
    name_net_namespaces(scan, names);
    // Namespaces are looked up by the inode of their snmp file. The target carries that key for
    // another namespace; for the own one it is 0 there, so the scan's value is used.
    const uint64_t key = target.other ? target.snmp_inode : scan.own_snmp_inode;
    const NetNamespace* ns = find_net_namespace(scan, key);
    // The own namespace can still be shown by its inode number when the scan does not list it;
    // another one has only the placeholder.
    if (!ns) return target.other ? "net:?" : netns_id_text(scan.own_ns_inode);
    return ns->id + " " + ns->name;
}

}  // namespace

// Called at the drain interval and again within each sample. A feed that cannot be opened in
// another namespace goes to Cannot, so later calls return at once until the data is replaced by
// retarget_details.
void drain_details_feed(DetailsData& data) {
    if (data.feed.state == TcpCloseFeed::Closed) {
        if (!in_other(data)) {
            open_close_feed(data.feed);
        } else {
            std::string reason;
            // Non-blocking, because the worker must get back to its other work when no closing is
            // waiting.
            const int fd = diag_socket(data, SOCK_NONBLOCK, reason);
            if (fd >= 0) {
                open_close_feed_with(data.feed, fd);
            } else {
                data.feed.state = TcpCloseFeed::Cannot;
                data.feed.reason = reason;
            }
        }
    }
    if (data.feed.state != TcpCloseFeed::Open) return;
    std::string error;
    // Between two dumps the closings are bounded by what one dump reads.
    const size_t room =
        data.closed.size() < tcp_dump_limit ? tcp_dump_limit - data.closed.size() : 0;
    // Nothing is taken while data.closed is full: with a limit of 10 and 10 held, room is 0. The
    // sample that empties the list makes room again.
    if (room == 0) return;
    if (!drain_close_feed(data.feed, data.closed, error, room))
        data.feed_error = error;
    else
        data.feed_error.clear();
    // Stays set once closings were dropped, since the totals since the window opened remain short
    // by them.
    if (data.feed.missed) data.feed_missed = true;
}

// The causes and the dump fail independently: each keeps its own error text, and one failing does
// not stop the other from being read.
void sample_details(DetailsData& data, double now) {
    // Looked up once per target, as the scan is not needed again while the name is set;
    // retarget_details empties it.
    if (data.namespace_text.empty()) data.namespace_text = name_target(data.target);
    TcpCauseReading reading;
    std::string error;
    if (read_causes(data, reading, error)) {
        track_tcp_causes(data.causes, reading, now);
        data.causes_error.clear();
        const double seconds = data.causes.last_seconds;
        for (int c = 0; c < graphed_causes; ++c) {
            std::vector<double>& h = data.history[c];
            // The first reading has no earlier one to be compared with, so its rate is 0. Later,
            // 30 counted over 2 seconds gives 15.0. A point is added for an absent counter too,
            // which keeps the histories equally long.
            const bool counted = data.causes.present[c] && seconds > 0;
            h.push_back(counted ? static_cast<double>(data.causes.last[c]) / seconds : 0.0);
            // The oldest point goes first: adding the 121st leaves 120.
            if (h.size() > details_history) h.erase(h.begin());
        }
    } else {
        // No point is added for a failed reading, so the graph stands still instead of dropping to
        // a false zero.
        data.causes_error = error;
    }

    // Drained right before the dump, so connections closed since the last sample are counted along
    // with those still open.
    drain_details_feed(data);
    TcpDump sockets;
    if (dump(data, sockets, error)) {
        update_socket_retransmits(data.who, sockets, data.closed, now);
        data.dump_error.clear();
        data.stopped_at_limit = sockets.stopped_at_limit;
        // Must follow update_socket_retransmits, whose endpoint totals decide which sockets are
        // looked up.
        map_processes(data, sockets);
    } else {
        // The endpoints and holders of the last good dump are kept, so the table still has rows
        // beside the note.
        data.dump_error = error;
    }
    // Closings of a failed sample are lost with it, not held on to.
    data.closed.clear();
}

// Both descriptors are set back to -1, so a second call cannot close a number the system has since
// given to something else.
void close_details_data(DetailsData& data) {
    close_close_feed(data.feed);
    if (data.netstat_fd >= 0) close(data.netstat_fd);
    data.netstat_fd = -1;
    if (data.target.ns_fd >= 0) close(data.target.ns_fd);
    data.target.ns_fd = -1;
}

// The old descriptors are closed before the assignment, which would otherwise overwrite their
// numbers and leak them.
void retarget_details(DetailsData& data, NetnsTarget& target) {
    close_details_data(data);
    data = DetailsData{};
    data.target = target;
    // The descriptor now belongs to data. Clearing the caller's copy keeps it from being closed
    // twice.
    target.ns_fd = -1;
}

std::string bytes_text(uint64_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + " B";
    static const char* const units[] = {"KiB", "MiB", "GiB"};
    // 1536 bytes print as 1.5 KiB. 1048575 bytes are 1023.999 KiB, which is past 1023.95 and
    // becomes 1.0 MiB. GiB is the last unit, so 5 TiB print as 5120.0 GiB.
    double value = static_cast<double>(bytes) / 1024;
    int unit = 0;
    // What would print as 1024.0 of a unit is 1.0 of the next.
    while (value >= 1023.95 && unit < 2) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

namespace {

// Keeps a counter that is not available apart from one that stands at 0.
std::string count_text(bool present, uint64_t value) {
    return present ? std::to_string(value) : std::string("n/a");
}

std::string number_text(const char* format, double value) {
    char cell[32];
    std::snprintf(cell, sizeof cell, format, value);
    return cell;
}

// The endpoints with a retransmit since the window opened, busiest first.
std::vector<const EndpointRetransmits*> suffering(const SocketRetransmits& who,
                                                  size_t& quiet_connections) {
    // The pointers lead into who.endpoints and are good only while that map is left unchanged.
    std::vector<const EndpointRetransmits*> out;
    quiet_connections = 0;
    for (const auto& [key, e] : who.endpoints) {
        if (e.total_retrans == 0) {
            // A negative count is taken as 0; cast to size_t it would become a huge number.
            quiet_connections += static_cast<size_t>(std::max(e.connections, 0));
            continue;
        }
        out.push_back(&e);
    }
    // The last sample outranks the total: 5 last and 5 in total comes before 3 last and 90 in
    // total. The endpoint's text settles ties, so equal rows keep their order even though the map
    // has none.
    std::sort(out.begin(), out.end(),
              [](const EndpointRetransmits* a, const EndpointRetransmits* b) {
                  if (a->last_retrans != b->last_retrans) return a->last_retrans > b->last_retrans;
                  if (a->total_retrans != b->total_retrans)
                      return a->total_retrans > b->total_retrans;
                  return a->endpoint < b->endpoint;
              });
    // Cut only after the sort, so the rows dropped are the least busy ones.
    if (out.size() > busiest_endpoints) out.resize(busiest_endpoints);
    return out;
}

}  // namespace

// Works from the data alone and reads nothing from the kernel, so it also serves for an empty
// DetailsData, whose rows then show n/a.
DetailsView details_view(const DetailsData& data) {
    DetailsView v;
    const TcpCauseTracker& t = data.causes;
    // Before a second reading nothing has been counted yet.
    const bool counted = t.started && t.last_seconds > 0;
    for (int c = 0; c < tcp_cause_count; ++c) {
        const bool present = t.present[c] && data.causes_error.empty();
        // The last sample's count needs two readings, the total only a counter that is present.
        // After a failed reading both show n/a, though the tracker still holds the older numbers.
        v.why_rows.push_back({tcp_causes[c].label, tcp_causes[c].field,
                              count_text(present && counted, t.last[c]),
                              count_text(present, t.total[c]), tcp_causes[c].meaning});
    }
    if (!data.causes_error.empty()) v.why_note = "causes not read: " + data.causes_error;
    for (int c = 0; c < graphed_causes; ++c)
        v.history[c] = data.history[c];
    // The first history stands for the others, as sample_details adds to and trims them together.
    v.x_labels = seconds_labels(data.history[0].size());

    v.who_title = "Who: the busiest remote endpoints";
    if (!data.namespace_text.empty()) v.who_title += " of " + data.namespace_text;
    size_t quiet = 0;
    for (const EndpointRetransmits* e : suffering(data.who, quiet)) {
        std::string owner = e->owner;
        if (e->several_owners) owner += " and others";
        const auto held = data.processes.find(e->key);
        // The cells follow the column order of who_list in build_widgets. The round-trip time is
        // held in microseconds: 12340 prints as 12.3 ms.
        v.who_rows.push_back(
            {e->endpoint, number_text("%.2f", e->retrans_per_second),
             std::to_string(e->last_retrans), std::to_string(e->total_retrans),
             e->has_bytes ? bytes_text(e->total_bytes_retrans) : std::string("n/a"),
             number_text("%.1f ms", e->srtt_us / 1000.0), std::to_string(e->connections), owner,
             holders_text(held != data.processes.end() ? held->second
                                                       : std::vector<SocketHolder>{})});
    }
    if (quiet > 0)
        v.quiet_note = std::to_string(quiet) +
                       (quiet == 1 ? " quiet connection" : " quiet connections") +
                       " (no retransmit since the window opened) not shown";
    // Shares the line with the quiet connections; the separator is put in only when that text is
    // there.
    if (data.holders.cut)
        v.quiet_note += std::string(v.quiet_note.empty() ? "" : "; ") +
                        "processes: not all read in this sample's time, the rest follow";
    // Without the namespace file the dump and the feed fail for the same reason, so the feed's
    // note is left empty and dump_note alone carries it.
    const bool refused = data.dump_error == netns_needs_root;
    if (refused) {
        // One line says why; the feed's refusal is the same one.
    } else if (data.feed.state == TcpCloseFeed::Cannot)
        v.feed_note = "closed connections not counted: " + data.feed.reason;
    else if (!data.feed_error.empty())
        v.feed_note = "closed connections not counted: " + data.feed_error;
    else if (data.feed_missed)
        v.feed_note = "closed connections not counted: the kernel dropped some closings";
    if (refused)
        v.dump_note = netns_needs_root;
    else if (!data.dump_error.empty())
        v.dump_note = "connections not read: " + data.dump_error;
    else if (data.stopped_at_limit)
        v.dump_note = "stopped at 100,000 sockets: the rest are not counted";
    return v;
}

std::chrono::milliseconds details_drain_interval{200};

namespace {

// The worker's hand-off: the view one way, the namespace to read the other.
struct DetailsWorker {
    WindowWorker loop;
    DetailsView view;
    NetnsTarget target;  // the namespace the next sample reads
};

// The lock covers only the change of target. Reading and formatting run without it, so a slow
// sample does not hold up request_sample.
void details_sample(DetailsWorker* w, DetailsData& data) {
    {
        std::lock_guard<std::mutex> lock(w->loop.mutex);
        // Taken over under the lock because retarget_details clears w->target.ns_fd, which
        // request_sample may otherwise close at the same moment.
        if (w->target.generation != data.target.generation) retarget_details(data, w->target);
    }
    sample_details(data, monotonic_seconds());
    DetailsView view = details_view(data);
    hand_off(w->loop, [&] { w->view = std::move(view); });
}

// The namespace watched now, for the worker; its namespace file duplicated.
NetnsTarget watched_target() {
    NetnsTarget t;
    t.generation = watched_netns.generation;
    t.other = watched_netns.other;
    if (t.other) {
        const ChosenNetns& c = watched_netns.chosen;
        // The worker gets a descriptor of its own, so the watch can close or replace its one
        // during a reading. A failed duplication gives -1 and is treated like a refused file.
        t.ns_fd = c.fd >= 0 ? fcntl(c.fd, F_DUPFD_CLOEXEC, 0) : -1;
        t.pid = c.pid;
        t.snmp_inode = c.snmp_inode;
    }
    return t;
}

constexpr int window_width = 1160, window_height = 890;
// Leaves a margin of 20 on both sides: 20 + 1120 + 20 makes the window's 1160.
constexpr int list_width = 1120;

const WindowLook details_look{"segwatch - details",
                              "details",
                              {60, 60, window_width, window_height},
                              "SEGWATCH_DETAILS_READY"};

// The worker's state lives inside the window's, and its callback keeps a pointer to it, so this
// may be deleted only once the worker has stopped.
struct DetailsWindow {
    AppWindow win;
    Label* why_title = nullptr;
    Label* why_note = nullptr;
    Graph* graph = nullptr;
    ListView* why_list = nullptr;
    Label* who_title = nullptr;
    Label* feed_note = nullptr;
    Label* dump_note = nullptr;
    Label* quiet_note = nullptr;
    ListView* who_list = nullptr;
    Label* alert_line = nullptr;
    DetailsWorker worker;
};

// Null while the window is closed; the functions called from outside test it first.
DetailsWindow* details = nullptr;
// Kept past the window: a reading's word may arrive after it closed.
Atom ready_atom = 0;

void build_widgets(DetailsWindow& d) {
    AppWindow& w = d.win;
    d.why_title = add_label(w, 20, 8, list_width, 22,
                            "Why: the causes of the retransmits (the graph per second)");
    d.why_note = add_label(w, 20, 30, list_width, 20, "");
    d.graph = add_graph(w, 20, 52, list_width, 150);
    // The widths add up to list_width. The order must match why_rows, and details_highlights reads
    // LAST SAMPLE as the third cell.
    d.why_list = add_list(w, 20, 210, list_width, 172,
                          {{"CAUSE", 300},
                           {"COUNTER", 190},
                           {"LAST SAMPLE", 90},
                           {"SINCE OPEN", 90},
                           {"MEANING", 450}});
    d.who_title = add_label(w, 20, 390, list_width, 22, "Who: the busiest remote endpoints");
    add_note_labels(w, 20, 412, list_width, {&d.feed_note, &d.dump_note, &d.quiet_note});
    // The header and 20 rows, whole.
    d.who_list = add_list(w, 20, 476, list_width, 384,
                          {{"ENDPOINT", 250},
                           {"RETRANS/S", 90},
                           {"LAST", 60},
                           {"SINCE OPEN", 90},
                           {"BYTES", 100},
                           {"SRTT", 90},
                           {"CONNECTIONS", 100},
                           {"OWNER", 140},
                           {"PROCESS", 200}});
    d.alert_line = add_label(w, 20, 866, list_width, 20, "");
    // Until the first sample arrives the tables show what they will hold.
    DetailsData empty;
    DetailsView view = details_view(empty);
    for (const auto& row : view.why_rows)
        add_row(*d.why_list, row);
}

// Entry c of both tables belongs to tcp_causes[c], so reordering the causes moves the colours to
// other lines.
const Rgb cause_colours[graphed_causes] = {
    {30, 120, 200}, {200, 30, 30}, {200, 150, 0}, {30, 150, 60}};
const int cause_slots[graphed_causes] = {10, 9, 8, 7};

void show_view(DetailsWindow& d, const DetailsView& v) {
    set_rows(*d.why_list, v.why_rows);
    set_rows(*d.who_list, v.who_rows);
    // The selection stays within the new rows: row 7 of a table now 3 rows long becomes row 2, and
    // an empty table gives 0.
    set_selected(*d.who_list, std::min(d.who_list->selected,
                                       std::max(static_cast<int>(v.who_rows.size()) - 1, 0)));
    set_text(*d.why_note, v.why_note);
    set_text(*d.feed_note, v.feed_note);
    set_text(*d.dump_note, v.dump_note);
    set_text(*d.quiet_note, v.quiet_note);
    set_text(*d.who_title, v.who_title);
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
    // With no new view waiting, the widgets keep what they show and nothing is redrawn.
    if (!take_result(d.worker.loop, [&] { view = std::move(d.worker.view); })) return;
    show_view(d, view);
    redraw_details(d);
}

// Each request names the namespace watched now: a change starts the
// readings over there.
void request_sample(DetailsWindow& d) {
    {
        std::lock_guard<std::mutex> lock(d.worker.loop.mutex);
        if (d.worker.target.generation != watched_netns.generation) {
            // A target the worker has not taken over yet still owns its duplicate. If the watch
            // changes twice before a sample, the first duplicate is closed here; after a takeover
            // the field is -1 and there is nothing to close.
            if (d.worker.target.ns_fd >= 0) close(d.worker.target.ns_fd);
            d.worker.target = watched_target();
        }
    }
    request_reading(d.worker.loop);
}

// Declared ahead because open_details_window passes it on, while its body needs
// close_details_window.
bool serve_details_window(XEvent& event);

}  // namespace

bool details_window_open() {
    return details != nullptr;
}

void open_details_window(const StyleRegistry& styles) {
    DetailsWindow* d = open_app_window(details, styles, details_look, serve_details_window);
    if (!d) return;
    ready_atom = d->win.ready;
    build_widgets(*d);
    DetailsWorker* worker = &d->worker;
    d->worker.target = watched_target();
    // Shared by the three callbacks below, so the data lives as long as the last of them.
    auto data = std::make_shared<DetailsData>();
    // The first target goes straight into the data, generation included, so the first sample finds
    // them equal and does not start over. The descriptor passes along with it. No lock is needed,
    // as the worker has not been started.
    data->target = d->worker.target;
    d->worker.target.ns_fd = -1;
    start_app_worker(
        d->win, d->worker.loop,
        {[worker, data] { details_sample(worker, *data); }, [data] { drain_details_feed(*data); },
         [data] { close_details_data(*data); }, details_drain_interval});
    show_app_window(d->win);
}

void close_details_window() {
    // Cleared before the teardown, so anything that asks meanwhile finds the window closed, and a
    // second call returns at once.
    DetailsWindow* d = std::exchange(details, nullptr);
    if (!d) return;
    close_app_window(d->win);
    // Closes a duplicate that was left for the worker but never taken over. This comes after
    // close_app_window because the worker uses the same field.
    if (d->worker.target.ns_fd >= 0) close(d->worker.target.ns_fd);
    delete d;
}

bool details_wake_up(const XEvent& event) {
    // The atom is 0 until a window has been opened, and no message may match it then.
    return event.type == ClientMessage && ready_atom != 0 &&
           event.xclient.message_type == ready_atom;
}

namespace {

// Served only while the window is open: its close takes it out of the
// table first.
bool serve_details_window(XEvent& event) {
    DetailsWindow& d = *details;
    // Serving the event may have closed the window and deleted d, so the function returns without
    // touching it again.
    if (serve_common_event(d.win, event, XK_d, close_details_window, [&] { pick_up(d); }))
        return false;
    switch (event.type) {
        case KeyPress: {
            const KeySym keysym = key_of(event);
            if (keysym == XK_n) {
                open_namespaces_window(app_registry);
                break;
            }
            // The first widget to take the key ends the search; the graph is asked only while it
            // is focused and enabled.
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
        default:
            break;
    }
    return false;
}

}  // namespace

void follow_main_samples() {
    if (!details || !follows_new_sample(details->win)) return;
    // A finished view is shown before the next one is asked for, so the window usually shows the
    // sample requested earlier.
    pick_up(*details);
    request_sample(*details);
}

// Reads the rows the widgets hold, not the worker's data, so the text agrees with what the window
// shows and needs no lock.
bool details_highlights(std::string& cause, std::string& endpoint) {
    if (!details) return false;
    // The cause counted most in the last sample; the busiest endpoint heads
    // its table.
    cause.clear();
    uint64_t most = 0;
    for (const std::vector<std::string>& row : details->why_list->rows) {
        // A cell of n/a parses as 0 and so can never become the highest.
        const uint64_t last = row.size() > 2 ? std::strtoull(row[2].c_str(), nullptr, 10) : 0;
        // On a tie the earlier row stays, and if nothing was counted cause remains empty.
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
    // An unchanged text costs no redraw, so this can be called repeatedly.
    if (!details || details->alert_line->text == text) return;
    set_text(*details->alert_line, text);
    redraw_details(*details);
}

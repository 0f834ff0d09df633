/*
 * Samples the TCP counters of each network namespace found and lists them busiest first, so that
 * one can be picked for the program to watch. follow_namespaces_samples asks the worker for a
 * reading; there sample_namespaces updates the NamespacesData, namespaces_view turns it into plain
 * rows, and hand_off leaves them in the worker's view. On the event loop's side pick_up moves that
 * view out and show_view puts it on screen. The two sides share no counters: NamespacesData stays
 * with the worker's callbacks, while watched_netns and the widgets stay with the event loop. A
 * chosen row goes through choose_row to watch_netns or watch_own_netns.
 */
#include "app/namespaces_window.h"

#include <X11/keysym.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <utility>

#include "app/app_window.h"
#include "app/counters.h"
#include "app/main_window.h"
#include "app/monitor.h"
#include "app/netns_watch.h"
#include "app/open_windows.h"
#include "app/window_worker.h"

// With retransmits going from 100 to 106 and segments sent from 1000 to 1200 over 2 seconds, the
// rates become 3 and 100 a second and the share 6 / 200 = 3 %. A later reading with `seconds` at 0
// moves the totals on but leaves the former rates.
bool count_namespace(NamespaceCounters& c, const std::string& snmp_text, double seconds) {
    // fmemopen wants a writable buffer, hence the copy of the const text.
    std::string text = snmp_text;
    FILE* in = fmemopen(text.data(), text.size(), "r");
    if (!in) return false;
    uint64_t out_segs = 0, retrans_segs = 0, curr_estab = 0;
    const int rc = read_tcp_snmp(in, out_segs, retrans_segs, curr_estab);
    std::fclose(in);
    if (rc != 0) return false;
    if (!c.read) {
        c.first_retrans = retrans_segs;
    } else if (seconds > 0) {
        // A counter that went down counts nothing rather than wrapping.
        const uint64_t d_retrans =
            retrans_segs >= c.retrans_segs ? retrans_segs - c.retrans_segs : 0;
        const uint64_t d_out = out_segs >= c.out_segs ? out_segs - c.out_segs : 0;
        c.retrans_rate = static_cast<double>(d_retrans) / seconds;
        c.out_rate = static_cast<double>(d_out) / seconds;
        c.share_pct =
            d_out > 0 ? static_cast<double>(d_retrans) / static_cast<double>(d_out) * 100 : 0;
        c.counted = true;
        // The start point goes down with the counter, or the unsigned subtraction in
        // namespaces_view would wrap: a start of 50 and a counter now at 10 give 0 since opening,
        // not a huge number.
        if (retrans_segs < c.first_retrans) c.first_retrans = retrans_segs;
    }
    c.read = true;
    c.out_segs = out_segs;
    c.retrans_segs = retrans_segs;
    return true;
}

namespace {

// A process of the namespace is the first way in; the /run/netns file serves a namespace without
// one. The reason for a failure is dropped, as sample_namespaces simply tries again at the next
// sample.
int open_snmp(const NetNamespace& ns) {
    std::string reason;
    if (ns.pid > 0) return open_netns_proc_file(-1, ns.pid, "snmp", reason);
    if (ns.run_netns.empty()) return -1;
    const int ns_fd = open(ns.run_netns.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (ns_fd < 0) return -1;
    const int fd = open_netns_proc_file(ns_fd, 0, "snmp", reason);
    close(ns_fd);
    return fd;
}

}  // namespace

void sample_namespaces(NamespacesData& data, double now) {
    std::string error;
    if (scan_net_namespaces(data.scan, error)) {
        data.scan_error.clear();
        name_net_namespaces(data.scan, data.names);
    } else {
        // The sample goes on after a failed scan: what data.scan holds is still read, and the
        // error becomes a note in the view.
        data.scan_error = error;
    }
    // 0 stands for "no sample before this one", so the first sample makes no rates.
    const double seconds = data.previous_time > 0 ? now - data.previous_time : 0;
    data.previous_time = now;
    std::string text;
    for (const NetNamespace& ns : data.scan.namespaces) {
        // The entry is made even when its file cannot be opened; with `read` still false its row
        // then shows "-" in the number columns.
        NamespaceCounters& c = data.counters[ns.snmp_inode];
        // Held open: the file reads its namespace for as long as it is.
        if (c.fd < 0) c.fd = open_snmp(ns);
        if (c.fd < 0) continue;
        // A file that fails is closed and opened anew at the next sample. The entry keeps its last
        // totals and rates meanwhile.
        if (!read_held_file(c.fd, text) || !count_namespace(c, text, seconds)) {
            close(c.fd);
            c.fd = -1;
        }
    }
    // A namespace gone is let go: the file held would keep it alive.
    std::erase_if(data.counters, [&](auto& kept) {
        if (find_net_namespace(data.scan, kept.first)) return false;
        // NamespaceCounters has no destructor that closes its file, so this must happen before the
        // entry is erased.
        if (kept.second.fd >= 0) close(kept.second.fd);
        return true;
    });
}

void close_namespaces_data(NamespacesData& data) {
    for (auto& [key, c] : data.counters)
        if (c.fd >= 0) close(c.fd);
    // Emptied so that a second call finds no descriptor to close again.
    data.counters.clear();
}

namespace {

// "-" tells a rate not measured yet from a measured "0.00".
std::string rate_text(bool counted, double value) {
    if (!counted) return "-";
    char cell[32];
    std::snprintf(cell, sizeof cell, "%.2f", value);
    return cell;
}

// Five processes with the first names a, b and c give "5: a, b, c, ..."; without names the bare
// number is left.
std::string processes_text(const NetNamespace& ns) {
    std::string text = std::to_string(ns.processes);
    for (size_t i = 0; i < ns.first_names.size(); ++i)
        text += (i == 0 ? ": " : ", ") + ns.first_names[i];
    if (ns.processes > ns.first_names.size() && !ns.first_names.empty()) text += ", ...";
    return text;
}

std::string count_of(size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

NamespacesView namespaces_view(const NamespacesData& data) {
    struct Entry {
        const NetNamespace* ns;
        const NamespaceCounters* c;
    };
    // Stands in for a namespace without an entry in the counters. Static, because the entries keep
    // a pointer to it.
    static const NamespaceCounters none;
    std::vector<Entry> entries;
    for (const NetNamespace& ns : data.scan.namespaces) {
        const auto at = data.counters.find(ns.snmp_inode);
        entries.push_back({&ns, at != data.counters.end() ? &at->second : &none});
    }
    auto since = [](const NamespaceCounters& c) {
        return c.read ? c.retrans_segs - c.first_retrans : 0;
    };
    // Rates come first, then the count since opening, then the size. The inode settles what is
    // still equal, so quiet namespaces keep their order from sample to sample although std::sort
    // is not stable.
    std::sort(entries.begin(), entries.end(), [&](const Entry& a, const Entry& b) {
        if (a.c->retrans_rate != b.c->retrans_rate) return a.c->retrans_rate > b.c->retrans_rate;
        if (since(*a.c) != since(*b.c)) return since(*a.c) > since(*b.c);
        if (a.c->out_rate != b.c->out_rate) return a.c->out_rate > b.c->out_rate;
        if (a.ns->processes != b.ns->processes) return a.ns->processes > b.ns->processes;
        return a.ns->snmp_inode < b.ns->snmp_inode;
    });

    NamespacesView v;
    std::vector<std::string> notes;
    if (!data.scan_error.empty()) notes.push_back("namespaces not read: " + data.scan_error);
    if (entries.size() > namespace_rows) {
        // Counted before the resize below: 230 namespaces give "30 more namespaces not shown: the
        // 200 busiest are".
        notes.push_back(
            count_of(entries.size() - namespace_rows, "more namespace", "more namespaces") +
            " not shown: the " + std::to_string(namespace_rows) + " busiest are");
        entries.resize(namespace_rows);
    }
    if (data.scan.cut)
        notes.push_back("stopped at " + std::to_string(data.scan.processes_seen) +
                        " processes: the namespaces of the rest are not seen");
    if (data.scan.unmatched_netns > 0)
        notes.push_back(count_of(data.scan.unmatched_netns, "namespace", "namespaces") +
                        " under /run/netns not told apart from these: that needs root here");
    for (size_t i = 0; i < notes.size(); ++i)
        v.note += (i ? "; " : "") + notes[i];

    for (const Entry& e : entries) {
        const NamespaceCounters& c = *e.c;
        // The mark stays empty here, as it depends on watched_netns, which the worker thread must
        // not touch; show_view fills it in later.
        v.rows.push_back({"", e.ns->id, e.ns->name, processes_text(*e.ns),
                          rate_text(c.counted, c.retrans_rate), rate_text(c.counted, c.out_rate),
                          rate_text(c.counted, c.share_pct),
                          c.read ? std::to_string(since(c)) : std::string("-")});
        // Pushed together with its row: mark_watched_row and choose_row use a row's index to find
        // its choice.
        v.choices.push_back({e.ns->snmp_inode, e.ns->pid, e.ns->run_netns,
                             e.ns->snmp_inode == data.scan.own_snmp_inode,
                             e.ns->id + " " + e.ns->name});
    }
    return v;
}

void mark_watched_row(NamespacesView& view, uint64_t key) {
    for (size_t i = 0; i < view.rows.size(); ++i) {
        const NamespaceChoice& c = view.choices[i];
        const bool watched = key == 0 ? c.own : c.snmp_inode == key;
        // A count of 0 empties the cell, so the same call takes an old mark away and a view can be
        // marked again after a choice.
        view.rows[i][0].assign(watched ? 1 : 0, '*');
    }
}

namespace {

// `view` is the slot between the two threads: filled inside hand_off and moved out inside
// take_result, and not to be touched elsewhere.
struct NamespacesWorker {
    WindowWorker loop;
    NamespacesView view;
};

// The longest gap between the two presses of a double click.
constexpr Time double_click_ms = 400;
// The window's width of 1160 less a margin of 20 on each side. The column widths in build_widgets
// add up to the same 1120.
constexpr int list_width = 1120;

struct NamespacesWindow {
    AppWindow win;
    Label *title = nullptr, *note = nullptr, *choice_note = nullptr;
    ListView* list = nullptr;
    NamespacesWorker worker;
    NamespacesView shown;  // as the rows show it
    Time last_press = 0;
    int last_press_row = -1;
};

// Null while the window is closed.
NamespacesWindow* namespaces = nullptr;

const WindowLook namespaces_look{
    "segwatch - namespaces", "namespaces", {100, 100, 1160, 680}, "SEGWATCH_NAMESPACES_READY"};

uint64_t watched_key() {
    return watched_netns.other ? watched_netns.chosen.snmp_inode : 0;
}

void build_widgets(NamespacesWindow& n) {
    AppWindow& w = n.win;
    n.title = add_label(w, 20, 8, list_width, 22,
                        "Network namespaces, busiest first (Enter or a double click watches one)");
    add_note_labels(w, 20, 30, list_width, {&n.note, &n.choice_note});
    n.list = add_list(w, 20, 74, list_width, 596,
                      {{"", 24},
                       {"ID", 170},
                       {"NAME", 210},
                       {"PROCESSES", 316},
                       {"RETRANS/S", 100},
                       {"OUT/S", 100},
                       {"SHARE%", 80},
                       {"SINCE OPEN", 120}});
    set_focused(*n.list, true);
}

void show_view(NamespacesWindow& n, NamespacesView v) {
    // The selection stays on its namespace while the rows are sorted anew.
    uint64_t selected_key = 0;
    // An index into the rows still shown, so its inode has to be looked up before n.shown is
    // replaced.
    const int was = n.list->selected;
    if (was >= 0 && was < static_cast<int>(n.shown.choices.size()))
        selected_key = n.shown.choices[static_cast<size_t>(was)].snmp_inode;
    mark_watched_row(v, watched_key());
    // The first row is selected when the former namespace has left the list.
    int selected = 0;
    for (size_t i = 0; i < v.choices.size(); ++i)
        if (v.choices[i].snmp_inode == selected_key) selected = static_cast<int>(i);
    n.shown = std::move(v);
    set_rows(*n.list, n.shown.rows);
    set_selected(*n.list, selected);
    set_text(*n.note, n.shown.note);
}

void pick_up(NamespacesWindow& n) {
    NamespacesView view;
    if (!take_result(n.worker.loop, [&] { view = std::move(n.worker.view); })) return;
    show_view(n, std::move(view));
    redraw_app_window(n.win);
}

// The row's namespace becomes the one the whole program watches.
void choose_row(NamespacesWindow& n, int row) {
    if (row < 0 || row >= static_cast<int>(n.shown.choices.size())) return;
    const NamespaceChoice c = n.shown.choices[static_cast<size_t>(row)];
    std::string note;
    if (c.own) {
        // Choosing what is already watched changes nothing, since a switch would start the main
        // window's counters over. It does clear an earlier note.
        if (watched_netns.other) watch_own_netns();
    } else if (c.snmp_inode != watched_key()) {
        ChosenNetns chosen;
        std::string reason;
        const std::string value = c.pid > 0 ? std::to_string(c.pid) : c.run_netns;
        // The row's process may have gone, or its PID been taken since.
        if (value.empty() || !choose_netns(value, chosen, reason) ||
            chosen.snmp_inode != c.snmp_inode)
            note = "cannot watch " + c.name + ": it has gone since the last sample";
        else if (!watch_netns(chosen, c.name, reason))
            note = "cannot watch " + c.name + ": " + reason;
        // After a success watch_netns has taken the contents and left `chosen` empty; after a
        // failure it may still hold an open descriptor.
        close_chosen_netns(chosen);
    }
    set_text(*n.choice_note, note);
    // The mark moves at once instead of with the next sample.
    mark_watched_row(n.shown, watched_key());
    set_rows(*n.list, n.shown.rows);
    redraw_app_window(n.win);
}

// Enter watches the selected row; the arrows move the selection.
void serve_key(NamespacesWindow& n, KeySym keysym) {
    if (keysym == XK_Return || keysym == XK_KP_Enter)
        choose_row(n, n.list->selected);
    else if (list_key(*n.list, keysym))
        redraw_app_window(n.win);
}

// A second press on the same row soon after the first watches it.
void serve_press(NamespacesWindow& n, const XButtonEvent& press) {
    if (!list_press(*n.list, press.x, press.y, press.button)) return;
    const int row = n.list->selected;
    const bool twice = press.button == Button1 && row == n.last_press_row &&
                       press.time - n.last_press < double_click_ms;
    n.last_press = press.time;
    // Forgetting the row after a double click makes a third press start a new pair: of presses at
    // 1000, 1200 and 1300 ms the second chooses and the third merely selects.
    n.last_press_row = twice ? -1 : row;
    if (twice)
        choose_row(n, row);
    else
        redraw_app_window(n.win);
}

// Served only while the window is open.
bool serve_namespaces_window(XEvent& event) {
    NamespacesWindow& n = *namespaces;
    // Once this returns true `n` may be gone, because close_namespaces_window deletes it; nothing
    // of it may be used after that.
    if (serve_common_event(n.win, event, XK_n, close_namespaces_window, [&] { pick_up(n); }))
        return false;
    if (event.type == KeyPress)
        serve_key(n, key_of(event));
    else if (event.type == ButtonPress)
        serve_press(n, event.xbutton);
    return false;
}

}  // namespace

void open_namespaces_window(const StyleRegistry& styles) {
    NamespacesWindow* n =
        open_app_window(namespaces, styles, namespaces_look, serve_namespaces_window);
    if (!n) return;
    build_widgets(*n);
    // A plain pointer into the window: the thread must be done with it before
    // close_namespaces_window deletes the window.
    NamespacesWorker* worker = &n->worker;
    // Shared by the sampling callback and the closing one, so the counters and open files carry
    // over from one reading to the next and last until both callbacks are gone.
    auto data = std::make_shared<NamespacesData>();
    start_app_worker(n->win, worker->loop,
                     {[worker, data] {
                          sample_namespaces(*data, monotonic_seconds());
                          NamespacesView view = namespaces_view(*data);
                          hand_off(worker->loop, [&] { worker->view = std::move(view); });
                      },
                      nullptr, [data] { close_namespaces_data(*data); }});
    show_app_window(n->win);
}

void close_namespaces_window() {
    // The global is cleared first, so anything called during the closing already finds the window
    // closed. The delete comes last, as the worker's loop and view live inside the window.
    NamespacesWindow* n = std::exchange(namespaces, nullptr);
    if (!n) return;
    close_app_window(n->win);
    delete n;
}

bool namespaces_window_open() {
    return namespaces != nullptr;
}

// A finished reading is shown before the next one is asked for.
void follow_namespaces_samples() {
    if (!namespaces || !follows_new_sample(namespaces->win)) return;
    pick_up(*namespaces);
    request_reading(namespaces->worker.loop);
}

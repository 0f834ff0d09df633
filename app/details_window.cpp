#include "app/details_window.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>

#include "app/monitor.h"
#include "app/window_identity.h"
#include "frame/themes.h"
#include "render/frame_in_use.h"
#include "render/shapes.h"
#include "render/smooth_shapes.h"
#include "widgets/graph.h"
#include "widgets/label.h"
#include "widgets/list_view.h"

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

constexpr auto drain_interval = std::chrono::milliseconds(200);

void run_worker(DetailsWorker* w, Display* display, Window window, Atom ready) {
    DetailsData data;
    uint64_t done = 0;
    for (;;) {
        std::unique_lock<std::mutex> lock(w->mutex);
        w->wake.wait_for(lock, drain_interval, [&] { return w->stop || w->requested != done; });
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
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = ready;
        event.xclient.format = 32;
        XSendEvent(display, window, False, NoEventMask, &event);
        XFlush(display);
    }
    close_details_data(data);
}

constexpr int window_width = 1160, window_height = 840;
constexpr int list_width = 1120;

struct DetailsWindow {
    Display* display = nullptr;
    Window window = 0;
    StyleRegistry registry;
    FrameSnapshot frame;
    int frame_width = 0, frame_height = 0;
    unsigned long background = 0;
    Atom delete_atom = 0, ready_atom = 0;
    Label* why_title = nullptr;
    Label* why_note = nullptr;
    Graph* graph = nullptr;
    ListView* why_list = nullptr;
    Label* who_title = nullptr;
    Label* feed_note = nullptr;
    Label* dump_note = nullptr;
    ListView* who_list = nullptr;
    DetailsWorker* worker = nullptr;
    double followed = 0;  // the main window's last sample followed
};

DetailsWindow* details = nullptr;

Rgb slot(int index, Rgb fallback) {
    return pick_palette_colour(current_theme, index, fallback);
}

Label* make_label(DetailsWindow& d, int y, int height, const char* text) {
    Label* label = new Label(d.display, d.registry.screen, d.window, d.registry.gc, &d.registry, 20,
                             y, list_width, height);
    set_text(*label, text);
    if (current_theme) {
        label->selection_rgb = slot(2, label->selection_rgb);
        mark_changed(*label);
    }
    return label;
}

ListView* make_list(DetailsWindow& d, int y, int height,
                    const std::vector<std::pair<const char*, int>>& columns) {
    ListView* list = new ListView(d.display, d.registry.screen, d.window, d.registry.gc,
                                  &d.registry, 20, y, list_width, height);
    clear_columns(*list);
    clear_rows(*list);
    for (const auto& [name, width] : columns)
        add_column(*list, name, width);
    if (current_theme) {
        list->background_rgb = slot(2, list->background_rgb);
        list->disabled_rgb = slot(1, list->disabled_rgb);
        list->grid_rgb = slot(5, list->grid_rgb);
        list->selection_rgb = slot(4, list->selection_rgb);
        mark_all_changed(*list);
    }
    return list;
}

std::vector<WidgetBase*> widgets_of(DetailsWindow& d) {
    return {d.why_title, d.why_note,  d.graph,     d.why_list,
            d.who_title, d.feed_note, d.dump_note, d.who_list};
}

void build_widgets(DetailsWindow& d) {
    d.why_title = make_label(d, 8, 22, "Why: the causes of the retransmits (the graph per second)");
    d.why_note = make_label(d, 30, 20, "");
    d.graph = new Graph(d.display, d.registry.screen, d.window, d.registry.gc, &d.registry, 20, 52,
                        list_width, 150);
    clear_series(*d.graph);
    set_view(*d.graph, 0, 0);
    set_auto_range(*d.graph, true);
    if (current_theme) {
        d.graph->background_rgb = slot(0, d.graph->background_rgb);
        d.graph->grid_rgb = slot(5, d.graph->grid_rgb);
        d.graph->axis_rgb = slot(6, d.graph->axis_rgb);
        mark_all_changed(*d.graph);
    }
    d.why_list = make_list(d, 210, 172,
                           {{"CAUSE", 300},
                            {"COUNTER", 190},
                            {"LAST SAMPLE", 90},
                            {"SINCE OPEN", 90},
                            {"MEANING", 450}});
    d.who_title = make_label(d, 390, 22, "Who: the busiest remote endpoints");
    d.feed_note = make_label(d, 412, 20, "");
    d.dump_note = make_label(d, 432, 20, "");
    // The header and 20 rows, whole.
    d.who_list = make_list(d, 456, 384,
                           {{"ENDPOINT", 300},
                            {"RETRANS/S", 100},
                            {"LAST", 80},
                            {"SINCE OPEN", 100},
                            {"BYTES", 120},
                            {"SRTT", 100},
                            {"CONNECTIONS", 110},
                            {"OWNER", 210}});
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
        add_series(*d.graph, tcp_causes[c].label, slot(cause_slots[c], cause_colours[c]),
                   v.history[c]);
    set_auto_range(*d.graph, true);
}

FramePart widget_part(WidgetBase& w, uint64_t generation, std::function<void()> draw) {
    return FramePart{grown({w.left, w.top, w.right, w.bottom}, outline_reach), generation,
                     std::move(draw), Rect{}};
}

void redraw_details(DetailsWindow& d) {
    XLockDisplay(d.display);
    {
        FrameInUse in_use(d.frame);
        const Drawable target =
            begin_frame(d.display, d.window, d.frame_width, d.frame_height, d.background);
        for (WidgetBase* w : widgets_of(d))
            w->window = target;
        const uint64_t generations[] = {
            label_generation(*d.why_title), label_generation(*d.why_note),
            graph_generation(*d.graph),     graph_content_generation(*d.graph),
            list_generation(*d.why_list),   label_generation(*d.who_title),
            label_generation(*d.feed_note), label_generation(*d.dump_note),
            list_generation(*d.who_list)};
        // Labels paint no background and the rounded look blends shadows
        // over what lies below, so any change draws the window whole on a
        // cleared ground; once a second that costs little.
        uint64_t any = 0;
        for (uint64_t g : generations)
            any += g;
        const int fw = d.frame_width, fh = d.frame_height;
        Display* display = d.display;
        std::vector<FramePart> parts;
        parts.push_back(FramePart{Rect{0, 0, fw, fh}, any,
                                  [display, fw, fh] { clear_frame_area(display, 0, 0, fw, fh); },
                                  Rect{}});
        Label* labels[] = {d.why_title, d.why_note, d.who_title, d.feed_note, d.dump_note};
        for (Label* l : labels)
            parts.push_back(
                widget_part(*l, label_generation(*l), [l] { draw_widget(*l, draw_label); }));
        parts.push_back(widget_part(*d.graph, generations[2] + generations[3],
                                    [g = d.graph] { draw_widget(*g, draw_graph); }));
        for (ListView* l : {d.why_list, d.who_list})
            parts.push_back(
                widget_part(*l, list_generation(*l), [l] { draw_widget(*l, draw_list); }));
        const bool rounded = rounded_style_active();
        draw_frame_parts(display, d.registry.gc,
                         static_cast<uint64_t>(d.registry.current) * 2 + (rounded ? 1 : 0), parts);
        present_frame(display, d.window);
    }
    XUnlockDisplay(d.display);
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

void set_names(Display* display, Window window) {
    XStoreName(display, window, "segwatch - details");
    const std::string title = "segwatch - details";
    XChangeProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False),
                    XInternAtom(display, "UTF8_STRING", False), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title.data()),
                    static_cast<int>(title.size()));
    const std::string role = "details";
    XChangeProperty(display, window, XInternAtom(display, "WM_WINDOW_ROLE", False), XA_STRING, 8,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(role.data()),
                    static_cast<int>(role.size()));
}

void raise_details(DetailsWindow& d) {
    XMapRaised(d.display, d.window);
    // Window managers raise a window on request of its client through the
    // active-window message; without one, XMapRaised did it.
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = d.window;
    event.xclient.message_type = XInternAtom(d.display, "_NET_ACTIVE_WINDOW", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = 1;  // from an application
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(d.display, RootWindow(d.display, d.registry.screen), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XFlush(d.display);
}

// The frame's server resources; the pipeline frees them only when it
// makes a new pixmap.
void free_frame(Display* display, FrameSnapshot& f) {
    if (f.display != display) return;
    if (f.pixmap) XFreePixmap(display, f.pixmap);
    if (f.gc) XFreeGC(display, f.gc);
    if (f.copy_gc) XFreeGC(display, f.copy_gc);
    for (const KeptDrawing& k : f.kept)
        XFreePixmap(display, k.pixmap);
    f = FrameSnapshot{};
}

}  // namespace

bool details_window_open() {
    return details != nullptr;
}

void open_details_window(const StyleRegistry& styles, unsigned long background) {
    if (details) {
        raise_details(*details);
        return;
    }
    Display* display = styles.display;
    if (!display) return;
    const int screen = styles.screen;
    DetailsWindow* d = new DetailsWindow;
    d->display = display;
    d->background = background;
    d->window = XCreateSimpleWindow(display, RootWindow(display, screen), 60, 60, window_width,
                                    window_height, 1, BlackPixel(display, screen), d->background);
    XSelectInput(display, d->window,
                 KeyPressMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask |
                     LeaveWindowMask | ExposureMask | StructureNotifyMask);
    set_window_identity(display, d->window, {60, 60, window_width, window_height});
    set_names(display, d->window);
    d->delete_atom = XInternAtom(display, "WM_DELETE_WINDOW", False);
    XSetWMProtocols(display, d->window, &d->delete_atom, 1);
    d->ready_atom = XInternAtom(display, "SEGWATCH_DETAILS_READY", False);

    // The main window's styles, drawn on this window.
    d->registry = styles;
    d->registry.window = d->window;
    build_widgets(*d);
    d->frame_width = d->frame_height = 0;
    for (const WidgetBase* w : widgets_of(*d)) {
        d->frame_width = std::max(d->frame_width, w->right);
        d->frame_height = std::max(d->frame_height, w->bottom);
    }
    d->frame_width += smooth_shape_reach();
    d->frame_height += smooth_shape_reach();
    // Of this connection from the start, so the frame's first pixmap frees
    // what the shapes kept rather than dropping it.
    d->frame.display = display;
    XMapRaised(display, d->window);
    details = d;

    d->worker = new DetailsWorker;
    d->followed = monitor.prev_time;
    // The first reading is the start point of what the window counts.
    d->worker->requested = 1;
    d->worker->thread = std::thread(run_worker, d->worker, display, d->window, d->ready_atom);
    redraw_details(*d);
}

void close_details_window() {
    if (!details) return;
    DetailsWindow* d = details;
    details = nullptr;
    {
        std::lock_guard<std::mutex> lock(d->worker->mutex);
        d->worker->stop = true;
    }
    d->worker->wake.notify_one();
    // Joined before the window goes: the worker's last message names it.
    d->worker->thread.join();
    delete d->worker;
    for (WidgetBase* w : widgets_of(*d))
        w->window = d->window;
    delete d->why_title;
    delete d->why_note;
    delete d->graph;
    delete d->why_list;
    delete d->who_title;
    delete d->feed_note;
    delete d->dump_note;
    delete d->who_list;
    XLockDisplay(d->display);
    forget_completed_frame(d->window);
    free_frame(d->display, d->frame);
    XDestroyWindow(d->display, d->window);
    XFlush(d->display);
    XUnlockDisplay(d->display);
    delete d;
}

bool details_window_event(XEvent& event) {
    if (!details || event.xany.window != details->window) return false;
    DetailsWindow& d = *details;
    switch (event.type) {
        case KeyPress: {
            char text[32];
            KeySym keysym = 0;
            int n = XLookupString(&event.xkey, text, 31, &keysym, nullptr);
            text[n] = '\0';
            if (keysym == XK_d || keysym == XK_Escape) {
                close_details_window();
                return true;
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
        case Expose: {
            bool served = false;
            {
                FrameInUse in_use(d.frame);
                served =
                    repaint_from_snapshot(d.display, d.window, event.xexpose.x, event.xexpose.y,
                                          event.xexpose.width, event.xexpose.height);
            }
            if (!served) redraw_details(d);
            break;
        }
        case ClientMessage:
            if (static_cast<Atom>(event.xclient.data.l[0]) == d.delete_atom) {
                close_details_window();
                return true;
            }
            if (event.xclient.message_type == d.ready_atom) pick_up(d);
            break;
        default:
            break;
    }
    return true;
}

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

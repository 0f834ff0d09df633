/*
 * Turns the kernel's running TCP counters into retransmit rates and keeps the console, the
 * statistics and the main window's widgets in step with them. refresh_watch stores a first reading
 * as the baseline; each later sample is the difference from the reading before it, printed,
 * recorded and copied to the graph and list. Example data goes through the same printing and
 * recording without reading any counter. All of it works on the global monitor state and needs the
 * widgets to exist already.
 */
#include "app/monitor.h"

#include <cmath>
#include <cstdio>
#include <ctime>

#include "app/counters.h"
#include "app/main_window.h"

MonitorState monitor;

// Live readings go through this pointer, so another source can be put in its place. A return other
// than 0 means the reading failed.
TcpCounterReader tcp_counter_reader = read_tcp_snmp;

namespace {

// Characters in a bar, filled and unfilled together.
constexpr int bar_width = 30;

// A counter below its previous reading was restarted (namespace change,
// counters zeroed); it counts nothing for that sample instead of wrapping.
uint64_t counter_delta(uint64_t now, uint64_t before) {
    return now >= before ? now - before : 0;
}

void print_baseline(uint64_t retrans_segs, uint64_t curr_estab) {
    std::printf("TCP retransmits: %llu total so far, %llu established connections\n",
                static_cast<unsigned long long>(retrans_segs),
                static_cast<unsigned long long>(curr_estab));
    // Flushed after each line, so that a reader at the other end of a pipe sees it at once and not
    // when the buffer fills.
    std::fflush(stdout);
}

// Removing one element is enough because record_sample calls this after every push, so a list is
// never more than one over the limit.
template <typename T>
void keep_last(std::vector<T>& list) {
    if (list.size() > history_limit) list.erase(list.begin());
}

}  // namespace

// The monotonic clock is not moved by setting the time of day, so intervals stay right. Its
// starting point means nothing; only differences are usable.
double monotonic_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Leaves watching and live_source to the callers. The bar scale starts at 1 because make_bar
// divides by it; a rate of 0.5 then fills 15 of 30 characters.
void reset_statistics() {
    monitor.sample_count = 0;
    monitor.prev_out_segs = 0;
    monitor.prev_retrans_segs = 0;
    monitor.prev_time = 0;
    monitor.bar_scale = 1.0;
    monitor.peak_rate = 0;
    monitor.run_retransmits = 0;
    monitor.rate_history.clear();
    monitor.sample_rows.clear();
}

// The old statistics are gone even when the reading fails. In that case watching ends up false,
// and the event loop takes no samples until the next refresh.
void refresh_watch() {
    reset_statistics();
    monitor.live_source = true;
    monitor.watching = true;
    uint64_t out_segs = 0, retrans_segs = 0, curr_estab = 0;
    if (tcp_counter_reader(out_segs, retrans_segs, curr_estab) != 0) {
        std::fputs("segwatch: cannot read Tcp counters from /proc/net/snmp\n", stderr);
        monitor.watching = false;
        return;
    }
    // Without this baseline the first sample would count everything the counters had gathered
    // before the watch began.
    monitor.prev_out_segs = out_segs;
    monitor.prev_retrans_segs = retrans_segs;
    monitor.prev_time = monotonic_seconds();
    print_baseline(retrans_segs, curr_estab);
    set_text(*status_label, "watching live...");
    update_live_view();
    redraw_all();
}

bool take_sample() {
    uint64_t out_segs = 0, retrans_segs = 0, curr_estab = 0;
    if (tcp_counter_reader(out_segs, retrans_segs, curr_estab) != 0) {
        std::fputs("segwatch: cannot read /proc/net/snmp\n", stderr);
        // The previous reading and its time stay as they were, so the next good sample spans the
        // whole gap and its rates are still right.
        return false;
    }
    return take_sample_from(out_segs, retrans_segs, monotonic_seconds());
}

// The time must come from the same clock as the baseline's. For example, 2 seconds in which
// retransmits go from 100 to 106 and sent segments from 1000 to 1300 give 3 and 150 per second and
// a share of 2%.
bool take_sample_from(uint64_t out_segs, uint64_t retrans_segs, double now) {
    double dt = now - monitor.prev_time;
    monitor.prev_time = now;
    uint64_t d_retrans = counter_delta(retrans_segs, monitor.prev_retrans_segs);
    uint64_t d_out = counter_delta(out_segs, monitor.prev_out_segs);

    double retrans_rate = 0, out_rate = 0;
    // With no time passed the rates stay 0, but the retransmits are still added to the run's
    // total.
    if (dt > 0) {
        retrans_rate = static_cast<double>(d_retrans) / dt;
        out_rate = static_cast<double>(d_out) / dt;
    }
    double share_pct = 0;
    // Also keeps the division from meeting zero: retransmits in a sample with no newly sent
    // segments show a share of 0.
    if (out_segs > monitor.prev_out_segs)
        share_pct = static_cast<double>(d_retrans) / static_cast<double>(d_out) * 100;

    // Raised before the line is printed and the row recorded, so a new peak fills its bar exactly.
    // The scale never shrinks during a run, and rows already recorded keep the bar of their own
    // time.
    if (retrans_rate > monitor.bar_scale) monitor.bar_scale = retrans_rate;
    if (retrans_rate > monitor.peak_rate) monitor.peak_rate = retrans_rate;
    monitor.run_retransmits += d_retrans;
    monitor.prev_out_segs = out_segs;
    monitor.prev_retrans_segs = retrans_segs;

    print_sample_line(monitor.sample_count, retrans_rate, out_rate, share_pct, retrans_segs,
                      monitor.bar_scale);
    std::fflush(stdout);
    record_sample(retrans_rate, out_rate, share_pct, retrans_segs);

    char status[256];
    std::snprintf(status, sizeof status, "watching live (sample %ld: %.2f retrans/s, %.2f%% share)",
                  static_cast<long>(monitor.sample_count), retrans_rate, share_pct);
    set_text(*status_label, status);
    // Counted only now because the printed line, the row and the status above all use the old
    // value as the sample's index, starting at 0. The summary below needs the new count.
    ++monitor.sample_count;
    // Changes the widgets without drawing them; the event loop redraws once the alert has been
    // brought up to date.
    update_live_view();
    return true;
}

void print_sample_line(int32_t index, double retrans_rate, double out_rate, double share_pct,
                       uint64_t total, double scale) {
    std::string bar = make_bar(retrans_rate, scale);
    std::printf("[%ld] retrans %8.2f/s  out %9.2f/s  share %5.2f%%  total %llu |%s|",
                static_cast<long>(index), retrans_rate, out_rate, share_pct,
                static_cast<unsigned long long>(total), bar.c_str());
    std::fputs("\n", stdout);
}

std::string make_bar(double value, double scale) {
    // Rounds to the nearest character: 2.5 on a scale of 10 gives 8 filled and 22 unfilled. The
    // scale must not be zero. Clamping keeps both lengths from going negative.
    int n = static_cast<int>(value / scale * bar_width + 0.5);
    if (n < 0) n = 0;
    if (n > bar_width) n = bar_width;
    return std::string(static_cast<size_t>(n), '#') +
           std::string(static_cast<size_t>(bar_width - n), '-');
}

// Takes the index and bar scale from monitor, so callers raise the scale before this call and the
// count after it.
void record_sample(double retrans_rate, double out_rate, double share_pct, uint64_t total) {
    monitor.rate_history.push_back(retrans_rate);
    keep_last(monitor.rate_history);
    Sample sample;
    sample.index = monitor.sample_count;
    sample.retrans_rate = retrans_rate;
    sample.out_rate = out_rate;
    sample.share_pct = share_pct;
    sample.total = total;
    sample.bar = make_bar(retrans_rate, monitor.bar_scale);
    char cells[5][32];
    std::snprintf(cells[0], sizeof cells[0], "%ld", static_cast<long>(sample.index));
    std::snprintf(cells[1], sizeof cells[1], "%.2f", retrans_rate);
    std::snprintf(cells[2], sizeof cells[2], "%.2f", out_rate);
    std::snprintf(cells[3], sizeof cells[3], "%.2f", share_pct);
    std::snprintf(cells[4], sizeof cells[4], "%llu", static_cast<unsigned long long>(total));
    sample.cells = {cells[0], cells[1], cells[2], cells[3], cells[4], sample.bar};
    monitor.sample_rows.push_back(std::move(sample));
    keep_last(monitor.sample_rows);
}

void stop_watch() {
    // Does nothing on a second stop or while example data is shown. The statistics stay in place
    // until a refresh or the example resets them.
    if (!monitor.watching) return;
    monitor.watching = false;
    char summary[512];
    std::snprintf(summary, sizeof summary,
                  "segwatch: stopped after %ld samples; peak %.2f retrans/s, %llu retransmits",
                  static_cast<long>(monitor.sample_count), monitor.peak_rate,
                  static_cast<unsigned long long>(monitor.run_retransmits));
    std::printf("%s\n", summary);
    std::fflush(stdout);
    set_text(*status_label, "stopped");
    set_text(*summary_label, summary);
    redraw_all();
}

void show_example_data() {
    struct ExampleSample {
        double rate, sent;
    };
    static const ExampleSample samples[] = {{0.5, 120.0},  {2.0, 180.0},  {8.5, 250.0},
                                            {25.0, 320.0}, {60.0, 410.0}, {15.0, 300.0},
                                            {3.0, 200.0},  {0.8, 150.0}};
    // Cleared first so that the event loop adds no live samples to the example.
    monitor.watching = false;
    monitor.live_source = false;
    reset_statistics();
    print_baseline(12000, 2);

    uint64_t counter = 12000;
    int32_t i = 0;
    for (const ExampleSample& s : samples) {
        if (s.rate > monitor.bar_scale) monitor.bar_scale = s.rate;
        if (s.rate > monitor.peak_rate) monitor.peak_rate = s.rate;
        // Each rate stands for one second of whole segments, halves rounded up: 0.5 counts as 1 of
        // 120, a share of 0.83%. The eight samples add 116, taking the counter from 12000 to
        // 12116.
        long long d = std::llround(s.rate);
        long long e = std::llround(s.sent);
        double share = e != 0 ? static_cast<double>(d) / static_cast<double>(e) * 100 : 0;
        monitor.run_retransmits += static_cast<uint64_t>(d);
        counter += static_cast<uint64_t>(d);
        print_sample_line(i, s.rate, s.sent, share, counter, monitor.bar_scale);
        std::fflush(stdout);
        record_sample(s.rate, s.sent, share, counter);
        ++monitor.sample_count;
        ++i;
    }
    std::printf("peak %.2f retrans/s, %llu retransmits during run\n", monitor.peak_rate,
                static_cast<unsigned long long>(monitor.run_retransmits));
    std::printf("example: ok (8 samples, synthetic retrans sequence)\n");
    std::fflush(stdout);
    set_text(*status_label, "segwatch (mock data)");
    update_live_view();
    redraw_all();
}

std::vector<std::string> seconds_labels(size_t points) {
    std::vector<std::string> labels;
    labels.reserve(points);
    // Only every tenth point is labelled: 25 points show 0s, 10s and 20s. The number is the
    // point's place in the history, not a measured time.
    for (size_t i = 0; i < points; ++i)
        labels.push_back(i % 10 == 0 ? std::to_string(i) + "s" : std::string());
    return labels;
}

void update_live_view() {
    clear_series(*rate_graph);
    set_view(*rate_graph, 0, 0);
    add_series(*rate_graph, "retrans/s", Rgb{200, 30, 30}, monitor.rate_history);
    set_auto_range(*rate_graph, true);
    set_x_labels(*rate_graph, seconds_labels(monitor.rate_history.size()));

    // Assigned in place, so the rows' strings keep their storage.
    sample_list->rows.resize(monitor.sample_rows.size());
    for (size_t i = 0; i < monitor.sample_rows.size(); ++i)
        sample_list->rows[i] = monitor.sample_rows[i].cells;
    // The rows were written directly, so the list has to be told; otherwise the redraw would take
    // it as unchanged.
    mark_changed(*sample_list);
    set_selected(*sample_list, 0);
    set_first_row(*sample_list, 0);

    // The count covers the whole run, while the table holds no more than history_limit rows.
    if (monitor.sample_count != 0) {
        char summary[512];
        std::snprintf(
            summary, sizeof summary, "%s: %ld samples; peak %.2f retrans/s, %llu retransmits",
            monitor.live_source ? "live" : "mock", static_cast<long>(monitor.sample_count),
            monitor.peak_rate, static_cast<unsigned long long>(monitor.run_retransmits));
        set_text(*summary_label, summary);
    } else {
        set_text(*summary_label, "(no samples yet)");
    }
}

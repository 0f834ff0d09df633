// The details window: why segments are retransmitted (the kernel's causes)
// and who suffers them (the busiest remote endpoints). It exists only while
// open; its readings are made by a worker thread it owns, one per sample
// of the main window, so the main window is never held up.
#pragma once

#include <X11/Xlib.h>

#include <chrono>
#include <string>
#include <unordered_map>
#include <vector>

#include "readers/socket_holders.h"
#include "readers/socket_retransmits.h"
#include "readers/tcp_causes.h"
#include "readers/tcp_sockets.h"
#include "render/styles.h"

// The causes the graph draws, the first ones of tcp_causes.
constexpr int graphed_causes = 4;
constexpr size_t details_history = 120;

// The time the PROCESS column's mapping may take per sample.
constexpr double holders_budget_seconds = 0.02;

// The namespace a window's readings are made in: the program's own, or
// another one entered (`ns_fd`) or read through /proc/PID/net/ (`pid`).
struct NetnsTarget {
    uint64_t generation = 0;
    bool other = false;
    int ns_fd = -1;  // owned; -1 where the namespace file is refused to this user
    int pid = 0;
    uint64_t snmp_inode = 0;  // its key; 0 for the own
};

// What the readings of an open window keep. Touched by one thread only.
struct DetailsData {
    NetnsTarget target;
    std::string namespace_text;  // "net:[4026531840] host"
    int netstat_fd = -1;         // of another namespace
    TcpCauseTracker causes;
    std::string causes_error;                     // empty: the last reading worked
    std::vector<double> history[graphed_causes];  // per second, oldest first
    SocketRetransmits who;
    std::string dump_error;
    bool stopped_at_limit = false;
    TcpCloseFeed feed;
    std::vector<TcpSocket> closed;  // since the last sample
    std::string feed_error;
    bool feed_missed = false;  // since the window opened
    // Who holds the sockets of the endpoints shown.
    SocketHolders holders;
    std::unordered_map<EndpointKey, std::vector<SocketHolder>, EndpointKeyHash> processes;
};

// The readings start over in the namespace of `target`, which it takes over.
void retarget_details(DetailsData& data, NetnsTarget& target);

// Takes what the close feed holds, opening it the first time.
void drain_details_feed(DetailsData& data);
// One sample: the causes, the close feed and a dump.
void sample_details(DetailsData& data, double now);
void close_details_data(DetailsData& data);

// The window's content as text, made from the data.
struct DetailsView {
    std::vector<std::vector<std::string>> why_rows, who_rows;
    std::string who_title;
    std::string why_note, feed_note, dump_note;  // empty, or one line saying why not
    std::string quiet_note;                      // the connections left out
    std::vector<double> history[graphed_causes];
    std::vector<std::string> x_labels;  // as the main window's graph is labelled
};
DetailsView details_view(const DetailsData& data);

// "512 B", "1.5 KiB", "3.0 MiB", "2.0 GiB".
std::string bytes_text(uint64_t bytes);

// How long the worker waits for a request before it drains the close feed;
// tests lengthen it.
extern std::chrono::milliseconds details_drain_interval;

// The key d of the main window: opens the window, drawn with the main
// window's styles, or raises it when open.
void open_details_window(const StyleRegistry& styles);
void close_details_window();
bool details_window_open();
// The worker's word that a reading is ready: the program's own wake-up,
// not input.
bool details_wake_up(const XEvent& event);
// The event loop calls this when it is idle: a new sample of the main
// window is followed by one of the details window.
void follow_main_samples();
// What a notification can say of the open window's last readings: the
// cause counted most in the last sample and the busiest endpoint (either
// empty when there is none); false when the window is closed.
bool details_highlights(std::string& cause, std::string& endpoint);
// The alert's rule and state, on the window's last line while it is open.
void show_details_alert(const std::string& text);

// The details window: why segments are retransmitted (the kernel's causes)
// and who suffers them (the busiest remote endpoints). It exists only while
// open; its readings are made by a worker thread it owns, one per sample
// of the main window, so the main window is never held up.
#pragma once

#include <X11/Xlib.h>

#include <string>
#include <vector>

#include "readers/socket_retransmits.h"
#include "readers/tcp_causes.h"
#include "readers/tcp_sockets.h"
#include "render/styles.h"

// The causes the graph draws, the first ones of tcp_causes.
constexpr int graphed_causes = 4;
constexpr size_t details_history = 120;

// What the readings of an open window keep. Touched by one thread only.
struct DetailsData {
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
};

// Takes what the close feed holds, opening it the first time.
void drain_details_feed(DetailsData& data);
// One sample: the causes, the close feed and a dump.
void sample_details(DetailsData& data, double now);
void close_details_data(DetailsData& data);

// The window's content as text, made from the data.
struct DetailsView {
    std::vector<std::vector<std::string>> why_rows, who_rows;
    std::string why_note, feed_note, dump_note;  // empty, or one line saying why not
    std::vector<double> history[graphed_causes];
    std::vector<std::string> x_labels;  // as the main window's graph is labelled
};
DetailsView details_view(const DetailsData& data);

// The key d of the main window: opens the window, drawn with the main
// window's styles, or raises it when open.
void open_details_window(const StyleRegistry& styles);
void close_details_window();
bool details_window_open();
// The event loop calls this when it is idle: a new sample of the main
// window is followed by one of the details window.
void follow_main_samples();

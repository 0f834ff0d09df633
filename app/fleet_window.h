// The fleet window: every host a Prometheus server scrapes, busiest first,
// and the retransmits of one or two of them over a range. It exists only
// while open; its queries are made by a worker thread it owns, so the main
// window never waits for the network, and with it closed nothing is asked.
#pragma once

#include <X11/Xlib.h>

#include <string>
#include <utility>
#include <vector>

#include "readers/prometheus_client.h"
#include "render/styles.h"

struct FleetSettings {
    PromServer server;  // no URL: the window says how to set one
    double refresh_s = 15;
};

// What the window is given by the program before its key opens it.
void set_fleet_settings(const FleetSettings& settings);

// How the worker asks the server; tests put a recorded server in its place.
using FleetPost = bool (*)(const PromServer& server, const std::string& path,
                           const std::vector<std::pair<std::string, std::string>>& form,
                           PromReply& reply, std::string& reason);
extern FleetPost fleet_post;

// The key f: opens the window or raises it when open.
void open_fleet_window(const StyleRegistry& styles);
void close_fleet_window();
bool fleet_window_open();

// The open window's widgets, for who reads what it shows.
struct Label;
struct Graph;
struct ListView;
struct FleetWidgets {
    Label *status = nullptr, *note = nullptr, *graph_line = nullptr;
    Graph* graph = nullptr;
    ListView* list = nullptr;
    Window window = 0;
};
bool fleet_widgets(FleetWidgets& out);

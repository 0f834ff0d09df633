// The namespaces window: every network namespace this user can see, with
// its retransmits, busiest first; Enter or a double click on a row makes
// the whole program watch that namespace. It exists only while open; its
// readings are made by a worker thread it owns, one per sample of the main
// window.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "readers/namespace_names.h"
#include "readers/net_namespaces.h"
#include "render/styles.h"

// The rows the window shows at most.
constexpr size_t namespace_rows = 200;

// A namespace's counters, read through a /proc/net/snmp of it held open.
struct NamespaceCounters {
    int fd = -1;
    bool read = false;  // a reading is there
    uint64_t out_segs = 0, retrans_segs = 0;
    uint64_t first_retrans = 0;  // at its first reading since the window opened
    bool counted = false;        // rates of a sample are there
    double retrans_rate = 0, out_rate = 0, share_pct = 0;
};

// What the readings of an open window keep. Touched by one thread only.
struct NamespacesData {
    NetNamespaceScan scan;
    NamespaceNameCache names;
    std::string scan_error;
    std::unordered_map<uint64_t, NamespaceCounters> counters;  // by snmp inode
    double previous_time = 0;
};

// Reads a namespace's counters from the text of its /proc/net/snmp: the
// first reading is its start point, later ones make its rates over
// `seconds`. False (nothing changed) for text that is not such a file.
bool count_namespace(NamespaceCounters& c, const std::string& snmp_text, double seconds);

// One sample: the scan, the names, and each namespace's counters.
void sample_namespaces(NamespacesData& data, double now);
void close_namespaces_data(NamespacesData& data);

// What choosing a row watches.
struct NamespaceChoice {
    uint64_t snmp_inode = 0;
    int pid = 0;
    std::string run_netns;  // where it is held by a /run/netns file
    bool own = false;
    std::string name;  // what the windows call it
};

struct NamespacesView {
    std::vector<std::vector<std::string>> rows;  // the first cell is the mark, empty here
    std::vector<NamespaceChoice> choices;        // one per row
    std::string note;                            // empty, or one line
};
NamespacesView namespaces_view(const NamespacesData& data);
// Marks the row of the namespace watched (`key`; 0: the own one).
void mark_watched_row(NamespacesView& view, uint64_t key);

// The key n of the main or the details window: opens the window, or raises
// it when open.
void open_namespaces_window(const StyleRegistry& styles);
void close_namespaces_window();
bool namespaces_window_open();
// The event loop calls this when it is idle: a new sample of the main
// window is followed by one of this window.
void follow_namespaces_samples();

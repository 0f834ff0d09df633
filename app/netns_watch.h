// Which network namespace the whole program watches: its own, or one
// chosen by SEGWATCH_NETNS or in the namespaces window. The main window's
// counters, the details window and the namespaces window's mark follow it.
// Touched by the event loop's thread only.
#pragma once

#include <cstdint>
#include <string>

#include "readers/netns_choice.h"

struct WatchedNetns {
    bool other = false;  // false: the program's own namespace
    ChosenNetns chosen;  // of the other one
    std::string name;    // what the windows call it: "net:[4026532172] blue"
    std::string file;    // the namespace file it was chosen by, else empty
    int snmp_fd = -1;    // its /proc/net/snmp, held open: it reads that namespace for good
    // Counts every change, so a window's worker knows when to start over.
    uint64_t generation = 0;
};

extern WatchedNetns watched_netns;

// The bytes of a /proc file held open, read from its start (each read from
// offset 0 makes the file anew). At most `limit` bytes; false on an error.
bool read_held_file(int fd, std::string& text, size_t limit = 65536);

// A file of /proc/net ("snmp", "netstat") of a namespace, opened so that it
// keeps reading that namespace: inside it where this user may enter it
// (`ns_fd`), else through /proc/PID/net/ of a process in it. -1 with a
// reason.
int open_netns_proc_file(int ns_fd, int pid, const char* name, std::string& reason);

// Watches the chosen namespace (taking it over) and starts the main
// window's counters over, as Refresh does. False with a reason when its
// counters cannot be read; what was watched stays.
bool watch_netns(ChosenNetns& chosen, const std::string& name, std::string& reason);
// Back to the program's own namespace, counters started over.
void watch_own_netns();

// SEGWATCH_NETNS, once before the first reading: a value that leads to no
// namespace gives one "segwatch: ..." line on standard error, and the own
// namespace is watched.
void choose_netns_from_environment();

// After each sample: when the watched namespace is gone (no process and no
// /run/netns file holds it), one line says so and the program returns to
// its own.
void check_watched_netns();

// Whatever must start again when the watched namespace changes is called
// from here, and only here.
void on_namespace_changed();

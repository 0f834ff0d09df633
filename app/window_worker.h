// The worker thread a window beside the main one owns: one reading per
// request of the event loop, made off the main thread so the main window is
// never held up, handed over under the worker's lock, and a message to the
// window that wakes the event loop to show it at once.
#pragma once

#include <X11/Xlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

struct WorkerJob {
    std::function<void()> sample;   // one reading; hands its result over with hand_off
    std::function<void()> between;  // while no request comes, every `interval`; may be empty
    std::function<void()> finish;   // on the worker, as it stops; may be empty
    std::chrono::milliseconds interval{200};
};

struct WindowWorker {
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
    uint64_t requested = 0;
    bool fresh = false;  // a result is there, not yet taken
    std::thread thread;
    Display* display = nullptr;
    Window window = 0;
    Atom ready = 0;
};

// Starts the thread; its first reading is requested at once (the start
// point of what the window counts).
void start_window_worker(WindowWorker& w, Display* display, Window window, Atom ready,
                         WorkerJob job);
// A worker's word to its window that a reading is ready: a ClientMessage of
// type word, which wakes the event loop. Safe from any thread.
void send_window_word(Display* display, Window window, Atom word);
// On the worker: `store` runs under the lock, then the window is woken.
void hand_off(WindowWorker& w, const std::function<void()>& store);
// On the event loop: `take` runs under the lock when a result is there.
bool take_result(WindowWorker& w, const std::function<void()>& take);
void request_reading(WindowWorker& w);
// Joined before the window goes: the worker's last message names it.
void stop_window_worker(WindowWorker& w);

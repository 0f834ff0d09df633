/*
 * Runs a job's callbacks on a second thread and passes results to the event loop under one mutex.
 * request_reading raises a counter that run_worker compares with its own; hand_off marks a result
 * fresh and messages the window, and take_result clears the mark. Callbacks run with the mutex
 * released, so sample can call hand_off without deadlock.
 */
#include "app/window_worker.h"

#include <utility>

namespace {

void run_worker(WindowWorker* w, WorkerJob job) {
    uint64_t done = 0;
    for (;;) {
        std::unique_lock<std::mutex> lock(w->mutex);
        w->wake.wait_for(lock, job.interval, [&] { return w->stop || w->requested != done; });
        if (w->stop) break;
        const bool sample = w->requested != done;
        // Requests merge: if requested goes from 1 to 4 during a reading, one more reading answers
        // all three.
        done = w->requested;
        lock.unlock();
        if (sample)
            job.sample();
        else if (job.between)
            job.between();
    }
    if (job.finish) job.finish();
}

}  // namespace

void start_window_worker(WindowWorker& w, Display* display, Window window, Atom ready,
                         WorkerJob job) {
    w.display = display;
    w.window = window;
    w.ready = ready;
    // Differs from the worker's initial done of 0, so its first wait returns at once.
    w.requested = 1;
    w.thread = std::thread(run_worker, &w, std::move(job));
}

void hand_off(WindowWorker& w, const std::function<void()>& store) {
    {
        std::lock_guard<std::mutex> lock(w.mutex);
        store();
        w.fresh = true;
    }
    send_window_word(w.display, w.window, w.ready);
}

void send_window_word(Display* display, Window window, Atom word) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = word;
    event.xclient.format = 32;
    XSendEvent(display, window, False, NoEventMask, &event);
    XFlush(display);
}

bool take_result(WindowWorker& w, const std::function<void()>& take) {
    std::lock_guard<std::mutex> lock(w.mutex);
    if (!w.fresh) return false;
    take();
    w.fresh = false;
    return true;
}

void request_reading(WindowWorker& w) {
    {
        std::lock_guard<std::mutex> lock(w.mutex);
        ++w.requested;
    }
    w.wake.notify_one();
}

void stop_window_worker(WindowWorker& w) {
    {
        std::lock_guard<std::mutex> lock(w.mutex);
        w.stop = true;
    }
    w.wake.notify_one();
    // Waits out a callback still running; a thread never started or already joined is skipped.
    if (w.thread.joinable()) w.thread.join();
}

// The details window's worker in this process: what the close asks of it.
#include <gtest/gtest.h>

#include "support/harness.h"

#include <X11/Xlib.h>
#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "app/details_window.h"
#include "app/main_window.h"

namespace {

// Every thread but the calling one is asleep (waiting, not running).
bool others_asleep() {
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks) return false;
    bool asleep = true;
    const std::string self = std::to_string(gettid());
    while (dirent* e = readdir(tasks)) {
        if (e->d_name[0] == '.' || self == e->d_name) continue;
        const std::string stat =
            testenv::read_file(std::string("/proc/self/task/") + e->d_name + "/stat");
        const size_t end = stat.rfind(')');
        asleep =
            asleep && end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'S';
    }
    closedir(tasks);
    return asleep;
}

TEST(DetailsWorker, TheCloseWakesTheWorkerFromItsWait) {
    const std::string display_name = testenv::test_display_name();
    const testenv::ChildReport r = testenv::run_in_child([&](int report) {
        // A close that left the worker to sit out its hour ends here.
        alarm(static_cast<unsigned>(testenv::wait_limit_s));
        XInitThreads();
        Display* display = XOpenDisplay(display_name.c_str());
        if (!display) return 3;
        testenv::show_main_window(display, main_window_events);
        details_drain_interval = std::chrono::hours(1);
        open_details_window(app_registry);
        // The first reading is done; then the worker waits for the next request.
        for (XEvent event;;) {
            XNextEvent(display, &event);
            if (details_wake_up(event)) break;
        }
        while (!others_asleep())
            usleep(1000);
        close_details_window();
        dprintf(report, "closed");
        XCloseDisplay(display);
        return 0;
    });
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0)
        << "status " << r.status << (WIFSIGNALED(r.status) ? " (signal)" : "");
    EXPECT_EQ(r.text, "closed");
}

}  // namespace

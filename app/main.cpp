#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "app/alert.h"
#include "app/counters.h"
#include "app/details_window.h"
#include "app/fleet_window.h"
#include "app/identity.h"
#include "app/main_window.h"
#include "app/monitor.h"
#include "app/namespaces_window.h"
#include "app/netns_watch.h"
#include "app/open_windows.h"
#include "frame/options.h"
#include "frame/themes.h"
#include "services/logging_thread.h"
#include "settings/settings.h"

namespace {

// A descriptor 0, 1 or 2 that was closed at start would be handed to the
// first file opened, the X connection among them, and console lines would
// go into it: each one is opened on /dev/null first.
void fill_closed_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int null_fd = open("/dev/null", O_RDWR);
        if (null_fd >= 0 && null_fd != fd) {
            dup2(null_fd, fd);
            close(null_fd);
        }
    }
}

// An event of the main window; true when its own close request arrived.
bool serve_main_window(XEvent& event, Display* display, Window window, Atom delete_atom) {
    switch (event.type) {
        case KeyPress:
            route_key(key_of(event));
            break;
        case ButtonPress:
            route_button_press(event.xbutton.x, event.xbutton.y, event.xbutton.button);
            break;
        case ButtonRelease:
            route_button_release(event.xbutton.x, event.xbutton.y, event.xbutton.button);
            break;
        case MotionNotify:
            route_motion(event.xmotion.x, event.xmotion.y);
            break;
        case LeaveNotify:
            route_leave();
            break;
        case Expose:
            serve_exposure(display, window, event.xexpose);
            break;
        case ClientMessage:
            return static_cast<Atom>(event.xclient.data.l[0]) == delete_atom;
        default:
            break;
    }
    return false;
}

// What the fleet window is given of the settings.
FleetSettings fleet_settings_of(const Settings& s) {
    FleetSettings f;
    f.server.url = s.prometheus_url;
    f.server.bearer_token_file = s.prometheus_bearer_token_file;
    f.server.user = s.prometheus_user;
    f.server.password_file = s.prometheus_password_file;
    f.server.ca_file = s.prometheus_ca_file;
    f.refresh_s = s.fleet_refresh;
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    fill_closed_standard_descriptors();
    // The logging thread may share the connection.
    XInitThreads();
    switch (parse_segwatch_options(argc, argv)) {
        case ParseOutcome::exit_ok:
            return finish_standard_output() ? 0 : 1;
        case ParseOutcome::exit_error:
            return 2;
        case ParseOutcome::proceed:
            break;
    }
    Settings settings;
    std::vector<std::string> problems;
    const std::string settings_file = settings_path();
    if (!settings_file.empty()) load_settings(settings_file, settings, problems);
    apply_settings_environment(settings, problems);
    for (const std::string& problem : problems)
        std::fprintf(stderr, "%s\n", problem.c_str());
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        fputs("segwatch: cannot open display\n", stderr);
        return 1;
    }
    set_fleet_settings(fleet_settings_of(settings));
    int screen = DefaultScreen(display);
    Window window = create_main_window(display, screen);

    if (!common_options.log_path.empty() || !common_options.screenshot_path.empty())
        start_background_services(
            display, window,
            LogSource{segwatch_name, segwatch_log_columns, [] { return read_dev_totals(); }});

    const Atom delete_atom = map_main_window(display, screen, window, main_window_events);
    start_alert(display, window, alert_rule_of(settings));
    refresh_button->on_click = [] {
        refresh_watch();
        restart_alert_grace(monotonic_seconds());
    };
    stop_button->on_click = stop_watch;
    example_button->on_click = show_example_data;
    add_open_window(window, [display, window, delete_atom](XEvent& event) {
        return serve_main_window(event, display, window, delete_atom);
    });

    choose_netns_from_environment();
    refresh_watch();

    // Samples are taken whenever the connection has been idle for a second.
    // A window's word that its worker's reading is ready is the program's
    // own, not input: it leaves the second running.
    int fd = ConnectionNumber(display);
    double quiet_since = monotonic_seconds();
    for (;;) {
        if (XPending(display)) {
            XEvent event;
            XNextEvent(display, &event);
            if (!is_worker_word(event)) quiet_since = monotonic_seconds();
            if (dispatch_event(event)) break;
            continue;
        }
        const double left = quiet_since + 1.0 - monotonic_seconds();
        const int wait_ms = left > 0 ? static_cast<int>(std::ceil(left * 1000)) : 0;
        // poll, not select: a parent may leave so many descriptors open
        // that the connection's number lies past an fd_set.
        pollfd readable{fd, POLLIN, 0};
        const int ready = poll(&readable, 1, wait_ms);
        if (ready < 0) quiet_since = monotonic_seconds();
        if (ready != 0) continue;
        if (monitor.watching && take_sample()) {
            std::string cause, endpoint;
            details_highlights(cause, endpoint);
            follow_alert(monotonic_seconds(), cause, endpoint);
            show_details_alert(alert_status_text());
            redraw_all();
        }
        check_watched_netns();
        follow_main_samples();
        follow_namespaces_samples();
        quiet_since = monotonic_seconds();
    }

    close_details_window();
    close_namespaces_window();
    close_fleet_window();
    stop_alert();
    remove_open_window(window);
    // A capture of the logging thread may be using the connection.
    stop_using_display();
    XCloseDisplay(display);
    app_registry = StyleRegistry{};
    return 0;
}

// The main window's sampling period, the mean of 10, with the details window
// closed and open, over 10 and 10,000 sockets of the bench's own on loopback:
// the details window's worker reads them all once a second, and the main
// window's second must not grow by it (goal: within 1 % of 1.00 s).
//
// cadence_bench: the report, on the display of DISPLAY. Google Benchmark's
// flags from scripts/run-bench mean nothing here.
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Connections over loopback, both ends held: `sockets` of them in the dump.
struct Sockets {
    std::vector<int> fds;
    ~Sockets() {
        for (int fd : fds)
            close(fd);
    }
};

bool make_sockets(Sockets& s, int sockets) {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) return false;
    s.fds.push_back(listener);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(listener, 64) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length) != 0)
        return false;
    for (int i = 0; i < sockets / 2; ++i) {
        const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (client < 0) return false;
        s.fds.push_back(client);
        if (connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
        const int server = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (server < 0) return false;
        s.fds.push_back(server);
    }
    return true;
}

struct Segwatch {
    pid_t pid = -1;
    int out = -1;
    std::string text;
    size_t counted = 0;  // where the search for sample lines goes on
    ~Segwatch() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        if (out >= 0) close(out);
    }
};

bool start(Segwatch& s) {
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return false;
    s.pid = fork();
    if (s.pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        dup2(pipe_fds[1], 1);
        const int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, 0);
        dup2(null_fd, 2);
        execl(SEGWATCH_BINARY, SEGWATCH_BINARY, static_cast<char*>(nullptr));
        _exit(127);
    }
    close(pipe_fds[1]);
    s.out = pipe_fds[0];
    return s.pid > 0;
}

// Waits for the next sample line; its arrival time, or a negative number.
double next_sample(Segwatch& s, double timeout_s = 30) {
    const double until = now_s() + timeout_s;
    for (;;) {
        const size_t at = s.text.find("] retrans ", s.counted);
        if (at != std::string::npos) {
            s.counted = at + 1;
            return now_s();
        }
        const double left = until - now_s();
        if (left <= 0) return -1;
        pollfd p{s.out, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0) continue;
        char buffer[4096];
        const ssize_t n = read(s.out, buffer, sizeof buffer);
        if (n <= 0) return -1;
        // Arrival times only: what came before is no longer needed.
        s.text.erase(0, s.counted);
        s.counted = 0;
        s.text.append(buffer, static_cast<size_t>(n));
    }
}

// The mean period over `periods` samples, after two for the window to settle.
double mean_period(Segwatch& s, int periods) {
    for (int i = 0; i < 2; ++i)
        if (next_sample(s) < 0) return -1;
    const double first = next_sample(s);
    double last = first;
    for (int i = 0; i < periods && last >= 0; ++i)
        last = next_sample(s);
    return first < 0 || last < 0 ? -1 : (last - first) / periods;
}

Window find_window(Display* d, const char* title) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    Window found = 0;
    if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n)) return 0;
    for (unsigned i = 0; i < n && !found; ++i) {
        char* name = nullptr;
        if (XFetchName(d, children[i], &name) && name) {
            if (std::strcmp(name, title) == 0) found = children[i];
            XFree(name);
        }
    }
    if (children) XFree(children);
    return found;
}

Window wait_window(Display* d, const char* title, double timeout_s = 30) {
    for (const double until = now_s() + timeout_s; now_s() < until; usleep(10000))
        if (Window w = find_window(d, title)) return w;
    return 0;
}

// The key d, sent to the main window.
void press_d(Display* d, Window w) {
    XEvent e{};
    e.xkey.type = KeyPress;
    e.xkey.display = d;
    e.xkey.window = w;
    e.xkey.root = DefaultRootWindow(d);
    e.xkey.x = e.xkey.y = 40;
    e.xkey.keycode = XKeysymToKeycode(d, XK_d);
    e.xkey.same_screen = True;
    XSendEvent(d, w, False, KeyPressMask, &e);
    XFlush(d);
}

struct Figures {
    double closed = -1, open = -1;
};

bool measure(Display* d, int sockets, Figures& f) {
    Sockets own;
    if (!make_sockets(own, sockets)) {
        std::fprintf(stderr, "cadence_bench: cannot make %d sockets: %s\n", sockets,
                     std::strerror(errno));
        return false;
    }
    Segwatch s;
    if (!start(s)) return false;
    const Window main = wait_window(d, "segwatch - deskware");
    if (!main) return false;
    f.closed = mean_period(s, 10);
    press_d(d, main);
    if (!wait_window(d, "segwatch - details")) return false;
    f.open = mean_period(s, 10);
    return f.closed > 0 && f.open > 0;
}

}  // namespace

int main() {
    // Room for 10,000 sockets and what the process holds besides.
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < 20000) {
        limit.rlim_cur = 20000;
        if (limit.rlim_max < limit.rlim_cur) limit.rlim_max = limit.rlim_cur;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
        std::fprintf(stderr, "cadence_bench: cannot open display\n");
        return 1;
    }
    std::printf(
        "main window's sampling period, mean of 10 (goal: details open within 1 %% of "
        "1.00 s)\n");
    std::printf("%-10s %-12s %-14s %s\n", "sockets", "closed", "details open", "verdict");
    int status = 0;
    for (int sockets : {10, 10000}) {
        Figures f;
        if (!measure(d, sockets, f)) {
            std::printf("%-10d not measured\n", sockets);
            status = 1;
            continue;
        }
        const bool ok = std::fabs(f.open - 1.0) <= 0.01;
        char closed[32], open[32];
        std::snprintf(closed, sizeof closed, "%.4f s", f.closed);
        std::snprintf(open, sizeof open, "%.4f s", f.open);
        std::printf("%-10d %-12s %-14s %s\n", sockets, closed, open, ok ? "ok" : "MISSED");
        std::fflush(stdout);
    }
    XCloseDisplay(d);
    return status;
}

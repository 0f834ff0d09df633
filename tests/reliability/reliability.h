// Helpers of the fault tests: a child segwatch that can be confined before
// it starts, the shape of a CSV log, seeded random delays and the tallies
// that the tests print.
#pragma once

#include <gtest/gtest.h>

#include "support/harness.h"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <grp.h>
#include <png.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace rel {

inline const char* const title = "segwatch - deskware";
inline const std::string log_header = "timestamp,app,event,rx_bytes,tx_bytes";

inline double now_s() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Sanitizer builds run the program several times slower: fewer repetitions
// keep the whole suite inside its time.
inline bool slow_build() {
    static const bool slow = getenv("ASAN_OPTIONS") || getenv("TSAN_OPTIONS");
    return slow;
}
inline int repetitions(int normal) {
    return slow_build() ? std::max(2, normal / 2) : normal;
}

// One generator per test executable, seeded from RELIABILITY_SEED when set so
// that a failing sequence of delays can be replayed.
inline std::mt19937& random_source() {
    static std::mt19937 gen = [] {
        unsigned seed = 0;
        if (const char* s = getenv("RELIABILITY_SEED"); s && *s)
            seed = static_cast<unsigned>(strtoul(s, nullptr, 10));
        else
            seed = std::random_device{}();
        std::cout << "[ reliability ] random seed " << seed
                  << " (replay with RELIABILITY_SEED=" << seed << ")" << std::endl;
        return std::mt19937(seed);
    }();
    return gen;
}
inline double random_between(double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(random_source());
}
// A random moment, not a synchronisation: the test only wants the signal to
// land somewhere inside a phase of the program.
inline void pause_for(double seconds) {
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// ---- The CSV log ----

// "2024-03-01T12:00:05Z"
inline bool is_stamp(const std::string& s) {
    static const char shape[] = "dddd-dd-ddTdd:dd:ddZ";
    if (s.size() != sizeof shape - 1) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        if (shape[i] == 'd' ? !(s[i] >= '0' && s[i] <= '9') : s[i] != shape[i]) return false;
    }
    return true;
}

inline bool is_decimal(const std::string& s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

inline std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t at = s.find(sep, start);
        parts.push_back(s.substr(start, at - start));
        if (at == std::string::npos) return parts;
        start = at + 1;
    }
}

// "sample" or "shutdown" for a whole row of this program's log, else "".
inline std::string row_event(const std::string& line) {
    std::vector<std::string> f = split(line, ',');
    if (f.size() != 5 || !is_stamp(f[0]) || f[1] != "segwatch") return "";
    if (f[2] == "sample" && is_decimal(f[3]) && is_decimal(f[4])) return "sample";
    if (f[2] == "shutdown" && f[3].empty() && f[4].empty()) return "shutdown";
    return "";
}

struct LogShape {
    int lines = 0;    // complete lines
    int headers = 0;  // header lines, wherever they are
    int samples = 0;
    int shutdowns = 0;
    int malformed = 0;      // complete lines that are neither header nor row
    bool torn_end = false;  // text after the last newline
    bool header_first = false;
    bool ends_in_shutdown = false;
    std::string first_bad;
};

// Reads a log from byte `from` on (0: the whole file); rows written by
// earlier runs before `from` are not counted.
inline LogShape shape_of(const std::string& content, size_t from = 0) {
    LogShape s;
    std::string text = content.substr(std::min(from, content.size()));
    std::vector<std::string> lines = split(text, '\n');
    s.torn_end = !lines.back().empty();
    if (s.torn_end) s.first_bad = lines.back();
    lines.pop_back();
    s.lines = static_cast<int>(lines.size());
    std::string last_event;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (line == log_header) {
            ++s.headers;
            if (i == 0 && from == 0) s.header_first = true;
            last_event = "header";
            continue;
        }
        last_event = row_event(line);
        if (last_event == "sample") {
            ++s.samples;
        } else if (last_event == "shutdown") {
            ++s.shutdowns;
        } else {
            ++s.malformed;
            if (s.first_bad.empty()) s.first_bad = line;
        }
    }
    s.ends_in_shutdown = last_event == "shutdown";
    return s;
}

inline int rows_in(const std::string& path, const std::string& event) {
    return testenv::rows_in(path, event);
}

// ---- A confined child ----

// segwatch with its output read through pipes (a file-size limit on the
// child must not cut its messages short), confined by RunOptions::setup.
using ChildOptions = testenv::RunOptions;
using Child = testenv::SegwatchProcess;

// The unprivileged user that root's children become where root would not be
// held by a limit or a permission.
constexpr uid_t nobody = 65534;

// For a child's setup step: system calls only.
inline bool become_nobody() {
    return setgroups(0, nullptr) == 0 && setgid(nobody) == 0 && setuid(nobody) == 0;
}

// The exit status of body run in a forked child, or -1 when it died.
inline int child_result(const std::function<int()>& body) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) _exit(body());
    int raw = 0;
    waitpid(pid, &raw, 0);
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

// Whether nobody may run the program at this path.
inline bool nobody_can_run(const std::string& path) {
    return child_result(
               [&] { return become_nobody() && access(path.c_str(), X_OK) == 0 ? 0 : 1; }) == 0;
}

// The segwatch that a child of this (root) process can run as nobody: the
// build's own, or a copy of it where the build directory is out of that
// user's reach (a clone in /root, say); empty when neither will do.
inline const std::string& segwatch_for_nobody() {
    static const std::string path = [] {
        if (nobody_can_run(testenv::segwatch_path())) return testenv::segwatch_path();
        const std::string dir = testenv::make_program_temp_dir();
        const std::string copy = dir + "/segwatch";
        std::error_code ec;
        std::filesystem::copy_file(testenv::segwatch_path(), copy, ec);
        if (ec || chmod(dir.c_str(), 0755) != 0 || chmod(copy.c_str(), 0755) != 0 ||
            !nobody_can_run(copy))
            return std::string();
        return copy;
    }();
    return path;
}
inline bool nobody_can_run_segwatch() {
    return !segwatch_for_nobody().empty();
}

// Enters a mount namespace of this process's own whose every mount is
// private, so that nothing mounted in it shows in another namespace. In a
// chroot "/" is no mount point and cannot be made private by that name: the
// process steps out to the namespace's root (as root may), makes that
// private and goes back into the chroot. System calls only.
inline bool own_mount_namespace() {
    if (unshare(CLONE_NEWNS) != 0) return false;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) return true;
    if (errno != EINVAL) return false;
    const int inner_root = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int cwd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // With the working directory outside a narrower root, ".." climbs past
    // the chroot up to the namespace's root, where it stays.
    bool ok = inner_root >= 0 && cwd >= 0 && chdir("/") == 0 && chroot("/proc") == 0;
    for (int up = 0; ok && up < 256; ++up) {
        struct stat here, parent;
        ok = stat(".", &here) == 0 && stat("..", &parent) == 0;
        if (ok && here.st_dev == parent.st_dev && here.st_ino == parent.st_ino) break;
        ok = ok && chdir("..") == 0;
    }
    ok = ok && chroot(".") == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    // Back into the chroot whatever happened: a child must not run outside it.
    const bool back = inner_root >= 0 && cwd >= 0 && fchdir(inner_root) == 0 && chroot(".") == 0 &&
                      fchdir(cwd) == 0;
    if (inner_root >= 0) close(inner_root);
    if (cwd >= 0) close(cwd);
    return ok && back;
}

// Lets children of another user connect to the test's server.
inline void let_other_users_connect() {
    Display* dpy = testenv::open_test_display();
    if (!dpy) return;
    XDisableAccessControl(dpy);
    XSync(dpy, False);
    XCloseDisplay(dpy);
}

// ---- PNG files ----

// The size of a PNG that libpng decodes completely; 0 x 0 when it does not.
inline std::pair<int, int> decoded_png_size(const void* data, size_t size) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, data, size)) return {0, 0};
    image.format = PNG_FORMAT_RGB;
    std::vector<unsigned char> rgb(PNG_IMAGE_SIZE(image));
    const bool ok = png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr) != 0;
    const std::pair<int, int> decoded{static_cast<int>(image.width),
                                      static_cast<int>(image.height)};
    png_image_free(&image);
    return ok ? decoded : std::pair<int, int>{0, 0};
}
inline std::pair<int, int> decoded_png_size(const std::string& path) {
    const std::string bytes = testenv::read_file(path);
    return decoded_png_size(bytes.data(), bytes.size());
}

// ---- Windows on a server ----

inline Window find_window(Display* dpy) {
    return testenv::find_window(dpy, title);
}

// The server forgets a finished run's window a little after the process
// ends; the next run's window must not be mistaken for it.
inline bool window_gone(Display* dpy) {
    return testenv::settle_until([&] { return find_window(dpy) == 0; }, 30);
}

// The running program's console: one "[n] ..." line per live sample.
inline std::string sample_line(int n) {
    // Appended, not "[" + ...: g++ 12 warns falsely (-Wrestrict) about the
    // inlined operator+ in some callers.
    std::string line = "[";
    line += std::to_string(n);
    line += "] retrans";
    return line;
}

}  // namespace rel

// The CSV log on ground that fails: a full device, a read-only directory, a
// directory or a file in the way, a file-size limit, and existing files that
// are odd. Each ends in a clear message, never a crash, and an existing log
// keeps every byte it had.
#include <gtest/gtest.h>

#include "reliability/reliability.h"

#include <dirent.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <grp.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <memory>

namespace {

using rel::Child;

const std::string old_log = rel::log_header + "\n" +
                            "2026-01-02T03:04:05Z,segwatch,sample,100,200\n" +
                            "2026-01-02T03:04:10Z,segwatch,shutdown,,\n";

// How a directory is made read-only for the child. Root ignores permission
// bits, so as root the child either gets a read-only bind mount in a mount
// namespace of its own or drops to an unprivileged user.
enum class ReadOnly { bits, mount, other_user, impossible };

using rel::become_nobody;
using rel::child_result;

bool bind_read_only(const char* dir) {
    return rel::own_mount_namespace() && mount(dir, dir, nullptr, MS_BIND, nullptr) == 0 &&
           mount(nullptr, dir, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
}

ReadOnly read_only_way() {
    static const ReadOnly way = [] {
        if (geteuid() != 0) return ReadOnly::bits;
        // RELIABILITY_READ_ONLY=user tries the unprivileged way first.
        const char* wanted = getenv("RELIABILITY_READ_ONLY");
        const bool user_first = wanted && std::string(wanted) == "user";
        const std::string dir = testenv::make_temp_dir();
        const std::string probe = dir + "/probe";
        if (!user_first &&
            child_result([&] {
                if (!bind_read_only(dir.c_str())) return 1;
                return open(probe.c_str(), O_WRONLY | O_CREAT, 0644) < 0 && errno == EROFS ? 0 : 1;
            }) == 0)
            return ReadOnly::mount;
        if (rel::nobody_can_run_segwatch()) return ReadOnly::other_user;
        return ReadOnly::impossible;
    }();
    return way;
}

struct LogFault {
    const char* name;
    const char* path;  // below the case's directory unless absolute
    bool existing;     // the path holds old_log before the run
    void (*prepare)(const std::string& dir);
    enum { none, read_only, size_limit } confine;
    long limit_past_size;  // RLIMIT_FSIZE = size of the file before the run + this
    // Start-up failure with this error (-1: the read-only error of the way
    // used), or 0 when the run starts and the fault shows while it writes.
    int start_errno;
    int write_errno;  // reported once while running
};

void no_prepare(const std::string&) {}
void make_log_dir(const std::string& dir) {
    mkdir((dir + "/logdir").c_str(), 0755);
}
void make_plain_file(const std::string& dir) {
    testenv::write_file(dir + "/plain", "not a directory\n");
}
void make_ro_dir(const std::string& dir) {
    mkdir((dir + "/ro").c_str(), 0755);
}
void make_fifo(const std::string& dir) {
    mkfifo((dir + "/fifo.csv").c_str(), 0644);
}

const std::string long_name(300, 'n');

const LogFault log_faults[] = {
    {"/dev/full as the log", "/dev/full", false, no_prepare, LogFault::none, 0, 0, ENOSPC},
    {"a directory as the path", "logdir", false, make_log_dir, LogFault::none, 0, EISDIR, 0},
    {"a parent that is a file", "plain/run.csv", false, make_plain_file, LogFault::none, 0, ENOTDIR,
     0},
    {"a name longer than the system allows", nullptr, false, no_prepare, LogFault::none, 0,
     ENAMETOOLONG, 0},
    {"read-only directory, new log", "ro/new.csv", false, make_ro_dir, LogFault::read_only, 0, -1,
     0},
    {"read-only directory, existing log", "ro/old.csv", true, make_ro_dir, LogFault::read_only, 0,
     -1, 0},
    {"read-only directory, missing subdirectory", "ro/sub/run.csv", false, make_ro_dir,
     LogFault::read_only, 0, ENOENT, 0},
    {"file-size limit at the end of the log", "old.csv", true, no_prepare, LogFault::size_limit, 0,
     0, EFBIG},
    {"file-size limit inside the next row", "old.csv", true, no_prepare, LogFault::size_limit, 20,
     0, EFBIG},
    {"file-size limit 0 on a new log", "new.csv", false, no_prepare, LogFault::size_limit, 0, 0,
     EFBIG},
    {"a FIFO without a reader", "fifo.csv", false, make_fifo, LogFault::none, 0, ENXIO, 0},
};

// Sum over the table, printed at the end.
int runs_tried = 0, stop_signals = 0;

std::string strerror_text(int e) {
    return std::strerror(e);
}

TEST(LogFaults, EachEndsInOneClearMessageAndKeepsTheOldLog) {
    if (access("/proc/net/snmp", R_OK) != 0) GTEST_SKIP() << "without /proc/net/snmp";
    const ReadOnly way = read_only_way();
    // The unprivileged child must still reach the test's server.
    if (way == ReadOnly::other_user) rel::let_other_users_connect();
    int read_only_skipped = 0;
    for (const LogFault& c : log_faults) {
        SCOPED_TRACE(c.name);
        if (c.confine == LogFault::read_only && way == ReadOnly::impossible) {
            testenv::skip_case(c.name,
                               "without a way to make a directory read-only for the child: no "
                               "private mount namespace, and user 65534 cannot run the program");
            ++read_only_skipped;
            continue;
        }
        const std::string dir = testenv::make_temp_dir();
        c.prepare(dir);
        std::string path = c.path ? c.path : long_name + ".csv";
        if (path[0] != '/') path = dir + "/" + path;
        if (c.existing) testenv::write_file(path, old_log);
        const std::string before = c.existing ? testenv::read_file(path) : "";

        rel::ChildOptions opts;
        std::string confined_dir = dir + "/ro";
        rlim_t limit = static_cast<rlim_t>(before.size() + c.limit_past_size);
        if (c.confine == LogFault::read_only) {
            // Bits for an unprivileged run; the mount ignores them.
            chmod(dir.c_str(), 0755);
            if (c.existing) chmod(path.c_str(), 0444);
            chmod(confined_dir.c_str(), 0555);
            if (way == ReadOnly::other_user) opts.program = rel::segwatch_for_nobody();
            opts.setup = [&, way] {
                if (way == ReadOnly::mount) return bind_read_only(confined_dir.c_str());
                if (way == ReadOnly::other_user) return become_nobody();
                return true;
            };
        } else if (c.confine == LogFault::size_limit) {
            opts.setup = [limit] {
                signal(SIGXFSZ, SIG_IGN);
                rlimit r{limit, limit};
                return setrlimit(RLIMIT_FSIZE, &r) == 0;
            };
        }
        ++runs_tried;
        Child run({"--logging", path, "--interval", "0.001"}, opts);
        int start_errno = c.start_errno;
        if (start_errno == -1) start_errno = way == ReadOnly::mount ? EROFS : EACCES;
        if (start_errno) {
            ASSERT_TRUE(run.wait_exit(60)) << "hangs";
            EXPECT_EQ(run.term_signal(), 0);
            EXPECT_EQ(run.status(), 2);
            EXPECT_EQ(run.err(), "error: cannot open logging file " + path + ": " +
                                     strerror_text(start_errno) + "\n");
        } else {
            const std::string report = "segwatch: cannot write logging file " + path + ": " +
                                       strerror_text(c.write_errno) + "\n";
            EXPECT_TRUE(
                testenv::wait_until([&] { return testenv::count_of(run.err(), report) > 0; }, 60))
                << run.err();
            // A second live sample means a second of rows, about a thousand
            // failed writes, has gone by.
            EXPECT_TRUE(testenv::wait_until(
                [&] { return run.out().find(rel::sample_line(1)) != std::string::npos; }, 60));
            run.send_signal(SIGTERM);
            ++stop_signals;
            ASSERT_TRUE(run.wait_exit(60)) << "hangs";
            EXPECT_EQ(run.term_signal(), 0);
            EXPECT_EQ(run.status(), 0);
            EXPECT_EQ(run.err(), report);
        }
        if (path == "/dev/full") continue;
        struct stat st;
        if (stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) {
            // Nothing to read back: the test would wait for a writer.
            continue;
        }
        const std::string after = testenv::read_file(path);
        if (c.limit_past_size > 0) {
            // The limit cuts a row short; everything before it stays.
            EXPECT_EQ(after.substr(0, before.size()), before);
            EXPECT_LE(after.size(), before.size() + c.limit_past_size);
            rel::LogShape shape = rel::shape_of(after, before.size());
            EXPECT_EQ(shape.malformed, 0) << shape.first_bad;
            std::cout << "[ reliability ] " << c.name << ": the log ends "
                      << (shape.torn_end
                              ? "in a row cut off at the limit: '" + shape.first_bad + "'"
                              : "after whole rows")
                      << std::endl;
            if (shape.torn_end) {
                // The next run, without the limit, ends that row first.
                testenv::SegwatchProcess next({"--logging", path, "--interval", "3600"});
                EXPECT_TRUE(testenv::wait_until(
                    [&] { return testenv::read_file(path).size() > after.size() + 1; }, 60));
                next.send_signal(SIGTERM);
                ++stop_signals;
                ASSERT_TRUE(next.wait_exit(60)) << "hangs";
                EXPECT_EQ(next.status(), 0);
                const std::string again = testenv::read_file(path);
                EXPECT_EQ(again.substr(0, after.size() + 1), after + "\n");
                rel::LogShape fresh = rel::shape_of(again, after.size() + 1);
                EXPECT_FALSE(fresh.torn_end);
                EXPECT_EQ(fresh.malformed, 0) << fresh.first_bad;
                EXPECT_EQ(fresh.samples, 1);
                EXPECT_TRUE(fresh.ends_in_shutdown);
            }
        } else {
            EXPECT_EQ(after, before);
        }
        if (!c.existing && start_errno) {
            EXPECT_TRUE(stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) << "created";
        }
    }
    if (read_only_skipped) {
        GTEST_SKIP() << "no way to make a directory read-only for the child here ("
                     << read_only_skipped << " cases)";
    }
    std::cout << "[ reliability ] log faults: " << runs_tried << " runs, " << stop_signals
              << " stop signals, read-only by "
              << (way == ReadOnly::bits    ? "permission bits"
                  : way == ReadOnly::mount ? "a read-only bind mount"
                                           : "an unprivileged user")
              << std::endl;
}

// Files already at the path that are odd but whose header is this log's
// are appended to; a torn last row first gets the newline it lacked. Any
// other first line, however long or binary, is refused and left alone.
TEST(LogFaults, OddExistingFilesAreAppendedToOrRefusedUntouched) {
    const std::string row = "2026-01-02T03:04:05Z,segwatch,sample,100,200";
    struct Case {
        const char* name;
        std::string content;
        bool refused;
        std::string joint;      // what the run writes before its own rows
        std::string line_read;  // the first line the refusal quotes
    } cases[] = {
        {"empty file", "", false, rel::log_header + "\n", ""},
        {"header without its newline", rel::log_header, false, "\n", ""},
        {"header ending in CR LF", rel::log_header + "\r\n" + row + "\r\n", false, "", ""},
        {"last row torn", rel::log_header + "\n" + row + "\n2026-01-02T03:0", false, "\n", ""},
        {"overlong first line", std::string(10000, 'x') + "\n", true, "", std::string(4095, 'x')},
        {"binary first line",
         std::string("\0\x01\xff"
                     "garbage\n",
                     11),
         true, "", "\\000\\001\\377garbage"},
        {"the header, a NUL, then anything",
         rel::log_header + std::string(1, '\0') + "junk\n" + row + "\n", true, "",
         rel::log_header + "\\000junk"},
        {"terminal escapes in the first line", "\x1b[2J\x1b]0;owned\x07title\r\n" + row + "\n",
         true, "", "\\033[2J\\033]0;owned\\007title"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = testenv::make_temp_dir() + "/run.csv";
        testenv::write_file(path, c.content);
        ++runs_tried;
        if (c.refused) {
            testenv::RunResult r = testenv::run_segwatch({"--logging", path});
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.err, "error: logging file " + path + " exists with different header '" +
                                 c.line_read + "', expected '" + rel::log_header +
                                 "'; refusing to append/truncate\n");
            EXPECT_EQ(testenv::read_file(path), c.content);
            continue;
        }
        testenv::SegwatchProcess run({"--logging", path, "--interval", "0.05"});
        ASSERT_TRUE(testenv::wait_for_rows(path, "sample", 3));
        run.send_signal(SIGTERM);
        ++stop_signals;
        ASSERT_TRUE(run.wait_exit(60)) << "hangs";
        EXPECT_EQ(run.status(), 0);
        const std::string after = testenv::read_file(path);
        ASSERT_EQ(after.substr(0, c.content.size()), c.content);
        EXPECT_EQ(after.substr(c.content.size(), c.joint.size()), c.joint);
        rel::LogShape fresh = rel::shape_of(after, c.content.size() + c.joint.size());
        EXPECT_FALSE(fresh.torn_end);
        EXPECT_EQ(fresh.malformed, 0) << fresh.first_bad;
        EXPECT_EQ(fresh.headers, 0);
        EXPECT_GE(fresh.samples, 2);
        EXPECT_EQ(fresh.shutdowns, 1);
        EXPECT_TRUE(fresh.ends_in_shutdown);
    }
}

// The names in a directory, sorted.
std::vector<std::string> entries_of(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

const std::string old_picture = "the picture of an earlier run\n";

// Another process's exclusive flock on the log: this test process's own
// open of it, close-on-exec, so that the child does not share the lock.
struct LockHolder {
    int fd = -1;
    bool take(const std::string& path) {
        fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        return fd >= 0 && flock(fd, LOCK_EX) == 0;
    }
    void release() {
        if (fd >= 0) close(fd);
        fd = -1;
    }
    ~LockHolder() { release(); }
};

// Whether process pid waits for a flock (a "->" line of /proc/locks).
bool waits_for_flock(pid_t pid) {
    for (const std::string& line : testenv::lines_of(testenv::read_file("/proc/locks"))) {
        std::vector<std::string> words;
        for (const std::string& word : rel::split(line, ' '))
            if (!word.empty()) words.push_back(word);
        if (words.size() > 5 && words[1] == "->" && words[2] == "FLOCK" &&
            words[5] == std::to_string(pid))
            return true;
    }
    return false;
}

// Whether a thread of process pid is inside write(2) on the file at path.
bool writes_to(pid_t pid, const std::string& path) {
    const std::string proc = "/proc/" + std::to_string(pid);
    DIR* tasks = opendir((proc + "/task").c_str());
    if (!tasks) return false;
    bool writing = false;
    while (dirent* task = readdir(tasks)) {
        if (task->d_name[0] == '.') continue;
        const std::vector<std::string> call =
            rel::split(testenv::read_file(proc + "/task/" + task->d_name + "/syscall"), ' ');
        if (call.size() < 2 || call[0] != std::to_string(SYS_write)) continue;
        const std::string fd = std::to_string(strtol(call[1].c_str(), nullptr, 16));
        char target[PATH_MAX];
        const ssize_t n = readlink((proc + "/fd/" + fd).c_str(), target, sizeof target - 1);
        writing = writing || (n > 0 && std::string(target, static_cast<size_t>(n)) == path);
    }
    closedir(tasks);
    return writing;
}

// All that a FIFO holds now, from a non-blocking read end.
std::string drain(int fd) {
    std::string text;
    char buf[65536];
    for (ssize_t got; (got = read(fd, buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<size_t>(got));
    return text;
}

// A log that another process keeps locked, or a FIFO whose reader never
// reads. The start-up waits for the lock a bounded time, then refuses the
// log, leaving it as it was; a lock let go within that time is simply
// waited for. A row write that blocks holds up neither a stop signal nor
// the close request: the run ends about a second after it, its shutdown
// row given up with a message, status 0. The time from the stop to the
// exit is printed; its bound is a hang check, generous for a loaded
// machine and the sanitizer builds.
TEST(LogFaults, ALogThatBlocksHoldsUpNeitherTheStartNorTheEnd) {
    Display* dpy = testenv::open_test_display();
    ASSERT_NE(dpy, nullptr);
    enum class Block { lock_at_start, lock_for_a_second, lock_while_writing, stuck_fifo };
    enum class End { itself, sigterm, sigint, close_request };
    struct Case {
        const char* name;
        Block block;
        End end;
    } cases[] = {
        {"a lock held from before the start", Block::lock_at_start, End::itself},
        {"a lock let go a second after the start", Block::lock_for_a_second, End::sigterm},
        {"a lock taken while rows are written, then SIGTERM", Block::lock_while_writing,
         End::sigterm},
        {"a lock taken while rows are written, then the close request", Block::lock_while_writing,
         End::close_request},
        {"a FIFO whose reader never reads, then SIGTERM", Block::stuck_fifo, End::sigterm},
        {"a FIFO whose reader never reads, then SIGINT", Block::stuck_fifo, End::sigint},
        {"a FIFO whose reader never reads, then the close request", Block::stuck_fifo,
         End::close_request},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(rel::window_gone(dpy));
        const std::string dir = testenv::make_temp_dir();
        const bool fifo = c.block == Block::stuck_fifo;
        const std::string path = dir + (fifo ? "/fifo.csv" : "/run.csv");
        LockHolder holder;
        int reader = -1;
        if (fifo) {
            ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
            reader = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            ASSERT_GE(reader, 0);
            // One page: a few dozen rows fill it.
            fcntl(reader, F_SETPIPE_SZ, 4096);
        } else {
            testenv::write_file(path, old_log);
        }
        if (c.block == Block::lock_at_start || c.block == Block::lock_for_a_second) {
            ASSERT_TRUE(holder.take(path));
        }
        ++runs_tried;
        const double started = rel::now_s();
        Child run({"--logging", path, "--interval", c.end == End::itself ? "0.05" : "0.001"});
        if (c.block == Block::lock_at_start) {
            ASSERT_TRUE(run.wait_exit(60)) << "hangs";
            std::cout << "[ reliability ] " << c.name << ": refused " << rel::now_s() - started
                      << " s after the start" << std::endl;
            EXPECT_EQ(run.term_signal(), 0);
            EXPECT_EQ(run.status(), 2);
            EXPECT_EQ(run.err(), "error: cannot open logging file " + path +
                                     ": another process has held a lock on it for 5 s\n");
            EXPECT_EQ(testenv::read_file(path), old_log);
        } else if (c.block == Block::lock_for_a_second) {
            rel::pause_for(1.0);
            ASSERT_FALSE(run.wait_exit(0)) << "gave up at once: " << run.err();
            holder.release();
            ASSERT_TRUE(testenv::wait_for_rows(path, "sample", 1 + 3));
            run.send_signal(SIGTERM);
            ++stop_signals;
            ASSERT_TRUE(run.wait_exit(60)) << "hangs";
            EXPECT_EQ(run.term_signal(), 0);
            EXPECT_EQ(run.status(), 0);
            EXPECT_EQ(run.err(), "");
            const std::string after = testenv::read_file(path);
            EXPECT_EQ(after.substr(0, old_log.size()), old_log);
            const rel::LogShape fresh = rel::shape_of(after, old_log.size());
            EXPECT_EQ(fresh.headers, 0);
            EXPECT_EQ(fresh.malformed, 0) << fresh.first_bad;
            EXPECT_FALSE(fresh.torn_end);
            EXPECT_EQ(fresh.shutdowns, 1);
            EXPECT_TRUE(fresh.ends_in_shutdown);
        } else {
            const Window win = testenv::wait_for_window(dpy, rel::title, 60);
            ASSERT_NE(win, 0u);
            ASSERT_TRUE(run.wait_for_out("established connections\n", 60));
            if (fifo) {
                // In write() on the FIFO twice, with the pipe's content
                // unchanged in between: blocked, not just writing a row.
                int queued = -1;
                ASSERT_TRUE(testenv::wait_until(
                    [&] {
                        int before = queued;
                        if (ioctl(reader, FIONREAD, &queued) != 0 || !writes_to(run.pid(), path))
                            return false;
                        return before == queued;
                    },
                    60, 0.05))
                    << "the rows never filled the pipe";
            } else {
                ASSERT_TRUE(testenv::wait_for_rows(path, "sample", 1 + 3));
                ASSERT_TRUE(holder.take(path));
                ASSERT_TRUE(testenv::wait_until([&] { return waits_for_flock(run.pid()); }, 60))
                    << "the next row never waited for the lock";
            }
            const double stopped = rel::now_s();
            if (c.end == End::close_request) {
                testenv::send_delete_window(dpy, win);
            } else {
                run.send_signal(c.end == End::sigint ? SIGINT : SIGTERM);
                ++stop_signals;
            }
            ASSERT_TRUE(run.wait_exit(60)) << "hangs";
            const double took = rel::now_s() - stopped;
            std::cout << "[ reliability ] " << c.name << ": ended " << took << " s after the "
                      << (c.end == End::close_request ? "close request" : "signal") << std::endl;
            EXPECT_LT(took, 10.0) << "the end waits for the blocked write";
            EXPECT_EQ(run.term_signal(), 0);
            EXPECT_EQ(run.status(), 0);
            EXPECT_EQ(run.err(), "segwatch: cannot write logging file " + path + ": " +
                                     (fifo ? "a write to it has not returned for 1 s"
                                           : "another process has held a lock on it for 1 s") +
                                     "; the shutdown row is given up\n");
            // Whole rows up to the blocked one, and no shutdown row.
            const std::string content = fifo ? drain(reader) : testenv::read_file(path);
            const size_t from = fifo ? 0 : old_log.size();
            if (!fifo) {
                EXPECT_EQ(content.substr(0, from), old_log);
            }
            const rel::LogShape shape = rel::shape_of(content, from);
            EXPECT_EQ(shape.headers, fifo ? 1 : 0);
            EXPECT_EQ(shape.malformed, 0) << shape.first_bad;
            EXPECT_FALSE(shape.torn_end) << shape.first_bad;
            EXPECT_GE(shape.samples, fifo ? 1 : 3);
            EXPECT_EQ(shape.shutdowns, 0);
        }
        holder.release();
        if (reader >= 0) close(reader);
    }
    XCloseDisplay(dpy);
}

// A screenshot that cannot be written whole ends the run with status 1 and
// its message, and leaves nothing of itself behind: an existing file keeps
// what it held. A path that cannot be created or opened is said without a
// reason; a write that fails names it.
TEST(ScreenshotFaults, AFailedWriteLeavesNoFile) {
    const ReadOnly way = read_only_way();
    enum Setup { nothing, existing, read_only, directory, below_a_file };
    struct Case {
        const char* name;
        const char* path;
        Setup setup;
        rlim_t limit;  // RLIMIT_FSIZE, 0 for none
    } cases[] = {
        {"file-size limit inside the image", "shot.png", nothing, 100000},
        {"file-size limit at its signature", "shot.png", nothing, 4},
        {"file-size limit inside the image, over an existing file", "shot.png", existing, 100000},
        {"file-size limit at its signature, over an existing file", "shot.png", existing, 4},
        {"read-only directory", "ro/shot.png", read_only, 0},
        {"a directory at the path", "shot.png", directory, 0},
        {"below a regular file", "plain/shot.png", below_a_file, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.setup == read_only && (way == ReadOnly::impossible || way == ReadOnly::other_user))
            continue;
        const std::string dir = testenv::make_temp_dir();
        const std::string ro = dir + "/ro", path = dir + "/" + c.path;
        if (c.setup == read_only) {
            make_ro_dir(dir);
            chmod(ro.c_str(), 0555);
        }
        if (c.setup == existing) testenv::write_file(path, old_picture);
        if (c.setup == directory) mkdir(path.c_str(), 0755);
        if (c.setup == below_a_file) make_plain_file(dir);
        const std::vector<std::string> before = entries_of(dir);
        rel::ChildOptions opts;
        opts.setup = [&c, &ro, way] {
            if (c.setup == read_only) return way != ReadOnly::mount || bind_read_only(ro.c_str());
            if (c.limit == 0) return true;
            signal(SIGXFSZ, SIG_IGN);
            rlimit r{c.limit, c.limit};
            return setrlimit(RLIMIT_FSIZE, &r) == 0;
        };
        ++runs_tried;
        Child run({"--screenshot", path}, opts);
        ASSERT_TRUE(run.wait_exit(60)) << "hangs";
        EXPECT_EQ(run.term_signal(), 0);
        EXPECT_EQ(run.status(), 1);
        if (c.limit) {
            EXPECT_EQ(run.err(), "error: cannot write screenshot " + path + ": " +
                                     strerror_text(EFBIG) + "\n");
        } else {
            EXPECT_EQ(run.err(), "error: cannot write screenshot " + path + "\n");
        }
        EXPECT_EQ(entries_of(dir), before) << "a file is left";
        if (c.setup == existing) {
            EXPECT_TRUE(testenv::read_file(path) == old_picture) << "the old file is lost";
        } else if (c.setup == directory) {
            EXPECT_EQ(entries_of(path), std::vector<std::string>{});
        } else {
            EXPECT_NE(access(path.c_str(), F_OK), 0) << "a partial file is left";
        }
    }
}

// A screenshot over a file that a new file renamed in its place would
// change, or could not replace at all, is written into that file: it keeps
// its inode, owner and links, and a symbolic link stays one. As nobody
// where the rename is not allowed (a directory they cannot write, another's
// file in a sticky one), as root where it would take a user's file over or
// break a link.
TEST(ScreenshotFaults, OverAnExistingFileKeepsWhatItIs) {
    const bool as_nobody_too = rel::nobody_can_run_segwatch();
    if (as_nobody_too) rel::let_other_users_connect();
    struct Case {
        const char* name;
        bool as_nobody;
        mode_t dir_mode;
        uid_t file_owner;
        mode_t file_mode;
        bool second_link, dangling_link;
    } cases[] = {
        {"nobody's file in a directory nobody cannot write", true, 0755, rel::nobody, 0644, false,
         false},
        {"root's file nobody may write, in a sticky directory", true, 01777, 0, 0666, false, false},
        {"root over nobody's 0600 file", false, 0755, rel::nobody, 0600, false, false},
        {"root over a file with a second link", false, 0755, 0, 0644, true, false},
        {"a dangling symbolic link", false, 0755, 0, 0, false, true},
    };
    const std::string base = testenv::make_temp_dir();
    ASSERT_EQ(chmod(base.c_str(), 0755), 0);
    int serial = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.as_nobody && !as_nobody_too) continue;
        const std::string dir = base + "/" + std::to_string(++serial), path = dir + "/shot.png";
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        const std::string file = c.dangling_link ? dir + "/made.png" : path;
        if (c.dangling_link) {
            ASSERT_EQ(symlink("made.png", path.c_str()), 0);
        } else {
            testenv::write_file(file, "old picture");
            ASSERT_EQ(chown(file.c_str(), c.file_owner, c.file_owner ? rel::nobody : 0), 0);
            ASSERT_EQ(chmod(file.c_str(), c.file_mode), 0);
        }
        if (c.second_link) {
            ASSERT_EQ(link(file.c_str(), (dir + "/other.png").c_str()), 0);
        }
        ASSERT_EQ(chmod(dir.c_str(), c.dir_mode), 0);
        struct stat before {};
        stat(file.c_str(), &before);
        rel::ChildOptions opts;
        if (c.as_nobody) opts.setup = become_nobody;
        ++runs_tried;
        Child run({"--screenshot", path}, opts);
        ASSERT_TRUE(run.wait_exit(60)) << "hangs";
        EXPECT_EQ(run.status(), 0) << run.err();
        EXPECT_EQ(run.err(), "screenshot written to " + path + "\n");
        EXPECT_EQ(rel::decoded_png_size(file), std::make_pair(960, 680));
        struct stat link_st {
        }, after{};
        ASSERT_EQ(lstat(path.c_str(), &link_st), 0);
        EXPECT_EQ(S_ISLNK(link_st.st_mode), c.dangling_link) << "the link was replaced";
        ASSERT_EQ(stat(file.c_str(), &after), 0);
        if (c.dangling_link) continue;
        EXPECT_EQ(after.st_ino, before.st_ino) << "replaced by another file";
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_nlink, before.st_nlink);
        EXPECT_EQ(after.st_mode, before.st_mode);
    }
}

// The same file given to --logging and --screenshot would have the capture
// truncate the log and write the PNG over its rows: the start-up refuses it,
// however the two paths are spelled, and leaves the file as it was.
TEST(LogFaults, ScreenshotOverTheLogIsRefusedAndKeepsTheOldRows) {
    const std::string dir = testenv::make_temp_dir();
    struct Case {
        std::string log, shot;
        bool exists;
    };
    const Case cases[] = {
        {dir + "/run.csv", dir + "/run.csv", true},
        {dir + "/run.csv", dir + "/./run.csv", true},
        {dir + "/new.csv", dir + "/../" + dir.substr(dir.rfind('/') + 1) + "/new.csv", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.log + " / " + c.shot);
        if (c.exists) testenv::write_file(c.log, old_log);
        testenv::RunResult r = testenv::run_segwatch({"--logging", c.log, "--screenshot", c.shot});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "error: --screenshot and --logging name the same file " + c.shot + "\n");
        if (c.exists)
            EXPECT_EQ(testenv::read_file(c.log), old_log);
        else
            EXPECT_NE(access(c.log.c_str(), F_OK), 0);
    }
}

// The same check through symbolic links, dangling ones too: the log would be
// created through the link and the capture would then write over it.
TEST(LogFaults, ScreenshotOverTheLogThroughALinkIsRefused) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> links;  // link, target
        std::string log, shot;
    };
    const Case cases[] = {
        {"log through a dangling link", {{"link.csv", "real.csv"}}, "link.csv", "real.csv"},
        {"screenshot through a dangling link", {{"link.png", "real.csv"}}, "real.csv", "link.png"},
        {"a chain of dangling links",
         {{"a.csv", "b.csv"}, {"b.csv", "real.csv"}},
         "a.csv",
         "real.csv"},
        {"a relative target in another directory",
         {{"sub/link.csv", "../real.csv"}},
         "sub/link.csv",
         "real.csv"},
        {"an absolute target", {{"link.csv", "@/real.csv"}}, "link.csv", "real.csv"},
        {"both through links to one name",
         {{"one.csv", "real.csv"}, {"two.png", "real.csv"}},
         "one.csv",
         "two.png"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = testenv::make_temp_dir();
        mkdir((dir + "/sub").c_str(), 0755);
        for (const auto& [link, target] : c.links) {
            const std::string to = target[0] == '@' ? dir + target.substr(1) : target;
            ASSERT_EQ(symlink(to.c_str(), (dir + "/" + link).c_str()), 0);
        }
        ++runs_tried;
        testenv::RunResult r = testenv::run_segwatch(
            {"--logging", dir + "/" + c.log, "--screenshot", dir + "/" + c.shot});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "error: --screenshot and --logging name the same file " + dir + "/" +
                             c.shot + "\n");
        EXPECT_NE(access((dir + "/real.csv").c_str(), F_OK), 0) << "the target was created";
    }
}

// Two runs started at the same moment on one new log: one header, first, and
// every row of both whole. The children wait at a gate and are let go
// together, so that both check for the header at about the same time.
TEST(LogFaults, TwoRunsStartedTogetherWriteOneHeader) {
    int duplicate_headers = 0, rounds = 0;
    for (int i = 0, n = rel::repetitions(20); i < n; ++i) {
        SCOPED_TRACE("round " + std::to_string(i));
        const std::string log = testenv::make_temp_dir() + "/run.csv";
        int gate[2];
        ASSERT_EQ(pipe2(gate, O_CLOEXEC), 0);
        rel::ChildOptions opts;
        opts.setup = [gate] {
            close(gate[1]);
            char byte;
            while (read(gate[0], &byte, 1) < 0 && errno == EINTR) {
            }
            return true;
        };
        std::vector<std::unique_ptr<Child>> pair;
        for (int k = 0; k < 2; ++k)
            pair.push_back(std::make_unique<Child>(
                std::vector<std::string>{"--logging", log, "--interval", "0.001"}, opts));
        close(gate[0]);
        close(gate[1]);  // both go
        ++rounds;
        runs_tried += 2;
        for (auto& run : pair)
            EXPECT_TRUE(run->wait_for_out("established connections\n", 60)) << run->err();
        ASSERT_TRUE(testenv::wait_until([&] { return rel::rows_in(log, "sample") >= 40; }, 60));
        for (auto& run : pair) {
            run->send_signal(SIGTERM);
            ++stop_signals;
        }
        for (auto& run : pair) {
            ASSERT_TRUE(run->wait_exit(60)) << "hangs";
            EXPECT_EQ(run->term_signal(), 0);
            EXPECT_EQ(run->status(), 0);
            EXPECT_EQ(run->err(), "");
        }
        const rel::LogShape shape = rel::shape_of(testenv::read_file(log));
        duplicate_headers += shape.headers > 1;
        EXPECT_TRUE(shape.header_first);
        EXPECT_EQ(shape.headers, 1);
        EXPECT_EQ(shape.malformed, 0) << shape.first_bad;
        EXPECT_FALSE(shape.torn_end) << shape.first_bad;
        EXPECT_EQ(shape.shutdowns, 2);
    }
    std::cout << "[ reliability ] two runs on one new log: " << rounds << " rounds, "
              << duplicate_headers << " with a second header" << std::endl;
}

// A screenshot into a FIFO: without a reader the open fails at once; with a
// reader that never reads, the write waits outside the display lock, so the
// window stays live and a stop signal or the close request still ends the
// run; a reader that reads gets the whole image.
TEST(ScreenshotFaults, AFifoNeverHoldsUpTheWindowOrTheStop) {
    Display* dpy = testenv::open_test_display();
    ASSERT_NE(dpy, nullptr);
    enum class Reader { none, stuck, reading };
    enum class End { itself, sigterm, close_request };
    struct Case {
        const char* name;
        Reader reader;
        End end;
    } cases[] = {
        {"no reader", Reader::none, End::itself},
        {"a reader that never reads, then SIGTERM", Reader::stuck, End::sigterm},
        {"a reader that never reads, then the close request", Reader::stuck, End::close_request},
        {"a reader that reads it all", Reader::reading, End::itself},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(rel::window_gone(dpy));
        const std::string dir = testenv::make_temp_dir();
        const std::string fifo = dir + "/shot.png", log = dir + "/run.csv";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
        int reader = -1;
        if (c.reader != Reader::none) {
            reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            ASSERT_GE(reader, 0);
        }
        std::string received;
        std::atomic<bool> run_ended{false};
        std::thread drain;
        if (c.reader == Reader::reading) {
            // Until the writer has come and gone, or the run ended without it.
            drain = std::thread([&] {
                bool written = false;
                for (;;) {
                    pollfd p{reader, POLLIN, 0};
                    poll(&p, 1, 20);
                    char buf[65536];
                    const ssize_t got = read(reader, buf, sizeof buf);
                    if (got > 0) {
                        received.append(buf, static_cast<size_t>(got));
                        written = true;
                    } else if ((got == 0 && written) || run_ended) {
                        return;
                    }
                }
            });
        }
        ++runs_tried;
        Child run({"--screenshot", fifo, "--logging", log, "--interval", "0.05"});
        if (c.reader == Reader::stuck) {
            // Some of the image is in the pipe: the rest can never follow.
            EXPECT_TRUE(testenv::wait_until(
                [&] {
                    int queued = 0;
                    return ioctl(reader, FIONREAD, &queued) == 0 && queued > 0;
                },
                60))
                << "the capture never began to write";
            // The window is served while the write waits: a click on Refresh
            // prints the baseline again.
            Window win = testenv::wait_for_window(dpy, rel::title, 60);
            ASSERT_NE(win, 0u);
            testenv::click(dpy, 20 + 1 + 80, 20 + 1 + 562);
            EXPECT_TRUE(run.wait_for_out("established connections\n", 60, 2))
                << "the event loop is held up";
            if (c.end == End::sigterm) {
                run.send_signal(SIGTERM);
                ++stop_signals;
            } else {
                testenv::send_delete_window(dpy, win);
            }
        }
        const bool ended = run.wait_exit(60);
        run_ended = true;
        if (drain.joinable()) drain.join();
        ASSERT_TRUE(ended) << "hangs";
        if (reader >= 0) close(reader);
        EXPECT_EQ(run.term_signal(), 0);
        const rel::LogShape shape = rel::shape_of(testenv::read_file(log));
        EXPECT_EQ(shape.malformed, 0) << shape.first_bad;
        EXPECT_EQ(shape.shutdowns, 1);
        EXPECT_TRUE(shape.ends_in_shutdown);
        switch (c.reader) {
            case Reader::none:
                EXPECT_EQ(run.status(), 1);
                EXPECT_EQ(run.err(), "error: cannot write screenshot " + fifo + "\n");
                break;
            case Reader::stuck:
                EXPECT_EQ(run.status(), 0);
                EXPECT_EQ(run.err(), "");
                break;
            case Reader::reading:
                EXPECT_EQ(run.status(), 0);
                EXPECT_EQ(run.err(), "screenshot written to " + fifo + "\n");
                EXPECT_EQ(rel::decoded_png_size(received.data(), received.size()),
                          std::make_pair(960, 680));
                break;
        }
    }
    XCloseDisplay(dpy);
}

}  // namespace

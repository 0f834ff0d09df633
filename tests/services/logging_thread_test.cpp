#include <gtest/gtest.h>

#include "frame/options.h"
#include "services/csv_log.h"
#include "services/logging_thread.h"
#include "support/harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

namespace {

const std::string header = "timestamp,app,event,rx_bytes,tx_bytes";
const std::string stamp = "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z";

int count_rows(const std::string& path, const std::string& event) {
    return testenv::rows_in(path, event);
}

// The size of a PNG that libpng decodes completely; 0 x 0 when it does not.
std::pair<int, int> decoded_png_size(const std::string& path) {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;
    testenv::decode_png(path, width, height, rgb);
    return {width, height};
}

// Whether a task is blocked in poll (the logging thread's wait): 1 or 0, or
// -1 when the system does not tell.
int task_in_poll(pid_t pid, pid_t tid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    if (!(in >> number)) return -1;
#ifdef SYS_poll
    if (number == SYS_poll) return 1;
#endif
    return number == SYS_ppoll ? 1 : 0;
}

// Whether a thread other than the main one of pid is waiting in poll.
int other_thread_in_poll(pid_t pid) {
    DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    if (!dir) return -1;
    int result = 0;
    while (dirent* entry = readdir(dir)) {
        pid_t tid = atoi(entry->d_name);
        if (tid <= 0 || tid == pid) continue;
        int state = task_in_poll(pid, tid);
        if (state == 1 || (state == -1 && result == 0)) result = state;
    }
    closedir(dir);
    return result;
}

// A logging run inside a child process (no X: without a screenshot the
// thread never touches the display); the child's main thread only idles.
pid_t start_logging_child(
    const std::string& log_path, double interval, const std::function<void()>& before = {},
    const std::function<std::vector<std::string>()>& values = [] {
        return std::vector<std::string>{"11", "22"};
    }) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        stop_requested = 0;  // whatever an earlier test left behind
        if (before) before();
        common_options.log_path = log_path;
        common_options.log_interval = interval;
        start_background_services(nullptr, 0, {"segwatch", {"rx_bytes", "tx_bytes"}, values});
        for (;;)
            pause();
    }
    return pid;
}

int wait_status(pid_t pid) {
    int raw = 0;
    bool ended = testenv::wait_until([&] { return waitpid(pid, &raw, WNOHANG) == pid; }, 30);
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &raw, 0);
        ADD_FAILURE() << "child did not end";
        return -2;
    }
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

// The log of one run: the header, sample rows (with these values, or any
// decimal totals), and one shutdown row, last.
void expect_log_of_run(const std::string& path, int min_samples,
                       const std::string& values = "11,22") {
    const std::string content = testenv::read_file(path);
    std::vector<std::string> lines = testenv::lines_of(content);
    ASSERT_GE(lines.size(), size_t(2 + min_samples)) << content;
    EXPECT_EQ(lines.front(), header);
    for (size_t i = 1; i + 1 < lines.size(); ++i)
        EXPECT_TRUE(std::regex_match(lines[i], std::regex(stamp + ",segwatch,sample," + values)))
            << lines[i];
    EXPECT_TRUE(std::regex_match(lines.back(), std::regex(stamp + ",segwatch,shutdown,,")))
        << content;
    EXPECT_EQ(content.back(), '\n');
}

// An exit hook that runs after the log's own atexit handler: it stops the
// run while the process is already exiting and gives the thread time to end
// it. Registered before main so that it runs after everything main set up.
std::atomic<bool> stop_while_exiting{false};
const int exit_hook_registered = atexit([] {
    if (!stop_while_exiting) return;
    raise(SIGTERM);
    testenv::wait_until([] { return false; }, 20);
    _exit(3);  // the thread never ended the process
});

}  // namespace

// However long the wait (an hour, 1e300 seconds, infinity), it is a real
// wait in poll, and a byte on the wake pipe ends it at once.
TEST(WaitForWake, HugeWaitsStillWaitAndWakeUp) {
    ASSERT_EQ(pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK), 0);
    for (double seconds : {3600.0, 1e300, std::numeric_limits<double>::infinity()}) {
        SCOPED_TRACE(seconds);
        std::atomic<pid_t> tid{0};
        std::atomic<bool> done{false};
        std::thread waiter([&] {
            tid = gettid();
            wait_for_wake(seconds);
            done = true;
        });
        bool waiting = testenv::wait_until(
            [&] { return done || (tid != 0 && task_in_poll(getpid(), tid) != 0); });
        EXPECT_TRUE(waiting);
        EXPECT_FALSE(done) << "the wait returned at once";
        on_stop_signal(SIGTERM);
        EXPECT_TRUE(testenv::wait_until([&] { return done.load(); }, 30));
        if (!done) {
            waiter.detach();  // cannot be joined; the test has failed already
            return;
        }
        waiter.join();
        char drained;
        while (read(wake_pipe[0], &drained, 1) == 1) {
        }
    }
    // A short wait ends by itself.
    wait_for_wake(0.01);
    close(wake_pipe[0]);
    close(wake_pipe[1]);
    wake_pipe[0] = wake_pipe[1] = -1;
    stop_requested = 0;
}

// Rows at once and then every interval, with the source's values; SIGTERM
// ends the run with one shutdown row and status 0.
TEST(LoggingThread, RowsEveryIntervalThenOneShutdownRowOnSigterm) {
    const std::string path = testenv::make_temp_dir() + "/logs/run.csv";
    pid_t pid = start_logging_child(path, 0.1);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(testenv::wait_for_rows(path, "sample", 4));
    kill(pid, SIGTERM);
    EXPECT_EQ(wait_status(pid), 0);
    expect_log_of_run(path, 4);
    EXPECT_EQ(count_rows(path, "shutdown"), 1);
}

// Whether the process is stopped by a signal (state T in /proc).
bool is_stopped(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t after_name = stat.rfind(')');
    return after_name != std::string::npos && stat.compare(after_name, 3, ") T") == 0;
}

// The steady clock in milliseconds, as a row value: when the row was made.
std::string now_ms() {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now().time_since_epoch())
                              .count());
}

// The times (now_ms values) that the sample rows of a log carry, in order.
std::vector<long long> row_times(const std::string& path) {
    std::vector<long long> times;
    const std::string mark = ",segwatch,sample,";
    for (const std::string& line : testenv::lines_of(testenv::read_file(path))) {
        const size_t at = line.find(mark);
        if (at != std::string::npos) times.push_back(std::stoll(line.substr(at + mark.size())));
    }
    return times;
}

// The most rows made within any one second.
int most_rows_in_a_second(const std::vector<long long>& times) {
    int most = 0;
    for (size_t first = 0, last = 0; last < times.size(); ++last) {
        while (times[last] - times[first] >= 1000)
            ++first;
        most = std::max(most, static_cast<int>(last - first + 1));
    }
    return most;
}

// A run stopped for three seconds (SIGSTOP, or the machine suspended) skips
// the rows it missed: it goes on one row per interval from the moment it
// resumes, without a burst. Each row's values are made only once the row
// before is in the file, so the log's writer, which drops a row that finds
// another still waiting, cannot hide a burst the thread makes.
TEST(LoggingThread, ResumedRunSkipsTheRowsItMissed) {
    const double interval = 0.2, stopped_for = 3.0;
    const std::string path = testenv::make_temp_dir() + "/run.csv";
    int made = 0;
    pid_t pid = start_logging_child(path, interval, {}, [&] {
        testenv::wait_until([&] { return count_rows(path, "sample") >= made; }, 10, 0.001);
        ++made;
        return std::vector<std::string>{now_ms(), "22"};
    });
    ASSERT_GT(pid, 0);
    // Not left behind, stopped or running, when the test gives up early.
    struct Reaper {
        pid_t pid;
        ~Reaper() {
            if (kill(pid, SIGKILL) == 0) waitpid(pid, nullptr, 0);
        }
    } reaper{pid};
    ASSERT_TRUE(testenv::wait_for_rows(path, "sample", 3));
    kill(pid, SIGSTOP);
    ASSERT_TRUE(testenv::wait_until([&] { return is_stopped(pid); }, 60)) << "never stopped";
    const int before = count_rows(path, "sample");
    // The stop itself: the time the thread has to make up for.
    std::this_thread::sleep_for(std::chrono::duration<double>(stopped_for));
    kill(pid, SIGCONT);
    EXPECT_TRUE(testenv::wait_for_rows(path, "sample", before + 10));
    kill(pid, SIGTERM);
    EXPECT_EQ(wait_status(pid), 0);
    expect_log_of_run(path, before + 10, "[0-9]+,22");

    // One row per interval, give or take a row at either edge and one late
    // write; the burst of the missed ones would be fifteen at once.
    EXPECT_LE(most_rows_in_a_second(row_times(path)), int(1 / interval) + 2)
        << testenv::read_file(path);
}

// While another process holds the log's lock (three seconds of rows due
// every 0.2 s), the row the writer holds waits and one more may wait behind
// it; the others are skipped. Queued instead, they would grow without bound
// and land in one burst when the lock goes (15 rows of those seconds). On a
// loaded machine the writer may still be taking the last row before the lock
// when the test's clock starts, so that one may count too.
TEST(LoggingThread, RowsDueWhileTheLogIsLockedAreSkippedNotQueued) {
    const std::string path = testenv::make_temp_dir() + "/run.csv";
    pid_t pid = start_logging_child(path, 0.2, {}, [] {
        return std::vector<std::string>{now_ms(), "22"};
    });
    ASSERT_GT(pid, 0);
    struct Reaper {
        pid_t pid;
        ~Reaper() {
            if (kill(pid, SIGKILL) == 0) waitpid(pid, nullptr, 0);
        }
    } reaper{pid};
    ASSERT_TRUE(testenv::wait_for_rows(path, "sample", 3));
    const int holder = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);
    const long long held_from = std::stoll(now_ms());
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const long long held_to = std::stoll(now_ms());
    const int rows_then = count_rows(path, "sample");
    flock(holder, LOCK_UN);
    close(holder);
    EXPECT_TRUE(testenv::wait_for_rows(path, "sample", rows_then + 5));
    kill(pid, SIGTERM);
    EXPECT_EQ(wait_status(pid), 0);
    expect_log_of_run(path, rows_then + 5, "[0-9]+,22");
    int made_while_held = 0;
    for (long long t : row_times(path))
        if (t >= held_from && t < held_to) ++made_while_held;
    EXPECT_LE(made_while_held, 3) << testenv::read_file(path);
}

// A stop signal that arrives while exit() is already under way (the log's
// shutdown row written by the atexit handler) must neither crash nor write a
// second shutdown row.
TEST(LoggingThread, StopSignalDuringExitWritesNoSecondShutdownRow) {
    const std::string path = testenv::make_temp_dir() + "/run.csv";
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        (void)exit_hook_registered;
        stop_requested = 0;
        stop_while_exiting = true;
        common_options.log_path = path;
        common_options.log_interval = 0.05;
        start_background_services(nullptr, 0, {"segwatch", {"rx_bytes", "tx_bytes"}, [] {
                                                   return std::vector<std::string>{"11", "22"};
                                               }});
        testenv::wait_until([&] { return count_rows(path, "sample") >= 2; });
        exit(0);
    }
    EXPECT_EQ(wait_status(pid), 0);
    expect_log_of_run(path, 2);
    EXPECT_EQ(count_rows(path, "shutdown"), 1);
}

// A log whose row writes block (a FIFO that nobody drains) holds up neither
// a stop signal nor exit(): each ends the run about a second later with
// status 0, the shutdown row given up and said so, the rows before it whole.
TEST(LoggingThread, ABlockedRowWriteHoldsUpNeitherTheStopNorTheExit) {
    for (const bool by_signal : {true, false}) {
        SCOPED_TRACE(by_signal ? "SIGTERM" : "exit()");
        const std::string dir = testenv::make_temp_dir();
        const std::string fifo = dir + "/run.csv", err_path = dir + "/stderr";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
        const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        fcntl(reader, F_SETPIPE_SZ, 4096);
        int go[2];
        ASSERT_EQ(pipe(go), 0);
        const pid_t pid = start_logging_child(fifo, 0.001, [&] {
            int fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fd, 2);
            if (by_signal) return;
            // After the thread is under way, the main thread leaves by exit().
            std::thread([&] {
                char byte;
                if (read(go[0], &byte, 1) == 1) exit(0);
            }).detach();
        });
        ASSERT_GT(pid, 0);
        // Full, and unchanged for a third of a second of rows due every
        // millisecond: the writer is stuck in write().
        int queued = -1, same = 0;
        ASSERT_TRUE(testenv::wait_until(
            [&] {
                const int before = queued;
                if (ioctl(reader, FIONREAD, &queued) != 0) return false;
                same =
                    queued == before && queued > fcntl(reader, F_GETPIPE_SZ) - 200 ? same + 1 : 0;
                return same >= 3;
            },
            60, 0.1));
        const auto stopped = std::chrono::steady_clock::now();
        if (by_signal) {
            kill(pid, SIGTERM);
        } else {
            ASSERT_EQ(write(go[1], "x", 1), 1);
        }
        EXPECT_EQ(wait_status(pid), 0);
        const double took =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count();
        EXPECT_LT(took, 10.0) << "the end waited for the blocked write";
        EXPECT_EQ(testenv::read_file(err_path),
                  "segwatch: cannot write logging file " + fifo +
                      ": a write to it has not returned for 1 s; the shutdown row is given up\n");
        std::string rows;
        char buf[8192];
        for (ssize_t got; (got = read(reader, buf, sizeof buf)) > 0;)
            rows.append(buf, static_cast<size_t>(got));
        const std::vector<std::string> lines = testenv::lines_of(rows);
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines.front(), header);
        for (size_t i = 1; i < lines.size(); ++i)
            EXPECT_TRUE(std::regex_match(lines[i], std::regex(stamp + ",segwatch,sample,11,22")))
                << lines[i];
        EXPECT_EQ(rows.back(), '\n');
        close(reader);
        close(go[0]);
        close(go[1]);
    }
}

// A log that cannot be opened ends the start-up with status 2 and the
// message, and leaves the file as it was.
TEST(LoggingThread, UnopenableLogEndsTheStartWithStatusTwo) {
    const std::string dir = testenv::make_temp_dir();
    const std::string path = dir + "/old.csv";
    testenv::write_file(path, "when,what\n");
    const std::string err_path = dir + "/stderr";
    pid_t pid = start_logging_child(path, 5, [&] {
        int fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 2);
    });
    EXPECT_EQ(wait_status(pid), 2);
    EXPECT_EQ(testenv::read_file(err_path),
              "error: logging file " + path +
                  " exists with different header 'when,what', expected '" + header +
                  "'; refusing to append/truncate\n");
    EXPECT_EQ(testenv::read_file(path), "when,what\n");
}

// The real program under a private X server.

const std::string any_totals = "[0-9]+,[0-9]+";

TEST(SegwatchRun, LogsEveryIntervalAndStopsOnSigterm) {
    const std::string path = testenv::make_temp_dir() + "/logs/a/b.csv";
    testenv::SegwatchProcess run({"--logging", path, "--interval", "0.5"});
    ASSERT_TRUE(testenv::wait_for_rows(path, "sample", 4));
    run.send_signal(SIGTERM);
    ASSERT_TRUE(run.wait_exit(30));
    EXPECT_EQ(run.status(), 0);
    expect_log_of_run(path, 4, any_totals);
    EXPECT_EQ(count_rows(path, "shutdown"), 1);
}

// An hour-long (or practically endless) wait is a real wait in poll, and a
// stop signal ends it.
TEST(SegwatchRun, StopSignalEndsALongWait) {
    struct Case {
        const char* interval;
        int signal;
    } cases[] = {{"3600", SIGINT}, {"1e300", SIGTERM}, {"inf", SIGINT}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.interval);
        const std::string path = testenv::make_temp_dir() + "/run.csv";
        testenv::SegwatchProcess run({"--logging", path, "--interval", c.interval});
        ASSERT_TRUE(testenv::wait_for_rows(path, "sample", 1));
        int in_poll = 0;
        testenv::wait_until([&] { return (in_poll = other_thread_in_poll(run.pid())) != 0; }, 60);
        EXPECT_NE(in_poll, 0) << "the logging thread never settled into its wait";
        run.send_signal(c.signal);
        ASSERT_TRUE(run.wait_exit(60));
        EXPECT_EQ(run.status(), 0);
        expect_log_of_run(path, 1, any_totals);
        EXPECT_EQ(count_rows(path, "sample"), 1);
    }
}

TEST(SegwatchRun, ScreenshotIsWrittenAndEndsTheRun) {
    for (bool quiet : {false, true}) {
        SCOPED_TRACE(quiet ? "--quiet" : "default verbosity");
        const std::string path = testenv::make_temp_dir() + "/shots/new/shot.png";
        std::vector<std::string> args = {"--screenshot", path};
        if (quiet) args.push_back("--quiet");
        testenv::RunResult result = testenv::run_segwatch(args);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(testenv::count_of(result.err, "screenshot written to " + path + "\n"),
                  quiet ? 0 : 1)
            << result.err;
        EXPECT_EQ(decoded_png_size(path), std::make_pair(960, 680));
    }
}

// A picture sent to standard output is the whole output, exactly a PNG: no
// console line comes before it, whether standard output is a pipe or a file
// and whether the path is /dev/stdout or that file's own name.
TEST(SegwatchRun, ScreenshotToStandardOutputIsThePictureAlone) {
    struct Case {
        const char* name;
        bool onto_file;  // standard output redirected to dir/out.png
        bool by_name;    // the path is dir/out.png, else /dev/stdout
    } cases[] = {
        {"/dev/stdout, a pipe", false, false},
        {"/dev/stdout, a file", true, false},
        {"the file standard output is on", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = testenv::make_temp_dir(), file = dir + "/out.png";
        const std::string path = c.by_name ? file : "/dev/stdout";
        testenv::RunOptions opts;
        if (c.onto_file)
            opts.setup = [&] {
                const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                return fd >= 0 && dup2(fd, 1) == 1;
            };
        const testenv::RunResult result = testenv::run_segwatch({"--screenshot", path}, opts);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "screenshot written to " + path + "\n");
        if (!c.onto_file) testenv::write_file(file, result.out);
        const std::string output = testenv::read_file(file);
        EXPECT_EQ(output.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8))
            << output.substr(0, 200);
        EXPECT_EQ(decoded_png_size(file), std::make_pair(960, 680));
        // The whole output is the picture: 680 rows of 1 + 960 * 3 bytes in
        // stored blocks of at most 65535, and 63 bytes of framing.
        const size_t raw = 680 * (1 + 960 * 3);
        EXPECT_EQ(output.size(), raw + 5 * ((raw + 65534) / 65535) + 63);
    }
}

// Rows at 0, 0.5, 1.0 and 1.5 seconds, the capture at 2 seconds, then the
// shutdown row.
TEST(SegwatchRun, ScreenshotWithLoggingWritesFourRowsThenShutdown) {
    const std::string dir = testenv::make_temp_dir();
    testenv::RunResult result = testenv::run_segwatch(
        {"--screenshot", dir + "/shot.png", "--logging", dir + "/run.csv", "--interval", "0.5"});
    EXPECT_EQ(result.status, 0) << result.err;
    expect_log_of_run(dir + "/run.csv", 4, any_totals);
    EXPECT_EQ(count_rows(dir + "/run.csv", "sample"), 4);
    EXPECT_EQ(count_rows(dir + "/run.csv", "shutdown"), 1);
    EXPECT_EQ(decoded_png_size(dir + "/shot.png"), std::make_pair(960, 680));
}

// A failed capture ends the run with status 1 and its message, after the
// log's shutdown row. Drawn straight onto the window, a window larger than
// the screen cannot be read back: that is a failed capture, not an X error.
TEST(SegwatchRun, FailedCaptureEndsWithStatusOne) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {"full disk",
         {"--screenshot", "/dev/full"},
         "error: cannot write screenshot /dev/full: No space left on device\n"},
        {"window beyond the screen",
         {"--screenshot", "off.png", "--geometry", "1400x1100", "--render-mode", "immediate"},
         "error: XGetImage failed\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = testenv::make_temp_dir();
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--logging", dir + "/run.csv", "--interval", "0.5"});
        testenv::RunOptions options;
        options.cwd = dir;
        testenv::RunResult result = testenv::run_segwatch(args, options);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, c.message);
        expect_log_of_run(dir + "/run.csv", 1, any_totals);
        EXPECT_NE(access((dir + "/off.png").c_str(), F_OK), 0);
    }
}

// A killed run leaves only whole rows; the next run appends to them under
// the same header and ends with its shutdown row.
TEST(SegwatchRun, KilledRunLeavesOnlyCompleteRows) {
    const std::string path = testenv::make_temp_dir() + "/run.csv";
    {
        testenv::SegwatchProcess run({"--logging", path, "--interval", "0.01"});
        ASSERT_TRUE(testenv::wait_for_rows(path, "sample", 30));
        run.send_signal(SIGKILL);
        ASSERT_TRUE(run.wait_exit(30));
        EXPECT_EQ(run.term_signal(), SIGKILL);
    }
    const std::string killed = testenv::read_file(path);
    ASSERT_FALSE(killed.empty());
    EXPECT_EQ(killed.back(), '\n');
    std::vector<std::string> lines = testenv::lines_of(killed);
    EXPECT_EQ(lines.front(), header);
    for (size_t i = 1; i < lines.size(); ++i)
        ASSERT_TRUE(
            std::regex_match(lines[i], std::regex(stamp + ",segwatch,sample," + any_totals)))
            << lines[i];

    testenv::SegwatchProcess again({"--logging", path, "--interval", "3600"});
    EXPECT_TRUE(testenv::wait_until(
        [&] {
            return int(testenv::lines_of(testenv::read_file(path)).size()) == int(lines.size()) + 1;
        },
        60));
    again.send_signal(SIGTERM);
    ASSERT_TRUE(again.wait_exit(30));
    EXPECT_EQ(again.status(), 0);
    const std::string content = testenv::read_file(path);
    EXPECT_EQ(content.substr(0, killed.size()), killed);
    expect_log_of_run(path, int(lines.size()), any_totals);
    EXPECT_EQ(testenv::count_of(content, header), 1);
}

// Closing the window ends the run through exit(): the atexit handler writes
// the one shutdown row.
TEST(SegwatchRun, ClosingTheWindowWritesTheShutdownRow) {
    Display* dpy = testenv::open_test_display();
    ASSERT_NE(dpy, nullptr);
    const std::string path = testenv::make_temp_dir() + "/run.csv";
    testenv::SegwatchProcess run({"--logging", path, "--interval", "3600"});
    Window w = testenv::wait_for_window(dpy, "segwatch - deskware", 60);
    ASSERT_NE(w, 0u);
    ASSERT_TRUE(testenv::wait_for_rows(path, "sample", 1));
    testenv::send_delete_window(dpy, w);
    ASSERT_TRUE(run.wait_exit(60));
    EXPECT_EQ(run.status(), 0);
    expect_log_of_run(path, 1, any_totals);
    EXPECT_EQ(count_rows(path, "shutdown"), 1);
    XCloseDisplay(dpy);
}

// The paths in the messages of the log and the screenshot show what a
// terminal would act on as octal escapes; a printable name, multi-byte
// characters included, stays as given.
TEST(SegwatchRun, PathMessagesQuoteControlCharactersAndInvalidUtf8) {
    for (const testenv::HostileText& h : testenv::hostile_texts()) {
        SCOPED_TRACE(h.name);
        const std::string dir = testenv::make_temp_dir() + "/";
        const std::string raw = dir + h.raw, shown = dir + h.shown;
        struct Case {
            const char* name;
            std::vector<std::string> args;
            int status;
            std::string err;
        } cases[] = {
            {"a log with another header",
             {"--logging", raw + ".csv"},
             2,
             "error: logging file " + shown + ".csv exists with different header 'when,what', " +
                 "expected '" + header + "'; refusing to append/truncate\n"},
            {"a log that is a directory",
             {"--logging", raw + "-dir.csv"},
             2,
             "error: cannot open logging file " + shown + "-dir.csv: Is a directory\n"},
            {"a log on a full device",
             {"--logging", raw + "-full.csv", "--screenshot", dir + "shot.png"},
             0,
             "segwatch: cannot write logging file " + shown + "-full.csv: " + strerror(ENOSPC) +
                 "\nscreenshot written to " + dir + "shot.png\n"},
            {"the screenshot and the log in one file",
             {"--screenshot", raw + ".same", "--logging", raw + ".same"},
             2,
             "error: --screenshot and --logging name the same file " + shown + ".same\n"},
            {"a screenshot written",
             {"--screenshot", raw + ".png"},
             0,
             "screenshot written to " + shown + ".png\n"},
            {"a screenshot onto a directory",
             {"--screenshot", raw + "-dir.png"},
             1,
             "error: cannot write screenshot " + shown + "-dir.png\n"},
        };
        testenv::write_file(raw + ".csv", "when,what\n");
        ASSERT_EQ(mkdir((raw + "-dir.csv").c_str(), 0700), 0);
        ASSERT_EQ(mkdir((raw + "-dir.png").c_str(), 0700), 0);
        ASSERT_EQ(symlink("/dev/full", (raw + "-full.csv").c_str()), 0);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const testenv::RunResult r = testenv::run_segwatch(c.args);
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.err, c.err);
        }
        EXPECT_EQ(decoded_png_size(raw + ".png"), std::make_pair(960, 680));
    }
}

TEST(SegwatchRun, LogWithAnotherHeaderEndsTheStartWithStatusTwo) {
    const std::string path = testenv::make_temp_dir() + "/old.csv";
    testenv::write_file(path, "timestamp,app,event\n");
    testenv::RunResult result = testenv::run_segwatch({"--logging", path});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err, "error: logging file " + path +
                              " exists with different header 'timestamp,app,event', expected '" +
                              header + "'; refusing to append/truncate\n");
    EXPECT_EQ(testenv::read_file(path), "timestamp,app,event\n");
}

// Limits of the system met during a run: a logging thread that cannot be
// created, a file-size limit without SIGXFSZ ignored beforehand, and a disk
// that fills up and frees again. Each run ends with its message and status,
// and the log holds whole lines only.
#include <gtest/gtest.h>

#include "reliability/reliability.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <fstream>

namespace {

using rel::Child;

const std::string old_log = rel::log_header + "\n" +
                            "2026-01-02T03:04:05Z,segwatch,sample,100,200\n" +
                            "2026-01-02T03:04:10Z,segwatch,shutdown,,\n";

bool sanitized_binary() {
    static const bool sanitized = [] {
        const std::string binary = testenv::read_file(testenv::segwatch_path());
        return binary.find("__asan_init") != std::string::npos ||
               binary.find("__tsan_init") != std::string::npos;
    }();
    return sanitized;
}

// No theme: the same start-up whatever the environment chose.
testenv::RunOptions plain_look() {
    testenv::RunOptions opts;
    opts.unset = {"PLAINKIT_THEME", "PLAINKIT_RENDER_MODE", "PLAINKIT_ROUNDED",
                  "PLAINKIT_NO_CACHE"};
    return opts;
}

// VmPeak of a process, in bytes; 0 when the system does not tell.
rlim_t peak_address_space(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmPeak:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
    }
    return 0;
}

// The address space a run without the logging thread needs up to its first
// sample: a limit a little above it lets the start-up through but leaves no
// room for the thread's stack.
rlim_t address_space_of_a_plain_run() {
    static const rlim_t peak = [] {
        testenv::SegwatchProcess run({}, plain_look());
        rlim_t bytes = 0;
        if (run.wait_for_out("established connections\n", 60))
            bytes = peak_address_space(run.pid());
        run.send_signal(SIGTERM);
        run.wait_exit(60);
        return bytes;
    }();
    return peak;
}

int runs = 0;

TEST(ThreadLimits, ALoggingThreadThatCannotStartEndsTheRunWithItsMessage) {
    enum class Limit { processes, address_space };
    struct Case {
        const char* name;
        Limit limit;
        bool logging, screenshot;
    } cases[] = {
        {"process limit, logging", Limit::processes, true, false},
        {"process limit, screenshot", Limit::processes, false, true},
        {"process limit, screenshot and logging", Limit::processes, true, true},
        {"address-space limit, logging", Limit::address_space, true, false},
        {"address-space limit, screenshot and logging", Limit::address_space, true, true},
    };
    // Root is not held by a process limit: its children become nobody.
    const bool as_root = geteuid() == 0;
    if (as_root && rel::nobody_can_run_segwatch()) rel::let_other_users_connect();
    std::vector<std::string> skipped;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.limit == Limit::processes && as_root && !rel::nobody_can_run_segwatch()) {
            testenv::skip_case(c.name, "without user 65534 able to run the program");
            skipped.push_back(c.name);
            continue;
        }
        if (c.limit == Limit::address_space && sanitized_binary()) {
            testenv::skip_case(c.name,
                               "in a sanitizer build: its shadow memory alone is "
                               "terabytes of address space");
            skipped.push_back(c.name);
            continue;
        }
        const std::string dir = testenv::make_temp_dir();
        chmod(dir.c_str(), 0777);
        const std::string log = dir + "/run.csv", shot = dir + "/shot.png";
        std::vector<std::string> args;
        if (c.logging) args.insert(args.end(), {"--logging", log, "--interval", "0.05"});
        if (c.screenshot) args.insert(args.end(), {"--screenshot", shot});
        rel::ChildOptions opts = plain_look();
        if (c.limit == Limit::processes) {
            // The leak checker needs a thread of its own at exit.
            if (const char* asan = getenv("ASAN_OPTIONS"))
                opts.env = {{"ASAN_OPTIONS", std::string(asan) + ":detect_leaks=0"}};
            if (as_root) opts.program = rel::segwatch_for_nobody();
            opts.setup = [as_root] {
                if (as_root && !rel::become_nobody()) return false;
                rlimit one{1, 1};
                return setrlimit(RLIMIT_NPROC, &one) == 0;
            };
        } else {
            const rlim_t peak = address_space_of_a_plain_run();
            ASSERT_GT(peak, 0u);
            opts.setup = [peak] {
                // A thread's stack is as large as the stack limit: 256 MiB
                // cannot fit in the 16 MiB left above the start-up's need.
                rlimit stack;
                if (getrlimit(RLIMIT_STACK, &stack) != 0) return false;
                stack.rlim_cur = std::min<rlim_t>(rlim_t{256} << 20, stack.rlim_max);
                const rlim_t room = peak + (rlim_t{16} << 20);
                rlimit space{room, room};
                return stack.rlim_cur > (rlim_t{32} << 20) &&
                       setrlimit(RLIMIT_STACK, &stack) == 0 && setrlimit(RLIMIT_AS, &space) == 0;
            };
        }
        ++runs;
        Child run(args, opts);
        ASSERT_TRUE(run.wait_exit(60)) << "hangs";
        EXPECT_EQ(run.term_signal(), 0) << "ended by a signal";
        EXPECT_EQ(run.status(), 1);
        EXPECT_EQ(run.err(), std::string("segwatch: cannot start the logging thread: ") +
                                 std::strerror(EAGAIN) + "\n");
        EXPECT_NE(access(shot.c_str(), F_OK), 0);
        if (c.logging) {
            const rel::LogShape shape = rel::shape_of(testenv::read_file(log));
            EXPECT_TRUE(shape.header_first);
            EXPECT_EQ(shape.headers, 1);
            EXPECT_EQ(shape.samples, 0);
            EXPECT_EQ(shape.shutdowns, 1);
            EXPECT_TRUE(shape.ends_in_shutdown);
            EXPECT_FALSE(shape.torn_end);
        }
    }
    if (skipped.size() == std::size(cases)) GTEST_SKIP() << "no case could be set up here";
}

// Without SIGXFSZ ignored by whoever started it, a file-size limit must not
// kill the run: the log keeps whole rows (the one that did not fit is taken
// back), and a screenshot fails with status 1 and leaves no file.
TEST(FileSizeLimit, NeverEndsARunBySignal) {
    struct Case {
        const char* name;
        bool existing_log;  // old_log at the path before the run
        bool logging, screenshot;
        long limit_past_log;  // RLIMIT_FSIZE = size of the log before the run + this
    } cases[] = {
        {"log, limit at its end", true, true, false, 0},
        {"log, limit inside the next row", true, true, false, 20},
        {"new log, limit 0", false, true, false, 0},
        {"screenshot, limit inside the image", false, false, true, 100000},
        {"screenshot and log, limit inside the image", false, true, true, 100000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = testenv::make_temp_dir();
        const std::string log = dir + "/run.csv", shot = dir + "/shot.png";
        if (c.existing_log) testenv::write_file(log, old_log);
        const std::string before = c.existing_log ? old_log : "";
        std::vector<std::string> args;
        if (c.logging) args.insert(args.end(), {"--logging", log, "--interval", "0.01"});
        if (c.screenshot) args.insert(args.end(), {"--screenshot", shot});
        const rlim_t limit = static_cast<rlim_t>(before.size() + c.limit_past_log);
        rel::ChildOptions opts;
        opts.setup = [limit] {
            signal(SIGXFSZ, SIG_DFL);
            rlimit r{limit, limit};
            return setrlimit(RLIMIT_FSIZE, &r) == 0;
        };
        ++runs;
        Child run(args, opts);
        if (c.screenshot) {
            ASSERT_TRUE(run.wait_exit(60)) << "hangs";
            EXPECT_EQ(run.term_signal(), 0) << "ended by a signal";
            EXPECT_EQ(run.status(), 1);
            EXPECT_EQ(run.err(), "error: cannot write screenshot " + shot + ": " +
                                     std::strerror(EFBIG) + "\n");
            EXPECT_NE(access(shot.c_str(), F_OK), 0) << "a partial file is left";
        } else {
            const std::string report =
                "segwatch: cannot write logging file " + log + ": " + std::strerror(EFBIG) + "\n";
            EXPECT_TRUE(run.wait_for_err(report, 60)) << run.err();
            // A second of rows that do not fit.
            EXPECT_TRUE(run.wait_for_out(rel::sample_line(1), 60));
            run.send_signal(SIGTERM);
            ASSERT_TRUE(run.wait_exit(60)) << "hangs";
            EXPECT_EQ(run.term_signal(), 0) << "ended by a signal";
            EXPECT_EQ(run.status(), 0);
            EXPECT_EQ(run.err(), report);
        }
        if (!c.logging) continue;
        const std::string after = testenv::read_file(log);
        EXPECT_LE(after.size(), limit);
        if (c.screenshot) {
            const rel::LogShape shape = rel::shape_of(after);
            EXPECT_TRUE(shape.header_first);
            EXPECT_EQ(shape.malformed, 0) << shape.first_bad;
            EXPECT_FALSE(shape.torn_end);
            EXPECT_TRUE(shape.ends_in_shutdown);
        } else {
            // Not even the header or the shutdown row fits: nothing is added,
            // not a byte of a torn row.
            EXPECT_EQ(after, before);
        }
    }
}

// ---- A disk that fills up and frees again ----

// Fills the file system below dir to its last byte.
void fill_up(const std::string& dir) {
    const int fd = open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ASSERT_GE(fd, 0);
    char block[4096] = {};
    while (write(fd, block, sizeof block) == static_cast<ssize_t>(sizeof block)) {
    }
    while (write(fd, block, 1) == 1) {
    }
    close(fd);
}

void free_space(const std::string& dir) {
    unlink((dir + "/filler").c_str());
}

// Whether the next row cannot be written: no free block, and the room left in
// the log's last block is less than its last row (rows never get shorter).
bool no_room_for_a_row(const std::string& dir, const std::string& log) {
    struct statvfs fs;
    struct stat st;
    if (statvfs(dir.c_str(), &fs) != 0 || fs.f_bavail > 0 || stat(log.c_str(), &st) != 0)
        return false;
    const std::string content = testenv::read_file(log);
    const size_t last = content.rfind('\n', content.size() >= 2 ? content.size() - 2 : 0);
    const size_t row = content.size() - (last == std::string::npos ? 0 : last + 1);
    const off_t block = static_cast<off_t>(fs.f_bsize);
    const off_t room = (block - st.st_size % block) % block;
    return room < static_cast<off_t>(row);
}

// Live samples on the console, a second apart: a clock of the run itself.
int console_samples(Child& run) {
    return testenv::count_of(run.out(), "] retrans");
}

TEST(FullDisk, RowsStayWholeAndResumeWhenSpaceReturns) {
    if (geteuid() != 0) GTEST_SKIP() << "without root: a 64 KiB tmpfs needs it to mount";
    const std::string dir = testenv::make_temp_dir();
    // A mount namespace of this test's own: the file system goes away with it.
    if (!rel::own_mount_namespace() || mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "without a tmpfs of the test's own: " << std::strerror(errno);
    struct Case {
        const char* name;
        bool full_at_start;  // before the header
        int cycles;          // fill and free while rows are written
        bool stop_while_full;
    } cases[] = {
        {"full before the header, then freed", true, 0, false},
        {"filled and freed while rows are written", false, 3, false},
        {"stopped while full", false, 1, true},
    };
    int fills = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string log = dir + "/run.csv";
        unlink(log.c_str());
        free_space(dir);
        if (c.full_at_start) {
            fill_up(dir);
            ++fills;
        }
        const std::string report =
            "segwatch: cannot write logging file " + log + ": " + std::strerror(ENOSPC) + "\n";
        ++runs;
        Child run({"--logging", log, "--interval", "0.02"});
        if (c.full_at_start) {
            ASSERT_TRUE(run.wait_for_err(report, 60)) << run.err();
            const int now = console_samples(run);
            EXPECT_TRUE(testenv::wait_until([&] { return console_samples(run) >= now + 2; }, 60));
            free_space(dir);
        }
        for (int cycle = 0; cycle < c.cycles; ++cycle) {
            SCOPED_TRACE("cycle " + std::to_string(cycle));
            const int rows = rel::rows_in(log, "sample");
            ASSERT_TRUE(
                testenv::wait_until([&] { return rel::rows_in(log, "sample") >= rows + 5; }, 60));
            fill_up(dir);
            ++fills;
            ASSERT_TRUE(testenv::wait_until([&] { return no_room_for_a_row(dir, log); }, 60));
            // A second or more of rows that do not fit.
            const int now = console_samples(run);
            EXPECT_TRUE(testenv::wait_until([&] { return console_samples(run) >= now + 2; }, 60));
            EXPECT_EQ(run.err(), report);
            if (c.stop_while_full) break;
            free_space(dir);
        }
        if (!c.stop_while_full) {
            const int rows = rel::rows_in(log, "sample");
            EXPECT_TRUE(
                testenv::wait_until([&] { return rel::rows_in(log, "sample") >= rows + 5; }, 60))
                << "the rows do not resume";
        }
        run.send_signal(SIGTERM);
        ASSERT_TRUE(run.wait_exit(60)) << "hangs";
        EXPECT_EQ(run.term_signal(), 0);
        EXPECT_EQ(run.status(), 0);
        EXPECT_EQ(run.err(), report) << "reported once";
        const rel::LogShape shape = rel::shape_of(testenv::read_file(log));
        EXPECT_TRUE(shape.header_first);
        EXPECT_EQ(shape.headers, 1);
        EXPECT_EQ(shape.malformed, 0) << shape.first_bad;
        EXPECT_FALSE(shape.torn_end) << shape.first_bad;
        EXPECT_GT(shape.samples, 0);
        if (!c.stop_while_full) {
            EXPECT_EQ(shape.shutdowns, 1);
            EXPECT_TRUE(shape.ends_in_shutdown);
        }
        std::cout << "[ reliability ] full disk, " << c.name << ": " << shape.samples
                  << " whole rows, " << shape.malformed << " torn" << std::endl;
    }
    free_space(dir);
    umount2(dir.c_str(), MNT_DETACH);
    std::cout << "[ reliability ] full disk: " << fills << " fills of a 64 KiB tmpfs" << std::endl;
}

}  // namespace

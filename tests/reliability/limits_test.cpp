// Limits of the system met during a run: a disk that fills up and frees
// again. The log holds whole lines only.
#include <gtest/gtest.h>

#include "reliability/reliability.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>

namespace {

using rel::Child;

int runs = 0;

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
    if (geteuid() != 0) GTEST_SKIP() << "a 64 KiB tmpfs needs root to mount";
    const std::string dir = testenv::make_temp_dir();
    // A mount namespace of this test's own: the file system goes away with it.
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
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

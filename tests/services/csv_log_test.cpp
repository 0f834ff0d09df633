#include <gtest/gtest.h>

#include "services/csv_log.h"
#include "support/harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <regex>
#include <sstream>

namespace {

const std::vector<std::string> columns = {"rx_bytes", "tx_bytes"};
const std::string header = "timestamp,app,event,rx_bytes,tx_bytes";
const std::string stamp = "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z";

bool exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

// Standard error of this process, diverted into a file while it lives.
struct StderrCapture {
    std::string path = testenv::make_temp_dir() + "/stderr";
    int saved = dup(2);
    StderrCapture() {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 2);
        close(fd);
    }
    std::string text() {
        fflush(stderr);
        return testenv::read_file(path);
    }
    ~StderrCapture() {
        dup2(saved, 2);
        close(saved);
    }
};

// Runs body in a child process and returns its exit status (-1 after a
// signal); the child's own failures are exit codes.
int in_child(const std::function<void()>& body) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        body();
        _exit(0);
    }
    int raw = 0;
    waitpid(pid, &raw, 0);
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

}  // namespace

// How open continues whatever is already in the file: the header only when the
// file is new or empty, never twice, and never a row glued to a torn one.
TEST(CsvLog, OpensNewOrMatchingFilesAndAppendsRows) {
    const std::string row = "2024-03-01T12:00:00Z,segwatch,sample,1,2";
    struct Case {
        const char* name;
        const char* file;  // below the temp dir
        bool create;       // write `initial` first
        std::string initial;
        std::string kept_prefix;  // the file's content before the new rows
    } cases[] = {
        {"new file in missing directories", "logs/a/b.csv", false, "", header + "\n"},
        {"empty file", "empty.csv", true, "", header + "\n"},
        {"header ending in CRLF", "crlf.csv", true, header + "\r\n" + row + "\r\n",
         header + "\r\n" + row + "\r\n"},
        {"complete last row", "whole.csv", true, header + "\n" + row + "\n",
         header + "\n" + row + "\n"},
        {"torn last row", "torn.csv", true, header + "\n" + row + "\n2024-03-01T12:0",
         header + "\n" + row + "\n2024-03-01T12:0\n"},
        {"header alone without newline", "bare.csv", true, header, header + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = testenv::make_temp_dir() + "/" + c.file;
        if (c.create) testenv::write_file(path, c.initial);
        {
            CsvLog log;
            std::string error;
            ASSERT_TRUE(log.open(path, "segwatch", columns, error)) << error;
            EXPECT_FALSE(log.closed);
            log.write_event({"123", "456"}, "sample");
            log.write_event({"7"}, "sample");
        }  // the destructor ends the log with its shutdown row
        const std::string content = testenv::read_file(path);
        ASSERT_EQ(content.substr(0, c.kept_prefix.size()), c.kept_prefix);
        EXPECT_TRUE(std::regex_match(
            content.substr(c.kept_prefix.size()),
            std::regex(stamp + ",segwatch,sample,123,456\n" + stamp + ",segwatch,sample,7,\n" +
                       stamp + ",segwatch,shutdown,,\n")))
            << content;
    }
}

// Only the exact header continues a log: a first line that is shorter,
// longer, or differs anywhere is another program's file and is left alone.
TEST(CsvLog, RefusesAnotherHeaderAndLeavesTheFileUntouched) {
    const std::string row = "2024-03-01T12:00:00Z,other,sample\n";
    struct Case {
        const char* name;
        std::string first_line;  // as written, line end included
        std::string shown;       // as the message quotes it
    } cases[] = {
        {"without the extra columns", "timestamp,app,event\r\n", "timestamp,app,event"},
        {"one extra column more", header + ",extra\n", header + ",extra"},
        {"last name only starting with tx_bytes", header + "_total\n", header + "_total"},
        {"trailing comma", header + ",\n", header + ","},
        {"trailing blank", header + " \n", header + " "},
        {"leading blank", " " + header + "\n", " " + header},
        {"last column missing", "timestamp,app,event,rx_bytes\n", "timestamp,app,event,rx_bytes"},
        {"columns swapped", "timestamp,app,event,tx_bytes,rx_bytes\n",
         "timestamp,app,event,tx_bytes,rx_bytes"},
        {"other case", "Timestamp,app,event,rx_bytes,tx_bytes\n",
         "Timestamp,app,event,rx_bytes,tx_bytes"},
        // A terminal would act on these: they are quoted as escapes.
        {"terminal escapes", "\x1b]0;owned\x07\x1b[2Jtitle\n", "\\033]0;owned\\007\\033[2Jtitle"},
        {"a tab and DEL", "a\tb\x7f\n", "a\\011b\\177"},
        {"a backslash and bytes above ASCII", "h\xc3\xa9\\der\n", "h\xc3\xa9\\der"},
        // The whole line counts, whatever follows a NUL in it.
        {"the header, a NUL, then more", header + std::string(1, '\0') + ",x\n",
         header + "\\000,x"},
        {"the header and a NUL", header + std::string(1, '\0') + "\n", header + "\\000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = testenv::make_temp_dir() + "/old.csv";
        const std::string old = c.first_line + row;
        testenv::write_file(path, old);
        CsvLog log;
        std::string error;
        EXPECT_FALSE(log.open(path, "segwatch", columns, error));
        EXPECT_EQ(error, "logging file " + path + " exists with different header '" + c.shown +
                             "', expected '" + header + "'; refusing to append/truncate");
        EXPECT_EQ(log.file, nullptr);
        EXPECT_TRUE(log.closed);
        log.write_event({"1", "2"}, "sample");
        EXPECT_EQ(testenv::read_file(path), old);
    }
}

TEST(CsvLog, ReportsTheSystemErrorWhenThePathIsADirectory) {
    const std::string dir = testenv::make_temp_dir();
    CsvLog log;
    std::string error;
    EXPECT_FALSE(log.open(dir, "segwatch", columns, error));
    EXPECT_EQ(error, "cannot open logging file " + dir + ": " + strerror(EISDIR));
    EXPECT_TRUE(log.closed);
}

// A full disk is reported once, and the log keeps trying: once there is room
// again the rows arrive.
TEST(CsvLog, ReportsTheFirstWriteErrorOnceAndKeepsWriting) {
    {
        StderrCapture captured;
        {
            CsvLog log;
            std::string error;
            ASSERT_TRUE(log.open("/dev/full", "segwatch", columns, error)) << error;
            log.write_event({"1", "2"}, "sample");
            log.write_event({"3", "4"}, "sample");
        }
        EXPECT_EQ(captured.text(), "segwatch: cannot write logging file /dev/full: " +
                                       std::string(strerror(ENOSPC)) + "\n");
    }

    const std::string dir = testenv::make_temp_dir();
    const std::string path = dir + "/limited.csv";
    // Standard error goes through a pipe: a file would be limited as well.
    int err_pipe[2];
    ASSERT_EQ(pipe(err_pipe), 0);
    int status = in_child([&] {
        dup2(err_pipe[1], 2);
        signal(SIGXFSZ, SIG_IGN);
        CsvLog log;
        std::string error;
        if (!log.open(path, "segwatch", columns, error)) _exit(10);
        // No room beyond the header: the rows fail with EFBIG.
        rlimit limit{static_cast<rlim_t>(header.size() + 1), RLIM_INFINITY};
        setrlimit(RLIMIT_FSIZE, &limit);
        log.write_event({"1", "2"}, "sample");
        log.write_event({"3", "4"}, "sample");
        limit.rlim_cur = RLIM_INFINITY;
        setrlimit(RLIMIT_FSIZE, &limit);
        log.write_event({"5", "6"}, "sample");
    });
    close(err_pipe[1]);
    char buf[512];
    ssize_t got = read(err_pipe[0], buf, sizeof buf);
    close(err_pipe[0]);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(std::string(buf, got > 0 ? got : 0), "segwatch: cannot write logging file " + path +
                                                       ": " + std::string(strerror(EFBIG)) + "\n");
    EXPECT_TRUE(std::regex_match(testenv::read_file(path),
                                 std::regex(header + "\n" + stamp + ",segwatch,sample,5,6\n" +
                                            stamp + ",segwatch,shutdown,,\n")))
        << testenv::read_file(path);
}

// What a look at a log shared by two writers found wrong.
struct SharedLogDamage {
    int headers_again = 0;  // a header after the first line
    int bad_lines = 0;      // cut, glued or foreign lines, and a torn end
    int lost_rows = 0;      // gaps in the unlimited writer's numbers
    int total() const { return headers_again + bad_lines + lost_rows; }
};

// Rows are "sample" rows with the writer's number (1 or 2) and its own
// running count; writer 2's counts follow each other without a gap.
void look_at_shared_log(const std::string& content, SharedLogDamage& damage) {
    if (content.empty()) return;
    std::vector<std::string> lines;
    std::istringstream in(content);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    if (content.back() != '\n') ++damage.bad_lines;
    if (lines.front() != header) ++damage.bad_lines;
    const std::regex row(stamp + ",segwatch,sample,([12]),([0-9]+)");
    long last_count = -1;
    for (size_t i = 1; i < lines.size(); ++i) {
        std::smatch m;
        if (lines[i] == header) {
            ++damage.headers_again;
        } else if (!std::regex_match(lines[i], m, row)) {
            if (i + 1 < lines.size() || content.back() == '\n') ++damage.bad_lines;
        } else if (m[1] == "2") {
            const long count = std::stol(m[2]);
            if (last_count >= 0 && count != last_count + 1) ++damage.lost_rows;
            last_count = count;
        }
    }
}

// Two processes write rows to one log as fast as they can while a third
// empties it now and then (under the lock, as a cooperating tool would);
// in one case the first writer has a file-size limit, so that its rows are
// cut at the limit and truncated away again while the other writes. The
// lock taken for each row keeps all of that from the other writer: one
// header at the top, whole rows, and none of its rows lost.
TEST(CsvLog, TwoWritersAtOnceKeepOneHeaderAndEveryRowWhole) {
    struct Case {
        const char* name;
        rlim_t limit;  // RLIMIT_FSIZE of writer 1; 0 for none
    } cases[] = {
        {"the file emptied under both", 0},
        {"the file emptied, and torn rows of a limited writer between", 1500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = testenv::make_temp_dir();
        const std::string path = dir + "/shared.csv";
        testenv::write_file(path, header + "\n");
        int stop[2];
        ASSERT_EQ(pipe2(stop, O_CLOEXEC), 0);
        fflush(nullptr);
        pid_t writers[2];
        for (int who = 1; who <= 2; ++who) {
            const pid_t pid = fork();
            if (pid == 0) {
                close(stop[1]);
                signal(SIGXFSZ, SIG_IGN);
                const int null_fd = ::open("/dev/null", O_WRONLY);
                dup2(null_fd, 2);  // the write errors of the limited writer
                CsvLog log;
                std::string error;
                if (!log.open(path, "segwatch", columns, error)) _exit(10);
                if (who == 1 && c.limit) {
                    const rlimit limit{c.limit, c.limit};
                    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(11);
                }
                // Until the test closes its end of the pipe.
                for (long count = 0;; ++count) {
                    pollfd closed{stop[0], POLLIN, 0};
                    if (poll(&closed, 1, 0) != 0) break;
                    log.write_event({std::to_string(who), std::to_string(count)}, "sample");
                }
                _exit(0);
            }
            writers[who - 1] = pid;
        }
        close(stop[0]);
        const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        SharedLogDamage damage;
        int looks = 0;
        using Clock = std::chrono::steady_clock;
        for (const Clock::time_point until = Clock::now() + std::chrono::seconds(2);
             Clock::now() < until; ++looks) {
            usleep(5000);
            ASSERT_EQ(flock(fd, LOCK_EX), 0);
            look_at_shared_log(testenv::read_file(path), damage);
            ASSERT_EQ(ftruncate(fd, 0), 0);
            flock(fd, LOCK_UN);
        }
        close(stop[1]);
        for (pid_t pid : writers) {
            int raw = 0;
            waitpid(pid, &raw, 0);
            EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << "writer status " << raw;
        }
        look_at_shared_log(testenv::read_file(path), damage);
        close(fd);
        std::cout << "[ csv_log ] " << c.name << ": " << looks << " looks, " << damage.headers_again
                  << " second headers, " << damage.bad_lines << " bad lines, " << damage.lost_rows
                  << " lost rows" << std::endl;
        EXPECT_EQ(damage.headers_again, 0);
        EXPECT_EQ(damage.bad_lines, 0);
        EXPECT_EQ(damage.lost_rows, 0);
    }
}

// The process's log ends in exactly one shutdown row however exit() is
// reached: through the atexit handler alone, or after the logging thread's
// own call. A row the thread tries after the close is dropped: the closed
// log holds no stale handle that could write to a freed stream, or into
// whatever file was opened since.
TEST(CsvLog, ProcessLogEndsInOneShutdownRow) {
    struct Case {
        const char* name;
        bool shutdown_first;
        bool other_file_opened;  // between the close and the late row
    } cases[] = {
        {"exit() only", false, false},
        {"shutdown, a late row, then exit()", true, false},
        {"shutdown, another file opened, a late row, then exit()", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = testenv::make_temp_dir();
        const std::string path = dir + "/run/log.csv", other = dir + "/other.txt";
        const std::string err_path = dir + "/stderr";
        int status = in_child([&] {
            int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(err_fd, 2);
            std::string error;
            if (!event_log.open(path, "segwatch", columns, error)) _exit(10);
            atexit(log_shutdown_at_exit);
            {
                std::lock_guard<std::mutex> lock(log_mutex);
                event_log.write_event({"10", "20"}, "sample");
            }
            if (c.shutdown_first) {
                log_shutdown_at_exit();
                if (event_log.file != nullptr) _exit(11);
                // Likely to reuse the closed stream's memory and descriptor.
                FILE* reused = c.other_file_opened ? fopen(other.c_str(), "w") : nullptr;
                {
                    std::lock_guard<std::mutex> lock(log_mutex);
                    event_log.write_event({"30", "40"}, "sample");
                }
                if (reused) fclose(reused);
            }
            exit(0);
        });
        EXPECT_EQ(status, 0) << "11: the closed log still holds its stream";
        EXPECT_TRUE(std::regex_match(testenv::read_file(path),
                                     std::regex(header + "\n" + stamp + ",segwatch,sample,10,20\n" +
                                                stamp + ",segwatch,shutdown,,\n")))
            << testenv::read_file(path);
        EXPECT_EQ(testenv::read_file(err_path), "");
        EXPECT_EQ(testenv::read_file(other), "");
    }
}

TEST(CsvLog, MakeParentDirsCreatesEachMissingLevel) {
    const std::string dir = testenv::make_temp_dir();
    make_parent_dirs(dir + "/x//y/z/file.png");
    EXPECT_TRUE(exists(dir + "/x/y/z"));
    EXPECT_FALSE(exists(dir + "/x/y/z/file.png"));
    // A path without a directory part creates nothing (and does not crash).
    make_parent_dirs("file.png");
    make_parent_dirs("/file.png");
}

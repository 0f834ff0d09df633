#include <gtest/gtest.h>

#include "services/csv_log.h"
#include "support/harness.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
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

#include "services/csv_log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <new>
#include <thread>

#include "frame/terminal_text.h"

namespace {

// Storage whose object is built at constant initialisation and never torn
// down, so no static destructor can pull it away from a running thread.
template <typename T>
union NeverDestroyed {
    T value;
    constexpr NeverDestroyed() : value() {}
    ~NeverDestroyed() {}
};

// clang 14 cannot evaluate libstdc++'s std::string constructor at compile
// time; there the two objects are built during static initialisation instead.
#if defined(__clang__)
#define LOG_CONSTINIT
#else
#define LOG_CONSTINIT constinit
#endif

LOG_CONSTINIT NeverDestroyed<CsvLog> log_storage;
LOG_CONSTINIT NeverDestroyed<std::mutex> mutex_storage;

std::string header_line(const std::vector<std::string>& extra_columns) {
    std::string header = "timestamp,app,event";
    for (const std::string& column : extra_columns)
        header += "," + column;
    return header;
}

void report_write_error(CsvLog& log, int error_number) {
    if (log.write_error_reported) return;
    log.write_error_reported = true;
    std::string message = log.app + ": cannot write logging file " + shown_safely(log.path) + ": " +
                          std::strerror(error_number) + "\n";
    fputs(message.c_str(), stderr);
}

// Writes all of a text to a descriptor; false with errno set when it cannot.
bool write_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        const ssize_t written = write(fd, p, n);
        if (written > 0) {
            p += written;
            n -= static_cast<size_t>(written);
        } else if (written < 0 && errno == EINTR) {
            continue;
        } else {
            if (written == 0) errno = EIO;
            return false;
        }
    }
    return true;
}

// One whole line, or nothing: written straight to the descriptor (no stdio
// buffer keeps a torn remainder for the next row), and a line that did not
// fit (a full disk, a file-size limit) is cut off again at the end of the
// last whole row. An empty file always gets its header first. The caller
// holds the file lock.
void write_locked(CsvLog& log, const std::string& line) {
    const int fd = fileno(log.file);
    struct stat st;
    const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    const std::string header = header_line(log.extra_columns) + "\n";
    const std::string text = regular && st.st_size == 0 && line != header ? header + line : line;
    errno = 0;
    if (write_all(fd, text.data(), text.size())) return;
    const int error_number = errno ? errno : EIO;
    if (regular && ftruncate(fd, st.st_size) != 0) {
        // The torn row stays; there is nothing else to try.
    }
    report_write_error(log, error_number);
}

// Where a row write waits, for the message when the shutdown row is given
// up: another process's lock, or the write itself.
enum class Blocked { no, in_lock, in_write };
std::atomic<Blocked> row_write_blocked{Blocked::no};

// Another process appending to the same file waits for the lock, so rows of
// two runs never interleave and the end of the file is a whole row's end.
// The kernel lock is held across the write on purpose: released before it,
// another run could find the file emptied and write a second header, or
// have its row cut back by this run's truncate of a torn one. No mutex of
// this process is held here; the lock belongs to the open file, so it
// orders this process against others, and within the process only one
// thread writes a log.
void write_line(CsvLog& log, const std::string& line) {
    const int fd = fileno(log.file);
    row_write_blocked = Blocked::in_lock;
    const bool locked = flock(fd, LOCK_EX) == 0;
    row_write_blocked = Blocked::in_write;
    write_locked(log, line);
    if (locked) flock(fd, LOCK_UN);
    row_write_blocked = Blocked::no;
}

std::string format_row(const CsvLog& log, const std::vector<std::string>& values,
                       const char* event) {
    time_t now = time(nullptr);
    struct tm utc;
    char stamp[32] = "";
    if (gmtime_r(&now, &utc)) strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
    std::string row = std::string(stamp) + "," + log.app + "," + event;
    for (size_t i = 0; i < log.extra_columns.size(); ++i) {
        row += ',';
        if (i < values.size()) row += values[i];
    }
    row += '\n';
    return row;
}

// The first line (without its line ends) of a regular file at path, and
// whether its last byte is not a newline. Only a regular file is read: a
// device such as /dev/full reads as endless zeros and a FIFO or terminal
// would block.
struct FileStart {
    bool has_line = false;
    std::string line;
    bool torn_end = false;
};

FileStart read_file_start(const std::string& path) {
    FileStart start;
    struct stat st;
    FILE* existing =
        stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? fopen(path.c_str(), "r") : nullptr;
    if (!existing) return start;
    // Byte by byte rather than fgets: a NUL inside the line must count as
    // part of it, or "header\0anything" would pass for the header.
    constexpr size_t longest = 4095;
    std::string& line = start.line;
    for (int c; line.size() < longest && (c = getc(existing)) != EOF;) {
        line += static_cast<char>(c);
        if (c == '\n') break;
    }
    if (!line.empty()) {
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
            line.pop_back();
        start.has_line = true;
        if (fseek(existing, -1, SEEK_END) == 0) start.torn_end = fgetc(existing) != '\n';
    }
    fclose(existing);
    return start;
}

std::string refusal(const std::string& path, const std::string& line, const std::string& header) {
    // A foreign file's escape sequences would otherwise reach the user's
    // terminal through the message.
    return "logging file " + shown_safely(path) + " exists with different header '" +
           shown_safely(line) + "', expected '" + header + "'; refusing to append/truncate";
}

// As fopen(path, "a"), except that a FIFO without a reader fails at once
// (ENXIO) instead of holding up the start-up until one comes. Writes block
// as usual once it is open, so a slow reader loses no row.
FILE* open_for_appending(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK, 0666);
    if (fd < 0) return nullptr;
    const int flags = fcntl(fd, F_GETFL);
    FILE* file =
        flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0 ? fdopen(fd, "a") : nullptr;
    if (!file) {
        const int error_number = errno;
        close(fd);
        errno = error_number;
    }
    return file;
}

// How long open waits for another process's lock on the file: a run that
// holds it only for its rows lets go within microseconds, so anything that
// keeps it this long is not about to.
constexpr double lock_wait_s = 5.0;

enum class Lock { taken, unsupported, held };

Lock lock_within(int fd, double seconds) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                          std::chrono::duration<double>(seconds));
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) return Lock::taken;
        if (errno == EINTR) continue;
        // A file system without locks is written without them, as before.
        if (errno != EWOULDBLOCK) return Lock::unsupported;
        if (Clock::now() >= deadline) return Lock::held;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void close_with_shutdown_row(CsvLog& log) {
    if (!log.file || log.closed) return;
    log.write_event({}, "shutdown");
    errno = 0;
    if (fclose(log.file) != 0) report_write_error(log, errno ? errno : EIO);
    log.file = nullptr;
    log.closed = true;
}

}  // namespace

CsvLog& event_log = log_storage.value;
std::mutex& log_mutex = mutex_storage.value;

bool CsvLog::open(const std::string& log_path, const std::string& app_name,
                  const std::vector<std::string>& columns, std::string& error) {
    app = app_name;
    extra_columns = columns;
    path = log_path;
    write_error_reported = false;
    make_parent_dirs(path);

    const std::string header = header_line(extra_columns);
    const FileStart before = read_file_start(path);
    if (before.has_line && before.line != header) {
        error = refusal(path, before.line, header);
        return false;
    }

    file = open_for_appending(path);
    if (!file) {
        error = "cannot open logging file " + shown_safely(path) + ": " + std::strerror(errno);
        return false;
    }
    // The header check and the header write are one step for every process
    // that opens this file: two runs started together write one header.
    const int fd = fileno(file);
    const Lock lock = lock_within(fd, lock_wait_s);
    if (lock == Lock::held) {
        char reason[64];
        snprintf(reason, sizeof reason, "another process has held a lock on it for %g s",
                 lock_wait_s);
        error = "cannot open logging file " + shown_safely(path) + ": " + reason;
        fclose(file);
        file = nullptr;
        return false;
    }
    const bool locked = lock == Lock::taken;
    const FileStart now = read_file_start(path);
    if (now.has_line && now.line != header) {
        error = refusal(path, now.line, header);
        fclose(file);
        file = nullptr;
        return false;
    }
    closed = false;
    if (!now.has_line)
        write_locked(*this, header + "\n");
    else if (now.torn_end)
        // A row cut off when the machine went down must not have the next
        // row glued onto it.
        write_locked(*this, "\n");
    if (locked) flock(fd, LOCK_UN);
    return true;
}

void CsvLog::write_event(const std::vector<std::string>& values, const char* event) {
    if (!file) return;
    write_line(*this, format_row(*this, values, event));
}

CsvLog::~CsvLog() {
    close_with_shutdown_row(*this);
}

namespace {

// The rows of event_log on their way to its writer thread; under log_mutex.
struct RowQueue {
    std::condition_variable changed;  // a row was queued, or the log closed
    std::deque<std::string> rows;
    bool writer_running = false;
    bool closing = false;   // the shutdown row is queued; no row may follow it
    bool given_up = false;  // a stop has stopped waiting for the shutdown row
};

RowQueue& row_queue() {
    // Never destroyed: the writer may still wait on it while the process exits.
    static RowQueue* const queue = new RowQueue;
    return *queue;
}

// The writer takes rows off the queue under log_mutex and writes them
// without it: a file that blocks (a FIFO nobody drains, a hung file
// system, another process's lock) holds up this thread alone, never a stop
// or the exit, and the thread dies with the process.
void write_queued_rows() {
    RowQueue& queue = row_queue();
    std::unique_lock<std::mutex> lock(log_mutex);
    for (;;) {
        queue.changed.wait(lock, [&] { return !queue.rows.empty(); });
        const std::string row = std::move(queue.rows.front());
        queue.rows.pop_front();
        const bool last = queue.closing && queue.rows.empty();
        lock.unlock();
        write_line(event_log, row);
        if (last) {
            errno = 0;
            if (fclose(event_log.file) != 0) report_write_error(event_log, errno ? errno : EIO);
        }
        lock.lock();
        if (last) {
            event_log.file = nullptr;
            event_log.closed = true;
            queue.changed.notify_all();
            return;
        }
    }
}

void report_shutdown_row_given_up(Blocked blocked) {
    char why[96];
    snprintf(why, sizeof why,
             blocked == Blocked::in_lock ? "another process has held a lock on it for %g s"
                                         : "a write to it has not returned for %g s",
             shutdown_row_wait_s);
    const std::string message = event_log.app + ": cannot write logging file " +
                                shown_safely(event_log.path) + ": " + why +
                                "; the shutdown row is given up\n";
    fputs(message.c_str(), stderr);
}

}  // namespace

void start_log_writer() {
    std::thread(write_queued_rows).detach();
    std::lock_guard<std::mutex> lock(log_mutex);
    row_queue().writer_running = true;
}

void post_log_row(const std::vector<std::string>& values, const char* event) {
    RowQueue& queue = row_queue();
    std::lock_guard<std::mutex> lock(log_mutex);
    // Without the writer the caller is the only thread that writes the log.
    if (!queue.writer_running) return event_log.write_event(values, event);
    // A row still waiting means the file is behind: this one is skipped, as
    // rows missed while the process was stopped are, and never piles up.
    if (!event_log.file || queue.closing || !queue.rows.empty()) return;
    queue.rows.push_back(format_row(event_log, values, event));
    queue.changed.notify_all();
}

void log_shutdown_at_exit() {
    RowQueue& queue = row_queue();
    std::unique_lock<std::mutex> lock(log_mutex);
    if (!queue.writer_running) return close_with_shutdown_row(event_log);
    if (!queue.closing) {
        if (!event_log.file) return;
        queue.rows.push_back(format_row(event_log, {}, "shutdown"));
        queue.closing = true;
        queue.changed.notify_all();
    }
    // A second caller (the stop thread while exit() runs) waits for the same
    // row; once one has given up, the rest do not wait again.
    if (queue.given_up) return;
    const auto wait = std::chrono::duration<double>(shutdown_row_wait_s);
    if (queue.changed.wait_for(lock, wait, [] { return event_log.closed; })) return;
    queue.given_up = true;
    const Blocked blocked = row_write_blocked;
    lock.unlock();
    report_shutdown_row_given_up(blocked);
}

void make_parent_dirs(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return;
    const std::string parents = path.substr(0, slash);
    std::string prefix;
    for (size_t i = 0; i <= parents.size(); ++i) {
        if (i == parents.size() || parents[i] == '/') {
            if (!prefix.empty() && prefix != ".") mkdir(prefix.c_str(), 0777);
            prefix += '/';
        } else {
            prefix += parents[i];
        }
    }
}

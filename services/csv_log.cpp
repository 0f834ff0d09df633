#include "services/csv_log.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>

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
    std::string message = log.app + ": cannot write logging file " + log.path + ": " +
                          std::strerror(error_number) + "\n";
    fputs(message.c_str(), stderr);
}

// One whole line in one write, flushed at once so a killed process leaves
// only complete rows behind.
void write_line(CsvLog& log, const std::string& line) {
    errno = 0;
    bool ok = fwrite(line.data(), 1, line.size(), log.file) == line.size();
    if (fflush(log.file) != 0) ok = false;
    if (!ok) {
        report_write_error(log, errno ? errno : EIO);
        clearerr(log.file);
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
    bool header_present = false;
    bool last_row_torn = false;
    // Only a regular file has a first line to check: a device such as
    // /dev/full reads as endless zeros and a FIFO or terminal would block.
    struct stat st;
    FILE* existing =
        stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? fopen(path.c_str(), "r") : nullptr;
    if (existing) {
        char line[4096];
        if (fgets(line, sizeof line, existing)) {
            size_t n = strlen(line);
            while (n > 0 && (line[n - 1] == '\r' || line[n - 1] == '\n'))
                line[--n] = '\0';
            if (header != line) {
                error = "logging file " + path + " exists with different header '" + line +
                        "', expected '" + header + "'; refusing to append/truncate";
                fclose(existing);
                return false;
            }
            header_present = true;
            // A row cut off when the machine went down must not have the
            // next row glued onto it.
            if (fseek(existing, -1, SEEK_END) == 0) last_row_torn = fgetc(existing) != '\n';
        }
        fclose(existing);
    }

    file = fopen(path.c_str(), "a");
    if (!file) {
        error = "cannot open logging file " + path + ": " + std::strerror(errno);
        return false;
    }
    closed = false;
    if (!header_present)
        write_line(*this, header + "\n");
    else if (last_row_torn)
        write_line(*this, "\n");
    return true;
}

void CsvLog::write_event(const std::vector<std::string>& values, const char* event) {
    if (!file) return;
    time_t now = time(nullptr);
    struct tm utc;
    char stamp[32] = "";
    if (gmtime_r(&now, &utc)) strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
    std::string row = std::string(stamp) + "," + app + "," + event;
    for (size_t i = 0; i < extra_columns.size(); ++i) {
        row += ',';
        if (i < values.size()) row += values[i];
    }
    row += '\n';
    write_line(*this, row);
}

CsvLog::~CsvLog() {
    close_with_shutdown_row(*this);
}

void log_shutdown_at_exit() {
    std::lock_guard<std::mutex> lock(log_mutex);
    close_with_shutdown_row(event_log);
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

#include "readers/tcp_causes.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

const TcpCause tcp_causes[tcp_cause_count] = {
    {"TCPFastRetrans", "fast retransmits",
     "resent at once because duplicate or selective ACKs showed the segment lost"},
    {"TCPTimeouts", "timeouts", "resent because the retransmission timer ran out"},
    {"TCPLossProbes", "tail-loss probes",
     "the last segment sent again when the end of a flight went unacknowledged"},
    {"TCPSynRetrans", "SYN retransmits",
     "a SYN or SYN-ACK sent again: the handshake had no answer"},
    {"TCPSlowStartRetrans", "slow-start retransmits",
     "resent in slow start, after a timeout shrank the window"},
    {"TCPLostRetransmit", "retransmits lost again", "a retransmitted segment was lost as well"},
    {"TCPSpuriousRtxHostQueues", "retransmits of segments still queued on this host",
     "a resend held back: the first copy had not yet left this host's queues"},
    {"TCPRetransFail", "retransmits that failed",
     "the kernel could not send a retransmission (no memory, a full queue, no route)"},
};

namespace {

// The header line of a current kernel is about 2,200 bytes; this leaves room
// for years of new counters and still bounds what one line may cost.
constexpr size_t line_size = 16384;
constexpr size_t file_size = 256 * 1024;
// /proc/net/netstat has six lines; a stream that goes on and on is not it.
constexpr int max_lines = 256;

const char label[] = "TcpExt:";
constexpr size_t label_size = sizeof label - 1;

enum class Line { Read, End, TooLong };

// One line into `line`, without its newline. Read a byte at a time, as fgets
// cannot say where a line with a NUL byte ends.
Line next_line(FILE* in, char* line, size_t& length) {
    length = 0;
    int c = getc_unlocked(in);
    if (c == EOF) return Line::End;
    for (; c != EOF && c != '\n'; c = getc_unlocked(in)) {
        if (length == line_size - 1) return Line::TooLong;
        line[length++] = static_cast<char>(c);
    }
    line[length] = '\0';
    return Line::Read;
}

bool is_tcpext(const char* line) {
    return std::strncmp(line, label, label_size) == 0;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// Walks the blank-separated tokens after the label.
struct Cursor {
    const char* line;
    size_t length;
    size_t at = label_size;

    bool next(const char*& token, size_t& n) {
        while (at < length && is_blank(line[at]))
            ++at;
        if (at == length) return false;
        const size_t start = at;
        while (at < length && !is_blank(line[at]))
            ++at;
        token = line + start;
        n = at - start;
        return true;
    }
};

// A decimal of 1 to 20 digits that fits 64 bits.
bool to_u64(const char* s, size_t n, uint64_t& value, bool& too_big) {
    too_big = false;
    if (n == 0) return false;
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        const uint64_t digit = static_cast<uint64_t>(s[i] - '0');
        if (v > (UINT64_MAX - digit) / 10) {
            too_big = true;
            return false;
        }
        v = v * 10 + digit;
    }
    value = v;
    return true;
}

}  // namespace

bool parse_tcp_causes(FILE* in, TcpCauseReading& out, std::string& error) {
    if (!in) {
        error = "no netstat stream";
        return false;
    }
    char names[line_size], values[line_size];
    size_t names_length = 0, values_length = 0;
    for (int n = 1;; ++n) {
        if (n > max_lines) {
            error = "no TcpExt lines in the first " + std::to_string(max_lines) + " lines";
            return false;
        }
        const Line got = next_line(in, names, names_length);
        if (got == Line::End) {
            error = "no TcpExt lines";
            return false;
        }
        if (got == Line::TooLong) {
            error = "line " + std::to_string(n) + " is longer than " +
                    std::to_string(line_size - 1) + " bytes";
            return false;
        }
        if (!is_tcpext(names)) continue;
        const Line got_values = next_line(in, values, values_length);
        if (got_values == Line::TooLong) {
            error = "TcpExt value line is longer than " + std::to_string(line_size - 1) + " bytes";
            return false;
        }
        if (got_values == Line::End || !is_tcpext(values)) {
            error = "TcpExt names line without its value line";
            return false;
        }
        break;
    }

    int name_count = 0, value_count = 0;
    const char* token = nullptr;
    size_t token_length = 0;
    for (Cursor at{names, names_length}; at.next(token, token_length);)
        ++name_count;
    for (Cursor at{values, values_length}; at.next(token, token_length);)
        ++value_count;
    if (name_count == 0) {
        error = "TcpExt lines without fields";
        return false;
    }
    if (name_count != value_count) {
        error = "TcpExt has " + std::to_string(name_count) + " names but " +
                std::to_string(value_count) + " values";
        return false;
    }

    // Only the wanted values are converted: an odd counter the window does not
    // show should not blank the ones it does.
    TcpCauseReading reading;
    Cursor name_at{names, names_length}, value_at{values, values_length};
    const char *name = nullptr, *value = nullptr;
    size_t name_length = 0, value_length = 0;
    while (name_at.next(name, name_length) && value_at.next(value, value_length)) {
        for (int c = 0; c < tcp_cause_count; ++c) {
            const char* field = tcp_causes[c].field;
            if (reading.present[c] || std::strlen(field) != name_length ||
                std::memcmp(field, name, name_length) != 0)
                continue;
            bool too_big = false;
            if (!to_u64(value, value_length, reading.value[c], too_big)) {
                error = std::string("TcpExt ") + field +
                        (too_big ? " does not fit 64 bits" : " is not a number");
                return false;
            }
            reading.present[c] = true;
        }
    }
    out = reading;
    return true;
}

bool read_tcp_causes(TcpCauseReading& out, std::string& error, const char* path) {
    // Kept open between samples: opening costs about as much as reading
    // (measured: 125 us against 60), and a read from offset 0 makes the file
    // anew. Non-blocking, so a FIFO put in its place cannot hold the open.
    // Closed when its thread ends: a thread per open window must not leave
    // a descriptor behind each time.
    struct OpenFile {
        int fd = -1;
        ~OpenFile() {
            if (fd >= 0) close(fd);
        }
    };
    static thread_local OpenFile file;
    int& fd = file.fd;
    static thread_local std::string open_path;
    if (fd >= 0 && open_path != path) {
        close(fd);
        fd = -1;
    }
    if (fd < 0) {
        fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) {
            error = std::string("cannot open ") + path + ": " + std::strerror(errno);
            return false;
        }
        open_path = path;
    }
    // The file is about 4 KiB; what is past this bound is not read, so an
    // endless file costs no more than a long one.
    static thread_local std::vector<char> text(file_size);
    size_t size = 0;
    while (size < file_size) {
        const ssize_t n = pread(fd, text.data() + size, file_size - size, static_cast<off_t>(size));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = std::string("cannot read ") + path + ": " + std::strerror(errno);
            close(fd);
            fd = -1;
            return false;
        }
        if (n == 0) break;
        size += static_cast<size_t>(n);
    }
    FILE* in = size > 0 ? fmemopen(text.data(), size, "r") : nullptr;
    if (!in) {
        error = std::string(path) + ": no TcpExt lines";
        return false;
    }
    const bool ok = parse_tcp_causes(in, out, error);
    if (!ok) error = std::string(path) + ": " + error;
    std::fclose(in);
    return ok;
}

void track_tcp_causes(TcpCauseTracker& t, const TcpCauseReading& reading, double now) {
    t.last_seconds = t.started ? now - t.previous_time : 0;
    for (int c = 0; c < tcp_cause_count; ++c) {
        t.last[c] = 0;
        t.present[c] = reading.present[c];
        if (!t.started || !reading.present[c] || !t.previous.present[c]) continue;
        const uint64_t before = t.previous.value[c], now_value = reading.value[c];
        if (now_value < before) continue;
        t.last[c] = now_value - before;
        t.total[c] += t.last[c];
    }
    t.previous = reading;
    t.previous_time = now;
    t.started = true;
}

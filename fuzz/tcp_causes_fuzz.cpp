// TcpExt reader: any bytes give a reading, or a one-line reason with the
// reading untouched; a reading tracked against itself counts nothing.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "readers/tcp_causes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    FILE* in = fmemopen(const_cast<uint8_t*>(data), size, "r");
    if (!in) return 0;
    TcpCauseReading r;
    for (int c = 0; c < tcp_cause_count; ++c)
        r.value[c] = 0x5eed;
    std::string error;
    const bool ok = parse_tcp_causes(in, r, error);
    fclose(in);
    if (!ok) {
        if (error.empty() || error.find('\n') != std::string::npos) abort();
        for (int c = 0; c < tcp_cause_count; ++c)
            if (r.present[c] || r.value[c] != 0x5eed) abort();
        return 0;
    }
    TcpCauseTracker t;
    track_tcp_causes(t, r, 1.0);
    track_tcp_causes(t, r, 2.0);
    for (int c = 0; c < tcp_cause_count; ++c) {
        if (t.last[c] != 0 || t.total[c] != 0) abort();
        if (!r.present[c] && r.value[c] != 0) abort();
    }
    return 0;
}

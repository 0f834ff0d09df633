// The header check of an existing log: whatever the file holds, open either
// refuses it untouched or appends after every byte that was there.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "services/csv_log.h"

static std::string slurp(const std::string& path) {
    std::string s;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        s.append(buf, n);
    fclose(f);
    return s;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = "/tmp/segwatch-fuzz-" + std::to_string(getpid()) + ".csv";
    const std::string before(reinterpret_cast<const char*>(data), size);
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return 0;
    fwrite(data, 1, size, f);
    fclose(f);
    bool opened;
    {
        CsvLog log;
        std::string error;
        opened = log.open(path, "segwatch", {"rx_bytes", "tx_bytes"}, error);
        if (!opened && error.empty()) abort();
    }
    const std::string after = slurp(path);
    if (opened ? after.compare(0, before.size(), before) != 0 : after != before) abort();
    unlink(path.c_str());
    return 0;
}

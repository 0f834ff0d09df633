// /proc/net/dev reader: always two plain decimal numbers.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/counters.h"

static bool plain_decimal(const std::string& s) {
    // Twenty digits are enough for the largest 64-bit count, 18446744073709551615.
    if (s.empty() || s.size() > 20) return false;
    // A lone "0" passes, while "007" fails.
    if (s.size() > 1 && s[0] == '0') return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // Mode "r" only reads the buffer, so casting away const changes nothing in the input.
    FILE* in = fmemopen(const_cast<uint8_t*>(data), size, "r");
    if (!in) return 0;
    auto totals = read_dev_totals(in);
    fclose(in);
    if (totals.size() != 2 || !plain_decimal(totals[0]) || !plain_decimal(totals[1])) abort();
    return 0;
}

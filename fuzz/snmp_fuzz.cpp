// /proc/net/snmp reader: any bytes give 0 with the three values, or -1 with
// the outputs untouched.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "app/counters.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    FILE* in = fmemopen(const_cast<uint8_t*>(data), size, "r");
    if (!in) return 0;
    const uint64_t untouched = 0x5eed5eed5eed5eedULL;
    uint64_t out = untouched, retrans = untouched, estab = untouched;
    int r = read_tcp_snmp(in, out, retrans, estab);
    fclose(in);
    if (r != 0 && r != -1) abort();
    if (r == -1 && (out != untouched || retrans != untouched || estab != untouched)) abort();
    return 0;
}

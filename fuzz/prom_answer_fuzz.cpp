// Prometheus answers: any bytes read or are refused with one known reason,
// never an exception, and what is read has the shape its type promises.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "readers/prometheus_answer.h"

namespace {

bool starts(const std::string& s, const char* prefix) {
    return s.rfind(prefix, 0) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The first byte picks the status the body came with.
    const long statuses[] = {200, 400, 422, 503, 502, 302};
    const long status = size == 0 ? 200 : statuses[data[0] % 6];
    const std::string_view body =
        size == 0 ? std::string_view{}
                  : std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1);
    PromAnswer answer;
    std::string reason;
    if (!read_prom_answer(body, status, answer, reason)) {
        if (!answer.series.empty() || !answer.result_type.empty()) abort();
        if (!starts(reason, "Prometheus said ") && !starts(reason, "HTTP ") &&
            reason != "the answer is not JSON" &&
            !starts(reason, "the answer is not of the expected shape ("))
            abort();
        return 0;
    }
    if (status != 200 || !reason.empty()) abort();
    const bool matrix = answer.result_type == "matrix";
    if (!matrix && answer.result_type != "vector" && answer.result_type != "scalar") abort();
    if (answer.result_type == "scalar" && answer.series.size() != 1) abort();
    for (const PromSeries& s : answer.series)
        if (!matrix && s.samples.size() != 1) abort();
    return 0;
}

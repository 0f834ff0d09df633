// Answers of Prometheus's HTTP API (/api/v1/query and /api/v1/query_range),
// read from their bodies: `{"status", "data": {"resultType", "result"}}`,
// vectors with "value": [t, "v"], matrices with "values": [[t, "v"], ...],
// errors with "errorType" and "error". A buffer in, a result or a one-line
// reason out; no exception leaves the reader, whatever the bytes.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

struct PromSample {
    double t = 0;  // seconds since the epoch
    double v = 0;  // NaN and the infinities as Prometheus writes them
};

struct PromSeries {
    std::map<std::string, std::string> labels;  // the metric's labels, __name__ included
    std::vector<PromSample> samples;            // one for a vector, oldest first for a matrix
};

struct PromAnswer {
    std::string result_type;  // "vector", "matrix" or "scalar"
    std::vector<PromSeries> series;
};

// Larger than any answer the program asks for (1,000 hosts' series, a week
// of one host at 1,000 points); a bigger body is refused unread.
constexpr size_t prom_answer_limit = 64 * 1024 * 1024;

// The body of an HTTP answer with its status. False with a one-line reason:
// "Prometheus said <errorType>: <error>" (HTTP 400, 422, 503 and others that
// carry an error body), "HTTP <status>" for an error without one, "the answer
// is not JSON", "the answer is not of the expected shape (<what>)". Label
// values and texts from the server are kept as bytes; who shows them quotes
// them.
bool read_prom_answer(std::string_view body, long http_status, PromAnswer& out,
                      std::string& reason);

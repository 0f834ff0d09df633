/*
 * Turns the body of a Prometheus HTTP reply into labelled series of samples, or into one line that
 * says why it could not. read_prom_answer parses the body into a JSON tree, sorts out errors
 * first, then hands the result to series_of, which takes labels through labels_of and numbers
 * through sample_of. The helpers pass pointers into that tree, while labels and numbers are copied
 * into the answer, so the answer does not depend on the tree once the call is over.
 */
#include "readers/prometheus_answer.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>

namespace {

using json = nlohmann::json;

// A server's own text in a reason: kept as bytes, but no longer than a line
// of a window can show.
constexpr size_t server_text_limit = 512;

// The limit counts bytes, not characters, so a cut may fall inside a UTF-8 sequence. A text of 600
// bytes comes out as 515: the first 512 and three dots.
std::string clipped(const std::string& text) {
    if (text.size() <= server_text_limit) return text;
    return text.substr(0, server_text_limit) + "...";
}

// The pointer refers into `object` and lives only as long as it does. Null stands for both "not an
// object" and "no such name", so callers can ask without checking the type first.
const json* member(const json& object, const char* name) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

const std::string* string_member(const json& object, const char* name) {
    const json* m = member(object, name);
    return m ? m->get_ptr<const json::string_t*>() : nullptr;
}

// A time may come as 1700000000 or as 1700000000.123, and the JSON library stores the two as
// different types; both end up as a double.
bool number_of(const json& j, double& out) {
    if (const auto* f = j.get_ptr<const json::number_float_t*>()) {
        out = *f;
    } else if (const auto* i = j.get_ptr<const json::number_integer_t*>()) {
        out = static_cast<double>(*i);
    } else if (const auto* u = j.get_ptr<const json::number_unsigned_t*>()) {
        out = static_cast<double>(*u);
    } else {
        return false;
    }
    return std::isfinite(out);
}

// Prometheus writes sample values as Go's strconv does: decimals, "NaN",
// "+Inf" and "-Inf".
bool value_of(const std::string& text, double& out) {
    if (text == "NaN") {
        out = std::numeric_limits<double>::quiet_NaN();
        return true;
    }
    if (text == "+Inf" || text == "-Inf") {
        out = text[0] == '+' ? std::numeric_limits<double>::infinity()
                             : -std::numeric_limits<double>::infinity();
        return true;
    }
    const char* first = text.data();
    const char* last = first + text.size();
    // std::from_chars takes a leading minus but not a plus, so the plus is stepped over by hand.
    if (first != last && *first == '+') ++first;
    const auto [end, error] = std::from_chars(first, last, out, std::chars_format::general);
    // The whole text must be used up: "1.5x" stops before the x and fails. from_chars also reads
    // spellings such as "inf" and "nan"; the isfinite test turns them away, so only the exact
    // forms matched above give such values.
    return error == std::errc() && end == last && first != last && std::isfinite(out);
}

// [t, "v"]
bool sample_of(const json& pair, PromSample& out) {
    // The size is checked before the elements are read, because indexing a constant JSON array
    // past its end is undefined.
    if (!pair.is_array() || pair.size() != 2) return false;
    const std::string* v = pair[1].get_ptr<const json::string_t*>();
    return number_of(pair[0], out.t) && v && value_of(*v, out.v);
}

// Returns false so that a caller can set the reason and give up in one statement.
bool shape(std::string& reason, const std::string& what) {
    reason = "the answer is not of the expected shape (" + what + ")";
    return false;
}

bool labels_of(const json& series, PromSeries& out, std::string& reason) {
    const json* metric = member(series, "metric");
    if (!metric) return true;  // an aggregate without labels may leave it out
    if (!metric->is_object()) return shape(reason, "a series' metric is not an object");
    for (const auto& [name, value] : metric->items()) {
        const std::string* text = value.get_ptr<const json::string_t*>();
        if (!text) return shape(reason, "the label " + clipped(name) + " is not a string");
        out.labels.emplace(name, *text);
    }
    return true;
}

// `matrix` chooses between a list of samples under "values" and a single one under "value". On
// failure the series read before the bad one are still in `out`; the caller clears them.
bool series_of(const json& result, bool matrix, PromAnswer& out, std::string& reason) {
    if (!result.is_array()) return shape(reason, "the result is not a list");
    out.series.reserve(result.size());
    for (const json& item : result) {
        if (!item.is_object()) return shape(reason, "a series is not an object");
        PromSeries series;
        if (!labels_of(item, series, reason)) return false;
        if (matrix) {
            const json* values = member(item, "values");
            if (!values || !values->is_array()) return shape(reason, "a series without \"values\"");
            series.samples.reserve(values->size());
            for (const json& pair : *values) {
                PromSample s;
                if (!sample_of(pair, s)) return shape(reason, "a sample is not [time, \"value\"]");
                series.samples.push_back(s);
            }
        } else {
            const json* value = member(item, "value");
            PromSample s;
            if (!value) return shape(reason, "a series without \"value\"");
            if (!sample_of(*value, s)) return shape(reason, "a sample is not [time, \"value\"]");
            series.samples.push_back(s);
        }
        out.series.push_back(std::move(series));
    }
    return true;
}

}  // namespace

bool read_prom_answer(std::string_view body, long http_status, PromAnswer& out,
                      std::string& reason) {
    out = PromAnswer{};
    const bool ok_status = http_status >= 200 && http_status < 300;
    const std::string http = "HTTP " + std::to_string(http_status);
    // Checked before parsing, since the JSON tree takes memory on top of the body itself.
    if (body.size() > prom_answer_limit) {
        reason = ok_status ? "the answer is larger than " +
                                 std::to_string(prom_answer_limit / (1024 * 1024)) + " MiB"
                           : http;
        return false;
    }
    // The last argument turns parse exceptions off: bad input gives a discarded value, tested
    // next, instead of a throw.
    const json doc = json::parse(body.begin(), body.end(), nullptr, false);
    if (doc.is_discarded()) {
        // A proxy's HTML page or a cut answer: the status says more than the
        // bytes.
        reason = ok_status ? "the answer is not JSON" : http;
        return false;
    }
    const std::string* status = string_member(doc, "status");
    // Looked at before the HTTP status, because an error body says more than the number: a 400
    // with errorType "bad_data" becomes "Prometheus said bad_data: ..." and not "HTTP 400". An
    // error status with neither text goes on to the checks below.
    if (status && *status == "error") {
        const std::string* type = string_member(doc, "errorType");
        const std::string* error = string_member(doc, "error");
        if (type || error) {
            reason = "Prometheus said " + clipped(type ? *type : std::string("error")) + ": " +
                     clipped(error ? *error : std::string());
            return false;
        }
    }
    // A body that parsed well does not make up for a status outside 200 to 299.
    if (!ok_status) {
        reason = http;
        return false;
    }
    if (!doc.is_object()) return shape(reason, "not an object");
    if (!status) return shape(reason, "no \"status\"");
    if (*status != "success") return shape(reason, "status " + clipped(*status));
    const json* data = member(doc, "data");
    if (!data || !data->is_object()) return shape(reason, "no \"data\"");
    const std::string* type = string_member(*data, "resultType");
    const json* result = member(*data, "result");
    if (!type) return shape(reason, "no \"resultType\"");
    if (!result) return shape(reason, "no \"result\"");
    bool ok = false;
    if (*type == "vector" || *type == "matrix") {
        ok = series_of(*result, *type == "matrix", out, reason);
    } else if (*type == "scalar") {
        PromSample s;
        ok = sample_of(*result, s) || shape(reason, "a scalar is not [time, \"value\"]");
        // A scalar has no metric, so it becomes one series with no labels and one sample, and
        // callers can walk `series` the same way for all three result types.
        if (ok) out.series.push_back(PromSeries{{}, {s}});
    } else {
        return shape(reason, "resultType " + clipped(*type));
    }
    if (!ok) {
        out.series.clear();
        return false;
    }
    // Set last, so a failed read leaves both the type and the series empty.
    out.result_type = *type;
    return true;
}

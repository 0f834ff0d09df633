/*
 * Tests the reader that turns the body and HTTP status of a Prometheus query into series of
 * samples, or into a one-line reason. Recorded answers cover what a real server sends, and short
 * bodies written in place cover the ways an answer can be malformed. All of them go through one
 * helper that fills the answer with old contents first, so each case also shows that nothing of
 * them is left. Further tests look at exact values, times and labels, and at the bounds on size,
 * message length and nesting.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "readers/prometheus_answer.h"

namespace {

// Answers of Debian's prometheus, recorded by fixtures/prometheus/record.
std::string fixture(const std::string& name) {
    // The recorded answers lie beside this source, so the path is built from the source's own path
    // as given to the compiler, not from a fixed directory.
    std::string here = __FILE__;
    // Binary mode hands the bytes over unchanged.
    std::ifstream in(here.substr(0, here.rfind('/')) + "/fixtures/prometheus/" + name,
                     std::ios::binary);
    EXPECT_TRUE(in) << name;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Everything one call gives back, so that a test can check the result, the answer and the reason
// together.
struct Read {
    bool ok = false;
    PromAnswer answer;
    std::string reason;
};

// The three blank series put in here would upset the checks below: refusals expect no series, and
// the empty result expects a count of 0.
Read read(const std::string& body, long status) {
    Read r;
    r.answer.series.resize(3);  // stale contents must not survive
    r.ok = read_prom_answer(body, status, r.answer, r.reason);
    return r;
}

const std::string vector_body = fixture("vector");
// Ends in an open parenthesis; each case adds its detail and the closing one.
const std::string shape = "the answer is not of the expected shape (";

// One body with its HTTP status, and either the exact reason for refusing it or what the answer
// holds. The last three fields have defaults, so a refused case leaves them out.
struct AnswerCase {
    const char* name;
    std::string body;
    long status;
    std::string reason;  // empty: read
    const char* type = "";
    size_t series = 0;
    const char* instance = "";  // of the first series; "" when it has none
};

// Every answer reads, or is refused with its one-line reason and nothing
// of it kept.
TEST(PromAnswer, ReadsRecordedAnswersAndSaysWhyNot) {
    // Half of a good body breaks off inside the JSON, as when a connection drops.
    const std::string truncated = vector_body.substr(0, vector_body.size() / 2);
    const AnswerCase cases[] = {
        {"vector", vector_body, 200, "", "vector", 1, "127.0.0.1:39100"},
        {"vector of three names", fixture("vector_names"), 200, "", "vector", 3, "127.0.0.1:39100"},
        {"matrix", fixture("matrix"), 200, "", "matrix", 1, "127.0.0.1:39100"},
        {"scalar", fixture("scalar"), 200, "", "scalar", 1, ""},
        {"no labels", fixture("no_labels"), 200, "", "vector", 1, ""},
        {"empty result", fixture("empty"), 200, "", "vector", 0, ""},
        {"1,000 hosts", fixture("fleet_1000"), 200, "", "vector", 1000, "host-0001:9100"},
        {"bad query: HTTP 400", fixture("error_400"), 400,
         "Prometheus said bad_data: invalid parameter \"query\": 1:35: parse error: missing unit "
         "character in duration"},
        {"too many points: HTTP 400", fixture("error_400_range"), 400,
         "Prometheus said bad_data: exceeded maximum resolution of 11,000 points per timeseries. "
         "Try decreasing the query resolution (?step=XX)"},
        {"execution: HTTP 422", fixture("error_422"), 422,
         "Prometheus said execution: vector cannot contain metrics with the same labelset"},
        {"time-out: HTTP 503", fixture("error_503"), 503,
         "Prometheus said timeout: query timed out in query queue"},
        {"an error body at HTTP 200", fixture("error_422"), 200,
         "Prometheus said execution: vector cannot contain metrics with the same labelset"},
        {"a proxy's HTML page", fixture("proxy_502.html"), 502, "HTTP 502"},
        {"an HTML page at HTTP 200", fixture("proxy_502.html"), 200, "the answer is not JSON"},
        {"a JSON error without errorType", "{\"status\":\"error\"}", 500, "HTTP 500"},
        {"a success body at HTTP 404", vector_body, 404, "HTTP 404"},
        {"a redirect", "", 302, "HTTP 302"},
        {"truncated", truncated, 200, "the answer is not JSON"},
        {"empty body", "", 200, "the answer is not JSON"},
        {"not JSON", "Service Unavailable\n", 200, "the answer is not JSON"},
        {"invalid UTF-8 in a string",
         "{\"status\":\"success\",\"data\":{\"resultType\":\"vector\",\"result\":[{\"metric\":{"
         "\"instance\":\"\xff\"},\"value\":[1,\"1\"]}]}}",
         200, "the answer is not JSON"},
        {"a list, not an object", "[1,2]", 200, shape + "not an object)"},
        {"no status", "{\"data\":{}}", 200, shape + "no \"status\")"},
        {"a status that is a number", "{\"status\":1}", 200, shape + "no \"status\")"},
        {"an unknown status", "{\"status\":\"odd\"}", 200, shape + "status odd)"},
        {"no data", "{\"status\":\"success\"}", 200, shape + "no \"data\")"},
        {"no resultType", "{\"status\":\"success\",\"data\":{\"result\":[]}}", 200,
         shape + "no \"resultType\")"},
        {"no result", "{\"status\":\"success\",\"data\":{\"resultType\":\"vector\"}}", 200,
         shape + "no \"result\")"},
        {"a string result",
         "{\"status\":\"success\",\"data\":{\"resultType\":\"string\",\"result\":[1,\"a\"]}}", 200,
         shape + "resultType string)"},
        {"a result that is an object",
         "{\"status\":\"success\",\"data\":{\"resultType\":\"vector\",\"result\":{}}}", 200,
         shape + "the result is not a list)"},
        {"a series that is a number",
         "{\"status\":\"success\",\"data\":{\"resultType\":\"vector\",\"result\":[1]}}", 200,
         shape + "a series is not an object)"},
        {"a label value that is a number",
         "{\"status\":\"success\",\"data\":{\"resultType\":\"vector\",\"result\":[{\"metric\":{"
         "\"instance\":5},\"value\":[1,\"1\"]}]}}",
         200, shape + "the label instance is not a string)"},
        {"a metric that is a list",
         "{\"status\":\"success\",\"data\":{\"resultType\":\"vector\",\"result\":[{\"metric\":[],"
         "\"value\":[1,\"1\"]}]}}",
         200, shape + "a series' metric is not an object)"},
        {"a value that is a number",
         "{\"status\":\"success\",\"data\":{\"resultType\":\"vector\",\"result\":[{\"value\":[1,"
         "2]}]}}",
         200, shape + "a sample is not [time, \"value\"])"},
        {"a time that is a string",
         "{\"status\":\"success\",\"data\":{\"resultType\":\"vector\",\"result\":[{\"value\":["
         "\"1\",\"2\"]}]}}",
         200, shape + "a sample is not [time, \"value\"])"},
        {"a value that is no number",
         "{\"status\":\"success\",\"data\":{\"resultType\":\"vector\",\"result\":[{\"value\":[1,"
         "\"2x\"]}]}}",
         200, shape + "a sample is not [time, \"value\"])"},
        {"a value beyond a double",
         "{\"status\":\"success\",\"data\":{\"resultType\":\"vector\",\"result\":[{\"value\":[1,"
         "\"1e999\"]}]}}",
         200, shape + "a sample is not [time, \"value\"])"},
        {"a sample of three",
         "{\"status\":\"success\",\"data\":{\"resultType\":\"vector\",\"result\":[{\"value\":[1,"
         "\"2\",3]}]}}",
         200, shape + "a sample is not [time, \"value\"])"},
        {"a vector series without value",
         "{\"status\":\"success\",\"data\":{\"resultType\":\"vector\",\"result\":[{\"values\":[["
         "1,\"2\"]]}]}}",
         200, shape + "a series without \"value\")"},
        {"a matrix series without values",
         "{\"status\":\"success\",\"data\":{\"resultType\":\"matrix\",\"result\":[{\"value\":[1,"
         "\"2\"]}]}}",
         200, shape + "a series without \"values\")"},
        {"a matrix with a bad sample late",
         "{\"status\":\"success\",\"data\":{\"resultType\":\"matrix\",\"result\":[{\"values\":[["
         "1,\"2\"],[2,null]]}]}}",
         200, shape + "a sample is not [time, \"value\"])"},
        {"a bad scalar",
         "{\"status\":\"success\",\"data\":{\"resultType\":\"scalar\",\"result\":[1]}}", 200,
         shape + "a scalar is not [time, \"value\"])"},
    };
    // The order of the checks shows in the cases. An error told in Prometheus's own form is quoted
    // whatever the status, even 200. Failing that, a status such as 302, 404 or 502 is the reason,
    // even over a well-formed success body. Only at status 200 is the body itself blamed, first
    // for not being JSON and then for its shape.
    for (const AnswerCase& c : cases) {
        const Read r = read(c.body, c.status);
        EXPECT_EQ(r.ok, c.reason.empty()) << c.name;
        // An accepted answer must leave the reason empty.
        EXPECT_EQ(r.reason, c.reason) << c.name;
        if (!r.ok) {
            // Holds for the matrix whose second sample is bad as well: the good sample read before
            // it must be dropped too.
            EXPECT_TRUE(r.answer.series.empty()) << c.name;
            continue;
        }
        EXPECT_EQ(r.answer.result_type, c.type) << c.name;
        // Stops the test on a wrong count, since the code below takes the first series.
        ASSERT_EQ(r.answer.series.size(), c.series) << c.name;
        if (c.series == 0) continue;
        const auto& labels = r.answer.series[0].labels;
        // Scalars and label-free results have no such label, so it is searched for and its absence
        // counts as an empty string.
        const auto instance = labels.find("instance");
        EXPECT_EQ(instance == labels.end() ? "" : instance->second, c.instance) << c.name;
    }
}

// Values are strings, NaN and the infinities among them; times are numbers.
TEST(PromAnswer, KeepsValuesTimesAndLabels) {
    Read r = read(vector_body, 200);
    ASSERT_TRUE(r.ok) << r.reason;
    // A reference into r, good only until r is assigned the next answer below.
    const PromSeries& one = r.answer.series.at(0);
    ASSERT_EQ(one.samples.size(), 1u);
    // The expected numbers here come from the recorded files, so recording those anew means
    // changing them too. The time keeps its fraction of a second.
    EXPECT_DOUBLE_EQ(one.samples[0].t, 1799008585.426);
    EXPECT_DOUBLE_EQ(one.samples[0].v, 824.2222222222223);
    EXPECT_EQ(one.labels, (std::map<std::string, std::string>{{"instance", "127.0.0.1:39100"},
                                                              {"job", "node"}}));

    r = read(fixture("vector_names"), 200);
    ASSERT_TRUE(r.ok) << r.reason;
    EXPECT_EQ(r.answer.series.at(2).labels.at("__name__"), "node_netstat_Tcp_RetransSegs");

    r = read(fixture("nan_inf"), 200);
    ASSERT_TRUE(r.ok) << r.reason;
    ASSERT_EQ(r.answer.series.size(), 3u);
    EXPECT_EQ(r.answer.series[0].labels.at("v"), "nan");
    // NaN is not equal to anything, itself included, so it needs its own check.
    EXPECT_TRUE(std::isnan(r.answer.series[0].samples.at(0).v));
    // An infinity is accepted when the server spells it out. A finite number too large for a
    // double, such as "1e999" in the table above, is refused and not turned into one.
    EXPECT_EQ(r.answer.series[1].samples.at(0).v, HUGE_VAL);
    EXPECT_EQ(r.answer.series[2].samples.at(0).v, -HUGE_VAL);

    r = read(fixture("matrix"), 200);
    ASSERT_TRUE(r.ok) << r.reason;
    // Also a reference into r, used only before the next read replaces the answer.
    const std::vector<PromSample>& samples = r.answer.series.at(0).samples;
    // Ten samples from 1799008567 to 1799008585 make nine steps over 18 seconds. Checking both
    // ends shows that their order is kept.
    ASSERT_EQ(samples.size(), 10u);
    EXPECT_EQ(samples.front().t, 1799008567);
    EXPECT_DOUBLE_EQ(samples.front().v, 445.5836);
    EXPECT_EQ(samples.back().t, 1799008585);
    EXPECT_EQ(samples.back().v, 814);

    r = read(fixture("scalar"), 200);
    ASSERT_TRUE(r.ok) << r.reason;
    // A scalar has no series of its own; it is given as one series without labels holding one
    // sample, so callers can treat every result type alike.
    EXPECT_TRUE(r.answer.series.at(0).labels.empty());
    EXPECT_EQ(r.answer.series[0].samples.at(0).v, 16);

    // Label values stay as the server's bytes, whatever they hold; numbers
    // in their other spellings read too.
    r = read(
        "{\"status\":\"success\",\"data\":{\"resultType\":\"vector\",\"result\":[{\"metric\":{"
        "\"instance\":\"a\\u001b[31m\\nb\"},\"value\":[17,\"-1.5e-3\"]},{\"value\":[1e2,"
        "\"+7\"]}]},\"warnings\":[\"ignored\"]}",
        200);
    ASSERT_TRUE(r.ok) << r.reason;
    // The JSON escapes are decoded to a real escape byte and newline and not replaced. Code that
    // shows a label has to deal with such bytes itself.
    EXPECT_EQ(r.answer.series.at(0).labels.at("instance"), "a\x1b[31m\nb");
    EXPECT_EQ(r.answer.series[0].samples.at(0).t, 17);
    EXPECT_DOUBLE_EQ(r.answer.series[0].samples[0].v, -1.5e-3);
    // The time 1e2 reads as 100 and the value "+7" as 7. This series has no metric at all, which
    // gives empty labels and not a refusal, and the warnings beside the data are passed over.
    EXPECT_EQ(r.answer.series.at(1).samples.at(0).t, 100);
    EXPECT_EQ(r.answer.series[1].samples[0].v, 7);
    EXPECT_TRUE(r.answer.series[1].labels.empty());
}

// A server's long text stays one bounded line; a body past the limit is not
// read at all.
TEST(PromAnswer, BoundsWhatItKeeps) {
    const std::string long_error = std::string(100000, 'x');
    Read r = read(
        "{\"status\":\"error\",\"errorType\":\"bad_data\",\"error\":\"" + long_error + "\"}", 400);
    EXPECT_FALSE(r.ok);
    // The bound applies to the server's text alone: 512 of its 100,000 characters are kept, with
    // the prefix before them and the dots after.
    EXPECT_EQ(r.reason, "Prometheus said bad_data: " + std::string(512, 'x') + "...");

    std::string huge = vector_body;
    // One byte past the limit. The padding is spaces, which JSON allows after a value, so the body
    // would read well if its size were not checked.
    huge.resize(prom_answer_limit + 1, ' ');
    r = read(huge, 200);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.reason, "the answer is larger than 64 MiB");

    // Nesting far deeper than any answer neither overflows the stack nor
    // reads.
    r = read(std::string(1000000, '[') + std::string(1000000, ']'), 200);
    // A parser that calls itself for each level would need a million nested calls here. The
    // brackets are balanced, so the reason is that the outermost value is a list and not that the
    // text is no JSON.
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.reason, shape + "not an object)");
}

}  // namespace

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "readers/prometheus_answer.h"
#include "readers/prometheus_client.h"
#include "tests/support/harness.h"

namespace {

using Form = std::vector<std::pair<std::string, std::string>>;

// A loopback socket bound to a port of the kernel's choice; listening or not.
struct LoopbackSocket {
    int fd = -1;
    int port = 0;
    explicit LoopbackSocket(bool listening) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0 ||
            (listening && listen(fd, 8) != 0))
            ADD_FAILURE() << "no loopback socket: " << strerror(errno);
        port = ntohs(a.sin_port);
    }
    ~LoopbackSocket() {
        if (fd >= 0) close(fd);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
};

// An HTTP server of the test: answers each request with what `answer`
// makes of it, and keeps the requests as they came.
class Listener {
public:
    explicit Listener(std::function<std::string(const std::string&)> answer)
        : answer_(std::move(answer)), thread_([this] { serve(); }) {}
    ~Listener() {
        stop_ = true;
        thread_.join();
    }
    std::string url() const { return socket_.url(); }
    std::vector<std::string> requests() {
        std::lock_guard<std::mutex> lock(mu_);
        return requests_;
    }

private:
    void serve() {
        while (!stop_) {
            pollfd p{socket_.fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            const int c = accept4(socket_.fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::string request;
            char buffer[4096];
            // The headers, then as much body as they announce.
            for (;;) {
                // Not HTTP (a TLS handshake): answered at once.
                if (!request.empty() && (request[0] < 'A' || request[0] > 'Z')) break;
                const size_t end = request.find("\r\n\r\n");
                if (end != std::string::npos) {
                    const size_t at = request.find("Content-Length: ");
                    const size_t length =
                        at == std::string::npos ? 0 : std::stoul(request.substr(at + 16));
                    if (request.size() >= end + 4 + length) break;
                }
                pollfd q{c, POLLIN, 0};
                if (poll(&q, 1, 5000) <= 0) break;
                const ssize_t n = read(c, buffer, sizeof buffer);
                if (n <= 0) break;
                request.append(buffer, static_cast<size_t>(n));
            }
            {
                std::lock_guard<std::mutex> lock(mu_);
                requests_.push_back(request);
            }
            const std::string reply = answer_(request);
            for (size_t sent = 0; sent < reply.size();) {
                const ssize_t n = send(c, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<size_t>(n);
            }
            close(c);
        }
    }

    LoopbackSocket socket_{true};
    std::function<std::string(const std::string&)> answer_;
    std::mutex mu_;
    std::vector<std::string> requests_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

std::string http_reply(const std::string& status, const std::string& body,
                       const std::string& more_headers = "") {
    return "HTTP/1.1 " + status +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n" + more_headers + "\r\n" + body;
}

const std::string one_answer =
    "{\"status\":\"success\",\"data\":{\"resultType\":\"scalar\",\"result\":[1,\"2\"]}}";

PromServer at(std::string url, std::string token = {}, std::string user = {},
              std::string password = {}, std::string ca = {}, double timeout_s = 5) {
    return {std::move(url),      std::move(token), std::move(user),
            std::move(password), std::move(ca),    timeout_s};
}

struct Posted {
    bool ok = false;
    PromReply reply;
    std::string reason;
};

Posted post(const PromServer& server, const Form& form = {{"query", "1"}},
            const std::string& path = "/api/v1/query") {
    Posted p;
    p.ok = post_prom_form(server, path, form, p.reply, p.reason);
    return p;
}

TEST(PromClient, TellsUsableUrls) {
    const struct {
        const char* url;
        bool usable;
    } cases[] = {
        {"http://127.0.0.1:9090", true}, {"https://prometheus.example:9090/prefix/", true},
        {"HTTP://localhost", true},      {"ftp://prometheus.example", false},
        {"file:///etc/passwd", false},   {"gopher://x", false},
        {"localhost:9090", false},       {"http://", false},
        {"http:///path", false},         {"", false},
        {"http://a b", false},           {"http://a\r\nHost: b", false},
    };
    for (const auto& c : cases) {
        std::string reason;
        EXPECT_EQ(prom_url_usable(c.url, reason), c.usable) << c.url;
        if (!c.usable) {
            EXPECT_EQ(reason.rfind("not an http:// or https:// URL: ", 0), 0u) << c.url;
        }
    }
    // Credentials in the URL are no part of what is shown.
    std::string reason;
    EXPECT_FALSE(prom_url_usable("ftp://me:secret@host/x", reason));
    EXPECT_EQ(reason, "not an http:// or https:// URL: ftp://host/x");
}

// Debian's prometheus on loopback: an answer, and an error with its type.
TEST(PromClient, QueriesARealPrometheus) {
    const std::string dir = testenv::make_temp_dir();
    testenv::write_file(dir + "/prometheus.yml", "global: {scrape_interval: 1s}\n");
    int port = 0;
    {
        const LoopbackSocket free_port(false);
        port = free_port.port;
    }
    testenv::RunOptions opts;
    opts.program = "/usr/bin/prometheus";
    testenv::SegwatchProcess prometheus(
        {"--config.file=" + dir + "/prometheus.yml", "--storage.tsdb.path=" + dir + "/data",
         "--web.listen-address=127.0.0.1:" + std::to_string(port)},
        opts);
    PromServer server;
    server.url = "http://127.0.0.1:" + std::to_string(port);
    Posted p;
    ASSERT_TRUE(testenv::wait_for(
        "prometheus to answer",
        [&] {
            p = post(server, {{"query", "label_replace(vector(7), \"a\", \"b c&d\", \"\", \"\")"}});
            return p.ok && p.reply.http_status == 200;
        },
        testenv::wait_limit_s, [&] { return p.reason + "\n" + prometheus.err(); }));
    PromAnswer answer;
    std::string reason;
    ASSERT_TRUE(read_prom_answer(p.reply.body, p.reply.http_status, answer, reason)) << reason;
    ASSERT_EQ(answer.series.size(), 1u);
    EXPECT_EQ(answer.series[0].samples.at(0).v, 7);
    // The form's values arrived whole: spaces, quotes and '&' escaped.
    EXPECT_EQ(answer.series[0].labels.at("a"), "b c&d");

    p = post(server, {{"query", "rate(up["}});
    ASSERT_TRUE(p.ok) << p.reason;
    EXPECT_EQ(p.reply.http_status, 400);
    EXPECT_FALSE(read_prom_answer(p.reply.body, p.reply.http_status, answer, reason));
    EXPECT_EQ(reason.rfind("Prometheus said bad_data: invalid parameter \"query\"", 0), 0u)
        << reason;

    p = post(server, {{"query", "up"}, {"start", "0"}, {"end", "86400000"}, {"step", "1"}},
             "/api/v1/query_range");
    ASSERT_TRUE(p.ok) << p.reason;
    EXPECT_EQ(p.reply.http_status, 400);
    EXPECT_FALSE(read_prom_answer(p.reply.body, p.reply.http_status, answer, reason));
    EXPECT_NE(reason.find("exceeded maximum resolution of 11,000 points"), std::string::npos)
        << reason;
}

// No HTTP answer: one line saying which, and within the time limit.
TEST(PromClient, SaysWhyNoAnswerCame) {
    const LoopbackSocket closed(false);
    const LoopbackSocket silent(true);
    const std::string dir = testenv::make_temp_dir();
    const std::string fifo = dir + "/token.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    testenv::write_file(dir + "/two.token", "abc\ndef\n");
    testenv::write_file(dir + "/blank.token", " \n\n");

    const struct {
        const char* name;
        PromServer server;
        std::string reason;
    } cases[] = {
        {"a closed port", at(closed.url()),
         "cannot connect to " + closed.url() + ": Connection refused"},
        {"a server that never answers", at(silent.url(), "", "", "", "", 0.3),
         "no answer from " + silent.url() + " within 0.3 s"},
        {"a missing token file", at(silent.url(), dir + "/none"),
         "cannot read the token file " + dir + "/none: No such file or directory"},
        {"a FIFO for the token file", at(silent.url(), fifo),
         "cannot read the token file " + fifo + ": not a regular file"},
        {"a token file of two lines", at(silent.url(), dir + "/two.token"),
         "the token file " + dir + "/two.token holds more than a token"},
        {"an empty token file", at(silent.url(), dir + "/blank.token"),
         "the token file " + dir + "/blank.token is empty"},
        {"a missing password file", at(silent.url(), "", "me", dir + "/none"),
         "cannot read the password file " + dir + "/none: No such file or directory"},
        {"not http", at("ftp://127.0.0.1"), "not an http:// or https:// URL: ftp://127.0.0.1"},
        {"a host that cannot be found", at("http://segwatch-no-such-host.invalid"),
         "cannot find the host of http://segwatch-no-such-host.invalid"},
    };
    for (const auto& c : cases) {
        const Posted p = post(c.server);
        EXPECT_FALSE(p.ok) << c.name;
        EXPECT_EQ(p.reason, c.reason) << c.name;
    }

    // TLS to a server that speaks none, with a CA file or without.
    Listener plain([](const std::string&) { return http_reply("200 OK", one_answer); });
    const std::string https = "https" + plain.url().substr(4);
    for (const std::string& ca : {std::string(), dir + "/none.pem"}) {
        const Posted p = post(at(https, "", "", "", ca));
        EXPECT_FALSE(p.ok);
        EXPECT_EQ(p.reason.rfind("TLS failure with " + https + ": ", 0), 0u) << p.reason;
        EXPECT_EQ(p.reason.find('\n'), std::string::npos) << p.reason;
    }
}

// What goes on the wire, and what comes back, seen by a server of the test.
TEST(PromClient, SendsTheFormAndTheCredentials) {
    Listener listener([](const std::string&) { return http_reply("200 OK", one_answer); });
    const std::string dir = testenv::make_temp_dir();
    testenv::write_file(dir + "/token", "  s3cret.token \n");
    testenv::write_file(dir + "/password", "pass word\n");

    const PromServer bearer = at(listener.url() + "/prefix/", dir + "/token");
    Posted p = post(bearer, {{"query", "sum(rate(x[5m])) by (instance) & \"é\""}, {"time", "17"}});
    ASSERT_TRUE(p.ok) << p.reason;
    EXPECT_EQ(p.reply.http_status, 200);
    EXPECT_EQ(p.reply.body, one_answer);

    const PromServer basic = at(listener.url(), "", "me", dir + "/password");
    p = post(basic);
    ASSERT_TRUE(p.ok) << p.reason;

    const std::vector<std::string> requests = listener.requests();
    ASSERT_EQ(requests.size(), 2u);
    const std::string& first = requests[0];
    EXPECT_EQ(first.rfind("POST /prefix/api/v1/query HTTP/1.1\r\n", 0), 0u) << first;
    EXPECT_NE(first.find("\r\nAuthorization: Bearer s3cret.token\r\n"), std::string::npos) << first;
    EXPECT_NE(first.find("\r\nContent-Type: application/x-www-form-urlencoded\r\n"),
              std::string::npos)
        << first;
    EXPECT_EQ(first.substr(first.find("\r\n\r\n") + 4),
              "query=sum%28rate%28x%5B5m%5D%29%29%20by%20%28instance%29%20%26%20%22%C3%A9%22&"
              "time=17");
    // base64("me:pass word")
    EXPECT_NE(requests[1].find("\r\nAuthorization: Basic bWU6cGFzcyB3b3Jk\r\n"), std::string::npos)
        << requests[1];
}

// An HTTP error is an answer; a redirect is not followed; a body past the
// limit is not read to its end.
TEST(PromClient, KeepsToWhatItAskedFor) {
    Listener listener([](const std::string& request) {
        if (request.find(" /moved/") != std::string::npos)
            return http_reply("302 Found", "", "Location: http://127.0.0.1:1/elsewhere\r\n");
        if (request.find(" /huge/") != std::string::npos)
            return http_reply("200 OK", std::string(prom_answer_limit + 1, ' '));
        if (request.find(" /endless/") != std::string::npos)
            return "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" +
                   std::string(prom_answer_limit + 4096, ' ');
        return http_reply("503 Service Unavailable", "Service Unavailable");
    });
    const struct {
        const char* name;
        std::string path;
        bool ok;
        long status;
        std::string reason;
    } cases[] = {
        {"an error status", "/api/v1/query", true, 503, ""},
        {"a redirect", "/moved/api/v1/query", true, 302, ""},
        {"a body announced too big", "/huge/api/v1/query", false, 0,
         "the answer from " + listener.url() + " is larger than 64 MiB"},
        {"a body that goes on", "/endless/api/v1/query", false, 0,
         "the answer from " + listener.url() + " is larger than 64 MiB"},
    };
    for (const auto& c : cases) {
        const PromServer server = at(listener.url());
        Posted p = post(server, {{"query", "1"}}, c.path);
        EXPECT_EQ(p.ok, c.ok) << c.name << ": " << p.reason;
        EXPECT_EQ(p.reply.http_status, c.status) << c.name;
        EXPECT_EQ(p.reason, c.reason) << c.name;
        if (!p.ok) {
            EXPECT_TRUE(p.reply.body.empty()) << c.name;
        }
    }
    EXPECT_EQ(listener.requests().size(), 4u) << "the redirect was followed";
}

}  // namespace

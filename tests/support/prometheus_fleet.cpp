#include "support/prometheus_fleet.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace fleet {

namespace {

// Returns the first path this process may execute, or an empty string when there is none; the
// availability checks below rely on that empty string.
std::string first_program(std::initializer_list<const char*> candidates) {
    for (const char* c : candidates)
        if (access(c, X_OK) == 0) return c;
    return {};
}

// Like the lookups after it, this searches once per process and keeps the answer, so a program
// installed later in the run is not noticed.
const std::string& prometheus_path() {
    static const std::string p = first_program({"/usr/bin/prometheus"});
    return p;
}
const std::string& exporter_path() {
    static const std::string p = first_program({"/usr/bin/prometheus-node-exporter"});
    return p;
}
const std::string& promtool_path() {
    static const std::string p = first_program({"/usr/bin/promtool"});
    return p;
}
const std::string& ip_path() {
    static const std::string p = first_program({"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip"});
    return p;
}
const std::string& nft_path() {
    static const std::string p = first_program({"/usr/sbin/nft", "/sbin/nft"});
    return p;
}
const std::string& sleep_path() {
    static const std::string p = first_program({"/bin/sleep", "/usr/bin/sleep"});
    return p;
}

// Fits program output into a one-line message. Trailing newlines go first, so that they do not
// turn into trailing blanks, and of a long text the last 2000 characters are kept, because a log
// tends to end with the cause.
std::string one_line(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    for (char& c : text)
        if (c == '\n') c = ' ';
    if (text.size() > 2000) text = "..." + text.substr(text.size() - 2000);
    return text;
}

// Runs a program to its end; false with what it said when it failed.
bool run_program(const std::string& program, const std::vector<std::string>& args,
                 std::string& reason, const std::function<bool()>& setup = {},
                 double timeout_s = 60) {
    // What runs is opts.program, whatever the helper's name suggests. The reason is written only
    // on failure, so a caller can pass the same string through several steps and still find it
    // untouched after successes.
    testenv::RunOptions opts;
    opts.program = program;
    opts.setup = setup;
    opts.timeout_s = timeout_s;
    const testenv::RunResult r = testenv::run_segwatch(args, opts);
    if (r.status == 0) return true;
    std::string words = program;
    for (const auto& a : args)
        words += " " + a;
    reason = words +
             (r.timed_out ? " did not end within " + std::to_string(int(timeout_s)) + " s"
                          : " failed (status " + std::to_string(r.status) + ")") +
             ": " + one_line(r.err + r.out);
    return false;
}

// For pacing polls only: this clock does not jump when the system time is set, but its values
// cannot be compared with wall_now_s or with sample times.
double monotonic_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Inside YAML double quotes a quote or a backslash needs a backslash before it: a"b becomes
// "a\"b". Other characters, newlines included, pass through as they are.
std::string yaml_quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Tcp: name line then value line, read by name.
bool parse_snmp_tcp(const std::string& text, TcpSegments& out) {
    // The kernel writes each protocol as two lines with the same prefix, names and then values.
    // With "Tcp: OutSegs RetransSegs" above "Tcp: 900 45" the result is out 900 and retrans 45.
    // Looking fields up by name keeps this independent of their position.
    std::istringstream in(text);
    std::string names, values;
    while (std::getline(in, names)) {
        if (names.rfind("Tcp:", 0) != 0) continue;
        if (!std::getline(in, values) || values.rfind("Tcp:", 0) != 0) return false;
        std::istringstream n(names), v(values);
        std::string name, value;
        bool got_out = false, got_retrans = false;
        // Both streams begin with the word "Tcp:", so names and values stay in step without
        // skipping it.
        while (n >> name && v >> value) {
            if (name == "OutSegs")
                out.out = std::strtoull(value.c_str(), nullptr, 10), got_out = true;
            if (name == "RetransSegs")
                out.retrans = std::strtoull(value.c_str(), nullptr, 10), got_retrans = true;
        }
        // One counter without the other counts as failure, since a share needs both.
        return got_out && got_retrans;
    }
    return false;
}

// Builds the text that a /proc/PID/ns/net link shows for the namespace mounted at path: inode
// 4026532001 gives "net:[4026532001]". It is empty when path cannot be read.
std::string netns_inode(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return {};
    return "net:[" + std::to_string(st.st_ino) + "]";
}

// readlink adds no terminating zero, so the string is built from the returned length. A failure
// gives an empty string.
std::string link_of(const std::string& path) {
    char buf[256];
    const ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Tells apart the fleets one process makes; together with the process id it keeps their namespace
// names distinct.
int fleet_counter() {
    static std::atomic<int> n{0};
    return n++;
}

}  // namespace

// An empty answer means a live fleet can be made; otherwise it is the reason to report. Root is
// checked first because creating and entering namespaces needs it.
std::string fleet_unavailable() {
    if (geteuid() != 0) return "network namespaces of the test's own need root";
    for (const auto* p :
         {&prometheus_path(), &exporter_path(), &ip_path(), &nft_path(), &sleep_path()})
        if (p->empty())
            return "prometheus, prometheus-node-exporter, iproute2 and nftables are needed "
                   "(scripts/install-deps)";
    return {};
}

// No root here: a backfilled fleet makes no namespaces and needs just the server and promtool.
std::string backfill_unavailable() {
    if (prometheus_path().empty() || promtool_path().empty())
        return "prometheus (with promtool) is needed (scripts/install-deps)";
    return {};
}

// One host has both flags set, one has neither and one has a single flag, so a test sees the cases
// side by side. The job left empty is filled in by PrometheusFleet.
std::vector<HostSpec> three_hosts() {
    return {{"host-a", false, true, ""}, {"host-b", true, true, ""}, {"host-c", false, false, ""}};
}

// Expects from to be the earlier reading. From 1000 sent and 20 retransmitted at 10 s to 3000 and
// 120 at 20 s gives 200 segments/s, 10 retransmits/s and a share of 0.05. Subtracting before
// converting to double keeps small differences of large counters exact.
SegmentRates rates_between(const TcpSegments& from, const TcpSegments& to) {
    SegmentRates r;
    const double dt = to.at_s - from.at_s;
    const double retrans = static_cast<double>(to.retrans - from.retrans);
    const double out = static_cast<double>(to.out - from.out);
    // Without time between the readings the two rates keep their initial values; the share does
    // not depend on time and is still worked out.
    if (dt > 0) {
        r.retrans_per_s = retrans / dt;
        r.out_per_s = out / dt;
    }
    r.share = out > 0 ? retrans / out : 0;
    return r;
}

// Seconds since the Unix epoch, the scale of Prometheus's sample and query times, so these values
// can be passed to query and query_range.
double wall_now_s() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Binding with port 0 lets the kernel choose, and getsockname tells what it chose. The socket is
// closed before returning, so the port is merely likely to be free afterwards, which is why the
// start loops try more than once. 0 means no port was found.
int free_loopback_port() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

// ---- HTTP and queries ----

namespace {

// curl may call this several times for one answer, so it appends. Returning any other count than
// the bytes given would make curl abort the transfer.
size_t append_body(char* data, size_t size, size_t n, void* sink) {
    static_cast<std::string*>(sink)->append(data, size * n);
    return size * n;
}

// PromQL is full of characters with a meaning in URLs: up{a="b"} becomes up%7Ba%3D%22b%22%7D.
std::string escaped(const std::string& s) {
    char* e = curl_easy_escape(nullptr, s.c_str(), static_cast<int>(s.size()));
    std::string out = e ? e : "";
    curl_free(e);
    return out;
}

std::string number_text(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.3f", v);
    return buf;
}

// Takes instant and range answers alike: an instant series ends up with one entry in values, a
// range series with one per step. Entries of the result that are not objects are skipped, so a
// scalar answer, which is a bare time and value, succeeds with no series.
bool read_series(const std::string& body, std::vector<Series>& out, std::string& reason) {
    out.clear();
    // The false turns exceptions off; a body that does not parse comes back as a discarded value,
    // tested next.
    const nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        reason = "the answer is not JSON: " + one_line(body.substr(0, 200));
        return false;
    }
    // Each key is tested with contains before it is read, because operator[] on a const json
    // object requires the key to exist.
    if (!j.contains("status") || j["status"] != "success") {
        reason = "Prometheus said " + (j.contains("errorType") ? j["errorType"].dump() : "?") +
                 ": " + (j.contains("error") ? j["error"].dump() : "?");
        return false;
    }
    const auto& data = j.contains("data") ? j["data"] : nlohmann::json();
    if (!data.is_object() || !data.contains("result") || !data["result"].is_array()) {
        reason = "the answer has no result: " + one_line(body.substr(0, 200));
        return false;
    }
    // Prometheus writes a sample as [1700000000.5, "0.05"]. The value is a string so that it can
    // also be NaN or +Inf, and strtod reads those too.
    auto sample = [](const nlohmann::json& pair, std::pair<double, double>& s) {
        if (!pair.is_array() || pair.size() != 2 || !pair[0].is_number() || !pair[1].is_string())
            return false;
        s.first = pair[0].get<double>();
        s.second = std::strtod(pair[1].get<std::string>().c_str(), nullptr);
        return true;
    };
    for (const auto& item : data["result"]) {
        Series s;
        if (!item.is_object()) continue;
        if (item.contains("metric") && item["metric"].is_object())
            for (const auto& [k, v] : item["metric"].items())
                if (v.is_string()) s.labels[k] = v.get<std::string>();
        std::pair<double, double> one;
        if (item.contains("value") && sample(item["value"], one)) s.values.push_back(one);
        if (item.contains("values") && item["values"].is_array())
            for (const auto& pair : item["values"])
                if (sample(pair, one)) s.values.push_back(one);
        out.push_back(std::move(s));
    }
    return true;
}

// The HTTP status alone does not decide: Prometheus answers a bad query with an error status and a
// JSON body that says why, so the body is read first and the status is put in front of its
// message.
bool ask(const std::string& url, std::vector<Series>& out, std::string& reason) {
    HttpReply reply;
    if (!http_get(url, reply, reason, 30)) return false;
    if (read_series(reply.body, out, reason)) return true;
    reason = "HTTP " + std::to_string(reply.status) + ": " + reason;
    return false;
}

}  // namespace

// True means that an HTTP answer arrived, whatever its status; a 404 or 503 counts too, so callers
// who care must look at reply.status. The timeout covers the whole transfer, connecting included.
bool http_get(const std::string& url, HttpReply& reply, std::string& reason, double timeout_s) {
    // curl's global setup has to happen once, before the first handle; the flag keeps that true
    // when several threads ask at the same time.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    CURL* curl = curl_easy_init();
    if (!curl) {
        reason = "curl_easy_init failed";
        return false;
    }
    reply = {};
    char error[CURL_ERROR_SIZE] = "";
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Keeps curl from using signals for its timeouts, which does not go together with a program
    // that runs several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // Whatever proxy the environment names, these servers are on loopback.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_s * 1000));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    // curl writes into this array during the transfer, so it has to outlive the handle. It can
    // stay empty on failure, and then the general text for the code is used below.
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    const CURLcode rc = curl_easy_perform(curl);
    if (rc == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK) {
        reason = url + ": " + (*error ? error : curl_easy_strerror(rc));
        return false;
    }
    return true;
}

bool query(const std::string& url, const std::string& promql, std::vector<Series>& out,
           std::string& reason, double at_s) {
    // A time of 0 or less is left out of the request, and the server then evaluates at its own
    // current time.
    std::string u = url + "/api/v1/query?query=" + escaped(promql);
    if (at_s > 0) u += "&time=" + number_text(at_s);
    return ask(u, out, reason);
}

bool query_range(const std::string& url, const std::string& promql, double start_s, double end_s,
                 double step_s, std::vector<Series>& out, std::string& reason) {
    // Both ends belong to the range: start 100, end 130 and step 15 ask for the points 100, 115
    // and 130.
    return ask(url + "/api/v1/query_range?query=" + escaped(promql) +
                   "&start=" + number_text(start_s) + "&end=" + number_text(end_s) +
                   "&step=" + number_text(step_s),
               out, reason);
}

// The pointer leads into the caller's vector and holds only while that vector lives unchanged. It
// is null when no series carries the instance.
const Series* of_instance(const std::vector<Series>& series, const std::string& instance) {
    for (const auto& s : series) {
        const auto it = s.labels.find("instance");
        if (it != s.labels.end() && it->second == instance) return &s;
    }
    return nullptr;
}

// ---- Prometheus ----

PrometheusServer::PrometheusServer(std::string dir, std::string config)
    : dir_(std::move(dir)), data_dir_(dir_ + "/data"), config_path_(dir_ + "/prometheus.yml") {
    // Creating the data directory creates dir_ above it as well, which the config file needs to
    // exist.
    std::filesystem::create_directories(data_dir_);
    testenv::write_file(config_path_, config);
}

PrometheusServer::~PrometheusServer() {
    stop();
}

std::string PrometheusServer::url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

// While the server runs this is what it has written so far; after a stop or a failed start it is
// the text saved from that process.
std::string PrometheusServer::log() const {
    return process_ ? process_->err() : last_log_;
}

bool PrometheusServer::start(std::string& reason) {
    // process_ is set from a successful start until stop, so a second call changes nothing.
    if (process_) return true;
    if (prometheus_path().empty()) {
        reason = "no " + std::string("/usr/bin/prometheus");
        return false;
    }
    // A port taken between choosing and binding it is chosen again, on the
    // first start only: a restart keeps its port.
    const bool first = port_ == 0;
    for (int attempt = 0; attempt < (first ? 3 : 1); ++attempt) {
        if (first) port_ = free_loopback_port();
        testenv::RunOptions opts;
        opts.program = prometheus_path();
        process_ = std::make_unique<testenv::SegwatchProcess>(
            std::vector<std::string>{
                "--config.file=" + config_path_,
                "--storage.tsdb.path=" + data_dir_,
                "--web.listen-address=127.0.0.1:" + std::to_string(port_),
            },
            opts);
        std::string why;
        const auto up = testenv::wait_for(
            "Prometheus on " + url() + " to be ready",
            [&] {
                HttpReply reply;
                // An ended process ends the wait as well; otherwise a server that cannot bind its
                // port would cost the whole time limit.
                if (process_->wait_exit(0).ok) return true;
                return http_get(url() + "/-/ready", reply, why, 2) && reply.status == 200;
            },
            testenv::wait_limit_s, [&] { return why + "; its log: " + one_line(log()); });
        // The wait succeeds both for a ready server and for one that has ended, so this is where
        // the two are told apart.
        if (up && !process_->exited()) return true;
        process_->wait_exit(0);
        reason = up ? "Prometheus ended at start: " + one_line(process_->err()) : up.failure;
        last_log_ = process_->err();
        process_.reset();
        // Only a server that ended is worth another port. One that is still running but not ready
        // has some other trouble, and a retry would just repeat the wait.
        if (!up) break;
    }
    return false;
}

// SIGTERM lets Prometheus close its storage in order; SIGKILL follows only after 30 s. The port,
// the config and the data directory stay, so a later start serves the same data at the same URL.
void PrometheusServer::stop() {
    if (!process_) return;
    process_->send_signal(SIGTERM);
    if (!testenv::settle_until([&] { return process_->wait_exit(0).ok; }, 30)) {
        process_->send_signal(SIGKILL);
        process_->wait_exit(10);
    }
    // Has to come before the reset, since the process object holds the text that log() returns
    // later.
    last_log_ = process_->err();
    process_.reset();
}

// ---- Hosts ----

struct FleetHost::Flow {
    // Atomic because the destructor sets it in one thread while the writer loop reads it in
    // another.
    std::atomic<bool> stop{false};
    // -1 means not opened. The writer thread fills both in before it sets ready.
    int client = -1, server = -1;
    std::thread writer, sink;
    std::mutex mu;
    std::condition_variable cv;
    // ready and failure are guarded by mu: run writes them once, and FleetHost::start waits for
    // them.
    bool ready = false;
    std::string failure;

    // The order matters. Shutting down the client wakes a writer blocked in send; the writer is
    // joined before sink is looked at, because the writer thread is what starts it. Shutting down
    // the server side then ends the sink's read. The descriptors are closed last, so that no
    // running thread can meet a number that has been reused.
    ~Flow() {
        stop = true;
        if (client >= 0) shutdown(client, SHUT_RDWR);
        if (writer.joinable()) writer.join();
        if (server >= 0) shutdown(server, SHUT_RDWR);
        if (sink.joinable()) sink.join();
        if (client >= 0) close(client);
        if (server >= 0) close(server);
    }

    // In the writer thread, once it is in the namespace: a connection on
    // 127.0.0.1:flow_port there. Its sockets stay in that namespace.
    std::string connect_inside() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(flow_port);
        // Segments of an Ethernet's size, not loopback's 64 KiB: a few
        // thousand a second at a modest byte rate, which makes 5 % of them a
        // steady count.
        const int one = 1, mss = 1400;
        const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listener < 0) return std::string("socket: ") + std::strerror(errno);
        setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // Set before listen, so the accepted socket inherits it; the client sets the same before
        // connect, because the size is announced in the handshake.
        setsockopt(listener, IPPROTO_TCP, TCP_MAXSEG, &mss, sizeof mss);
        std::string why;
        if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            listen(listener, 1) != 0)
            why = std::string("cannot listen on the flow's port: ") + std::strerror(errno);
        if (why.empty()) {
            // One thread can connect and then accept, because the kernel completes the handshake
            // for a listening socket on its own. On a lossy host the first segment may be dropped,
            // and connect then takes as long as its retransmission.
            client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            setsockopt(client, IPPROTO_TCP, TCP_MAXSEG, &mss, sizeof mss);
            if (connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
                why = std::string("cannot connect the flow: ") + std::strerror(errno);
        }
        if (why.empty() && (server = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) < 0)
            why = std::string("cannot accept the flow: ") + std::strerror(errno);
        // The accepted connection is a socket of its own and goes on without the listener.
        close(listener);
        return why;
    }

    void run(int netns_fd) {
        std::string why;
        // setns moves only the calling thread, which is why the flow has a thread to itself: the
        // test's other threads stay where HTTP to the servers works.
        if (setns(netns_fd, CLONE_NEWNET) != 0)
            why = std::string("setns: ") + std::strerror(errno);
        else
            why = connect_inside();
        if (why.empty())
            sink = std::thread([this] {
                // Static thread storage keeps the 64 KiB off the thread's stack.
                static thread_local char buffer[65536];
                while (read(server, buffer, sizeof buffer) > 0) {
                }
            });
        {
            // Told on failure too, since start waits without a time limit.
            std::lock_guard<std::mutex> lock(mu);
            failure = why;
            ready = true;
        }
        cv.notify_all();
        if (!why.empty()) return;
        // About 3 MB/s: steady traffic without taking a core of a loaded
        // machine.
        static thread_local char chunk[16384];
        // 16384 bytes every 5 ms are at most 200 chunks, or 3.3 MB, a second. At 1400 bytes a
        // segment that is about 2300 segments/s, of which a lossy host drops some 117.
        while (!stop) {
            // Without MSG_NOSIGNAL, sending on the connection the destructor has shut down would
            // raise SIGPIPE and end the test program. A partial send does not matter, as the bytes
            // mean nothing.
            if (send(client, chunk, sizeof chunk, MSG_NOSIGNAL) < 0 && errno != EINTR) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
};

FleetHost::FleetHost(HostSpec spec, std::string netns)
    : spec_(std::move(spec)), netns_(std::move(netns)) {}

FleetHost::~FleetHost() {
    // Everything that uses the namespace goes first: the exporter that reads the inner process's
    // /proc, the flow's sockets, the process and the descriptor. Deleting the name only unmounts
    // it, and the kernel keeps a namespace for as long as something still holds it.
    exporter_.reset();
    flow_.reset();
    inside_.reset();
    if (netns_fd_ >= 0) close(netns_fd_);
    if (netns_made_) {
        std::string reason;
        if (!run_program(ip_path(), {"netns", "del", netns_}, reason))
            std::fprintf(stderr, "cannot remove network namespace %s: %s\n", netns_.c_str(),
                         reason.c_str());
    }
}

pid_t FleetHost::pid() const {
    return inside_ ? inside_->pid() : -1;
}

std::string FleetHost::exporter_address() const {
    return "127.0.0.1:" + std::to_string(exporter_port_);
}

// /proc/PID/net shows the namespace of that process, so the counters can be read without entering
// it, and they come from the same place the exporter reads.
bool FleetHost::read_segments(TcpSegments& out) const {
    if (pid() <= 0) return false;
    std::ifstream in("/proc/" + std::to_string(pid()) + "/net/snmp");
    std::stringstream text;
    text << in.rdbuf();
    out.at_s = wall_now_s();
    // Copying through rdbuf leaves the flags of in alone, so good() tells whether the file opened;
    // an empty text fails in the parser.
    return in.good() && parse_snmp_tcp(text.str(), out);
}

// Each step needs the ones before it: namespace, loopback, loss rule, inner process, flow,
// exporter. A failure returns at once and leaves what was made to the destructor.
bool FleetHost::start(const std::string& dir, std::string& reason) {
    // The name holds this process's id: one made under it before is what a
    // killed test process of the same id left behind.
    std::string stale;
    if (access(("/run/netns/" + netns_).c_str(), F_OK) == 0)
        run_program(ip_path(), {"netns", "del", netns_}, stale);
    if (!run_program(ip_path(), {"netns", "add", netns_}, reason)) return false;
    // Set right after the add, so the destructor removes the namespace even when a later step
    // fails.
    netns_made_ = true;
    // A new namespace starts with its loopback down, and the flow could not connect.
    if (!run_program(ip_path(), {"-n", netns_, "link", "set", "lo", "up"}, reason)) return false;
    const std::string ns_path = "/run/netns/" + netns_;
    netns_fd_ = open(ns_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (netns_fd_ < 0) {
        reason = "cannot open " + ns_path + ": " + std::strerror(errno);
        return false;
    }
    const int fd = netns_fd_;
    // Used as a setup function, this puts the started program into the namespace. The exporter
    // gets no such setup and so stays reachable on the test's own loopback.
    const auto enter = [fd] { return setns(fd, CLONE_NEWNET) == 0; };

    if (spec_.lossy) {
        // The rule drops a segment when a random number from 0 to 99 is below 5. It matches the
        // destination port, so it hits the client's data and not the acknowledgements, which carry
        // flow_port as their source. Dropping on input comes after the segment was counted as
        // sent, so the sender sees a loss and retransmits.
        const std::string rules = dir + "/" + spec_.name + ".nft";
        testenv::write_file(rules,
                            "table inet segwatch_fleet_loss {\n"
                            "  chain in {\n"
                            "    type filter hook input priority 0;\n"
                            "    tcp dport " +
                                std::to_string(flow_port) +
                                " numgen random mod 100 < 5 drop\n"
                                "  }\n"
                                "}\n");
        if (!run_program(nft_path(), {"-f", rules}, reason, enter)) return false;
    }

    // The process whose /proc/PID the exporter reads: it has entered the
    // namespace once its link there says so.
    testenv::RunOptions inside_opts;
    inside_opts.program = sleep_path();
    inside_opts.setup = enter;
    inside_ = std::make_unique<testenv::SegwatchProcess>(std::vector<std::string>{"infinity"},
                                                         inside_opts);
    const std::string want = netns_inode(ns_path);
    const std::string link = "/proc/" + std::to_string(inside_->pid()) + "/ns/net";
    // An empty want is refused because link_of also returns an empty string on failure, and two
    // failures would look like a match.
    if (!testenv::settle_until([&] { return !want.empty() && link_of(link) == want; }, 30)) {
        reason = "the process in " + netns_ + " did not enter it (" + link_of(link) + ", not " +
                 want + ")";
        return false;
    }

    flow_ = std::make_unique<Flow>();
    Flow* flow = flow_.get();
    flow->writer = std::thread([flow, fd] { flow->run(fd); });
    {
        std::unique_lock<std::mutex> lock(flow->mu);
        // The predicate covers a writer that has reported before this wait begins.
        flow->cv.wait(lock, [&] { return flow->ready; });
        if (!flow->failure.empty()) {
            reason = "the flow in " + netns_ + ": " + flow->failure;
            return false;
        }
    }

    // With the inner process's directory as its procfs, the exporter's net/snmp and net/netstat
    // are those of the namespace. Only the netstat collector is on.
    std::vector<std::string> args = {
        "--path.procfs=/proc/" + std::to_string(inside_->pid()),
        "--collector.disable-defaults",
        "--collector.netstat",
    };
    if (spec_.exports_causes) args.push_back(netstat_fields_flag);
    for (int attempt = 0; attempt < 3; ++attempt) {
        exporter_port_ = free_loopback_port();
        args.push_back("--web.listen-address=" + exporter_address());
        testenv::RunOptions opts;
        opts.program = exporter_path();
        exporter_ = std::make_unique<testenv::SegwatchProcess>(args, opts);
        // Takes the address off again, so the next attempt adds one with its new port instead of a
        // second flag.
        args.pop_back();
        std::string why;
        const bool up = testenv::settle_until(
            [&] {
                // Up means more than an answer: the page must hold the segment counter, which
                // shows that the collector could read the namespace's files.
                HttpReply reply;
                if (exporter_->wait_exit(0).ok) return true;
                return http_get("http://" + exporter_address() + "/metrics", reply, why, 2) &&
                       reply.status == 200 &&
                       reply.body.find("node_netstat_Tcp_OutSegs") != std::string::npos;
            },
            30, 0.05);
        if (up && !exporter_->exited()) return true;
        reason = "the exporter of " + spec_.name + " did not come up (" + why +
                 "): " + one_line(exporter_->err());
        exporter_.reset();
    }
    return false;
}

// ---- The fleet ----

PrometheusFleet::PrometheusFleet(const std::vector<HostSpec>& hosts, const std::string& job) {
    // An empty failure_ after construction means the fleet runs. Each early return leaves the
    // members made so far to the destructor.
    failure_ = fleet_unavailable();
    if (!failure_.empty()) return;
    dir_ = testenv::make_temp_dir();
    // The second host of the first fleet in process 4242 gets the namespace
    // segwatch-fleet-4242-0-1.
    const std::string prefix =
        "segwatch-fleet-" + std::to_string(getpid()) + "-" + std::to_string(fleet_counter());
    // The pointers stay good while hosts_ grows, since it holds the hosts by unique_ptr. Grouping
    // is needed because Prometheus refuses a config that names a job twice.
    std::map<std::string, std::vector<const FleetHost*>> by_job;
    for (size_t i = 0; i < hosts.size(); ++i) {
        HostSpec spec = hosts[i];
        if (spec.job.empty()) spec.job = job;
        hosts_.push_back(
            std::unique_ptr<FleetHost>(new FleetHost(spec, prefix + "-" + std::to_string(i))));
        // The host is already in hosts_ when it starts, so a half-started one is cleaned up as
        // well.
        if (!hosts_.back()->start(dir_, failure_)) return;
        by_job[spec.job].push_back(hosts_.back().get());
    }
    std::string config =
        "global:\n"
        "  scrape_interval: 1s\n"
        "  scrape_timeout: 1s\n"
        "  evaluation_interval: 1s\n"
        "scrape_configs:\n";
    for (const auto& [name, members] : by_job) {
        config += "  - job_name: " + yaml_quoted(name) + "\n    static_configs:\n";
        // Setting instance replaces the default, which would be the address with its random port;
        // of_instance and wait_scraped look hosts up by this name.
        for (const FleetHost* h : members)
            config += "      - targets: [" + yaml_quoted(h->exporter_address()) +
                      "]\n        labels:\n          instance: " + yaml_quoted(h->name()) + "\n";
    }
    prometheus_ = std::make_unique<PrometheusServer>(dir_ + "/prometheus", config);
    prometheus_->start(failure_);
}

PrometheusFleet::~PrometheusFleet() {
    // The server goes before its targets, so it does not scrape hosts that are being taken down.
    prometheus_.reset();
    hosts_.clear();
}

const FleetHost* PrometheusFleet::find(const std::string& name) const {
    for (const auto& h : hosts_)
        if (h->name() == name) return h.get();
    return nullptr;
}

// Waits for new scrapes, counted from this call. For 2 scrapes, the first look only notes each
// host's lastScrape; two later changes of it, both with health up, are needed for every host.
testenv::WaitResult PrometheusFleet::wait_scraped(int scrapes, double timeout_s) {
    struct Seen {
        std::string last, health, error;
        int counted = 0;
    };
    std::map<std::string, Seen> seen;
    std::string why;
    double next_poll = 0;
    const auto pred = [&] {
        // A scrape a second: a look every fifth of one sees each of them.
        if (monotonic_s() < next_poll) return false;
        next_poll = monotonic_s() + 0.2;
        HttpReply reply;
        if (!http_get(url() + "/api/v1/targets?state=active", reply, why, 5)) return false;
        const nlohmann::json j = nlohmann::json::parse(reply.body, nullptr, false);
        if (j.is_discarded() || !j.contains("data") || !j["data"].contains("activeTargets") ||
            !j["data"]["activeTargets"].is_array()) {
            why = "targets answer: " + one_line(reply.body.substr(0, 200));
            return false;
        }
        why.clear();
        for (const auto& t : j["data"]["activeTargets"]) {
            const auto text = [&](const nlohmann::json& o, const char* key) {
                return o.is_object() && o.contains(key) && o[key].is_string()
                           ? o[key].get<std::string>()
                           : std::string();
            };
            const std::string instance = t.contains("labels") ? text(t["labels"], "instance") : "";
            const std::string last = text(t, "lastScrape");
            auto found = seen.find(instance);
            if (found == seen.end()) {
                // The scrape already there at the first look may be older than the call, so it
                // starts the count at 0.
                seen[instance] = {last, text(t, "health"), text(t, "lastError"), 0};
                continue;
            }
            Seen& s = found->second;
            s.health = text(t, "health");
            s.error = text(t, "lastError");
            // lastScrape moves on for failed scrapes too. They are not counted, but s.last is
            // updated below all the same, so a failed one is not taken for a new one at the next
            // look.
            if (last != s.last && s.health == "up") ++s.counted;
            s.last = last;
        }
        for (const auto& h : hosts_) {
            const auto it = seen.find(h->name());
            if (it == seen.end() || it->second.counted < scrapes) return false;
        }
        return true;
    };
    return testenv::wait_for(
        "Prometheus to scrape every host " + std::to_string(scrapes) + " times", pred, timeout_s,
        [&] {
            // On a timeout this names each host with its count, health and last error, after
            // whatever went wrong with the latest look itself.
            std::string s = why;
            for (const auto& h : hosts_) {
                const auto it = seen.find(h->name());
                s += "; " + h->name() + ": ";
                s += it == seen.end() ? "not a target"
                                      : std::to_string(it->second.counted) + " scrapes, " +
                                            it->second.health + " " + it->second.error;
            }
            return s;
        });
}

// ---- Backfill ----

std::string backfilled_host_name(int i) {
    // Padding to four digits makes text order equal to number order up to 9999: 7 gives host-0007.
    char buf[32];
    std::snprintf(buf, sizeof buf, "host-%04d", i);
    return buf;
}

bool backfilled_host_lossy(const BackfillSpec& spec, int i) {
    // With lossy_every 10, hosts 0, 10, 20 and so on are lossy. With 0 none is, and the first test
    // also keeps the remainder from dividing by zero.
    return spec.lossy_every > 0 && i % spec.lossy_every == 0;
}

BackfilledRates backfilled_rates(const BackfillSpec& spec, int i) {
    // Rates and shares differ from host to host, so that every order of the
    // rows is one order.
    BackfilledRates r;
    // Host 3 sends 500 + 111 + 0.003 = 611.003 segments/s. The remainder repeats after 1000 hosts,
    // and the last term then separates host 0 (500) from host 1000 (501).
    r.out = 500 + (i * 37) % 1000 + i * 0.001;
    // Lossy host 10 gets a share of 0.0203, and host 11, not lossy, 0.000511.
    const double share = backfilled_host_lossy(spec, i) ? 0.02 + 0.00003 * i : 0.0005 + 1e-6 * i;
    r.retrans = r.out * share;
    // The four causes add up to 92 % of the retransmits, so a part remains that no cause explains.
    r.fast_retrans = r.retrans * 0.5;
    r.timeouts = r.retrans * 0.1;
    r.loss_probes = r.retrans * 0.3;
    r.syn_retrans = r.retrans * 0.02;
    return r;
}

bool backfill(const std::string& data_dir, const BackfillSpec& spec, double now_s,
              std::string& reason) {
    if (!backfill_unavailable().empty()) {
        reason = backfill_unavailable();
        return false;
    }
    const int64_t now = static_cast<int64_t>(now_s);
    const int64_t start = now - static_cast<int64_t>(spec.history_s);
    const int64_t live = now - static_cast<int64_t>(spec.live_before_s);
    const int64_t end = now + static_cast<int64_t>(spec.live_after_s);
    std::vector<int64_t> times;
    // Coarse steps up to live, then fine steps through end. With now 10000, 3600 s of history in
    // steps of 60, and live from 300 s before to 60 s after in steps of 15, the first loop gives
    // 6400 to 9640 and the second 9700 to 10060. Stopping short of live avoids a doubled time. The
    // steps must be positive, and at least 1 s for the whole-second times to differ.
    for (double t = static_cast<double>(start); t < static_cast<double>(live);
         t += spec.history_step_s)
        times.push_back(static_cast<int64_t>(t));
    for (double t = static_cast<double>(live); t <= static_cast<double>(end); t += spec.live_step_s)
        times.push_back(static_cast<int64_t>(t));

    using Rate = double BackfilledRates::*;
    // Pairs each metric name with the member that holds its rate, read through .* in the loop
    // below, so one loop writes all families.
    const std::pair<const char*, Rate> metrics[] = {
        {"node_netstat_Tcp_OutSegs", &BackfilledRates::out},
        {"node_netstat_Tcp_RetransSegs", &BackfilledRates::retrans},
        {"node_netstat_TcpExt_TCPFastRetrans", &BackfilledRates::fast_retrans},
        {"node_netstat_TcpExt_TCPTimeouts", &BackfilledRates::timeouts},
        {"node_netstat_TcpExt_TCPLossProbes", &BackfilledRates::loss_probes},
        {"node_netstat_TcpExt_TCPSynRetrans", &BackfilledRates::syn_retrans},
    };
    // Has to come before the file is opened, because the path of the text file leads through
    // data_dir and back out of it.
    std::filesystem::create_directories(data_dir);
    const std::string text_path = data_dir + "/../fleet.om";
    FILE* out = std::fopen(text_path.c_str(), "w");
    if (!out) {
        reason = "cannot write " + text_path + ": " + std::strerror(errno);
        return false;
    }
    // stdio uses this memory until fclose, so it must live until then, and setvbuf must come
    // before the first write.
    std::vector<char> buffer(1 << 20);
    setvbuf(out, buffer.data(), _IOFBF, buffer.size());
    // OpenMetrics as promtool reads it: each family's lines together, each
    // series oldest first, seconds, and "# EOF" last. node_exporter's
    // netstat counters are untyped, "unknown" here.
    for (const auto& [name, rate] : metrics) {
        std::fprintf(out, "# TYPE %s unknown\n", name);
        for (int i = 0; i < spec.hosts; ++i) {
            const double per_s = backfilled_rates(spec, i).*rate;
            const std::string labels =
                "{instance=\"" + backfilled_host_name(i) + "\",job=\"" + spec.job + "\"}";
            // Every counter starts at 1000 and grows by its rate: 2.5/s is 1025 after 10 s.
            // Rounding down a rising line never makes it fall, so Prometheus sees no counter
            // reset.
            for (int64_t t : times)
                std::fprintf(out, "%s%s %.0f %lld\n", name, labels.c_str(),
                             std::floor(1000 + per_s * static_cast<double>(t - start)),
                             static_cast<long long>(t));
        }
    }
    std::fputs("# EOF\n", out);
    // With buffering, a full disk may show only at the flush, so the result is taken here, before
    // promtool is given a cut-off file.
    const bool written = std::fflush(out) == 0 && !std::ferror(out);
    std::fclose(out);
    bool ok = written;
    if (!written)
        reason = "cannot write " + text_path + ": " + std::strerror(errno);
    else
        ok = run_program(promtool_path(),
                         {"tsdb", "create-blocks-from", "openmetrics", "-q", text_path, data_dir},
                         reason, {}, 600);
    // The text is removed whether promtool succeeded or not; the blocks in data_dir are what the
    // server needs.
    std::filesystem::remove(text_path);
    return ok;
}

BackfilledFleet::BackfilledFleet(const BackfillSpec& spec) : spec_(spec) {
    failure_ = backfill_unavailable();
    if (!failure_.empty()) return;
    const std::string dir = testenv::make_temp_dir();
    // Taken once and kept, so the samples and the queries of a test can refer to the same moment.
    now_s_ = wall_now_s();
    // Constructing the server only makes its directories and config; the process starts after the
    // blocks are in place. The config has no scrape jobs, so the backfilled series are the only
    // ones.
    prometheus_ = std::make_unique<PrometheusServer>(dir + "/prometheus",
                                                     "global:\n  scrape_interval: 15s\n");
    if (!backfill(prometheus_->data_dir(), spec_, now_s_, failure_)) return;
    prometheus_->start(failure_);
}

}  // namespace fleet

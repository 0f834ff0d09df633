/*
 * Posts form parameters to a Prometheus server through a libcurl loaded at run time, and gives
 * back the HTTP status and the raw body. post_prom_form checks the URL, reads the token or
 * password from its file, builds the request and turns curl's failures into one-line reasons.
 * Calls into curl go through a table that curl_api fills once per process, so curl_ready must have
 * said yes before a pointer from it is used; prom_url_usable sees to that for the request. The
 * table is the only state requests share, as each has its own curl handle.
 */
#include "readers/prometheus_client.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <type_traits>

#include "readers/prometheus_answer.h"

namespace {

// More than any token or password; a bigger file is not one.
constexpr size_t secret_file_limit = 64 * 1024;

// libcurl and what it brings (TLS, Kerberos, LDAP and more: some forty
// libraries) would cost every run of segwatch memory and start-up time,
// while only the fleet window asks a server: libcurl is loaded when it
// first does, once, whichever thread comes first.
struct CurlApi {
    // Stays false until each function was found and curl's global set-up succeeded; the pointers
    // may be null while it is false.
    bool ok = false;
    std::string problem;
    // decltype takes the signatures from curl's header without using the functions, so the table
    // makes no link-time reference to libcurl.
    decltype(&::curl_global_init) global_init = nullptr;
    decltype(&::curl_easy_init) easy_init = nullptr;
    decltype(&::curl_easy_setopt) easy_setopt = nullptr;
    decltype(&::curl_easy_perform) easy_perform = nullptr;
    decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&::curl_easy_strerror) easy_strerror = nullptr;
    decltype(&::curl_easy_escape) easy_escape = nullptr;
    decltype(&::curl_free) free = nullptr;
    decltype(&::curl_slist_append) slist_append = nullptr;
    decltype(&::curl_slist_free_all) slist_free_all = nullptr;
    decltype(&::curl_url) url = nullptr;
    decltype(&::curl_url_set) url_set = nullptr;
    decltype(&::curl_url_get) url_get = nullptr;
    decltype(&::curl_url_cleanup) url_cleanup = nullptr;
};

// The library is never closed again, as the returned pointers lead into it for the rest of the
// process.
CurlApi load_curl() {
    CurlApi a;
    // RTLD_NOW resolves the library's functions here, so a missing dependency shows up as a load
    // failure with a reason and not in the middle of a request. RTLD_LOCAL keeps its symbols from
    // serving libraries loaded later.
    void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        const char* why = dlerror();
        a.problem = std::string("libcurl cannot be loaded: ") + (why ? why : "no reason given");
        return a;
    }
    bool all = true;
    // The cast takes its type from the member passed in, and nothing checks it against the name: a
    // new entry must pair a member with the curl function of the same signature. One missing
    // symbol makes `all` false for good.
    const auto load = [&](auto& function, const char* name) {
        function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(dlsym(lib, name));
        all = all && function;
    };
    load(a.global_init, "curl_global_init");
    load(a.easy_init, "curl_easy_init");
    load(a.easy_setopt, "curl_easy_setopt");
    load(a.easy_perform, "curl_easy_perform");
    load(a.easy_getinfo, "curl_easy_getinfo");
    load(a.easy_cleanup, "curl_easy_cleanup");
    load(a.easy_strerror, "curl_easy_strerror");
    load(a.easy_escape, "curl_easy_escape");
    load(a.free, "curl_free");
    load(a.slist_append, "curl_slist_append");
    load(a.slist_free_all, "curl_slist_free_all");
    load(a.url, "curl_url");
    load(a.url_set, "curl_url_set");
    load(a.url_get, "curl_url_get");
    load(a.url_cleanup, "curl_url_cleanup");
    // The && matters: global_init may be null when `all` is false, and is then not called.
    a.ok = all && a.global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    if (!a.ok) a.problem = "libcurl cannot start";
    return a;
}

// C++ initialises a local static once even when several threads arrive together; the others wait.
// A failed load is remembered too and not tried again in this process.
const CurlApi& curl_api() {
    static const CurlApi api = load_curl();
    return api;
}

bool curl_ready() {
    return curl_api().ok;
}

// The URL as a reason may show it: without any user or password in it.
std::string shown_url(const std::string& url) {
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos) return url;
    const size_t host = scheme + 3;
    const size_t end = url.find_first_of("/?#", host);
    // The last '@' before the path is taken, so a password that itself contains one is removed
    // whole.
    const size_t at = url.rfind('@', end == std::string::npos ? url.size() : end);
    if (at == std::string::npos || at < host) return url;
    return url.substr(0, host) + url.substr(at + 1);
}

// The file's bytes, from a regular file only (a FIFO in its place cannot
// hold up the worker) and bounded.
bool read_secret(const std::string& path, const char* what, std::string& out, std::string& reason) {
    // `out` must come in empty, since bytes are appended and its size counts against the limit.
    const auto fail = [&](const std::string& why) {
        reason = std::string("cannot read the ") + what + " file " + path + ": " + why;
        return false;
    };
    // O_NONBLOCK lets the open of a FIFO return without waiting for a writer; the type check below
    // then turns it away.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return fail(std::strerror(errno));
    struct stat st {};
    std::string problem;
    // Asks about the open descriptor and not the path, so the answer holds for the file that is
    // read even if the path is replaced meanwhile.
    if (fstat(fd, &st) != 0) {
        problem = std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        problem = "not a regular file";
    } else {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                problem = std::strerror(errno);
                break;
            }
            if (n == 0) break;
            // Tested before the append, so `out` never grows past the limit; a file of exactly
            // 65536 bytes still passes.
            if (out.size() + static_cast<size_t>(n) > secret_file_limit) {
                problem = "longer than 64 KiB";
                break;
            }
            out.append(buffer, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    // Part of a secret is of no use, so what was read before the failure is dropped.
    if (!problem.empty()) {
        out.clear();
        return fail(problem);
    }
    return true;
}

// Text of blanks alone gives an empty string; the early return also keeps npos out of the
// arithmetic below.
std::string trimmed(const std::string& s) {
    const char* blanks = " \t\r\n";
    const size_t first = s.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

// Lives on the stack of post_prom_form and points at the reply's body; both must outlast the
// transfer.
struct Body {
    std::string* text;
    bool too_big = false;
};

// curl may call this many times for one answer. Returning a count other than `n` makes curl stop
// with CURLE_WRITE_ERROR, which post_prom_form reports as an answer that is too large.
size_t take_body(char* data, size_t size, size_t count, void* user) {
    Body& body = *static_cast<Body*>(user);
    const size_t n = size * count;
    if (body.text->size() + n > prom_answer_limit) {
        body.too_big = true;
        return 0;  // stops the transfer
    }
    body.text->append(data, n);
    return n;
}

// The deleters call through the table, since these functions are not linked in. unique_ptr skips
// them for null.
struct CurlDeleter {
    void operator()(CURL* c) const { curl_api().easy_cleanup(c); }
};
struct ListDeleter {
    void operator()(curl_slist* l) const { curl_api().slist_free_all(l); }
};
struct StringDeleter {
    void operator()(char* s) const { curl_api().free(s); }
};

// %g drops trailing zeros: 5.0 is shown as "5" and 2.5 as "2.5".
std::string seconds_text(double s) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", s);
    return text;
}

}  // namespace

bool prom_url_usable(const std::string& url, std::string& reason) {
    const auto fail = [&] {
        reason = "not an http:// or https:// URL: " + shown_url(url);
        return false;
    };
    // Comes first because the parsing below calls through curl's table.
    if (!curl_ready()) {
        reason = curl_api().problem;
        return false;
    }
    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative and count
    // as a control character.
    for (const char c : url)
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return fail();
    CURLU* parsed = curl_api().url();
    if (!parsed) return fail();
    char* scheme = nullptr;
    char* host = nullptr;
    // The order of the chain counts: scheme and host are only looked at once curl has filled them
    // in. Where a step fails they may still be null, which curl_free accepts.
    const bool ok = curl_api().url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
                    curl_api().url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
                    curl_api().url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
                    (std::strcmp(scheme, "http") == 0 || std::strcmp(scheme, "https") == 0) &&
                    host[0] != '\0';
    curl_api().free(scheme);
    curl_api().free(host);
    curl_api().url_cleanup(parsed);
    // curl guesses a scheme for "host:9090"; the setting must say it.
    const size_t colon = url.find("://");
    if (!ok || colon == std::string::npos || url.size() == colon + 3 || url[colon + 3] == '/')
        return fail();
    return true;
}

// Everything that can fail locally (URL, secret files, encoding, headers) is done before the
// transfer starts, so such a failure sends nothing.
bool post_prom_form(const PromServer& server, const std::string& path,
                    const std::vector<std::pair<std::string, std::string>>& form, PromReply& reply,
                    std::string& reason) {
    reply = PromReply{};
    if (!prom_url_usable(server.url, reason)) return false;
    const std::string shown = shown_url(server.url);

    std::string token, password;
    if (!server.bearer_token_file.empty()) {
        if (!read_secret(server.bearer_token_file, "token", token, reason)) return false;
        // Token files often end in a line break, which must not reach the header.
        token = trimmed(token);
        if (token.empty()) {
            reason = "the token file " + server.bearer_token_file + " is empty";
            return false;
        }
        // A line break or a control character would end the header early.
        for (const char c : token)
            if (static_cast<unsigned char>(c) < ' ' || c == 0x7f) {
                reason = "the token file " + server.bearer_token_file + " holds more than a token";
                return false;
            }
    }
    // The file is read only when there is a user to go with it. A user without a password file is
    // sent with an empty password.
    if (!server.user.empty() && !server.password_file.empty()) {
        if (!read_secret(server.password_file, "password", password, reason)) return false;
        // The file's last line break is no part of the password.
        if (!password.empty() && password.back() == '\n') password.pop_back();
        if (!password.empty() && password.back() == '\r') password.pop_back();
    }

    std::unique_ptr<CURL, CurlDeleter> curl(curl_api().easy_init());
    if (!curl) {
        reason = curl_api().problem;
        return false;
    }
    CURL* c = curl.get();

    std::string fields;
    // Keys and values are escaped apart, so an '&' or '=' inside them cannot split a field: the
    // value up{job="a"} is sent as up%7Bjob%3D%22a%22%7D.
    for (const auto& [key, value] : form) {
        std::unique_ptr<char, StringDeleter> k(
            curl_api().easy_escape(c, key.data(), static_cast<int>(key.size())));
        std::unique_ptr<char, StringDeleter> v(
            curl_api().easy_escape(c, value.data(), static_cast<int>(value.size())));
        if (!k || !v) {
            reason = "cannot encode the query";
            return false;
        }
        if (!fields.empty()) fields += '&';
        fields += k.get();
        fields += '=';
        fields += v.get();
    }

    std::string url = server.url;
    while (!url.empty() && url.back() == '/')
        url.pop_back();
    url += path;

    // A header name with nothing after the colon tells curl to leave that header out. Otherwise
    // curl may send "Expect: 100-continue" with a larger POST and wait for the server's go-ahead.
    curl_slist* raw_headers = curl_api().slist_append(nullptr, "Expect:");
    std::unique_ptr<curl_slist, ListDeleter> headers(raw_headers);
    if (!token.empty() && headers) {
        // Appending to a list returns the same head, so `headers` goes on owning it. On failure
        // the result is null and the old list is still there; reset frees it, and the check below
        // ends the call instead of sending a request without its token.
        curl_slist* more =
            curl_api().slist_append(headers.get(), ("Authorization: Bearer " + token).c_str());
        if (!more) headers.reset();
    }
    if (!headers) {
        reason = curl_api().problem;
        return false;
    }

    // NaN, infinity, zero and negative settings fall back to 5 seconds.
    const double timeout_s =
        std::isfinite(server.timeout_s) && server.timeout_s > 0 ? server.timeout_s : 5.0;
    char error[CURL_ERROR_SIZE] = "";
    Body body{&reply.body};
    curl_api().easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_api().easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_api().easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // A redirect is not followed; its 3xx status goes back to the caller as the answer.
    curl_api().easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    // Without this curl may use SIGALRM for timeouts while resolving names, which does not work in
    // a program with several threads.
    curl_api().easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // Rounded up because curl takes 0 as no limit: 0.0004 s becomes 1 ms.
    curl_api().easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::ceil(timeout_s * 1000)));
    curl_api().easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    curl_api().easy_setopt(c, CURLOPT_POST, 1L);
    // Must come before COPYPOSTFIELDS, which copies as many bytes as the size set at that moment.
    curl_api().easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(fields.size()));
    curl_api().easy_setopt(c, CURLOPT_COPYPOSTFIELDS, fields.c_str());
    curl_api().easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_api().easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    // Lets curl refuse an answer whose announced length is over the limit; take_body counts the
    // bytes that arrive, for answers that announce none.
    curl_api().easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE,
                           static_cast<curl_off_t>(prom_answer_limit));
    curl_api().easy_setopt(c, CURLOPT_WRITEFUNCTION, take_body);
    curl_api().easy_setopt(c, CURLOPT_WRITEDATA, &body);
    if (!server.user.empty()) {
        curl_api().easy_setopt(c, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
        curl_api().easy_setopt(c, CURLOPT_USERNAME, server.user.c_str());
        curl_api().easy_setopt(c, CURLOPT_PASSWORD, password.c_str());
    }
    // Without a file of its own the request uses curl's default certificate authorities.
    if (!server.ca_file.empty()) curl_api().easy_setopt(c, CURLOPT_CAINFO, server.ca_file.c_str());

    const CURLcode done = curl_api().easy_perform(c);
    if (done != CURLE_OK) {
        const std::string said = error[0] ? error : curl_api().easy_strerror(done);
        long os_errno = 0;
        curl_api().easy_getinfo(c, CURLINFO_OS_ERRNO, &os_errno);
        // A transfer cut short may have left part of an answer; callers get none of it.
        reply.body.clear();
        switch (done) {
            case CURLE_COULDNT_CONNECT:
                // The system's error, where there is one, is plainer than curl's text, as in
                // "Connection refused".
                reason = "cannot connect to " + shown + ": " +
                         (os_errno ? std::strerror(static_cast<int>(os_errno)) : said);
                break;
            case CURLE_OPERATION_TIMEDOUT:
                reason = "no answer from " + shown + " within " + seconds_text(timeout_s) + " s";
                break;
            case CURLE_COULDNT_RESOLVE_HOST:
                reason = "cannot find the host of " + shown;
                break;
            case CURLE_FILESIZE_EXCEEDED:
            case CURLE_WRITE_ERROR:
                reason = "the answer from " + shown + " is larger than " +
                         std::to_string(prom_answer_limit / (1024 * 1024)) + " MiB";
                break;
            case CURLE_SSL_CONNECT_ERROR:
            case CURLE_PEER_FAILED_VERIFICATION:
            case CURLE_SSL_CACERT_BADFILE:
            case CURLE_SSL_CERTPROBLEM:
                reason = "TLS failure with " + shown + ": " + said;
                break;
            default:
                reason = "no answer from " + shown + ": " + said;
                break;
        }
        return false;
    }
    // Reached for any completed exchange, so a 404 or 503 returns true as well; read_prom_answer
    // judges the status.
    curl_api().easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.http_status);
    return true;
}

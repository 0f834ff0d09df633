// Queries to a Prometheus server over HTTP or HTTPS, through libcurl: a POST
// of form parameters, bounded in time. The answer's body is for
// read_prom_answer.
#pragma once

#include <string>
#include <utility>
#include <vector>

struct PromServer {
    std::string url;  // http:// or https://, without the /api/v1 part
    std::string bearer_token_file;
    std::string user;
    std::string password_file;
    std::string ca_file;
    double timeout_s = 5;  // the whole request, connection included
};

struct PromReply {
    long http_status = 0;
    std::string body;
};

// False when the URL is not http or https.
bool prom_url_usable(const std::string& url, std::string& reason);

// POSTs `form` to the server's `path` (such as "/api/v1/query"). False with
// a one-line reason when no HTTP answer came: "cannot connect to URL:
// Connection refused", "no answer from URL within 5 s", a TLS failure, a
// token or password file that cannot be read. An HTTP error status is an
// answer (its body tells why): true, with the status in `reply`.
bool post_prom_form(const PromServer& server, const std::string& path,
                    const std::vector<std::pair<std::string, std::string>>& form,
                    PromReply& reply, std::string& reason);

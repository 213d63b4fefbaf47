// One POST of a JSON body to a receiver with libcurl: no redirect followed,
// only http and https, the answer's body read and thrown away up to a cap,
// and a stop flag that cuts a transfer short.
#ifndef UPTIMECTL_ALERTS_HTTP_POST_H
#define UPTIMECTL_ALERTS_HTTP_POST_H

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

namespace uptimectl {

enum class PostOutcome {
    delivered,  // a 2xx answer
    rejected,   // a 4xx answer other than 408 and 429: sending it again would not help
    failed,     // no answer, a 5xx, a redirect or anything else: worth another try
};

struct PostResult {
    PostOutcome outcome = PostOutcome::failed;
    long status = 0;    // the HTTP status, 0 without an answer
    std::string error;  // why, for the log; never holds a header or the URL's path
};

// Whole transfer time limit and connect limit.
inline constexpr long POST_TIMEOUT_MS = 10000;
inline constexpr long POST_CONNECT_TIMEOUT_MS = 5000;
// Bytes of an answer's body read before the transfer is cut.
inline constexpr std::size_t POST_ANSWER_CAP = 64 * 1024;

// POSTs `body` as application/json with the extra `headers` ("Name: value"
// lines). Never throws for a transfer's failure; `stop` set ends it early.
PostResult http_post_json(const std::string &url, const std::vector<std::string> &headers,
                          const std::string &body, const std::atomic<bool> &stop);

// The same with another method ("DELETE" sends no body), keeping the
// answer's body (up to the cap) in `answer` when it is given.
PostResult http_send_json(const char *method, const std::string &url, const std::vector<std::string> &headers,
                          const std::string &body, const std::atomic<bool> &stop, std::string *answer);

// Empty when `url` is an http or https URL with a host; else why not.
std::string check_receiver_url(std::string_view url);

// Scheme, host and port of an http(s) URL, without user info, path or
// query (which may hold a secret): the receiver's name in logs and metrics.
std::string url_origin(std::string_view url);

}  // namespace uptimectl

#endif  // UPTIMECTL_ALERTS_HTTP_POST_H

// The libcurl side of delivery.
#include "alerts/http_post.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <optional>

#include "base/owners.h"

namespace uptimectl {
namespace {

// Both libcurl callbacks get this struct's address as their user pointer, so it must outlive
// curl_easy_perform. capped tells a cut made by discard_answer from any other write error.
struct Transfer {
    const std::atomic<bool> *stop = nullptr;
    std::size_t answer_bytes = 0;
    bool capped = false;
    std::string *kept = nullptr;  // the answer's body, when the caller wants it
};

// Counts the answer and drops it; past the cap it ends the transfer, which
// libcurl reports as a write error.
std::size_t discard_answer(char *data, std::size_t size, std::size_t count, void *user) {
    auto *t = static_cast<Transfer *>(user);
    t->answer_bytes += size * count;
    // The chunk that crosses the cap is dropped whole: with 60000 bytes taken and 16384 arriving,
    // the total of 76384 is over 65536, so kept stays at 60000 bytes. Exactly 65536 bytes still
    // pass.
    if (t->answer_bytes > POST_ANSWER_CAP) {
        t->capped = true;
        return 0;
    }
    if (t->kept != nullptr) t->kept->append(data, size * count);
    return size * count;
}

// libcurl calls this again and again during the transfer, also while no data moves, and aborts on
// a nonzero return. That is how stop reaches a curl_easy_perform that is waiting.
int check_stop(void *user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer *>(user)->stop->load() ? 1 : 0;
}

std::string lower(std::string_view text) {
    std::string out(text);
    // The lambda takes an unsigned char because std::tolower is undefined for a negative value.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// The host and port after "scheme://" and any user info, up to the first
// '/', '?' or '#'; nothing when the scheme is not http or https.
std::optional<std::string_view> host_port_of(std::string_view url, std::string_view &scheme) {
    const std::size_t colon = url.find("://");
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string s = lower(url.substr(0, colon));
    if (s != "http" && s != "https") return std::nullopt;
    // scheme is set to a literal and not to a view of s, which is gone after the return.
    scheme = s == "http" ? "http" : "https";
    std::string_view rest = url.substr(colon + 3);
    // Cutting the path and query off first keeps an '@' in them from being taken for the end of
    // user info.
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    // The last '@' counts, so "me:a@b@host:8080" leaves "host:8080".
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos)
        authority = authority.substr(at + 1);
    return authority;
}

}  // namespace

std::string check_receiver_url(std::string_view url) {
    std::string_view scheme;
    const auto host = host_port_of(url, scheme);
    if (!host) return "is not an http:// or https:// URL";
    // An authority of ":8080" has a port but no host.
    if (host->empty() || host->front() == ':') return "has no host";
    // The whole URL is searched, path and query included. Bytes above 0x7F pass, as unsigned char
    // keeps them from comparing as negative.
    if (std::any_of(url.begin(), url.end(), [](unsigned char c) { return c <= ' ' || c == 0x7F; }))
        return "holds a space or a control character";
    return {};
}

std::string url_origin(std::string_view url) {
    std::string_view scheme;
    const auto host = host_port_of(url, scheme);
    // Lower case makes two spellings of one host give the same name.
    return host ? fmt::format("{}://{}", scheme, lower(*host)) : "?";
}

PostResult http_post_json(const std::string &url, const std::vector<std::string> &headers,
                          const std::string &body, const std::atomic<bool> &stop) {
    return http_send_json("POST", url, headers, body, stop, nullptr);
}

// Runs the transfer on the calling thread and sorts its end into a PostOutcome. result starts as
// failed, so the early returns and the branches that set only error leave it worth another try.
PostResult http_send_json(const char *method, const std::string &url, const std::vector<std::string> &headers,
                          const std::string &body, const std::atomic<bool> &stop, std::string *answer) {
    PostResult result;
    ue::CurlEasy curl(curl_easy_init());
    if (!curl) {
        result.error = "cannot make a transfer";
        return result;
    }
    ue::CurlHeaderList list;
    if (!ue::append_header(list, "Content-Type: application/json")) {
        result.error = "out of memory";
        return result;
    }
    for (const std::string &h : headers)
        if (!ue::append_header(list, h.c_str())) {
            result.error = "out of memory";
            return result;
        }
    Transfer transfer;
    transfer.stop = &stop;
    transfer.kept = answer;
    CURL *h = curl.get();
    // Keeps libcurl from using signals for timeouts, which do not mix with several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // Compared as text, since == on two char pointers would compare addresses. Any other method
    // leaves body unsent.
    if (std::string_view(method) == "POST") {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
        // With the size given, a body holding a zero byte goes out whole; libcurl would otherwise
        // measure it with strlen.
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    } else {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method);
    }
    // libcurl keeps only the pointers to this list and to the bytes of body, so both must live
    // until the transfer ends.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(h, CURLOPT_USERAGENT, "uptimectl-alerts/1");
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, POST_TIMEOUT_MS);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, POST_CONNECT_TIMEOUT_MS);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard_answer);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    // The progress callback runs only with this option off; without the line check_stop would
    // never be called.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, check_stop);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
    const CURLcode code = curl_easy_perform(h);
    // Read before code is judged, because a transfer cut at the cap ends in an error although its
    // status is known.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &result.status);
    // An answer cut at the cap still said what its status line said.
    if (code != CURLE_OK && !(transfer.capped && result.status != 0)) {
        result.error = stop.load() ? "stopped" : curl_easy_strerror(code);
        return result;
    }
    if (result.status >= 200 && result.status < 300) {
        result.outcome = PostOutcome::delivered;
    } else if (result.status >= 400 && result.status < 500 && result.status != 408 && result.status != 429) {
        // 408 and 429 skip this branch and reach the last one, so they stay failed, as a 503 does.
        result.outcome = PostOutcome::rejected;
        result.error = fmt::format("HTTP {}", result.status);
    } else if (result.status >= 300 && result.status < 400) {
        result.error = fmt::format("HTTP {}, a redirect, which is not followed", result.status);
    } else {
        result.error = fmt::format("HTTP {}", result.status);
    }
    return result;
}

}  // namespace uptimectl

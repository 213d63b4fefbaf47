// The HTTP probe: one GET (or HEAD) through libcurl, redirects followed,
// the answer judged by its code and, when options ask, its body (read up to
// a bound) and its latency.
#include <re2/re2.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <optional>
#include <string>

#include "checks/curl_handle.h"
#include "checks/probes.h"
#include "core/text.h"

namespace ue {

namespace {

// The body sink: takes every byte and keeps none.
std::size_t curl_discard_cb(char *, std::size_t size, std::size_t count, void *) noexcept {
    return size * count;
}

constexpr long DEFAULT_TIMEOUT_MS = 5000;
constexpr long DEFAULT_CONNECT_TIMEOUT_MS = 3000;
constexpr int32_t DEFAULT_MAX_REDIRECTS = 5;
constexpr int64_t DEFAULT_MAX_BODY = 1024 * 1024;

// The body as far as it is read: at most limit bytes taken, kept only when a
// body option judges them; the transfer ends once more arrives.
struct BodySink {
    std::size_t limit = 0;
    bool keep = false;
    std::size_t taken = 0;
    bool full = false;
    bool out_of_memory = false;
    std::string text;
};

std::size_t curl_body_cb(char *data, std::size_t size, std::size_t count, void *user) noexcept {
    auto &sink = *static_cast<BodySink *>(user);
    const std::size_t n = size * count;
    const std::size_t room = sink.limit - sink.taken;
    const std::size_t take = n < room ? n : room;
    if (sink.keep) {
        try {
            // Grown as a string grows, but never past the bound.
            const std::size_t needed = sink.text.size() + take;
            if (needed > sink.text.capacity())
                sink.text.reserve(std::min(std::max(needed, 2 * sink.text.capacity()), sink.limit));
            sink.text.append(data, take);
        } catch (const std::bad_alloc &) {
            sink.out_of_memory = true;
            return 0;
        }
    }
    sink.taken += take;
    if (take < n) {
        sink.full = true;
        return 0;  // ends the transfer with a write error, taken as the bound
    }
    return n;
}

// "Name: value", or "Name;" for an empty value (the transfer library's way
// of sending a header without one).
bool request_headers(const HttpOptions &http, CurlHeaderList &list) noexcept {
    try {
        for (const auto &[name, value] : http.headers) {
            const std::string line = value.empty() ? name + ";" : name + ": " + value;
            if (!append_header(list, line.c_str())) return false;
        }
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

bool in_ranges(const std::vector<StatusRange> &ranges, long code) noexcept {
    for (const StatusRange &r : ranges)
        if (code >= r.lo && code <= r.hi) return true;
    return false;
}

// Whether the final code counts as up; sets the reason when not.
bool status_is_up(const HttpOptions &http, long code, Reason &reason) noexcept {
    if (http.expect_status.empty()) {
        if (code >= 200 && code <= 399) return true;
        set_reason(reason, REASON_HTTP_STATUS);
        reason.detail = static_cast<int32_t>(code);
        return false;
    }
    if (in_ranges(http.expect_status, code)) return true;
    char text[REASON_TEXT_SIZE];
    int at = std::snprintf(text, sizeof text, "HTTP %ld, expected ", code);
    for (std::size_t i = 0; i < http.expect_status.size() && at > 0 && at < static_cast<int>(sizeof text);
         i++) {
        const StatusRange &r = http.expect_status[i];
        const std::size_t left = sizeof text - static_cast<std::size_t>(at);
        const char *comma = i > 0 ? ", " : "";
        at += r.lo == r.hi ? std::snprintf(text + at, left, "%s%d", comma, r.lo)
                           : std::snprintf(text + at, left, "%s%d-%d", comma, r.lo, r.hi);
    }
    set_reason(reason, REASON_STATUS_UNEXPECTED, text);
    reason.detail = static_cast<int32_t>(code);
    return false;
}

// "body lacks "Welcome"" and the like: lead, the text between two marks,
// the text cut (never inside a UTF-8 character) so the whole fits.
void set_body_reason(Reason &reason, const char *lead, const std::string &what, char mark) noexcept {
    char text[REASON_TEXT_SIZE];
    std::size_t at = copy_text(text, sizeof text - 3, lead);
    text[at++] = ' ';
    text[at++] = mark;
    at += copy_text(text + at, sizeof text - at - 1, what.c_str(), what.size());
    text[at++] = mark;
    text[at] = '\0';
    set_reason(reason, REASON_BODY_MISMATCH, text);
}

// Whether the body holds the text. The C library's search runs in time
// linear in the body whatever the text, so no body makes it slow.
bool holds(const std::string &body, const std::string &text) noexcept {
    return memmem(body.data(), body.size(), text.data(), text.size()) != nullptr;
}

// Whether the body read so far passes every body option; sets the reason
// of the first that fails.
bool body_is_as_expected(const HttpOptions &http, const std::string &body, Reason &reason) noexcept {
    if (http.body_contains && !holds(body, *http.body_contains)) {
        set_body_reason(reason, "body lacks", *http.body_contains, '"');
        return false;
    }
    if (http.body_lacks && holds(body, *http.body_lacks)) {
        set_body_reason(reason, "body holds", *http.body_lacks, '"');
        return false;
    }
    if (http.body_pattern && !RE2::PartialMatch(body, *http.body_pattern)) {
        set_body_reason(reason, "body does not match", *http.body_regex, '/');
        return false;
    }
    return true;
}

// The connect's limit in seconds when the options change it: the shorter of
// the connect's own and the whole transfer's.
std::optional<double> connect_limit(const CheckOptions &options) noexcept {
    if (!options.connect_timeout && !options.timeout) return std::nullopt;
    return std::min(options.connect_timeout.value_or(DEFAULT_CONNECT_TIMEOUT_MS / 1000.0),
                    options.timeout.value_or(DEFAULT_TIMEOUT_MS / 1000.0));
}

// Drops the transfer library's lead-in, so the TLS library's own words remain.
const char *tls_text(const char *error) noexcept {
    constexpr char lead_in[] = "SSL certificate problem: ";
    if (std::strncmp(error, lead_in, sizeof lead_in - 1) == 0) return error + sizeof lead_in - 1;
    return error[0] != '\0' ? error : nullptr;
}

// Why a transfer that ended with result gave no up answer. Limits the
// options changed are named in the text; the defaults keep the codes' own.
void set_transfer_reason(CURL *h, CURLcode result, const char *error, const CheckOptions &options,
                         Reason &reason) noexcept {
    switch (result) {
        case CURLE_COULDNT_RESOLVE_HOST:
            set_reason(reason, REASON_NAME_NOT_FOUND);
            return;
        case CURLE_COULDNT_CONNECT: {
            long os_errno = 0;
            curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
            if (os_errno != 0) {
                set_errno_reason(reason, static_cast<int>(os_errno));
                return;
            }
            break;
        }
        case CURLE_OPERATION_TIMEDOUT: {
            curl_off_t connected_us = 0;
            curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connected_us);
            if (connected_us > 0)
                set_limit_reason(reason, REASON_TIMEOUT, "no answer within", options.timeout);
            else
                set_limit_reason(reason, REASON_CONNECT_TIMEOUT, "no connection within",
                                 connect_limit(options));
            return;
        }
        case CURLE_TOO_MANY_REDIRECTS:
            if (const auto most = options.http.max_redirects) {
                char text[REASON_TEXT_SIZE];
                std::snprintf(text, sizeof text,
                              *most == 1 ? "more than %d redirect" : "more than %d redirects",
                              static_cast<int>(*most));
                set_reason(reason, REASON_REDIRECT_LIMIT, text);
            } else {
                set_reason(reason, REASON_REDIRECT_LIMIT);
            }
            return;
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ENGINE_INITFAILED:
            set_reason(reason, REASON_TLS_ERROR,
                       tls_text(error[0] != '\0' ? error : curl_easy_strerror(result)));
            return;
        default:
            break;
    }
    set_reason(reason, REASON_OTHER, error[0] != '\0' ? error : curl_easy_strerror(result));
}

// The verdict on a finished transfer: its failure, else the code, the body
// and the latency as the options ask.
void judge_answer(CURL *h, CURLcode result, long code, const char *error, const BodySink &body,
                  const CheckOptions &options, double latency_ms, int32_t &status, Reason &reason) noexcept {
    const HttpOptions &http = options.http;
    status = STATUS_DOWN;
    if (result != CURLE_OK) {
        set_transfer_reason(h, result, error, options, reason);
        if (body.out_of_memory) set_reason(reason, REASON_OTHER, "out of memory");
        return;
    }
    if (!status_is_up(http, code, reason)) return;
    if (!body_is_as_expected(http, body.text, reason)) return;
    if (http.max_latency && latency_ms > *http.max_latency * 1000.0) {
        char text[REASON_TEXT_SIZE];
        char limit[32];
        format_seconds(*http.max_latency, limit);
        std::snprintf(text, sizeof text, "answered in %.2f s, limit %s s", latency_ms / 1000.0, limit);
        set_reason(reason, REASON_SLOW, text);
        return;
    }
    status = STATUS_UP;
    set_reason(reason, REASON_OK);
}

}  // namespace

void form_probe_url(const char *target, char (&url)[PROBE_URL_SIZE]) noexcept {
    const bool has_scheme =
        std::strncmp(target, "http://", 7) == 0 || std::strncmp(target, "https://", 8) == 0;
    std::size_t at = 0;
    if (!has_scheme) {
        std::memcpy(url, "http://", 7);
        at = 7;
    }
    copy_text(url + at, sizeof url - at, target);  // a target of up to 511 bytes is never cut
}

void check_http(const char *target, const CheckOptions &options, int32_t &status, double &latency_ms,
                Reason &reason, CertSeen *seen) noexcept {
    const HttpOptions &http = options.http;
    char url[PROBE_URL_SIZE];
    form_probe_url(target, url);
    CurlEasy handle(curl_easy_init());
    if (!handle) {
        set_reason(reason, REASON_OTHER, "out of memory");
        return;
    }
    CURL *h = handle.get();
    curl_easy_setopt(h, CURLOPT_URL, url);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, limit_ms(options.timeout, DEFAULT_TIMEOUT_MS));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     limit_ms(options.connect_timeout, DEFAULT_CONNECT_TIMEOUT_MS));
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, http.follow_redirects.value_or(true) ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS,
                     static_cast<long>(http.max_redirects.value_or(DEFAULT_MAX_REDIRECTS)));
    curl_easy_setopt(h, CURLOPT_USERAGENT, USER_AGENT);
    if (http.head.value_or(false)) curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    BodySink body;
    if (http.reads_body() || http.max_body) {
        body.limit = static_cast<std::size_t>(http.max_body.value_or(DEFAULT_MAX_BODY));
        body.keep = http.reads_body();
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, curl_body_cb);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    } else {
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, curl_discard_cb);
    }
    CurlHeaderList headers;
    if (http.has_headers) {
        if (!request_headers(http, headers)) {
            set_reason(reason, REASON_OTHER, "out of memory");
            return;
        }
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    }
    if (!http.tls_verify.value_or(true)) {
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    restrict_transfer(h);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    char error[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
    const char *ca_file = http.ca_file ? http.ca_file->c_str() : "";
    CurlCertWatch watch;
    watch.install(h, http.tls_verify.value_or(true), ca_file);

    const double start = monotonic_ms();
    CURLcode result = curl_easy_perform(h);
    const double end = monotonic_ms();
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    // The sink ended the transfer at the bound: the answer is judged on
    // what was read.
    if (result == CURLE_WRITE_ERROR && body.full) result = CURLE_OK;
    // In the words the library gives when it loads the file itself.
    if (watch.unreadable_ca_file())
        std::snprintf(error, sizeof error, "error setting certificate file: %s", ca_file);

    latency_ms = elapsed_ms(start, end);
    judge_answer(h, result, code, error, body, options, latency_ms, status, reason);
    const CertSeen cert = watch.seen(h, result);
    if (seen != nullptr) *seen = cert;
    judge_cert_expiry(cert, static_cast<int64_t>(std::time(nullptr)),
                      options.tls.cert_expiry_down.value_or(0.0), status, reason);
}

}  // namespace ue
